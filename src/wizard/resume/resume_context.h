#pragma once

#include "wizard/capture_processing/recorded_position.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace RezovErizo::Wizard
{
/** What a resumed or forked stored measurement expects of the new session. A value
    member of the page controller, touched on the message thread only; `mode` is empty
    while no resume or fork is active. */
struct ResumeContext
{
    juce::String mode; // "resume" or "fork"
    juce::String originalMeasurementId;
    juce::String newMeasurementId; // for a fork, the clone
    juce::String baseName;
    juce::String originalDeviceName;
    juce::String originalInputDeviceName;
    juce::String originalOutputDeviceName;
    juce::String originalDeviceUid;
    juce::String originalInputDeviceUid;
    juce::String originalOutputDeviceUid;
    juce::String originalDriver;
    std::int32_t expectedSampleRate = 0; // Hz; also known as resumeSampleRateHz
    std::int32_t expectedInputCount = -1; // -1: the stored measurement held no device facts
    std::int32_t expectedOutputCount = -1;
    std::int32_t existingFileCount = 0;
    bool preflightMicInputKnown = false;
    bool preflightMicGainKnown = false;
    juce::String preflightCalMic;

    bool isActive() const noexcept { return mode.isNotEmpty(); }
};

/** Sends a page event (the controller's pushToJS). */
using PagePush = std::function<void (const juce::String& event, const juce::var& payload)>;

/** The "onResumeState" payload: every field in order, "originalTopology" "split" only when
    both stored device names are set, "preflightCalMic" only when not empty. */
juce::var resumeStatePayload (const ResumeContext& context);

/** The "onResumePositions" payload: one object per position; an empty list (the whole
    payload, or a position's channels or names) is null. */
juce::var resumePositionsPayload (const juce::Array<RecordedPosition>& positions);

void pushResumeState (const ResumeContext& context, const PagePush& push);
void pushResumePositions (const juce::Array<RecordedPosition>& positions, const PagePush& push);

/** Page text as it goes into a log line: CR and LF written as a backslash and r or n, so
    that the page cannot forge lines. */
juce::String pageTextForLog (const juce::String& text);
} // namespace RezovErizo::Wizard
