// A listening position recorded through "recordPosition" with the real device layer and the
// real capture engine on the simulated interface room in paced time: the multi-take set each
// fresh channel begins, two takes a capture, the next channel swept while the previous one is
// processed, monotonic progress below 100, and the position's end after its last job.

#include "room_controller_fixture.h"

#include "support/standard_rooms.h"
#include "support/wait_until.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/resume/resume_adoption.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/dsp/fft.h"
#include "wizard/dsp/reference_sweep.h"
#include "wizard/dsp/sweep_deconvolution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <mutex>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Probe = ControllerProbe;
using ::testing::ElementsAre;

class ListeningLoopTest : public RoomControllerTest
{
protected:
    void SetUp() override
    {
        // Both loudspeakers reach the microphone: a channel heard as digital silence is stopped
        // by the input-silence watch. The microphone hears noise at -100 dBFS, as a real one
        // does: takes whose silences are digital zeros are never certified.
        auto second = loudspeakerPath();
        second.outputChannel = 1;
        second.delayFrames = 300;
        second.gain = 0.25f;
        installRoom (std::make_shared<Platform::Audio::SimulatedWorld> (
            std::vector { studioInterface() },
            Platform::Audio::RoomDescription { { loudspeakerPath(), second }, { { interfaceUid, 0, 1.0e-5f, 7 } } },
            Platform::Audio::SimulatedTime::paced));
    }

    /** How long a whole position may take before the test calls it hung: minutes, for a
        sanitizer build on a machine busy with other tests. */
    static constexpr int wholePositionWaitMs = 600000;

    /** Waits (generously) for "onPositionRecorded", then for the rest of the message thread's turn
        that sent it: the completion's later events ("onPositionArrivals", the progress) follow it
        in that turn. */
    /** Opens the pair "In" / "Out", passes its clock gate and records one position of its
        first SPEAKERS outputs through "recordPosition". */
    void recordOnePosition (int speakers = 1)
    {
        openPairAndPassItsClockGate ("In", "Out", speakers);
        if (HasFatalFailure())
            return;
        onController ([] (WebWizardController& ctl) {
            auto options = ctl.buildOptions();
            options.getNativeFunctions().at (juce::Identifier ("recordPosition")) ({ "main" }, [] (juce::var) {});
        });
        ASSERT_TRUE (awaitPositionRecorded (wholePositionWaitMs)) << pathCalls().joinIntoString (", ");
    }

    bool awaitPositionRecorded (int timeoutMs)
    {
        if (! waitUntil ([&] { return ! events ("onPositionRecorded").empty(); }, timeoutMs))
            return false;
        runOnMessageThread ([] {});
        return true;
    }

    juce::StringArray pathCalls()
    {
        juce::StringArray calls;
        onController ([&] (WebWizardController& c) { calls = Probe::capture (c).pathCalls; });
        return calls;
    }
};

TEST_F (ListeningLoopTest, AFreshMultiTakeChannelBeginsItsSetFromTheRatesProfile)
{
    const struct
    {
        double rate;
        int period, startSilence;
    } cases[] = { { 44100.0, 351232, 44100 }, { 48000.0, 358400, 48000 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.rate);
        openAt (c.rate, 1);
        auto results = std::vector<juce::var>();
        onController ([&] (WebWizardController& ctl) {
            auto options = ctl.buildOptions();
            options.getNativeFunctions().at (juce::Identifier ("recordPosition")) ({}, [&] (juce::var r) { results.push_back (r); });
        });
        ASSERT_EQ (results.size(), 1u);
        onController ([&] (WebWizardController& ctl) {
            const auto& capture = Probe::capture (ctl);
            ASSERT_EQ (capture.listeningChannelIndex, 0);
            ASSERT_EQ (capture.channelCaptureStates.count (0), 1u);
            const auto& set = capture.channelCaptureStates.at (0)->takeSet;
            EXPECT_EQ (set.sampleRate, (int) c.rate);
            EXPECT_EQ (set.periodSamples, c.period);
            EXPECT_EQ (set.startSilenceSamples, c.startSilence);
            EXPECT_FALSE (set.clockCheck);
            // Two takes a capture: the engine renders both periods.
            EXPECT_EQ (Probe::measurementManager (ctl)->getProcessor().getRenderLength(), 2 * (std::int64_t) c.period);
            Probe::measurementManager (ctl)->stopMeasurement();
        });
        ASSERT_TRUE (waitUntil ([&] {
            bool idle = false;
            onController ([&] (WebWizardController& ctl) { idle = Probe::capture (ctl).listeningChannelIndex < 0; });
            return idle;
        }, 30000));
        runOnMessageThread ([this] { controller.reset(); });
    }
}

