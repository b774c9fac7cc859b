#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

namespace RezovErizo::Wizard
{
/** What the diagnostic captures (DiagnosticCaptures) reach of the rest of the wizard when
    they make a record: the session's mode and folder, the upload lane the record is routed
    by, the sweep it was captured with and the capture sequence. The page controller
    implements it. Every member is called on the message thread only. */
class DiagnosticCaptureHost
{
public:
    /** The upload service's diagnostic lane as a new record finds it. */
    struct DiagLane
    {
        bool measurementActive = false; // a server measurement is active
        bool enabled = false;           // the lane takes captures (asked only while one is active)
        juce::String measurementId;     // the active measurement, empty without one
        std::uint64_t epoch = 0;
    };

    /** The measurement's sweep as a new record finds it. */
    struct SweepFacts
    {
        int sampleRate = 0;
        int totalSamples = 0;
        int preSilenceSamples = 0;
        std::int64_t captureStartFrame = -1;
    };

    virtual ~DiagnosticCaptureHost() = default;

    /** Offline capture is armed: nothing goes to the service this run. */
    virtual bool offlineCaptureArmed() const = 0;
    /** The lane, or nothing when there is no upload service. */
    virtual std::optional<DiagLane> diagLane() const = 0;
    /** The sweep, or nothing before the measurement exists. */
    virtual std::optional<SweepFacts> sweepFacts() const = 0;
    /** The named subfolder of the session folder, made. */
    virtual juce::File sessionSubfolder (const juce::String& name) = 0;
    /** The next number of the capture sequence (shared with the started positions). */
    virtual int nextCaptureSequence() = 0;
};
} // namespace RezovErizo::Wizard
