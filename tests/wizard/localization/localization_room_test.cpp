// Live localization end to end: the controller on the wizard's device manager, playing its
// probes into a simulated room and locating the microphone from what the room returns.

#include "localization_room_fixture.h"

#include "support/realtime_guard.h"
#include "wizard/clock/monotonic_clock.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <optional>

namespace
{
using namespace RezovErizo;
using Testing::LocalizationRoom;
using Testing::RoomPoint;

// One microphone position of a table-driven test, in metres. The name goes into the SCOPED_TRACE
// text, so a failed bound tells which position and which scheme it came from.
struct Spot
{
    const char* name;
    RoomPoint microphone;
};

// Accuracy tests built on locate(), which opens a room, starts a run and reads its solution. It
// leaves the run and the room open so that a test can still read the recording. A test that loops
// over rooms therefore calls TearDown() itself before the next openRoom(). gtest calls TearDown()
// once more when the test ends, so it has to bear being called twice in a row.
class LocalizationInRoomTest : public Testing::LocalizationRoomTest
{
protected:
    /** Locates the microphone of the room and returns the error of the settled solution (m). */
    double locate (LocalizationRoom room, bool zadoffChu, int dims, bool record = false)
    {
        openRoom (room);
        auto params = request (room, zadoffChu, dims);
        params.recordDiagnostics = record;
        // The ASSERT_ macros need a function returning void, so a failure here is recorded with
        // ADD_FAILURE and 1e9 m is returned. That value breaks the caller's bound too, and the
        // loop goes on to its next room.
        if (! start (params))
        {
            ADD_FAILURE() << "the run did not start";
            return 1e9;
        }
        world->advanceBy (0.5);
        // The error is judged after twelve solutions have been counted, not on the first one
        // published.
        if (! runUntilSolutions (12))
        {
            ADD_FAILURE() << "no settled solution";
            return 1e9;
        }
        Wizard::LocalizationController::Solution solution;
        int count = 0;
        EXPECT_TRUE (controller->readSolution (solution, count));
        // A two-dimensional run does not solve for height, so the room's own z is filled in and
        // the error is purely horizontal. With dims 3 the solved z counts towards the distance.
        const RoomPoint found { solution.x, solution.y, dims == 2 ? room.microphone[2] : solution.z };
        return Testing::distanceBetween (found, room.microphone);
    }
};

// Ten runs: five positions at a height of 1 m, each with both probe schemes. The positions lie off
// centre in different quadrants, so a swapped axis, a flipped sign or mixed-up speakers would show
// as an error far above the bound.
TEST_F (LocalizationInRoomTest, FourSpeakersInAPlaneLocateTheMicrophone)
{
    const Spot spots[] = {
        { "centre", { 0.0, 0.0, 1.0 } },
        { "front left", { -0.7, 1.2, 1.0 } },
        { "front right", { 0.9, 0.8, 1.0 } },
        { "back left", { -1.0, -0.6, 1.0 } },
        { "back right", { 0.5, -0.9, 1.0 } },
    };
    // The Zadoff-Chu scheme is given 2 cm and the cyclic one 1 cm; the same pair of bounds is used
    // in the other accuracy checks.
    for (const bool zadoffChu : { false, true })
        for (const auto& spot : spots)
        {
            SCOPED_TRACE (std::string (zadoffChu ? "zc, " : "cyclic, ") + spot.name);
            LocalizationRoom room;
            room.speakers = Testing::standardLocalizationSpeakers();
            room.microphone = spot.microphone;
            EXPECT_LT (locate (room, zadoffChu, 2), zadoffChu ? 0.02 : 0.01);
            // Closes this room before locate() opens the next one on the same fixture.
            TearDown();
        }
}

// Solves for height as well, with microphones between 0.9 m and 1.3 m. Speakers lying in one plane
// cannot tell a point above it from its mirror image below, since both have the same distances.
// Two more speakers at 2.3 m remove that ambiguity.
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

// Reads back what a run recorded. Each line is a JSON object: "mic" gives the start and length of
// a block of samples, "st" the state of the pass, and "slots" is present on analysed passes. The
// test walks the lines once and checks three things together: the sample blocks join up, the
// number of settle passes, and the spread of the measured lags.
TEST_F (LocalizationInRoomTest, EdgeLagsFollowThePathDelaysAndTheRecordingHoldsTheRun)
{
    for (const bool zadoffChu : { false, true })
    {
        SCOPED_TRACE (zadoffChu ? "zc" : "cyclic");
        LocalizationRoom room;
        room.speakers = Testing::standardLocalizationSpeakers();
        room.microphone = { 0.3, 0.4, 1.0 };
        EXPECT_LT (locate (room, zadoffChu, 2, true), zadoffChu ? 0.02 : 0.01);
        // The folder is fetched while the run is open and its lines are read after stop(), because
        // the closing "end" line with reason "stop" is checked below.
        const auto folder = controller->getRecordingFolder();
        ASSERT_TRUE (folder.isDirectory());
        stop();

        const auto lines = passLines (folder);
        ASSERT_FALSE (lines.empty());
        int analysed = 0, settle = 0;
        bool seenAnalysed = false;
        // -1 means that no block has been seen yet, so the first one may start at any position.
        juce::int64 nextMic = -1;
        juce::int64 micSamples = 0;
        double worstSpread = 0.0;
        for (const auto& line : lines)
        {
            if (line.hasProperty ("mic"))
            {
                const auto mic = line["mic"];
                // A block must begin where the previous one ended: after o = 1000 and n = 512 the
                // next o has to be 1512. A block carrying "gap" is excused, and the count goes on
                // from its own start.
                if (nextMic >= 0 && ! mic.hasProperty ("gap"))
                    EXPECT_EQ (static_cast<juce::int64> (mic["o"]), nextMic) << "recorded samples follow on";
                nextMic = static_cast<juce::int64> (mic["o"]) + static_cast<juce::int64> (mic["n"]);
                micSamples += static_cast<juce::int64> (mic["n"]);
            }
            // Settle passes after the first analysed one are left out, because the expected 13
            // covers the start of the run alone.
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
                // Element 3 is 1 for a strong slot, and element 0 is its edge lag. Weak slots are
                // skipped, as their lag need not follow the path delay.
                if (static_cast<int> (slot[3]) != 1)
                    continue;
                // The delay common to all slots remains in d and cancels in hi - lo. Differences
                // of 1150.0 and 1150.3 samples, for instance, give a spread of 0.3 whatever the
                // common part is.
                const double d = static_cast<double> (slot[0]) - room.directDelaySamples (static_cast<std::size_t> (k));
                lo = std::min (lo, d);
                hi = std::max (hi, d);
            }
            // A pass without a strong slot leaves lo at 1e9 and hi at -1e9, so its spread is
            // hugely negative and std::max ignores it. With a single strong slot the spread is 0.
            worstSpread = std::max (worstSpread, hi - lo);
        }
        EXPECT_GT (analysed, 0);
        EXPECT_EQ (settle, 13) << "twelve counted settle passes and one more before the first analysis";
        EXPECT_LE (worstSpread, zadoffChu ? 3.0 : 0.5);
        // The samples are stored as 4-byte floats, so the file size must equal four times the sum
        // of the block lengths. A sample written without a line, or a line without its samples,
        // breaks this.
        EXPECT_EQ (folder.getChildFile ("mic.f32").getSize(), micSamples * 4);

        const auto end = lines.back();
        EXPECT_EQ (end["ev"], juce::var ("end"));
        EXPECT_EQ (end["reason"], juce::var ("stop"));
        EXPECT_TRUE (end.hasProperty ("ramp_rederives"));
        TearDown();
    }
}

