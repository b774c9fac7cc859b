// The split selection of a separate input and output device, the pair's rate advice and the selection
// following an opened device, through the page's functions on the real device layer over a simulated world.

#include "device_selection_fixture.h"

#include "support/scripted_handshake.h"
#include "support/wait_until.h"
#include "wizard/device_selection/device_names.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/device_selection/pair_reopen_chain.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/clock/session_timing.h"

#include <gtest/gtest.h>

#include <cmath>

namespace RezovErizo::Testing
{
namespace
{
using Controller = Wizard::WebWizardController;

/** A microphone interface and a playback interface on their own clocks, and a duplex interface. */
std::vector<Audio::SimulatedDeviceDescription> pairWorld (double openedRate = 0.0)
{
    // The microphone has two inputs and no output, the playback device eight outputs and no input,
    // so neither can serve both sides. Tests that need one token on both sides use the duplex
    // interface's "uidA" instead.
    auto mic = simulatedDevice ("Mic In", 2, 0, "uidMic");
    auto speakers = simulatedDevice ("Speakers Out", 0, 8, "uidOut");
    // A rate given here goes into both devices' open faults: with 48000.0 both come up at 48000
    // although 44100 is asked for. With the default 0.0 the tests that ask for 48000 get a pair
    // running at 48000.
    mic.openFaults.openedRate = openedRate;
    speakers.openFaults.openedRate = openedRate;
    return { mic, speakers, interfaceA() };
}

// Reaches the page's "selectSplitDevices" in two ways, and the choice decides what a test can see.
// selectSplit goes through the harness call. selectSplitNow invokes the native function directly
// inside a message-thread block, so a posted re-entry is still waiting when the next line looks at
// the controller.
class SplitDeviceSelectionTest : public DeviceSelectionNativesTest
{
protected:
    // Without a rate the argument array has two elements, not a third that is void, so the page
    // function sees a call in which no rate was named at all.
    void selectSplit (const juce::var& input, const juce::var& output, std::optional<double> rate = std::nullopt)
    {
        juce::Array<juce::var> args { input, output };
        if (rate.has_value())
            args.add (*rate);
        // One completion is expected whatever the selection's outcome, because success and refusal
        // are reported through events and not through the completion's value.
        EXPECT_EQ (harness->call ("selectSplitDevices", args).size(), 1u);
    }

    /** The page's call, made from the message thread (so that nothing posted runs before it returns). */
    void selectSplitNow (const juce::var& input, const juce::var& output, double rate)
    {
        // Call this from inside onController. The completion is an empty function because the
        // callers judge the call by its events and by the controller's state. The lookup uses
        // at(), which throws if the page function is not registered.
        harness->options->getNativeFunctions().at (juce::Identifier ("selectSplitDevices")) (
            juce::Array<juce::var> { input, output, rate }, [] (juce::var) {});
    }

    /** The result the clock gate holds, or the one sent last. */
    juce::var splitResult()
    {
        // A new pair's result is parked in the clock gate until the gate answers, so the gate is
        // asked first. The last sent event is used when nothing is parked, which lets one helper
        // serve tests that end on either side of the gate.
        juce::var held;
        onController ([&] (Controller& c) { held = ControllerProbe::clockGate (c).pendingSplitDevicesSelected; });
        return held.isObject() ? held : lastEvent ("onSplitDevicesSelected");
    }

    // The chain's generation moves on when a selection supersedes an earlier one, which is what
    // stops an outdated re-entry. Comparing it before and after a call shows whether that call
    // counted as a new selection.
    int generation()
    {
        int value = 0;
        onController ([&] (Controller& c) { value = ControllerProbe::pairReopenChain (c).generation; });
        return value;
    }

