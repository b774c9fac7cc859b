// The page's knob block built from knob states set up by hand, and the knob id texts.

#include "plugin/knob/knob_page_state.h"

#include <gtest/gtest.h>

namespace RezovErizo
{
namespace
{
using KnobPlugin::KnobDeviceId;
using KnobPlugin::KnobPanelState;

// JUCE expects plain ASCII when a String is built from a char pointer, so texts with dashes, dots
// or ellipses have to go through here. Pure ASCII texts can be compared directly.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

/** A registered client (status 4, id 7) over the given state. */
KnobPageInputs registeredOver (const KnobPanelState& panel)
{
    KnobPageInputs inputs;
    // Just the address is kept, so the panel must outlive the inputs; don't pass a temporary whose
    // inputs are used in a later statement.
    inputs.panel = &panel;
    inputs.clientStatus = 4;
    inputs.instanceId = 7;
    return inputs;
}

// Default inputs carry no panel, and the block must still be complete enough for the page: texts
// and flags have values, whereas the knob list is left out altogether rather than sent empty.
TEST (KnobPageState, WithoutAClientTheHelperIsNotRunning)
{
    const auto knob = buildKnobUiState ({});
    EXPECT_EQ (knob["status"].toString(), "Velko helper not running");
    EXPECT_EQ (knob["kind"].toString(), "none");
    EXPECT_FALSE (static_cast<bool> (knob["helperStartOffer"]));
    EXPECT_FALSE (static_cast<bool> (knob["helperStartEnabled"]));
    EXPECT_FALSE (static_cast<bool> (knob["registered"]));
    EXPECT_FALSE (knob.hasProperty ("knobs"));
    EXPECT_EQ (knob["pairing"]["state"].toString(), "idle");
    EXPECT_TRUE (static_cast<bool> (knob["pairing"]["btTrigger"]));
    EXPECT_EQ (knob["os"].toString(), "linux");
}

// The client's own state comes first: with 2 or 3 the line speaks of the channel, and the knob's
// state counts once the client is at 4. The rows then go through the knob states 1 to 5.
TEST (KnobPageState, StatusLineFollowsTheClientAndTheKnob)
{
    // The short name is taken from the fifth and sixth bytes, so this id appears as "0506" in the
    // texts below.
    const KnobDeviceId ids { 1, 2, 3, 4, 5, 6, 7, 8 };
    const struct
    {
        const char* what;
        std::uint8_t clientStatus;
        bool statusValid;
        // In state 2, flags tells the refusals apart: 3 is another knob, and 1 is a version
        // mismatch where bit7 decides which side needs the update, the software when set and the
        // firmware when clear. In state 4, detail 2 reads as Bluetooth, and driver 2 means that no
        // loader uses the knob.
        std::uint8_t state, detail, flags, driver, bit7;
        // For a knob used by another loader, linked alone is not enough to follow it: without sync
        // the line asks the user to select the knob instead.
        bool target, linked, sync;
        // Where a digit follows an escaped byte, the literal is split in two. A hex escape takes
        // in all hex digits after it, so "\xb7" and "0506" written together would be read as one
        // oversized character.
        const char* status;
        const char* kind;
        bool followed;
    } cases[] = {
        { "no status yet", 4, false, 0, 0, 0, 0, 0, false, false, false, "No knob connected", "none", false },
        { "channel error", 2, false, 0, 0, 0, 0, 0, false, false, false, "Knob is not available in this host", "err", false },
        { "connecting", 3, false, 0, 0, 0, 0, 0, false, false, false, "Connecting to Velko helper", "none", false },
        { "handshake", 4, true, 1, 0, 0, 0, 0, false, false, false, "Connecting to knob", "warn", false },
        { "refused, newer software", 4, true, 2, 0, 1, 0, 1, false, false, false, "Update the Velko software", "err", false },
        { "refused, firmware", 4, true, 2, 0, 1, 0, 0, false, false, false, "Knob firmware update needed", "err", false },
        { "refused, other knob", 4, true, 2, 0, 3, 0, 0, false, false, false, "Another knob is already connected", "err", false },
        { "pair offered", 4, true, 3, 0, 0, 0, 0, false, false, false, "New knob found", "warn", false },
        { "connected here", 4, true, 4, 2, 0, 0, 0, true, false, false, "Knob connected via Bluetooth", "ok", false },
        { "nobody drives it", 4, true, 4, 2, 0, 2, 0, false, false, false,
          "No loader is using the knob \xe2\x80\x94 select it here to use it in this loader.", "warn", false },
        { "followed", 4, true, 4, 1, 0, 0, 0, false, true, true, "Knob \xc2\xb7" "0506 is used by another loader; this loader follows it.", "none", true },
        { "linked without sync", 4, true, 4, 1, 0, 0, 0, false, true, false,
          "Knob \xc2\xb7" "0506 is used by another loader \xe2\x80\x94 select it here to use it in this one.", "none", false },
        { "searching", 4, true, 5, 0, 0, 0, 0, false, false, false, "Looking for a knob in pairing mode", "warn", false },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        KnobPanelState panel;
        panel.statusValid = c.statusValid;
        // Filled by position, so the order of these values must match the fields of the status
        // struct.
        panel.status = { c.state, c.detail, c.flags, c.driver, ids, c.bit7, 0 };
        panel.knobTarget = c.target;
        auto inputs = registeredOver (panel);
        // Overrides the 4 set by registeredOver, for the rows where the channel is not up.
        inputs.clientStatus = c.clientStatus;
        inputs.linkedFlag = c.linked;
        inputs.syncAvailable = c.sync;
        const auto knob = buildKnobUiState (inputs);
        EXPECT_EQ (knob["status"].toString(), utf8 (c.status));
        EXPECT_EQ (knob["kind"].toString(), c.kind);
        EXPECT_EQ (static_cast<bool> (knob["followed"]), c.followed);
    }
}

// Radio pairing can be started while no knob status has arrived, but not while an offer waits for
// an answer or a knob is connected.
TEST (KnobPageState, PairOfferAndRadioPairing)
{
    KnobPanelState panel;
    EXPECT_TRUE (static_cast<bool> (buildKnobUiState (registeredOver (panel))["canPairRadio"]));

    panel.statusValid = true;
    panel.status.state = 3;
    panel.status.deviceId = { 1, 2, 3, 4, 5, 6, 7, 8 };
    auto knob = buildKnobUiState (registeredOver (panel));
    EXPECT_EQ (knob["pairOffer"].toString(), "0102030405060708");
    EXPECT_EQ (knob["pairOfferShort"].toString(), "0506");
    EXPECT_FALSE (static_cast<bool> (knob["canPairRadio"]));

    // The device id stays in the status after the offer is over, so the offer text has to depend
    // on the state and not on whether an id is present.
    panel.status.state = 4;
    knob = buildKnobUiState (registeredOver (panel));
    EXPECT_EQ (knob["pairOffer"].toString(), "");
    EXPECT_FALSE (static_cast<bool> (knob["canPairRadio"])); // a knob is connected
}

// The build number is padded to four digits, so 345 gives "1.0.0345". Result 0x80 has its own
// text, while 0x7F stands for a code without one and falls back to "unknown error".
TEST (KnobPageState, FirmwareLine)
{
    const struct
    {
        std::uint8_t state, percent, result;
        const char* line;
        // The percentage is passed on while downloading (state 4). The installing row has 10 in
        // the firmware state and must still show 0.
        int percentShown;
    } cases[] = {
        { 4, 42, 0, "Downloading knob firmware 1.0.0345\xe2\x80\xa6 42\xc2\xa0%", 42 },
        { 6, 0, 0x80, "Knob firmware update failed (no response)", 0 },
        { 6, 0, 0x7F, "Knob firmware update failed (unknown error)", 0 },
        { 1, 0, 0, "Firmware 1.0.0345 waiting \xe2\x80\x94 close the loader to update", 0 },
        { 5, 10, 0, "Installing knob firmware 1.0.0345\xe2\x80\xa6", 0 },
        { 0, 0, 0, "", 0 },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.line);
        KnobPanelState panel;
        panel.firmwareValid = true;
        panel.firmware.updateBuild = 345;
        panel.firmware.state = c.state;
        panel.firmware.percent = c.percent;
        panel.firmware.result = c.result;
        const auto knob = buildKnobUiState (registeredOver (panel));
        EXPECT_EQ (knob["firmware"].toString(), utf8 (c.line));
        // The raw state goes to the page unchanged, even in the rows where the line is empty or
        // the percentage is held at 0.
        EXPECT_EQ (static_cast<int> (knob["firmwareState"]), c.state);
        EXPECT_EQ (static_cast<int> (knob["firmwarePercent"]), c.percentShown);
    }

