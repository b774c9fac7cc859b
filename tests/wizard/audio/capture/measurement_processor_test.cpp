// The measurement processor on a loopback room: the capture's start and its lengths, the
// audio side (sweep rendering, the capture ring, block errors, clipping), the transfer into
// the recording and the completion poll, stopping and the parking of a sweep source whose
// callback does not leave.

#include "measurement_harness.h"

#include "support/wait_until.h"

#include "wizard/audio/capture/measurement_completion.h"
#include "wizard/audio/capture/profile_sweep.h"
#include "wizard/audio/capture/sweep_resource_manager.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
using namespace RezovErizo::Wizard;
using namespace RezovErizo::Testing;

// A short take keeps the captures quick: 1000 samples of silence, the sweep, 1500 of silence.
constexpr MultiTakeProfile shortProfile { 48000, 20.0, 24000.0, 8192, 1000, 1500, 10692 };

// Builds the expected signal from the same profile the capture gets, start and end silence
// included, so tests can compare a recording with it sample by sample.
std::vector<float> takeSamples (const MultiTakeProfile& profile)
{
    return generateTakeFromProfile (profile).samples;
}

/** One processor over the fake device layer, driven through the master callback. */
struct CaptureRig
{
    // The comma expression sets the fake layer's rate before the processor's constructor receives
    // the layer. Set in the body, it would come after that constructor had run, and a rig for
    // 192000 Hz could not expect its ring size and rate without a start.
    explicit CaptureRig (double rate = 48000.0, MeasurementProcessorSettings settings = {})
        : master (&logger), sweeps (&logger),
          processor ((layer.rate = rate, &layer), &logger, &sweeps, settings)
    {
        processor.setListener (&listener);
        master.setMeasurementProcessor (&processor);
        master.setMode (WizardAudioCallback::Measurement);
    }

    // The audio thread goes before the master callback loses its processor, so no loopback block
    // is running while the pointer is cleared. Leaving this to member destruction would be too
    // late, because members are destroyed after this body.
    ~CaptureRig()
    {
        audio.reset();
        master.setMeasurementProcessor (nullptr);
    }

    /** Runs the loopback until the poll has finished the capture. */
    bool runToCompletion (int block, int delay)
    {
        // A second run on the same rig replaces the earlier loopback thread.
        audio = std::make_unique<LoopbackAudioThread> (master, block, delay);
        audio->start();
        // The poll runs on the calling thread while the loopback delivers blocks on its own. The
        // wait also ends when the processor stops measuring, so a capture that failed does not use
        // up the whole time limit.
        const bool done = waitUntil ([this] {
            processor.pollCompletion();
            return listener.count ("completed") > 0 || ! processor.isMeasuring();
        }, 120000);
        audio->stop();
        // Leaving the wait is not enough: a capture that ended without completing gives false
        // here, and so does one that reported completion twice.
        return done && listener.count ("completed") == 1;
    }

    // The declaration order matters. The processor is given pointers to the logger, the layer and
    // the sweeps, so they stand before it, are built first and are destroyed after it.
    WizardDebugLogger logger;
    FakeMeasurementDeviceLayer layer;
    WizardAudioCallback master;
    SweepResourceManager sweeps;
    RecordingListener listener;
    MeasurementAudioProcessor processor;
    std::unique_ptr<LoopbackAudioThread> audio;
};

/** Direct blocks on the calling thread: two outputs, one input of a constant level. */
struct DirectBlocks
{
    // The input keeps one constant level for every block of this object, and both outputs start at
    // zero.
    explicit DirectBlocks (int n, float level = 0.0f) : input ((size_t) n, level), out0 ((size_t) n), out1 ((size_t) n), samples (n) {}

    void run (MeasurementAudioProcessor& processor)
    {
        // Output 0 is filled with a value that is not silence before each block, so a silent
        // result proves that the processor wrote zeros and did not just leave the buffer alone.
        std::fill (out0.begin(), out0.end(), 7.0f);
        const float* in[1] = { input.data() };
        float* out[2] = { out0.data(), out1.data() };
        processor.audioDeviceIOCallbackWithContext (in, 1, out, 2, samples, {});
    }

