// Input monitoring and the playback mixer, driven through a real master callback as the
// device manager holds them.

#include "monitor_fixture.h"

#include "support/realtime_guard.h"
#include "support/wait_until.h"
#include "wizard/audio/monitor/localization_feed.h"
#include "wizard/audio/monitor/spectrum_analyzer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace
{
using namespace RezovErizo;
using Testing::DeviceBlock;
using Testing::loggedMessages;
using Testing::ManagerStandIn;
using Wizard::InputMonitor;
using Wizard::LevelEventRing;
using Wizard::WizardAudioCallback;
using Mode = WizardAudioCallback::Mode;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// The line the tests expect when the monitor leaves the master in Measurement; the case tables
// mark it with a null text. The dash is given as UTF-8 bytes, so the string goes through
// CharPointer_UTF8 instead of the plain char constructor.
const juce::String keepLine = juce::CharPointer_UTF8 ("Measurement active \xe2\x80\x94 keeping Measurement mode (not switching to Idle)");

/** A source that writes a recognisable ramp on a few channels of its buffer and nothing on
    the others; it allocates and locks nothing while it renders. */
class RampSource final : public juce::AudioSource
{
public:
    // The channel sets the coarse step and the sample the fine one, so a value names its origin:
    // channel 3, sample 10 gives 0.04 + 0.00001 = 0.04001. Over 8192 samples the ramp climbs by
    // about 0.0082, less than the 0.01 between channels, so neighbouring channels cannot be
    // mistaken for each other.
    static float valueAt (int channel, int sample) { return 0.01f * static_cast<float> (channel + 1) + 1.0e-6f * static_cast<float> (sample); }

    void prepareToPlay (int, double) override {}
    void releaseResources() override { ++releases; }
    // The ramp restarts at 0 with each call, whatever startSample is, so a test can predict a
    // block without knowing how many came before it. Channels other than the three are left as
    // they came in; a zero expected there has to come from the mixer.
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        // A plain int is enough, because the tests run the rendering callback on their own thread.
        ++renders;
        // Channel 63 is the last of 64, so a device with 66 outputs shows whether anything leaks
        // into channels 64 and 65. The bounds check lets the same source serve smaller buffers.
        for (const int channel : { 0, 3, 63 })
            if (channel < info.buffer->getNumChannels())
                for (int i = 0; i < info.numSamples; ++i)
                    info.buffer->setSample (channel, info.startSample + i, valueAt (channel, i));
    }

    int renders = 0;
    // Tells a source that was really dropped from the mixer (one release) from one the mixer did
    // not know (none).
    int releases = 0;
};

/** A probe source that records where the monitor stamped it, without locking or allocating. */
struct StampedProbe final : Wizard::ProbePlayAnchor
{
    // The position is stored before the count goes up, so whoever sees a new count also sees the
    // position that belongs to it.
    void stampPlayAnchor (std::int64_t position) override
    {
        lastPosition = position;
        ++stamps;
    }
    // -1 stands for "not stamped yet"; the positions the tests expect are block ends such as 512
    // or 1000.
    std::atomic<std::int64_t> lastPosition { -1 };
    std::atomic<int> stamps { 0 };
};

// Does nothing when called. Its presence is what turns metering on; the tests read the levels
// through the monitor's getters and its event ring.
struct Listener final : Wizard::InputLevelListener
{
    void inputLevelChanged (float, float) override {}
};

// Takes out the events queued since the last call and leaves the ring empty, so a test can count
// events per step. The vector allocates, which is why this stays outside the blocks measured for
// allocations.
std::vector<LevelEventRing::Event> drain (InputMonitor& monitor)
{
    std::vector<LevelEventRing::Event> events;
    monitor.levelEvents().drain ([&] (const LevelEventRing::Event& event) { events.push_back (event); });
    return events;
}

class InputMonitorTest : public ::testing::Test
{
protected:
    std::vector<juce::String> messages() const { return loggedMessages (logger); }

