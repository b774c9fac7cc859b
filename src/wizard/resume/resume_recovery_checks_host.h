#pragma once

#include "wizard/capture_processing/recorded_position.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the recovery checks of a resumed measurement's stored recordings
    (ResumeRecoveryChecks) reach of the rest of the wizard: the page and the log, the service's
    address and the sign-in token, the sample-rate information on the page, the session's
    recorded positions, the upload grid and the upload session's binding. The page controller
    implements it (recovery_check_hooks.cpp). Every member is called on the message thread
    only. */
class ResumeRecoveryChecksHost
{
public:
    virtual ~ResumeRecoveryChecksHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;

    /** The service's base address. */
    virtual juce::String serviceBaseAddress() const = 0;
    /** The current access token after a refresh when needed; empty when none is usable. */
    virtual juce::String signInToken() = 0;

    /** Tells the page the sample-rate information again, even when it did not change. */
    virtual void pushSampleRateInfo() = 0;

    /** The session's finished listening positions, with the resumed measurement's stored ones. */
    virtual const juce::Array<RecordedPosition>& recordedPositions() const = 0;
    /** A trim left the stored recordings: the session's positions, their numbering and the
        position's recording files are forgotten (the files on disk stay). */
    virtual void forgetRecordedPositions() = 0;
    /** New captures are numbered past the stored recording of this ordinal. */
    virtual void keepUploadGridPast (int ordinal) = 0;
    /** The upload session binds to the measurement again and expects the named stored files;
        a failed bind is logged. Nothing without an upload manager. */
    virtual void rebindUploadSession (const juce::String& measurementId, const juce::StringArray& storedFiles) = 0;
};
} // namespace RezovErizo::Wizard