    // Looks at output 0 alone, the one run() fills beforehand. Output 1 starts at zero, so silence
    // there would prove nothing.
    bool outputSilent() const
    {
        return std::all_of (out0.begin(), out0.end(), [] (float x) { return x == 0.0f; });
    }

    std::vector<float> input, out0, out1;
    int samples;
};

// Up to 96000 Hz the ring keeps its setting, above that it grows with rate / 96000, and the growth
// ends at twice the setting. A setting of 0 gives the default of 1048576.
TEST (MeasurementProcessorRing, SizeFollowsTheSettingAndTheRate)
{
    struct Case
    {
        int setting;
        double rate;
        int ring;
    };
    // For 176400 Hz the factor is 1.8375 and 1048576 x 1.8375 = 1926758.4, which rounds to
    // 1926758. 384000 Hz would give a factor of 4 but yields the same 2097152 as 192000 Hz.
    const Case cases[] = {
        { 1048576, 48000.0, 1048576 },  { 1048576, 96000.0, 1048576 }, { 1048576, 176400.0, 1926758 },
        { 1048576, 192000.0, 2097152 }, { 1048576, 384000.0, 2097152 }, { 0, 48000.0, 1048576 },
        { 3, 144000.0, 4 }, // 4.5: ties go to the even neighbour
        { 5, 144000.0, 8 }, // 7.5
    };
    for (const auto& c : cases)
    {
        MeasurementProcessorSettings settings;
        settings.ringBufferSize = c.setting;
        EXPECT_EQ (settings.ringSamplesForRate (c.rate), c.ring) << c.setting << " at " << c.rate;
    }

    // The same rule seen through a processor: 2097152 samples at 192000 Hz last 10.92 s, the
    // headroom the log line names.
    CaptureRig rig (192000.0);
    EXPECT_EQ (rig.processor.getCaptureRingSize(), 2097152);
    EXPECT_EQ (rig.processor.getSampleRate(), 192000.0);
    EXPECT_EQ (countLines (rig.logger, "Capture ring: 2097152 samples (10.92 s of drain headroom)"), 1);
    EXPECT_EQ (countLines (rig.logger, "Configured timing: 1s pre-roll, 2s post-roll"), 1);
}

TEST (MeasurementProcessorCapture, SingleSweepRecordsTheLoopedTakeAndPassesItsChecks)
{
    CaptureRig rig;
    RecordingStatusListener status;
    MeasurementCompletionHandler handler (&rig.layer, &rig.logger);
    handler.setProcessor (&rig.processor);
    handler.setStatusListener (&status);
    handler.setCurrentOutputChannel (0);
    // The completion handler takes the place of the rig's own listener, so results are read from
    // the status listener here and not from rig.listener.
    rig.processor.setListener (&handler);
    rig.layer.xruns = 0;

    ASSERT_TRUE (rig.processor.startMeasurement (0, 1, nullptr));
    EXPECT_TRUE (hasLineStartingWith (rig.logger, "Measurement started: totalSamples=716800 ("));
    // The delay is two blocks of 480. The 716800 samples of the capture are no multiple of 480
    // (1493 blocks and 160 samples), so the recording has to end inside a block.
    constexpr int block = 480, delay = 960;
    rig.audio = std::make_unique<LoopbackAudioThread> (rig.master, block, delay);
    rig.audio->start();
    ASSERT_TRUE (waitUntil ([&] {
        rig.processor.pollCompletion();
        return ! status.calls.empty() && status.calls.back() == "completed 0";
    }, 120000));
    // The thread is stopped before its violation counts are read further down.
    rig.audio->stop();

    EXPECT_EQ (status.calls, (std::vector<juce::String> { "started 0", "completed 0" }));
    EXPECT_FALSE (status.frequencies.empty());
    EXPECT_FALSE (rig.processor.isMeasuring());
    // The loopback thread was started after the capture, so the first block the capture sees is
    // the first of the stream.
    EXPECT_EQ (rig.processor.getFirstBlockStreamPosition(), 0);

    const auto& recording = rig.processor.getRecording();
    ASSERT_EQ (recording.getNumChannels(), 1);
    ASSERT_EQ (recording.getNumSamples(), 716800);
    const auto take = takeSamples (*singleSweepProfileForRate (48000));
    int mismatches = 0;
    // Recording sample i has to equal take sample i - 960, and the first 960 have to be zero. The
    // comparison is exact because the loopback only delays the signal. Mismatches are counted so
    // that a shift gives one failure instead of hundreds of thousands.
    for (int i = 0; i < recording.getNumSamples(); ++i)
        mismatches += recording.getSample (0, i) != (i < delay ? 0.0f : take[(size_t) (i - delay)]) ? 1 : 0;
    EXPECT_EQ (mismatches, 0);

    EXPECT_TRUE (handler.lastChecks().sanity.passed());
    EXPECT_FALSE (handler.lastChecks().transfer.ringOverflowed);
    EXPECT_FALSE (handler.lastChecks().transfer.transferShort());
    EXPECT_EQ (handler.lastChecks().xrunsDuringCapture, 0);
    EXPECT_EQ (countLines (rig.logger, "=== SANITY CHECK PASSED ==="), 1);
    EXPECT_EQ (countLines (rig.logger, "Expected: 716800 samples at 48000 Hz"), 1);

    // The audio thread may not allocate, free or lock during the whole capture, including the
    // blocks in which it starts and ends.
    EXPECT_EQ (rig.audio->violations.allocations, 0);
    EXPECT_EQ (rig.audio->violations.frees, 0);
    EXPECT_EQ (rig.audio->violations.locks, 0);
    EXPECT_GT (rig.layer.levels.load(), 0);
    rig.processor.setListener (&rig.listener); // the handler goes first
}

