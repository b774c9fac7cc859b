// Live localization end to end: the controller on the wizard's device manager, playing its
// probes into a simulated room and locating the microphone from what the room returns.

#include "localization_room_fixture.h"

#include <gmock/gmock.h>

#include <cmath>

namespace
{
using namespace RezovErizo;
using Testing::LocalizationRoom;
using Testing::RoomPoint;

struct Spot
{
    const char* name;
    RoomPoint microphone;
};

class LocalizationInRoomTest : public Testing::LocalizationRoomTest
{
protected:
    /** Locates the microphone of the room and returns the error of the settled solution (m). */
    double locate (LocalizationRoom room, bool zadoffChu, int dims, bool record = false)
    {
        open (Testing::singleDeviceRoom (room), "Room Interface", "Room Interface");
        auto params = request (room, zadoffChu, dims);
        params.recordDiagnostics = record;
        if (! start (params))
        {
            ADD_FAILURE() << "the run did not start";
            return 1e9;
        }
        world->advanceBy (0.5);
        if (! runUntilSolutions (12))
        {
            ADD_FAILURE() << "no settled solution";
            return 1e9;
        }
        Wizard::LocalizationController::Solution solution;
        int count = 0;
        EXPECT_TRUE (controller->readSolution (solution, count));
        const RoomPoint found { solution.x, solution.y, dims == 2 ? room.microphone[2] : solution.z };
        return Testing::distanceBetween (found, room.microphone);
    }
};

TEST_F (LocalizationInRoomTest, FourSpeakersInAPlaneLocateTheMicrophone)
{
    const Spot spots[] = {
        { "centre", { 0.0, 0.0, 1.0 } },
        { "front left", { -0.7, 1.2, 1.0 } },
        { "front right", { 0.9, 0.8, 1.0 } },
        { "back left", { -1.0, -0.6, 1.0 } },
        { "back right", { 0.5, -0.9, 1.0 } },
    };
    for (const bool zadoffChu : { false, true })
        for (const auto& spot : spots)
        {
            SCOPED_TRACE (std::string (zadoffChu ? "zc, " : "cyclic, ") + spot.name);
            LocalizationRoom room;
            room.speakers = Testing::standardLocalizationSpeakers();
            room.microphone = spot.microphone;
            EXPECT_LT (locate (room, zadoffChu, 2), zadoffChu ? 0.02 : 0.01);
            TearDown();
        }
}

TEST_F (LocalizationInRoomTest, SixSpeakersAtTwoHeightsLocateTheMicrophoneInThreeDimensions)
{
    const Spot spots[] = {
        { "low centre", { 0.0, 0.0, 0.9 } },
        { "high left", { -0.6, 0.7, 1.3 } },
        { "mid right", { 0.8, -0.4, 1.1 } },
    };
    for (const bool zadoffChu : { false, true })
        for (const auto& spot : spots)
        {
            SCOPED_TRACE (std::string (zadoffChu ? "zc, " : "cyclic, ") + spot.name);
            LocalizationRoom room;
            room.speakers = Testing::standardLocalizationSpeakers();
            room.speakers.push_back ({ -1.0, 1.0, 2.3 });
            room.speakers.push_back ({ 1.0, -0.5, 2.3 });
            room.microphone = spot.microphone;
            EXPECT_LT (locate (room, zadoffChu, 3), zadoffChu ? 0.02 : 0.01);
            TearDown();
        }
}

TEST_F (LocalizationInRoomTest, EdgeLagsFollowThePathDelaysAndTheRecordingHoldsTheRun)
{
    for (const bool zadoffChu : { false, true })
    {
        SCOPED_TRACE (zadoffChu ? "zc" : "cyclic");
        LocalizationRoom room;
        room.speakers = Testing::standardLocalizationSpeakers();
        room.microphone = { 0.3, 0.4, 1.0 };
        EXPECT_LT (locate (room, zadoffChu, 2, true), zadoffChu ? 0.02 : 0.01);
        const auto folder = controller->getRecordingFolder();
        ASSERT_TRUE (folder.isDirectory());
        stop();

        const auto lines = passLines (folder);
        ASSERT_FALSE (lines.empty());
        int analysed = 0, settle = 0;
        bool seenAnalysed = false;
        juce::int64 nextMic = -1;
        juce::int64 micSamples = 0;
        double worstSpread = 0.0;
        for (const auto& line : lines)
        {
            if (line.hasProperty ("mic"))
            {
                const auto mic = line["mic"];
                if (nextMic >= 0 && ! mic.hasProperty ("gap"))
                    EXPECT_EQ (static_cast<juce::int64> (mic["o"]), nextMic) << "recorded samples follow on";
                nextMic = static_cast<juce::int64> (mic["o"]) + static_cast<juce::int64> (mic["n"]);
                micSamples += static_cast<juce::int64> (mic["n"]);
            }
            if (line["st"] == juce::var ("settle") && ! seenAnalysed)
                ++settle;
            if (! line.hasProperty ("slots"))
                continue;
            seenAnalysed = true;
            ++analysed;
            // Edge lag minus path delay is the same for every strong slot, up to the
            // detector's resolution.
            double lo = 1e9, hi = -1e9;
            const auto* slots = line["slots"].getArray();
            ASSERT_EQ (slots->size(), 4);
            for (int k = 0; k < slots->size(); ++k)
            {
                const auto& slot = (*slots)[k];
                if (static_cast<int> (slot[3]) != 1)
                    continue;
                const double d = static_cast<double> (slot[0]) - room.directDelaySamples (static_cast<std::size_t> (k));
                lo = std::min (lo, d);
                hi = std::max (hi, d);
            }
            worstSpread = std::max (worstSpread, hi - lo);
        }
        EXPECT_GT (analysed, 0);
        EXPECT_EQ (settle, 13) << "twelve counted settle passes and one more before the first analysis";
        EXPECT_LE (worstSpread, zadoffChu ? 3.0 : 0.5);
        EXPECT_EQ (folder.getChildFile ("mic.f32").getSize(), micSamples * 4);

        const auto end = lines.back();
        EXPECT_EQ (end["ev"], juce::var ("end"));
        EXPECT_EQ (end["reason"], juce::var ("stop"));
        EXPECT_TRUE (end.hasProperty ("ramp_rederives"));
        TearDown();
    }
}

TEST_F (LocalizationInRoomTest, DISABLED_AnInputDeviceRunningFastOfTheOutputStillLocates)
{
    LocalizationRoom room;
    room.speakers = Testing::standardLocalizationSpeakers();
    room.microphone = { 0.4, 0.3, 1.0 };
    auto simulated = Testing::twoDeviceRoom (room, 50.0);
    open (simulated, "Room Mic", "Room Speakers", Manager::TwoStreamPair);
    ASSERT_TRUE (manager->isPairRunning());
    for (const bool zadoffChu : { false, true })
    {
        SCOPED_TRACE (zadoffChu ? "zc" : "cyclic");
        auto params = request (room, zadoffChu, 2);
        params.recordDiagnostics = true;
        ASSERT_TRUE (start (params));
        EXPECT_GT (controller->getPairMapTimerInterval(), 0);
        world->advanceBy (0.5);
        if (! runUntilSolutions (12, 8.0))
        {
            const auto lines = passLines (controller->getRecordingFolder());
            FAIL() << "no settled solution; last pass: " << (lines.empty() ? std::string() : juce::JSON::toString (lines.back(), true).toStdString());
        }
        Wizard::LocalizationController::Solution solution;
        int count = 0;
        ASSERT_TRUE (controller->readSolution (solution, count));
        EXPECT_LT (Testing::distanceBetween ({ solution.x, solution.y, 1.0 }, room.microphone), zadoffChu ? 0.02 : 0.01);
        stop();
    }
}
} // namespace