    Wizard::WizardDebugLogger logger;
    ManagerStandIn manager;
    InputMonitor monitor { manager, &logger };
    RampSource source;
    Listener listener;
};

// Adding the source to an idle master puts it in Playback, so these blocks reach the mixer without
// any monitoring. DeviceBlock fills its outputs with 9.0 beforehand, so a zero found here was
// written by the callback and is not just an untouched sample.
TEST_F (InputMonitorTest, MixedOutputsCarryExactlyTheSourcesChannels)
{
    struct Case
    {
        const char* name;
        int outputs;
        int samples;
    };
    const Case cases[] = {
        { "4096 samples, 2 outputs", 2, 4096 },
        { "4096 samples, 66 outputs: nothing beyond 64", 66, 4096 },
        { "a block over the limit: the tail is cleared", 4, 10000 },
    };
    // Samples from this index on are expected to be silent. With a limit of 8192, channel 3 holds
    // 0.048191 at sample 8191 and 0 at sample 8192.
    constexpr int limit = Wizard::InputMonitorCallback::maxBlockSamples;
    monitor.addAudioSource (&source);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        DeviceBlock block (2, c.outputs, c.samples);
        block.runOn (manager.master);
        for (int channel = 0; channel < c.outputs; ++channel)
        {
            // The same three channels that RampSource writes; keep the two lists in step.
            const auto written = channel == 0 || channel == 3 || channel == 63;
            for (int i = 0; i < c.samples; ++i)
            {
                const auto expected = written && i < limit ? RampSource::valueAt (channel, i) : 0.0f;
                // Exact comparison is intended: both sides come from valueAt, and a single source
                // has to pass through the mixer without any scaling or rounding.
                if (block.out.getSample (channel, i) != expected)
                {
                    ADD_FAILURE() << "channel " << channel << " sample " << i << ": " << block.out.getSample (channel, i);
                    // One report per channel is enough; without the break a wrong channel would
                    // print thousands of failures.
                    break;
                }
            }
        }
    }
}

