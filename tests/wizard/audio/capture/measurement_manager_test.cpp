// The measurement manager on the simulated interface room in paced time: the device's
// audio thread runs by itself while the mode switch sleeps on the message thread. Start
// and its validation, the session's sweep proportions and their cache, the verified
// switch into Measurement mode and its failures on a stopped or a stalled device, a whole
// capture (metered on the way) polled by the controller's timer until the status listener
// hears of its completion, the same across a two-device pair mapped on the pair's clocks,
// and the export of a recording.

#include "measurement_harness.h"

#include "support/standard_rooms.h"
#include "wizard/audio/devices/device_manager_harness.h"
#include "wizard/audio/monitor/monitor_fixture.h"

#include "wizard/audio/capture/measurement_manager.h"
#include "wizard/audio/capture/profile_sweep.h"
#include "wizard/audio/capture/sweep_resource_manager.h"
#include "wizard/audio/monitor/spectrum_analyzer.h"
#include "wizard/clock/monotonic_clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <thread>

namespace RezovErizo::Wizard
{
namespace
{
using namespace Testing;
using Testing::ManagerStandIn;

// Holds what the capture tests share: a simulated world, the status listener's record and the
// manager under test. The helpers bring work to the message thread through call() or
// onMessageThread() and wait for it, so a test may read the results as soon as they return.
class MeasurementManagerTest : public DeviceManagerTest
{
protected:
    void SetUp() override
    {
        world = interfaceWithLoudspeaker (Platform::Audio::SimulatedTime::paced);
        // The world is installed before the application starts, so that the device manager finds
        // the simulated devices from its first look.
        Platform::Audio::installSimulatedWorld (world);
        startApplication();
    }

    void TearDown() override
    {
        // The manager under test works on the base fixture's device manager by reference, so it
        // has to be gone before the base tears that down.
        runOnMessageThread ([this] { measurements.reset(); });
        DeviceManagerTest::TearDown();
    }

    void openAndCreate (double rate = 48000.0)
    {
        // An empty string from select() is success. The opened rate is checked as well, since the
        // sweep's length and the expected log lines depend on it.
        ASSERT_EQ (select ("Studio Interface", "Studio Interface", rate), "");
        ASSERT_EQ (openFormat().first, rate);
        call ([this] {
            measurements = std::make_unique<MeasurementManager> (*manager, &logger, &sweeps, MeasurementProcessorSettings {});
            measurements->setStatusListener (&status);
        });
    }

    bool start (int channel, int takes = 1)
    {
        bool started = false;
        // The call blocks until the message thread has run it, which is why a local can carry the
        // result back.
        call ([&] { started = measurements->startChannelMeasurement (channel, takes); });
        return started;
    }

    void stop()
    {
        call ([this] { measurements->stopMeasurement(); });
    }

    /** Plays the controller's timer until the status listener heard of channel 0's completion. */
    bool pollUntilCompleted (int timeoutMs)
    {
        // The polling and the listener's calls both happen inside call(). Reading status.calls
        // after it returns, on this thread, therefore does not overlap with a write from the poll.
        return waitUntil ([this] {
            call ([this] { measurements->pollCompletion(); });
            return std::find (status.calls.begin(), status.calls.end(), "completed 0") != status.calls.end();
        }, timeoutMs);
    }

    juce::AudioBuffer<float> capturedRecording()
    {
        juce::AudioBuffer<float> copy;
        // Copied on the message thread, so that a test can go on comparing samples whatever the
        // processor does next.
        call ([&] { copy = measurements->getProcessor().getRecording(); });
        return copy;
    }

    /** The lines from `from` on, as the logger holds them. */
    std::vector<std::string> linesFrom (std::size_t from) const
    {
        const auto lines = loggedLines();
        // A start beyond the end is clamped to the size and gives an empty list.
        return { lines.begin() + (std::ptrdiff_t) std::min (from, lines.size()), lines.end() };
    }

