// A nearfield row recorded through "recordGeoPosition" with the real device layer and the real
// capture engine on the simulated interface room in paced time: one device at 48 kHz,
// multi-take, headroom -20 dB and a 6 dB limit; three loudspeakers reach the microphone over
// flat paths at +18, +6 and +2 dB with their own delays. The row is parked at loudspeaker 1.

#include "room_controller_fixture.h"

#include "support/standard_rooms.h"
#include "support/wait_until.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/session_files/session_files.h"
#include "wizard/capture_flow/geo_row_remeasure_shadow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <mutex>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Probe = ControllerProbe;
using ::testing::ElementsAre;

class GeoRowRoomTest : public RoomControllerTest
{
protected:
    void SetUp() override
    {
        std::vector<Platform::Audio::RoomPath> paths;
        const struct
        {
            int channel, delay;
            float gainDb;
        } speakers[] = { { 0, 180, 6.0f }, { 1, 40, 18.0f }, { 2, 260, 2.0f } };
        for (const auto& s : speakers)
        {
            auto path = loudspeakerPath(); // the interface's output to its input 0
            path.impulseResponse = { 1.0f }; // flat: one tap of the path's gain at its delay
            path.outputChannel = s.channel;
            path.delayFrames = s.delay;
            path.gain = std::pow (10.0f, s.gainDb / 20.0f);
            paths.push_back (path);
        }
        auto device = studioInterface();
        device.outputChannels = 3;
        installRoom (std::make_shared<Platform::Audio::SimulatedWorld> (
            std::vector { device },
            Platform::Audio::RoomDescription { paths, { { interfaceUid, 0, 1.0e-5f, 7 } } },
            Platform::Audio::SimulatedTime::paced));
    }

    bool logged (const juce::String& line) const
    {
        for (const auto& entry : logger.snapshot().lines)
            if (entry.message == line)
                return true;
        return false;
    }

    juce::String geoLines() const
    {
        juce::String lines;
        for (const auto& entry : logger.snapshot().lines)
            if (entry.message.containsIgnoreCase ("geo"))
                lines << entry.message << "\n";
        return lines;
    }
};