    // Only while the channel is up.
    KnobPanelState panel;
    panel.firmwareValid = true;
    panel.firmware.state = 4;
    auto inputs = registeredOver (panel);
    // The firmware data is still marked valid and still says downloading; the channel state alone
    // hides the line.
    inputs.clientStatus = 3;
    EXPECT_EQ (buildKnobUiState (inputs)["firmware"].toString(), "");
}

// Crosses the client status with the phases of a start attempt: 0 idle, 1 launching, 3 failed, 4
// not possible. A client that is already connecting gets no offer, even if the helper was reported
// as not running.
TEST (KnobPageState, TilmetStartOffer)
{
    const struct
    {
        const char* what;
        std::uint8_t clientStatus;
        // A failed start is offered again just while this is true. The last row repeats phase 3
        // with it false, and both the offer and the error text disappear.
        bool notRunning;
        // detail picks the text in phase 3, where 3 means it stopped soon after starting. reason
        // picks it in phase 4, where a start is never offered and the text tells the user what to
        // do instead.
        std::uint8_t phase, detail, reason;
        // These differ while launching: the button stays visible but can't be clicked a second
        // time.
        bool offer, enabled;
        const char* status;
        const char* kind;
    } cases[] = {
        { "idle, not running", 1, true, 0, 0, 0, true, true, "Velko helper not running", "none" },
        { "idle, connecting", 3, true, 0, 0, 0, false, false, "Connecting to Velko helper", "none" },
        { "launching", 1, false, 1, 0, 0, true, false, "Starting the Tilmet\xe2\x80\xa6", "warn" },
        { "failed, stopped soon", 1, true, 3, 3, 0, true, true, "The Tilmet stopped right after starting", "err" },
        { "failed", 1, true, 3, 2, 0, true, true, "The Tilmet didn't start", "err" },
        { "not installed", 1, true, 4, 0, 3, false, false, "The Tilmet isn't installed \xe2\x80\x94 reinstall Velko Audio", "err" },
        { "sandboxed", 1, true, 4, 0, 1, false, false, "Velko helper not running \xe2\x80\x94 sign out and back in to start it", "err" },
        { "administrator", 1, true, 4, 0, 4, false, false,
          "The Tilmet can't be started from an app running as administrator. Sign out and back in to start it.", "err" },
        { "helper running: nothing offered", 1, false, 3, 3, 0, false, false, "Velko helper not running", "none" },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        KnobPanelState panel;
        auto inputs = registeredOver (panel);
        inputs.clientStatus = c.clientStatus;
        inputs.tilmetNotRunning = c.notRunning;
        inputs.startPhase = c.phase;
        inputs.startDetail = c.detail;
        inputs.startReason = c.reason;
        const auto knob = buildKnobUiState (inputs);
        EXPECT_EQ (static_cast<bool> (knob["helperStartOffer"]), c.offer);
        EXPECT_EQ (static_cast<bool> (knob["helperStartEnabled"]), c.enabled);
        EXPECT_EQ (knob["status"].toString(), utf8 (c.status));
        EXPECT_EQ (knob["kind"].toString(), c.kind);
    }
}

// Maps the pairing fields to what the dialog shows. A valid result decides the state; without one,
// an open request is searching, and a request that could not be sent is "no-answer".
TEST (KnobPageState, PairingDialog)
{
    const struct
    {
        const char* what;
        // The rows fill the struct by position and leave later fields at their defaults: open, the
        // result, the carrier, whether the result is valid, whether it was asked for, and at the
        // end the problem. Reordering the struct would silently change what the rows mean.
        KnobPlugin::RadioPairing pairing;
        const char* state;
        const char* mark;
        // keepCode is set when a typed code was not found, so that the user can try it again. The
        // dots run while searching with a code or exchanging, but not while searching over
        // Bluetooth.
        bool dots, keepCode, cancel, open;
    } cases[] = {
        { "adopted", { false, 0, 2, true }, "paired", "ok", false, false, false, false },
        { "result 0 without a carrier", { false, 0, 0, true }, "idle", "", false, false, false, false },
        { "exchanging", { true, 4, 1, true }, "exchanging", "warn", true, false, true, true },
        { "not found with a code", { false, 3, 0, true, false, true }, "expired", "err", false, true, false, false },
        { "not sent", { false, 0, 0, false, false, false, false, 1 }, "no-answer", "err", false, false, false, false },
        { "searching with a code", { true, 0, 0, false, true, true, true }, "searching", "warn", true, false, true, true },
        { "searching over Bluetooth", { true, 0, 0, false, true }, "searching", "warn", false, false, true, true },
        { "a result above 6", { true, 9, 0, true }, "idle", "", false, false, false, false },
    };
    // Two rows guard against misleading states: result 0 is "paired" only with a carrier (2 in the
    // first row, 0 in the second), and result 9 lies outside the known range, so the dialog goes
    // idle and closes although the request was open.
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        KnobPanelState panel;
        panel.pairing = c.pairing;
        const auto dialog = buildKnobUiState (registeredOver (panel))["pairing"];
        EXPECT_EQ (dialog["state"].toString(), c.state);
        EXPECT_EQ (dialog["mark"].toString(), c.mark);
        EXPECT_EQ (static_cast<bool> (dialog["dots"]), c.dots);
        EXPECT_EQ (static_cast<bool> (dialog["keepCode"]), c.keepCode);
        EXPECT_EQ (static_cast<bool> (dialog["cancel"]), c.cancel);
        EXPECT_EQ (static_cast<bool> (dialog["open"]), c.open);
    }
}