// Guards the link between the probe period and the settle time: a fixed wait long enough for the
// shorter period would start the analysis before a 65536-sample period has filled its window.
TEST_F (LocalizationInRoomTest, ALongerPeriodWaitsLongerForTheAnchorsToSettle)
{
    // L = 65536 at 48 kHz spans 35 passes: 37 counted settle passes and one more.
    LocalizationRoom room;
    room.speakers = Testing::standardLocalizationSpeakers();
    room.microphone = { -0.3, 0.5, 1.0 };
    openRoom (room);
    auto params = recordedRequest (room);
    // The order is the exponent of the period: 2^16 = 65536 samples, about 1.37 s at 48 kHz.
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
            // The recorded "settle" value counts down: 37 on the first line, 36 on the second, and
            // 0 on the 38th. The default of 0 lets a line without the property pass where 0 is
            // expected, which is how the one extra pass is accepted.
            EXPECT_EQ (static_cast<int> (line.getProperty ("settle", 0)), std::max (0, 37 - settle));
            ++settle;
        }
    }
    EXPECT_EQ (settle, 38);
}

// Runs the localization over two devices whose sample clocks differ. Both schemes run on the same
// open pair, so the loop ends each run with stop() and leaves the room open, unlike the tests that
// build a new room for each case.
TEST_F (LocalizationInRoomTest, AnInputDeviceRunningFastOfTheOutputStillLocates)
{
    LocalizationRoom room;
    room.speakers = Testing::standardLocalizationSpeakers();
    room.microphone = { 0.4, 0.3, 1.0 };
    auto simulated = Testing::twoDeviceRoom (room, 50.0);
    // The devices stamp their blocks on the host's clock, as real ones do. Without it their host
    // times start at 0, far from the host clock's now, and the pair's clock fit is left with the
    // callbacks' arrival times, which in manual time follow the test's steps: a staircase whose
    // stairs the fit reads as position steps, and a loaded machine makes one big enough to move
    // the analysis window for a pass.
    simulated->setHostTimeOrigin (std::uint64_t (Wizard::monotonicNowNs()));
    open (simulated, "Room Mic", "Room Speakers", Manager::TwoStreamPair);
    ASSERT_TRUE (manager->isPairRunning());
    for (const bool zadoffChu : { false, true })
    {
        SCOPED_TRACE (zadoffChu ? "zc" : "cyclic");
        auto params = request (room, zadoffChu, 2);
        params.recordDiagnostics = true;
        ASSERT_TRUE (start (params));
        // A running pair needs its clock map refreshed on a timer, so a positive interval shows
        // that start() has set it going.
        EXPECT_GT (controller->getPairMapTimerInterval(), 0);
        world->advanceBy (0.5);
        // FAIL() returns from the test, so the last recorded pass is put into the message first.
        // It holds the state the run was stuck in.
        if (! runUntilSolutions (12, 8.0))
        {
            const auto lines = passLines (controller->getRecordingFolder());
            FAIL() << "no settled solution; last pass: " << (lines.empty() ? std::string() : juce::JSON::toString (lines.back(), true).toStdString());
        }
        Wizard::LocalizationController::Solution solution;
        int count = 0;
        ASSERT_TRUE (controller->readSolution (solution, count));
        // The run has two dimensions and the microphone stands at z = 1.0, so filling in 1.0
        // leaves the horizontal error.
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
    // A room with the standard speakers and a microphone well inside them. Tests that need
    // clipping pass a position close to a loudspeaker instead.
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
        // The recording is read again from disk on each call while the run is still writing it.
        // Used inside runUntil(), this makes the number of recorded passes the measure of
        // progress, in place of a fixed time.
        return static_cast<int> (std::count_if (lines.begin(), lines.end(), [&] (const juce::var& l) { return l.hasProperty (key); }));
    }
};