    // A flattened telemetry event: the kind becomes event, the subtype becomes phase and the
    // context becomes extra. withSides records just the presence of "sides" in the devices object,
    // not what it holds.
    struct Report
    {
        juce::String event, phase;
        juce::var extra;
        bool withSides = false;
    };
    /** The device-state events queued for telemetry so far. */
    std::vector<Report> reports()
    {
        std::vector<Report> calls;
        // The queue is copied inside a message-thread block, so the controller cannot add an event
        // from that thread while the loop walks over it.
        onController ([&] (Controller&) {
            for (const auto& event : telemetry->queued())
                calls.push_back ({ event.kind, event.subtype, event.context, event.devices.hasProperty ("sides") });
        });
        return calls;
    }
};

// With no output token the page function only looks the input up. The answer goes out as
// "onSplitInputValidated", while the device layer, the recorded selection and the reopen chain
// stay as they were.
TEST_F (SplitDeviceSelectionTest, AnInputTokenAloneIsOnlyValidated)
{
    auto& page = start (pairWorld());
    // Taken before the call, since an unchanged generation is the proof that validating an input
    // does not supersede a selection whose re-entry may still be queued.
    const int before = generation();
    selectSplit ("uidMic", juce::var());
    const auto validated = lastEvent ("onSplitInputValidated");
    // Comparing the whole JSON text pins the set of properties and their order, so an added or
    // renamed property fails here as well as a wrong value.
    EXPECT_EQ (juce::JSON::toString (validated, true),
               R"({"success": true, "error": "", "inputToken": "uidMic", "inputName": "Mic In"})");
    EXPECT_EQ (generation(), before);
    EXPECT_FALSE (anyDeviceOpen());
    EXPECT_FALSE (state().deviceSelection.split);
    EXPECT_TRUE (page.events ("onSplitDevicesSelected").empty());

    // An empty string as output counts as no output, just like the void value above: the refusal
    // arrives on the validation event. The token is looked up even though nothing would be opened.
    selectSplit ("nowhere", "");
    EXPECT_EQ (lastEvent ("onSplitInputValidated")["error"].toString(),
               "The input device is not connected. Check its connection, then try again.");

    // A missing input is answered before the output matters. Although "uidOut" is a listed device,
    // the error still comes on the validation event and no pair is tried.
    selectSplit ("", "uidOut");
    EXPECT_EQ (lastEvent ("onSplitInputValidated")["error"].toString(), "No input device was given.");
    EXPECT_EQ (page.linesStartingWith ("WebWizard: selectSplitDevices called with no input token"), 1);
}

// An output token that is not in the device list is refused before anything is opened or recorded,
// so the session keeps the device it had. The refusal is still reported to telemetry, unlike the
// mere validation of an input.
TEST_F (SplitDeviceSelectionTest, AnUnlistedOutputChangesNothing)
{
    start (pairWorld());
    // A recognisable earlier selection is planted, because on an empty record a selection that had
    // been wiped would look the same as one left alone.
    state().deviceSelection.deviceName = "Interface A";
    selectSplit ("uidMic", "gone");
    const auto result = lastEvent ("onSplitDevicesSelected");
    EXPECT_FALSE ((bool) result["success"]);
    EXPECT_EQ (result["error"].toString(), "The output device is not connected. Check its connection, then try again.");
    EXPECT_FALSE ((bool) result["sameHardware"]);
    // Channel counts come from an opened pair. The property is left out here, so the page cannot
    // mistake a zero for a count that was read from a device.
    EXPECT_FALSE (result.hasProperty ("outputChannels"));
    EXPECT_EQ (state().deviceSelection.deviceName, "Interface A");
    EXPECT_FALSE (state().deviceSelection.split);
    EXPECT_FALSE (anyDeviceOpen());
    const auto calls = reports();
    ASSERT_EQ (calls.size(), 1u);
    EXPECT_EQ (calls[0].event, "device_pair");
    EXPECT_EQ (calls[0].phase, "open_failed");
    EXPECT_TRUE (calls[0].withSides);
    // No open took place that could have rewritten the record, which still names "Interface A".
    // The flag therefore says that the record does not describe this attempt. Compare
    // ASecondSuchResultIsAFailure, where the pair did open and the flag is true.
    EXPECT_FALSE ((bool) calls[0].extra["record_is_this_open"]);
    // The report carries the token's length rather than the token: "gone" has four characters.
    EXPECT_EQ ((int) calls[0].extra["output_token_len"], 4);
}

// The rate a pair is opened at is chosen in order: the session's rate if positions are recorded at
// it, else the asked rate if it lies close to a standard one, else no particular rate, written as
// 0.
TEST_F (SplitDeviceSelectionTest, ThePairOpensAtTheSessionsOrAStandardAskedRate)
{
    struct Case
    {
        const char* name;
        int sessionHz;
        double asked, opensAt;
    };
    // In the first case the session's 48000 beats the asked 96000. In the second 47999.7 is close
    // enough to 48000 and is passed on unrounded. In the third 32000 is not accepted as a standard
    // rate, so the wanted rate is 0.
    const Case cases[] {
        { "session rate", 48000, 96000.0, 48000.0 },
        { "near a standard rate", 0, 47999.7, 47999.7 },
        { "not a standard rate", 0, 32000.0, 0.0 },
    };
    start (pairWorld());
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        onController ([&] (Controller& controller) {
            ControllerProbe::deviceState (controller).sessionSampleRateHz = c.sessionHz;
            // The session rate is paired with a recorded position, as a rate that recordings
            // depend on. Both fields are written in each round because the cases share one
            // controller, and the first case's 48000 would otherwise decide the later ones.
            ControllerProbe::captureState (controller).recordedPositionCount = c.sessionHz > 0 ? 1 : 0;
        });
        selectSplit ("uidMic", "uidOut", c.asked);
        onController ([&] (Controller& controller) {
            EXPECT_EQ (ControllerProbe::clockGate (controller).clockGateWantedRateHz, c.opensAt);
            // What the page asked for is kept apart from what is opened: after the last case the
            // asked 32000 is still remembered while the wanted rate is 0.
            EXPECT_EQ (ControllerProbe::timing (controller).lastSplitRateHz, c.asked);
        });
    }
}

// Opening two separate devices is not yet a success for the page. The complete result is built and
// parked in the clock gate, and the selection is already recorded, but no event goes out until the
// gate has an answer.
TEST_F (SplitDeviceSelectionTest, ANewTwoDevicePairWaitsForTheClockGate)
{
    start (pairWorld());
    selectSplit ("uidMic", "uidOut", 48000.0);
    // The harness is asked directly here, because splitResult() would hide the difference between
    // a parked result and a sent one.
    EXPECT_TRUE (harness->events ("onSplitDevicesSelected").empty());
    const auto held = splitResult();
    ASSERT_TRUE (held.isObject());
    EXPECT_TRUE ((bool) held["success"]) << juce::JSON::toString (held);
    EXPECT_EQ (held["inputName"].toString(), "Mic In");
    EXPECT_EQ (held["outputName"].toString(), "Speakers Out");
    EXPECT_EQ ((int) held["inputChannels"], 2);
    EXPECT_EQ ((int) held["outputChannels"], 8);
    EXPECT_EQ ((double) held["sampleRate"], 48000.0);
    // Both sides run at 48000, and the property is absent rather than false when the rates agree,
    // so its mere presence tells the page something.
    EXPECT_FALSE (held.hasProperty ("rateMismatch"));
    // The uid handed to the page is the SHA-256 of the device token in hex, so the page gets a
    // stable identifier without the token's own text.
    EXPECT_EQ (held["inputUid"].toString(), Wizard::sha256HexOfUtf8 ("uidMic"));
    EXPECT_EQ (held["outputUid"].toString(), Wizard::sha256HexOfUtf8 ("uidOut"));
    EXPECT_EQ (state().deviceSelection.deviceName, "Mic In + Speakers Out");
    EXPECT_TRUE (state().deviceSelection.split);
    // NaN compares unequal to itself, so the gain can only be checked with isnan; an EXPECT_EQ
    // against NaN would fail even when the value is right.
    EXPECT_TRUE (std::isnan (state().deviceSelection.micGainDb));
    // The escaped bytes are a dash in UTF-8. They have to go through fromUTF8, since
    // juce::String's plain char constructor is meant for ASCII text.
    EXPECT_TRUE (harness->logLines().contains (juce::String::fromUTF8 (
        "WebWizard: Split devices opened: Mic In (in) + Speakers Out (out) \xe2\x80\x94 2 in, 8 out, 48000 Hz")))
        << harness->logLines().joinIntoString ("\n");
}

// The pair's output unplugged while a position is measured: the framework's own fallback to
// the interface is closed again, and Sample Rate Check is told no rate of a device that is not
// open (the interface's last nominal rate, the pair's names) until both are open again.
TEST_F (SplitDeviceSelectionTest, ALostOutputLeavesSampleRateCheckNoRatesOfClosedDevices)
{
    start (pairWorld());
    selectSplit ("uidMic", "uidOut", 48000.0);
    // The unplugging must hit a running pair: if the output vanished while the pair was still
    // starting, the test would follow a failed open instead of a loss.
    ASSERT_TRUE (waitUntil ([&] {
        bool runs = false;
        runOnMessageThread ([&] { runs = manager->isPairRunning(); });
        return runs;
    }, 60000));
    onController ([] (Controller& c) { ControllerProbe::setCurrentPage (c, 10); });

    world->unplug ("uidOut");
    // The device list has to drop the output before the change message is sent, so that the
    // manager's handler finds it really gone. getDeviceNames (false) asks for the output names,
    // which is the side that was unplugged.
    ASSERT_TRUE (waitUntil ([&] {
        bool listed = true;
        runOnMessageThread ([&] {
            listed = manager->getJuceDeviceManager().getCurrentDeviceTypeObject()->getDeviceNames (false).contains ("Speakers Out");
        });
        return ! listed;
    }, 60000));
    // sendSynchronousChangeMessage calls the listeners before it returns and belongs on the
    // message thread. Sending it by hand means that the test does not depend on when the simulated
    // world would announce the change.
    runOnMessageThread ([this] { manager->getJuceDeviceManager().sendSynchronousChangeMessage(); });
    ASSERT_TRUE (waitUntil ([&] {
        bool lost = false;
        runOnMessageThread ([&] { lost = manager->isDeviceLost(); });
        return lost;
    }, 60000));

    // Both flags start at the value that fails, so a check that never ran could not pass as a
    // closed pair.
    bool anythingOpen = true, pairRuns = true;
    // A pair lives in two places: the framework's device manager holds one device, which may also
    // be its fallback after a loss, and the input is held separately. Both must be empty before
    // the pair counts as closed.
    runOnMessageThread ([&] {
        anythingOpen = manager->getJuceDeviceManager().getCurrentAudioDevice() != nullptr || manager->getPairInputDevice() != nullptr;
        pairRuns = manager->isPairRunning();
    });
    EXPECT_FALSE (anythingOpen) << "the input is never left open alone";
    EXPECT_FALSE (pairRuns);

    onController ([] (Controller& c) { ControllerProbe::setCurrentPage (c, 4); });
    // The information is requested afresh after the loss, so the expectations below read an answer
    // built with nothing open and not one left from the running pair.
    harness->call ("refreshSampleRateInfo");
    const auto lostInfo = lastEvent ("onSampleRateInfo");
    ASSERT_TRUE (lostInfo.isObject());
    EXPECT_FALSE (lostInfo.hasProperty ("split")) << juce::JSON::toString (lostInfo);
    EXPECT_FALSE (lostInfo.hasProperty ("inputRate"));
    EXPECT_FALSE (lostInfo.hasProperty ("rateMismatchText"));
    const auto sessionState = lastEvent ("onSessionRateState");
    // The session state still goes to the page when nothing is open: it says so with deviceOpen
    // and names the side and the device that were lost.
    EXPECT_FALSE ((bool) sessionState["deviceOpen"]) << juce::JSON::toString (sessionState);
    EXPECT_EQ (sessionState["lossText"].toString(), "The output device (Speakers Out) was disconnected.");
}

// The clock gate remembers its verdict per stream epoch. With a pass stored for the epoch now
// running, the same pair's result is sent at once; with a fail stored, the result is parked again.
TEST_F (SplitDeviceSelectionTest, APassingStoredVerdictAnswersAtOnce)
{
    start (pairWorld());
    selectSplit ("uidMic", "uidOut", 48000.0);
    ASSERT_TRUE (manager->isPairRunning());
    // The open pair's result again, now with a pass stored for its stream's epoch.
    onController ([&] (Controller& c) {
        // The selection above left its own result parked. It is dropped first, so that the empty
        // gate checked further down can only come from the passing verdict.
        ControllerProbe::clockGateState (c).pendingSplitDevicesSelected = juce::var();
        // The verdict is tied to the epoch of the stream that is open now. It is read in the same
        // message-thread block as the report below, so both speak of the same stream.
        ControllerProbe::storeClockVerdict (c, true, manager->currentEpoch());
        ControllerProbe::reportSplitSelection (c, "uidMic", "uidOut", "Mic In", "Speakers Out");
    });
    // One event in total also shows that the selection itself sent none: its result went to the
    // gate, and just the repeated report went through.
    const auto sent = harness->events ("onSplitDevicesSelected");
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_TRUE ((bool) sent.back()["success"]);
    EXPECT_TRUE (reports().empty());
    onController ([] (Controller& c) {
        EXPECT_FALSE (ControllerProbe::clockGate (c).pendingSplitDevicesSelected.isObject());
    });

    // A failed verdict holds the result again.
    onController ([&] (Controller& c) {
        // This replaces the pass for the same epoch. The count of sent events must then stay at
        // one.
        ControllerProbe::storeClockVerdict (c, false, manager->currentEpoch());
        ControllerProbe::reportSplitSelection (c, "uidMic", "uidOut", "Mic In", "Speakers Out");
    });
    EXPECT_EQ (harness->events ("onSplitDevicesSelected").size(), 1u);
    EXPECT_TRUE (splitResult().isObject());
}

// With one interface on both sides there is just one hardware clock, so nothing can drift apart.
// The device layer is told so and switches its drift handling off, while the selection still
// counts as split.
TEST_F (SplitDeviceSelectionTest, OneHardwareDeviceOnBothSidesIsFlagged)
{
    auto& page = start (pairWorld());
    selectSplit ("uidA", "uidA", 48000.0);
    const auto result = splitResult();
    EXPECT_TRUE ((bool) result["sameHardware"]) << juce::JSON::toString (result);
    EXPECT_TRUE (state().deviceSelection.splitSameHardware);
    EXPECT_FALSE (state().deviceSelection.aggregate);
    EXPECT_TRUE (manager->splitSharesOneDevice);
    EXPECT_EQ (page.linesStartingWith (juce::String::fromUTF8 (
                  "WebWizard: Split endpoints share one hardware device \xe2\x80\x94 clock-drift mitigations disabled")),
              1);

    // The flag belongs to the selected pair. Choosing two separate devices afterwards has to clear
    // it, or their two clocks would be treated as one.
    selectSplit ("uidMic", "uidOut", 48000.0);
    EXPECT_FALSE (manager->splitSharesOneDevice);
}

// If both devices come up at the same standard rate, but not the wanted one, the controller adopts
// that rate and posts one more selection at it. Here 44100 is asked for, both run at 48000, and
// the re-entry asks for 48000.
TEST_F (SplitDeviceSelectionTest, BothDevicesUpAtAnotherStandardRateReenterOnce)
{
    auto& page = start (pairWorld (48000.0));
    bool sentAtOnce = true;
    // Everything in this block runs in a single turn of the message thread. The re-entry is posted
    // and cannot start before the block returns, so the chain is seen between the two attempts.
    onController ([&] (Controller& c) {
        selectSplitNow ("uidMic", "uidOut", 44100.0);
        sentAtOnce = ! page.events ("onSplitDevicesSelected").empty();
        // The wanted rate and the rate the output came up at go into separate lists: 44100 was
        // wanted, 48000 was delivered.
        EXPECT_EQ (ControllerProbe::pairReopenChain (c).triedWantedRates, (std::vector<double> { 44100.0 }));
        EXPECT_EQ (ControllerProbe::pairReopenChain (c).triedOutputRates, (std::vector<double> { 48000.0 }));
        EXPECT_FALSE (ControllerProbe::clockGate (c).pendingSplitDevicesSelected.isObject());
    });
    EXPECT_FALSE (sentAtOnce);
    EXPECT_EQ (page.linesStartingWith ("WebWizard: Select Output Device (23) / resume-fork gate (14/16): both devices came up at 48000"), 1);

    // The re-entry comes one loop turn later, at 48000, and succeeds (held for the clock gate).
    ASSERT_TRUE (waitUntil ([&] {
        bool held = false;
        onController ([&] (Controller& c) { held = ControllerProbe::clockGate (c).pendingSplitDevicesSelected.isObject(); });
        return held;
    }));
    // The result carries the adopted 48000 and not the 44100 the page asked for. It takes the
    // normal way of a new pair, so it is parked and not sent.
    EXPECT_EQ ((double) splitResult()["sampleRate"], 48000.0);
    EXPECT_TRUE (page.events ("onSplitDevicesSelected").empty());
    onController ([] (Controller& c) {
        EXPECT_TRUE (ControllerProbe::pairReopenChain (c).triedWantedRates.empty()); // emptied by the success
    });
}

// The adoption is allowed once per rate. When the same request comes up at 48000 again, there is
// no new rate to move to and the page gets a failure, which keeps the chain from reopening the
// pair for ever.
TEST_F (SplitDeviceSelectionTest, ASecondSuchResultIsAFailure)
{
    auto& page = start (pairWorld (48000.0));
    onController ([&] (Controller&) {
        selectSplitNow ("uidMic", "uidOut", 44100.0);
        selectSplitNow ("uidMic", "uidOut", 44100.0); // before the loop turns: 48000 was adopted already
    });
    // Two selections but one event: the first stayed silent because it had a re-entry planned, and
    // just the second answers.
    const auto sent = page.events ("onSplitDevicesSelected");
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_FALSE ((bool) sent[0]["success"]);
    const auto calls = reports();
    ASSERT_EQ (calls.size(), 1u);
    EXPECT_EQ (calls[0].phase, "no_common_rate");
    // Both devices were opened this time, at the wrong rate, so the record describes this very
    // attempt, unlike after an output that was not listed.
    EXPECT_TRUE ((bool) calls[0].extra["record_is_this_open"]);
    EXPECT_TRUE ((bool) calls[0].extra["rate_mismatch"]);
    EXPECT_EQ ((double) calls[0].extra["attempted_rate_hz"], 44100.0);
    EXPECT_EQ (calls[0].extra["side"].toString(), "input");
    EXPECT_EQ (page.linesStartingWith ("WebWizard: Split device selection failed: "), 1);

    // The second request moved the chain's generation on: the first one's re-entry never runs.
    runOnMessageThread ([] {});
    // An empty block makes the test wait for one more turn of the message thread, so a re-entry
    // posted earlier has had its chance to run before the expectations below look for its traces.
    runOnMessageThread ([] {});
    EXPECT_EQ (page.events ("onSplitDevicesSelected").size(), 1u);
    onController ([] (Controller& c) { EXPECT_FALSE (ControllerProbe::clockGate (c).pendingSplitDevicesSelected.isObject()); });
}

// The planned re-entry belongs to the page that asked for the pair. Once the page changes it is
// dropped without an event and without a parked result, so a late answer cannot reach another
// page.
TEST_F (SplitDeviceSelectionTest, APageChangeDropsTheReentry)
{
    auto& page = start (pairWorld (48000.0));
    onController ([&] (Controller& c) {
        // Selection and page change share one message-thread block, which guarantees that the
        // change comes before the posted re-entry gets its turn.
        selectSplitNow ("uidMic", "uidOut", 44100.0);
        ControllerProbe::handlePageChanged (c, 5);
    });
    runOnMessageThread ([] {});
    runOnMessageThread ([] {});
    EXPECT_TRUE (page.events ("onSplitDevicesSelected").empty());
    onController ([] (Controller& c) { EXPECT_FALSE (ControllerProbe::clockGate (c).pendingSplitDevicesSelected.isObject()); });
}

// The tried rates are remembered for as long as the same two tokens are selected, so a repeated
// request cannot go round the same rates again. A different pair starts with empty lists.
TEST_F (SplitDeviceSelectionTest, ANewPairForgetsTheTriedRatesTheSamePairKeepsThem)
{
    start (pairWorld());
    // The planted rates differ from the 48000 selected below, so what the count shows afterwards
    // is whether these entries survived.
    const auto setRates = [this] {
        onController ([] (Controller& c) {
            auto& chain = ControllerProbe::pairReopenChain (c);
            chain.triedWantedRates = { 88200.0 };
            chain.triedOutputRates = { 96000.0 };
        });
    };
    const auto triedCount = [this] {
        std::size_t count = 0;
        onController ([&] (Controller& c) { count = ControllerProbe::pairReopenChain (c).triedWantedRates.size(); });
        return count;
    };
    // Despite their names, these two fields are given tokens here: the selection below counts as
    // the same pair because its tokens match them.
    onController ([] (Controller& c) {
        ControllerProbe::timingState (c).lastSplitInputName = "uidMic";
        ControllerProbe::timingState (c).lastSplitOutputName = "uidOut";
        // The opens are refused on purpose. A successful open empties the lists as well, and then
        // the test could not tell whether the repeated pair kept them.
        refuseGatedOpens (Wizard::ReleaseHandshakeSession::instance());
    });
    setRates();
    selectSplit ("uidMic", "uidOut", 48000.0);
    // The handshake session is one shared instance. If it were not reset, the refusal would last
    // into the selection below and into later tests of the same process.
    onController ([] (Controller&) { resetHandshakeSession (Wizard::ReleaseHandshakeSession::instance()); });
    EXPECT_EQ (triedCount(), 1u);
    const auto refused = lastEvent ("onSplitDevicesSelected");
    EXPECT_EQ (refused["error"].toString(), "Your audio devices cannot be released, please restart the computer and try again. If the problem persists, please contact support");
    EXPECT_TRUE ((bool) refused["vasqRefusal"]);
    EXPECT_FALSE (anyDeviceOpen());
    EXPECT_TRUE (state().deviceSelection.split); // recorded, not opened

    // Changing one side is enough to make it another pair: the output is the same, but the input
    // token is new, and the count falls from 1 to 0.
    selectSplit ("uidA", "uidOut", 48000.0);
    EXPECT_EQ (triedCount(), 0u);
}

// The page may still call this function, with arguments of whatever kind. It completes once with a
// void value and opens nothing.
TEST_F (SplitDeviceSelectionTest, ReleaseSplitDeviceHoldsOnlyCompletes)
{
    auto& page = start (pairWorld());
    const auto results = page.call ("releaseSplitDeviceHolds", { 1, "x" });
    ASSERT_EQ (results.size(), 1u);
    EXPECT_TRUE (results[0].isVoid());
    EXPECT_FALSE (anyDeviceOpen());
}

// Rate advice -------------------------------------------------------------------------------------

TEST_F (SplitDeviceSelectionTest, CommonRatesAreTheStandardRatesBothListLowestFirst)
{
    auto mic = simulatedDevice ("Mic In", 2, 0, "uidMic");
    auto speakers = simulatedDevice ("Speakers Out", 0, 8, "uidOut");
    // Each range has equal ends, so it stands for one single rate. The two lists share 48000 and
    // 96000, while 44100 and 192000 are each missing on one side.
    mic.rateRanges = { { 44100, 44100 }, { 48000, 48000 }, { 96000, 96000 } };
    speakers.rateRanges = { { 48000, 48000 }, { 96000, 96000 }, { 192000, 192000 } };
    auto silent = simulatedDevice ("No Rates", 2, 0, "uidNone");
    silent.rateRanges.clear();
    start ({ mic, speakers, silent });
    state().deviceSelection.inputDeviceName = "Mic In";
    state().deviceSelection.outputDeviceName = "Speakers Out";
    onController ([&] (Controller& c) {
        // Both flags start opposite to the values expected first, so the call has to write them
        // and cannot pass by leaving them alone.
        bool none = true, known = false;
        EXPECT_EQ (ControllerProbe::commonSampleRates (c, none, known), (std::vector<double> { 48000.0, 96000.0 }));
        EXPECT_FALSE (none);
        EXPECT_TRUE (known);

        // A device that lists no rates makes the answer unknown, which is not the same as no
        // common rate: the list is empty, yet none stays false and known becomes false.
        state().deviceSelection.inputDeviceName = "No Rates";
        EXPECT_TRUE (ControllerProbe::commonSampleRates (c, none, known).empty());
        EXPECT_FALSE (none);
        EXPECT_FALSE (known);

        // Recorded positions fix the rate, so the session's rate is the whole answer. 44100 comes
        // back although the output does not list it and the input lists nothing, and known stays
        // false because the lists were not what decided.
        ControllerProbe::deviceState (c).sessionSampleRateHz = 44100;
        ControllerProbe::captureState (c).recordedPositionCount = 1;
        EXPECT_EQ (ControllerProbe::commonSampleRates (c, none, known), (std::vector<double> { 44100.0 }));
        EXPECT_FALSE (none);
        EXPECT_FALSE (known);
    });
}

// The suggestion prefers the input's current rate, then the output's, then the lowest common rate.
// A rate that was just attempted or already tried is passed over, and 0 means that there is
// nothing to suggest.
TEST (PairRateAdviceTest, TheSuggestedSwitchRate)
{
    struct Case
    {
        const char* name;
        std::vector<double> common, tried;
        double input, output, attempted, expected;
    };
    // In the fourth case the input sits at the attempted 44100, so the output's 48000 is taken. In
    // the fifth both devices sit at 32000, which is not common, and 44100 was attempted, so 48000
    // is left as the lowest choice.
    const Case cases[] {
        { "the input's rate", { 44100, 48000 }, {}, 48000, 44100, 96000, 48000 },
        { "the input's tried: the output's", { 44100, 48000 }, { 48000 }, 48000, 44100, 96000, 44100 },
        { "both tried", { 44100, 48000 }, { 48000, 44100 }, 48000, 44100, 96000, 0 },
        { "a device at the attempted rate is none", { 44100, 48000 }, {}, 44100, 48000, 44100, 48000 },
        { "the lowest common rate not attempted", { 44100, 48000 }, {}, 32000, 32000, 44100, 48000 },
        { "no common rate", {}, {}, 48000, 44100, 96000, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EQ (Wizard::suggestSwitchRate (c.common, c.tried, c.input, c.output, c.attempted), c.expected);
    }
}

TEST (PairRateAdviceTest, TriedRatesAreNotedOnceEach)
{
    Wizard::PairReopenChain chain;
    // 44100.8 and 44099.0 lie within a hertz of 44100 and count as the same rate. Zero and
    // negative values are no rates and are ignored. The two that remain keep the order in which
    // they were noted.
    for (const double hz : { 44100.0, 44100.8, 0.0, -1.0, 88200.0, 44099.0 })
        chain.noteTriedRate (hz);
    EXPECT_EQ (chain.triedWantedRates, (std::vector<double> { 44100.0, 88200.0 }));
    // A rate close to a standard one is handed back as it was given, 47999.6, and not rounded to
    // 48000.
    EXPECT_EQ (Wizard::noteStandardRateAttempt (chain, 47999.6, 47999.6, 0.0, 96000.0), 47999.6);
    // The chain has not been emptied since the loop, so this call meets a 44100 that was already
    // noted, and the answer is 0.0.
    EXPECT_EQ (Wizard::noteStandardRateAttempt (chain, 44100.0, 48000.0, 0.0, 96000.0), 0.0);
    chain.forgetRates();
    EXPECT_TRUE (chain.triedWantedRates.empty());
    EXPECT_TRUE (chain.triedOutputRates.empty());
}

// The recorded channel counts can fall out of step with the open device. The page function copies
// them from the device again, and writes its log line when that changes something.
TEST_F (SplitDeviceSelectionTest, TheRelatchTakesTheOpenDevicesCounts)
{
    auto& page = start ({ interfaceA (8, 2) });
    select ("uidA");
    // The record is put wrong by hand. Just the input count is really off, 2 against the device's
    // 8, but the log line names both sides.
    state().deviceSelection.inputChannelCount = 2;
    state().deviceSelection.outputChannelCount = 2;
    page.call ("relatchChannelCounts");
    EXPECT_EQ (state().deviceSelection.inputChannelCount, 8);
    EXPECT_EQ (state().deviceSelection.outputChannelCount, 2);
    EXPECT_EQ (page.linesStartingWith ("WebWizard: Re-latched channel counts from open device (in 2->8, out 2->2)"), 1);
    // With both counts already right the second call must stay silent, so the number of such lines
    // is still one.
    page.call ("relatchChannelCounts");
    EXPECT_EQ (page.linesStartingWith ("WebWizard: Re-latched"), 1);
}

// Selection follows the opened device ---------------------------------------------------------------

TEST_F (SplitDeviceSelectionTest, TheSelectionFollowsTheOpenedDevice)
{
    // inputName, outputName and the two ids are the arguments of the follow call; split and
    // deviceName describe the record before it. An empty name means that this side did not change.
    struct Case
    {
        const char* name;
        bool split;
        const char* deviceName;
        const char* inputName;
        const char* outputName;
        const char* inputId;
        const char* outputId;
        const char* expectedJson;
        const char* expectedLog;
    };
    // A single device takes the output's name and keeps its token. A split pair has no single
    // token, so its id is empty and the two side ids are sent. "In A + Out A" is recomposed from
    // the new names, whereas "Studio" was not composed from the old ones and is kept.
    const Case cases[] {
        { "both names empty, single device", false, "Old Name", "", "", "", "",
          R"({"id": "tok", "name": "Out A", "inputName": "In A", "outputName": "Out A", "split": false})",
          R"(WebWizard: rebound - selection follows: in "In A" -> "In A", out "Out A" -> "Out A")" },
        { "single device takes the output name", false, "Out A", "", "Out B", "", "",
          R"({"id": "tok", "name": "Out B", "inputName": "In A", "outputName": "Out B", "split": false})",
          R"(WebWizard: rebound - selection follows: in "In A" -> "In A", out "Out A" -> "Out B")" },
        { "split pair with its composed name", true, "In A + Out A", "In B", "Out B", "i", "o",
          R"({"id": "", "name": "In B + Out B", "inputName": "In B", "outputName": "Out B", "split": true, "inputId": "i", "outputId": "o"})",
          R"(WebWizard: rebound - selection follows: in "In A" -> "In B", out "Out A" -> "Out B")" },
        { "split pair with a name of its own", true, "Studio", "In B", "Out B", "", "o",
          R"({"id": "", "name": "Studio", "inputName": "In B", "outputName": "Out B", "split": true, "inputId": "", "outputId": "o"})",
          R"(WebWizard: rebound - selection follows: in "In A" -> "In B", out "Out A" -> "Out B")" },
    };
    struct Counter : Wizard::WizardState::Listener
    {
        int changes = 0;
        void selectionChanged() override { ++changes; }
    } counter;
    auto& page = start (pairWorld());
    // The state keeps a plain pointer to this local object, so the counter must be taken off the
    // list again before the test's scope ends.
    state().listeners.push_back (&counter);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto& record = state().deviceSelection;
        record.split = c.split;
        // The whole record is set up again in each round, because the previous case left its
        // followed names in it.
        record.deviceName = c.deviceName;
        record.inputDeviceName = "In A";
        record.outputDeviceName = "Out A";
        const int before = counter.changes;
        onController ([&] (Controller& controller) {
            ControllerProbe::selection (controller).selectedDeviceToken = "tok";
            ControllerProbe::followSelection (controller, c.inputName, c.outputName, "rebound", c.inputId, c.outputId);
        });
        EXPECT_EQ (juce::JSON::toString (lastEvent ("onSelectionFollowed"), true), c.expectedJson);
        EXPECT_EQ (page.logLines()[page.logLines().size() - 1], c.expectedLog);
        // One notice per call, even in the first case, where both side names stay the same and
        // just the device's own name changes.
        EXPECT_EQ (counter.changes, before + 1);
    }
    // The controller and its state outlive the counter, which is destroyed when this function
    // returns; a pointer left in the list would then dangle.
    state().listeners.clear();
}
} // namespace
} // namespace RezovErizo::Testing