TEST (MeasurementProcessorCapture, SecondTakeRestartsAtTheTakeBoundary)
{
    // 10692 = 33 x 324: the boundary falls on a block end; 480 puts it inside a block.
    for (const int block : { 480, 324 })
    {
        CaptureRig rig;
        ASSERT_TRUE (rig.processor.startMeasurement (0, 5, &shortProfile));
        // Five takes are asked for, but a profile renders two at most here: 2 x 10692 = 21384
        // samples.
        EXPECT_EQ (rig.processor.getRenderLength(), 2 * shortProfile.totalSamples);
        ASSERT_TRUE (rig.runToCompletion (block, 2 * block)) << block;

        auto twoTakes = takeSamples (shortProfile);
        twoTakes.insert (twoTakes.end(), twoTakes.begin(), twoTakes.end());
        const auto& recording = rig.processor.getRecording();
        ASSERT_EQ (recording.getNumSamples(), 2 * shortProfile.totalSamples);
        int mismatches = 0;
        // With blocks of 480 the delay is 960, so recording sample 11652 (960 + 10692) must be the
        // first sample of the second take. That boundary lies 132 samples into the 23rd rendered
        // block.
        for (int i = 0; i < recording.getNumSamples(); ++i)
            mismatches += recording.getSample (0, i) != (i < 2 * block ? 0.0f : twoTakes[(size_t) (i - 2 * block)]) ? 1 : 0;
        EXPECT_EQ (mismatches, 0) << block;
    }
}

