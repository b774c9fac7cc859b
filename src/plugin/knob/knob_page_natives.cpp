/*
 * Carries out the calls of the knob page: each method reads its arguments, acts on the client, the
 * panel state or the helper start, and, except for selectKnobHere and forgetKnobId, pushes the
 * page state even when nothing was done. Frames go out only while the client exists and is
 * registered. The methods share the panel held by the tick, whose pairing record
 * setKnobRadioPairing fills and forgetKnob clears.
 */
#include "plugin/knob/knob_page_natives.h"

#include "common/knob/knob_local_frame.h"
#include "plugin/knob/knob_page_state.h"
#include "plugin/knob/knob_tick.h"
#include "plugin/knob/tilmet_start.h"

#include <array>

namespace RezovErizo::KnobPlugin
{
namespace
{
// Cannot clash with a typed code, since four digits reach 9999 at most.
constexpr std::uint16_t kNoCode = 0xFFFF;
constexpr std::uint8_t kPairOffered = 3;

bool flagAt (const KnobPageNatives::Args& args, int index)
{
    // A missing argument reads as false instead of being an out-of-range access.
    return index < args.size() && static_cast<bool> (args[index]);
}

juce::String textAt (const KnobPageNatives::Args& args, int index)
{
    return index < args.size() ? args[index].toString() : juce::String();
}

/** A typed code: exactly four decimal digits. */
bool parseCode (const juce::String& code, std::uint16_t& value)
{
    if (code.length() != 4 || ! code.containsOnly ("0123456789"))
        return false;
    // Leading zeros are allowed: "0042" gives 42.
    value = static_cast<std::uint16_t> (code.getIntValue());
    return true;
}
} // namespace

bool KnobPageNatives::sendIfRegistered (std::uint8_t type, const std::uint8_t* payload, size_t size)
{
    auto* client = tick.client();
    return client != nullptr && client->isRegistered() && client->sendFrame (type, payload, size);
}

void KnobPageNatives::setKnobTarget (const Args& args)
{
    const bool want = flagAt (args, 0);
    // Runs before the new wish is written, so that its work on the panel comes first and the wish
    // set here stands after it.
    tick.tick();
    tick.panel().wantsKnob = want;
    if (auto* client = tick.client())
        client->setWantsKnob (want); // asks Tilmet when registered
    page.pushPageState();
}

void KnobPageNatives::setLinkedSync (const Args& args)
{
    page.republishLinkedIfSynced (flagAt (args, 0));
    page.pushPageState();
}

void KnobPageNatives::knobControllerShown (const Args& args)
{
    // Remembered even without a client; only the start step needs one.
    link.panelShown = flagAt (args, 0);
    if (tick.client() != nullptr)
        start.step (page.nowMs());
    page.pushPageState();
}

void KnobPageNatives::startTilmet (const Args&)
{
    if (tick.client() != nullptr)
        start.userStart (page.nowMs());
    page.pushPageState();
}

void KnobPageNatives::forgetKnob (const Args&)
{
    if (tick.client() != nullptr)
    {
        sendIfRegistered (LocalFrame::L_FORGET_ALL, nullptr, 0);
        // The pairing record is cleared whether or not the frame could be sent.
        auto& pairing = tick.panel().pairing;
        pairing.open = false;
        pairing.resultValid = false;
        pairing.asked = false;
        pairing.problem = 0;
        pairing.deadlineMs = 0;
    }
    page.pushPageState();
}

void KnobPageNatives::selectKnobHere (const Args& args)
{
    KnobDeviceId id {};
    auto* client = tick.client();
    if (client == nullptr || ! parseKnobId (textAt (args, 0), id))
        return;
    tick.tick();
    if (! client->isRegistered())
        return;
    // The selection itself asks for the knob: the wish is stored, not sent.
    const bool wanted = client->getWantsKnob();
    // Stored before the send, so a reconnect right after it already registers with the wish. If
    // the send fails, the earlier wish is put back and the panel is left alone.
    client->storeWantsKnob (true);
    std::array<std::uint8_t, 9> payload {};
    std::copy (id.begin(), id.end(), payload.begin());
    payload[8] = 1;
    if (client->sendFrame (LocalFrame::L_KNOB_SELECT, payload.data(), payload.size()))
        tick.panel().wantsKnob = true;
    else
        client->storeWantsKnob (wanted);
}

void KnobPageNatives::forgetKnobId (const Args& args)
{
    KnobDeviceId id {};
    if (tick.client() != nullptr && parseKnobId (textAt (args, 0), id))
        sendIfRegistered (LocalFrame::L_KNOB_FORGET_ID, id.data(), id.size());
}

void KnobPageNatives::confirmKnobPair (const Args& args)
{
    const auto& panel = tick.panel();
    // The id from the page must match the one on offer now, so an answer about a knob that has
    // since been replaced sends nothing.
    if (tick.client() != nullptr && panel.statusValid && panel.status.state == kPairOffered && textAt (args, 1) == formatKnobId (panel.status.deviceId))
    {
        std::array<std::uint8_t, 12> payload {};
        payload[0] = flagAt (args, 0) ? 1 : 0;
        // The answer is byte 0, bytes 1 to 3 stay zero and the id starts at 4.
        std::copy (panel.status.deviceId.begin(), panel.status.deviceId.end(), payload.begin() + 4);
        sendIfRegistered (LocalFrame::L_CONFIRM_PAIR, payload.data(), payload.size());
    }
    page.pushPageState();
}

void KnobPageNatives::setKnobRadioPairing (const Args& args)
{
    if (tick.client() == nullptr)
    {
        page.pushPageState();
        return;
    }
    const bool open = flagAt (args, 0);
    const auto codeText = textAt (args, 1);
    std::uint16_t code = kNoCode;
    // Opening without a code is allowed and sends kNoCode; when closing, a typed code is not even
    // looked at.
    if (open && codeText.isNotEmpty() && ! parseCode (codeText, code))
    {
        page.pushPageState(); // refused: nothing sent, nothing changed
        return;
    }

    auto& pairing = tick.panel().pairing;
    pairing.problem = 0;
    // The code goes low byte first: 1234 is 0x04D2 and is sent as 0xD2, 0x04.
    const std::array<std::uint8_t, 4> payload { static_cast<std::uint8_t> (open ? 1 : 0), 0, static_cast<std::uint8_t> (code),
                                                static_cast<std::uint8_t> (code >> 8) };
    const auto now = page.nowMs();
    if (! sendIfRegistered (LocalFrame::L_PAIR_RADIO, payload.data(), payload.size()))
    {
        // A close that could not be sent ends here too: the local record is closed and the problem
        // tells the page why.
        pairing.open = false;
        pairing.resultValid = false;
        pairing.asked = false;
        pairing.deadlineMs = 0;
        pairing.problem = RadioPairing::notSent;
    }
    else if (open)
    {
        pairing.open = true;
        pairing.resultValid = false;
        pairing.asked = true;
        // Both flags record whether this request carried a code.
        pairing.withCode = pairing.codeEntered = code != kNoCode;
        pairing.deadlineMs = now + RadioPairing::answerWaitMs;
    }
    else if (! pairing.open)
    {
        // Nothing was open, so there is no answer to wait for; 0 stands for no deadline.
        pairing.deadlineMs = 0;
    }
    else if (pairing.deadlineMs == 0 || pairing.deadlineMs > now + RadioPairing::closeWaitMs)
    {
        // Tilmet gets a few seconds to confirm the close; an earlier deadline stays.
        pairing.deadlineMs = now + RadioPairing::closeWaitMs;
    }
    page.pushPageState();
}
} // namespace RezovErizo::KnobPlugin
