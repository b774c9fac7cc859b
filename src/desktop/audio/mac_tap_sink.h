#pragma once

#include "desktop/audio/audio_interfaces.h"
#include "desktop/audio/tap_aggregate.h"

#include "platform/audio/system_audio/io_callbacks.h"

#include <atomic>
#include <memory>
#include <vector>

namespace velko::vasq
{
/** The sink of system-audio mode: a private aggregate of the output device, the system-audio tap
    and the hardware input, whose IO callback copies the tapped audio and the hardware input into
    the two captured sources, runs the graph, and writes the graph's output to the device. It is
    the graph's clock; property listeners flag it failed when the setup goes stale.

    Threads: the message thread constructs, opens, starts, stops and destroys it and reads its
    facts. The IO callback runs on the aggregate's IO thread and writes only the sources' buffers
    and counters, the output buffers, tapHasSound and ioProcBusy; it never allocates, locks or
    waits. Listeners run on the notifier thread and write only failed, overloadCount and
    listenerBusy, reading the baselines. Teardown sets stopping before it stops the device and
    waits for both busy counters before it frees anything they read. */
class MacTapSink : public ISink
{
public:
    /** One of the sink's two sources: the tap's channels or the hardware input's. Read by the graph
        inside the sink's IO callback, on its thread. */
    class CapturedSource : public ISource
    {
    public:
        CapturedSource (MacTapSink& owner, bool systemAudio) : owner (owner), systemAudio (systemAudio) {}
        bool prepare (const SinkFormat&) override { return owner.tap.aggregateId != 0; }
        void start() override {}
        void stop() override {}
        int read (float* const* channels, int numFrames) override;
        int numChannels() const override { return channelCount; }
        juce::String label() const override;
        bool isOnSinkClock() const override { return true; }
        juce::String lastError() const override { return owner.lastErrorText; }
        int underruns() const override { return 0; }
        int overruns() const override { return 0; }
        bool hasFailed() const override { return owner.failed.load(); }
        double clockRatio() const override { return 1.0; }
        std::vector<std::uint8_t> speakerCodes() const override { return {}; }
        /** The aggregate's measured latency of this source's stream (0 where it reports none). */
        double addedLatencyFrames() const override;

        bool enabled = false;
        int channelCount = 0;
        int firstChannel = 0;
        std::vector<std::vector<float>> buffers;
        std::atomic<std::int32_t> available { 0 };
        std::atomic<std::int32_t> readPosition { 0 };

    private:
        MacTapSink& owner;
        const bool systemAudio;
    };

    MacTapSink (juce::String outputUid, juce::String inputUid, bool wantTap);
    ~MacTapSink() override;

    bool open (const Format& requested) override;
    bool start (Callback* callback) override;
    void stop() override { teardown(); }
    Format format() const override { return openedFormat; }
    juce::String lastError() const override { return lastErrorText; }
    juce::String label() const override;
    std::vector<int> bufferSizes() const override;
    int defaultBufferSize() const override { return tap.aggregateId != 0 ? tap.defaultFrames : 0; }
    int xrunCount() const override { return overloadCount.load(); }
    bool hasFailed() const override { return failed.load(); }
    /** The chosen output it waits for is back, or, following the default, the default output is
        another device than the one it opened: the same questions as its device watch asks, asked
        again where a notice may have come while the sink was being made. */
    bool playsBesideTheUsersOutput() const override;
    /** The aggregate's measured latency of its output stream; -1 where it reports none. */
    double outputLatencyFrames() const override;

    const mac::TapAggregate& tapObject() const { return tap; }
    mac::TapAggregate::Stage stage() const { return failureStage; }
    bool isRunning() const { return running; }
    bool tapHasSound() const { return soundSeen.load(); }
    juce::String resolvedOutput() const { return resolvedOutputUid; }
    /** Message thread: what the running aggregate's streams tell of themselves (how the tap is
        read, the output's shape, the breaks in the sound so far); false when it tells nothing. */
    bool ioReport (RezovErizo::Platform::Audio::IoReport& report) const;

    CapturedSource systemAudioSource { *this, true };
    CapturedSource hardwareInputSource { *this, false };
    double silentSeconds = 0.0;      // the controller's, message thread
    double lastSilenceCheckMs = 0.0; // the controller's, message thread

    static constexpr int waitReportMs = 2000;

private:
    struct Watch
    {
        mac::AudioObjectId object;
        RezovErizo::Platform::Audio::PropertyAddress address;
    };

    /** The aggregate's streams, and the latency it reports for one (message thread), in frames;
        -1 when it reports none. */
    enum AggregateStream
    {
        outputStream,
        inputStream,
        tapStream
    };
    int streamLatencyFrames (AggregateStream stream) const;
    void teardown();
    std::vector<Watch> watchedProperties() const;
    static void waitUntilIdle (const std::atomic<std::int32_t>& counter, const char* name);
    static std::int32_t ioProc (mac::AudioObjectId device, const RezovErizo::Platform::Audio::IoBufferList* input,
                                RezovErizo::Platform::Audio::IoBufferList* output, void* client);
    static void propertyListener (mac::AudioObjectId object, std::uint32_t count,
                                  const RezovErizo::Platform::Audio::PropertyAddress* addresses, void* client);
    void render (const RezovErizo::Platform::Audio::IoBufferList* input, RezovErizo::Platform::Audio::IoBufferList* output);
    bool fail (mac::TapAggregate::Stage stage, const juce::String& text);

    const juce::String outputUid, inputUid;
    const bool wantTap;
    juce::String resolvedOutputUid;
    mac::TapAggregate tap;
    Format openedFormat;
    juce::String lastErrorText;
    mac::TapAggregate::Stage failureStage = mac::TapAggregate::none;
    std::atomic<Callback*> callback { nullptr };
    RezovErizo::Platform::Audio::IoProcId ioProcId = 0;
    // The IO callbacks the IO proc was made on, kept so that teardown stops it there.
    std::shared_ptr<RezovErizo::Platform::Audio::IoCallbacks> ioService;
    bool running = false;
    // The listeners this sink registered, and the service it registered them with: teardown
    // removes exactly these, from that service, whatever the tap's ids or the process's
    // current service have become since.
    std::shared_ptr<RezovErizo::Platform::Audio::AudioPropertyService> watchService;
    std::vector<Watch> registeredWatches;
    int maxFrames = 0;
    std::vector<std::vector<float>> outputBuffers;
    std::vector<float*> outputPointers;
    std::atomic<bool> failed { false };
    std::atomic<bool> stopping { false };
    std::atomic<bool> soundSeen { false };
    std::atomic<std::int32_t> ioProcBusy { 0 };
    std::atomic<std::int32_t> listenerBusy { 0 };
    std::atomic<std::int32_t> overloadCount { 0 };
    // Baselines, as found at open.
    std::atomic<double> baseRate { 0.0 }, baseTapRate { 0.0 };
    std::atomic<std::int32_t> baseTapChannels { 0 };
    std::atomic<mac::AudioObjectId> baseOutputDevice { 0 };
    std::atomic<std::int32_t> baseAggregateIn { 0 }, baseAggregateOut { 0 }, baseDeviceIn { 0 }, baseDeviceOut { 0 };
    std::atomic<bool> followDefault { false };

public:
    /** The chosen output this sink stands in for while it is gone: when the device list shows it
        again the sink fails, so that the next start goes back to it. Set before open, then only
        read (by the listeners). */
    juce::String awaitedOutput;
};
} // namespace velko::vasq