TEST_F (ListeningLoopTest, ThePositionSweepsEachChannelWhileThePreviousIsProcessedAndEndsAfterItsLastJob)
{
    openAt (48000.0, 2);
    onController ([] (WebWizardController& ctl) {
        auto options = ctl.buildOptions();
        options.getNativeFunctions().at (juce::Identifier ("recordPosition")) ({ "main" }, [] (juce::var) {});
    });
    ASSERT_TRUE (awaitPositionRecorded (wholePositionWaitMs)) << pathCalls().joinIntoString (", ");

    // One device: no cross-session shift, and no capture is said to miss one.
    for (const auto& entry : logger.snapshot().lines)
        EXPECT_FALSE (entry.message.startsWith ("WebWizard: cross-session listening capture")) << entry.message;
    // The position's start and its completion each read the OS input level (this session does not read it).
    runOnMessageThread ([&] {
        EXPECT_EQ (state.osInputLevel.readCount, 2);
        EXPECT_EQ (state.osInputLevel.reason, "not_read");
    });
    const auto started = events ("onMeasurementChannelStarted");
    ASSERT_EQ (started.size(), 2u);
    EXPECT_EQ ((int) started[0], 0);
    EXPECT_EQ ((int) started[1], 1);

    // Rising progress below 100 while sweeping; 100 once the position is recorded.
    const auto progress = events ("onMeasurementProgress");
    ASSERT_GE (progress.size(), 2u);
    EXPECT_EQ ((double) progress.back(), 100.0);
    double last = 0.0;
    for (std::size_t i = 0; i + 1 < progress.size(); ++i)
    {
        EXPECT_GE ((double) progress[i], last);
        EXPECT_LE ((double) progress[i], 99.0);
        last = progress[i];
    }
    EXPECT_GT (last, 50.0);

    const auto processing = events ("onSweepProcessing");
    ASSERT_FALSE (processing.empty());
    EXPECT_FALSE ((bool) processing.back()); // the end was announced once the last job was done
    onController ([] (WebWizardController& ctl) {
        const auto& capture = Probe::capture (ctl);
        EXPECT_EQ (capture.listeningChannelIndex, -1);
        EXPECT_EQ (capture.recordedPositionCount, 1);
        EXPECT_EQ (capture.positionRoundSeq, 0);
        EXPECT_EQ (capture.captureSequence, 3); // the position and one diagnostic record per capture
        EXPECT_TRUE (capture.channelCaptureStates.empty()); // folded into the recorded position
        ASSERT_EQ (capture.recordedPositions.size(), 1);
        for (const auto start : capture.recordedPositions[0].streamStarts)
            EXPECT_GE (start, 0);
        EXPECT_EQ (Probe::device (ctl).sessionSampleRateHz, 48000);
    });
    EXPECT_TRUE (events ("onTakeNoiseRetry").empty()); // each first capture certified and judged OK
    EXPECT_EQ (countLogged ("WebWizard: multi-take ch 0: 2 takes, mode=percell"), 1);
    EXPECT_EQ (countLogged ("WebWizard: measuring channel 0 (1/2) preRoll=7s"), 1);
    EXPECT_EQ (countLogged ("WebWizard: measuring channel 1 (2/2) preRoll=1s"), 1);
}