TEST_F (GeoRowRoomTest, ARowParkedAtOneRecordsEveryLoudspeakerAndReportsItsArrivals)
{
    openAt (48000.0, 3);
    onController ([] (WebWizardController& ctl) {
        auto options = ctl.buildOptions();
        options.getNativeFunctions().at (juce::Identifier ("recordGeoPosition")) ({ 1, 50.0, 6.0 }, [] (juce::var) {});
    });
    ASSERT_TRUE (waitUntil ([&] { return ! events ("onGeoPositionRecorded").empty() || ! events ("onSweepAborted").empty(); }, 600000))
        << geoLines();
    ASSERT_EQ (events ("onGeoPositionRecorded").size(), 1u) << geoLines();

    EXPECT_TRUE (logged ("WebWizard: geo play 1/3 parked=1 out=1 hf")) << geoLines();
    EXPECT_TRUE (logged ("Generating custom geo sweep: 5000.0Hz -> 24000.0Hz, 16800 samples @ 48000 Hz"));
    EXPECT_TRUE (events ("onGeoLevelOutOfRange").empty());
    // Each cross play's single-take probe at +3 dB sets its trim, then its takes are gathered:
    // loudspeaker 0 comes into the band at +6, loudspeaker 2 stays under it at its ceiling.
    const auto probe = [] (int out, const char* peak) {
        return juce::String::fromUTF8 ("WebWizard: geo auto-trim out ") + juce::String (out) + " probe peaked " + peak
               + juce::String::fromUTF8 (" dBFS \xe2\x80\x94 trim +3.0 -> +6.0 dB, re-sweeping at 2 takes (probe capture discarded; level decision now runs post-certify)");
    };
    EXPECT_TRUE (logged (probe (0, "-20.0"))) << geoLines();
    EXPECT_TRUE (logged (probe (2, "-24.0"))) << geoLines();
    EXPECT_TRUE (logged (juce::String::fromUTF8 ("WebWizard: geo auto-trim out 2 saturated at +6.0 dB (peak -21.0 dBFS, still below the band) "
                                                 "\xe2\x80\x94 accepting this capture, no further retries")))
        << geoLines();
    EXPECT_FALSE (geoLines().contains ("WebWizard: geo auto-trim out 0 saturated")) << geoLines();
    EXPECT_FALSE (geoLines().contains ("WebWizard: geo auto-trim out 0 sweep ")) << geoLines();
    onController ([] (WebWizardController& ctl) {
        // The next row's seeds: the band's target -12 dBFS over each play's peak at its +6 dB.
        const auto& suggested = Probe::geoCapture (ctl).geoLastRowSuggestedTrimDb;
        ASSERT_EQ (suggested.size(), 3u);
        EXPECT_NEAR (suggested[0], 11.0, 0.1);
        EXPECT_NEAR (suggested[2], 15.0, 0.1);
        EXPECT_TRUE (std::isnan (suggested[1])); // the parked play suggests nothing
    });
    const auto recorded = events ("onGeoPositionRecorded")[0];
    EXPECT_EQ ((int) recorded["parkedChannel"], 1);
    EXPECT_EQ ((int) recorded["playsRecorded"], 3);
    ASSERT_TRUE (recorded["playedChannels"].isArray());
    EXPECT_THAT (std::vector<int> ({ (int) recorded["playedChannels"][0], (int) recorded["playedChannels"][1], (int) recorded["playedChannels"][2] }),
                 ElementsAre (1, 0, 2));
    EXPECT_EQ (events ("onMeasurementProgress").back(), juce::var (100));

    // Each play's capture: mono 32-bit float at 48 kHz in the session's Geo folder.
    onController ([&] (WebWizardController& ctl) {
        const auto& files = Probe::sessionFiles (ctl).geoCaptureFiles;
        ASSERT_EQ (files.size(), 3) << geoLines();
        juce::WavAudioFormat wav;
        for (const auto& entry : files)
        {
            const juce::File file (entry.path);
            EXPECT_EQ (file.getFileName(), juce::String::formatted ("001%03d.wav", entry.channel));
            EXPECT_FALSE (entry.held);
            std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
            ASSERT_NE (reader, nullptr) << entry.path;
            EXPECT_EQ (reader->numChannels, 1u);
            EXPECT_EQ (reader->sampleRate, 48000.0);
            EXPECT_EQ (reader->bitsPerSample, 32u);
            EXPECT_TRUE (reader->usesFloatingPointData);
            // Each file peaks, to a tenth of a dB, where its play was kept: the parked one where its
            // first sweep passed the level gate (-11.0 dBFS), the cross ones at their +6 dB.
            const std::map<int, double> peakOf { { 1, -11.0 }, { 0, -17.0 }, { 2, -21.0 } };
            juce::AudioBuffer<float> samples (1, (int) reader->lengthInSamples);
            reader->read (&samples, 0, samples.getNumSamples(), 0, true, false);
            EXPECT_NEAR (20.0 * std::log10 (samples.getMagnitude (0, 0, samples.getNumSamples())), peakOf.at (entry.channel), 0.1)
                << entry.path;
        }
        int cross = 0;
        for (const auto& record : Probe::sessionFiles (ctl).geoCaptures)
        {
            EXPECT_EQ (record.row, 1);
            EXPECT_EQ (record.autoTrimCapDb, record.outputChannel == 1 ? -1.0 : 6.0);
            EXPECT_EQ (record.autoTrimDb, record.outputChannel == 1 ? 0.0 : 6.0); // both cross paths are quiet enough to need +6
            EXPECT_TRUE (record.isMultiTake);
            EXPECT_EQ (record.takesCaptured, 2); // certified at two takes, the parked play from its first sweep
            cross += record.outputChannel != 1 ? 1 : 0;
        }
        EXPECT_EQ (cross, 2);
    });

    // The arrivals of the row: one per analysed play, no loopback ping.
    const auto arrivals = events ("onGeoArrivals");
    ASSERT_EQ (arrivals.size(), 1u) << geoLines();
    EXPECT_EQ ((int) arrivals[0]["parkedChannel"], 1);
    EXPECT_TRUE (arrivals[0]["loopback_ping_samples"].isVoid());
    ASSERT_TRUE (arrivals[0]["arrivals"].isArray());
    EXPECT_EQ (arrivals[0]["arrivals"].size(), 3) << geoLines();
    // Each loudspeaker arrives after the parked one by the difference of their path delays.
    std::map<int, double> arrivalOf;
    for (const auto& a : *arrivals[0]["arrivals"].getArray())
        arrivalOf[(int) a["out_ch"]] = (double) a["arrival_samples"];
    ASSERT_EQ (arrivalOf.size(), 3u);
    EXPECT_NEAR (arrivalOf[0] - arrivalOf[1], 180.0 - 40.0, 1.0);
    EXPECT_NEAR (arrivalOf[2] - arrivalOf[1], 260.0 - 40.0, 1.0);
}
TEST_F (GeoRowRoomTest, ASecondRowAtTheSameParkIsSeededAndReplacesTheFirstOnlyAtItsEnd)
{
    openAt (48000.0, 3);
    const auto record = [this] (bool seed) {
        const auto before = events ("onGeoPositionRecorded").size();
        onController ([seed] (WebWizardController& ctl) {
            auto options = ctl.buildOptions();
            options.getNativeFunctions().at (juce::Identifier ("recordGeoPosition")) ({ 1, 50.0, 6.0, seed }, [] (juce::var) {});
        });
        return waitUntil ([&] { return events ("onGeoPositionRecorded").size() > before || ! events ("onSweepAborted").empty(); }, 600000);
    };
    ASSERT_TRUE (record (false)) << geoLines();
    juce::uint64 firstFile = 0;
    onController ([&] (WebWizardController& ctl) { firstFile = Probe::geoCaptureFile (ctl, 1, 0, false).getFileIdentifier(); });
    ASSERT_TRUE (record (true)) << geoLines();
    ASSERT_EQ (events ("onGeoPositionRecorded").size(), 2u) << geoLines();

    EXPECT_TRUE (geoLines().contains (" seeded_from_last_row=2")) << geoLines();
    for (const char* shadow : { "/Geo/001001_new1.wav", "/Geo/001000_new1.wav", "/Geo/001002_new1.wav" })
        EXPECT_TRUE (geoLines().contains (shadow)) << shadow; // written under the shadow name first
    EXPECT_TRUE (geoLines().contains (juce::String::fromUTF8 ("WebWizard: GEO re-measure of parked=1 \xe2\x80\x94 snapshotted 3 manifest row(s), 3 upload(s)")))
        << geoLines();
    EXPECT_TRUE (logged (juce::String::fromUTF8 ("WebWizard: GEO re-measure of parked=1 completed \xe2\x80\x94 previous capture replaced"))) << geoLines();
    onController ([&] (WebWizardController& ctl) {
        const auto& files = Probe::sessionFiles (ctl).geoCaptureFiles;
        ASSERT_EQ (files.size(), 3);
        for (const auto& entry : files)
        {
            EXPECT_EQ (juce::File (entry.path).getFileName(), juce::String::formatted ("001%03d.wav", entry.channel));
            EXPECT_FALSE (Probe::geoCaptureFile (ctl, 1, entry.channel, true).exists()); // the shadow was moved over it
        }
        EXPECT_EQ (Probe::geoShadowGeneration (ctl), 1);
        // The promoted file is the new capture renamed over the old one, not the old file.
        EXPECT_NE (Probe::geoCaptureFile (ctl, 1, 0, false).getFileIdentifier(), firstFile);
        EXPECT_EQ (Probe::sessionFiles (ctl).geoCaptures.size(), 3);
    });
}