/** A second callback on the device: keeps every input sample of one channel the device
    delivers, and on request plays one loud burst on an output channel (the device sums it
    with the wizard's output). Audio thread: the callback; the test arms the burst and reads
    the samples after removing the tap. */
class RoomTap final : public juce::AudioIODeviceCallback
{
public:
    // The sample store is allocated here in full so that the callback does not allocate on the
    // audio thread. A capacity of 0 makes a tap that keeps nothing. A burst channel of -1 goes
    // with a tap whose burst is not armed, as the callback then stops at the flag before it uses
    // the index.
    RoomTap (int inputChannelToKeep, int burstOutputChannel, std::size_t capacity)
        : inputChannel (inputChannelToKeep), burstChannel (burstOutputChannel), kept (capacity, 0.0f)
    {
    }

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs, int numOutputs, int n,
                                           const juce::AudioIODeviceCallbackContext&) override
    {
        // The device manager adds this buffer to those of the other callbacks, so whatever was
        // left in it would be heard. It has to be silenced on each block, with or without a burst.
        for (int c = 0; c < numOutputs; ++c)
            if (outputs[c] != nullptr)
                std::fill (outputs[c], outputs[c] + n, 0.0f);
        // exchange() clears the flag as it reads it, so arming gives one burst in one block. The
        // burst has at most 64 samples, about 1.3 ms at 48 kHz, at 1.2, which is above full scale.
        if (burstPending.exchange (false) && burstChannel < numOutputs && outputs[burstChannel] != nullptr)
            std::fill (outputs[burstChannel], outputs[burstChannel] + std::min (n, 64), 1.2f);
        // This thread is the one writer of the count, so a relaxed read is enough. The release
        // store below publishes the samples before the count that covers them. Once the store is
        // full, further input is dropped and the count stays at the capacity.
        auto count = keptCount.load (std::memory_order_relaxed);
        if (inputChannel < numInputs && inputs[inputChannel] != nullptr)
            for (int i = 0; i < n && count < kept.size(); ++i)
                kept[count++] = inputs[inputChannel][i];
        keptCount.store (count, std::memory_order_release);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    const int inputChannel, burstChannel;
    std::vector<float> kept;
    std::atomic<std::size_t> keptCount { 0 };
    std::atomic<bool> burstPending { false };
};