TEST_F (ListeningLoopTest, ThePositionLeavesOneFloatFilePerChannelItsThumbnailsAndArrivalsAtTheRoomsDelay)
{
    openAt (48000.0, 2);
    int block = 0;
    onController ([&] (WebWizardController& ctl) {
        block = manager->getJuceDeviceManager().getCurrentAudioDevice()->getCurrentBufferSizeSamples();
        auto options = ctl.buildOptions();
        options.getNativeFunctions().at (juce::Identifier ("recordPosition")) ({ "main" }, [] (juce::var) {});
    });
    ASSERT_TRUE (awaitPositionRecorded (wholePositionWaitMs)) << pathCalls().joinIntoString (", ");

    // Each channel's file: mono 32-bit float at 48000 Hz, one take long, named by its slot.
    juce::StringArray files;
    onController ([&] (WebWizardController& c) { files = Probe::capture (c).recordedPositions[0].files; });
    ASSERT_EQ (files.size(), 2);
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    for (int slot = 0; slot < 2; ++slot)
    {
        const juce::File file (files[slot]);
        EXPECT_EQ (file.getFileName(), juce::String::formatted ("rec0000_ch%03d.wav", slot));
        EXPECT_EQ (file.getParentDirectory().getFileName(), "Positions");
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        ASSERT_NE (reader, nullptr) << file.getFullPathName();
        EXPECT_EQ (reader->numChannels, 1u);
        EXPECT_EQ (reader->bitsPerSample, 32u);
        EXPECT_TRUE (reader->usesFloatingPointData);
        EXPECT_EQ (reader->sampleRate, 48000.0);
        EXPECT_EQ (reader->lengthInSamples, 358400);
    }

    const auto recorded = events ("onPositionRecorded");
    ASSERT_EQ (recorded.size(), 1u);
    EXPECT_EQ ((int) recorded[0]["index"], 1);
    EXPECT_EQ (recorded[0]["type"].toString(), "main");
    ASSERT_EQ (recorded[0]["channels"].size(), 2);
    ASSERT_EQ (recorded[0]["envelopes"].size(), 2);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ (recorded[0]["envelopes"][i].size(), 360);

    // Arrivals after the sweep start: the acoustic delay, both latencies and the block the
    // output is heard after; the second path lies 180 frames further.
    const auto arrivals = events ("onPositionArrivals");
    ASSERT_EQ (arrivals.size(), 1u);
    const auto& object = arrivals[0];
    EXPECT_TRUE ((bool) object["single_clock"]);
    EXPECT_EQ (object["out_ch_space"].toString(), "physical");
    ASSERT_EQ (object["arrivals"].size(), 2);
    const int delays[] = { 120, 300 };
    for (int i = 0; i < 2; ++i)
    {
        const auto& a = object["arrivals"][i];
        SCOPED_TRACE (i);
        EXPECT_EQ ((int) a["out_ch"], i);
        EXPECT_NEAR ((double) a["arrival_samples"], delays[i] + 24 + 32 + block, 0.5);
        EXPECT_EQ (a["refusal_class"].toString(), "OK");
        EXPECT_GE ((double) a["snr_db"], 40.0);
        EXPECT_FALSE ((bool) a["clipped"]);
    }

    // The channel capture records carry the position's stable id and slots.
    onController ([] (WebWizardController& c) {
        const auto& position = Probe::capture (c).recordedPositions[0];
        EXPECT_EQ (position.stableId, 1);
        EXPECT_EQ (position.uploadOrdinal, 0);
        EXPECT_EQ (Probe::streamingUpload (c).uploadGridHighWater, 1);
        ASSERT_EQ (position.captureRecords.size(), 2);
        for (int slot = 0; slot < 2; ++slot)
        {
            const auto& record = position.captureRecords[slot];
            EXPECT_EQ ((int) record["position_stable_id"], 1);
            EXPECT_EQ ((int) record["slot"], slot);
            EXPECT_EQ ((int) record["takes_captured"], 2);
            EXPECT_TRUE ((bool) record["certified"]);
            EXPECT_EQ (record["refusal_class"].toString(), "OK");
        }
    });
}

/** The interface's loudspeaker heard as direct sound at 480 samples and one reflection at
    653, over a noise floor of -100 dBFS. */
class SingleTakeLoopTest : public ListeningLoopTest
{
protected:
    void SetUp() override
    {
        auto path = loudspeakerPath();
        path.delayFrames = 0;
        path.gain = 1.0f;
        path.impulseResponse.assign (654, 0.0f);
        path.impulseResponse[480] = 0.5f;
        path.impulseResponse[653] = 0.15f;
        Platform::Audio::InputNoise noise;
        noise.inputUid = path.inputUid;
        noise.level = 1.0e-5f;
        world = std::make_shared<Platform::Audio::SimulatedWorld> (
            std::vector { studioInterface() }, Platform::Audio::RoomDescription { { path }, { noise } },
            Platform::Audio::SimulatedTime::paced);
        Platform::Audio::installSimulatedWorld (world);
        startApplication();
    }
};