/** A row parked at the only loudspeaker of a two-device pair: a USB microphone "In" whose clock
    runs 50 ppm fast and an interface "Out". */
class GeoPairRowTest : public RoomControllerTest
{
protected:
    void SetUp() override
    {
        auto in = simulatedDevice ("In", 2, 0), out = simulatedDevice ("Out", 0, 2);
        in.driftPpm = 50.0;
        Platform::Audio::RoomPath path;
        path.outputUid = out.uid;
        path.inputUid = in.uid;
        path.impulseResponse = { 0.9f, 0.3f, -0.2f, 0.1f };
        path.delayFrames = 60;
        path.gain = 3.0f; // the first sweep lands in the pair's green zone
        installPairRoom ({ in, out }, Platform::Audio::RoomDescription { { path }, { { in.uid, 0, 1.0e-5f, 7 } } });
    }

    juce::String webWizardLines() const
    {
        juce::String lines;
        for (const auto& entry : logger.snapshot().lines)
            if (entry.message.startsWith ("WebWizard") || entry.message.startsWith ("Two-stream"))
                lines << entry.message << "\n";
        return lines;
    }
};

TEST_F (GeoPairRowTest, ThePairsRowArrivalsCarryItsClockAlignmentAsAPositionsDo)
{
    openPairAndPassItsClockGate ("In", "Out", 1);
    if (HasFatalFailure())
        return;
    onController ([] (WebWizardController& ctl) {
        auto options = ctl.buildOptions();
        options.getNativeFunctions().at (juce::Identifier ("recordGeoPosition")) ({ 0, 50.0, 6.0 }, [] (juce::var) {});
    });
    ASSERT_TRUE (waitUntil ([&] { return ! events ("onGeoPositionRecorded").empty() || ! events ("onSweepAborted").empty(); }, 300000));
    ASSERT_EQ (events ("onGeoPositionRecorded").size(), 1u) << webWizardLines();

    const auto arrivals = events ("onGeoArrivals");
    ASSERT_EQ (arrivals.size(), 1u);
    const auto& row = arrivals[0];
    const auto json = juce::JSON::toString (row);
    EXPECT_FALSE ((bool) row["single_clock"]) << json;
    // The session's clock map, and the verdict on the row's captures: each cut on one verified
    // clock of this epoch, the long baseline's.
    const auto& clockMap = row["clock_map"];
    ASSERT_TRUE (clockMap.isObject()) << json;
    EXPECT_NEAR (((double) clockMap["r"] - 1.0) * 1.0e6, 50.0, 2.0) << json;
    EXPECT_TRUE ((bool) row["aligned_clock"]) << json;
    EXPECT_EQ (row["aligned_reason"].toString(), "ok") << json;
    EXPECT_EQ (clockMap["cut_method"].toString(), "clock") << json;
    EXPECT_EQ ((int) clockMap["cut_steps"], 0) << json;
    EXPECT_GT ((int) clockMap["cut_n"], 10) << json;
    EXPECT_TRUE ((bool) clockMap["cut_step_test_ran"]) << json;
    EXPECT_EQ (clockMap["cut_source"].toString(), "long_baseline") << json;
    EXPECT_TRUE (clockMap["cut_sigma_row_frames"].isDouble()) << json;

    // The row's capture record holds its drift and the clock-map entries the verdict read.
    onController ([] (WebWizardController& ctl) {
        const auto& captures = Probe::sessionFiles (ctl).geoCaptures;
        ASSERT_EQ (captures.size(), 1);
        EXPECT_TRUE (captures[0].hasDrift);
        EXPECT_NEAR (captures[0].driftPpm, 50.0, 2.0);
        ASSERT_TRUE (captures[0].multiTakeInfo["clock_map"].isArray());
        EXPECT_FALSE (captures[0].multiTakeInfo["clock_map"].getArray()->isEmpty());
    });
}
} // namespace
} // namespace RezovErizo::Testing
