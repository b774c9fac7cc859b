#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

namespace velko::vasq
{
/** A companion stream that keeps an output device running with silence while something needs
    the device awake although the processing graph does not play through it: a hardware input
    that must keep running, the performance power mode, a pending insert start or a live format
    check.

    The engine holds at most one, through a pointer that stays empty on this platform: every
    caller checks the pointer first, so reason changes are dropped and the status reads "not
    open". The object keeps its shape so that those checks, the status and the teardown behave
    alike wherever one exists.

    Threads: status, reason changes and destruction run on the message thread; the worker
    thread (which opens, watches and re-opens stream) reads the atomics. */
class OutputKeepAlive
{
public:
    /** A snapshot for the page, the periodic log line and the wizard-release facts. */
    struct Status
    {
        bool active = false;
        bool wanted = false;
        juce::String reason;  // name of the reason that holds it open, when active
        juce::String problem; // only while wanted and not active
    };

    OutputKeepAlive() = default;
    /** Stops and joins the worker, then closes and frees the stream. */
    ~OutputKeepAlive();
    OutputKeepAlive (const OutputKeepAlive&) = delete;
    OutputKeepAlive& operator= (const OutputKeepAlive&) = delete;

    Status status() const;
    /** The name of an activeReason value; empty for 0 and for values above 4. */
    static juce::String reasonName (int activeReason);

    std::unique_ptr<juce::AudioIODevice> stream;
    std::thread worker;
    std::atomic<bool> stopRequested { false };
    std::atomic<bool> hardwareInputReason { false };
    std::atomic<bool> performanceReason { false };
    int activeReason = 0; // 1 hardwareInput, 2 performance, 3 insertStart, 4 liveFormat
    bool active = false;
    bool wanted = false;
    int streamState = 0; // 2 opening failed (retrying), 3 device removed or reset (re-opening)
    juce::String deviceName;
    std::atomic<std::int32_t> outputDelay { 0 }; // samples
};
} // namespace velko::vasq
