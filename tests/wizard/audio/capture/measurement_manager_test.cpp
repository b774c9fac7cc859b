// The measurement manager on the simulated interface room in paced time: the device's
// audio thread runs by itself while the mode switch sleeps on the message thread. Start
// and its validation, the session's sweep proportions and their cache, the verified
// switch into Measurement mode and its failure on a stopped device, and a whole capture
// polled by the controller's timer until the status listener hears of its completion.

#include "measurement_harness.h"

#include "support/standard_rooms.h"
#include "wizard/audio/devices/device_manager_harness.h"

#include "wizard/audio/capture/measurement_manager.h"
#include "wizard/audio/capture/profile_sweep.h"
#include "wizard/audio/capture/sweep_resource_manager.h"

#include <gtest/gtest.h>

namespace RezovErizo::Wizard
{
namespace
{
using namespace Testing;

class MeasurementManagerTest : public DeviceManagerTest
{
protected:
    void SetUp() override
    {
        world = interfaceWithLoudspeaker (Platform::Audio::SimulatedTime::paced);
        Platform::Audio::installSimulatedWorld (world);
        startApplication();
    }

    void TearDown() override
    {
        runOnMessageThread ([this] { measurements.reset(); });
        DeviceManagerTest::TearDown();
    }

    void openAndCreate (double rate = 48000.0)
    {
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
        call ([&] { started = measurements->startChannelMeasurement (channel, takes); });
        return started;
    }

    void stop()
    {
        call ([this] { measurements->stopMeasurement(); });
    }

    /** The lines from `from` on, as the logger holds them. */
    std::vector<std::string> linesFrom (std::size_t from) const
    {
        const auto lines = loggedLines();
        return { lines.begin() + (std::ptrdiff_t) std::min (from, lines.size()), lines.end() };
    }

