#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The log line of a job cancel refused because the job id is not a plain name (it would go
    into the request's address as it is). */
inline const char* const jobCancelRefusedLine = "WebWizard: Cancel of a calibration job refused: the job id is not a plain name";

/** What the page is told of such a cancel ("onJobCancelFailed"). */
inline juce::var invalidJobIdCancelFailure (const juce::String& jobId)
{
    auto* payload = new juce::DynamicObject();
    payload->setProperty ("jobId", jobId);
    payload->setProperty ("error", "Failed to cancel job: invalid job id");
    return juce::var (payload);
}
} // namespace RezovErizo::Wizard
