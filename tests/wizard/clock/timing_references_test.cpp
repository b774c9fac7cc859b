// The timing reference's page functions on their own: the loopback channels refused when they
// collide with an enabled speaker output or the microphone input (the previous selection stands),
// which channel is Left, and the choice between the loopback and the Left reference with what it
// does to the engine; the Left reference's invalidation and the cross-session offset against a
// canonical Left arrival (refused past what the devices can shift), and the standoff the page is
// told, with a recording host, a real engine and the real device layer with nothing open.

#include "wizard/clock/timing_references.h"

#include "support/fake_wizard_neighbours.h"

#include "wizard/clock/loopback_controller.h"
#include "wizard/clock/loopback_engine_setup.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/session_files/session_files_state.h"
#include "wizard/clock/session_timing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using Calls = std::vector<std::string>;

/** Records the log lines and the requests; the engine and the session's facts are the test's. */
struct RecordingReferencesHost final : Wizard::TimingReferencesHost, Wizard::LoopbackEngineHost
{
    // Log lines and requests go into the same list, told apart by the "log " prefix, so a
    // comparison also checks the order between them. The level is dropped.
    void log (int, const juce::String& message) override { calls.push_back ("log " + message.toStdString()); }
    Wizard::LoopbackController* loopback() const override { return engine; }
    bool hasSessionCaptures() const override { return captures; }
    // Answers yes for whatever epoch key is asked, so the keys the tests store need not match a
    // real device state.
    bool nearfieldCapturesOnEpoch (const juce::String&) const override { return true; }
    bool multiTakeSession() const override { return multiTake; }
    bool isTwoDevicePair() const override { return twoDevices; }
    void pushSessionRateState (bool force) override { calls.push_back (force ? "rateState(force)" : "rateState"); }
    void startPoll() override { calls.push_back ("startPoll"); }
    void stopTimerIfIdle() override { calls.push_back ("stopTimerIfIdle"); }

    // Hands over the calls and leaves the list empty, so each check sees only what happened since
    // the previous take.
    Calls take() { return std::exchange (calls, {}); }

    // Null until a test points it at the fixture's engine; tests that leave it null run without a
    // loopback engine.
    Wizard::LoopbackController* engine = nullptr;
    bool captures = false, twoDevices = true, multiTake = true;
    Calls calls;
};

class TimingReferencesTest : public ::testing::Test
{
protected:
    TimingReferencesTest()
    {
        // Outputs 0 and 1 are enabled speakers, 2 and 3 exist but are disabled, and the microphone
        // sits on input 1. The collision cases below depend on exactly this layout.
        state.speakerTable.enabled = { true, true, false, false };
        state.speakerTable.isSub = { false, false, false, false };
        state.speakerTable.isHeight = { false, false, false, false };
        state.speakerTable.values = { 0.0f, 0.0f, 0.0f, 0.0f };
        state.micInputChannel = 1;
        // The hooks read the fixture's fields when they are called, not when they are set, so a
        // test can change storedLeft, namedLeft or storedMode between two calls.
        auto& hooks = timing.hooks();
        hooks.leftTimingReferenceChannel = [this] { return storedLeft; };
        hooks.findLeftOutputChannel = [this] { return namedLeft; };
        hooks.readTimingReference = [this] (double& value, juce::String& mode) {
            // An empty mode stands for a session without a stored reference: the hook returns
            // false and leaves both outputs untouched.
            if (storedMode.isEmpty())
                return false;
            value = 1500.0;
            mode = storedMode;
            return true;
        };
    }

    /** The page function's one answer. */
    template <typename Native>
    juce::var call (Native native, const juce::Array<juce::var>& args = {})
    {
        // The answers are collected in a local vector that the completion captures by reference,
        // so the page function has to answer before it returns. Keeping a list instead of one
        // value makes a missing answer and a double answer both fail the size check.
        std::vector<juce::var> answers;
        (references.*native) (args, [&answers] (const juce::var& answer) { answers.push_back (answer); });
        EXPECT_EQ (answers.size(), 1u);
        return answers.empty() ? juce::var ("no answer") : answers[0];
    }

    FakeDeviceManager devices;
    Wizard::WizardState state;
    Wizard::SessionTiming timing;
    RecordingReferencesHost host;
    Wizard::LoopbackController engine;
    // Declaration order matters from here on: engineSetup is built from host, devices and the
    // timing state, and references from those and engineSetup, so each has to come after what it
    // is given.
    Wizard::LoopbackEngineSetup engineSetup { host, devices, timing.state() };
    Wizard::DeviceState device;
    Wizard::SessionFilesState files;
    Wizard::TimingReferences references { host, devices, state, timing, engineSetup, device, files };
    // -1 means no such channel, for the stored reference as well as for the speaker named Left.
    int storedLeft = -1, namedLeft = -1;
    juce::String storedMode;
};