    // Declared ahead of the manager that holds a pointer to it, and so destroyed after it; the
    // same goes for the status listener.
    SweepResourceManager sweeps { nullptr };
    RecordingStatusListener status;
    std::unique_ptr<MeasurementManager> measurements;
};

/** The room's path applied to the take: its taps and gain, delayed by lag frames. */
std::vector<float> throughTheRoom (const std::vector<float>& take, int lag)
{
    const auto path = loudspeakerPath();
    std::vector<float> heard (take.size(), 0.0f);
    // A direct convolution. With a lag of 10, frame 12 sums taps 0, 1 and 2 against take frames 2,
    // 1 and 0, and frames before 10 stay at zero. The result is cut to the take's length, as the
    // recording is.
    for (size_t n = 0; n < heard.size(); ++n)
    {
        double sum = 0.0;
        for (size_t k = 0; k < path.impulseResponse.size(); ++k)
            if (n >= (size_t) lag + k)
                sum += (double) path.impulseResponse[k] * take[n - (size_t) lag - k];
        // Summed in double and rounded to float once at the end, so that the expected signal adds
        // little error of its own to a comparison at 1e-6.
        heard[n] = (float) (path.gain * sum);
    }
    return heard;
}

bool contains (const std::vector<std::string>& lines, const std::string& line)
{
    // Compares whole lines; a line that only starts with the text does not count.
    return std::find (lines.begin(), lines.end(), line) != lines.end();
}

std::ptrdiff_t indexOf (const std::vector<std::string>& lines, const std::string& line)
{
    // A missing line gives lines.size(), one past the last index, so it ranks behind any line that
    // was found.
    return std::find (lines.begin(), lines.end(), line) - lines.begin();
}

TEST_F (MeasurementManagerTest, AWholeCaptureIsVerifiedRecordedAndChecked)
{
    openAndCreate();
    // The microphone is metered on the way: its levels into the monitor's ring, its samples
    // into the registered analyser.
    ManagerStandIn monitorHost;
    // The monitor and the analyser live on this test's stack, while the measurement manager lives
    // until TearDown. They are therefore detached again further down.
    InputMonitor monitor (monitorHost, nullptr);
    SpectrumAnalyzer analyzer;
    monitor.setSpectrumAnalyzer (&analyzer);
    call ([&] { measurements->setInputMonitor (&monitor); });
    ASSERT_TRUE (start (0));
    EXPECT_TRUE (logged ("=== VALIDATION PASSED ==="));
    EXPECT_TRUE (logged ("Mode switch verified - system ready for measurement"));
    EXPECT_TRUE (logged ("Channel measurement started successfully"));
    // Checked straight after the start, with no wait: the start returns once the audio thread has
    // been seen in Measurement mode.
    EXPECT_EQ (manager->getMasterCallback().getMode(), WizardAudioCallback::Measurement);
    EXPECT_EQ (onMessageThread ([this] { return measurements->getCurrentOutputChannel(); }), 0);

    ASSERT_TRUE (pollUntilCompleted (120000));
    EXPECT_EQ (status.calls.front(), "started 0");
    const auto recording = capturedRecording();
    // Fatal on a mismatch, because the loop below indexes the expected signal by the recording's
    // frames.
    ASSERT_EQ (recording.getNumSamples(), 716800) << "one take of the single-sweep row at 48 kHz";
    // The room has no noise: the recording is the take through the path, shifted by the
    // room's round trip (the air, both latencies and the block the input lags).
    const auto heard = throughTheRoom (generateTakeFromProfile (*singleSweepProfileForRate (48000)).samples,
                                       world->roundTrip (loudspeakerPath()).totalFrames);
    // The largest single deviation is judged, not an average, so one wrong frame in 716800 is
    // enough to fail.
    double worst = 0.0;
    for (int i = 0; i < recording.getNumSamples(); ++i)
        worst = std::max (worst, (double) std::abs (recording.getSample (0, i) - heard[(size_t) i]));
    EXPECT_LT (worst, 1e-6);
    EXPECT_TRUE (logged ("=== SANITY CHECK PASSED ==="));
    EXPECT_TRUE (onMessageThread ([this] { return measurements->lastChecks().sanity.passed(); }));

    int levels = 0;
    float loudest = 0.0f;
    // Draining empties the ring on this thread. The loudest value shows that the levels carry the
    // sweep and are not just zeros arriving at the right pace.
    monitor.levelEvents().drain ([&] (const LevelEventRing::Event& event) {
        ++levels;
        EXPECT_EQ (event.kind, LevelEventRing::inputLevelKind);
        loudest = std::max (loudest, event.value);
    });
    // 716800 / 512 = 1400 blocks. More may arrive, as metering is not bound to the recorded
    // length.
    EXPECT_GE (levels, 716800 / 512) << "one level for each block of the capture";
    EXPECT_GT (loudest, 0.05f) << "the sweep heard at half its level";
    EXPECT_GE (analyzer.samplesPushed(), 716800);
    // Has to happen before the monitor goes out of scope at the end of the test, or the manager
    // would be left with a dangling pointer.
    call ([this] { measurements->setInputMonitor (nullptr); });

    // The completed capture leaves the callback's mode to its caller: going back to Monitoring is
    // a separate call.
    call ([this] { measurements->switchToMonitoringMode(); });
    EXPECT_EQ (manager->getMasterCallback().getMode(), WizardAudioCallback::Monitoring);
    EXPECT_TRUE (logged ("Monitoring mode activated"));
}

/** NumPy's convolution of the take with the impulse response, delayed by lag frames and cut
    to the take's length, computed by a python3 process from the two written as float32. */
std::vector<double> numpyHeard (const std::vector<float>& take, const std::vector<float>& impulseResponse, int lag)
{
    // TemporaryFile supplies an unused path; here a directory is made at it to hold the files
    // passed to and from Python.
    const juce::TemporaryFile folder;
    const auto dir = folder.getFile();
    if (! dir.createDirectory())
        return {};
    // Raw float32 in the machine's byte order, which is what np.fromfile reads with that dtype.
    dir.getChildFile ("take.f32").replaceWithData (take.data(), take.size() * sizeof (float));
    dir.getChildFile ("ir.f32").replaceWithData (impulseResponse.data(), impulseResponse.size() * sizeof (float));
    // np.convolve returns the full length: 716800 + 64 - 1 = 716863 values for the room below. The
    // lag's zeros go in front and the slice cuts the result back to the take. The path's gain is
    // not applied, so the caller's path needs a gain of 1.
    const juce::String script = "import numpy as np, sys\n"
                                "d = sys.argv[1]; lag = int(sys.argv[2])\n"
                                "x = np.fromfile(d + '/take.f32', dtype=np.float32).astype(np.float64)\n"
                                "h = np.fromfile(d + '/ir.f32', dtype=np.float32).astype(np.float64)\n"
                                "y = np.concatenate([np.zeros(lag), np.convolve(x, h)])[:len(x)]\n"
                                "y.astype(np.float64).tofile(d + '/heard.f64')\n";
    juce::ChildProcess python;
    // Not started, not finished within two minutes or a non-zero exit code (NumPy not installed,
    // for one) all give an empty result, which the caller's size check turns into a failure.
    if (! python.start (juce::StringArray { "/usr/bin/python3", "-c", script, dir.getFullPathName(), juce::String (lag) })
        || ! python.waitForProcessToFinish (120000) || python.getExitCode() != 0)
        return {};
    juce::MemoryBlock block;
    dir.getChildFile ("heard.f64").loadFileAsData (block);
    // Eight bytes a value: 5734400 bytes give 716800 doubles.
    std::vector<double> heard (block.getSize() / sizeof (double));
    std::memcpy (heard.data(), block.getData(), heard.size() * sizeof (double));
    // Recursive, because a directory that still holds files cannot be removed by a plain delete.
    dir.deleteRecursively();
    return heard;
}

/** A room with a longer path and a noise floor: 64 taps after 480 frames of air, and noise
    at -80 dBFS RMS on the microphone's channel. */
class NoisyRoomMeasurementTest : public MeasurementManagerTest
{
protected:
    // Replaces the base SetUp instead of extending it, since the base would install its own room.
    // Installing the world still comes before starting the application.
    void SetUp() override
    {
        path = loudspeakerPath();
        path.delayFrames = 480;
        // Unity gain, because the Python reference convolves with the taps alone.
        path.gain = 1.0f;
        path.impulseResponse.resize (64);
        // A decaying cosine: tap 0 is 0.5, and tap 12 is 0.5 * exp (-1) * cos (8.4), about -0.096.
        // The changing signs make a reversed or shifted convolution show up.
        for (int k = 0; k < 64; ++k)
            path.impulseResponse[(size_t) k] = 0.5f * std::exp (-k / 12.0f) * std::cos (0.7f * (float) k);
        Platform::Audio::InputNoise noise;
        noise.inputUid = interfaceUid;
        noise.inputChannel = 0;
        noise.level = 1.0e-4f * std::sqrt (3.0f); // uniform: RMS is level / sqrt 3
        noise.seed = 37;

        world = std::make_shared<Platform::Audio::SimulatedWorld> (std::vector { studioInterface() },
                                                                   Platform::Audio::RoomDescription { { path }, { noise } },
                                                                   Platform::Audio::SimulatedTime::paced);
        Platform::Audio::installSimulatedWorld (world);
        startApplication();
    }

