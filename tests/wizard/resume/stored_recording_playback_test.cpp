// A stored recording of an adopted measurement, downloaded from the stand-in service into the
// resume cache and played through the real device layer over a simulated world: what a
// second interface's microphone hears is the recording at the playback gain, on the
// loudspeaker of the recording's channel only, and a second play comes from the cache.

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "support/standin_service.h"
#include "support/wait_until.h"
#include "wizard/shell/simulated_controller_test.h"

#include "platform/folders.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
namespace Audio = Platform::Audio;

constexpr double rate = 48000.0;
constexpr int recordingFrames = 24000;   // half a second
constexpr float recordingAmplitude = 0.05f; // a 500 Hz sine: RMS 0.05 / sqrt 2

float recordingSample (int i)
{
    return recordingAmplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 500.0 * i / rate);
}

/** A mono 32-bit float WAV file's bytes: 250 whole cycles of the sine. */
std::string sineWavBytes()
{
    juce::MemoryBlock block;
    {
        auto* stream = new juce::MemoryOutputStream (block, false);
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (stream, rate, 1, 32, {}, 0));
        juce::AudioBuffer<float> buffer (1, recordingFrames);
        for (int i = 0; i < recordingFrames; ++i)
            buffer.setSample (0, i, recordingSample (i));
        writer->writeFromAudioSampleBuffer (buffer, 0, recordingFrames);
    }
    return std::string (static_cast<const char*> (block.getData()), block.getSize());
}

/** The stretch of a recorded channel louder than a hundredth of the played level. */
struct Burst
{
    int first = -1, last = -1;
    double rms = 0.0;
    int length() const { return first < 0 ? 0 : last - first + 1; }
};

Burst burstIn (const std::vector<float>& samples, int from = 0)
{
    Burst burst;
    for (int i = from; i < (int) samples.size(); ++i)
    {
        if (std::abs (samples[(size_t) i]) <= 2.0e-4f)
            continue;
        if (burst.first < 0)
            burst.first = i;
        else if (i - burst.last > 2400) // a second burst begins after a twentieth of a second of silence
            break;
        burst.last = i;
    }
    if (burst.first < 0)
        return burst;
    double sum = 0.0;
    for (int i = burst.first; i <= burst.last; ++i)
        sum += (double) samples[(size_t) i] * samples[(size_t) i];
    burst.rms = std::sqrt (sum / burst.length());
    return burst;
}

class StoredRecordingPlaybackTest : public SimulatedDevicesTest
{
protected:
    static constexpr const char* interfaceUid = "uidInterface";
    static constexpr const char* microphoneUid = "uidMicrophone";

    void SetUp() override
    {
        ASSERT_TRUE (standin.start());
        standin.setFallback (StandinAnswer::json (404, R"({"detail": "none"})"));

        // Output 1 of the interface reaches the microphone's input 0, output 0 its input 1.
        Audio::RoomPath second, first;
        second.outputUid = first.outputUid = interfaceUid;
        second.inputUid = first.inputUid = microphoneUid;
        second.outputChannel = 1;
        second.inputChannel = 0;
        first.outputChannel = 0;
        first.inputChannel = 1;
        install ({ simulatedDevice ("Interface", 2, 2, interfaceUid), simulatedDevice ("Measurement Mic", 2, 0, microphoneUid) },
                 Audio::RoomDescription { { second, first }, {} });
        manager = simulatedDeviceLayer (logger);
        HeadlessWizardController::Config config;
        config.deviceLayer = manager.get();
        config.makeUploads = [this] (Wizard::AuthenticationService& auth, Wizard::WizardDebugLogger& log) {
            return std::make_unique<Wizard::UploadManager> (juce::String (standin.baseUrl()), &auth, &log);
        };
        harness = std::make_unique<HeadlessWizardController> (config);
        harness->signIn ("tok");
    }

    void TearDown() override
    {
        if (world != nullptr && world->isRunning (microphoneUid))
            world->stop (microphoneUid);
        harness.reset();
        runOnMessageThread ([this] { manager.reset(); });
        SimulatedDevicesTest::TearDown();
    }

    /** Records both microphone inputs from now on, as world time advances. */
    void startMicrophone()
    {
        ASSERT_EQ (world->start (microphoneUid, rate, 256,
                                 [this] (const float* const* inputs, int inputCount, float* const*, int, int frames, const Audio::SimulatedBlockContext&) {
                                     for (int c = 0; c < 2 && c < inputCount; ++c)
                                         heard[(size_t) c].insert (heard[(size_t) c].end(), inputs[c], inputs[c] + frames);
                                 }),
                   "");
    }