    SweepResourceManager sweeps { nullptr };
    RecordingStatusListener status;
    std::unique_ptr<MeasurementManager> measurements;
};

/** The room's path applied to the take: its taps and gain, delayed by lag frames. */
std::vector<float> throughTheRoom (const std::vector<float>& take, int lag)
{
    const auto path = loudspeakerPath();
    std::vector<float> heard (take.size(), 0.0f);
    for (size_t n = 0; n < heard.size(); ++n)
    {
        double sum = 0.0;
        for (size_t k = 0; k < path.impulseResponse.size(); ++k)
            if (n >= (size_t) lag + k)
                sum += (double) path.impulseResponse[k] * take[n - (size_t) lag - k];
        heard[n] = (float) (path.gain * sum);
    }
    return heard;
}

bool contains (const std::vector<std::string>& lines, const std::string& line)
{
    return std::find (lines.begin(), lines.end(), line) != lines.end();
}

std::ptrdiff_t indexOf (const std::vector<std::string>& lines, const std::string& line)
{
    return std::find (lines.begin(), lines.end(), line) - lines.begin();
}

TEST_F (MeasurementManagerTest, AWholeCaptureIsVerifiedRecordedAndChecked)
{
    openAndCreate();
    ASSERT_TRUE (start (0));
    EXPECT_TRUE (logged ("=== VALIDATION PASSED ==="));
    EXPECT_TRUE (logged ("Mode switch verified - system ready for measurement"));
    EXPECT_TRUE (logged ("Channel measurement started successfully"));
    EXPECT_EQ (manager->getMasterCallback().getMode(), WizardAudioCallback::Measurement);
    EXPECT_EQ (onMessageThread ([this] { return measurements->getCurrentOutputChannel(); }), 0);

    ASSERT_TRUE (waitUntil ([this] {
        call ([this] { measurements->pollCompletion(); });
        return std::find (status.calls.begin(), status.calls.end(), "completed 0") != status.calls.end();
    }, 120000));
    EXPECT_EQ (status.calls.front(), "started 0");
    juce::AudioBuffer<float> recording;
    call ([&] { recording = measurements->getProcessor().getRecording(); });
    ASSERT_EQ (recording.getNumSamples(), 716800) << "one take of the single-sweep row at 48 kHz";
    // The room has no noise: the recording is the take through the path, shifted by the
    // room's round trip (the air, both latencies and the block the input lags).
    const auto heard = throughTheRoom (generateTakeFromProfile (*singleSweepProfileForRate (48000)).samples,
                                       world->roundTrip (loudspeakerPath()).totalFrames);
    double worst = 0.0;
    for (int i = 0; i < recording.getNumSamples(); ++i)
        worst = std::max (worst, (double) std::abs (recording.getSample (0, i) - heard[(size_t) i]));
    EXPECT_LT (worst, 1e-6);
    EXPECT_TRUE (logged ("=== SANITY CHECK PASSED ==="));
    EXPECT_TRUE (onMessageThread ([this] { return measurements->lastChecks().sanity.passed(); }));

    call ([this] { measurements->switchToMonitoringMode(); });
    EXPECT_EQ (manager->getMasterCallback().getMode(), WizardAudioCallback::Monitoring);
    EXPECT_TRUE (logged ("Monitoring mode activated"));
}

TEST_F (MeasurementManagerTest, ANegativeChannelIsRefusedAfterTheValidation)
{
    openAndCreate();
    EXPECT_FALSE (start (-1));
    const auto lines = loggedLines();
    EXPECT_LT (indexOf (lines, "=== VALIDATION PASSED ==="), indexOf (lines, "MeasurementManager error: Invalid output channel index: -1"));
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
        const auto from = loggedLines().size();
        call ([&] { s.before (*measurements); });
        ASSERT_TRUE (start (0));
        EXPECT_TRUE (contains (linesFrom (from), s.expected));
        stop();
        EXPECT_TRUE (contains (linesFrom (from), "Stopping measurement"));
    }
    EXPECT_EQ (onMessageThread ([this] { return measurements->getSessionTotalSamples(); }), 716800);
}

TEST_F (MeasurementManagerTest, AFrozenEarlierRowPinsTheSessionToItsTable)
{
    openAndCreate (96000.0);
    call ([this] {
        measurements->setMultiTakeSessionMode (true);
        measurements->freezeMultiTakeProfile (&earlierMultiTakeTable[3]);
    });
    EXPECT_TRUE (logged ("Multi-take profile FROZEN: 96000 Hz, start 48000, end 193162, sweep 524288, total 765450"));
    ASSERT_TRUE (start (1, 2));
    const auto counts = onMessageThread ([this] {
        return std::vector<std::int64_t> { measurements->getSessionPreRollSamples(), measurements->getSessionSweepSamples(),
                                           measurements->getSessionPostRollSamples(), measurements->getSessionTotalSamples() };
    });
    EXPECT_EQ (counts, (std::vector<std::int64_t> { 48000, 524288, 193162, 765450 }));
    EXPECT_EQ (onMessageThread ([this] { return measurements->getProcessor().getRenderLength(); }), 2 * 765450) << "two takes";
}

TEST_F (MeasurementManagerTest, ADeviceThatStoppedFailsTheSwitchAndAbortsTheCapture)
{
    openAndCreate();
    world->stop (interfaceUid);
    ASSERT_TRUE (waitUntil ([this] {
        return ! onMessageThread ([this] { return manager->getJuceDeviceManager().getCurrentAudioDevice()->isPlaying(); });
    }));
    EXPECT_FALSE (start (0));
    const auto lines = loggedLines();
    EXPECT_TRUE (contains (lines, "Open: YES"));
    EXPECT_TRUE (contains (lines, "Playing: NO"));
    EXPECT_TRUE (contains (lines, "Post-switch verification:"));
    EXPECT_LT (indexOf (lines, "Mode switch failed - device stopped"),
               indexOf (lines, "Aborting measurement (error path - no stopped callback)"));
    EXPECT_TRUE (contains (lines, "MeasurementManager error: Failed to switch to measurement mode"));
    EXPECT_EQ (status.calls.back(), "error Failed to switch to measurement mode");
    EXPECT_FALSE (onMessageThread ([this] { return measurements->getProcessor().isMeasuring(); }));
    EXPECT_EQ (onMessageThread ([this] { return measurements->getCurrentOutputChannel(); }), -1);
}

//==============================================================================
GeoSweepSpec highBand (double rate)
{
    GeoSweepSpec spec;
    spec.kind = 0;
    spec.fStart = 5000.0;
    spec.fEnd = 48000.0;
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
    source.resetPosition();
    source.getNextAudioBlock (juce::AudioSourceChannelInfo (&buffer, 0, total));
    return { buffer.getReadPointer (0), buffer.getReadPointer (0) + total };
}

TEST (GeoSweepGeneration, BandLimitsAndTiming)
{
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
        EXPECT_EQ (m.totalSamples, (std::int64_t) (c.spec.preSilenceSeconds * c.rate) + c.spec.sweepSamples
                                       + (std::int64_t) (c.spec.postSilenceSeconds * c.rate));
    }
}