    // Kept for the test, which computes the expected signal and the round trip from the same path
    // the room plays.
    Platform::Audio::RoomPath path;
};

// Checks the simulated room against a convolution that shares no code with it or with
// throughTheRoom().
TEST_F (NoisyRoomMeasurementTest, TheRecordingIsNumpysConvolutionUpToTheNoise)
{
    openAndCreate();
    ASSERT_TRUE (start (0));
    ASSERT_TRUE (pollUntilCompleted (120000));
    const auto recording = capturedRecording();
    ASSERT_EQ (recording.getNumSamples(), 716800);
    EXPECT_TRUE (logged ("=== SANITY CHECK PASSED ==="));

    const auto heard = numpyHeard (generateTakeFromProfile (*singleSweepProfileForRate (48000)).samples, path.impulseResponse,
                                   world->roundTrip (path).totalFrames);
    // The Python run reports its failures as an empty result, and this stops the test before the
    // loop reads from it.
    ASSERT_EQ (heard.size(), 716800u);
    double residual = 0.0;
    for (int i = 0; i < recording.getNumSamples(); ++i)
        residual += std::pow ((double) recording.getSample (0, i) - heard[(size_t) i], 2.0);
    // The mean of the squares is a power, hence 10 * log10: noise of RMS 1e-4 has a power of 1e-8,
    // which is -80 dB. One dB either way allows about 0.79e-8 to 1.26e-8, so an error in the
    // signal path would soon exceed it.
    const double residualDb = 10.0 * std::log10 (residual / recording.getNumSamples());
    EXPECT_NEAR (residualDb, -80.0, 1.0) << "what is left is the room's noise";
}

TEST_F (MeasurementManagerTest, ANegativeChannelIsRefusedAfterTheValidation)
{
    openAndCreate();
    EXPECT_FALSE (start (-1));
    const auto lines = loggedLines();
    // The device is validated first and the channel second, so a bad channel on a good device
    // still logs a passed validation.
    EXPECT_LT (indexOf (lines, "=== VALIDATION PASSED ==="), indexOf (lines, "MeasurementManager error: Invalid output channel index: -1"));
    // The whole list is compared: the refusal is the one thing the listener hears, with no
    // "started" ahead of it.
    EXPECT_EQ (status.calls, (std::vector<juce::String> { "error Invalid output channel index: -1" }));
    EXPECT_FALSE (onMessageThread ([this] { return measurements->getProcessor().isMeasuring(); }));
}

TEST_F (MeasurementManagerTest, SweepProportionsAreCachedPerRateModeAndProfile)
{
    openAndCreate();
    struct Step
    {
        const char* name;
        std::function<void (MeasurementManager&)> before;
        const char* expected;
    };
    // The steps run in order on one manager, and each relies on the state the last one left.
    // Turning multi-take on or off means a new calculation even though the rate stays at 48000.
    // Freezing nullptr when nothing is frozen changes nothing, so the cached values stay valid.
    const Step steps[] = {
        { "first start", [] (MeasurementManager&) {}, "Calculating session sweep parameters for sample rate: 48000" },
        { "same rate and mode", [] (MeasurementManager&) {}, "Using cached sweep parameters for sample rate: 48000" },
        { "multi-take on", [] (MeasurementManager& m) { m.setMultiTakeSessionMode (true); },
          "Calculating session sweep parameters for sample rate: 48000 (multi-take table)" },
        { "multi-take off again", [] (MeasurementManager& m) { m.setMultiTakeSessionMode (false); },
          "Calculating session sweep parameters for sample rate: 48000" },
        { "the same profile frozen again keeps the cache", [] (MeasurementManager& m) { m.freezeMultiTakeProfile (nullptr); },
          "Using cached sweep parameters for sample rate: 48000" },
    };
    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.name);
        // Remembers where the log ends, so that an equal line from an earlier step cannot satisfy
        // this one.
        const auto from = loggedLines().size();
        call ([&] { s.before (*measurements); });
        ASSERT_TRUE (start (0));
        EXPECT_TRUE (contains (linesFrom (from), s.expected));
        // Ends the capture so that the next step's start meets an idle processor. The proportions
        // outlive the stop, which is what the cached steps rely on.
        stop();
        EXPECT_TRUE (contains (linesFrom (from), "Stopping measurement"));
    }
    // With multi-take off again the session is back at the single-sweep length for 48 kHz.
    EXPECT_EQ (onMessageThread ([this] { return measurements->getSessionTotalSamples(); }), 716800);
}

TEST_F (MeasurementManagerTest, AFrozenEarlierRowPinsTheSessionToItsTable)
{
    openAndCreate (96000.0);
    call ([this] {
        measurements->setMultiTakeSessionMode (true);
        // The row adds up as 48000 + 524288 + 193162 = 765450. Frozen, it takes the place of the
        // row the session would otherwise look up for 96000 Hz.
        measurements->freezeMultiTakeProfile (&earlierMultiTakeTable[3]);
    });
    EXPECT_TRUE (logged ("Multi-take profile FROZEN: 96000 Hz, start 48000, end 193162, sweep 524288, total 765450"));
    ASSERT_TRUE (start (1, 2));
    const auto counts = onMessageThread ([this] {
        return std::vector<std::int64_t> { measurements->getSessionPreRollSamples(), measurements->getSessionSweepSamples(),
                                           measurements->getSessionPostRollSamples(), measurements->getSessionTotalSamples() };
    });
    EXPECT_EQ (counts, (std::vector<std::int64_t> { 48000, 524288, 193162, 765450 }));
    // The session's total is for one take, while the render length covers the takes asked for: 2 *
    // 765450 = 1530900.
    EXPECT_EQ (onMessageThread ([this] { return measurements->getProcessor().getRenderLength(); }), 2 * 765450) << "two takes";
}