    /** Advances world time until the page has been told name count times, then a second
        more, so that a half-second recording has played out. */
    bool playUntil (const char* name, std::size_t count)
    {
        const bool told = waitUntil ([&] {
            world->advanceBy (0.02);
            return harness->events (name).size() >= count;
        }, 60000);
        for (int step = 0; step < 50; ++step)
            world->advanceBy (0.02);
        return told;
    }

    StandinService standin;
    std::unique_ptr<Wizard::WizardAudioDeviceManager> manager;
    std::unique_ptr<HeadlessWizardController> harness;
    std::vector<float> heard[2];
};

TEST_F (StoredRecordingPlaybackTest, ADownloadedRecordingPlaysOnItsLoudspeakerAtTheResumeGain)
{
    harness->call ("selectDevice", { interfaceUid });
    ASSERT_FALSE (harness->events ("onDeviceSelected").empty());
    ASSERT_TRUE ((bool) harness->events ("onDeviceSelected").back()["success"]) << harness->events ("onDeviceSelected").back()["error"].toString();
    harness->call ("setHeadroom", { -20.0 }); // a linear headroom of 0.1

    // The stored measurement adopted as the page does it, with one position of two recordings.
    harness->call ("applyForkCloneResult", { juce::JSON::parse (R"({"measurement_id": "m7", "mode": "resume", "existing_file_count": 2,
        "positions": [{"index": 1, "wav_filenames": ["000000.wav", "000001.wav"]}],
        "meta": {"sampling_rate": 48000, "speaker_names": ["Left", "Right"], "speaker_channels": [0, 1]}})") });
    ASSERT_FALSE (harness->events ("onResumePositions").empty());
    const auto position = harness->events ("onResumePositions").back()[0];
    ASSERT_EQ (position["channelIndices"], juce::JSON::parse ("[0, 1]"));
    const int index = position["index"];

    constexpr const char* filePath = "/api/measurements/m7/files/000001.wav/download";
    standin.script ("GET", filePath, { StandinAnswer::bytes (200, sineWavBytes()) });
    startMicrophone();
    harness->call ("downloadResumePositionFile", { index, 1 });
    ASSERT_TRUE (playUntil ("onPlaybackStarted", 1));

    const auto complete = harness->events ("onResumeDownloadComplete");
    ASSERT_EQ (complete.size(), 1u);
    const auto cached = Platform::namedFolder (Platform::NamedFolder::UserLibrary).getChildFile ("ResumeCache/m7/000001.wav");
    EXPECT_EQ (complete[0]["localPath"].toString(), cached.getFullPathName());
    EXPECT_TRUE (cached.existsAsFile());
    const auto requests = standin.requests ("GET", filePath);
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].header ("Authorization"), "Bearer tok");

    // The recording's RMS is brought to a quarter of the headroom: 0.025, on output 1 alone.
    const auto played = burstIn (heard[0]);
    ASSERT_GT (played.length(), 0) << "the microphone heard nothing of output 1";
    EXPECT_NEAR (played.length(), recordingFrames, 256 * 2) << "played once, whole";
    EXPECT_NEAR (played.rms, 0.025, 0.025 * 0.01);
    EXPECT_EQ (burstIn (heard[1]).length(), 0) << "output 0 stayed silent";
    // Sample for sample, the recording at that gain (its first sample, 0, starts the burst).
    const auto gain = (float) (0.025 / (recordingAmplitude / std::sqrt (2.0)));
    ASSERT_GE (played.first, 1);
    ASSERT_LE (played.first - 1 + recordingFrames, (int) heard[0].size());
    float worst = 0.0f;
    for (int i = 0; i < recordingFrames; ++i)
        worst = std::max (worst, std::abs (heard[0][(size_t) (played.first - 1 + i)] - gain * recordingSample (i)));
    EXPECT_LT (worst, 1.0e-5f);

    // Played again: from the cache, without a download, as loud as before.
    const auto startedBefore = harness->events ("onPlaybackStarted").size();
    const int heardBefore = (int) heard[0].size();
    harness->call ("downloadResumePositionFile", { index, 1 });
    ASSERT_TRUE (playUntil ("onPlaybackStarted", startedBefore + 1));
    EXPECT_EQ (standin.requestCount ("GET", filePath), 1u);
    EXPECT_EQ (harness->events ("onResumeDownloadStarted").size(), 1u);
    const auto again = burstIn (heard[0], heardBefore);
    EXPECT_NEAR (again.length(), recordingFrames, 256 * 2);
    EXPECT_NEAR (again.rms, 0.025, 0.025 * 0.01);
}
} // namespace
} // namespace RezovErizo::Testing
