// Live localization end to end: the controller on the wizard's device manager, playing its
// probes into a simulated room and locating the microphone from what the room returns.

#include "localization_room_fixture.h"

#include "support/realtime_guard.h"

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
        openRoom (room);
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

TEST_F (LocalizationInRoomTest, ALongerPeriodWaitsLongerForTheAnchorsToSettle)
{
    // L = 65536 at 48 kHz spans 35 passes: 37 counted settle passes and one more.
    LocalizationRoom room;
    room.speakers = Testing::standardLocalizationSpeakers();
    room.microphone = { -0.3, 0.5, 1.0 };
    openRoom (room);
    auto params = recordedRequest (room);
    params.periodOrder = 16;
    ASSERT_TRUE (start (params));
    world->advanceBy (1.5);
    ASSERT_TRUE (runUntilSolutions (1));
    const auto folder = controller->getRecordingFolder();
    stop();
    int settle = 0;
    for (const auto& line : passLines (folder))
    {
        if (line.hasProperty ("slots"))
            break;
        if (line["st"] == juce::var ("settle"))
        {
            EXPECT_EQ (static_cast<int> (line.getProperty ("settle", 0)), std::max (0, 37 - settle));
            ++settle;
        }
    }
    EXPECT_EQ (settle, 38);
}

TEST_F (LocalizationInRoomTest, AnInputDeviceRunningFastOfTheOutputStillLocates)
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

namespace
{
/** The analysis loop's guards, driven by what the room plays back. */
class LocalizationLoopInRoomTest : public Testing::LocalizationRoomTest
{
protected:
    LocalizationRoom standardRoom (RoomPoint microphone = { 0.2, 0.3, 1.0 })
    {
        LocalizationRoom room;
        room.speakers = Testing::standardLocalizationSpeakers();
        room.microphone = microphone;
        return room;
    }