TEST_F (SingleTakeLoopTest, ASingleTakeSessionJudgesItsLongSweepAndSavesIt)
{
    // The session's format set directly, and adopted from a stored measurement recorded with
    // one long sweep per loudspeaker (its metadata says multi-take off).
    for (const bool adopted : { false, true })
    {
        SCOPED_TRACE (adopted ? "adopted" : "set");
        openAt (48000.0, 1);
        onController ([adopted] (WebWizardController& ctl) {
            if (adopted)
            {
                const auto meta = juce::JSON::parse (R"({"sampling_rate": 48000, "sweep_params": {"multi_take": {"enabled": false}},
                                                         "speaker_names": ["Left"], "speaker_channels": [0]})");
                auto* record = new juce::DynamicObject();
                record->setProperty ("meta", meta);
                record->setProperty ("measurement_id", "m-1");
                record->setProperty ("measurement_name", "Living room");
                record->setProperty ("existing_file_count", 0);
                Probe::adoptMeasurementSession (ctl, juce::var (record), "resume", "m-1");
                ASSERT_FALSE (Probe::captureState (ctl).multiTakeSessionMode);
                Probe::wizardState (ctl).micInputChannel = 0;
            }
            else
                Probe::captureState (ctl).multiTakeSessionMode = false;
            auto options = ctl.buildOptions();
            options.getNativeFunctions().at (juce::Identifier ("recordPosition")) ({ "main" }, [] (juce::var) {});
        });
        ASSERT_TRUE (awaitPositionRecorded (wholePositionWaitMs))
            << pathCalls().joinIntoString (", ");

        // The engine played the single-take sweep: one take of the 48 kHz row, 716800 samples.
        onController ([] (WebWizardController& ctl) {
            EXPECT_EQ (Probe::measurementManager (ctl)->getProcessor().getRecording().getNumSamples(), 716800);
        });
        std::string lines;
        for (const auto& line : loggedLines())
            lines += line + "\n";
        EXPECT_EQ (countLogged ("WebWizard: sweep-noise ch 0 sweep 1/3 PASS (supported=1 computed=1 locked=1 why=pass)"), adopted ? 2 : 1)
            << lines;
        juce::StringArray files;
        onController ([&] (WebWizardController& c) { files = Probe::capture (c).recordedPositions.getLast().files; });
        ASSERT_EQ (files.size(), 1);
        EXPECT_TRUE (juce::File (files[0]).existsAsFile()) << files[0];
        EXPECT_TRUE (events ("onTakeNoiseRetry").empty());
        runOnMessageThread ([this] {
            controller.reset();
            const std::lock_guard<std::mutex> lock (mutex);
            sent.clear();
        });
    }
}

/** A USB microphone "In" whose clock runs 50 ppm fast and a loudspeaker interface "Out", on
    clocks of their own, with host times on the monotonic clock as a sound card's are. */
class PairLoopTest : public ListeningLoopTest
{
protected:
    void SetUp() override
    {
        in.driftPpm = 50.0;
        path.outputUid = out.uid;
        path.inputUid = in.uid;
        path.impulseResponse = { 0.9f, 0.3f, -0.2f, 0.1f };
        path.delayFrames = 200;
        path.gain = 0.5f;
        installPairRoom ({ in, out }, Platform::Audio::RoomDescription { { path }, { { in.uid, 0, 1.0e-5f, 7 } } });
    }

    Platform::Audio::SimulatedDeviceDescription in = simulatedDevice ("In", 2, 0), out = simulatedDevice ("Out", 0, 2);
    Platform::Audio::RoomPath path; // Out's output 0 to In's input 0
};

TEST_F (PairLoopTest, APairWhoseClockGatePassedRecordsTwoTakesACaptureWithItsClockMap)
{
    recordOnePosition();
    if (HasFatalFailure())
        return;
    const auto arrivals = events ("onPositionArrivals");
    ASSERT_EQ (arrivals.size(), 1u);
    const auto& object = arrivals[0];
    EXPECT_FALSE ((bool) object["single_clock"]);
    ASSERT_TRUE (object["clock_map"].isObject()) << juce::JSON::toString (object);
    EXPECT_NEAR (((double) object["clock_map"]["r"] - 1.0) * 1.0e6, 50.0, 2.0) << juce::JSON::toString (object["clock_map"]);
    ASSERT_EQ (object["arrivals"].size(), 1);

    // Each capture of the channel is two takes on one clock map entry of the input's drift.
    onController ([] (WebWizardController& ctl) {
        const auto& position = Probe::capture (ctl).recordedPositions[0];
        ASSERT_EQ (position.captureRecords.size(), 1);
        const auto& record = position.captureRecords[0];
        const auto* entries = record["clock_map"].getArray();
        ASSERT_NE (entries, nullptr) << juce::JSON::toString (record);
        ASSERT_FALSE (entries->isEmpty());
        EXPECT_EQ ((int) record["takes_captured"], 2 * entries->size());
        for (const auto& entry : *entries)
        {
            EXPECT_EQ ((int) entry["takes"], 2);
            EXPECT_NEAR (((double) entry["r"] - 1.0) * 1.0e6, 50.0, 2.0);
        }
    });
}