// Results 5 and 6 and a Bluetooth search name system settings or the computer, so their wording
// depends on the platform.
TEST (KnobPageState, BluetoothTextsSpeakOfThisComputer)
{
    const struct
    {
        const char* what;
        KnobPlugin::RadioPairing pairing;
        const char* message;
    } cases[] = {
        { "Bluetooth off", { false, 5, 0, true }, "Bluetooth is off. Turn it on in your system's Bluetooth settings, then click Pair again." },
        { "no Bluetooth", { false, 6, 0, true }, "This computer has no Bluetooth. Please pair over Wi-Fi or USB instead." },
        { "searching over Bluetooth", { true, 0, 0, false, true },
          "Looking for the knob over Bluetooth \xe2\x80\x94 on the knob, open Connection \xe2\x80\xba Bluetooth and keep the page "
          "open; when your computer asks for a code, type the four digits the knob shows." },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        KnobPanelState panel;
        panel.pairing = c.pairing;
        const auto message = buildKnobUiState (registeredOver (panel))["pairing"]["message"].toString();
        EXPECT_EQ (message, utf8 (c.message));
        // The comparison is case sensitive, so "your system's Bluetooth settings" passes while the
        // name of the macOS settings app would not.
        EXPECT_FALSE (message.contains ("Mac") || message.contains ("System Settings"));
    }
}

