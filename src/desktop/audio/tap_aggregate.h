#pragma once

#include "desktop/audio/core_audio_helpers.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace velko::vasq::mac
{
/** The system-audio tap of one output device (leaving out this process's own output) and the
    private aggregate device that joins the output device, a hardware input device and the tap on
    the output device's clock; with the rate and buffer size asked for, where each source's
    channels lie, and the device rates to put back.

    Threads: not thread-safe; one thread builds and destroys it (the message thread for the sink,
    the probe's own thread for the probe). build blocks up to about 2 s for the layout and 2 s for
    the rate. The owner reads the fields directly. */
class TapAggregate
{
public:
    enum Stage : std::int32_t
    {
        none = 0,
        systemTooOld = 1, // the system offers no tap
        deviceUnavailable = 2,
        deviceHogged = 3,
        rateUnavailable = 4,
        noProcessObject = 5,
        tapFailed = 6,
        aggregateFailed = 7,
        layoutMismatch = 8,
        ioProcFailed = 9,
        listenerFailed = 10,
        startFailed = 11,
    };

    struct Request
    {
        juce::String outputUid;
        juce::String inputUid; // empty for none; may equal outputUid
        bool wantTap = false;
        double sampleRate = 0.0;       // 0 keeps the device's rate
        std::int32_t bufferFrames = 0; // 0 keeps the device's size
        bool muteWhileTapped = false;
        bool forTheDefault = false; // outputUid is what the default output named
    };

    static constexpr const char* tapName = "Tessaly Desktop system audio";
    static constexpr const char* aggregateName = "Tessaly Desktop";
    static constexpr int layoutWaitMs = 2000;

    TapAggregate() = default;
    ~TapAggregate();
    TapAggregate (const TapAggregate&) = delete;
    TapAggregate& operator= (const TapAggregate&) = delete;

    /** Tears down what exists, then builds for the request. On false, error says why, stage where,
        and nothing is left built. */
    bool build (const Request& request, juce::String& error);
    /** Removes the aggregate and the tap, puts back the device rates this changed, clears every
        field. Safe when nothing is built. */
    void destroy();

    Stage stage = none;
    AudioObjectId aggregateId = 0;
    AudioObjectId tapId = 0;
    AudioObjectId outputDeviceId = 0;
    AudioObjectId inputDeviceId = 0;
    juce::String aggregateUid;
    juce::String tapUuid;
    juce::String outputName;
    juce::String inputName;
    double aggregateRate = 0.0;
    std::int32_t grantedFrames = 0;
    std::int32_t maxFramesHint = 0;
    std::int32_t rangeMin = 0, rangeMax = 0;
    std::int32_t defaultFrames = 0;
    std::int32_t outputChannels = 0;
    std::int32_t firstOutputStreamChannels = 0;
    std::int32_t inputFirstChannel = 0;
    std::int32_t inputChannels = 0;
    std::int32_t tapFirstChannel = 0;
    std::int32_t tapChannels = 0;
    double tapRate = 0.0;
    std::vector<std::uint32_t> inputStreamOn;
    std::vector<std::uint32_t> outputStreamOn;
    std::vector<int> speakerCodes;
    bool outputRateChanged = false, inputRateChanged = false;
    double outputPreviousRate = 0.0, inputPreviousRate = 0.0;
    double rateSet = 0.0;

private:
    bool create (const Request& request, juce::String& error);
    bool createTap (const Request& request, juce::String& error);
    bool matchStreams (juce::String& error);
    bool switchRate (const Request& request, juce::String& error);
    void setBufferSize (const Request& request);
    bool fail (Stage failedStage, const juce::String& text, juce::String& error);
    bool hasSeparateInput() const { return inputDeviceId != 0 && inputDeviceId != outputDeviceId; }
};

/** A rate as the messages write it: general decimal form, up to six significant digits. */
juce::String rateText (double rate);
} // namespace velko::vasq::mac
