// The page's device lists, the single-device selection and the speaker table, driven through the page's
// native functions on a controller whose device layer is the real one over a simulated world.

#include "device_selection_fixture.h"

#include "platform/audio/microphone_permission_service.h"
#include "support/scripted_handshake.h"
#include "wizard/handshake/release_handshake_session.h"
#include "wizard/device_selection/device_selection.h"
#include "wizard/device_selection/pair_reopen_chain.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/device_selection/selection_texts.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/shell/wizard_pages.h"

#include <gtest/gtest.h>

#include <cmath>

namespace RezovErizo::Testing
{
namespace
{
using Controller = Wizard::WebWizardController;

// The digest the page must receive as the uid of the device whose raw UID is "uidA". The list, the
// selection result and the selection record are all compared with this one value, so the three
// have to digest the same input.
constexpr const char* digestOfUidA = "395d6ec5c5b203811838c118290360adc812018d98394771f991c093fe74a656";
constexpr const char* digestOfBoxUid = "2406dc2e9d139e8c800388e1084ebc2b28a2889b26cb12b8cff80b6f15bb0a98";
// The sentence without a device name, expected where no name is known: for a token that matches no
// listed device, and for a state whose selection record is still empty.
constexpr const char* notConnected = "The device is not connected. Check its connection, then try again.";

// Lists ------------------------------------------------------------------------------------------

TEST_F (DeviceSelectionNativesTest, SingleNameListHoldsDuplexHardwareOnly)
{
    auto& page = start (standardWorld());
    // The native's own answer is a single completion. The device list itself travels separately as
    // an onDevicesLoaded event, so the two are checked apart.
    EXPECT_EQ (page.call ("refreshDevices").size(), 1u);

    // The standard world also holds USB Mic, which has no outputs. It appears in the split input
    // list further down but not here, which leaves two entries.
    const auto list = lastEvent ("onDevicesLoaded");
    ASSERT_TRUE (list.isArray()) << juce::JSON::toString (list);
    ASSERT_EQ (list.size(), 2);
    EXPECT_EQ (list[0]["name"].toString(), "Interface A");
    EXPECT_EQ (list[0]["id"].toString(), "uidA");
    EXPECT_EQ (list[0]["uid"].toString(), digestOfUidA);
    EXPECT_EQ (list[0]["type"].toString(), Audio::preferredDeviceTypeName());
    EXPECT_EQ ((int) list[0]["inputChannels"], 8);
    EXPECT_EQ ((int) list[0]["outputChannels"], 8);
    // A UID holding the key's separator gives the name as the id, while uid digests the full UID.
    EXPECT_EQ (list[1]["name"].toString(), "Box");
    EXPECT_EQ (list[1]["id"].toString(), "Box");
    EXPECT_EQ (list[1]["uid"].toString(), digestOfBoxUid);
    EXPECT_EQ (page.linesStartingWith ("WebWizard: CoreAudio devices usable with single name: 2"), 1);
    EXPECT_TRUE (page.events ("onSelectedDeviceLost").empty());
}

TEST_F (DeviceSelectionNativesTest, EqualNamesAreListedOnce)
{
    // The two devices share a name but differ in UID and channel counts. One entry must come out,
    // with the first device's identifier and the second's 4 channels.
    auto& page = start ({ simulatedDevice ("Twin", 2, 2, "uidT1"), simulatedDevice ("Twin", 4, 4, "uidT2") });
    page.call ("refreshDevices");
    page.call ("refreshSplitDevices");
    const auto list = lastEvent ("onDevicesLoaded");
    ASSERT_EQ (list.size(), 1) << juce::JSON::toString (list);
    EXPECT_EQ (list[0]["id"].toString(), "uidT1"); // the type's identifier of the first listed
    EXPECT_EQ ((int) list[0]["inputChannels"], 4);  // the enumerator merged the records, larger counts kept
    EXPECT_EQ (lastEvent ("onSplitDevicesLoaded")["inputs"].size(), 1);
}

TEST_F (DeviceSelectionNativesTest, SplitListsCarryOneSidedDevicesWithTheirCounts)
{
    auto& page = start (standardWorld());
    page.call ("refreshSplitDevices");
    const auto lists = lastEvent ("onSplitDevicesLoaded");
    const auto inputs = lists["inputs"];
    const auto outputs = lists["outputs"];
    ASSERT_TRUE (inputs.isArray() && outputs.isArray()) << juce::JSON::toString (lists);

    // Names are collected in list order and compared as whole arrays, so a missing entry, an extra
    // one or a changed order fails the test.
    juce::StringArray inputNames, outputNames;
    for (const auto& entry : *inputs.getArray())
        inputNames.add (entry["name"].toString());
    for (const auto& entry : *outputs.getArray())
        outputNames.add (entry["name"].toString());
    EXPECT_EQ (inputNames, juce::StringArray ({ "Interface A", "USB Mic", "Box" }));
    EXPECT_EQ (outputNames, juce::StringArray ({ "Interface A", "Box" }));
    EXPECT_EQ ((int) inputs[0]["channels"], 8);
    EXPECT_EQ ((int) inputs[1]["channels"], 2); // an input-only device shows its count as a duplex one does
    // Index 1 is Box here but USB Mic in the input list: positions in the two lists do not
    // correspond, because each list leaves out devices that lack its side.
    EXPECT_EQ ((int) outputs[1]["channels"], 2);
    EXPECT_EQ (page.linesStartingWith (juce::String::fromUTF8 ("WebWizard: split device lists \xe2\x80\x94 3 inputs, 2 outputs")), 1);
}

TEST_F (DeviceSelectionNativesTest, NothingUsableOrNoTypeSendsNull)
{
    {
        // The first device fails for lack of outputs. The second has two channels on both sides
        // and is still left out, so channel counts alone do not make a device usable.
        auto& page = start ({ simulatedDevice ("USB Mic", 2, 0), simulatedDevice ("BlackHole 2ch", 2, 2) });
        page.call ("refreshDevices");
        EXPECT_TRUE (lastEvent ("onDevicesLoaded").isVoid());
        // The script text is checked besides the parsed value: an empty result must reach the page
        // as a literal null, not as an empty array.
        EXPECT_TRUE (page.scripts()[page.scripts().size() - 1].contains ("onDevicesLoaded(null)"));
        EXPECT_EQ (page.linesStartingWith ("WebWizard: CoreAudio devices usable with single name: 0"), 1);
        // The controller is stopped before the second start in the same test. The braces end the
        // life of the page reference along with it.
        stop();
    }
    // The false argument starts a world in which the device type cannot be found. Interface A is
    // usable, so only the missing type can empty the lists.
    auto& page = start ({ interfaceA() }, false);
    page.call ("refreshDevices");
    page.call ("refreshSplitDevices");
    EXPECT_TRUE (lastEvent ("onDevicesLoaded").isVoid());
    const auto split = lastEvent ("onSplitDevicesLoaded");
    // The split event stays an object with both keys, each holding null. Reading an absent key
    // would give void too, so hasProperty is what shows that the key was really sent.
    EXPECT_TRUE (split.hasProperty ("inputs") && split["inputs"].isVoid() && split["outputs"].isVoid())
        << juce::JSON::toString (split);
    EXPECT_EQ (page.linesStartingWith (juce::String::fromUTF8 ("WebWizard: CoreAudio device type not found \xe2\x80\x94 cannot enumerate (expected on macOS)")), 1);
    EXPECT_EQ (page.linesStartingWith (juce::String::fromUTF8 ("WebWizard: CoreAudio device type not found \xe2\x80\x94 cannot enumerate split devices")), 1);
    EXPECT_EQ (page.linesStartingWith (juce::String::fromUTF8 ("WebWizard: split device lists \xe2\x80\x94 0 inputs, 0 outputs")), 1);
}

TEST_F (DeviceSelectionNativesTest, PendingLostDeviceReportTakesThePlaceOfTheList)
{
    auto& page = start (standardWorld());
    // The pending report is planted directly in the selection state, so no device has to vanish
    // from the simulated world. Both the name and the text must reach the page unchanged.
    onController ([] (Controller& c) {
        ControllerProbe::selection (c).pendingLostDeviceName = "Interface B";
        ControllerProbe::selection (c).pendingLostDeviceText = "gone";
    });
    page.call ("refreshDevices");
    EXPECT_TRUE (page.events ("onDevicesLoaded").empty());
    const auto lost = lastEvent ("onSelectedDeviceLost");
    EXPECT_EQ (lost["name"].toString(), "Interface B");
    EXPECT_EQ (lost["text"].toString(), "gone");
    // The lost-device event carries the usable devices itself, the same two a plain refresh would
    // list, so the page is not left without a list when onDevicesLoaded is withheld.
    ASSERT_TRUE (lost["devices"].isArray());
    EXPECT_EQ (lost["devices"].size(), 2);
}

TEST_F (DeviceSelectionNativesTest, ListsWaitForTheDesktopHostsPendingHold)
{
    auto& page = start (standardWorld());
    auto& session = Wizard::ReleaseHandshakeSession::instance();
    // The explicit reference return type matters: clearing and moving below must act on the
    // controller's own queue, not on a copy.
    const auto deferred = [] (Controller& c) -> auto& { return ControllerProbe::deviceState (c).deferredActions; };

    // Two rounds with the same setup. In the first the queued actions are run, in the second they
    // are dropped, which shows that the lists come from those actions and not from the hold's end
    // alone.
    for (const bool answered : { true, false })
    {
        page.clearScripts();
        // Puts the controller on the resume page with the flow entered and the hold pending, the
        // state in which listing has to wait. The queue is emptied first so that it holds only
        // what the two refresh calls add.
        onController ([&] (Controller& c) {
            ControllerProbe::handlePageChanged (c, Wizard::Pages::resumeFork);
            ControllerProbe::deviceState (c).vasqFlowEntered = true;
            deferred (c).clear();
            session.holdState = Wizard::VasqHandshakeSession::HoldState::pending;
        });
        // The natives complete at once; nothing is listed yet.
        EXPECT_EQ (page.call ("refreshDevices").size(), 1u);
        EXPECT_EQ (page.call ("refreshSplitDevices").size(), 1u);
        EXPECT_TRUE (page.events ("onDevicesLoaded").empty());
        EXPECT_TRUE (page.events ("onSplitDevicesLoaded").empty());

        onController ([&] (Controller& c) {
            // The hold goes idle before the waiters run, so that they meet a finished hold. It
            // also leaves the shared session idle for the next round.
            session.holdState = Wizard::VasqHandshakeSession::HoldState::idle;
            // The queue is moved out before it is run, so an action that queues another cannot
            // change the container being iterated. The clear afterwards gives the moved-from queue
            // a defined, empty state.
            auto waiters = std::move (deferred (c));
            deferred (c).clear();
            if (answered)
                for (auto& waiter : waiters)
                    waiter();
        });
        // One event per list when the waiters ran, none when they were dropped. Each refresh call
        // therefore leads to exactly one delivery, and no other path sends the list late.
        EXPECT_EQ (page.events ("onDevicesLoaded").size(), answered ? 1u : 0u);
        EXPECT_EQ (page.events ("onSplitDevicesLoaded").size(), answered ? 1u : 0u);
    }
}

// Selection --------------------------------------------------------------------------------------

TEST_F (DeviceSelectionNativesTest, OpensTheTokensDeviceAndRecordsIt)
{
    auto& page = start (standardWorld());
    const auto result = select ("uidA");
    EXPECT_TRUE ((bool) result["success"]) << juce::JSON::toString (result);
    EXPECT_EQ (result["error"].toString(), "");
    EXPECT_EQ (result["name"].toString(), "Interface A");
    EXPECT_EQ (result["inputName"].toString(), "Interface A");
    EXPECT_EQ (result["id"].toString(), "uidA");
    EXPECT_EQ ((int) result["inputChannels"], 8);
    EXPECT_EQ ((int) result["outputChannels"], 8);
    EXPECT_EQ (result["uid"].toString(), digestOfUidA);
    EXPECT_FALSE ((bool) result["aggregate"]);
    EXPECT_FALSE ((bool) result["driftMitigations"]);
    // These two properties must be absent, not merely false, after an ordinary open. Reading a
    // missing property as a bool would also give false, hence hasProperty.
    EXPECT_FALSE (result.hasProperty ("micPermissionBlocked"));
    EXPECT_FALSE (result.hasProperty ("vasqRefusal"));
    EXPECT_EQ (page.linesStartingWith ("WebWizard: Device opened: Interface A (8 in, 8 out, 48000 Hz)"), 1);

    onController ([&] (Controller& c) {
        const auto& record = state().deviceSelection;
        EXPECT_EQ (record.deviceName, "Interface A");
        EXPECT_EQ (record.inputDeviceName, "Interface A");
        EXPECT_EQ (record.outputDeviceName, "Interface A");
        EXPECT_FALSE (record.split);
        EXPECT_EQ (record.inputChannelCount, 8);
        EXPECT_EQ (record.outputChannelCount, 8);
        // The record keeps the raw UID next to its digest, while the page's result carries the
        // digest as uid.
        EXPECT_EQ (record.outputUid, "uidA");
        EXPECT_EQ (record.outputUidDigest, digestOfUidA);
        EXPECT_EQ (record.inputUid, "uidA");
        EXPECT_EQ (record.deviceTypeName, Audio::preferredDeviceTypeName());
        // No microphone gain is known after a plain open, and NaN marks that. NaN never compares
        // equal to itself, so an equality check could not work here.
        EXPECT_TRUE (std::isnan (record.micGainDb));
        EXPECT_EQ (ControllerProbe::selection (c).selectedDeviceToken, "uidA");
        // The key of the last opened device is not the bare token: for the token "uidA" it reads
        // "|uidA". This is the value a later test clears to make the next open count as the first.
        EXPECT_EQ (ControllerProbe::selection (c).lastOpenedDeviceKey, "|uidA");
        // A successful open queues no telemetry. The failure tests below expect exactly one entry
        // each.
        EXPECT_TRUE (telemetry->queued().empty());
    });

    // A name token resolves too.
    EXPECT_TRUE ((bool) select ("Box")["success"]);
    // Box is selected by its name because the name is its listed id, yet the uid in the result is
    // still the digest of its full UID.
    EXPECT_EQ (lastEvent ("onDeviceSelected")["uid"].toString(), digestOfBoxUid);
}

TEST_F (DeviceSelectionNativesTest, TheRateArgumentMustBeAStandardRate)
{
    start (standardWorld());
    // Each pair holds the rate asked for and the rate that must be open afterwards. All four run
    // on one controller, so the same device also has to reopen at a new rate: 48000, 48000 again,
    // 44100, then 96000.
    const std::pair<std::optional<double>, double> cases[] = {
        { std::nullopt, 48000.0 }, // the layer's choice: the device's nominal rate
        { 32000.0, 48000.0 },      // not a standard rate: the layer's choice again
        { 44100.0, 44100.0 },
        { 96000.0, 96000.0 },
    };
    for (const auto& [asked, opened] : cases)
    {
        const auto result = select ("uidA", asked);
        EXPECT_TRUE ((bool) result["success"]) << juce::JSON::toString (result);
        // The rate is read from the open device and then from the result, each within 1 Hz, so a
        // result that only echoed the request would fail for 32000. The fallback of 0.0 serves the
        // failure message alone.
        EXPECT_NEAR (openRate(), opened, 1.0) << asked.value_or (0.0);
        EXPECT_NEAR ((double) result["sampleRate"], opened, 1.0);
    }
}

TEST_F (DeviceSelectionNativesTest, FailuresBecomeUserSentences)
{
    struct Case
    {
        const char* refusal;
        const char* expected;
    };
    // Only the exact text "Device not found" becomes the not-connected sentence. "Interface A not
    // found" also ends in "not found" but is treated as a failed open and quoted as the error
    // code, just like "-50".
    const Case cases[] = {
        { "Device not found", "The device (Interface A) is not connected. Check its connection, then try again." },
        { "Interface A not found",
          "The device (Interface A) could not be opened. Restart your computer, then try again. If the problem persists, please contact support. Error Code: Interface A not found" },
        { "-50",
          "The device (Interface A) could not be opened. Restart your computer, then try again. If the problem persists, please contact support. Error Code: -50" },
    };
    for (const auto& c : cases)
    {
        // The refusal is a property of the simulated device, so each case builds its own device
        // and starts a new world with it.
        auto device = interfaceA();
        device.openFaults.refusal = c.refusal;
        auto& page = start ({ device });
        const auto result = select ("uidA");
        EXPECT_FALSE ((bool) result["success"]);
        EXPECT_EQ (result["error"].toString(), c.expected) << c.refusal;
        EXPECT_EQ (result["uid"].toString(), "");
        EXPECT_EQ (page.linesStartingWith ("WebWizard: Device selection failed: "), 1);
        onController ([&] (Controller& controller) {
            const auto calls = telemetry->queued();
            ASSERT_EQ (calls.size(), 1u);
            EXPECT_EQ (calls[0].kind, "device_open");
            EXPECT_EQ (calls[0].subtype, "open_failed");
            // Telemetry carries the same sentence the user sees, including the error code, and not
            // the bare refusal.
            EXPECT_EQ (calls[0].detail, c.expected);
            // False, because a listed device was found and its open was tried. A token that
            // matches no device gives true in the next test.
            EXPECT_FALSE ((bool) calls[0].context["opened_nothing"]);
            // The length of the token "uidA", four characters, is what the context is checked for.
            EXPECT_EQ ((int) calls[0].context["token_len"], 4);
            EXPECT_EQ ((int) calls[0].wizard["page"], controller.getCurrentPage());
        });
        // Each case ends its controller and fixture state by hand, so that the next start begins
        // fresh and its log and telemetry counts begin at zero. The framework runs TearDown once
        // more after the test body.
        stop();
        TearDown();
    }
}

TEST_F (DeviceSelectionNativesTest, AnUnlistedTokenChangesNothing)
{
    auto& page = start (standardWorld());
    // A working selection comes first, so there is an open device, a token and a record that the
    // failing call could disturb.
    ASSERT_TRUE ((bool) select ("uidA")["success"]);
    const auto result = select ("uidGone");
    EXPECT_FALSE ((bool) result["success"]);
    EXPECT_EQ (result["error"].toString(), notConnected);
    EXPECT_EQ (result["name"].toString(), "");
    // The device still open is reported with its counts.
    EXPECT_EQ ((int) result["inputChannels"], 8);
    // An unknown token is rejected without closing what is open: device, record and remembered
    // token all stay at Interface A.
    EXPECT_TRUE (anyDeviceOpen());
    EXPECT_EQ (page.linesStartingWith ("WebWizard: Device selection failed: "), 1);
    onController ([&] (Controller& c) {
        EXPECT_EQ (state().deviceSelection.outputDeviceName, "Interface A");
        EXPECT_EQ (ControllerProbe::selection (c).selectedDeviceToken, "uidA");
        const auto calls = telemetry->queued();
        ASSERT_EQ (calls.size(), 1u);
        EXPECT_TRUE ((bool) calls[0].context["opened_nothing"]);
        EXPECT_FALSE ((bool) calls[0].context["vasq_refusal"]);
    });
    // A single device's gate state stays "none", which the page starts in: nothing is sent.
    EXPECT_TRUE (page.events ("onClockGateState").empty());
}

TEST_F (DeviceSelectionNativesTest, AnOpenWithoutChannelsOnASideIsAFailureOfThatSide)
{
    // A listed device does not come up without channels here, so the check is given the counts.
    const std::tuple<int, int, const char*> cases[] = {
        { 0, 8, "The input device \"Mic In\" opened with no audio channels." },
        { 0, 0, "The input device \"Mic In\" opened with no audio channels." },
        { 8, 0, "The output device \"Spk Out\" opened with no audio channels." },
        { 2, 8, "" },
    };
    auto& page = start (standardWorld());
    int failures = 0;
    for (const auto& [inputs, outputs, expected] : cases)
    {
        // The device is selected anew in each round because a failed check closes it. Without
        // this, the rounds after the first would start with nothing open.
        ASSERT_TRUE ((bool) select ("uidA")["success"]);
        juce::String error;
        // The counts are copied through init captures, since a structured binding cannot be
        // captured by its bare name before C++20.
        onController ([&, inputs = inputs, outputs = outputs] (Controller& c) {
            error = ControllerProbe::checkOpenedChannels (c, inputs, outputs, "Mic In", "Spk Out");
        });
        EXPECT_EQ (error, expected);
        const bool failed = error.isNotEmpty();
        failures += failed ? 1 : 0;
        // The check does more than word the error: on failure it closes the device, and on success
        // it leaves it open.
        EXPECT_EQ (anyDeviceOpen(), ! failed);
        if (failed)
        {
            // The recorded counts go to zero on both sides even if only one side was empty, so 8
            // in and 0 out does not leave an 8 behind.
            EXPECT_EQ (state().deviceSelection.inputChannelCount, 0);
            EXPECT_EQ (state().deviceSelection.outputChannelCount, 0);
        }
    }
    // One log line per failed check: three of the four rows fail, so three lines are expected, and
    // the passing row adds none.
    EXPECT_EQ (page.linesStartingWith ("WebWizard: device open reported success but came up with "), failures);
    EXPECT_EQ (page.linesStartingWith (juce::String::fromUTF8 (
                   "WebWizard: device open reported success but came up with 8 in / 0 out \xe2\x80\x94 treating it as a failure of the output side")),
               1);
}

TEST_F (DeviceSelectionNativesTest, TheDesktopHostsRefusalOpensNothing)
{
    start (standardWorld());
    // The refusal is set on the session instance that the controller shares, on the controller's
    // thread. It is reset right after the selection, before any result is checked, so it cannot
    // affect later tests.
    onController ([] (Controller&) { refuseGatedOpens (Wizard::ReleaseHandshakeSession::instance()); });
    const auto result = select ("uidA");
    onController ([] (Controller&) { resetHandshakeSession (Wizard::ReleaseHandshakeSession::instance()); });
    EXPECT_FALSE ((bool) result["success"]);
    EXPECT_EQ (result["error"].toString(), "Your audio devices cannot be released, please restart the computer and try again. If the problem persists, please contact support");
    EXPECT_TRUE ((bool) result["vasqRefusal"]);
    EXPECT_FALSE (anyDeviceOpen());
    onController ([&] (Controller& c) {
        // Unlike an unlisted token, a refused open keeps the choice: the token and device name are
        // recorded although nothing was opened.
        EXPECT_EQ (ControllerProbe::selection (c).selectedDeviceToken, "uidA");
        EXPECT_EQ (state().deviceSelection.outputDeviceName, "Interface A");
        // The reporting flag must be down again once the selection has been answered, or a later
        // failure could be taken for a refusal.
        EXPECT_FALSE (ControllerProbe::selection (c).reportingVasqRefusal);
        const auto calls = telemetry->queued();
        ASSERT_EQ (calls.size(), 1u);
        EXPECT_TRUE ((bool) calls[0].context["vasq_refusal"]);
    });
}

TEST_F (DeviceSelectionNativesTest, BlockedMicrophoneAccessIsReportedWithTheOpen)
{
    for (const auto& [status, word] : { std::pair { Audio::MicrophoneStatus::restricted, "restricted" },
                                        std::pair { Audio::MicrophoneStatus::denied, "denied" } })
    {
        // The scripted permission is installed before the controller starts, so the whole run sees
        // the one status. It lives outside the fixture and outlasts stop and TearDown, which is
        // why the test replaces it each time.
        Audio::installMicrophonePermissionService (std::make_shared<Audio::ScriptedMicrophonePermission> (status));
        start (standardWorld());
        const auto result = select ("uidA");
        // Blocked microphone access does not fail the selection. The device opens and the block is
        // reported beside the success, with its kind as a word.
        EXPECT_TRUE ((bool) result["success"]);
        EXPECT_TRUE ((bool) result["micPermissionBlocked"]);
        EXPECT_EQ (result["micPermissionKind"].toString(), word);
        stop();
        TearDown();
    }
    Audio::installMicrophonePermissionService (
        std::make_shared<Audio::ScriptedMicrophonePermission> (Audio::MicrophoneStatus::notDetermined));
    start (standardWorld());
    // A status that is not determined yet does not count as blocked, so the property is left out
    // altogether.
    EXPECT_FALSE (select ("uidA").hasProperty ("micPermissionBlocked"));
    // Takes the scripted service out again, so that its status does not carry over into other
    // tests.
    Audio::installMicrophonePermissionService (nullptr);
}

TEST_F (DeviceSelectionNativesTest, AFailedPairOpenIsDescribedForItsSide)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<double, double>> inputRates;
        // Left empty where the rate lists alone must make the open fail.
        std::string inputRefusal;
        const char* text;
    };
    const Case cases[] = {
        // The input refuses a rate it lists (no rate it could compare): the open-failed sentence
        // for that side, with the caller's text as its code.
        { "the input side refused", { { 48000, 48000 } }, "the device is busy",
          "The input device (USB Mic) could not be opened. Restart your computer, then try again. "
          "If the problem persists, please contact support. Error Code: raw" },
        // The input lists no rate the output opened at, and the two share none: the two devices'
        // rate conflict, not a side that could not be opened.
        { "the input lists no rate of the output's", { { 44100, 44100 } }, "",
          "The input and output devices have no compatible sampling rates. Please use a different device." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto input = simulatedDevice ("USB Mic", 2, 0);
        input.rateRanges = c.inputRates;
        // The nominal rate is taken from the device's own listed rates, which keeps the simulated
        // device consistent: 48000 in the first case, 44100 in the second.
        input.nominalRate = c.inputRates.front().first;
        input.openFaults.refusal = c.inputRefusal;
        auto output = simulatedDevice ("Speakers", 0, 8);
        output.rateRanges = { { 48000, 48000 }, { 96000, 96000 } };
        start ({ input, output });
        // The pair is opened straight through the device manager, with 48000 Hz asked for. The two
        // checks confirm that the manager holds a pair failure for the description to work from.
        runOnMessageThread ([&] {
            const auto error = manager->reinitialiseWithDevice ("USB Mic", "Speakers", Wizard::WizardAudioDeviceManager::TwoStreamPair,
                                                                -1, -1, 48000.0, {}, false);
            ASSERT_TRUE (error.isNotEmpty());
            ASSERT_TRUE (manager->getPairOpenFailure().failed);
        });
        onController ([&] (Controller& controller) {
            // The open bypassed the page's selection, so the record is filled in by hand. Without
            // the split flag the description would pass "raw" through unchanged, and the names
            // supply the device in the sentence.
            state().deviceSelection.split = true;
            state().deviceSelection.inputDeviceName = "USB Mic";
            state().deviceSelection.outputDeviceName = "Speakers";
            // Both out values start at something the call must overwrite, so 0.0 and false
            // afterwards prove that they were written.
            double switchRate = -1.0;
            bool fixInPanel = true;
            EXPECT_EQ (ControllerProbe::describePairOpenFailure (controller, "raw", 0, &switchRate, &fixInPanel), c.text);
            EXPECT_EQ (switchRate, 0.0) << "no rate both share to suggest";
            EXPECT_FALSE (fixInPanel);
        });
        stop();
        TearDown();
    }
}

// Speakers ---------------------------------------------------------------------------------------

TEST_F (DeviceSelectionNativesTest, ChangingTheDeviceClearsTheSpeakerSetupOnlyForAnotherDevice)
{
    auto& page = start (standardWorld());
    // Uses at(), which throws on an empty table, so the speaker rows must exist first. That is why
    // the speaker page is visited before the first use.
    const auto enableFirst = [&] { onController ([&] (Controller&) { state().speakerTable.enabled.at (0) = true; }); };
    const auto enabledRows = [&] {
        int n = 0;
        onController ([&] (Controller&) { n = (int) std::count (state().speakerTable.enabled.begin(), state().speakerTable.enabled.end(), true); });
        return n;
    };
    const juce::String cleared = juce::String::fromUTF8 ("WebWizard: device changed \xe2\x80\x94 cleared speaker configuration and groups");

    ASSERT_TRUE ((bool) select ("uidA")["success"]);
    goTo (Wizard::Pages::speakerConfiguration);
    enableFirst();
    ASSERT_TRUE ((bool) select ("uidA")["success"]);
    EXPECT_EQ (enabledRows(), 1); // the same token keeps the setup
    EXPECT_EQ (page.linesStartingWith (cleared), 0);

    // Another device clears the setup and logs it once. The rows themselves remain, since the
    // first one is enabled again below without another visit to the speaker page.
    ASSERT_TRUE ((bool) select ("Box")["success"]);
    EXPECT_EQ (enabledRows(), 0);
    EXPECT_EQ (page.linesStartingWith (cleared), 1);
    // Clearing also sends the groups to the page, as an array and not null, so the page does not
    // keep showing old groups.
    EXPECT_TRUE (lastEvent ("onSpeakerGroups")["groups"].isArray());

    // During a resume the restored setup stays, whatever is opened.
    enableFirst();
    onController ([] (Controller& c) { ControllerProbe::resumeState (c).mode = "resume"; });
    ASSERT_TRUE ((bool) select ("uidA")["success"]);
    EXPECT_EQ (enabledRows(), 1);
    // The count is still one from the earlier change to Box, so this open of a different device
    // cleared nothing.
    EXPECT_EQ (page.linesStartingWith (cleared), 1);
}

TEST_F (DeviceSelectionNativesTest, TheFirstOpenNeverClears)
{
    auto& page = start (standardWorld());
    // Speaker rows and one group are planted before anything has been opened. With no previous
    // device there is nothing to differ from, so they must survive the first open.
    onController ([&] (Controller&) {
        state().speakerTable.enabled = { true, true };
        state().speakerGroups.push_back ({});
    });
    ASSERT_TRUE ((bool) select ("uidA")["success"]);
    onController ([&] (Controller&) { EXPECT_EQ (state().speakerGroups.size(), 1u); });
    // Matches on a shorter prefix than the full log line, so a different ending to the message
    // would be caught too.
    EXPECT_EQ (page.linesStartingWith ("WebWizard: device changed"), 0);
}

TEST_F (DeviceSelectionNativesTest, TheSpeakerTableFollowsTheOpenDevicesOutputs)
{
    auto& page = start ({ interfaceA(), simulatedDevice ("Pair Box", 2, 2, "uidP") });

    goTo (Wizard::Pages::speakerConfiguration);
    // Without an open device there is no output count to size the table by, so the page gets null
    // and the setup is deferred.
    EXPECT_TRUE (lastEvent ("onSpeakerConfig").isVoid());
    EXPECT_EQ (page.linesStartingWith ("WebWizard: No audio device open yet - output channels deferred"), 1);

    ASSERT_TRUE ((bool) select ("uidA")["success"]);
    // The page is left and entered again so that the table is sized for the device now open.
    goTo (Wizard::Pages::selectDevice);
    goTo (Wizard::Pages::speakerConfiguration);
    auto rows = lastEvent ("onSpeakerConfig");
    ASSERT_TRUE (rows.isArray());
    ASSERT_EQ (rows.size(), 8);
    for (int i = 0; i < 8; ++i)
    {
        EXPECT_EQ ((int) rows[i]["index"], i);
        EXPECT_EQ (rows[i]["name"].toString(), "Speaker " + juce::String (i + 1));
        EXPECT_EQ (rows[i]["type"].toString(), "Speaker");
        EXPECT_FALSE ((bool) rows[i]["enabled"]);
    }
    EXPECT_EQ (page.linesStartingWith ("WebWizard: Initialized channel config with 8 output channels"), 1);

    onController ([&] (Controller&) {
        auto& table = state().speakerTable;
        // Row 1 is marked as both sub and height to show which wins, and row 0 as height only. Row
        // 6 gets a name because it falls outside the two-output table that follows.
        table.enabled[1] = true;
        table.isSub[1] = true;
        table.isHeight[1] = true;
        table.isHeight[0] = true;
        table.names.set (1, "Sub");
        table.names.set (6, "Rear");
    });
    // Another device with two outputs; the setup is not cleared since this test keeps the key.
    onController ([&] (Controller& c) { ControllerProbe::selection (c).lastOpenedDeviceKey.clear(); });
    ASSERT_TRUE ((bool) select ("uidP")["success"]);
    goTo (Wizard::Pages::selectDevice);
    goTo (Wizard::Pages::speakerConfiguration);
    rows = lastEvent ("onSpeakerConfig");
    ASSERT_EQ (rows.size(), 2);
    EXPECT_EQ (rows[0]["type"].toString(), "Height");
    // A row marked as both is reported as Subwoofer: the sub flag takes precedence over the height
    // flag.
    EXPECT_EQ (rows[1]["type"].toString(), "Subwoofer");
    EXPECT_EQ (rows[1]["name"].toString(), "Sub");
    EXPECT_TRUE ((bool) rows[1]["enabled"]);
    EXPECT_EQ (state().deviceSelection.outputChannelCount, 2);

    onController ([&] (Controller& c) { ControllerProbe::selection (c).lastOpenedDeviceKey.clear(); });
    ASSERT_TRUE ((bool) select ("uidA")["success"]);
    goTo (Wizard::Pages::selectDevice);
    goTo (Wizard::Pages::speakerConfiguration);
    rows = lastEvent ("onSpeakerConfig");
    // The table grows from two rows back to eight. Rows beyond the old end return disabled, while
    // their names were kept through the smaller size.
    ASSERT_EQ (rows.size(), 8);
    EXPECT_EQ (rows[6]["name"].toString(), "Rear"); // the stored name came back with its row
    EXPECT_FALSE ((bool) rows[6]["enabled"]);

    goTo (Wizard::Pages::speakerGroups);
    const auto groups = lastEvent ("onSpeakerGroups");
    EXPECT_TRUE (groups["groups"].isArray());
    EXPECT_EQ (groups["groups"].size(), 0);
    // The groups page is sent enabled speakers only. Row 1 is the one enabled row, and its index
    // is its place in the speaker table, not its place 0 in this list.
    ASSERT_EQ (groups["speakers"].size(), 1);
    EXPECT_EQ ((int) groups["speakers"][0]["index"], 1);
    EXPECT_TRUE ((bool) groups["speakers"][0]["isSub"]);
    EXPECT_FALSE ((bool) groups["useThxCrossovers"]);
}

TEST_F (DeviceSelectionNativesTest, GroupsWithoutSupportSpeakersSendNull)
{
    start (standardWorld());
    onController ([&] (Controller&) {
        // The values are name, name lock, main speaker, support speakers, LFE flag and LFE timing
        // reference. The second group thus has main speaker 3 and support speakers 1 and 2.
        state().speakerGroups.push_back ({ "Front", true, 0, {}, false, -1 });
        state().speakerGroups.push_back ({ "LFE", false, 3, { 1, 2 }, true, 0 });
        state().useThxCrossovers = true;
    });
    goTo (Wizard::Pages::speakerGroups);
    const auto payload = lastEvent ("onSpeakerGroups");
    const auto groups = payload["groups"];
    ASSERT_EQ (groups.size(), 2);
    // An empty support list goes out as null, whereas empty groups and speakers lists go out as
    // arrays.
    EXPECT_TRUE (groups[0]["support"].isVoid());
    EXPECT_TRUE ((bool) groups[0]["groupNameUserLocked"]);
    EXPECT_EQ ((int) groups[1]["index"], 1);
    EXPECT_EQ ((int) groups[1]["main"], 3);
    EXPECT_TRUE ((bool) groups[1]["isLfe"]);
    EXPECT_EQ ((int) groups[1]["lfeTimingRef"], 0);
    EXPECT_EQ (juce::JSON::toString (groups[1]["support"], true), "[1, 2]");
    EXPECT_TRUE (payload["speakers"].isArray());
    EXPECT_EQ (payload["speakers"].size(), 0);
    EXPECT_TRUE ((bool) payload["useThxCrossovers"]);
}

TEST_F (DeviceSelectionNativesTest, AResumedTableOutlivesASmallerDevice)
{
    auto& page = start ({ simulatedDevice ("Pair Box", 2, 2, "uidP") });
    onController ([&] (Controller& c) {
        ControllerProbe::resumeState (c).mode = "fork";
        auto& table = state().speakerTable;
        // The speaker count and the per-row vectors are set to the same length, 12, so that every
        // row has a value in each of them.
        table.speakerCount = 12;
        table.enabled.assign (12, false);
        table.values.assign (12, 0.0f);
        table.isSub.assign (12, false);
        table.isHeight.assign (12, false);
    });
    ASSERT_TRUE ((bool) select ("uidP")["success"]);
    goTo (Wizard::Pages::speakerConfiguration);
    // All 12 restored rows are sent although the device has 2 outputs. Outside a resume or fork
    // the table would shrink to 2, as the test with the same device above shows.
    EXPECT_EQ (lastEvent ("onSpeakerConfig").size(), 12);
    EXPECT_EQ (page.linesStartingWith (juce::String::fromUTF8 (
                   "WebWizard: resume/fork active \xe2\x80\x94 keeping the restored 12-channel speaker configuration instead of resizing it to the open device's 2 output(s)")),
               1);
}

TEST_F (DeviceSelectionNativesTest, MicChannelsAndTheRelatchFollowTheOpenDevice)
{
    auto& page = start (standardWorld());
    goTo (Wizard::Pages::selectMicrophone);
    EXPECT_TRUE (lastEvent ("onMicChannels").isVoid());

    ASSERT_TRUE ((bool) select ("Box")["success"]);
    goTo (Wizard::Pages::speakerConfiguration);
    goTo (Wizard::Pages::selectMicrophone);
    const auto channels = lastEvent ("onMicChannels");
    ASSERT_EQ (channels.size(), 2);
    EXPECT_EQ ((int) channels[1]["index"], 1);
    EXPECT_TRUE (channels[1]["name"].toString().isNotEmpty());

    onController ([&] (Controller&) {
        // The recorded input count is made to differ from the open device, which has 2, while the
        // output count already matches. The log must then read 5->2 for input and 2->2 for output.
        state().deviceSelection.inputChannelCount = 5;
        state().deviceSelection.outputChannelCount = 2;
    });
    const auto answer = page.call ("relatchChannelCounts");
    ASSERT_EQ (answer.size(), 1u);
    EXPECT_EQ ((int) answer[0]["inputChannels"], 2);
    EXPECT_EQ ((int) answer[0]["outputChannels"], 2);
    EXPECT_EQ (page.linesStartingWith ("WebWizard: Re-latched channel counts from open device (in 5->2, out 2->2)"), 1);
    // A second call finds the counts already in step and logs nothing, so the total stays at one
    // line.
    page.call ("relatchChannelCounts");
    EXPECT_EQ (page.linesStartingWith ("WebWizard: Re-latched"), 1);

    // During a resume the re-latch also tells the page the microphone channels again.
    const auto micPushes = page.events ("onMicChannels").size();
    onController ([] (Controller& c) { ControllerProbe::resumeState (c).mode = "resume"; });
    page.call ("relatchChannelCounts");
    // The counts already match at this point, so during a resume the push does not depend on a
    // change.
    EXPECT_EQ (page.events ("onMicChannels").size(), micPushes + 1);
}

TEST_F (DeviceSelectionNativesTest, PairFailureTextNeedsThePairTopology)
{
    start (standardWorld());
    onController ([] (Controller& c) {
        // Start values that the function would not produce by accident here: in the pair test
        // above it writes 0.0 and false, so finding -1.0 and true afterwards shows that nothing
        // was written.
        double rate = -1.0;
        bool panel = true;
        // Not a pair: the text passes and the out values stay untouched.
        EXPECT_EQ (ControllerProbe::describePairOpenFailure (c, "raw", 0, &rate, &panel), "raw");
        EXPECT_EQ (ControllerProbe::describePairOpenFailure (c, "", 0, &rate, &panel), "");
        EXPECT_EQ (rate, -1.0);
        EXPECT_TRUE (panel);
    });
}
TEST (PairRateAdvice, TheSwitchRateIsADeviceRateOrTheLowestUntriedCommonRate)
{
    struct Case
    {
        std::vector<double> common, tried;
        double in, out, attempted, expected;
    };
    // In row one the input's 48000 is common and untried, so it wins. Row two has tried it, so the
    // output's 44100 follows. Row three has tried both and gives 0, which means no suggestion, as
    // does an empty common list.
    const Case cases[] = {
        { { 44100, 48000 }, {}, 48000, 44100, 96000, 48000 },
        { { 44100, 48000 }, { 48000 }, 48000, 44100, 96000, 44100 },
        { { 44100, 48000 }, { 48000, 44100 }, 48000, 44100, 96000, 0 },
        { { 44100, 48000 }, {}, 44100, 48000, 44100, 48000 }, // the input already runs at the failed rate
        { { 44100, 48000 }, {}, 32000, 22050, 0, 44100 },     // neither device rate is common: the lowest
        { {}, {}, 48000, 44100, 0, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (Wizard::suggestSwitchRate (c.common, c.tried, c.in, c.out, c.attempted), c.expected)
            << c.in << " " << c.out << " " << c.attempted;
}

TEST (SelectionTexts, TheSelectedDeviceNotConnected)
{
    Wizard::WizardState state;
    // The flag chooses between input and output side, which matters only for a split selection.
    // With an empty record the sentence has no name.
    EXPECT_EQ (Wizard::selectedDeviceNotConnectedText (state, true), notConnected);
    state.deviceSelection.deviceName = "Interface A";
    EXPECT_EQ (Wizard::selectedDeviceNotConnectedText (state, false),
               "The device (Interface A) is not connected. Check its connection, then try again.");
    state.deviceSelection.split = true;
    state.deviceSelection.inputDeviceName = "USB Mic";
    // Once split is set, the side's own name is used and deviceName, still "Interface A", is
    // ignored.
    EXPECT_EQ (Wizard::selectedDeviceNotConnectedText (state, true),
               "The input device (USB Mic) is not connected. Check its connection, then try again.");
    // The output name was never set, so the sentence names the side alone, with no empty
    // parentheses.
    EXPECT_EQ (Wizard::selectedDeviceNotConnectedText (state, false),
               "The output device is not connected. Check its connection, then try again.");
}
} // namespace
} // namespace RezovErizo::Testing