TEST (MeasurementProcessorStart, RenderLengthFollowsTheDeviceAndTheSession)
{
    const auto* multiTake48 = multiTakeProfileForRate (nullptr, 48000);
    struct Case
    {
        const char* name;
        double rate;
        bool aggregate;
        const MultiTakeProfile* profile;
        int takes;
        std::int64_t renderLength;
        const char* logStart; // a line the start writes, or empty
    };
    // The cases separate what sets the length. 47999.6 Hz is rounded to 48000 and finds its sweep.
    // An aggregate extends a capture without a profile from 716800 to 1337088 samples, while a
    // profile keeps its own length even on an aggregate, as the last case shows.
    const Case cases[] = {
        { "single device", 48000.0, false, nullptr, 1, 716800, "Measurement started: totalSamples=716800" },
        { "rate just below 48 kHz", 47999.6, false, nullptr, 1, 716800, "Successfully generated sweep for 48000 Hz" },
        { "pair or aggregate", 48000.0, true, nullptr, 1, 1337088,
          "Clock-drift reference active: capture extended to 1337088 samples (27.9s)" },
        { "multi-take, five takes asked", 48000.0, false, multiTake48, 5, 2 * (std::int64_t) multiTake48->totalSamples,
          "Multi-take capture: 2 takes, " },
        { "multi-take, one take", 48000.0, true, multiTake48, 1, multiTake48->totalSamples, "" },
    };
    for (const auto& c : cases)
    {
        CaptureRig rig (c.rate);
        rig.layer.aggregate = c.aggregate;
        ASSERT_TRUE (rig.processor.startMeasurement (1, c.takes, c.profile)) << c.name;
        EXPECT_EQ (rig.processor.getRenderLength(), c.renderLength) << c.name;
        // The recording has its full length as soon as the start returns, before any audio block
        // has run.
        EXPECT_EQ (rig.processor.getRecording().getNumSamples(), c.renderLength) << c.name;
        if (*c.logStart != 0)
            EXPECT_TRUE (hasLineStartingWith (rig.logger, c.logStart)) << c.name;
        EXPECT_EQ (rig.listener.calls(), (std::vector<juce::String> { "started" })) << c.name;
        // The stop comes after the listener check, since it would add "stopped" to the calls.
        rig.processor.stopMeasurement();
    }
}

TEST (MeasurementProcessorStart, RefusesRatesAndProfilesWithoutASweep)
{
    struct Case
    {
        double rate;
        const MultiTakeProfile* profile;
        const char* error;
        const char* logged;
    };
    // Two ways to have no sweep: a rate without one, and a profile made for another rate than the
    // device's. In the second case the processor does not fall back to the sweep that exists for
    // 48000 Hz without a profile.
    const Case cases[] = {
        { 32000.0, nullptr, "error: No sweep file available for sample rate 32000 Hz", "Unsupported sample rate: 32000 Hz" },
        { 48000.0, multiTakeProfileForRate (nullptr, 44100), "error: No sweep file available for sample rate 48000 Hz",
          "Multi-take profile rate mismatch: profile is 44100 Hz, device is 48000 Hz" },
    };
    for (const auto& c : cases)
    {
        CaptureRig rig (c.rate);
        EXPECT_FALSE (rig.processor.startMeasurement (0, 2, c.profile));
        // A refused start reports the error alone, with no "started" before it and no "stopped"
        // after it.
        EXPECT_EQ (rig.listener.calls(), (std::vector<juce::String> { c.error }));
        EXPECT_EQ (countLines (rig.logger, c.logged), 1);
        EXPECT_TRUE (hasLineStartingWith (rig.logger, "Failed to generate sweep for sample rate "));
        EXPECT_TRUE (hasLineStartingWith (rig.logger, "ERROR: No sweep source available for sample rate "));
        EXPECT_FALSE (rig.processor.isMeasuring());
        EXPECT_FALSE (rig.processor.isRecording());
        EXPECT_EQ (rig.processor.getSweepSource(), nullptr);
    }
}

TEST (MeasurementProcessorAudio, ABlockTooLongForTheSweepBufferIsOneErrorAndNoSound)
{
    CaptureRig rig;
    // The test depends on this size: the blocks of 8192 below are twice what the sweep buffer
    // holds.
    ASSERT_EQ (rig.processor.getSssBufferSamples(), 4096);
    ASSERT_TRUE (rig.processor.startMeasurement (0, 1, &shortProfile));
    DirectBlocks blocks (8192, 0.1f);
    // Three blocks are refused but one error is expected in the end, so the repeated failure must
    // not be reported per block.
    for (int i = 0; i < 3; ++i)
    {
        blocks.run (rig.processor);
        EXPECT_TRUE (blocks.outputSilent());
    }
    // Checked before the poll: the audio side itself ends the recording, without waiting for the
    // polling thread.
    EXPECT_FALSE (rig.processor.isRecording());
    rig.processor.pollCompletion();
    EXPECT_EQ (rig.listener.calls(), (std::vector<juce::String> { "started", "error: Audio error occurred" }));
}