TEST_F (MeasurementManagerTest, EachStartedCaptureDescribesItsSweepInTheSessionRecord)
{
    openAndCreate (96000.0);
    ASSERT_TRUE (start (0)); // no record yet: nothing to describe, and nothing breaks
    stop();
    call ([this] { measurements->setSessionMetadata (std::make_unique<SessionMetadata>()); });

    // The frozen row comes last, after the same mode without one, so a record that ignored the
    // freeze would show different sample counts.
    const struct
    {
        bool multiTake;
        const MultiTakeProfile* frozen;
    } cases[] = { { false, nullptr }, { true, nullptr }, { true, &earlierMultiTakeTable[3] } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.frozen != nullptr ? "frozen earlier row" : c.multiTake ? "multi-take" : "single sweep");
        call ([&] {
            measurements->setMultiTakeSessionMode (c.multiTake);
            measurements->freezeMultiTakeProfile (c.frozen);
        });
        ASSERT_TRUE (start (1));
        // A copy, taken on the message thread. The rate is filled in on the copy alone, and the
        // manager's own record is left as it was.
        auto record = onMessageThread ([this] { return *measurements->getSessionMetadata(); });
        record.sampling_rate = 96000;
        const auto sweep = juce::JSON::parse (buildSessionMetadataJson (record))["sweep_params"];
        // Read while the capture is still running, so these are the counts it was started with.
        const auto samples = onMessageThread ([this] {
            return std::vector<std::int64_t> { measurements->getSessionPreRollSamples(), measurements->getSessionSweepSamples(),
                                               measurements->getSessionPostRollSamples() };
        });
        stop();
        // The file gives back the very sample counts the capture used.
        EXPECT_EQ ((std::int64_t) (int) sweep["start_silence"], samples[0]);
        EXPECT_EQ ((std::int64_t) (int) sweep["sweep_length"], samples[1]);
        EXPECT_EQ ((std::int64_t) (int) sweep["stop_silence"], samples[2]);
        EXPECT_EQ (record.multiTake, c.multiTake);
        EXPECT_FALSE (record.clockDriftReference) << "one device, one clock";
        EXPECT_FALSE (record.use_sweep_file);
        EXPECT_TRUE (record.sweep_file_name.isEmpty());
    }
}

TEST_F (MeasurementManagerTest, ADeviceThatStoppedFailsTheSwitchAndAbortsTheCapture)
{
    openAndCreate();
    // Stopped behind the manager's back. The wait is needed because the device reports the stop
    // some time later; an earlier start could still find it playing.
    world->stop (interfaceUid);
    ASSERT_TRUE (waitUntil ([this] {
        return ! onMessageThread ([this] { return manager->getJuceDeviceManager().getCurrentAudioDevice()->isPlaying(); });
    }));
    EXPECT_FALSE (start (0));
    const auto lines = loggedLines();
    // A stopped device remains open, so being open is not enough to start on: the switch looks at
    // playing as well.
    EXPECT_TRUE (contains (lines, "Open: YES"));
    EXPECT_TRUE (contains (lines, "Playing: NO"));
    EXPECT_TRUE (contains (lines, "Post-switch verification:"));
    // The order shows the cause first and the abort as its consequence. The abort is the silent
    // one, so the error is the listener's last call below.
    EXPECT_LT (indexOf (lines, "Mode switch failed - device stopped"),
               indexOf (lines, "Aborting measurement (error path - no stopped callback)"));
    EXPECT_TRUE (contains (lines, "MeasurementManager error: Failed to switch to measurement mode"));
    EXPECT_EQ (status.calls.back(), "error Failed to switch to measurement mode");
    EXPECT_FALSE (onMessageThread ([this] { return measurements->getProcessor().isMeasuring(); }));
    // The channel is set during the start, and a failed start has to put it back to -1.
    EXPECT_EQ (onMessageThread ([this] { return measurements->getCurrentOutputChannel(); }), -1);
}

