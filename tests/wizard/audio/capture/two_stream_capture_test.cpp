// Captures across a device pair: the output stream's callback and the input stream's
// callback run in lockstep on one audio thread (paced), the microphone hears the output
// one block later on a clock that runs off the interface's, and the pair clock reports
// that clock's line as its fit. The capture is armed on the fit, recorded from the armed
// input frame, decided off the message thread and cut to the render length.

#include "measurement_harness.h"

#include "support/message_thread.h"
#include "support/wait_until.h"

#include "wizard/audio/capture/device_manager_pair_clock.h"
#include "wizard/audio/capture/profile_sweep.h"
#include "wizard/audio/capture/sweep_resource_manager.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/dsp/multi_take_capture_set.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace
{
using namespace RezovErizo::Wizard;
using namespace RezovErizo::Testing;
using Role = WizardAudioCallback::RouterRole;

// One take: 1000 samples of silence, 8192 of sweep, 1500 of silence.
constexpr MultiTakeProfile shortProfile { 48000, 20.0, 24000.0, 8192, 1000, 1500, 10692 };
constexpr int inputBlock = 512;
constexpr int acousticDelay = 480; // output frames from the loudspeaker to the microphone
constexpr double inputLead = 2048.0; // the input stream's position when the output's is 0

/** The fits of the streams: one line for every window, and the pair's counters. */
class FakeStreams final : public StreamMapSource
{
public:
    StreamEpoch currentEpoch() const override { return { 7, 1, 1, 1 }; }
    std::optional<PairClockFit> clockVerdict (const StreamEpoch&, std::int64_t, std::int64_t) override { return window; }
    std::optional<PairClockFit> clockVerdictNow (const StreamEpoch&, std::int64_t) override { return window; }
    StreamCounters streamOffsets (const StreamEpoch&, std::int64_t) override { return counters; }

    std::optional<PairClockFit> window;
    StreamCounters counters;
};

class FakePairClock final : public MeasurementAudioProcessor::PairClock
{
public:
    FakePairClock (WizardAudioCallback& outputSide, WizardAudioCallback& inputSide, int outputBlockSize)
        : output (outputSide), input (inputSide), outputBlock (outputBlockSize)
    {
    }

    bool isPair() override { return true; }
    std::int64_t framesForSide (int side) override { return side == 2 ? input.streamPosition() : output.streamPosition(); }
    StreamMapSource& deviceManager() override { return streams; }
    int bufferSizeForSide (int side) override { return side == 2 ? inputBlock : outputBlock; }
    juce::String epochKey() override { return "00000007#1#1#1"; }
    void setHistorySeconds (double seconds) override { history = seconds; }
    std::optional<PairClockFit> clockVerdict() override { return streams.window; }
    std::optional<PairClockFit> clockVerdict (int& stepCount) override
    {
        stepCount = 0;
        return streams.window;
    }

    FakeStreams streams;
    double history = 0.0;

private:
    WizardAudioCallback& output;
    WizardAudioCallback& input;
    const int outputBlock;
};

/** The microphone's clock against the interface's: input frame = inputLead + ratio x output frame. */
PairClockFit micLine (double ratio)
{
    PairClockFit fit;
    fit.rateRatio = ratio;
    fit.outputFramesAtReference = 0.0;
    fit.inputFramesAtReference = inputLead;
    fit.offsetFrames = inputLead;
    fit.pointCount = 200;
    fit.sigmaRateRatio = 1e-7;
    fit.outputRateHz = 48000.0;
    fit.inputRateHz = 48000.0 * ratio;
    fit.referenceTimeNs = 1;
    fit.firstStampNs = 0;
    fit.lastStampNs = std::numeric_limits<std::int64_t>::max();
    return fit;
}

/** Both streams of the pair on one audio thread. Each output block is played into a ring;
    the input blocks that the played sound already reaches follow it, sampled on the
    microphone's clock with linear interpolation. */
class PairAudioThread
{
public:
    PairAudioThread (WizardAudioCallback& outputSide, WizardAudioCallback& inputSide, int outputBlockSize, double ratio)
        : output (outputSide), input (inputSide), outputBlock (outputBlockSize), micRatio (ratio),
          outputs (2, std::vector<float> ((size_t) outputBlockSize)), inputs (2, std::vector<float> ((size_t) inputBlock)),
          played (playedRing, 0.0f)
    {
    }

    ~PairAudioThread() { stop(); }

    void start()
    {
        running.store (true);
        thread = std::thread ([this] {
            violations = countRealtimeViolations ([this] {
                while (running.load())
                {
                    if (holdRequested.load())
                    {
                        held.store (true);
                        std::this_thread::sleep_for (std::chrono::microseconds (200));
                        continue;
                    }
                    held.store (false);
                    runOutputBlock();
                    while (nextInputBlockIsHeard())
                        runInputBlock();
                    std::this_thread::sleep_for (std::chrono::microseconds (200));
                }
            });
        });
    }

    /** Holds the streams between two blocks, returning once no block runs: the capture is
        armed on stream positions that then cannot move before its first block. */
    void hold()
    {
        holdRequested.store (true);
        while (running.load() && ! held.load())
            std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
    void release()
    {
        holdRequested.store (false);
    }

    void stop()
    {
        running.store (false);
        if (thread.joinable())
            thread.join();
    }

    RealtimeCounts violations;

private:
    std::atomic<bool> holdRequested { false }, held { false };
    static constexpr std::int64_t playedRing = 1 << 16;

    void runOutputBlock()
    {
        float* out[2] = { outputs[0].data(), outputs[1].data() };
        output.audioDeviceIOCallbackWithContext (nullptr, 0, out, 2, outputBlock, {});
        for (int i = 0; i < outputBlock; ++i)
            played[(size_t) ((outputFrames + i) & (playedRing - 1))] = outputs[0][(size_t) i];
        outputFrames += outputBlock;
    }

    double heardOutputFrame (std::int64_t inputFrame) const
    {
        return ((double) inputFrame - inputLead) / micRatio - acousticDelay;
    }

    bool nextInputBlockIsHeard() const { return heardOutputFrame (inputFrames + inputBlock) < (double) outputFrames - 1.0; }

    void runInputBlock()
    {
        for (int i = 0; i < inputBlock; ++i)
        {
            const double at = heardOutputFrame (inputFrames + i);
            float sample = 0.0f;
            if (at >= 0.0)
            {
                const auto k = (std::int64_t) std::floor (at);
                const double frac = at - (double) k;
                const float a = played[(size_t) (k & (playedRing - 1))], b = played[(size_t) ((k + 1) & (playedRing - 1))];
                sample = (float) (a + frac * (b - a));
            }
            inputs[0][(size_t) i] = sample;
        }
        const float* in[2] = { inputs[0].data(), inputs[1].data() };
        input.audioDeviceIOCallbackWithContext (in, 2, nullptr, 0, inputBlock, {});
        inputFrames += inputBlock;
    }

    WizardAudioCallback& output;
    WizardAudioCallback& input;
    const int outputBlock;
    const double micRatio;
    std::vector<std::vector<float>> outputs, inputs;
    std::vector<float> played;
    std::int64_t outputFrames = 0, inputFrames = 0;
    std::atomic<bool> running { false };
    std::thread thread;
};

/** A processor whose master callback plays the output stream and whose pair input callback
    takes the microphone, over the fake pair clock. */
struct PairRig
{
    PairRig (int outputBlock, double ratio)
        : master (&logger), pairInput (&logger), sweeps (&logger), processor (&layer, &logger, &sweeps, {}),
          clock (master, pairInput, outputBlock), audio (master, pairInput, outputBlock, ratio)
    {
        master.setRouterRole (Role::Output, nullptr);
        pairInput.setRouterRole (Role::Input, &master);
        processor.setListener (&listener);
        processor.setPairClock (&clock);
        clock.streams.window = micLine (ratio);
        clock.streams.counters.xrunsIn = 0;
        master.setMeasurementProcessor (&processor);
        master.setMode (WizardAudioCallback::Measurement);
    }

    ~PairRig()
    {
        audio.stop();
        runOnMessageThread ([this] { processor.stopMeasurement(); });
        waitUntil ([this] { return processor.decisionJobCount() == 0; }, 60000);
        flushMessages();
        master.setMeasurementProcessor (nullptr);
    }

    bool start()
    {
        bool started = false;
        runOnMessageThread ([&] { started = processor.startMeasurement (0, 1, &shortProfile); });
        return started;
    }

    /** Polls on the message thread until the listener heard of completion (after the decision). */
    bool runToCompletion()
    {
        return waitUntil ([this] {
            bool done = false;
            runOnMessageThread ([&] {
                processor.pollCompletion();
                done = listener.count ("completed") > 0;
            });
            return done;
        }, 120000);
    }

    juce::String lineStartingWith (const juce::String& prefix) const
    {
        for (const auto& line : loggedLines (logger))
            if (line.startsWith (prefix))
                return line;
        return {};
    }

    WizardDebugLogger logger;
    FakeMeasurementDeviceLayer layer;
    WizardAudioCallback master, pairInput;
    SweepResourceManager sweeps;
    RecordingListener listener;
    MeasurementAudioProcessor processor;
    FakePairClock clock;
    PairAudioThread audio;
};

/** The lag (within +-8 of acousticDelay) at which segment [from, from + length) of the take
    best matches the recording. */
int lagOf (const juce::AudioBuffer<float>& recording, const std::vector<float>& take, int from, int length)
{
    return (int) std::lround (matchLag (recording, take, from, length, acousticDelay, 8));
}

TEST (TwoStreamCapture, CutHoldsTheSweepAtTheAcousticDelay)
{
    struct Case
    {
        const char* name;
        int outputBlock;
        double ratio;
        const char* cutLog;
    };
    const Case cases[] = {
        { "microphone +50 ppm, blocks of 480", 480, 1.00005, "Two-stream capture cut: map clock r=1.000050000 " },
        { "microphone -50 ppm, render start inside a block of 512", 512, 0.99995,
          "Two-stream capture cut: map clock r=0.999950000 " },
    };
    const auto take = generateTakeFromProfile (shortProfile).samples;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        PairRig rig (c.outputBlock, c.ratio);
        rig.audio.start();
        ASSERT_TRUE (waitUntil ([&] { return rig.master.streamPosition() > 4 * c.outputBlock; }));
        // Armed while no block runs: however slow the machine, the render cannot have passed the
        // armed frame before its first block (which the line below compares).
        rig.audio.hold();
        ASSERT_TRUE (rig.start());
        rig.audio.release();
        EXPECT_TRUE (rig.processor.isTwoStreamArmed());
        EXPECT_TRUE (rig.lineStartingWith ("Two-stream capture armed: ").endsWith (", map fit)"));
        EXPECT_GT (rig.clock.history, 10.0);
        ASSERT_TRUE (rig.runToCompletion());
        rig.audio.stop();

        EXPECT_EQ (rig.audio.violations.allocations, 0);
        EXPECT_EQ (rig.audio.violations.locks, 0);
        EXPECT_EQ (rig.listener.count ("completed"), 1);
        EXPECT_TRUE (rig.processor.wasCut());
        EXPECT_FALSE (rig.lineStartingWith (c.cutLog).isEmpty()) << rig.lineStartingWith ("Two-stream capture cut");
        const auto& report = rig.processor.getMapReport();
        EXPECT_TRUE (report.valid);
        EXPECT_TRUE (report.decided);
        EXPECT_EQ (report.mapSource, "long_baseline");
        EXPECT_EQ (report.epochKey, "00000007#1#1#1");
        EXPECT_EQ (report.periodIn, inputBlock);
        EXPECT_EQ (report.truncatedFrames, 0);
        EXPECT_EQ (report.missingLeadFrames, 0);

        const auto& recording = rig.processor.getRecording();
        ASSERT_EQ (recording.getNumSamples(), shortProfile.totalSamples) << "the render length";
        EXPECT_GT (rig.processor.getRawCapture().getNumSamples(), shortProfile.totalSamples);
        const auto renderStart = rig.processor.getRenderStartFrame();
        EXPECT_EQ (rig.lineStartingWith ("Two-stream capture armed: render F_out " + juce::String (renderStart) + ","),
                   rig.lineStartingWith ("Two-stream capture armed: ")) << "the sweep began at the armed frame";
        EXPECT_EQ (rig.processor.getCutInputFrame(),
                   (std::int64_t) std::floor ((double) renderStart * c.ratio + inputLead));

        // Early and late in the sweep, where it is high enough in frequency for a sharp peak.
        const int sweepStart = shortProfile.startSilence;
        const int earlyLag = lagOf (recording, take, sweepStart + shortProfile.sweepSamples * 6 / 10, 1024);
        const int lateLag = lagOf (recording, take, sweepStart + shortProfile.sweepSamples * 85 / 100, 1024);
        EXPECT_NEAR (earlyLag, acousticDelay, 1);
        EXPECT_NEAR (lateLag, earlyLag, 1);

        // Capture processing aligns the take on the two-stream recording with the published
        // anchors, which count from the capture start: the aligned take holds the sweep where
        // the cut recording does, not a second lead (margin and blocks) later.
        const auto* twoStream = rig.processor.getTwoStreamRecording();
        ASSERT_NE (twoStream, nullptr);
        MultiTakeProcessor set;
        multiTakeBeginSet (set, 48000, shortProfile.totalSamples, sweepStart, false, false, 20.0, 24000.0);
        MultiTakeProcessor::CaptureIntegrity integrity;
        integrity.ratio = report.decision;
        integrity.ratioDecided = report.decided;
        ASSERT_TRUE (multiTakeAlignTake (set, *twoStream, rig.processor.getCaptureAlign(), integrity));
        ASSERT_EQ (set.takes.size(), 1u);
        juce::AudioBuffer<float> aligned (1, shortProfile.totalSamples);
        for (int i = 0; i < shortProfile.totalSamples; ++i)
            aligned.setSample (0, i, (float) set.takes[0][(size_t) i]);
        EXPECT_NEAR (lagOf (aligned, take, sweepStart + shortProfile.sweepSamples * 6 / 10, 1024), earlyLag, 1);
        EXPECT_NEAR (lagOf (aligned, take, sweepStart + shortProfile.sweepSamples * 85 / 100, 1024), lateLag, 1);
        EXPECT_TRUE (rig.processor.getCaptureFindings().finalized);
        EXPECT_FALSE (rig.processor.getCaptureFindings().transferShort());
    }
}

TEST (TwoStreamCapture, WithoutAWindowFitTheCountersMapTheCapture)
{
    PairRig rig (480, 1.0);
    rig.clock.streams.window.reset();
    rig.audio.start();
    ASSERT_TRUE (waitUntil ([&] { return rig.master.streamPosition() > 2000; }));
    ASSERT_TRUE (rig.start());
    EXPECT_TRUE (rig.lineStartingWith ("Two-stream capture armed: ").endsWith (", map counters)"));
    ASSERT_TRUE (rig.runToCompletion()) << "no slope: cut and completed inside the poll";
    rig.audio.stop();
    EXPECT_FALSE (rig.processor.getMapReport().decided);
    EXPECT_EQ (rig.processor.getMapReport().mapKind, "counters");
    EXPECT_TRUE (rig.lineStartingWith ("Two-stream capture cut: map counters r=1.000000000 ").contains (" xruns_out=null"));
    EXPECT_EQ (rig.processor.getRecording().getNumSamples(), shortProfile.totalSamples);
}

TEST (TwoStreamCapture, DecisionAfterAnAbortIsDropped)
{
    PairRig rig (480, 1.00005);
    rig.audio.start();
    ASSERT_TRUE (waitUntil ([&] { return rig.master.streamPosition() > 2000; }));
    ASSERT_TRUE (rig.start());
    bool aborted = false;
    ASSERT_TRUE (waitUntil ([&] {
        runOnMessageThread ([&] {
            rig.processor.pollCompletion();
            if (rig.processor.isDecisionPending())
            {
                rig.processor.abortMeasurement();
                aborted = true;
            }
        });
        return aborted;
    }, 120000));
    rig.audio.stop();
    ASSERT_TRUE (waitUntil ([&] { return rig.processor.decisionJobCount() == 0; }, 60000));
    flushMessages();
    runOnMessageThread ([] {});
    EXPECT_FALSE (rig.processor.wasCut());
    EXPECT_EQ (rig.listener.count ("completed"), 0);
    EXPECT_TRUE (rig.lineStartingWith ("Two-stream capture cut").isEmpty());
}

TEST (TwoStreamCapture, OnASingleDeviceNothingIsArmed)
{
    PairRig rig (480, 1.0);
    rig.processor.setPairClock (nullptr);
    ASSERT_TRUE (rig.start());
    EXPECT_FALSE (rig.processor.isTwoStreamArmed());
    EXPECT_EQ (rig.processor.getRecording().getNumSamples(), shortProfile.totalSamples);
    EXPECT_TRUE (rig.lineStartingWith ("Two-stream capture armed").isEmpty());
}

TEST (DeviceManagerPairClock, HistoryKeepsTenSecondsUnlessMoreIsAsked)
{
    runOnMessageThread ([] {
        WizardAudioDeviceManager manager (nullptr);
        const auto clock = makeDeviceManagerPairClock (manager);
        EXPECT_FALSE (clock->isPair());
        EXPECT_EQ (clock->bufferSizeForSide (2), 0);
        EXPECT_FALSE (clock->clockVerdict().has_value());
        const struct
        {
            double asked, kept;
        } cases[] = { { std::nan (""), 10.0 }, { INFINITY, 10.0 }, { 5.0, 10.0 }, { 12.5, 12.5 }, { 10.0, 10.0 } };
        for (const auto& c : cases)
        {
            clock->setHistorySeconds (c.asked);
            EXPECT_DOUBLE_EQ (manager.getClockHistorySeconds(), c.kept) << c.asked;
        }
    });
}
} // namespace
