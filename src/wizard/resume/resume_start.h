#pragma once

#include "wizard/resume/stored_sweep_profile.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The texts and bodies of starting a resume or fork of a stored measurement. Plain
    functions; any thread. */

constexpr const char* sweepSettingsRefusalText = "This measurement's sweep settings don't match any sweep this version of "
                                                 "the wizard can record. It can't be resumed or continued. Start a new "
                                                 "measurement instead.";

/** The JSON body of a reopen or clone request: "mode" only when not empty,
    "abandoned_clone_id" only when not empty, then "wizard_version", in that order. */
juce::String buildResumeRequestBody (const juce::String& mode, const juce::String& abandonedCloneId,
                                     const juce::String& wizardVersion);

/** The page's text for a refused reopen (forResume) or clone answer: the body's "detail",
    else the error text, trimmed; for a resume's 404 the two texts of a missing
    measurement; then userMessageForServerError. */
juce::String resumeFailureMessage (int status, const juce::String& body, const juce::String& error, bool forResume);

/** A base address as a socket address: "https://" as "wss://", "http://" as "ws://";
    any other base unchanged. */
juce::String socketBaseOf (const juce::String& baseUrl);

/** The stored sweep's numbers for a log line: rate, then start, stop and sweep, each "?"
    when the profile was not read. */
juce::String sweepGeometryForLog (const StoredSweepProfile& sweep);

/** The sweep cannot be recorded again: multi-take with no matching profile. */
inline bool sweepCannotBeContinued (const StoredSweepProfile& sweep) { return sweep.multiTake && sweep.profile == nullptr; }
} // namespace RezovErizo::Wizard