// Constant inputs make the levels easy to predict: a constant has an RMS and a peak equal to its
// magnitude, so -0.25 reads 0.25 for both. The cases share one monitor, and each drains the ring
// so that the next starts from an empty one.
TEST_F (InputMonitorTest, MeteringTakesTheMonitoredChannelOfTheFirstBlockPart)
{
    struct Case
    {
        const char* name;
        int channel;
        int samples;
        float rms, peak;
        // How many events one block must queue. Channel -1 still queues one, with zero levels,
        // whereas a channel number beyond the device's inputs queues none.
        int events;
    };
    // Input 0 holds 0.5, input 1 holds -0.25 for the first 8192 samples and 1.0 beyond.
    const Case cases[] = {
        { "channel 0", 0, 512, 0.5f, 0.5f, 1 },
        { "channel 1, the part over the limit unseen", 1, 10000, 0.25f, 0.25f, 1 },
        { "channel -1: zero levels and a zero event", -1, 512, 0.0f, 0.0f, 1 },
        { "a channel the device lacks: nothing", 5, 512, 0.0f, 0.0f, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        monitor.startInputMonitoring (&listener, c.channel);
        DeviceBlock block (2, 2, c.samples);
        block.fillInput (0, 0.5f);
        block.fillInput (1, -0.25f);
        // Has an effect in the 10000-sample case alone. If those 1808 loud samples were metered,
        // the peak would read 1.0 and the RMS about 0.48 instead of 0.25.
        for (int i = Wizard::InputMonitorCallback::maxBlockSamples; i < c.samples; ++i)
            block.in.setSample (1, i, 1.0f);
        block.runOn (manager.master);
        EXPECT_FLOAT_EQ (monitor.inputRms(), c.rms);
        EXPECT_FLOAT_EQ (monitor.inputPeak(), c.peak);
        const auto events = drain (monitor);
        // Has to stop the test on a mismatch, because events[0] is read next.
        ASSERT_EQ (static_cast<int> (events.size()), c.events);
        if (c.events > 0)
        {
            EXPECT_EQ (events[0].kind, LevelEventRing::inputLevelKind);
            EXPECT_FLOAT_EQ (events[0].value, c.rms);
            // The event carries its peak as an integer in millionths: 0.25 becomes 250000.
            EXPECT_EQ (events[0].scaledPeak, static_cast<int> (c.peak * 1000000.0f));
        }
        // Stopping also zeroes the levels, so the next case does not start with those of this one.
        monitor.stopInputMonitoring();
    }
}

// The channel changes while monitoring runs, with no restart in between. One metered block plus
// three on channel -1 make four events.
TEST_F (InputMonitorTest, ChannelMinusOneQueuesAZeroEventEveryBlock)
{
    monitor.startInputMonitoring (&listener, 0);
    DeviceBlock block (1, 2, 256);
    block.fillInput (0, 0.5f);
    block.runOn (manager.master);
    monitor.setMonitoringChannel (-1);
    for (int i = 0; i < 3; ++i)
        block.runOn (manager.master);
    const auto events = drain (monitor);
    ASSERT_EQ (events.size(), 4u);
    // Starts at 1 because event 0 belongs to the block metered at 0.5.
    for (int i = 1; i < 4; ++i)
    {
        EXPECT_EQ (events[static_cast<std::size_t> (i)].value, 0.0f);
        EXPECT_EQ (events[static_cast<std::size_t> (i)].scaledPeak, 0);
    }
    // The 0.5 from the first block must not linger once the channel is -1.
    EXPECT_EQ (monitor.inputRms(), 0.0f);
}

// With a null listener, monitoring still runs the callback on input 1, but levels, events and the
// analyzer stay untouched. The localization ring depends on no listener and receives both blocks.
TEST_F (InputMonitorTest, WithoutAListenerOnlyLocalizationIsFed)
{
    Wizard::SpectrumAnalyzer analyzer;
    // Smaller than the two blocks together (1400 samples), so the second one has to wrap.
    Wizard::MicRing ring (1024);
    monitor.startInputMonitoring (nullptr, 1);
    monitor.setSpectrumAnalyzer (&analyzer);
    monitor.setLocalizationCapture (&ring);

    DeviceBlock block (2, 2, 700);
    // Each sample holds its own index, so a value found in the ring tells which sample of the
    // block landed there.
    for (int i = 0; i < block.samples(); ++i)
        block.in.setSample (1, i, static_cast<float> (i));
    block.runOn (manager.master);
    block.runOn (manager.master);

    EXPECT_EQ (monitor.inputRms(), 0.0f);
    EXPECT_TRUE (drain (monitor).empty());
    EXPECT_EQ (analyzer.samplesPushed(), 0);
    // The write position keeps counting past the ring's size: 700 + 700 = 1400, not 1400 modulo
    // 1024.
    EXPECT_EQ (ring.writePos.load(), 1400);
    EXPECT_TRUE (ring.recordAnchorValid.load());
    // The anchor is the offset from ring positions to stream positions, so adding it to the write
    // position must give the stream position at the end of the last block.
    EXPECT_EQ (ring.writePos.load() + ring.recordAnchor.load(), manager.master.streamPosition());
    // The second block wrapped the 1024-sample ring: its sample 323 sits at index 1023.
    EXPECT_EQ (ring.samples[1023], 323.0f);
    // Ring position 700 + 324 = 1024 maps to index 0, where it has replaced the first block's
    // sample 0.
    EXPECT_EQ (ring.samples[0], 324.0f);
    // The analyzer is a local and the fixture's monitor outlives it, so the registration is
    // withdrawn before it goes.
    monitor.setSpectrumAnalyzer (nullptr);
}

// Blocks of 1000 samples make the rule visible: the first stamp is 1000 and the second 2000, the
// end of each block and not its start.
TEST_F (InputMonitorTest, TheProbeSourceIsStampedWithTheStreamPositionAfterEachBlock)
{
    StampedProbe probe;
    monitor.startInputMonitoring (&listener, 0);
    monitor.setLocalizationProbeSource (&probe);
    DeviceBlock block (1, 1, 1000);
    block.runOn (manager.master);
    EXPECT_EQ (probe.stamps.load(), 1);
    EXPECT_EQ (probe.lastPosition.load(), 1000);
    block.runOn (manager.master);
    EXPECT_EQ (probe.stamps.load(), 2);
    EXPECT_EQ (probe.lastPosition.load(), 2000);

    // Once cleared, no later block reaches the source.
    monitor.setLocalizationProbeSource (nullptr);
    block.runOn (manager.master);
    EXPECT_EQ (probe.stamps.load(), 2);
}

// In a pair the work is split over two callbacks. The output device's block renders the sources
// and stamps the probe; the input device's block meters and fills the localization ring. Each half
// checks both what its side does and what it leaves alone.
TEST_F (InputMonitorTest, PairOutputSideMixesAndInputSideMeters)
{
    // Done before monitoring starts, so the monitor sees a running pair from its first block.
    manager.runAsPair();
    Wizard::MicRing ring (4096);
    StampedProbe probe;
    monitor.startInputMonitoring (&listener, 0);
    monitor.addAudioSource (&source);
    monitor.setLocalizationCapture (&ring);
    monitor.setLocalizationProbeSource (&probe);

    // No inputs: the callback gets a null input pointer, as from an output-only device. The block
    // length still comes from the buffer, which keeps one channel for that purpose.
    DeviceBlock outputSide (0, 4, 512);
    outputSide.runOn (manager.master);
    EXPECT_EQ (outputSide.out.getSample (0, 10), RampSource::valueAt (0, 10));
    EXPECT_EQ (outputSide.out.getSample (1, 10), 0.0f);
    // The output side has no input to meter, so it must queue neither a real nor a zero event,
    // although monitoring is on.
    EXPECT_TRUE (drain (monitor).empty());
    EXPECT_EQ (ring.writePos.load(), 0);
    EXPECT_EQ (probe.stamps.load(), 1);
    EXPECT_EQ (probe.lastPosition.load(), 512); // from the output stream's position

    // The input device's own thread meters.
    DeviceBlock inputSide (1, 0, 256);
    inputSide.fillInput (0, 0.5f);
    // A separate thread, because the two halves of a pair are called by different devices. The
    // join orders all its writes before the checks below, which also read plain, non-atomic
    // fields.
    std::thread inputDevice ([&] { inputSide.runOn (manager.pairInput); });
    inputDevice.join();
    const auto events = drain (monitor);
    ASSERT_EQ (events.size(), 1u);
    EXPECT_FLOAT_EQ (events[0].value, 0.5f);
    // Still the one render from the output side; a second would mean that the input side runs the
    // mixer too and the source advances twice as fast.
    EXPECT_EQ (source.renders, 1);
    // The recording is anchored to the input callback's own stream position, not to the master's.
    EXPECT_EQ (ring.writePos.load() + ring.recordAnchor.load(), manager.pairInput.streamPosition());
    EXPECT_EQ (probe.stamps.load(), 1); // the input side leaves the probe alone in a pair
}

// Adding the first source moves the master to Playback and removing the last one moves it to Idle,
// unless monitoring is active or a capture is measuring. Measurement mode alone does not block the
// switch: in "add in a finished measurement" the mode is still Measurement but nothing measures,
// so Playback follows.
TEST_F (InputMonitorTest, SourcesSwitchTheMasterMode)
{
    struct Case
    {
        const char* name;
        Mode before;
        bool measuring, monitoring, removeAfterwards;
        Mode after;
        // The last line logged by the step under test; null stands for keepLine. While monitoring
        // no mode line follows, so the mixer's own line is the last.
        const char* lastLine;
    };
    const Case cases[] = {
        { "add from Idle", Mode::Idle, false, false, false, Mode::Playback, "Set master callback to playback mode for audio sources" },
        { "add while a capture measures", Mode::Measurement, true, false, false, Mode::Measurement, nullptr },
        { "add in a finished measurement", Mode::Measurement, false, false, false, Mode::Playback, "Set master callback to playback mode for audio sources" },
        { "add while monitoring", Mode::Monitoring, false, true, false, Mode::Monitoring, "Added audio source to mixer" },
        { "last removed in Playback", Mode::Playback, false, false, true, Mode::Idle, "Set master callback to idle mode - no active sources" },
        { "last removed in Measurement", Mode::Measurement, true, false, true, Mode::Measurement, nullptr },
        { "last removed while monitoring", Mode::Monitoring, false, true, true, Mode::Monitoring, "Removed audio source from mixer" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Wizard::WizardDebugLogger caseLogger;
        // Each case gets its own manager, monitor and logger, since modes, sources and log lines
        // would otherwise carry over.
        ManagerStandIn fresh;
        InputMonitor freshMonitor (fresh, &caseLogger);
        RampSource caseSource;
        if (c.monitoring)
            freshMonitor.startInputMonitoring (&listener, 0);
        // Set after monitoring has started, because the start itself switches the mode and would
        // overwrite the one the case asks for.
        fresh.master.setMode (c.before);
        fresh.measuring = c.measuring;
        freshMonitor.addAudioSource (&caseSource);
        if (c.removeAfterwards)
        {
            // The add above may have changed the mode (from Idle to Playback, for example), so the
            // starting mode is put back before the removal.
            fresh.master.setMode (c.before);
            freshMonitor.removeAudioSource (&caseSource);
            EXPECT_EQ (caseSource.releases, 1);
        }
        EXPECT_EQ (fresh.master.getMode(), c.after);
        const auto lines = loggedMessages (caseLogger);
        ASSERT_FALSE (lines.empty());
        EXPECT_EQ (lines.back(), c.lastLine != nullptr ? juce::String (c.lastLine) : keepLine);
    }
}

// Adding a source twice keeps one entry, and null is ignored. Removing null or a source that was
// not added does nothing at all: no log line and no release.
TEST_F (InputMonitorTest, SourcesAreKeptOnceAndOnlyListedOnesAreReleased)
{
    RampSource stranger;
    monitor.addAudioSource (&source);
    monitor.addAudioSource (&source);
    monitor.addAudioSource (nullptr);
    const auto lines = messages();
    const auto added = std::count (lines.begin(), lines.end(), juce::String ("Added audio source to mixer"));
    EXPECT_EQ (added, 1);

    // Taken after the adds, so any line the two removals log shows up as a difference.
    const auto linesBefore = messages().size();
    monitor.removeAudioSource (&stranger);
    monitor.removeAudioSource (nullptr);
    EXPECT_EQ (messages().size(), linesBefore);
    EXPECT_EQ (stranger.releases, 0);

    DeviceBlock block (0, 1, 64);
    block.runOn (manager.master);
    EXPECT_EQ (source.renders, 1); // rendered once although added twice

    // Releases the source and also forgets it: the block after this must not render it again.
    monitor.releaseAllSources();
    EXPECT_EQ (source.releases, 1);
    block.runOn (manager.master);
    EXPECT_EQ (source.renders, 1);
}

// Follows one monitor through a start, a restart while it is running, stops in two modes and a
// stop when already stopped.
TEST_F (InputMonitorTest, StartAndStopSwitchModesAndLog)
{
    monitor.startInputMonitoring (&listener, 2);
    EXPECT_TRUE (monitor.isMonitoringActive());
    EXPECT_EQ (manager.master.getMode(), Mode::Monitoring);
    // The permission status is asked for once per start, under this tag. It is checked here
    // because later starts add more entries.
    EXPECT_THAT (manager.permissionTags, ElementsAre ("startInputMonitoring"));
    EXPECT_THAT (messages(), Contains ("Master callback switched to Monitoring mode"));
    EXPECT_EQ (messages().back(), "Started input monitoring on channel 2");

    // Three inputs, so that the monitored channel 2 exists; with fewer the block would not be
    // metered.
    DeviceBlock block (3, 2, 128);
    block.fillInput (2, 0.5f);
    block.runOn (manager.master);
    EXPECT_GT (monitor.inputRms(), 0.0f);

    struct Case
    {
        const char* name;
        Mode modeAtStop, after;
        // The line logged just before "Stopped input monitoring"; null stands for keepLine.
        const char* modeLine;
    };
    const Case cases[] = {
        { "stop while monitoring", Mode::Monitoring, Mode::Idle, "Master callback switched to Idle mode" },
        { "stop in a measurement", Mode::Measurement, Mode::Measurement, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        monitor.startInputMonitoring (&listener, 2);
        block.runOn (manager.master);
        // Forced after the start, which has just switched to Monitoring, so that the stop finds
        // the mode the case is about.
        manager.master.setMode (c.modeAtStop);
        monitor.stopInputMonitoring();
        EXPECT_FALSE (monitor.isMonitoringActive());
        EXPECT_EQ (manager.master.getMode(), c.after);
        // The block above was metered at 0.5, so these zeros come from the stop.
        EXPECT_EQ (monitor.inputRms(), 0.0f);
        EXPECT_EQ (monitor.inputPeak(), 0.0f);
        const auto lines = messages();
        ASSERT_GE (lines.size(), 2u);
        EXPECT_EQ (lines[lines.size() - 2], c.modeLine != nullptr ? juce::String (c.modeLine) : keepLine);
        EXPECT_EQ (lines.back(), "Stopped input monitoring");
    }

    // A stop while nothing runs must be silent; a repeated call may not log or switch modes again.
    const auto linesBefore = messages().size();
    monitor.stopInputMonitoring();
    EXPECT_EQ (messages().size(), linesBefore);
}

TEST_F (InputMonitorTest, StartWithoutAMasterCallbackStaysOff)
{
    manager.hasMaster = false;
    monitor.startInputMonitoring (&listener, 0);
    EXPECT_FALSE (monitor.isMonitoringActive());
    EXPECT_THAT (messages(), Contains ("Master callback not initialized!"));
    EXPECT_THAT (messages(), Not (Contains ("Master callback switched to Monitoring mode")));
}

// Passing an analyzer to the start also restarts it, at the rate the manager reports. 96 kHz
// selects the 32768-point transform, which a fixed or default rate of 48 kHz would not.
TEST_F (InputMonitorTest, StartRestartsAndRegistersTheAnalyzer)
{
    manager.rate = 96000.0;
    Wizard::SpectrumAnalyzer analyzer;
    monitor.startInputMonitoring (&listener, 0, &analyzer);
    EXPECT_TRUE (analyzer.isThreadRunning());
    EXPECT_EQ (analyzer.transformSize(), 32768);

    DeviceBlock block (1, 1, 8192);
    block.fillInput (0, 0.25f);
    // Four blocks of 8192 samples make exactly the 32768 that one transform needs; with three,
    // nothing would be published and the wait would run out.
    for (int i = 0; i < 4; ++i)
        block.runOn (manager.master);
    std::vector<float> bands;
    EXPECT_TRUE (Testing::waitUntil ([&] { return analyzer.takePublished (bands); }));
    // Withdrawn first, then the thread is stopped, so no block can push into an analyzer that is
    // on its way out.
    monitor.setSpectrumAnalyzer (nullptr);
    monitor.stopInputMonitoring();
    analyzer.stopThread (1000);
}

// The start lines belong to the first block that is metered, not to the first block that arrives:
// the one without a listener must not use them up.
TEST_F (InputMonitorTest, FirstMeteredBlockLogsItsStartLinesOnce)
{
    DeviceBlock block (2, 2, 64);
    monitor.startInputMonitoring (nullptr, 0);
    block.runOn (manager.master); // not metered: no listener
    EXPECT_THAT (messages(), Not (Contains ("Audio callback started - input monitoring active")));

    monitor.startInputMonitoring (&listener, 0);
    block.runOn (manager.master);
    block.runOn (manager.master);
    const auto lines = messages();
    EXPECT_EQ (std::count (lines.begin(), lines.end(), juce::String ("Audio callback started - input monitoring active")), 1);
    EXPECT_THAT (lines, Contains ("Callback parameters: 2 inputs, 2 outputs, 64 samples"));
}

// Calls the callback's error handler directly, as a failing device would. The error must reach
// both the log and the manager, which is asked once; a normal stop is just logged.
TEST_F (InputMonitorTest, DeviceErrorAsksForRecovery)
{
    monitor.callback().audioDeviceError ("stream broke");
    EXPECT_EQ (manager.deviceFailures.load(), 1);
    EXPECT_EQ (messages().back(), "Audio device error in InputMonitorCallback: stream broke");
    monitor.callback().audioDeviceStopped();
    EXPECT_EQ (messages().back(), "Audio device stopped");
}

// Measures what eight blocks cost on the audio thread with everything attached at once: a source,
// a listener, an analyzer, a capture ring and a probe. Setup and mode changes stay outside the
// measured lambda, since they may allocate.
TEST_F (InputMonitorTest, BlocksAllocateNothingAndLockOnlyTheMixer)
{
    Wizard::SpectrumAnalyzer analyzer;
    Wizard::MicRing ring (8192);
    StampedProbe probe;
    monitor.addAudioSource (&source); // before monitoring: the monitor becomes the playback callback
    monitor.startInputMonitoring (&listener, 0);
    monitor.setSpectrumAnalyzer (&analyzer);
    monitor.setLocalizationCapture (&ring);
    monitor.setLocalizationProbeSource (&probe);

    DeviceBlock block (2, 2, 512);
    block.fillInput (0, 0.5f);
    block.runOn (manager.master); // the first metered block logs its start lines

    // Both modes are tried because the master may reach the monitor by a different route in each.
    for (const auto mode : { Mode::Monitoring, Mode::Playback })
    {
        SCOPED_TRACE (mode);
        manager.master.setMode (mode);
        const auto counts = Testing::countRealtimeViolations ([&] {
            for (int i = 0; i < 8; ++i)
                block.runOn (manager.master);
        });
        EXPECT_EQ (counts.allocations, 0);
        EXPECT_EQ (counts.frees, 0);
        EXPECT_EQ (counts.locks, 8); // the mixer's lock, once a block
    }
    monitor.setSpectrumAnalyzer (nullptr);
}

// One slot stays free to tell a full ring from an empty one, so it holds size - 1 events. Pushing
// size events numbered from 0 drops the last, number size - 1, and keeps 0 to size - 2 in order.
TEST (LevelEventRingTest, AFullRingDropsTheNewestAndCountsIt)
{
    auto ring = std::make_unique<LevelEventRing>();
    for (int i = 0; i < LevelEventRing::size; ++i)
        ring->push ({ LevelEventRing::inputLevelKind, 0.0f, i });
    EXPECT_EQ (ring->dropped(), 1u);

    std::vector<int> seen;
    ring->drain ([&] (const LevelEventRing::Event& event) { seen.push_back (event.scaledPeak); });
    ASSERT_EQ (seen.size(), static_cast<std::size_t> (LevelEventRing::size - 1));
    EXPECT_EQ (seen.front(), 0);
    EXPECT_EQ (seen.back(), LevelEventRing::size - 2);

    // Drained slots are free again, and the ring wraps.
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE (ring->push ({ LevelEventRing::inputLevelKind, 0.0f, 5000 + i }));
    seen.clear();
    ring->drain ([&] (const LevelEventRing::Event& event) { seen.push_back (event.scaledPeak); });
    EXPECT_THAT (seen, ElementsAre (5000, 5001, 5002, 5003, 5004, 5005, 5006, 5007, 5008, 5009));
    // The count is a running total: draining does not reset it, and the ten later events added
    // nothing to it.
    EXPECT_EQ (ring->dropped(), 1u);
}
} // namespace