// The takes are cut once, at the render start's input frame on the devices' own clocks: the
// direct sound arrives after the sweep's start by the room's round trip, far above the
// microphone's noise, however late a busy machine ran either device's callbacks.
TEST_F (PairLoopTest, APairsPositionArrivesAtTheRoundTripAboveItsNoise)
{
    recordOnePosition();
    if (HasFatalFailure())
        return;
    const auto arrivals = events ("onPositionArrivals");
    ASSERT_EQ (arrivals.size(), 1u);
    ASSERT_EQ (arrivals[0]["arrivals"].size(), 1);
    const auto& arrival = arrivals[0]["arrivals"][0];
    std::string lines;
    for (const auto& line : loggedLines())
        if (line.rfind ("Two-stream", 0) == 0 || line.rfind ("MultiTake pair", 0) == 0 || line.rfind ("WebWizard: multi", 0) == 0)
            lines += line + "\n";
    EXPECT_EQ (arrival["refusal_class"].toString(), "OK") << lines;
    EXPECT_GE ((double) arrival["snr_db"], 40.0) << juce::JSON::toString (arrival) << "\n" << lines;
    // "latency_frames" is how far the devices' block times place the streams from the callbacks'
    // wake-ups; the cut is on the former. The onset may lead a sharp tap by up to 3 samples.
    const auto& clockMap = arrivals[0]["clock_map"];
    ASSERT_TRUE (clockMap["latency_frames"].isDouble()) << juce::JSON::toString (clockMap);
    const double early = world->roundTrip (path).totalFrames - (double) arrival["arrival_samples"];
    EXPECT_GE (early, -0.5) << juce::JSON::toString (clockMap) << "\n" << lines;
    EXPECT_LE (early, 3.5) << juce::JSON::toString (clockMap) << "\n" << lines;
}
} // namespace
} // namespace RezovErizo::Testing

namespace RezovErizo::Testing
{
namespace
{
/** A pair whose two loudspeakers reach the microphone 721 frames and 6.02 dB apart, one of the
    two clocks running fast or slow by the case's ppm. */
struct DriftCase
{
    const char* name;
    double outputPpm, inputPpm;
};

class DriftingPairLoopTest : public ListeningLoopTest, public ::testing::WithParamInterface<DriftCase>
{
protected:
    static constexpr int nearDelay = 200, farDelay = nearDelay + 721;

    void SetUp() override
    {
        in.driftPpm = GetParam().inputPpm;
        out.driftPpm = GetParam().outputPpm;
        for (int channel = 0; channel < 2; ++channel)
        {
            Platform::Audio::RoomPath path;
            path.outputUid = out.uid;
            path.inputUid = in.uid;
            path.outputChannel = channel;
            path.impulseResponse = { 1.0f, 0.0f, 0.0f, 0.2f };
            path.delayFrames = channel == 0 ? nearDelay : farDelay;
            path.gain = channel == 0 ? 0.5f : 0.25f;
            paths.push_back (path);
        }
        installPairRoom ({ in, out }, Platform::Audio::RoomDescription { paths, { { in.uid, 0, 1.0e-5f, 7 } } });
    }

    /** The channel's saved recording deconvolved by the played take: its largest peak's frame
        and height. */
    static std::pair<double, double> directSound (const juce::File& file)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
        if (reader == nullptr)
            return { -1.0, 0.0 };
        const int length = (int) reader->lengthInSamples;
        juce::AudioBuffer<float> samples (1, length);
        reader->read (&samples, 0, length, 0, true, false);
        constexpr int fft = 1 << 19;
        const auto* spectra = Wizard::cachedInverseSweepSpectrum (48000, length, fft, 18.0);
        if (spectra == nullptr)
            return { -1.0, 0.0 };
        Wizard::ComplexBuffer recorded (fft);
        for (int i = 0; i < length; ++i)
            recorded[(std::size_t) i] = { (double) samples.getSample (0, i), 0.0 };
        Wizard::fftInPlace (recorded, false);
        Wizard::ComplexBuffer work;
        std::vector<double> response;
        Wizard::deconvolveWithSpectrum (recorded, *spectra, fft, work, response);
        std::size_t peak = 0;
        for (std::size_t i = 1; i < response.size() / 2; ++i)
            if (std::abs (response[i]) > std::abs (response[peak]))
                peak = i;
        const double a = response[peak - 1], b = response[peak], c = response[peak + 1];
        const double fraction = 0.5 * (a - c) / (a - 2.0 * b + c);
        double energy = 0.0;
        for (std::size_t i = peak - 24; i <= peak + 24; ++i)
            energy += response[i] * response[i];
        return { (double) peak + fraction, std::sqrt (energy) };
    }

