// The admitted link child's frames about its links and carriers, handed to their owners
// (the link table, the Wi-Fi dial table, the Bluetooth facts), the child's carrier notes,
// the end of every link when the child is gone, and what the child is told of the
// remembered knobs (the keep list and the carrier mask). Engine thread only, no locks; nothing
// here runs for a child that is not admitted.

#include "knob/agent/knob_engine.h"

#include "common/knob/knob_local_frame.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

// Guards the carrier byte of the child's frames before it is used to route or name anything.
bool isCarrier (uint8_t carrier) noexcept { return carrier >= 1 && carrier <= 3; }

std::string carrierWord (uint8_t carrier) { return KnobPairingStore::carrierName (carrier); }
} // namespace

// Prints the high byte first, two digits each: 0x0A3F becomes "id ..0a3f".
juce::String KnobEngine::shortIdText (uint16_t id)
{
    char text[16];
    std::snprintf (text, sizeof (text), "id ..%02x%02x", id >> 8, id & 0xFF);
    return text;
}

// The Wi-Fi records themselves stay, since they describe knobs and not the child; only the fields
// tied to its orders and claims are reset.
void KnobEngine::dropAllLinks (int64_t nowMs)
{
    liveLinks.dropAll (nowMs);
    bluetooth.clear();
    sessionEvents.latches().clear();
    // The child's dial orders went with it.
    for (auto& [key, record] : wifiDials.records())
    {
        record.orderPending = false;
        // Cleared together with retiredNext, so that the position starts again at 0 in an empty
        // set.
        record.retiredOrders = {};
        record.retiredNext = 0;
        record.staleClaim = false;
        record.staleClaimAt = 0;
    }
}