TEST_F (TimingReferencesTest, ALoopbackChannelThatIsNotFreeIsRefusedAndThePreviousOneStands)
{
    using R = Wizard::TimingReferences;
    host.engine = &engine;
    auto& t = timing.state();
    t.loopbackOutputChannel = 3;
    t.loopbackInputChannel = 2;

    struct Case
    {
        const char* name;
        bool outputSide;
        juce::var channel;
        bool taken;
        int output, input; // the selection afterwards
        const char* refusal; // the warning's start, or null
    };
    // The rows run in order on one selection that starts at output 3, input 2, so each row's
    // expected pair is also the next row's starting point. Output 1 is refused and leaves 3;
    // output 2 is taken, and 9 after it, as the table ends at 3. A missing or non-numeric channel
    // is refused without a warning, while a negative input is accepted and stored as -1.
    const Case cases[] {
        { "an enabled speaker output", true, 1, false, 3, 2, "log WebWizard: loopback OUTPUT channel 1 collides with an enabled speaker output" },
        { "a disabled speaker output", true, 2, true, 2, 2, nullptr },
        { "an output past the table", true, 9, true, 9, 2, nullptr },
        { "no output given", true, juce::var(), false, 9, 2, nullptr },
        { "the microphone's input", false, 1, false, 9, 2, "log WebWizard: loopback INPUT channel 1 equals the mic input channel" },
        { "another input", false, 0, true, 9, 0, nullptr },
        { "a negative input is none", false, -5, true, 9, -1, nullptr },
        { "an input that is not a number", false, "2", false, 9, -1, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A void channel becomes an empty argument list, as when the page passes nothing, rather
        // than a list holding one void.
        const juce::Array<juce::var> args = c.channel.isVoid() ? juce::Array<juce::var>() : juce::Array<juce::var> { c.channel };
        // Asked before selecting, because a successful selection changes the state that the
        // question is about.
        const bool freeAsked = (bool) call (&R::nativeIsLoopbackChannelFree, { c.outputSide, c.channel });
        const auto answer = call (c.outputSide ? &R::nativeSelectLoopbackOutputChannel : &R::nativeSelectLoopbackInputChannel, args);
        EXPECT_EQ ((bool) answer, c.taken);
        // The two answers are compared only for whole channel numbers from 0 up. For a missing,
        // textual or negative channel the question and the selection need not agree.
        if (c.channel.isInt() && (int) c.channel >= 0)
            EXPECT_EQ (freeAsked, c.taken) << "asking first tells the same";
        EXPECT_EQ (t.loopbackOutputChannel, c.output);
        EXPECT_EQ (t.loopbackInputChannel, c.input);
        // Taking a channel records no call at all; a refusal for a collision records its warning
        // and nothing else.
        const auto calls = host.take();
        if (c.refusal == nullptr)
            EXPECT_TRUE (calls.empty());
        else
            ASSERT_EQ (calls.size(), 1u) << "one warning";
        if (c.refusal != nullptr)
            EXPECT_EQ (calls[0].rfind (c.refusal, 0), 0u) << calls[0];
    }
}

TEST_F (TimingReferencesTest, LeftIsTheStoredReferencesChannelElseTheNamedOne)
{
    using R = Wizard::TimingReferences;
    struct Case
    {
        const char* name;
        int stored, named, left;
    };
    // The stored channel wins even when a named one exists: 2 against 0 gives 2. The named one is
    // used only when the stored one is -1.
    const Case cases[] { { "both", 2, 0, 2 }, { "only the named", -1, 0, 0 }, { "neither", -1, -1, -1 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        storedLeft = c.stored;
        namedLeft = c.named;
        EXPECT_EQ ((int) call (&R::nativeAutoSelectLeftChannel), c.left);
    }

    // A resume owes the Left first only against a stored Left reference on two devices, while the
    // loopback is not the reference and no offset is applied yet.
    storedLeft = 2;
    storedMode = "nearfield_left";
    EXPECT_EQ ((int) call (&R::nativeCrossSessionResumeLeftFirstChannel), 2);
    // From here one condition is broken at a time, with the earlier ones put back first, so each
    // -1 has a single cause: an offset already applied, a loopback reference, then a single
    // device.
    timing.state().crossSessionOffsetApplied = true;
    EXPECT_EQ ((int) call (&R::nativeCrossSessionResumeLeftFirstChannel), -1);
    timing.state().crossSessionOffsetApplied = false;
    storedMode = "loopback";
    EXPECT_EQ ((int) call (&R::nativeCrossSessionResumeLeftFirstChannel), -1);
    storedMode = "nearfield_left";
    host.twoDevices = false;
    EXPECT_EQ ((int) call (&R::nativeCrossSessionResumeLeftFirstChannel), -1);
}

TEST_F (TimingReferencesTest, ChoosingTheLeftReferenceSilencesTheLoopbackAtOnce)
{
    using R = Wizard::TimingReferences;
    host.engine = &engine;
    // With captures already committed, a change of the reference mode has to leave a log line,
    // because those captures were taken under the former mode.
    host.captures = true;
    auto& t = timing.state();
    // Both flags are set beforehand so that the checks below show them being cleared, rather than
    // never having been set.
    t.crossSessionOffsetApplied = true;
    t.leftFiducialEstablished = true;

    EXPECT_TRUE (call (&R::nativeSetUseLoopback, { true }).isVoid());
    EXPECT_EQ (t.timingReferenceMode, "loopback");
    EXPECT_FALSE (t.leftFiducialEstablished);
    EXPECT_FALSE (t.crossSessionOffsetApplied) << "the offset belongs to the Left reference";
    EXPECT_TRUE (engine.isEnabled());
    EXPECT_EQ (host.take(), (Calls { "log WebWizard: timing-reference mode changed AFTER captures were committed this session "
                                     "(use_loopback -> true)",
                                     "rateState" }));

    // The tone is switched on so that choosing Left has something to silence: it must stop the
    // tone as well as disable the engine.
    engine.setTestTone (true);
    EXPECT_TRUE (call (&R::nativeSetLeftTimingReferenceChannel, { 0 }).isVoid());
    EXPECT_EQ (t.timingReferenceMode, "nearfield_left");
    EXPECT_EQ (t.leftReferenceChannel, 0);
    EXPECT_FALSE (t.useLoopback);
    EXPECT_FALSE (engine.isEnabled());
    EXPECT_FALSE (engine.isTestToneOn());
    // The mode changed again with captures present, yet this path records only the rate state push
    // and no log line.
    EXPECT_EQ (host.take(), Calls { "rateState" });
}
TEST_F (TimingReferencesTest, TheCrossSessionOffsetIsTheLeftArrivalsDifferenceAndGoesWithTheLeftReference)
{
    auto& t = timing.state();
    t.timingReferenceMode = "nearfield_left";
    t.leftFiducialEstablished = true;
    // Against the canonical arrival of 1500 this gives 1510.25 - 1500 = 10.25 samples. Both
    // numbers are exact in binary, which lets the check below compare doubles for equality.
    t.leftFiducialArrival = 1510.25;
    t.capturesSinceOffset = 2;

    struct Case
    {
        const char* name;
        juce::var canonical;
        bool twoDevices;
        bool applied;
    };
    // Builds the stored record's nested shape, an object whose "canonical" property holds the
    // reference and its mode. The juce::var wrappers are reference counted and take over the
    // objects made with new.
    const auto record = [] (const char* mode, double reference) {
        auto* canonical = new juce::DynamicObject();
        canonical->setProperty ("reference", reference);
        canonical->setProperty ("mode", mode);
        auto* object = new juce::DynamicObject();
        object->setProperty ("canonical", juce::var (canonical));
        return juce::var (object);
    };
    const Case cases[] {
        { "a canonical Left arrival on two devices", record ("nearfield_left", 1500.0), true, true },
        { "a canonical loopback latency", record ("loopback", 1500.0), true, false },
        { "one device", record ("nearfield_left", 1500.0), false, false },
        { "no canonical record", juce::var(), true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        t.canonicalTimingReference = c.canonical;
        host.twoDevices = c.twoDevices;
        // The state carries over between rows. The second row therefore begins with the first
        // row's 10.25 applied and shows that a record of another mode takes the offset back to 0.
        references.applyCrossSessionOffset();
        EXPECT_EQ (t.crossSessionOffsetApplied, c.applied);
        EXPECT_EQ (t.crossSessionOffset, c.applied ? 10.25 : 0.0);
        EXPECT_EQ (t.capturesSinceOffset, 0) << "a new offset has moved no capture yet";
        const auto calls = host.take();
        // A row whose offset does not apply is no refusal: it clears the offset without logging.
        ASSERT_EQ (calls.size(), c.applied ? 1u : 0u);
        if (c.applied)
            EXPECT_EQ (calls[0], "log WebWizard: D4 cross-session offset = 10.250 samples (R_this=1510.250 \xe2\x88\x92 R1=1500.000), applied=yes");
    }

    // The offset is invalidated with the Left reference, once: a second invalidation says nothing.
    host.twoDevices = true;
    t.canonicalTimingReference = record ("nearfield_left", 1500.0);
    references.applyCrossSessionOffset();
    // Drops the log line of the offset just applied, so the next comparison holds only what the
    // invalidation did.
    host.take();
    references.invalidateLeftTimingReference ("the test's reason");
    EXPECT_FALSE (t.leftFiducialEstablished);
    EXPECT_FALSE (t.crossSessionOffsetApplied);
    EXPECT_TRUE (t.timingReferenceMode.isEmpty());
    EXPECT_EQ (host.take(), (Calls { "log WebWizard: invalidated the Left nearfield timing reference and the cross-session offset "
                                     "\xe2\x80\x94 the test's reason; measure Left again to re-establish them",
                                     "rateState" }));
    // Nothing is established any more, so neither a log line nor a rate state push follows.
    references.invalidateLeftTimingReference ("again");
    EXPECT_TRUE (host.take().empty());
}

/** A canonical Left reference of this session on channel 0 (arrival 1500), the Left row parked at
    a credit card's short side. */
juce::var canonicalLeft (juce::var standoffMm)
{
    auto* canonical = new juce::DynamicObject();
    canonical->setProperty ("reference", 1500.0);
    canonical->setProperty ("mode", "nearfield_left");
    auto* object = new juce::DynamicObject();
    object->setProperty ("canonical", juce::var (canonical));
    object->setProperty ("left_channel", 0);
    // A void standoff leaves the property out altogether, which gives a record that does not know
    // its standoff.
    if (! standoffMm.isVoid())
        object->setProperty ("standoff_mm", standoffMm);
    return juce::var (object);
}

Wizard::GeoSpeakerRow speakerRow (int channel, bool measured, double standoffMm)
{
    Wizard::GeoSpeakerRow row;
    row.channel = channel;
    row.measured = measured;
    row.standoffMm = standoffMm;
    return row;
}

TEST_F (TimingReferencesTest, AnOffsetPastWhatTheDevicesCanShiftIsRefusedWithWhatToDo)
{
    auto& t = timing.state();
    // The record below has no standoff of its own, so the 53.98 mm in the bound comes from this
    // measured row.
    files.geoSpeakerRows.add (speakerRow (0, true, 53.98));
    t.canonicalTimingReference = canonicalLeft ({});
    t.canonicalLeftReferenceHeld = true;

    // At 48 kHz with nothing open (no reported latency): two 1 ms bus frames (96 samples) and
    // the flight across twice 53.98 mm (15.1 samples), 111.1 samples.
    struct Case
    {
        const char* name;
        double rateHz, arrival;
        bool applied;
    };
    // The limit is on the distance from 1500 in either direction: 1389 is 111.0 samples early and
    // passes, 1611.5 is 111.5 late and does not. The same arrival of 2330.3 passes without a rate,
    // since the limit cannot be worked out in samples, and fails at 48 kHz, where it is 830.3
    // samples off.
    const Case cases[] {
        { "a few samples", 48000.0, 1510.25, true },
        { "just inside the bound, earlier", 48000.0, 1389.0, true },
        { "just past the bound", 48000.0, 1611.5, false },
        { "no rate known: nothing to bound by", 0.0, 2330.3, true },
        { "the microphone at the other speaker", 48000.0, 2330.3, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        devices.sampleRate = c.rateHz;
        // A refusal discards the Left reference, so every row establishes it afresh. Otherwise the
        // row after a refused one would have no arrival to compare.
        t.timingReferenceMode = "nearfield_left";
        t.leftReferenceChannel = 0;
        t.leftFiducialEstablished = true;
        t.leftFiducialArrival = c.arrival;
        references.applyCrossSessionOffset();
        EXPECT_EQ (t.crossSessionOffsetApplied, c.applied);
        EXPECT_EQ (t.leftFiducialEstablished, c.applied) << "a refused offset takes its Left reference with it";
        EXPECT_EQ (t.crossSessionOffset, c.applied ? c.arrival - 1500.0 : 0.0);
        EXPECT_EQ (t.crossSessionOffsetRefusal.isEmpty(), c.applied);
        // Only the first line is examined, and the number of calls is left open, because a refusal
        // also invalidates the Left reference.
        const auto calls = host.take();
        ASSERT_FALSE (calls.empty());
        EXPECT_EQ (calls[0].find ("REFUSED") != std::string::npos, ! c.applied) << calls[0];
    }

    // The time in the sentence is the offset at the device rate: 830.3 samples / 48 per ms = 17.3
    // ms. Channel 0 is shown to the user as Speaker 1.
    EXPECT_EQ (t.crossSessionOffsetRefusal, "The sound of Speaker 1 arrived 17.3 ms off from where it arrived before, more than your two "
                                            "devices can shift it: the microphone was probably not in front of Speaker 1. Place it in front "
                                            "of Speaker 1, a credit card's short side away, then measure again.")
        << "the last refused one";
    devices.sampleRate = 48000.0;
    t.leftFiducialEstablished = true;
    t.timingReferenceMode = "nearfield_left";
    // One sample late, well inside the bound, so this offset is accepted.
    t.leftFiducialArrival = 1501.0;
    references.applyCrossSessionOffset();
    EXPECT_TRUE (t.crossSessionOffsetRefusal.isEmpty()) << "an offset taken clears the last refusal";
}

TEST_F (TimingReferencesTest, ThePageIsToldTheStandoffTheLeftRowWasMeasuredAtAfterAReopen)
{
    auto& t = timing.state();
    t.canonicalLeftReferenceHeld = true;
    // The two capture records carry different standoffs, 20.0 mm for row 0 and 25.4 mm for row 1,
    // so a standoff taken from the wrong row would show.
    Wizard::GeoCapture capture;
    capture.row = 0;
    capture.standoffMm = 20.0;
    Wizard::GeoCapture other;
    other.row = 1;
    other.standoffMm = 25.4;

    struct Case
    {
        const char* name;
        std::vector<Wizard::GeoSpeakerRow> rows;
        std::vector<Wizard::GeoCapture> captures;
        juce::var kept; // the canonical record's standoff_mm
        double standoffMm;
    };
    // The standoff is looked for in order: the measured Left speaker row, then a capture record of
    // that row, then the canonical record, and 0 when none has it. In the second row the other
    // speaker's capture comes first in the list and must be passed over to reach 20.0. In the
    // third, channel 1 is measured at 20.0 but does not stand in for Left.
    const Case cases[] {
        { "the Left row measured", { speakerRow (0, true, 53.98) }, { capture }, 25.4, 53.98 },
        { "its speaker row reset, its capture record kept", { speakerRow (0, false, 0.0) }, { other, capture }, 25.4, 20.0 },
        { "only the canonical record keeps it", { speakerRow (0, false, 0.0), speakerRow (1, true, 20.0) }, { other }, 25.4, 25.4 },
        { "known nowhere", {}, {}, juce::var(), 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        files.geoSpeakerRows.clearQuick();
        for (const auto& row : c.rows)
            files.geoSpeakerRows.add (row);
        files.geoCaptures.clearQuick();
        for (const auto& record : c.captures)
            files.geoCaptures.add (record);
        t.canonicalTimingReference = canonicalLeft (c.kept);
        juce::var shown;
        references.buildLeftTimingRefState (shown);
        // The held canonical reference makes Left owed in every row, also where no standoff is
        // known.
        EXPECT_EQ (shown["state"].toString(), "owed");
        EXPECT_EQ ((int) shown["channel"], 0);
        EXPECT_EQ (shown["label"].toString(), "Speaker 1");
        EXPECT_EQ ((double) shown["standoffMm"], c.standoffMm);
    }

    // The session's own Left reference recorded before a reopen keeps the standoff with it.
    files.geoSpeakerRows.clearQuick();
    files.geoSpeakerRows.add (speakerRow (0, true, 53.98));
    files.geoCaptures.clearQuick();
    // Starts without a record, so the object found at the end can only come from
    // recordCanonicalLeftReference.
    t.canonicalTimingReference = juce::var();
    t.canonicalLeftReferenceHeld = false;
    t.timingReferenceMode = "nearfield_left";
    t.timingReferenceSet = true;
    t.timingReferenceEpochKey = "3|7";
    t.leftReferenceChannel = 0;
    t.leftFiducialEstablished = true;
    state.deviceSelection.split = true;
    device.vasqFlowEntered = true;
    host.captures = true;
    references.recordCanonicalLeftReference();
    ASSERT_TRUE (t.canonicalTimingReference.isObject());
    // The captures were cleared, which leaves the measured speaker row as the source of this
    // value.
    EXPECT_EQ ((double) t.canonicalTimingReference["standoff_mm"], 53.98);
}
} // namespace
} // namespace RezovErizo::Testing