    Platform::Audio::SimulatedDeviceDescription in = simulatedDevice ("In", 2, 0), out = simulatedDevice ("Out", 0, 2);
    std::vector<Platform::Audio::RoomPath> paths;
};

// Every capture of a channel, and every channel, is mapped onto one clock: takes from different
// captures of a channel line up with each other, and the two loudspeakers' recordings, deconvolved,
// lie as far apart and as many dB apart as the room's paths, wherever the clocks drift.
TEST_P (DriftingPairLoopTest, TheLoudspeakersRecordingsLieAsFarApartAsTheRoomsPaths)
{
    recordOnePosition (2);
    if (HasFatalFailure())
        return;
    std::string lines;
    for (const auto& line : loggedLines())
        if (line.rfind ("Two-stream", 0) == 0 || line.rfind ("MultiTake", 0) == 0 || line.rfind ("WebWizard: multi", 0) == 0)
            lines += line + "\n";

    // Each pair of takes the combine compared, within a capture or across two.
    int compared = 0;
    for (const auto& line : loggedLines())
        if (const auto at = line.find (" lag="); line.rfind ("MultiTake pair (", 0) == 0 && at != std::string::npos)
        {
            ++compared;
            EXPECT_LE (std::abs (std::stod (line.substr (at + 5))), 0.1) << line;
        }
    EXPECT_GE (compared, 2) << lines;

    juce::StringArray files;
    onController ([&] (WebWizardController& c) { files = Probe::capture (c).recordedPositions[0].files; });
    ASSERT_EQ (files.size(), 2) << lines;
    const auto near = directSound (juce::File (files[0])), far = directSound (juce::File (files[1]));
    // The room's delays run on the microphone's clock; the takes are on the loudspeakers'.
    const double apart = (farDelay - nearDelay) * (1.0 + GetParam().outputPpm * 1e-6) / (1.0 + GetParam().inputPpm * 1e-6);
    const double levels = 20.0 * std::log10 (far.second / near.second), roomLevels = 20.0 * std::log10 (0.25 / 0.5);
    EXPECT_NEAR (far.first - near.first, apart, 0.5) << lines;
    EXPECT_NEAR (levels, roomLevels, 0.1) << lines;
    // The figures, and how many captures each channel took (two takes each).
    std::printf ("drift case %s: loudspeakers %.3f samples apart (room %.3f, off %.3f), %.3f dB (room %.3f, off %.3f), "
                 "captures %d and %d\n",
                 GetParam().name, far.first - near.first, apart, far.first - near.first - apart, levels, roomLevels,
                 levels - roomLevels, countLogged ("WebWizard: multi-take ch 0: "), countLogged ("WebWizard: multi-take ch 1: "));
}

INSTANTIATE_TEST_SUITE_P (Clocks, DriftingPairLoopTest,
                          ::testing::Values (DriftCase { "OneRate", 0.0, 0.0 }, DriftCase { "SpeakersFast20", 20.0, 0.0 },
                                             DriftCase { "SpeakersSlow20", -20.0, 0.0 }, DriftCase { "MicrophoneFast20", 0.0, 20.0 },
                                             DriftCase { "MicrophoneSlow20", 0.0, -20.0 }, DriftCase { "SpeakersFast100", 100.0, 0.0 },
                                             DriftCase { "SpeakersSlow100", -100.0, 0.0 }, DriftCase { "MicrophoneFast100", 0.0, 100.0 },
                                             DriftCase { "MicrophoneSlow100", 0.0, -100.0 }, DriftCase { "SpeakersFast1000", 1000.0, 0.0 },
                                             DriftCase { "SpeakersSlow1000", -1000.0, 0.0 }, DriftCase { "MicrophoneFast1000", 0.0, 1000.0 },
                                             DriftCase { "MicrophoneSlow1000", 0.0, -1000.0 }),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace
} // namespace RezovErizo::Testing