TEST_F (MeasurementManagerTest, TheDeviceIsValidatedBeforeTheCapture)
{
    const std::string rates = "44.1 kHz, 48.0 kHz, 88.2 kHz, 96.0 kHz, 176.4 kHz, 192.0 kHz";
    const std::string warning = "WARNING: Very small buffer size detected!";
    const std::string dropouts = "This may cause audio dropouts on some systems";
    struct Case
    {
        const char* name;
        double asked;
        // What the simulated device opens with instead of what was asked, so a row can ask for
        // 48000 Hz and get 32000.
        Platform::Audio::SimulatedOpenFaults faults;
        bool started;
        std::vector<std::string> present, absent;
        std::vector<juce::String> reported;
    };
    // The refused rate has two texts: a short one in the log and a longer one with advice for the
    // listener. A rate is rounded before it is looked up, so 95999.6 counts as 96000. The
    // small-block warning ends at 256: 255 warns, 256 does not, and neither prevents the start.
    const Case cases[] = {
        { "a device at 32000 Hz is refused", 48000.0, { .openedRate = 32000.0 }, false,
          { "Unsupported sample rate: 32000 Hz. Supported: " + rates }, { "=== VALIDATION PASSED ===" },
          { "error Your audio device is running at 32000 Hz which is not supported. Please set your device to one of: "
            + rates + ". We recommend 96 kHz for best results." } },
        { "95999.6 Hz is taken as 96000", 96000.0, { .openedRate = 95999.6 }, true, { "=== VALIDATION PASSED ===" }, {}, {} },
        { "a block of 255 warns and starts", 48000.0, { .openedBlockSize = 255 }, true,
          { "Buffer size: 255 samples", warning, dropouts, "Mode switch verified - system ready for measurement" }, {}, {} },
        { "a block of 256 does not warn", 48000.0, { .openedBlockSize = 256 }, true, { "Buffer size: 256 samples" },
          { warning, dropouts }, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The old manager goes before the device is reopened, and the faults are set before
        // select() because they act on the opening.
        call ([this] { measurements.reset(); });
        world->setOpenFaults (interfaceUid, c.faults);
        // Opening succeeds in every row, including the one at 32000 Hz: the refusal is the
        // measurement manager's and not the device manager's.
        ASSERT_EQ (select ("Studio Interface", "Studio Interface", c.asked), "");
        call ([this] {
            measurements = std::make_unique<MeasurementManager> (*manager, &logger, &sweeps, MeasurementProcessorSettings {});
            measurements->setStatusListener (&status);
        });
        status.calls.clear();
        const auto from = loggedLines().size();
        EXPECT_EQ (start (0), c.started);
        const auto lines = linesFrom (from);
        for (const auto& line : c.present)
            EXPECT_TRUE (contains (lines, line)) << line;
        for (const auto& line : c.absent)
            EXPECT_FALSE (contains (lines, line)) << line;
        // Copied before the stop below can add its own call, then reduced to the errors, as rows
        // that start also report "started 0".
        auto reported = status.calls;
        std::erase_if (reported, [] (const juce::String& call) { return ! call.startsWith ("error "); });
        EXPECT_EQ (reported, c.reported);
        EXPECT_EQ (onMessageThread ([this] { return measurements->getProcessor().isMeasuring(); }), c.started);
        stop();
        // Back to Monitoring, so that the next row's switch into Measurement mode is a real one.
        call ([this] { measurements->switchToMonitoringMode(); });
    }
}

TEST_F (MeasurementManagerTest, AStreamThatDeliversNoBlocksIsGivenAHundredAttempts)
{
    openAndCreate();
    world->stall (interfaceUid); // still playing, as a wedged driver: no block sees Measurement mode
    EXPECT_FALSE (start (0));
    const auto lines = loggedLines();
    const auto header = indexOf (lines, "Post-switch verification (100 attempts exhausted):");
    // Makes sure that the three lines after the header can be indexed. It also fails when the
    // header is missing, because indexOf() then gives lines.size().
    ASSERT_LT (header + 4, (std::ptrdiff_t) lines.size());
    // The device looks healthy and reports no error; the mode alone is wrong. That is why the
    // switch waits for a block to confirm the mode and does not rely on the playing flag.
    EXPECT_EQ (lines[(size_t) header + 1], "  Mode correct: NO");
    EXPECT_EQ (lines[(size_t) header + 2], "  Device playing: YES");
    EXPECT_EQ (lines[(size_t) header + 3], "  Device error: none");
    EXPECT_LT (header, indexOf (lines, "Mode switch failed - incorrect mode"));
    // The loop has two ways out with different headers: this one when it ends early, as with a
    // stopped device, the other when its attempts run out.
    EXPECT_FALSE (contains (lines, "Post-switch verification:")) << "the loop did not end early";
    EXPECT_EQ (status.calls.back(), "error Failed to switch to measurement mode");
    EXPECT_FALSE (onMessageThread ([this] { return measurements->getProcessor().isMeasuring(); }));
}

TEST_F (MeasurementManagerTest, ExportWritesAMonoWavAtTheDescribedRateOrReportsWhyNot)
{
    openAndCreate();
    const juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());
    const auto target = folder.getFile().getChildFile ("rec0001_ch000.wav");

    juce::AudioBuffer<float> mono (1, 4800);
    for (int i = 0; i < mono.getNumSamples(); ++i)
        mono.setSample (0, i, 0.25f * std::sin (0.01f * (float) i));
    RecordingDescription description;
    description.outputChannel = 0;
    // Differs from the device's 48000 on purpose: the file's rate has to come from the
    // description, not from the device that happens to be open.
    description.sampleRate = 96000.0;

    bool written = false;
    std::thread saver ([&] { written = measurements->exportRecording (target, mono, description); }); // a save job's thread
    // Joined before the flag is read, which makes the other thread's write visible here.
    saver.join();
    ASSERT_TRUE (written);
    EXPECT_TRUE (logged ("Exporting recording to: " + target.getFullPathName().toStdString()));
    EXPECT_TRUE (logged ("Recording exported successfully: 4800 samples, 1 channels"));
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (target));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 96000.0);
    EXPECT_EQ (reader->numChannels, 1u);
    EXPECT_EQ (reader->lengthInSamples, 4800);
    juce::AudioBuffer<float> back (1, 4800);
    reader->read (&back, 0, 4800, 0, true, false);
    // Compared for equality, not nearness: the file has to give the float back unrounded. Frame
    // 4000 is well inside the signal, so silence would not match.
    EXPECT_EQ (back.getSample (0, 4000), mono.getSample (0, 4000));

    const auto sizeBefore = target.getSize();
    const juce::AudioBuffer<float> stereo (2, 4800);
    // The same target as before. The channel check comes before the file is touched, so the
    // earlier recording keeps its size.
    EXPECT_FALSE (measurements->exportRecording (target, stereo, description));
    EXPECT_TRUE (logged ("MeasurementManager error: Recording must be mono (mic only) for export"));
    EXPECT_EQ (status.calls.back(), "error Recording must be mono (mic only) for export");
    EXPECT_EQ (target.getSize(), sizeBefore) << "the file written before is kept";
}

//==============================================================================
/** The pair room: a USB microphone 50 ppm fast against the interface, its host times on
    the monotonic clock as a sound card's are, so that the device manager's fits of the two
    streams' clocks are the simulated clocks' own. */
class PairRoomMeasurementTest : public MeasurementManagerTest
{
protected:
    void SetUp() override
    {
        world = usbMicrophoneAndInterface (Platform::Audio::SimulatedTime::paced);
        // The origin is the monotonic time now less the world's time now. With the world at 2 s
        // and the monotonic clock at 100 s it is 98 s, so a block stamped at world time 2 s reads
        // 100 s. It is set before the application starts, so that no stream is opened with stamps
        // on another time base.
        world->setHostTimeOrigin (std::uint64_t (monotonicNowNs() - std::llround (world->nowSeconds() * 1e9)));
        Platform::Audio::installSimulatedWorld (world);
        startApplication();
    }
};