// Byte 0 is the carrier, 1 the kind, 2 whether an id follows, 3 must be zero, 4 and 5 hold the
// short id, and text fills the rest. False means the note broke these rules and nothing was
// logged; the caller then counts the frame as ignored.
bool KnobEngine::onCarrierNote (const uint8_t* payload, size_t size)
{
    const uint8_t carrier = payload[0], kind = payload[1], hasId = payload[2];
    const uint16_t shortId = LocalFrame::readU16 (payload + 4);
    if (size < 6 || ! isCarrier (carrier) || kind < 1 || kind > 4 || hasId > 1 || payload[3] != 0 || (hasId == 0 && shortId != 0))
        return false;
    // Only printable ASCII is accepted, so the child cannot put a line break or control character
    // into the event line.
    for (size_t i = 6; i < size; ++i)
        if (payload[i] < 0x20 || payload[i] > 0x7E)
            return false;
    const std::string text (reinterpret_cast<const char*> (payload + 6), size - 6);
    const std::string idWords = hasId == 1 ? shortIdText (shortId).toStdString() : std::string();
    std::string line;
    // The range check above leaves kind 4 as the only one that reaches the default case. Kinds 2
    // and 4 log fixed words and leave the note's text out.
    switch (kind)
    {
        case 1: line = "status " + text; break;
        case 2: line = hasId == 1 ? "trying " + idWords : "trying a knob"; break;
        case 3: line = (hasId == 1 ? idWords : std::string ("attempt")) + " gave up: " + text; break;
        default: line = "the OS reported a new bond - trying at once"; break;
    }
    logEvent (carrierWord (carrier), line);
    return true;
}
// A bad frame has one of three results. Malformed carrier, wire and link-list frames close the
// connection, link 0 in a carrier or wire frame refuses the child, and a bad frame of the other
// types handled here is only counted as ignored.
void KnobEngine::onAdmittedChildFrame (uint32_t id, uint8_t type, const uint8_t* payload, size_t size, int64_t nowMs)
{
    const auto drop = [this] { channel.countIgnoredFrame(); };
    switch (type)
    {
        case LocalFrame::L_CARRIER:
        {
            const uint16_t link = LocalFrame::readU16 (payload + 2);
            // Checked before the link number, so a frame that is malformed and also has link 0
            // closes the connection and does not refuse the child.
            if (payload[1] > 1 || ! isCarrier (payload[0]))
                return closeConnection (id, "malformed L_CARRIER");
            if (link == 0)
                return admission.refuse ("the transport child (a matching build) sent a carrier edge with link 0 " + dash
                                        + " a link-contract violation",
                                    nowMs);
            // Byte 1 is the edge: 1 for up, 0 for down.
            return payload[1] == 1 ? liveLinks.onCarrierUp (payload[0], link, nowMs) : liveLinks.onCarrierDown (payload[0], link, nowMs);
        }
        case LocalFrame::L_WIRE_RX:
        {
            const uint16_t link = LocalFrame::readU16 (payload + 2);
            if (payload[1] > 1 || ! isCarrier (payload[0]))
                return closeConnection (id, "malformed L_WIRE_RX");
            if (link == 0)
                return admission.refuse ("the transport child (a matching build) relayed bytes on link 0 " + dash + " a link-contract violation",
                                    nowMs);
            // The first 4 bytes are carrier, flag and link; what follows is passed on as the
            // relayed bytes.
            return liveLinks.routeWireBytes (payload[0], payload[1] == 1, link, payload + 4, size - 4, nowMs);
        }
        case LocalFrame::L_LINKS:
            // The list is checked by the reconciling call itself, which reports a malformed one by
            // returning false.
            if (! liveLinks.reconcileLiveLinks (payload, size, nowMs))
                closeConnection (id, "malformed L_LINKS");
            return;
        case LocalFrame::L_CARRIER_NOTE:
            if (! onCarrierNote (payload, size))
                drop();
            return;
        case LocalFrame::L_WIFI_SIGHTING:
            if (payload[2] > 1 || payload[3] != 0)
                return drop();
            return wifiDials.onWifiPassDone (LocalFrame::readU16 (payload), payload[2] == 1, nowMs);
        case LocalFrame::L_WIFI_STATE:
            if (! wifiDials.onWifiState (payload, nowMs))
                drop();
            return;
        case LocalFrame::L_WIFI_DIAL_RESULT:
            // The result is checked first and acted on in a second call, so a malformed one never
            // reaches onWifiDialResult.
            if (! wifiDials.parseWifiDialResult (payload))
                return drop();
            return wifiDials.onWifiDialResult (payload, nowMs);
        case LocalFrame::L_BLE_SIGHTING:
        {
            // Six zero bytes stand for no address, and a sighting without one is dropped.
            const bool noAddress = std::all_of (payload, payload + 6, [] (uint8_t b) { return b == 0; });
            if (noAddress || payload[6] > 1 || payload[7] != 0)
                return drop();
            std::array<uint8_t, 6> address {};
            std::copy (payload, payload + 6, address.begin());
            return bluetooth.onSighting (address, payload[6] == 1);
        }
        case LocalFrame::L_BLE_BOND:
        {
            const uint16_t link = LocalFrame::readU16 (payload);
            // Link 0 names no link, so a bond fact for it is dropped; unlike in the carrier and
            // wire frames, it does not cost the child its admission.
            if (link == 0 || payload[2] > 2 || payload[3] != 0)
                return drop();
            return liveLinks.onBondFact (link, payload[2]);
        }
        case LocalFrame::L_BLE_ADAPTER:
        {
            const bool noAddress = std::all_of (payload, payload + 6, [] (uint8_t b) { return b == 0; });
            // An all-zero address is allowed while byte 6 is 0, but with byte 6 set to 1 the frame
            // must name one.
            if (payload[6] > 1 || payload[7] != 0 || (payload[6] == 1 && noAddress))
                return drop();
            return bluetooth.onAdapter (payload);
        }
        case LocalFrame::L_RADIO_ASK:
            if (payload[0] > 1 || payload[1] < 1 || payload[1] > 5 || payload[2] != 0 || payload[3] != 0)
                return drop();
            // Byte 0 passes as a yes or no and byte 1, within 1 to 5, as it came.
            return pairingWindow.onRadioAnswer (payload[0] == 1, payload[1], nowMs);
        default:
            return; // a repeated L_CHILD_HELLO on the registered connection
    }
}

// Returns false without sending when there is no child connection, the child is not admitted, or
// the channel is closed. Callers can therefore send at any time, but what they send then is not
// kept for a later child. Frames to the child carry instance id 0.
bool KnobEngine::sendToChild (uint8_t type, const uint8_t* payload, size_t size)
{
    if (channel.childConnection() == 0 || ! admission.admitted() || ! channel.isOpen())
        return false;
    return sendLocalFrame (channel.childConnection(), type, 0, payload, size);
}

// The mask depends on whether the pairing window is open at nowMs, so it can change with time
// alone.
uint32_t KnobEngine::carrierMask (int64_t nowMs) const { return pairingPolicy.carrierMask (pairingWindowOpen (nowMs)); }

void KnobEngine::sendLinkKeepList()
{
    // Sized by the policy's own capacity, which composeKeepList also gets as its limit; only the
    // composed length is sent.
    uint8_t payload[KnobPairingPolicy::keepListCapacity] {};
    const size_t size = pairingPolicy.composeKeepList (payload, sizeof (payload));
    sendToChild (LocalFrame::L_LINK_KEEP, payload, size);
}

// Call this after the pairing data has changed, since both frames are composed from its present
// state. The keep list goes first, then the mask.
void KnobEngine::afterPairingChange (int64_t nowMs)
{
    sendLinkKeepList();
    // Only the low 8 bits of the mask travel; the other three bytes are zero.
    const uint8_t mask[4] = { static_cast<uint8_t> (carrierMask (nowMs)), 0, 0, 0 };
    sendToChild (LocalFrame::L_CARRIER_MASK, mask, sizeof (mask));
}
} // namespace RezovErizo