// Follows the backoff down its three steps, -10, -20 and -30 dB, and checks that it stops there.
// The log gives the order of events, the controller the resulting gain, and the recording the
// state of the pass that kicked first.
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
    // Another second of clipping at the floor must bring neither a fourth kick nor a second floor
    // message.
    world->advanceBy (1.0);
    EXPECT_EQ (countLogged (floorLine), 1);
    // -30 dB as a gain: 10^(-30/20) = 0.0316228. It is read from the signal source, so it shows
    // that the backoff reached the output and not just the controller's state.
    EXPECT_NEAR (controller->getSignalSource().getMasterGainApplied(), 0.0316228f, 1e-5f);
    EXPECT_EQ (controller->getBackoffDb(), -30.0);
    const auto folder = controller->getRecordingFolder();
    stop();

    // The first kick's pass: frozen, held, at -10 dB.
    const auto lines = passLines (folder);
    // Passes may carry a backoff of 0, so the search wants a negative value and not just the
    // property.
    const auto kick = std::find_if (lines.begin(), lines.end(), [] (const juce::var& l) {
        return l.hasProperty ("backoff") && static_cast<double> (l["backoff"]) < 0.0;
    });
    ASSERT_NE (kick, lines.end());
    EXPECT_EQ (static_cast<double> ((*kick)["backoff"]), -10.0);
    EXPECT_TRUE (static_cast<bool> ((*kick)["hold"]));
    EXPECT_TRUE (static_cast<bool> ((*kick)["frozen"]));
    EXPECT_GT (static_cast<int> ((*kick)["clip"]["n"]), 0);
}

