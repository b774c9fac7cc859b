#include "wizard/calibration_jobs/interrupted_upload.h"

namespace RezovErizo::Wizard
{
// The page's choices on an interrupted upload's offer: discard it, resume it, or retry a
// resume's failed uploads. Each answers undefined at once; the outcomes come as page
// events. Message thread.

void InterruptedUpload::nativeDiscardInterruptedUpload (const juce::Array<juce::var>&, Completion completion)
{
    handleDiscardInterruptedUpload();
    completion (juce::var());
}

void InterruptedUpload::nativeResumeInterruptedUpload (const juce::Array<juce::var>&, Completion completion)
{
    handleResumeInterruptedUpload();
    completion (juce::var());
}

void InterruptedUpload::nativeRetryInterruptedUpload (const juce::Array<juce::var>&, Completion completion)
{
    handleRetryInterruptedUpload();
    completion (juce::var());
}
} // namespace RezovErizo::Wizard