TEST (MeasurementProcessorAudio, DeviceErrorAndBlockErrorAreReportedEach)
{
    CaptureRig rig;
    ASSERT_TRUE (rig.processor.startMeasurement (0, 1, &shortProfile));
    DirectBlocks blocks (8192);
    blocks.run (rig.processor);
    // The second error comes from the device while the block error has not been polled yet. Both
    // carry the same text, so the count of 2 shows that neither swallows the other.
    rig.processor.audioDeviceError ("device went away");
    rig.processor.pollCompletion();
    EXPECT_EQ (rig.listener.count ("error: Audio error occurred"), 2);
}

TEST (MeasurementProcessorAudio, ClippingInTheFirstBlockStopsTheRecordingForGood)
{
    CaptureRig rig;
    ASSERT_TRUE (rig.processor.startMeasurement (0, 1, &shortProfile));
    // A level of 1.0, full scale, is what counts as clipping here.
    DirectBlocks loud (480, 1.0f);
    loud.run (rig.processor);
    DirectBlocks quiet (480, 0.0f);
    // 2 x 10692 / 480 gives 44 quiet blocks, 21120 samples. That is longer than the whole take, so
    // a sweep that went on or resumed after the clipping would be heard in one of them.
    for (int i = 0; i < 2 * shortProfile.totalSamples / 480; ++i)
    {
        quiet.run (rig.processor);
        EXPECT_TRUE (quiet.outputSilent());
    }
    juce::Thread::sleep (20);
    rig.processor.pollCompletion();
    EXPECT_EQ (rig.listener.calls(), (std::vector<juce::String> { "started", "error: Input clipping detected" }));
    // Clipping ends the recording but not the measurement: the processor still counts as
    // measuring, and no completion was reported although more than a take's worth of blocks has
    // passed.
    EXPECT_TRUE (rig.processor.isMeasuring());
}

TEST (MeasurementProcessorTransfer, ARingTooSmallForTheBlocksIsKeptInTheFindings)
{
    MeasurementProcessorSettings settings;
    // The ring is smaller than one block of 480, so a block cannot fit even when the ring is
    // empty.
    settings.ringBufferSize = 256;
    CaptureRig rig (48000.0, settings);
    ASSERT_TRUE (rig.processor.startMeasurement (0, 1, &shortProfile));
    // Lost samples do not keep the capture from completing. The loss shows in the findings, which
    // a caller has to read after completion.
    ASSERT_TRUE (rig.runToCompletion (480, 480));

    const auto& findings = rig.processor.getCaptureFindings();
    EXPECT_TRUE (findings.ringOverflowed);
    EXPECT_TRUE (findings.transferShort());
    EXPECT_LT (findings.transferredSamples, shortProfile.totalSamples);
    EXPECT_TRUE (hasLineStartingWith (rig.logger, "Warning: Transfer may be incomplete - transferred "));

    // The next start forgets them.
    ASSERT_TRUE (rig.processor.startMeasurement (0, 1, &shortProfile));
    EXPECT_FALSE (rig.processor.getCaptureFindings().ringOverflowed);
    EXPECT_FALSE (rig.processor.getCaptureFindings().finalized);
}