    /** Lines of the recording so far that carry key. */
    int linesWith (const juce::Identifier& key)
    {
        const auto lines = passLines (controller->getRecordingFolder());
        return static_cast<int> (std::count_if (lines.begin(), lines.end(), [&] (const juce::var& l) { return l.hasProperty (key); }));
    }
};

TEST_F (LocalizationLoopInRoomTest, PersistentClippingKicksTheExcitationDownToTheFloor)
{
    // A microphone 2 cm from a loudspeaker playing at full scale clips at every level.
    auto room = standardRoom ({ -1.5, 2.48, 1.0 });
    openRoom (room);
    auto params = recordedRequest (room);
    params.amplitude = 1.0f;
    ASSERT_TRUE (start (params));
    const juce::String floorLine = "LocalizationController: clipping persists at the backoff floor (-30 dB)";
    ASSERT_TRUE (runUntil ([&] { return logged (floorLine); }, 20.0));
    EXPECT_TRUE (logged ("LocalizationController: clip backoff kick to -10.0 dB ("));
    EXPECT_TRUE (logged ("LocalizationController: clip backoff kick to -20.0 dB ("));
    EXPECT_TRUE (logged ("LocalizationController: clip backoff kick to -30.0 dB ("));
    EXPECT_EQ (countLogged ("LocalizationController: clip backoff kick to "), 3) << "one kick per level, each after its hold";
    world->advanceBy (1.0);
    EXPECT_EQ (countLogged (floorLine), 1);
    EXPECT_NEAR (controller->getSignalSource().getMasterGainApplied(), 0.0316228f, 1e-5f);
    EXPECT_EQ (controller->getBackoffDb(), -30.0);
    const auto folder = controller->getRecordingFolder();
    stop();

    // The first kick's pass: frozen, held, at -10 dB.
    const auto lines = passLines (folder);
    const auto kick = std::find_if (lines.begin(), lines.end(), [] (const juce::var& l) {
        return l.hasProperty ("backoff") && static_cast<double> (l["backoff"]) < 0.0;
    });
    ASSERT_NE (kick, lines.end());
    EXPECT_EQ (static_cast<double> ((*kick)["backoff"]), -10.0);
    EXPECT_TRUE (static_cast<bool> ((*kick)["hold"]));
    EXPECT_TRUE (static_cast<bool> ((*kick)["frozen"]));
    EXPECT_GT (static_cast<int> ((*kick)["clip"]["n"]), 0);
}

TEST_F (LocalizationLoopInRoomTest, APeakWithinOneKickOfFullScaleRestsTheBackoff)
{
    // 30 cm from a loudspeaker: the window clips at full level, and one kick down its peak is
    // still above 0.313, so the level rests at -10 dB instead of returning.
    auto room = standardRoom ({ -1.5, 2.2, 1.0 });
    openRoom (room);
    auto params = recordedRequest (room);
    params.amplitude = 0.45f;
    ASSERT_TRUE (start (params));
    const juce::String resting = "LocalizationController: clip backoff resting at -10.0 dB - the window peak (";
    ASSERT_TRUE (runUntil ([&] { return logged (resting); }, 20.0));
    world->advanceBy (0.5);
    EXPECT_EQ (countLogged (resting), 1);
    EXPECT_EQ (countLogged ("LocalizationController: clip backoff kick to "), 1);
    EXPECT_EQ (controller->getBackoffDb(), -10.0);
    const auto folder = controller->getRecordingFolder();
    stop();
    const auto lines = passLines (folder);
    const auto rest = std::find_if (lines.begin(), lines.end(), [] (const juce::var& l) { return l["clip"].hasProperty ("hys"); });
    ASSERT_NE (rest, lines.end());
    EXPECT_FALSE (static_cast<bool> ((*rest)["frozen"]));
    EXPECT_GE (static_cast<double> ((*rest)["clip"]["max"]), 0.3130655);
    EXPECT_LT (static_cast<double> ((*rest)["clip"]["max"]), 0.99);
}

TEST_F (LocalizationLoopInRoomTest, ArrivalsPastTheFlightBoundAreLateAndLeaveTooFewSlots)
{
    // Compensation armed with taus of 0: nothing is shifted, so every arrival keeps the
    // chain's latency (about 24 ms here) and lands past the 20 ms bound plus its 3.5 ms
    // allowance.
    auto room = standardRoom();
    openRoom (room);
    auto params = recordedRequest (room);
    params.tauCurrent = true;
    params.taus = { 0.0, 0.0, 0.0, 0.0 };
    ASSERT_TRUE (start (params));
    ASSERT_TRUE (controller->isCompensationArmed());
    world->advanceBy (0.5);
    ASSERT_TRUE (runUntil ([&] { return linesWith ("slots") >= 3; }, 10.0));
    EXPECT_EQ (solutionCount(), 0);
    const auto lines = passLines (controller->getRecordingFolder());
    const auto analysed = std::find_if (lines.begin(), lines.end(), [] (const juce::var& l) { return l.hasProperty ("slots"); });
    ASSERT_NE (analysed, lines.end());
    EXPECT_EQ (juce::JSON::toString ((*analysed)["bz"], true), "[0, 1, 2, 3]");
    EXPECT_TRUE (static_cast<bool> ((*analysed)["d2"]));
    EXPECT_FALSE ((*analysed).hasProperty ("sol"));
}

TEST_F (LocalizationLoopInRoomTest, AnchorsThatDisagreeWithholdEveryPass)
{
    struct Case
    {
        const char* name;
        double driftPerSecond;
        bool published;
    };
    // Loopback 1000 against device clock 1700: 700 apart; the gate slack is 584 samples, so
    // they disagree unless the drift the older reading may have gathered covers the rest.
    const Case cases[] = { { "no drift allowance", 0.0, false }, { "a large drift allowance", 1000.0, true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto disagree = "LocalizationController: the two stream anchors DISAGREE - loopback 1000 vs device clock 1700 samples, 700 apart against a threshold of ";
        const int disagreedBefore = countLogged (disagree);
        auto room = standardRoom();
        openRoom (room);
        const double now = juce::Time::getMillisecondCounterHiRes();
        controller->armLoopbackAnchor (1000, 0, now - 2000.0);
        controller->armClockSyncAnchor (1700, juce::Time::currentTimeMillis(), false, now - 2000.0);
        controller->driftSlackPerSecond = c.driftPerSecond;
        auto params = recordedRequest (room);
        ASSERT_TRUE (start (params));
        world->advanceBy (0.5);
        ASSERT_TRUE (runUntil ([&] { return linesWith ("slots") >= 5; }, 10.0));
        EXPECT_EQ (solutionCount() > 0, c.published);
        EXPECT_EQ (countLogged (disagree) - disagreedBefore, c.published ? 0 : 1) << "logged once per run";
        const auto lines = passLines (controller->getRecordingFolder());
        const auto analysed = std::find_if (lines.begin(), lines.end(), [] (const juce::var& l) { return l.hasProperty ("slots"); });
        ASSERT_NE (analysed, lines.end());
        EXPECT_EQ (static_cast<int> ((*analysed)["lo"]), 1000);
        EXPECT_EQ ((*analysed).hasProperty ("ck"), ! c.published) << "the clock anchor is recorded when it disagrees";
        EXPECT_EQ ((*analysed).hasProperty ("sol"), c.published);
        TearDown();
    }
}

TEST_F (LocalizationLoopInRoomTest, AStreamRestartMakesTheLawInertOrEndsAStrictRun)
{
    for (const bool strict : { false, true })
    {
        SCOPED_TRACE (strict ? "strict absolute" : "relative");
        const juce::String restarted = "LocalizationController: the audio stream restarted mid-run";
        const int restartsBefore = countLogged (restarted);
        auto room = standardRoom();
        openRoom (room);
        auto params = recordedRequest (room);
        if (strict)
        {
            params.absolute = true;
            for (std::size_t k = 0; k < room.speakers.size(); ++k)
                params.taus.push_back (room.directDelaySamples (k) / room.sampleRate);
        }
        ASSERT_TRUE (start (params));
        world->advanceBy (0.5);
        ASSERT_TRUE (runUntil ([&] { return linesWith ("slots") >= 2; }, 10.0));
        const auto epochBefore = controller->getStartEpoch();
        world->restartStream (room.outputUid);
        const juce::String inert = "LocalizationController: the audio stream restarted mid-run (epoch " + juce::String (epochBefore) + " -> "
                                 + juce::String (epochBefore + 1) + ") - the gain law is INERT";
        ASSERT_TRUE (runUntil ([&] { return logged (inert); }, 10.0));
        if (strict)
        {
            ASSERT_TRUE (Testing::waitUntil ([&] { return ! controller->isThreadRunning(); }, 20000));
            EXPECT_TRUE (controller->hasEpochBreak());
            EXPECT_TRUE (controller->isRunning()) << "the wizard's timer stops the run";
            EXPECT_EQ (linesWith ("ev"), 2); // law_inert_epoch, epoch_break
        }
        else
        {
            ASSERT_TRUE (runUntil ([&] { return linesWith ("li") >= 3; }, 10.0));
            EXPECT_TRUE (controller->isThreadRunning());
            EXPECT_FALSE (controller->hasEpochBreak());
        }
        const auto lines = passLines (controller->getRecordingFolder());
        const auto event = std::find_if (lines.begin(), lines.end(), [] (const juce::var& l) { return l["ev"] == juce::var ("law_inert_epoch"); });
        ASSERT_NE (event, lines.end());
        EXPECT_EQ (static_cast<int> ((*event)["epoch_from"]), static_cast<int> (epochBefore));
        if (strict)
            EXPECT_EQ (lines.back()["ev"], juce::var ("epoch_break"));
        EXPECT_EQ (countLogged (restarted) - restartsBefore, 1);
        stop();
        TearDown();
    }
}

TEST_F (LocalizationLoopInRoomTest, TheProbesAndTheMicrophoneFeedRunWithoutAllocating)
{
    auto room = standardRoom();
    openRoom (room);
    ASSERT_TRUE (start (request (room, true, 2)));
    world->advanceBy (0.2);
    // Blocks as the device delivers them, on this thread: the mixer, the probe render, the
    // play-anchor stamp and the microphone ring.
    juce::AudioBuffer<float> in (2, 512), out (8, 512);
    in.clear();
    const auto counts = Testing::countRealtimeViolations ([&] {
        for (int i = 0; i < 16; ++i)
            manager->getMasterCallback().audioDeviceIOCallbackWithContext (in.getArrayOfReadPointers(), 2, out.getArrayOfWritePointers(), 8,
                                                                          512, {});
    });
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.frees, 0);
    EXPECT_GT (out.getMagnitude (0, 0, 512), 0.0f) << "the probes play";
}
} // namespace