// The list gives one entry per committed knob, and the notes add what is known about each, matched
// by device id. The status line is then derived from both.
TEST (KnobPageState, KnownKnobsAndTheScan)
{
    KnobPanelState panel;
    panel.list.committedValid = true;
    panel.list.committedCount = 2;
    auto& first = panel.list.committed[0];
    first.deviceId = { 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0, 1 };
    first.carrier = 1;
    // Milliseconds since 1970 don't fit into 32 bits. The page receives them as a double, which
    // holds a number of this size exactly.
    first.pairedAt = 1699974000000;
    auto& second = panel.list.committed[1];
    second.deviceId = { 9, 9, 9, 9, 0xAB, 0xCD, 9, 9 };
    // With flags 3 this knob is both active and connected; the first one keeps flags 0 and is
    // neither.
    second.flags = 3;
    second.carrier = 3;
    panel.notes.count = 1;
    panel.notes.entries[0] = { first.deviceId, 1, 1, 1, 0 }; // available, listed, selectable

    auto knob = buildKnobUiState (registeredOver (panel));
    EXPECT_EQ (knob["status"].toString(), utf8 ("Knob \xc2\xb7" "E5F6 is available \xe2\x80\x94 click it in the list to use it here"));
    EXPECT_EQ (knob["kind"].toString(), "warn");
    const auto* knobs = knob["knobs"].getArray();
    // getArray returns null when the value is not an array, so the test has to stop here before
    // using the pointer.
    ASSERT_NE (knobs, nullptr);
    ASSERT_EQ (knobs->size(), 2);
    const auto& a = (*knobs)[0];
    EXPECT_EQ (a["id"].toString(), "a1b2c3d4e5f60001");
    EXPECT_EQ (a["short"].toString(), "E5F6");
    EXPECT_FALSE (static_cast<bool> (a["active"]));
    // The first badge follows the note's 1. The second knob has no note, and as the knob in use
    // here it gets 3.
    EXPECT_EQ (static_cast<int> (a["badge"]), 1);
    EXPECT_EQ (a["carrier"].toString(), "Wi-Fi");
    EXPECT_EQ (static_cast<double> (a["pairedAt"]), 1699974000000.0);
    const auto& b = (*knobs)[1];
    EXPECT_TRUE (static_cast<bool> (b["active"]));
    EXPECT_EQ (static_cast<int> (b["badge"]), 3);
    EXPECT_TRUE (static_cast<bool> (b["connected"]));
    EXPECT_EQ (b["carrier"].toString(), "USB");

    // An unlisted note does not count; the knob in use here, without a note, decides.
    panel.notes.entries[0].listed = 0;
    // Assigning knob can free the array that knobs, a and b refer to, so they must not be used
    // from here on.
    knob = buildKnobUiState (registeredOver (panel));
    EXPECT_EQ (knob["status"].toString(), "No knob connected");
    // The note now belongs to the active knob and says 2, in use elsewhere. It is not selectable,
    // so the line does not invite a click.
    panel.notes.entries[0] = { second.deviceId, 2, 1, 0, 0 };
    knob = buildKnobUiState (registeredOver (panel));
    EXPECT_EQ (knob["status"].toString(), utf8 ("Knob \xc2\xb7" "ABCD is in use on another computer"));
}

// An id needs exactly sixteen hex digits, in either case, and must not be all zeros: one digit
// fewer, one more or a "g" at the end is refused.
TEST (KnobIdText, ParsesSixteenDigitsOfAnIdThatIsNotZero)
{
    const struct
    {
        const char* text;
        bool valid;
    } cases[] = {
        { "0102030405060708", true }, { "A1b2C3d4E5f60001", true },   { "010203040506070", false },
        { "01020304050607080", false }, { "010203040506070g", false }, { "0000000000000000", false },
        { "", false },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        KnobDeviceId id {};
        EXPECT_EQ (parseKnobId (c.text, id), c.valid);
    }
    KnobDeviceId id {};
    ASSERT_TRUE (parseKnobId ("A1b2C3d4E5f60001", id));
    EXPECT_EQ (id, (KnobDeviceId { 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x00, 0x01 }));
    // Formatting writes lower case, so a text in mixed case does not come back as it was typed.
    // Code that compares id texts has to use the formatted form.
    EXPECT_EQ (formatKnobId (id), "a1b2c3d4e5f60001");
}
} // namespace
} // namespace RezovErizo