// Covers the state between kicking and returning. If the level went back up while the peak was
// this close to the limit, it would clip and be kicked down again, over and over.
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
    // "hys" inside "clip" marks the pass that decided to rest. A line without "clip" yields an
    // empty var, for which hasProperty() is false, so such lines are passed over.
    const auto rest = std::find_if (lines.begin(), lines.end(), [] (const juce::var& l) { return l["clip"].hasProperty ("hys"); });
    ASSERT_NE (rest, lines.end());
    EXPECT_FALSE (static_cast<bool> ((*rest)["frozen"]));
    // 0.3130655 is 0.99 x 10^(-10/20). A peak at or above it would reach 0.99 again once the 10 dB
    // were given back. The upper bound shows that the window no longer clips at the lowered level.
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
    // The taus are marked as current, which lets start() arm the compensation even though they are
    // all 0. The ASSERT after start() makes sure the test does not quietly run uncompensated.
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
    // At 48 kHz the 24 ms are about 1152 samples and the limit of 23.5 ms is 1128, so all four
    // slot indices must be listed in "bz". With no slot left the pass records no "sol".
    EXPECT_EQ (juce::JSON::toString ((*analysed)["bz"], true), "[0, 1, 2, 3]");
    EXPECT_TRUE (static_cast<bool> ((*analysed)["d2"]));
    EXPECT_FALSE ((*analysed).hasProperty ("sol"));
}

