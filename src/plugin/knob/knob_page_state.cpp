/*
 * Turns the knob state of one plug-in instance into the nested object the page's panel shows.
 * buildKnobUiState settles the status line in two passes: first from the client status and the
 * last knob status, then from the Tilmet start decision, which may replace it. The scan of known
 * knobs, the pairing dialog and the firmware text are worked out by helpers that only read the
 * state passed in. The one thing kept between calls is the system name. Knob ids leave as
 * hexadecimal text from formatKnobId, and parseKnobId reads that text back.
 */
#include "plugin/knob/knob_page_state.h"

namespace RezovErizo
{
namespace
{
using KnobPlugin::KnobDeviceId;
using KnobPlugin::KnobPanelState;

// Values of clientStatus told apart below; 0 stands for an instance without a panel.
constexpr std::uint8_t kNotReachable = 1;
constexpr std::uint8_t kChannelError = 2;
constexpr std::uint8_t kConnecting = 3;
constexpr std::uint8_t kChannelUp = 4;

// Literals with escaped bytes above 127 must go through here, since juce::String's plain const
// char* constructor expects ASCII.
juce::String text (const char* utf8)
{
    return juce::String::fromUTF8 (utf8);
}

juce::String carrierText (std::uint8_t carrier)
{
    switch (carrier)
    {
        case 1: return "Wi-Fi";
        case 2: return "Bluetooth";
        case 3: return "USB";
        default: return "?";
    }
}

juce::String shortDigits (const KnobDeviceId& id)
{
    // Group size 0 leaves out the spaces between bytes: id 00112233aabb4455 gives "AABB".
    return juce::String::toHexString (&id[4], 2, 0).toUpperCase();
}

// kind is the severity the panel gets with the text: "ok", "warn", "err" or "none".
struct StatusLine
{
    juce::String status;
    juce::String kind;
};

/** The line while no knob is connected: the first listed knob that counts here. */
StatusLine knobScan (const KnobPanelState& panel)
{
    const auto& list = panel.list;
    // The validity test sits in the loop condition, so without a whole list the scan falls
    // straight to "No knob connected".
    for (int i = 0; list.committedValid && i < list.committedCount; ++i)
    {
        const auto& row = list.committed[static_cast<size_t> (i)];
        int state = 0;
        bool selectable = false;
        // A note outranks the row's own flags; a knob whose note says it is not listed is passed
        // over.
        if (const auto* note = panel.notes.find (row.deviceId))
        {
            if (note->listed == 0)
                continue;
            state = note->kind;
            selectable = note->selectable != 0;
        }
        else if ((row.flags & 1) != 0)
        {
            // Without a note only a knob in use by this computer counts. Neither 3 nor 0 has a
            // line of its own below, so both end in "No knob connected".
            state = (row.flags & 2) != 0 ? 3 : 0;
        }
        else
        {
            continue;
        }
        if (state == 1 && selectable)
            return { knobShortName (row.deviceId) + text (" is available \xe2\x80\x94 click it in the list to use it here"), "warn" };
        if (state == 2)
            return { knobShortName (row.deviceId) + " is in use on another computer", "none" };
        // The first row that counts decides, even when it has nothing to say: with a disconnected
        // knob first and an available one second, the second is not announced.
        break;
    }
    return { "No knob connected", "none" };
}

StatusLine refusal (const KnobPlugin::KnobStatusRecord& status)
{
    // The reason is compared as a whole number, not as bits; for reason 1, bit7 tells which side
    // has to be updated.
    switch (status.flags)
    {
        case 1: return { status.bit7 != 0 ? "Update the Velko software" : "Knob firmware update needed", "err" };
        case 2: return { text ("Knob pairing failed \xe2\x80\x94 pair it again"), "err" };
        case 3: return { "Another knob is already connected", "err" };
        default: return { "Knob refused", "err" };
    }
}

juce::String firmwareResultText (std::uint8_t result)
{
    switch (result)
    {
        case 1: return "flash write error";
        case 2: return "timed out";
        case 3: return "image damaged in transfer";
        case 4: return "bad image trailer";
        case 5: return "unknown signing key";
        case 6: return "bad signature";
        case 7: return "image rejected by the knob";
        case 8: return "could not switch to the new image";
        case 9: return "out of memory";
        case 0x80: return "no response";
        case 0x81: return "protocol error";
        default: return "unknown error";
    }
}

juce::String firmwareLine (const KnobPlugin::KnobFirmwareRecord& firmware)
{
    // The build is padded to at least four digits: 57 gives "1.0.0057", and 12345 keeps all five.
    const auto version = juce::String::formatted ("1.0.%04u", static_cast<unsigned> (firmware.updateBuild));
    switch (firmware.state)
    {
        case 1: return "Firmware " + version + text (" waiting \xe2\x80\x94 close the loader to update");
        case 2: return "Firmware " + version + text (" waiting \xe2\x80\x94 charge the knob");
        case 3: return "Firmware " + version + text (" failed on this knob \xe2\x80\x94 update by USB");
        case 4: return "Downloading knob firmware " + version + text ("\xe2\x80\xa6 ") + juce::String (firmware.percent) + text ("\xc2\xa0%");
        case 5: return "Installing knob firmware " + version + text ("\xe2\x80\xa6");
        case 6: return "Knob firmware update failed (" + firmwareResultText (firmware.result) + ")";
        default: return {};
    }
}

juce::var pairingDialog (const KnobPlugin::RadioPairing& pairing)
{
    // The returns below fill these members by position, so their order matters: after the mark
    // come dots, keepCode, cancel and open. Members left out keep the defaults, and an empty
    // return is the idle dialog.
    struct Dialog
    {
        const char* state = "idle";
        juce::String message;
        const char* mark = "";
        bool dots = false, keepCode = false, cancel = false, open = false;
    };
    const auto dialog = [&]() -> Dialog {
        // A reported result outranks the problem and the open window, so this block returns in
        // every case.
        if (pairing.resultValid)
        {
            switch (pairing.result)
            {
                case 0:
                    // Success counts only with a carrier: result 0 with carrier 2 shows "paired",
                    // with carrier 0 the dialog is idle.
                    if (pairing.carrier != 0)
                        return { "paired", {}, "ok" };
                    break;
                case 1: return { "have-record", "This computer is already paired to a knob. Forget it first.", "err" };
                case 2:
                    // The dialog stays open if the window is, but cancel is false here, unlike in
                    // the searching states.
                    return { "retry",
                             text ("Pairing didn't finish. The knob now shows a new code \xe2\x80\x94 type that one. If it still shows the same code, "
                                   "swipe out of Wi-Fi Pair Code and open it again."),
                             "err", false, false, false, pairing.open };
                case 3:
                    // With a code the fourth flag, keepCode, is set; otherwise the text depends on
                    // whether a code had been entered.
                    if (pairing.withCode)
                        return { "expired", "Knob not found", "err", false, true };
                    return { "expired",
                             pairing.codeEntered ? text ("Pairing timed out. Enter the code the knob shows now.")
                                                 : text ("Pairing timed out. Open Connection \xe2\x80\xba Bluetooth on the knob and click Pair again."),
                             "err" };
                case 4: return { "exchanging", "Connecting", "warn", true, false, pairing.open, pairing.open };
                // In this system's words: the settings a person turns Bluetooth on in here.
                case 5: return { "expired", "Bluetooth is off. Turn it on in your system's Bluetooth settings, then click Pair again.", "err" };
                case 6: return { "expired", "This computer has no Bluetooth. Please pair over Wi-Fi or USB instead.", "err" };
                default: break;
            }
            return {};
        }
        // Tested before the open window, since a request that failed while the window is open
        // would otherwise still show as searching.
        if (pairing.problem == KnobPlugin::RadioPairing::notSent)
            return { "no-answer", "Couldn't reach the Velko helper, so nothing was sent. Try again.", "err" };
        if (pairing.problem == KnobPlugin::RadioPairing::noAnswer)
            return { "no-answer", text ("The helper didn't answer \xe2\x80\x94 try again."), "err" };
        // The three open cases run from the narrowest to the widest; testing open alone first
        // would hide the other two.
        if (pairing.open && pairing.asked && pairing.codeEntered)
            return { "searching", "Connecting", "warn", true, false, true, true };
        if (pairing.open && pairing.asked)
            return { "searching",
                     text ("Looking for the knob over Bluetooth \xe2\x80\x94 on the knob, open Connection \xe2\x80\xba Bluetooth and keep the page open; "
                           "when your computer asks for a code, type the four digits the knob shows."),
                     "warn", false, false, true, true };
        if (pairing.open)
            return { "searching", "Looking for a knob in pairing mode", "warn", false, false, true, true };
        return {};
    }();

    juce::DynamicObject::Ptr object { new juce::DynamicObject() };
    object->setProperty ("state", dialog.state);
    object->setProperty ("message", dialog.message);
    object->setProperty ("mark", dialog.mark);
    object->setProperty ("dots", dialog.dots);
    object->setProperty ("keepCode", dialog.keepCode);
    object->setProperty ("cancel", dialog.cancel);
    object->setProperty ("open", dialog.open);
    object->setProperty ("btTrigger", true);
    // The var takes its own reference to the object, which therefore outlives the local pointer.
    return juce::var (object.get());
}

// Lists every committed row, also those knobScan passes over. The caller checks committedValid
// first, because the count means nothing before that.
juce::var knownKnobs (const KnobPanelState& panel)
{
    juce::Array<juce::var> knobs;
    const auto& list = panel.list;
    for (int i = 0; i < list.committedCount; ++i)
    {
        const auto& row = list.committed[static_cast<size_t> (i)];
        const auto* note = panel.notes.find (row.deviceId);
        // The badge uses the note kinds, 0 to 3. Without a note, bit 1 of the flags decides: flags
        // 2 or 3 give badge 3, flags 1 give 0.
        const int badge = note != nullptr ? note->kind : ((row.flags & 2) != 0 ? 3 : 0);
        // A live connection may use another carrier than the stored row: row carrier 2 with a note
        // of kind 3 and carrier 1 shows "Wi-Fi". A note of another kind leaves the row's carrier
        // in place.
        const std::uint8_t carrier = badge == 3 && note != nullptr ? note->carrier : row.carrier;

        juce::DynamicObject::Ptr knob { new juce::DynamicObject() };
        knob->setProperty ("id", formatKnobId (row.deviceId));
        knob->setProperty ("short", shortDigits (row.deviceId));
        knob->setProperty ("active", (row.flags & 1) != 0);
        knob->setProperty ("badge", badge);
        knob->setProperty ("connected", badge == 3);
        knob->setProperty ("carrier", carrierText (carrier));
        // A double holds milliseconds since 1970 exactly up to 2 to the power of 53.
        knob->setProperty ("pairedAt", static_cast<double> (row.pairedAt));
        knobs.add (juce::var (knob.get()));
    }
    return knobs;
}
} // namespace

const juce::String& knobOsName()
{
    // C++ initialises a function-local static once even when threads race here, which lets any
    // thread call this.
    static const juce::String name {
#if JUCE_MAC
        "macos"
#elif JUCE_WINDOWS
        "windows"
#else
        "linux"
#endif
    };
    return name;
}

bool parseKnobId (const juce::String& idText, KnobDeviceId& id)
{
    // Malformed text is turned away before id is touched. The digit test also rules out signs and
    // spaces, which a hexadecimal conversion alone would not report.
    if (idText.length() != 16 || ! idText.containsOnly ("0123456789abcdefABCDEF"))
        return false;
    bool anySet = false;
    for (int i = 0; i < 8; ++i)
    {
        // The end index is exclusive: for i = 1 characters 2 and 3 are read, so "0a1b..." gives
        // 0x1b in byte 1.
        id[static_cast<size_t> (i)] = static_cast<std::uint8_t> (idText.substring (2 * i, 2 * i + 2).getHexValue32());
        anySet = anySet || id[static_cast<size_t> (i)] != 0;
    }
    // An all-zero id returns false although id has been written by then, so callers must go by the
    // return value.
    return anySet;
}

juce::String formatKnobId (const KnobDeviceId& id)
{
    // Group size 0 is needed for the round trip: parseKnobId would refuse text with spaces between
    // the bytes.
    return juce::String::toHexString (id.data(), static_cast<int> (id.size()), 0);
}

juce::String knobShortName (const KnobDeviceId& id)
{
    return text ("Knob \xc2\xb7") + shortDigits (id);
}

juce::String describeFollowedKnob (int mode, const KnobDeviceId& id)
{
    // Any mode other than 1 gets the offer to select the knob.
    return knobShortName (id)
           + (mode == 1 ? text (" is used by another loader; this loader follows it.")
                        : text (" is used by another loader \xe2\x80\x94 select it here to use it in this one."));
}

juce::var buildKnobUiState (const KnobPageInputs& inputs)
{
    const auto* panel = inputs.panel;
    // Without a panel the status is forced to 0. Every later use of panel behind status ==
    // kChannelUp relies on this instead of testing for null again.
    const std::uint8_t status = panel != nullptr ? inputs.clientStatus : 0;
    const bool registered = status == kChannelUp && inputs.instanceId != 0;

    StatusLine line { "Velko helper not running", "none" };
    juce::String pairOffer;
    bool followed = false;
    // The unreachable-knobs case must come before the general channel-up branch, which would
    // otherwise take it.
    if (status == kChannelError)
        line = { "Knob is not available in this host", "err" };
    else if (status == kConnecting)
        line = { "Connecting to Velko helper", "none" };
    else if (status == kChannelUp && panel->statusValid && panel->status.bit6 != 0)
        line = { text ("Velko helper cannot connect to knobs \xe2\x80\x94 reinstall the Velko software"), "err" };
    else if (status == kChannelUp)
    {
        const auto& knob = panel->status;
        // Until a first status arrives the state counts as 0, so the known-knob list supplies the
        // line.
        switch (panel->statusValid ? knob.state : 0)
        {
            case 1: line = { "Connecting to knob", "warn" }; break;
            case 2: line = refusal (knob); break;
            case 3:
                line = { "New knob found", "warn" };
                // Filled in this state only; a non-empty offer also turns canPairRadio off further
                // down.
                pairOffer = formatKnobId (knob.deviceId);
                break;
            case 4:
                // Tested before knobTarget, so a knob nobody drives gets the offer to select it
                // even if this instance is still marked as its target.
                if (knob.driver == 2)
                    line = { text ("No loader is using the knob \xe2\x80\x94 select it here to use it in this loader."), "warn" };
                else if (panel->knobTarget)
                    line = { "Knob connected via " + carrierText (knob.detail), "ok" };
                else
                {
                    // Following needs both the linked flag and a working sync. The same value
                    // picks the wording and goes to the page as "followed".
                    followed = inputs.linkedFlag && inputs.syncAvailable;
                    line = { describeFollowedKnob (followed ? 1 : 2, knob.deviceId), "none" };
                }
                break;
            case 5:
                // With the window opened by this instance the pairing dialog covers the search, so
                // the line stays neutral.
                line = panel->pairing.open ? StatusLine { "No knob connected", "none" } : StatusLine { "Looking for a knob in pairing mode", "warn" };
                break;
            case 0: line = knobScan (*panel); break;
            default: line = { "No knob connected", "none" }; break;
        }
    }

    bool startOffer = false;
    bool startEnabled = false;
    // Phase 1 passes even when the last connect did not find Tilmet stopped, which keeps the
    // starting line up while the client connects. Phase 2 passes too but changes nothing.
    if (panel != nullptr && (status == kNotReachable || status == kConnecting) && (inputs.tilmetNotRunning || inputs.startPhase == 1)
        && inputs.startPhase <= 4)
    {
        switch (inputs.startPhase)
        {
            case 0:
                // While the client is already connecting, nothing is offered.
                startOffer = startEnabled = status == kNotReachable;
                break;
            case 1:
                // Offered but not enabled, so the button stays visible during the start without
                // inviting a second one.
                startOffer = true;
                line = { text ("Starting the Tilmet\xe2\x80\xa6"), "warn" };
                break;
            case 3:
                startOffer = startEnabled = true;
                line = { inputs.startDetail == 3 ? "The Tilmet stopped right after starting" : "The Tilmet didn't start", "err" };
                break;
            case 4:
                // Phase 4 explains why no start is offered; a reason outside 1 to 4 leaves the
                // earlier line.
                if (inputs.startReason == 1 || inputs.startReason == 2)
                    line = { text ("Velko helper not running \xe2\x80\x94 sign out and back in to start it"), "err" };
                else if (inputs.startReason == 3)
                    line = { text ("The Tilmet isn't installed \xe2\x80\x94 reinstall Velko Audio"), "err" };
                else if (inputs.startReason == 4)
                    line = { "The Tilmet can't be started from an app running as administrator. Sign out and back in to start it.", "err" };
                break;
            default: break;
        }
    }

    juce::String firmware;
    int firmwareState = 0;
    int firmwarePercent = 0;
    if (status == kChannelUp && panel->firmwareValid)
    {
        firmware = firmwareLine (panel->firmware);
        firmwareState = panel->firmware.state;
        // The percentage counts only while downloading: state 5 with percent 100 reports 0.
        firmwarePercent = firmwareState == 4 ? panel->firmware.percent : 0;
    }

    const bool knobConnected = panel != nullptr && panel->statusValid && panel->status.state == 4;
    // Stands in for the pairing state when there is no panel and yields the idle dialog.
    KnobPlugin::RadioPairing idle;

    juce::DynamicObject::Ptr knob { new juce::DynamicObject() };
    knob->setProperty ("helperStartOffer", startOffer);
    knob->setProperty ("helperStartEnabled", startEnabled);
    knob->setProperty ("status", line.status);
    knob->setProperty ("kind", line.kind);
    knob->setProperty ("firmware", firmware);
    knob->setProperty ("firmwareState", firmwareState);
    knob->setProperty ("firmwarePercent", firmwarePercent);
    knob->setProperty ("registered", registered);
    knob->setProperty ("target", panel != nullptr && panel->knobTarget);
    knob->setProperty ("followed", followed);
    knob->setProperty ("pairOffer", pairOffer);
    // A non-empty offer comes only from the channel-up branch, where panel is not null, so it can
    // be read here.
    knob->setProperty ("pairOfferShort", pairOffer.isEmpty() ? juce::String() : shortDigits (panel->status.deviceId));
    knob->setProperty ("canPairRadio", registered && pairOffer.isEmpty() && ! knobConnected);
    knob->setProperty ("pairing", pairingDialog (panel != nullptr ? panel->pairing : idle));
    // The key is left out until a list was received; a received list without rows gives an empty
    // array instead.
    if (panel != nullptr && panel->list.committedValid)
        knob->setProperty ("knobs", knownKnobs (*panel));
    knob->setProperty ("os", knobOsName());
    return juce::var (knob.get());
}
} // namespace RezovErizo