TEST_F (PairRoomMeasurementTest, ACaptureAcrossThePairIsMappedOnItsClocksAndCutToTheRenderLength)
{
    // Opened here and not through openAndCreate(), which selects one device for both directions.
    ASSERT_EQ (select ("UMIK-1", "Studio Interface", 48000.0, Manager::TwoStreamPair), "");
    ASSERT_TRUE (manager->isPairRunning());
    call ([this] {
        measurements = std::make_unique<MeasurementManager> (*manager, &logger, &sweeps, MeasurementProcessorSettings {});
        measurements->setStatusListener (&status);
    });
    // The arm wants a fit of both clocks: a few seconds of stamps first.
    const auto epoch = manager->currentEpoch();
    // The verdict stays empty until the fits can give one. A start without this wait could find
    // the clocks not yet mapped and be turned down.
    ASSERT_TRUE (waitUntil ([&] { return onMessageThread ([&] { return manager->clockVerdictNow (epoch, 0); }).has_value(); },
                            60000));

    ASSERT_TRUE (start (0));
    EXPECT_TRUE (onMessageThread ([this] { return measurements->getProcessor().isTwoStreamArmed(); }));
    ASSERT_TRUE (pollUntilCompleted (180000));

    // The take is cut out of the microphone's stream using the clock map, so completion has to
    // follow the decision about the cut.
    EXPECT_TRUE (onMessageThread ([this] { return measurements->getProcessor().wasCut(); })) << "completion followed the decision";
    const auto lines = loggedLines();
    const auto cut = std::find_if (lines.begin(), lines.end(),
                                   [] (const std::string& line) { return line.rfind ("Two-stream capture cut: map clock r=", 0) == 0; });
    // Stops the test before the iterator is used when no such line was logged.
    ASSERT_NE (cut, lines.end());
    // Pins the digits as printed: 50 ppm is 1.00005, so the text has to begin with 1.0000.
    EXPECT_EQ (cut->substr (0, std::string ("Two-stream capture cut: map clock r=1.0000").size()),
               "Two-stream capture cut: map clock r=1.0000");
    // stod reads up to the first character that cannot belong to a number, so the rest of the line
    // does no harm. The tolerance of 1e-7 is 0.1 ppm, against the 50 ppm to be found.
    const double ratio = std::stod (cut->substr (std::string ("Two-stream capture cut: map clock r=").size()));
    EXPECT_NEAR (ratio, 1.00005, 1e-7) << *cut;

    const auto recording = capturedRecording();
    const auto& row = *singleSweepProfileForRate (48000);
    // On a pair the take plays again as the clock-drift reference: the render is longer.
    EXPECT_EQ (recording.getNumSamples(), 1337088);
    ASSERT_EQ (recording.getNumSamples(), onMessageThread ([this] { return measurements->getProcessor().getRenderLength(); }))
        << "the cut has the render length";
    // Two takes of 716800 make 1433600 frames, and the resize cuts them to the render's 1337088:
    // the repeat loses its last 96512 frames. The points measured below lie before that cut.
    auto played = generateTakeFromProfile (row).samples;
    played.insert (played.end(), played.begin(), played.end());
    played.resize ((size_t) recording.getNumSamples(), 0.0f);

    // The cut copies the microphone's frames from the mapped start: the microphone's 50 ppm
    // stay in the recording (capture processing takes them out with the published slope),
    // so the sweep drifts against the take exactly as the map's ratio says. Measured where
    // the sweep is high enough for a sharp peak and clear of the band's top: half-way and at
    // 80 % of the first take's sweep, and at the same points of the repeat.
    const auto sweepPoint = [&] (double fraction) { return (int) row.startSilence + (int) (fraction * (double) row.sweepSamples); };
    const int window = 8192;
    const int middle = sweepPoint (0.5);
    // Found in two steps to keep the search cheap: a short window over lags 0 to 4096, then the
    // full window within 4 frames of that result, refined to a fraction of a frame.
    const auto coarse = (int) std::lround (matchLag (recording, played, middle, 2048, 2048, 2048));
    const double atMiddle = matchLag (recording, played, middle, window, coarse, 4);
    const auto take = (int) row.totalSamples;
    for (const int point : { sweepPoint (0.8), middle + take, sweepPoint (0.8) + take })
    {
        // The lag grows with the distance from the reference point. One take later, 716800 *
        // 0.00005 is about 35.8 frames. The search reaches only 8 frames around the prediction, so
        // a recording without the drift, or with its sign reversed, could not match at the repeat.
        const double predicted = atMiddle + (ratio - 1.0) * (double) (point - middle);
        EXPECT_NEAR (matchLag (recording, played, point, window, (int) std::lround (predicted), 8), predicted, 1.0)
            << "at take frame " << point;
    }
    EXPECT_TRUE (logged ("=== SANITY CHECK PASSED ==="));
}

TEST_F (PairRoomMeasurementTest, TheSessionBlockIsTheLargerOfThePairsTwo)
{
    // Set before the pair is opened, so that the two streams run with different blocks: 1024 on
    // the microphone and 512 on the interface.
    world->setOpenFaults (microphoneUid, { .openedBlockSize = 1024 }); // the interface runs its blocks of 512
    ASSERT_EQ (select ("UMIK-1", "Studio Interface", 48000.0, Manager::TwoStreamPair), "");
    ASSERT_TRUE (manager->isPairRunning());
    ASSERT_EQ (openFormat().second, 512) << "the output device's block";
    call ([this] {
        measurements = std::make_unique<MeasurementManager> (*manager, &logger, &sweeps, MeasurementProcessorSettings {});
        measurements->setStatusListener (&status);
    });
    // The result is left unread: no clock fit was waited for, and the test is about the two lines
    // the start logs on its way. The session must prepare for the larger block, as the
    // microphone's stream delivers 1024 samples at once.
    start (0);
    EXPECT_TRUE (logged ("Buffer size: 1024 samples"));
    EXPECT_TRUE (logged ("Updated processor: sample rate 48000 Hz, buffer 1024 samples"));
    stop();
}