TEST_F (MeasurementManagerTest, AGeoCaptureOfThreeTakesRecordsTwoThroughTheRoom)
{
    openAndCreate();
    bool started = false;
    call ([&] { started = measurements->startGeoChannelMeasurement (0, highBand (48000.0), 3, 1.0f); });
    ASSERT_TRUE (started);
    EXPECT_TRUE (logged ("Starting GEO measurement on channel 0 at sample rate 48000 Hz (multi-take, 2 takes)"));
    EXPECT_TRUE (logged ("Mode switch verified - system ready for measurement"));
    EXPECT_TRUE (logged ("Geo channel measurement started successfully"));
    EXPECT_TRUE (onMessageThread ([this] { return measurements->getProcessor().isGeoMeasurement(); }));

    ASSERT_TRUE (waitUntil ([this] {
        call ([this] { measurements->pollCompletion(); });
        return std::find (status.calls.begin(), status.calls.end(), "completed 0") != status.calls.end();
    }, 120000));
    juce::AudioBuffer<float> recording;
    call ([&] { recording = measurements->getProcessor().getRecording(); });

    const auto take = playedTake (*MeasurementManager::generateCustomGeoSweep (highBand (48000.0), nullptr, nullptr, 48000.0));
    std::vector<float> twoTakes (take);
    twoTakes.insert (twoTakes.end(), take.begin(), take.end());
    ASSERT_EQ (recording.getNumSamples(), (int) twoTakes.size());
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
    const Case cases[] = {
        { "no sweep samples on channel 2", 2, noSamples, "error Failed to generate geo sweep (ch 2)" },
        { "a negative channel", -1, highBand (48000.0), "error Invalid geo output channel index: -1" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        status.calls.clear();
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
    std::unique_ptr<juce::AudioFormatReader> reader (juce::WavAudioFormat().createReaderFor (target.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->sampleRate, 48000.0);
    EXPECT_EQ (reader->lengthInSamples, 480);
    EXPECT_TRUE (status.calls.empty());
    const auto bytesOf = [] (const juce::File& file) {
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        return bytes;
    };
    const auto written = bytesOf (target);

    const auto unwritable = target.getChildFile ("inside-a-file.wav");
    struct Case
    {
        juce::File file;
        juce::AudioBuffer<float> recording;
        juce::String error;
    };
    const Case cases[] = {
        { target, juce::AudioBuffer<float> (2, 480), "Recording must be mono (mic only) for export" },
        { target, juce::AudioBuffer<float> (1, 0), "Recording is empty" },
        { unwritable, mono, "Could not create output file: " + unwritable.getFullPathName() },
    };
    for (const auto& c : cases)
    {
        status.calls.clear();
        EXPECT_FALSE (measurements->exportRecording (c.file, c.recording, description)) << c.error;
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
    EXPECT_TRUE (linesFrom (from).empty());
}
} // namespace
} // namespace RezovErizo::Wizard
