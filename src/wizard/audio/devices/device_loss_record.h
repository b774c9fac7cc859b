#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
/** What the liveness tick saw when it declared a stream dead: its word ("stream_dead_liveness" or
    "stream_stopped"), the side that failed ("output", "input" or "both") and the judged stream's figures. */
struct LivenessVerdict
{
    juce::String word;
    juce::String side;
    double periodMs = 0.0;               // buffer size * 1000 / rate of the judged stream
    std::int64_t callbacks = 0;          // blocks it delivered in the judged interval
    std::int64_t expectedCallbacks = 0;  // blocks its period promised, floored
    std::int32_t deadTicks = 0;
};

/** The facts of the last device loss (or Retry close), as the device manager saw them when it was
    recognised. Replaced as a whole by each loss; the controller copies it after a loss notification. */
struct DeviceLossRecord
{
    static constexpr int listedNamesKept = 32; // each name list keeps its first 32 names

    bool valid = false;
    double timeMs = 0.0; // juce::Time::getMillisecondCounterHiRes at recording
    bool pair = false;   // a two-device pair was open
    bool outputMoved = false, inputMoved = false, pairInputGone = false, selectedOutputGone = false;
    bool noDevice = false; // no device was open
    bool outputIdStored = false, inputIdStored = false;
    bool outputIdMatches = false, inputIdMatches = false; // the open device still reports the stored identifier
    bool outputListed = true, inputListed = true;         // the selected endpoint is listed now
    juce::String selectedOutput, selectedInput;
    juce::String openOutputName, openInputName; // the framework's set-up
    juce::String deviceType;
    juce::String mainError, secondError; // getLastError of the main device and of the pair's input device
    bool mainPlaying = false, secondPlaying = false;
    juce::StringArray knownInputs, knownOutputs;   // the lists the last change message saw
    juce::StringArray listedInputs, listedOutputs; // the lists now (empty without a device type)
    std::int32_t sequence = 0;
    double sampleRate = 0.0;
    std::int32_t mainDeviceId = -1, secondDeviceId = -1; // JUCE devices report none
    double mainDeviceRate = 0.0;
    bool byLiveness = false, asioNothingClosed = false;
    juce::String reason; // "device_lost", the verdict's word, or "input_silent"
    juce::String side;   // the verdict's side word
    bool mainOpen = false, secondOpen = false;
    double periodMs = 0.0;
    std::int64_t callbacks = -1, expectedCallbacks = -1;
    std::int32_t deadTicks = 0;
    double msSinceMainCallback = -1.0, msSinceSecondCallback = -1.0; // wall clock; -1: no block yet
    double closeMs = -1.0;                                            // -1 until the lost stream was closed
    bool userRequested = false, inputSilent = false;                  // the Retry close after an input silence
};
} // namespace RezovErizo::Wizard