//==============================================================================
GeoSweepSpec highBand (double rate)
{
    GeoSweepSpec spec;
    spec.kind = 0;
    spec.fStart = 5000.0;
    // Higher than half of the lower rates used below, so that the limiting of the band can be
    // seen; 48000 is exactly half of 96000.
    spec.fEnd = 48000.0;
    // The sweep is given in samples and the silences in seconds, so the rate has to be known here:
    // 0.35 s is 16800 samples at 48000 Hz and 15435 at 44100 Hz.
    spec.sweepSamples = (std::int32_t) std::lround (0.35 * rate);
    spec.fadeInSeconds = spec.fadeOutSeconds = 0.005;
    spec.preSilenceSeconds = 1.0;
    spec.postSilenceSeconds = 0.5;
    return spec;
}

/** The whole take a generated source plays. */
std::vector<float> playedTake (ISweepSource& source)
{
    const auto total = (int) source.getSweepMetadata().totalSamples;
    juce::AudioBuffer<float> buffer (1, total);
    buffer.clear();
    // Rewound first, so the block holds the take from its first sample wherever the source's
    // position was.
    source.resetPosition();
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, total));
    return { buffer.getReadPointer (0), buffer.getReadPointer (0) + total };
}

TEST (GeoSweepGeneration, BandLimitsAndTiming)
{
    // A sub band reaching to 2000 Hz is below half of 8000 Hz, so its end is left alone at a rate
    // that leaves nothing of the high band.
    auto subBand = highBand (48000.0);
    subBand.kind = 1;
    subBand.fStart = 10.0;
    subBand.fEnd = 2000.0;
    auto empty = highBand (48000.0);
    empty.sweepSamples = 0;
    struct Case
    {
        const char* name;
        GeoSweepSpec spec;
        double rate;
        bool generated, tooLow;
        double f2;
        std::int64_t sweepStart;
        const char* line;
    };
    // The end is the lower of the asked one and half the rate: 22050 at 44.1 kHz. At 8 kHz it is
    // 4000, below the start of 5000, so there is no sweep and tooLow is set. Zero sweep samples
    // give no sweep either, but tooLow stays false, which lets a caller tell the two apart.
    const Case cases[] = {
        { "high band at 44.1 kHz ends at half the rate", highBand (44100.0), 44100.0, true, false, 22050.0, 44100,
          "Geo band HPF applied at 5000.0 Hz" },
        { "high band at 8 kHz is empty", highBand (8000.0), 8000.0, false, true, 0.0, 0,
          "Geo band degenerate at this sample rate: fStart 5000.0 Hz >= fEnd 4000.0 Hz" },
        { "the sub band keeps its end", subBand, 8000.0, true, false, 2000.0, 8000, "Geo band HPF applied at 10.0 Hz" },
        { "no sweep samples", empty, 48000.0, false, false, 0.0, 0, "generateSSSCustom returned empty buffer (invalid params)" },
        { "one second of pre-silence at 96 kHz", highBand (96000.0), 96000.0, true, false, 48000.0, 96000,
          "Geo band HPF applied at 5000.0 Hz" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        WizardDebugLogger logger;
        // Starts as the opposite of the expected value, so the check passes only if the call has
        // written it, false as well as true.
        bool tooLow = ! c.tooLow;
        const auto source = MeasurementManager::generateCustomGeoSweep (c.spec, &logger, &tooLow, c.rate);
        EXPECT_EQ (source != nullptr, c.generated);
        EXPECT_EQ (tooLow, c.tooLow);
        EXPECT_EQ (countLines (logger, c.line), 1);
        if (source == nullptr)
            continue;
        const auto& m = source->getSweepMetadata();
        EXPECT_TRUE (source->isLoaded());
        EXPECT_DOUBLE_EQ (m.f2, c.f2);
        EXPECT_EQ (m.sweepStartSample, c.sweepStart);
        EXPECT_EQ (m.sweepEndSample, c.sweepStart + c.spec.sweepSamples);
        // At 44.1 kHz: 44100 + 15435 + 22050 = 81585. The fades have no term of their own, as they
        // lie within the sweep's samples.
        EXPECT_EQ (m.totalSamples, (std::int64_t) (c.spec.preSilenceSeconds * c.rate) + c.spec.sweepSamples
                                       + (std::int64_t) (c.spec.postSilenceSeconds * c.rate));
    }
}

TEST_F (MeasurementManagerTest, AGeoCaptureOfThreeTakesRecordsTwoThroughTheRoom)
{
    openAndCreate();
    bool started = false;
    // Three takes are asked for and two are used, as the log line and the length of the recording
    // below both show.
    call ([&] { started = measurements->startGeoChannelMeasurement (0, highBand (48000.0), 3, 1.0f); });
    ASSERT_TRUE (started);
    EXPECT_TRUE (logged ("Starting GEO measurement on channel 0 at sample rate 48000 Hz (multi-take, 2 takes)"));
    EXPECT_TRUE (logged ("Mode switch verified - system ready for measurement"));
    EXPECT_TRUE (logged ("Geo channel measurement started successfully"));
    EXPECT_TRUE (onMessageThread ([this] { return measurements->getProcessor().isGeoMeasurement(); }));

    ASSERT_TRUE (pollUntilCompleted (120000));
    const auto recording = capturedRecording();

    // The same spec generated again gives the same samples, which makes it usable as the
    // reference. The logger and the tooLow flag may both be null.
    const auto take = playedTake (*MeasurementManager::generateCustomGeoSweep (highBand (48000.0), nullptr, nullptr, 48000.0));
    std::vector<float> twoTakes (take);
    twoTakes.insert (twoTakes.end(), take.begin(), take.end());
    // One take is 48000 + 16800 + 24000 = 88800 samples, so the recording has 177600.
    ASSERT_EQ (recording.getNumSamples(), (int) twoTakes.size());
    // The two takes go through the room as one signal, so the tail of the first is carried into
    // the second as it is in the recording.
    const auto heard = throughTheRoom (twoTakes, world->roundTrip (loudspeakerPath()).totalFrames);
    double worst = 0.0;
    for (int i = 0; i < recording.getNumSamples(); ++i)
        worst = std::max (worst, (double) std::abs (recording.getSample (0, i) - heard[(size_t) i]));
    EXPECT_LT (worst, 1e-6);
    EXPECT_TRUE (logged ("=== SANITY CHECK PASSED ==="));
}

TEST_F (MeasurementManagerTest, GeoStartRefusals)
{
    openAndCreate();
    auto noSamples = highBand (48000.0);
    noSamples.sweepSamples = 0;
    struct Case
    {
        const char* name;
        int channel;
        GeoSweepSpec spec;
        juce::String reported;
    };
    // A sweep that cannot be generated and a channel that cannot exist are refused with different
    // texts. Both name the channel, so the reader of the message knows which one failed.
    const Case cases[] = {
        { "no sweep samples on channel 2", 2, noSamples, "error Failed to generate geo sweep (ch 2)" },
        { "a negative channel", -1, highBand (48000.0), "error Invalid geo output channel index: -1" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        status.calls.clear();
        // Starts as true, so that the refusal has to come from the call's result.
        bool started = true;
        call ([&] { started = measurements->startGeoChannelMeasurement (c.channel, c.spec, 1, 1.0f); });
        EXPECT_FALSE (started);
        EXPECT_EQ (status.calls, (std::vector<juce::String> { c.reported }));
        EXPECT_FALSE (onMessageThread ([this] { return measurements->getProcessor().isMeasuring(); }));
    }
}

TEST_F (MeasurementManagerTest, ExportsReplaceTheFileAndTheirFailuresReachTheListenerUnchanged)
{
    openAndCreate();
    // createTempFile() only picks an unused name; the directory is made in the next step.
    const auto folder = juce::File::createTempFile ("export");
    ASSERT_TRUE (folder.createDirectory());
    const auto target = folder.getChildFile ("rec0000_ch000.wav");
    RecordingDescription description;
    description.sampleRate = 48000.0;

    juce::AudioBuffer<float> mono (1, 480);
    mono.clear();
    mono.setSample (0, 10, 0.25f);
    EXPECT_TRUE (measurements->exportRecording (target, mono, description)); // a capture-processing job's thread
    EXPECT_TRUE (logged ("Exporting recording to: " + target.getFullPathName().toStdString()));
    EXPECT_TRUE (logged ("Recording exported successfully: 480 samples, 1 channels"));
    // The released stream passes to the reader, and the flag has it deleted if the reader cannot
    // be made, so it is freed either way.
    std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (target.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    EXPECT_EQ (reader->lengthInSamples, 480);
    // A successful export is logged but not reported: the status listener hears of failures only.
    EXPECT_TRUE (status.calls.empty());
    const auto bytesOf = [] (const juce::File& file) {
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        return bytes;
    };
    // The file's bytes are kept as the measure for the end of the test, where a size alone would
    // miss an overwrite of equal length.
    const auto written = bytesOf (target);

    // The parent of this path is a regular file, so the file system refuses to create it, whatever
    // rights the user has.
    const auto unwritable = target.getChildFile ("inside-a-file.wav");
    struct Case
    {
        juce::File file;
        juce::AudioBuffer<float> recording;
        juce::String error;
    };
    // The first two rows aim at the file already written: a wrong channel count and an empty
    // recording must be caught before it is opened for writing. The third gets past those checks
    // and fails on the path.
    const Case cases[] = {
        { target, juce::AudioBuffer<float> (2, 480), "Recording must be mono (mic only) for export" },
        { target, juce::AudioBuffer<float> (1, 0), "Recording is empty" },
        { unwritable, mono, "Could not create output file: " + unwritable.getFullPathName() },
    };
    for (const auto& c : cases)
    {
        status.calls.clear();
        EXPECT_FALSE (measurements->exportRecording (c.file, c.recording, description)) << c.error;
        // The listener gets the bare text while the log puts the manager's name in front of it, so
        // both forms are checked.
        EXPECT_EQ (status.calls, (std::vector<juce::String> { "error " + c.error }));
        EXPECT_TRUE (logged ("MeasurementManager error: " + c.error.toStdString()));
    }
    EXPECT_TRUE (bytesOf (target) == written) << "a failed export leaves the recording as it was";
    folder.deleteRecursively();
}

TEST_F (MeasurementManagerTest, StopWithNothingRunningLogsNothing)
{
    openAndCreate();
    const auto from = loggedLines().size();
    stop();
    // Not even "Stopping measurement" is written, so a caller may stop without asking first
    // whether a capture is running.
    EXPECT_TRUE (linesFrom (from).empty());
}
} // namespace
} // namespace RezovErizo::Wizard

namespace RezovErizo::Wizard
{
namespace
{
// The manager's end stops a running capture through its own stop (its line, the processor's
// lines) and then says it is gone; with nothing running only that last line is written.
TEST_F (MeasurementManagerTest, ItsDestructorStopsThroughItsOwnStopAndSaysSo)
{
    // One row per way for the manager to end, idle or capturing, with the lines it must leave
    // behind.
    struct Case
    {
        bool capturing;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases {
        { false, { "MeasurementManager destroyed" } },
        { true, { "Stopping measurement", "MeasurementManager destroyed" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.capturing);
        // The reset in the loop leaves the pointer empty, so the second row builds a new manager
        // on the reopened device.
        if (measurements == nullptr)
            openAndCreate();
        if (c.capturing)
            ASSERT_TRUE (start (0));
        const auto from = loggedLines().size();
        // Destroyed on the message thread, as TearDown does it; TearDown's own reset then finds
        // nothing left to do.
        call ([this] { measurements.reset(); });
        std::vector<std::string> seen;
        // Keeps the row's lines and the processor's reset line, and drops what else may be logged
        // meanwhile. With the reset line kept, the check on the last entry also shows that the
        // processor had finished before the manager said it was gone.
        for (const auto& line : linesFrom (from))
            if (contains (c.lines, line) || line == "Measurement stopped and state reset")
                seen.push_back (line);
        EXPECT_EQ (seen.back(), "MeasurementManager destroyed");
        for (const auto& line : c.lines)
            EXPECT_TRUE (contains (seen, line)) << line;
        // Checks both directions: the idle row must not contain the stop line, which the loop over
        // its expected lines would not notice.
        EXPECT_EQ (contains (seen, "Stopping measurement"), c.capturing);
    }
}
} // namespace
} // namespace RezovErizo::Wizard