TEST (MeasurementProcessorDevice, StartFollowsTheRateAndGrowsTheSweepBufferAndStopEndsTheCapture)
{
    CaptureRig rig;
    // A block size of 256 lies far below the 4096 samples the sweep buffer already has.
    FakeAudioDevice same (48000.0, 256);
    rig.processor.audioDeviceAboutToStart (&same);
    EXPECT_EQ (countLines (rig.logger, "Measurement audio device starting: sampleRate=48000 Hz (unchanged)"), 1);
    EXPECT_EQ (rig.processor.getSssBufferSamples(), 4096); // never shrunk

    // Rate and block size change together: the new rate is taken over and the buffer grows to the
    // announced 8192.
    FakeAudioDevice faster (96000.0, 8192);
    rig.processor.audioDeviceAboutToStart (&faster);
    EXPECT_EQ (rig.processor.getSampleRate(), 96000.0);
    EXPECT_EQ (countLines (rig.logger, "Sample rate changed to: 96000 Hz"), 1);
    EXPECT_EQ (countLines (rig.logger, "Sample rate changed - will need sweep file for 96000 Hz"), 1);
    EXPECT_EQ (countLines (rig.logger, "SSS buffer prepared for 8192 samples"), 1);
    EXPECT_EQ (rig.processor.getSssBufferSamples(), 8192);

    // The grown buffer takes the long block that a 4096-sample buffer refuses.
    ASSERT_TRUE (rig.processor.startMeasurement (0, 1, nullptr));
    // The start above takes no profile because shortProfile is made for 48000 Hz and the device
    // now runs at 96000, a mismatch that a start refuses. The level of 0.01 stays well under
    // clipping.
    DirectBlocks blocks (8192, 0.01f);
    blocks.run (rig.processor);
    rig.processor.pollCompletion();
    EXPECT_TRUE (rig.processor.isRecording());
    EXPECT_EQ (rig.listener.calls(), (std::vector<juce::String> { "started" }));

    // A device that stops during a capture ends it as a stop by the caller does, with one
    // "stopped" to the listener.
    rig.processor.audioDeviceStopped();
    EXPECT_FALSE (rig.processor.isMeasuring());
    EXPECT_EQ (rig.listener.calls(), (std::vector<juce::String> { "started", "stopped" }));
    EXPECT_EQ (countLines (rig.logger, "Measurement audio device stopped"), 1);
}

TEST (MeasurementProcessorStop, EachStopTellsTheListenerAndLogsBothLines)
{
    CaptureRig rig;
    ASSERT_TRUE (rig.processor.startMeasurement (0, 1, &shortProfile));
    rig.processor.stopMeasurement();
    // A second stop with no capture running is allowed and is neither ignored nor silent: listener
    // and log get the same as for the first.
    rig.processor.stopMeasurement();
    EXPECT_EQ (rig.listener.calls(), (std::vector<juce::String> { "started", "stopped", "stopped" }));
    EXPECT_EQ (countLines (rig.logger, "Stopping measurement"), 2);
    EXPECT_EQ (countLines (rig.logger, "Measurement stopped and state reset"), 2);

    // An abort resets without telling the listener, so the count stays at the 2 from the stops
    // above.
    rig.processor.abortMeasurement();
    EXPECT_EQ (rig.listener.count ("stopped"), 2);
    EXPECT_EQ (countLines (rig.logger, "Aborting measurement (error path - no stopped callback)"), 1);
}

TEST (MeasurementProcessorTiming, ReportsTheSweepOrTheStoredCounts)
{
    CaptureRig rig;
    SweepTiming timing;
    // With neither a sweep nor stored counts, the timing still has a frequency range and a rate,
    // but a length of 0.
    rig.processor.getSweepTiming (timing);
    EXPECT_EQ (timing.f1, 3.0);
    EXPECT_EQ (timing.f2, 24000.0);
    EXPECT_EQ (timing.sampleRate, 48000);
    EXPECT_EQ (timing.totalSamples, 0);

    // The total is the sum of the three counts: 48000 + 524288 + 144512 = 716800.
    rig.processor.setExactSampleCounts (48000, 524288, 144512);
    rig.processor.computeSweepTiming();
    rig.processor.getSweepTiming (timing);
    EXPECT_EQ (timing.totalSamples, 716800);
    EXPECT_EQ (timing.preSilenceSamples, 48000);
    EXPECT_DOUBLE_EQ (timing.postSilenceSeconds, 144512.0 / 48000.0);
    EXPECT_EQ (countLines (rig.logger, "Using exact pre-calculated sample counts"), 1);

    // Once a capture has a sweep, its own values replace the stored counts: the total falls from
    // 716800 to 10692.
    ASSERT_TRUE (rig.processor.startMeasurement (0, 1, &shortProfile));
    rig.processor.getSweepTiming (timing);
    EXPECT_EQ (timing.f1, shortProfile.f1);
    EXPECT_EQ (timing.sweepSamples, shortProfile.sweepSamples);
    EXPECT_EQ (timing.postSilenceSamples, shortProfile.endSilence);
    EXPECT_EQ (timing.totalSamples, shortProfile.totalSamples);
}

