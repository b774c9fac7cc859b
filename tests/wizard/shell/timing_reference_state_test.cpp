// The session timing reference as the page and the rate state read it: the canonical record of an
// adopted measurement, the Left channel, the Left timing reference's state, the start-offset offer,
// and the loopback stop recovery of a listening position over a simulated loopback cable.

#include "faked_session_controller.h"

#include "wizard/clock/loopback_controller.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/geometry/geo_manifest.h"
#include "wizard/session_files/session_files.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/timing_reference_state.h"
#include "wizard/clock/timing_references.h"
#include "wizard/clock/loopback_engine_setup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using Probe = ControllerProbe;

juce::var parse (const char* json)
{
    return juce::JSON::parse (juce::String (json));
}

// Case, outer spaces and words such as Front, Main or Speaker do not stand in the way, so \"
// main-LF \" qualifies. A further word that names another position does, as in Left Surround, and
// so does a number, as in Left 1.
TEST (LeftSpeakerName, OnlyAPlainFrontLeftQualifies)
{
    struct Case
    {
        const char* name;
        bool left;
    };
    const Case cases[] {
        { "Left", true },        { "L", true },           { "FL", true },         { "Front Left", true },
        { "Left Speaker", true }, { " main-LF ", true },  { "Left Surround", false }, { "LS", false },
        { "Left 1", false },      { "Output 1", false },  { "Front", false },      { "Left Height", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (Wizard::isLeftSpeakerName (c.name), c.left) << c.name;
}

TEST (CaptureClockMap, FindsTheEpochKeyInItsList)
{
    const auto capture = parse (R"({"clock_map": [{"epoch_key": "a#1"}, {"epoch_key": "b#2"}]})");
    EXPECT_TRUE (Wizard::captureClockMapHasEpoch (capture, "b#2"));
    EXPECT_FALSE (Wizard::captureClockMapHasEpoch (capture, "c#3"));
    // A clock_map that is an object instead of a list matches nothing, even though it holds the
    // very key asked for.
    EXPECT_FALSE (Wizard::captureClockMapHasEpoch (parse (R"({"clock_map": {"epoch_key": "b#2"}})"), "b#2"));
    EXPECT_FALSE (Wizard::captureClockMapHasEpoch (parse ("{}"), ""));
}

class TimingReferenceStateTest : public FakedSessionController
{
protected:
    /** A speaker table of these names, all enabled main speakers. */
    void speakers (const juce::StringArray& names)
    {
        // The four lists of the table run in parallel, one entry per speaker, so the flags are
        // resized together with the names. Calling this again also clears flags a test has set,
        // such as a subwoofer.
        auto& table = state.speakerTable;
        table.names = names;
        table.enabled.assign ((size_t) names.size(), true);
        table.isSub.assign ((size_t) names.size(), false);
        table.isHeight.assign ((size_t) names.size(), false);
    }

    // The Left timing reference is only asked for when input and output are split. With split
    // false its state is \"none\", as the \"one clock\" case below shows.
    void twoDevicePair()
    {
        state.deviceSelection.split = true;
        state.deviceSelection.splitSameHardware = false;
    }
};

TEST_F (TimingReferenceStateTest, TheCanonicalFormWinsOverTheOlderOne)
{
    // In the older form the mode decides which member is read: nearfield_left takes
    // fiducial_arrival and loopback takes loopback_latency. A record with nearfield_left and only
    // loopback_latency 321 therefore yields nothing. A canonical part must carry its own mode, as
    // the outer one is not borrowed for it.
    struct Case
    {
        const char* record;
        bool found;
        double value;
        const char* mode;
    };
    const Case cases[] {
        { R"({"canonical": {"reference": 1234.5, "mode": "loopback"}, "mode": "nearfield_left", "fiducial_arrival": 99})", true,
          1234.5, "loopback" },
        { R"({"mode": "nearfield_left", "fiducial_arrival": 99})", true, 99.0, "nearfield_left" },
        { R"({"mode": "loopback", "loopback_latency": 321})", true, 321.0, "loopback" },
        { R"({"mode": "nearfield_left", "loopback_latency": 321})", false, -1.0, "untouched" },
        { R"({"canonical": {"reference": 5}, "mode": "loopback"})", false, -1.0, "untouched" },
        { "[1, 2]", false, -1.0, "untouched" },
    };
    for (const auto& c : cases)
    {
        onController ([&] (WebWizardController& controller) {
            Probe::timingState (controller).canonicalTimingReference = parse (c.record);
            // Both outputs start with values that no record here contains. Finding them unchanged
            // after a failed read shows that the caller's variables are left alone.
            double value = -1.0;
            juce::String mode = "untouched";
            EXPECT_EQ (Probe::readTimingReference (controller, value, mode), c.found) << c.record;
            EXPECT_EQ (value, c.value) << c.record;
            EXPECT_EQ (mode, c.mode) << c.record;
        });
    }
}

TEST_F (TimingReferenceStateTest, TheLeftChannelIsTheFirstLeftNameUnlessAMainSpeakerIsPinned)
{
    onController ([&] (WebWizardController& c) {
        // Channels count from 0, so FL is channel 1 and comes before Left on channel 2. The
        // generic names count from 1, which is why channel 3 is labelled Speaker 4.
        speakers ({ "Speaker 3", "FL", "Left", "", "R" });
        EXPECT_EQ (Probe::findLeftOutputChannel (c), 1);
        EXPECT_EQ (Probe::outputChannelLabel (c, 1), "FL");
        // An unnamed speaker is labelled as the speaker configuration lists it.
        EXPECT_EQ (Probe::outputChannelLabel (c, 3), "Speaker 4") << "an empty name";
        EXPECT_EQ (Probe::outputChannelLabel (c, 7), "Speaker 8") << "beyond the names";

        // Channel 4 is named R, so the pin wins by position and the name is not asked. It holds
        // only for a main speaker inside the table. Otherwise the search by name takes over again
        // and finds channel 1.
        Probe::deviceState (c).leftPinChannel = 4;
        EXPECT_EQ (Probe::findLeftOutputChannel (c), 4);
        state.speakerTable.isSub[4] = true; // a pinned subwoofer is no Left
        EXPECT_EQ (Probe::findLeftOutputChannel (c), 1);
        Probe::deviceState (c).leftPinChannel = 9; // outside the table
        EXPECT_EQ (Probe::findLeftOutputChannel (c), 1);

        // The pin still points outside the new table and none of the three names is a plain Left,
        // so neither way finds a channel and the answer is -1.
        speakers ({ "Left Surround", "LS", "Left 1" });
        EXPECT_EQ (Probe::findLeftOutputChannel (c), -1);
    });
}

TEST_F (TimingReferenceStateTest, AnUnnamedLeftIsLabelledAsTheSpeakerConfigurationListsIt)
{
    // Device Timing Measurement shows the label; the speaker configuration and the nearfield
    // screen show the configuration's names: an unnamed Left reads the same on each.
    onController ([&] (WebWizardController& c) {
        // With no names to go by, channel 0 can become the Left only through the pin set below.
        speakers ({ "", "" });
        twoDevicePair();
        Probe::timingState (c).canonicalTimingReference = parse (R"({"mode": "nearfield_left", "fiducial_arrival": 99})");
    });
    call ("setLeftRightPin", { 0, 1 });
    call ("toggleSpeaker", { -1 }); // the configuration pushed as it stands
    const auto config = events ("onSpeakerConfig");
    // The last pushed configuration is read with back() further down, which needs at least one
    // event.
    ASSERT_FALSE (config.empty());
    const auto answer = call ("startOffsetState");
    ASSERT_EQ (answer.size(), 1u);
    EXPECT_EQ (answer[0]["state"].toString(), "owed");
    EXPECT_EQ (answer[0]["label"].toString(), "Speaker 1");
    // The label is compared with what was really pushed to the page, so the two would have to
    // change together even if the generic name took another form.
    EXPECT_EQ (answer[0]["label"].toString(), config.back()[0]["name"].toString());
}

TEST_F (TimingReferenceStateTest, TheLeftReferenceIsOwedThenDoneUntilAChannelIsCommitted)
{
    // The state is read afresh on every call. The result is filled in by reference from inside the
    // callback, so the lambda relies on onController having run it before it returns.
    const auto left = [&] {
        juce::var out;
        onController ([&] (WebWizardController& c) { out = Probe::leftTimingRefState (c); });
        return out;
    };
    onController ([&] (WebWizardController& c) {
        speakers ({ "Front Left", "Front Right" });
        twoDevicePair();
        Probe::timingState (c).canonicalTimingReference = parse (R"({"mode": "nearfield_left", "fiducial_arrival": 99})");
        // Channel 0 has two rows, the first with a standoff of 0.0 and the second with 850.0. The
        // state below must report the 850.0.
        Probe::sessionFiles (c).geoSpeakerRows.add ({ 0, "Front Left", "front", false, 0.0, true });
        Probe::sessionFiles (c).geoSpeakerRows.add ({ 0, "Front Left", "front", false, 850.0, true });
    });
    // The whole answer is compared as text, so the order of its members and the way numbers are
    // written count as well.
    EXPECT_EQ (juce::JSON::toString (left(), true),
               R"({"state": "owed", "channel": 0, "label": "Front Left", "standoffMm": 850.0, "canRemeasure": false})");

    onController ([] (WebWizardController& c) { Probe::timingState (c).crossSessionOffsetApplied = true; });
    EXPECT_EQ (left()["state"].toString(), "done");
    EXPECT_TRUE ((bool) left()["canRemeasure"]);
    // A single capture taken since the offset was applied is enough to rule out measuring the Left
    // again.
    onController ([] (WebWizardController& c) { Probe::timingState (c).capturesSinceOffset = 1; });
    EXPECT_FALSE ((bool) left()["canRemeasure"]);

    // Each change breaks one condition of a state that otherwise has a Left reference, so a
    // \"none\" can be traced to that one condition.
    struct Case
    {
        const char* name;
        std::function<void (WebWizardController&)> change;
    };
    const Case nones[] {
        { "one clock", [&] (WebWizardController&) { state.deviceSelection.split = false; } },
        { "loopback selected", [] (WebWizardController& c) { Probe::timingState (c).useLoopback = true; } },
        { "a single-take session", [] (WebWizardController& c) { Probe::captureState (c).multiTakeSessionMode = false; } },
        { "a loopback record", [] (WebWizardController& c) {
             Probe::timingState (c).canonicalTimingReference = parse (R"({"mode": "loopback", "loopback_latency": 3})");
         } },
        { "no Left speaker", [&] (WebWizardController&) { speakers ({ "Centre", "Front Right" }); } },
    };
    for (const auto& c : nones)
    {
        onController ([&] (WebWizardController& controller) {
            const auto saved = state.deviceSelection;
            const auto savedTable = state.speakerTable;
            // This is a copy, not a reference, so it still holds the values from before the
            // change.
            const auto timing = Probe::timingState (controller);
            c.change (controller);
            const auto out = Probe::leftTimingRefState (controller);
            EXPECT_EQ (out["state"].toString(), "none") << c.name;
            // Everything a case may change is put back here, so that the next one starts from the
            // same state. Of the timing state only the two members used above are restored, so a
            // new case that changes another member needs its own line here.
            state.deviceSelection = saved;
            state.speakerTable = savedTable;
            Probe::timingState (controller).useLoopback = timing.useLoopback;
            Probe::timingState (controller).canonicalTimingReference = timing.canonicalTimingReference;
            Probe::captureState (controller).multiTakeSessionMode = true;
        });
    }
}

TEST_F (TimingReferenceStateTest, TheStartOffsetIsMeasurableOnlyOnAPairTimedByItsOwnLeftReference)
{
    // The cases below undo nothing themselves. Each one runs on a state set up anew here, so every
    // member that a case changes has to be assigned in this lambda.
    const auto ready = [&] (WebWizardController& c) {
        twoDevicePair();
        state.deviceSelection.aggregate = false;
        auto& timing = Probe::timingState (c);
        timing.useLoopback = false;
        timing.canonicalTimingReference = juce::var();
        timing.timingReferenceSet = true;
        timing.timingReferenceMode = "nearfield_left";
        // The reference, the recorded position and the nearfield capture must all belong to one
        // stream. Epoch 3 appears as the number here, as the suffix of the key abcd0123#3, in the
        // list of position epochs and in the capture's clock map.
        timing.timingReferenceStreamEpoch = 3;
        timing.timingReferenceEpochKey = "abcd0123#3";
        timing.recordedPositionEpochs = { 3 };
        Wizard::GeoCapture onThisStream;
        onThisStream.multiTakeInfo = parse (R"({"clock_map": [{"epoch_key": "abcd0123#3"}]})");
        Probe::sessionFiles (c).geoCaptures = juce::Array<Wizard::GeoCapture> { onThisStream };
        Probe::captureState (c).recordedPositionCount = 1;
        Probe::deviceState (c).vasqFlowEntered = true;
    };
    struct Case
    {
        const char* name;
        std::function<void (WebWizardController&)> change;
        // The two answers differ on purpose. A pair with captures from another stream, or without
        // a Left reference yet, can be offered the measurement although it cannot be measured now.
        // In this table nothing is measurable without also being offerable.
        bool measurable, offerable;
    };
    const Case cases[] {
        { "ready", [] (WebWizardController&) {}, true, true },
        { "a position on another stream", [] (WebWizardController& c) { Probe::timingState (c).recordedPositionEpochs.push_back (4); },
          false, true },
        { "a nearfield capture on another stream", [] (WebWizardController& c) {
             Wizard::GeoCapture earlier;
             // This capture knows only key #2, not the reference's #3. One such capture is enough
             // to block the measurement, even though the first capture does lie on the right
             // stream.
             earlier.multiTakeInfo = parse (R"({"clock_map": [{"epoch_key": "abcd0123#2"}]})");
             Probe::sessionFiles (c).geoCaptures.add (earlier);
         },
          false, true },
        { "no Left reference yet", [] (WebWizardController& c) { Probe::timingState (c).timingReferenceSet = false; }, false, true },
        { "a canonical record", [] (WebWizardController& c) {
             Probe::timingState (c).canonicalTimingReference = parse (R"({"mode": "loopback", "loopback_latency": 3})");
         },
          false, false },
        { "an aggregate device", [&] (WebWizardController&) { state.deviceSelection.aggregate = true; }, false, false },
        { "loopback selected", [] (WebWizardController& c) { Probe::timingState (c).useLoopback = true; }, false, false },
        { "no captures", [] (WebWizardController& c) {
             // Positions and nearfield captures each count as captures by themselves, so both have
             // to be emptied to reach this case.
             Probe::captureState (c).recordedPositionCount = 0;
             Probe::sessionFiles (c).geoCaptures.clear();
         },
          false, false },
        { "a nearfield row and no position", [] (WebWizardController& c) {
             // With no positions left, the nearfield captures alone keep the offset measurable.
             // The added capture has no clock map at all, and that does not count as belonging to
             // another stream.
             Probe::captureState (c).recordedPositionCount = 0;
             Probe::timingState (c).recordedPositionEpochs.clear();
             Probe::sessionFiles (c).geoCaptures.add (Wizard::GeoCapture {});
         },
          true, true },
        { "outside the flow", [] (WebWizardController& c) { Probe::deviceState (c).vasqFlowEntered = false; }, false, false },
    };
    for (const auto& c : cases)
    {
        onController ([&] (WebWizardController& controller) {
            ready (controller);
            c.change (controller);
            // The flag starts as the opposite of the expected value, so the check fails if the
            // call does not write it.
            bool offerable = ! c.offerable;
            EXPECT_EQ (Probe::canMeasureStartOffset (controller, &offerable), c.measurable) << c.name;
            EXPECT_EQ (offerable, c.offerable) << c.name;
        });
    }
}

/** The loopback cable: what the engine renders on its output channel reaches its input channel
    delayed, on an input clock driftPpm fast, as the audio threads would hand it over. */
void runThroughCable (Wizard::LoopbackController& engine, double driftPpm, double delayFrames, double stopAtSeconds,
                      double totalSeconds)
{
    constexpr int rate = 48000, block = 512;
    // Only whole blocks are processed. For 11 s there are 528000 frames and 1031 blocks of 512, so
    // the last 128 frames of the output stay silent.
    const auto total = (std::int64_t) (totalSeconds * rate);
    std::vector<float> output ((size_t) total, 0.0f);
    bool stopScheduled = false;
    for (std::int64_t position = 0; position + block <= total; position += block)
    {
        // The stop marker is scheduled once, at the start of the first block at or after the given
        // time, and before that block is rendered so that the engine can still place it there. For
        // 10 s the target is 480000, which falls inside a block, so the marker goes to 480256.
        if (! stopScheduled && position >= (std::int64_t) (stopAtSeconds * rate))
        {
            engine.scheduleStopMarker (position);
            stopScheduled = true;
        }
        float* channels[] { output.data() + position };
        engine.renderOutput (channels, 1, block, position);
    }
    // An input clock that runs fast counts more frames in the same time, so output frame k arrives
    // at delay + k * ratio. At +50 ppm, frame 480000 arrives 24 frames later than the delay alone
    // would give.
    const double ratio = 1.0 + driftPpm * 1e-6;
    std::vector<float> input ((size_t) total, 0.0f);
    for (std::int64_t i = 0; i < total; ++i)
    {
        // This inverts that relation: for each input frame it finds the output position heard at
        // that moment, which seldom falls on a whole frame.
        const double at = ((double) i - delayFrames) / ratio;
        const auto k = (std::int64_t) std::floor (at);
        // Frames from before the cable's delay or past the end of the output stay at 0, which is
        // silence. The k + 1 test also protects the second sample read below.
        if (k < 0 || k + 1 >= total)
            continue;
        // The value is interpolated between the two neighbouring frames. With no drift and a delay
        // of 1234.25, input frame 1235 maps to 0.75, so it takes a quarter of frame 0 and three
        // quarters of frame 1.
        const double f = at - (double) k;
        input[(size_t) i] = (float) ((1.0 - f) * output[(size_t) k] + f * output[(size_t) k + 1]);
    }
    // Capture starts only after the whole output has been rendered, since the input is computed
    // from it. The engine is still given the same frame positions on both sides.
    for (std::int64_t position = 0; position + block <= total; position += block)
    {
        const float* channels[] { input.data() + position };
        engine.captureInput (channels, 1, block, position);
    }
}

TEST_F (TimingReferenceStateTest, TheStopRecoveryMeasuresThePositionsDriftOverTheCable)
{
    struct Case
    {
        const char* name;
        double driftPpm;
    };
    const Case cases[] { { "one device", 0.0 }, { "a +50 ppm pair", 50.0 } };
    int sid = 0;
    // The cases share one controller, and its results are kept by sid. A new sid for each case
    // keeps the second from being checked against the first one's result or log line.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ++sid;
        onController ([&] (WebWizardController& controller) {
            auto* engine = Probe::loopback (controller);
            // An ASSERT in here leaves only the lambda, so the check on the log line after it
            // still runs when the setup fails.
            ASSERT_NE (engine, nullptr);
            ASSERT_TRUE (engine->prepareForRate (48000.0));
            engine->setChannels (0, 0);
            engine->setOutToIn (nullptr);
            engine->setEnabled (true);
            // The start marker is scheduled before any block is rendered, so its frame 4800, a
            // tenth of a second in, is still ahead of the output.
            engine->scheduleMarker (4800);
            runThroughCable (*engine, c.driftPpm, 1234.25, 10.0, 11.0);

            auto& timing = Probe::timingState (controller);
            // The recovery is armed by hand, because no position was recorded here to arm it. The
            // sid tells it under which key to store the result.
            timing.loopbackRecoveryArmed = true;
            timing.loopbackRecoverySid = sid;
            Probe::runLoopbackStopRecovery (controller, false);

            EXPECT_FALSE (timing.loopbackRecoveryArmed);
            EXPECT_EQ (timing.loopbackRecoverySid, -1);
            // The count is checked first because at() throws when the key is missing.
            ASSERT_EQ (timing.loopbackPositionResults.count (sid), 1u);
            const auto& result = timing.loopbackPositionResults.at (sid);
            EXPECT_TRUE (result.ok);
            EXPECT_NEAR (result.driftPpm, c.driftPpm, 1.0);
            EXPECT_GE (result.startNcc, 0.9);
            EXPECT_GE (result.stopNcc, 0.9);
            // Heard after the cable, on the input's clock (the cable's interpolation blurs it a little).
            EXPECT_NEAR (result.startMarker - result.startEmit, 1234.25 + result.startEmit * c.driftPpm * 1e-6, 0.25);
            // The markers are scheduled at 4800 and 480256, which is 475456 frames apart and well
            // over the 432000 asked for. The distance matters because the drift is read from it:
            // over 9 s, 50 ppm amounts to about 21.6 frames.
            EXPECT_GT (result.stopEmit - result.startEmit, 9.0 * 48000);
            // The next position starts clean.
            EXPECT_EQ (engine->startCaptureWindow().start.load(), -1);
            EXPECT_EQ (engine->stopCaptureWindow().start.load(), -1);
            EXPECT_EQ (engine->startMarkerOutput(), -1);
            EXPECT_EQ (engine->stopMarkerOutput(), -1);
        });
        EXPECT_EQ (linesStartingWith ("WebWizard: loopback position sid=" + juce::String (sid) + " drift="), 1);
    }
}

// The recovery waits for audio that may still arrive, but not without end. After 120 ticks it is
// still armed, and the tick after that gives up and stores a failed result.
TEST_F (TimingReferenceStateTest, UnfilledWindowsWaitForTheFinalTick)
{
    onController ([] (WebWizardController& c) {
        auto* engine = Probe::loopback (c);
        ASSERT_NE (engine, nullptr);
        ASSERT_TRUE (engine->prepareForRate (48000.0));
        // Both markers are scheduled but no block is rendered or captured, so the capture windows
        // have nothing to fill them.
        engine->scheduleMarker (0);
        engine->scheduleStopMarker (48000);
        auto& timing = Probe::timingState (c);
        timing.loopbackRecoveryArmed = true;
        timing.loopbackRecoverySid = 7;
    });
    tick (120);
    onController ([] (WebWizardController& c) {
        EXPECT_TRUE (Probe::timingState (c).loopbackRecoveryArmed) << "still waiting after 120 ticks";
        EXPECT_TRUE (Probe::timingState (c).loopbackPositionResults.empty());
    });
    tick();
    onController ([] (WebWizardController& c) {
        const auto& timing = Probe::timingState (c);
        EXPECT_FALSE (timing.loopbackRecoveryArmed);
        // The tick count goes back to 0 along with the disarming, so the next position gets its
        // full waiting time.
        EXPECT_EQ (timing.loopbackRecoveryTicks, 0);
        // Giving up still leaves an entry for the position. It is marked as not ok and has a drift
        // ratio of 1.0, which means no drift correction.
        ASSERT_EQ (timing.loopbackPositionResults.count (7), 1u);
        EXPECT_FALSE (timing.loopbackPositionResults.at (7).ok);
        EXPECT_EQ (timing.loopbackPositionResults.at (7).driftRatio, 1.0);
    });
    EXPECT_EQ (linesStartingWith ("WebWizard: loopback stop recovery abandoned for sid=7 (window not ready)"), 1);
}
} // namespace