// Checks the limit at which two independent readings of the stream offset stop being believed.
// While they disagree the passes are still analysed and recorded, but no solution is published.
TEST_F (LocalizationLoopInRoomTest, AnchorsThatDisagreeWithholdEveryPass)
{
    struct Case
    {
        const char* name;
        double driftPerSecond;
        const char* threshold; // as logged; null when they agree
    };
    // Loopback 1000 against device clock 1700: 700 apart. The gate slack is 584 samples and
    // both readings are exactly 2 s old on the pinned clock, so the threshold is
    // 584 + 2 x drift: they disagree below 58 samples/s and agree from there (700 is not
    // above 700).
    const Case cases[] = {
        { "no drift allowance", 0.0, "584" },
        { "48 samples/s", 48.0, "680" },
        { "exactly enough", 58.0, nullptr },
        { "a large drift allowance", 1000.0, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const bool published = c.threshold == nullptr;
        const juce::String disagree = "LocalizationController: the two stream anchors DISAGREE - loopback 1000 vs device clock 1700 samples, 700 apart against a threshold of ";
        // The count is taken before the case starts and subtracted later, because the opening of
        // the message is the same for each disagreeing case and messages of earlier cases are
        // still in the log.
        const int disagreedBefore = countLogged (disagree);
        auto room = standardRoom();
        openRoom (room);
        constexpr double pinnedNowMs = 50000.0;
        // With a running clock the readings would grow older during the run and the drift
        // allowance with them. Pinned, 48 samples/s gives 584 + 96 = 680 in each pass, and 58
        // gives 700 exactly.
        controller->hostClockMs = [] { return pinnedNowMs; };
        controller->armLoopbackAnchor (1000, 0, pinnedNowMs - 2000.0);
        controller->armClockSyncAnchor (1700, juce::Time::currentTimeMillis(), false, pinnedNowMs - 2000.0);
        controller->driftSlackPerSecond = c.driftPerSecond;
        auto params = recordedRequest (room);
        ASSERT_TRUE (start (params));
        world->advanceBy (0.5);
        ASSERT_TRUE (runUntil ([&] { return linesWith ("slots") >= 5; }, 10.0));
        EXPECT_EQ (solutionCount() > 0, published);
        EXPECT_EQ (countLogged (disagree) - disagreedBefore, published ? 0 : 1) << "logged once per run";
        if (! published)
            EXPECT_TRUE (logged (disagree + c.threshold + " samples (the 584-sample gate slack plus the drift the older of the two readings, 2.00 s old"));
        const auto lines = passLines (controller->getRecordingFolder());
        const auto analysed = std::find_if (lines.begin(), lines.end(), [] (const juce::var& l) { return l.hasProperty ("slots"); });
        ASSERT_NE (analysed, lines.end());
        EXPECT_EQ (static_cast<int> ((*analysed)["lo"]), 1000);
        EXPECT_EQ ((*analysed).hasProperty ("ck"), ! published) << "the clock anchor is recorded when it disagrees";
        EXPECT_EQ ((*analysed).hasProperty ("sol"), published);
        TearDown();
    }
}

// Restarts the output stream in the middle of a run. A relative run goes on with its gain law
// switched off, while an absolute one ends, since its taus were valid for the old stream alone.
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
            // Each tau is the exact travel time from speaker k, turned from samples into seconds.
            for (std::size_t k = 0; k < room.speakers.size(); ++k)
                params.taus.push_back (room.directDelaySamples (k) / room.sampleRate);
        }
        ASSERT_TRUE (start (params));
        world->advanceBy (0.5);
        ASSERT_TRUE (runUntil ([&] { return linesWith ("slots") >= 2; }, 10.0));
        // Read before the restart, because the expected message names both the old epoch and the
        // new one, which is one higher.
        const auto epochBefore = controller->getStartEpoch();
        world->restartStream (room.outputUid);
        const juce::String inert = "LocalizationController: the audio stream restarted mid-run (epoch " + juce::String (epochBefore) + " -> "
                                 + juce::String (epochBefore + 1) + ") - the gain law is INERT";
        ASSERT_TRUE (runUntil ([&] { return logged (inert); }, 10.0));
        if (strict)
        {
            // The analysis thread ends by itself here, so the test waits for it to exit.
            // isRunning() stays true until the run is stopped from outside.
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
        // Read before stop(), so that the last line of the strict run is still its "epoch_break"
        // event.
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

// Compares the recording bit for bit with what the device delivered. A second callback keeps the
// raw input, the two are lined up once, and then each recorded block is looked up by its own
// position.
TEST_F (LocalizationLoopInRoomTest, TheRecordedMicrophoneSamplesAreTheDeviceInput)
{
    auto room = standardRoom();
    openRoom (room);
    // Room for 40 s at 48 kHz. The tap is added before the run starts, so its samples begin
    // earlier than the recording and contain all of it.
    RoomTap tap (room.inputChannel, -1, 48000 * 40);
    manager->getJuceDeviceManager().addAudioCallback (&tap);
    ASSERT_TRUE (start (recordedRequest (room)));
    world->advanceBy (0.5);
    ASSERT_TRUE (runUntil ([&] { return linesWith ("mic") >= 20; }, 10.0));
    const auto folder = controller->getRecordingFolder();
    stop();
    // The tap lives on the stack and its samples are read below. Removing it first means that the
    // audio thread no longer uses it.
    manager->getJuceDeviceManager().removeAudioCallback (&tap);

    juce::MemoryBlock raw;
    ASSERT_TRUE (folder.getChildFile ("mic.f32").loadFileAsData (raw));
    const auto* recorded = static_cast<const float*> (raw.getData());
    const auto recordedCount = raw.getSize() / sizeof (float);
    const auto* input = tap.kept.data();
    const auto inputCount = tap.keptCount.load();

    // The ring counts from the run's start and the tap from before it: find the offset
    // between the two at the first recorded block (the room's noise makes it unique).
    const auto lines = passLines (folder);
    std::vector<std::pair<juce::int64, juce::int64>> blocks;
    for (const auto& line : lines)
        if (line.hasProperty ("mic"))
            blocks.emplace_back (static_cast<juce::int64> (line["mic"]["o"]), static_cast<juce::int64> (line["mic"]["n"]));
    ASSERT_GE (blocks.size(), 20u);
    ASSERT_GE (recordedCount, 256u);
    std::optional<juce::int64> shift;
    // If the first block has o = 96 and its samples are found at input index 4096, the shift is
    // 4000, and ring position p is then input index p + 4000. The comparison is exact, so any gain
    // or conversion on the way to the file would prevent a match.
    for (std::size_t i = 0; i + 256 <= inputCount && ! shift; ++i)
        if (std::equal (recorded, recorded + 256, input + i))
            shift = static_cast<juce::int64> (i) - blocks.front().first;
    ASSERT_TRUE (shift.has_value()) << "the first recorded block is not in the device input";

    // The file holds the blocks back to back, so "at" advances by their lengths, while the input
    // index follows each block's own o. A gap between blocks moves the second and not the first.
    std::size_t at = 0, mismatched = 0;
    for (const auto& [o, n] : blocks)
    {
        ASSERT_LE (at + static_cast<std::size_t> (n), recordedCount);
        ASSERT_LE (static_cast<std::size_t> (o + *shift + n), inputCount);
        for (juce::int64 i = 0; i < n; ++i)
            mismatched += recorded[at + static_cast<std::size_t> (i)] != input[static_cast<std::size_t> (o + *shift + i)];
        at += static_cast<std::size_t> (n);
    }
    EXPECT_EQ (at, recordedCount) << "every recorded sample belongs to a block";
    EXPECT_EQ (mismatched, 0u);
}

// The burst goes out on channel 6, which has its own path to the microphone, so the clip does not
// come from the probes and does not repeat once the level is lowered.
TEST_F (LocalizationLoopInRoomTest, AfterAOneOffClipTheLevelReturnsInFortyPasses)
{
    // A burst on an otherwise silent output clips the microphone once: one kick to -10 dB,
    // the hold, then 0.25 dB a pass back to full level.
    auto room = standardRoom();
    Platform::Audio::RoomPath burst;
    burst.outputUid = room.outputUid;
    burst.outputChannel = 6;
    burst.inputUid = room.inputUid;
    burst.inputChannel = room.inputChannel;
    room.extraPaths.push_back (burst);
    openRoom (room);
    RoomTap tap (room.inputChannel, burst.outputChannel, 0);
    manager->getJuceDeviceManager().addAudioCallback (&tap);
    ASSERT_TRUE (start (recordedRequest (room)));
    world->advanceBy (0.5);
    // Waits until passes are being checked for clipping; a burst played earlier could go
    // unnoticed.
    ASSERT_TRUE (runUntil ([&] { return linesWith ("clip") >= 3; }, 10.0));
    tap.burstPending = true;
    ASSERT_TRUE (runUntil ([&] { return logged ("LocalizationController: clip backoff kick to -10.0 dB ("); }, 10.0));
    // Comparing with 0.0 exactly works because 0.25 has an exact binary form: forty steps up from
    // -10 land on 0 without rounding error.
    ASSERT_TRUE (runUntil ([&] { return controller->getBackoffDb() == 0.0; }, 20.0));
    const auto folder = controller->getRecordingFolder();
    stop();
    manager->getJuceDeviceManager().removeAudioCallback (&tap);

    EXPECT_EQ (countLogged ("LocalizationController: clip backoff kick to "), 1);
    EXPECT_EQ (countLogged ("LocalizationController: clip backoff returning from "), 1);
    EXPECT_TRUE (logged ("LocalizationController: clip backoff returning from -10.00 dB at 0.25 dB/pass"));
    const auto lines = passLines (folder);
    auto pass = std::find_if (lines.begin(), lines.end(), [] (const juce::var& l) { return l.hasProperty ("backoff") && static_cast<double> (l["backoff"]) < 0.0; });
    ASSERT_NE (pass, lines.end());
    // Skips the passes held at -10 dB. The next one is the first step of the return, at -9.75 dB.
    while (pass != lines.end() && static_cast<double> ((*pass)["backoff"]) == -10.0)
        ++pass;
    int returning = 0;
    double expected = -10.0;
    for (; pass != lines.end() && pass->hasProperty ("backoff"); ++pass)
    {
        expected += 0.25;
        EXPECT_DOUBLE_EQ (static_cast<double> ((*pass)["backoff"]), expected) << "one step every pass";
        EXPECT_FALSE (static_cast<bool> ((*pass)["frozen"]));
        ++returning;
        // Stops at full level, so later passes recorded at 0 dB are not counted as steps. From
        // -9.75 to 0.0 makes 40.
        if (expected >= 0.0)
            break;
    }
    EXPECT_EQ (returning, 40);
}

// Calls the master callback directly on the test's thread, where the allocations and frees it
// makes can be counted. The buffers are created before the counted section so that their own
// memory is left out.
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
    // Each block overwrites the buffer, so this looks at the last of the 16. Without it a callback
    // that returned early would pass for one that does not allocate.
    EXPECT_GT (out.getMagnitude (0, 0, 512), 0.0f) << "the probes play";
}
} // namespace