/** A sweep whose render waits until the test lets it go: a callback that does not leave. */
class HeldSweepSource final : public ISweepSource
{
public:
    // The metadata describes a valid take of shortProfile, with the sweep from sample 1000 to
    // 9192, so that a start accepts the source. The flag belongs to the creator and must outlive
    // the source, whose destructor writes to it.
    explicit HeldSweepSource (std::atomic<bool>& destroyedFlag) : destroyed (destroyedFlag)
    {
        record.valid = true;
        record.sampleRate = 48000.0;
        record.totalSamples = shortProfile.totalSamples;
        record.sweepStartSample = shortProfile.startSilence;
        record.sweepEndSample = shortProfile.startSilence + shortProfile.sweepSamples;
        record.sweepLengthSamples = shortProfile.sweepSamples;
    }
    ~HeldSweepSource() override { destroyed.store (true); }

    bool loadFromFile (const juce::File&) override { return false; }
    bool loadFromMemory (const void*, size_t, const juce::String&) override { return false; }
    bool prepareToPlay (int, double) override { return true; }
    void releaseResources() override {}
    void resetPosition() override {}
    void setPosition (std::int64_t) override {}
    std::int64_t getPosition() const override { return 0; }
    // Announces that the callback is inside, then spins until the test sets letGo. The buffer is
    // left untouched.
    void getNextAudioBlock (const juce::AudioSourceChannelInfo&) override
    {
        entered.store (true);
        while (! letGo.load())
            std::this_thread::yield();
    }
    bool isLoaded() const override { return true; }
    const SweepMetadata& getSweepMetadata() const override { return record; }
    double getProgress() const override { return 0.0; }

    std::atomic<bool> entered { false };
    std::atomic<bool> letGo { false };

private:
    SweepMetadata record;
    std::atomic<bool>& destroyed;
};

// Hands out a held source whatever rate or profile is asked for, and keeps the means to watch it:
// a pointer to steer it and a flag that tells when it is gone.
class HeldSweepResources final : public SweepResourceManager
{
public:
    HeldSweepResources() : SweepResourceManager (nullptr) {}
    std::unique_ptr<ISweepSource> getSweepSource (int, const MultiTakeProfile*) override
    {
        auto source = std::make_unique<HeldSweepSource> (destroyed);
        held = source.get();
        return source;
    }
    // Not owned: the caller of getSweepSource owns the source, so this may be used only until that
    // source is destroyed.
    HeldSweepSource* held = nullptr;
    std::atomic<bool> destroyed { false };
};

TEST (MeasurementProcessorStop, ACallbackThatDoesNotLeaveParksTheSweepSource)
{
    WizardDebugLogger logger;
    FakeMeasurementDeviceLayer layer;
    // Declared before the processor, so that the flag still exists when the processor destroys a
    // source it holds.
    HeldSweepResources sweeps;
    MeasurementAudioProcessor processor (&layer, &logger, &sweeps, {});
    ASSERT_TRUE (processor.startMeasurement (0, 1, nullptr));

    DirectBlocks block (480);
    std::thread audio ([&] { block.run (processor); });
    // The stop must find the callback inside the render. Without this wait it could come first and
    // have nothing to park.
    ASSERT_TRUE (waitUntil ([&] { return sweeps.held->entered.load(); }));

    processor.stopMeasurement();
    EXPECT_EQ (countLines (logger, "WARNING: an audio callback was still running after 250 ms - sweep source parked, not destroyed"), 1);
    EXPECT_EQ (processor.parkedSweepSourceCount(), 1u);
    EXPECT_FALSE (sweeps.destroyed.load());

    // Reaching through the pointer is valid here because the source was parked and not destroyed.
    sweeps.held->letGo.store (true);
    // The join guarantees that the callback has left before the release below destroys the parked
    // source.
    audio.join();
    processor.releaseSweepSource(); // no callback inside any more
    EXPECT_EQ (processor.parkedSweepSourceCount(), 0u);
    EXPECT_TRUE (sweeps.destroyed.load());
}
} // namespace
