// The link table: the links the admitted link child reports on its carriers, the links
// the engine closed (remembered until the child lets them go), the reconciliation with
// the child's live-link set and the routing of device bytes. Engine thread only, no
// locks; nothing here runs for a child that is not admitted.

#include "knob/agent/knob_link_table.h"

#include "common/knob/knob_local_frame.h"
#include "knob/agent/knob_pairing_store.h"

#include <algorithm>
#include <cstring>

namespace RezovErizo
{
namespace
{
// Built through fromUTF8 because juce::String's plain char* constructor expects ASCII, and these
// three bytes are one UTF-8 character.
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

// The wait is measured from closedAt, which closeLink renews, so it separates any two sayings of
// one close.
constexpr int64_t kRecloseEveryMs = 1000;

bool isCarrier (uint8_t carrier) noexcept { return carrier >= 1 && carrier <= 3; }

// Thins out repeated trace lines: 4 & 3 is 0, so the 4th repeat is traced, while 6 & 5 is 4, so
// the 6th is not.
bool isPowerOfTwo (uint32_t n) noexcept { return n != 0 && (n & (n - 1)) == 0; }

std::string carrierWord (uint8_t carrier) { return KnobPairingStore::carrierName (carrier); }
} // namespace

KnobHost::Session* KnobLinkTable::sessionOf (uint16_t link) const
{
    const auto live = links.find (link);
    return live == links.end() ? nullptr : live->second.session.get();
}

// Does nothing unless the link has both a session and a facts record. Call it after whatever may
// move the session's phase and before its output is handled, so that the handlers read current
// facts.
void KnobLinkTable::syncLinkFacts (uint16_t link)
{
    const auto* session = sessionOf (link);
    auto& pairingLinks = host.pairingState().links;
    const auto facts = pairingLinks.find (link);
    if (session == nullptr || facts == pairingLinks.end())
        return;
    // The knob's id is shown only while the session is active. In other phases the empty id
    // replaces it, so a link that falls out of the active phase stops counting for that knob.
    const bool connected = session->phase() == KnobHost::Session::active;
    facts->second.deviceId = connected ? session->deviceId() : KnobPairingState::Id {};
    facts->second.connected = connected;
    facts->second.established = session->isEstablished();
    facts->second.pairingInFlight = session->codeExchangeInFlight();
}

void KnobLinkTable::onCarrierUp (uint8_t carrier, uint16_t link, int64_t nowMs)
{
    // The waiting bond fact is used up before any early return, so a repeated or refused up edge
    // can't leave it behind for a later link with the same id. It counts on carrier 2 only.
    uint8_t bondFact = 0;
    if (const auto fact = bondFacts.find (link); fact != bondFacts.end())
    {
        bondFact = carrier == 2 ? fact->second : 0;
        bondFacts.erase (fact);
    }
    if (links.count (link) != 0)
        return; // a repeated up edge
    // The engine closed this link and the child has not let it go yet, so the earlier close is
    // said again with its own carrier, reason and hold, and no session starts.
    if (const auto closed = closedLinks.find (link); closed != closedLinks.end())
    {
        const auto c = closed->second;
        return closeLink (c.carrier, link, c.reason, c.hold);
    }
    // The refusal goes through closeLink, so the link is remembered as closed and reconciliation
    // won't start a session for it while the child still lists it.
    if (links.size() >= maxLinks)
    {
        host.trace ("knob: link " + juce::String (link) + " refused " + dash + " 21 links are already live");
        return closeLink (carrier, link, 3, 2);
    }

    Entry entry;
    entry.carrier = carrier;
    // A link id can come back after its link ended, the serial doesn't: the counter runs on, even
    // through dropAll.
    entry.serial = linkSerial++;
    entry.bondFact = bondFact;
    entry.upAt = nowMs;
    entry.session = std::make_unique<KnobHost::Session> (carrier, link);
    links[link] = std::move (entry);
    // What the pairing policy reads of the link; its session fills in the knob.
    auto& facts = host.pairingState().links[link];
    // Reset first, so nothing left from an earlier link with this id reaches the pairing policy.
    facts = {};
    facts.carrier = carrier;
    facts.live = true;
    facts.bondFact = bondFact;

    if (carrier == 2 && bondFact == 2)
        host.trace ("knob: bluetooth: link " + juce::String (link)
                    + " reports a bond made just now, but not ONE knob was being paired here " + dash
                    + " it is recorded when that knob authenticates over Bluetooth");
    host.logEvent (carrierWord (carrier), "link " + std::to_string (link) + " up");

    // The session starts only once the entry and its facts are in place, because syncLinkFacts and
    // the handling of the output look the link up by id.
    KnobHost::Out out;
    links[link].session->start (nowMs, out);
    syncLinkFacts (link);
    host.onSessionOutput (out, nowMs);
}

void KnobLinkTable::onCarrierDown (uint8_t carrier, uint16_t link, int64_t nowMs)
{
    // Done before the live check: a link the engine closed has usually left the table already, and
    // this edge is what frees its id to be served again.
    closedLinks.erase (link);
    recloseCounters.erase (link);
    const auto live = links.find (link);
    // A down edge that names another carrier leaves the live entry alone.
    if (live == links.end() || live->second.carrier != carrier)
        return;
    if (const auto note = live->second.cutFrames.onLinkEnd (link); ! note.empty())
        host.logEvent (carrierWord (carrier), note);
    host.logEvent (carrierWord (carrier), "link " + std::to_string (link) + " down");
    endLink (link, nowMs);
}

void KnobLinkTable::endLink (uint16_t link, int64_t nowMs)
{
    const auto live = links.find (link);
    if (live == links.end())
        return;
    // The session's last word is handled after the link left the table.
    const auto session = std::move (live->second.session);
    // Copied out now, because the erase below destroys the entry while these values are needed
    // after it.
    const bool dialledToTell = live->second.carrier == 1 && live->second.wifiDialPurpose == 5;
    const uint64_t dialledKey = live->second.wifiDeviceKey;
    const auto claimedAt = live->second.claimMarks[1];
    if (const auto note = live->second.cutFrames.onLinkEnd (link); ! note.empty())
        host.logEvent (carrierWord (live->second.carrier), note);
    links.erase (live);
    auto& pairing = host.pairingState();
    pairing.links.erase (link);
    // Makes the next publication send the whole list, since the rows carry each knob's transport
    // and connected flags.
    pairing.knobListChanged = true;
    if (session != nullptr)
    {
        KnobHost::Out out;
        // Settled first, so that whatever this adds to the output comes ahead of the link-end
        // event.
        session->settleCodeExchange (nowMs, host.policy(), out);
        auto event = session->makeEvent (1);
        event.flag = session->isEstablished() ? 1 : 0;
        out.events.push_back (event);
        // The claim-loss step reads the ended link's claiming time from here.
        const auto saved = endedLink;
        // Handling the output can come back into this method for another link, so the outer
        // context is saved and put back afterwards. While it is set, takeClaimedAt still finds the
        // claiming time although the entry is gone.
        endedLink = { true, link, claimedAt };
        host.onSessionOutput (out, nowMs);
        endedLink = saved;
    }
    if (dialledToTell)
    {
        // The link dialled for a Forget's notice ended: once it refused the knob as
        // unbound, the notice is over.
        host.endForgetNotice (knobIdOfKey (dialledKey), nowMs);
    }
}

void KnobLinkTable::closeLink (uint8_t carrier, uint16_t link, uint8_t reason, uint8_t hold)
{
    // Written before the range check, so even a close that can't be sent keeps the link from being
    // served.
    closedLinks[link] = { carrier, reason, hold, host.now() };
    // The helper sends reasons 1-8 and holds 0-3 only (the child accepts a wider range).
    if (! isCarrier (carrier) || link == 0 || reason < 1 || reason > 8 || hold > 3)
        return;
    // The link id goes low byte first: 0x0123 becomes 0x23, 0x01.
    const uint8_t payload[6] = { carrier, reason, uint8_t (link & 0xFF), uint8_t (link >> 8), hold, 0 };
    host.sendToChild (LocalFrame::L_LINK_CLOSE, payload, sizeof (payload));
}

void KnobLinkTable::closeAndEndLink (uint16_t link, uint8_t reason, uint8_t hold, int64_t nowMs)
{
    const auto live = links.find (link);
    if (live == links.end())
        return;
    // Read before endLink erases the entry.
    const auto carrier = live->second.carrier;
    host.trace ("knob: closing link " + juce::String (link) + " (" + carrierWord (carrier) + ", reason " + juce::String (reason)
                + ", hold " + juce::String (hold) + ")");
    // The close is remembered before the session's last output is handled, so during that handling
    // the link already counts as closed.
    closeLink (carrier, link, reason, hold);
    endLink (link, nowMs);
}

void KnobLinkTable::dropAll (int64_t nowMs)
{
    endingAllLinks = true;
    // Takes the first entry anew each time, because endLink erases it and the output handling may
    // change the map too; a kept iterator could dangle.
    while (! links.empty())
        endLink (links.begin()->first, nowMs);
    endingAllLinks = false;
    // Cleared after the loop, so closes remembered while the links were ending go as well.
    closedLinks.clear();
    recloseCounters.clear();
    bondFacts.clear();
    host.pairingState().links.clear();
    busyLinks.clear();
}

bool KnobLinkTable::reconcileLiveLinks (const uint8_t* payload, size_t size, int64_t nowMs)
{
    const size_t count = payload[0];
    // Two header bytes, then three per link: 2 links take 8 bytes, and the full 21 take 65.
    if (size < 2 || size > 65 || count > maxLinks || payload[1] != 0 || size != 3 * count + 2)
        return false;
    // The whole set is checked into this map before the table is touched, so a malformed set
    // changes nothing. A link id listed twice is malformed even under two carriers, because the
    // table is keyed by the id alone.
    std::map<uint16_t, uint8_t> listed;
    for (size_t i = 0; i < count; ++i)
    {
        const uint8_t* entry = payload + 2 + 3 * i;
        const uint16_t link = LocalFrame::readU16 (entry + 1);
        if (! isCarrier (entry[0]) || link == 0 || ! listed.emplace (link, entry[0]).second)
            return false;
    }

    // A closed link missing from the set has been let go by the child, so its id may be served
    // again. The counters are pruned next, against what is left.
    for (auto it = closedLinks.begin(); it != closedLinks.end();)
        it = listed.count (it->first) == 0 ? closedLinks.erase (it) : std::next (it);
    for (auto it = recloseCounters.begin(); it != recloseCounters.end();)
        it = closedLinks.count (it->first) == 0 ? recloseCounters.erase (it) : std::next (it);

    // Closes the child still lists are said again, at most once a second.
    const auto stillListed = closedLinks;
    for (const auto& [link, closed] : stillListed)
    {
        // A link closed at 5000 is skipped at 5900 and closed again at 6000.
        if (nowMs - closed.closedAt < kRecloseEveryMs)
            continue;
        const auto n = ++recloseCounters[link];
        if (isPowerOfTwo (n))
            host.trace ("knob: link " + juce::String (link) + " was closed but is still in the child's live-link set " + dash
                        + " saying the close again (" + juce::String (n) + " time(s))");
        closeLink (closed.carrier, link, closed.reason, closed.hold);
    }

    // Gathered first, because endLink erases from the map this loop walks. A link listed under
    // another carrier counts as lost too.
    std::vector<uint16_t> lost;
    for (const auto& [link, entry] : links)
        if (const auto found = listed.find (link); found == listed.end() || found->second != entry.carrier)
            lost.push_back (link);
    for (const auto link : lost)
    {
        host.trace ("knob: link " + juce::String (link) + " is not in the child's live-link set " + dash
                    + " ending it (its down edge was lost)");
        endLink (link, nowMs);
    }

    // A link just ended is not restarted in the same pass: if link 7 moved from carrier 1 to 2, it
    // ends now and a later set or up edge starts it. Links in the closed memory stay without a
    // session.
    for (const auto& [link, carrier] : listed)
        if (lost.end() == std::find (lost.begin(), lost.end(), link) && links.count (link) == 0 && closedLinks.count (link) == 0)
        {
            host.trace ("knob: link " + juce::String (link) + " is in the child's live-link set with no session " + dash
                        + " starting one (its up edge was lost)");
            onCarrierUp (carrier, link, nowMs);
        }
    return true;
}

void KnobLinkTable::routeWireBytes (uint8_t carrier, bool start, uint16_t link, const uint8_t* bytes, size_t size, int64_t nowMs)
{
    if (const auto live = links.find (link); live != links.end())
    {
        // The close names the carrier in the entry, not the one these bytes came on.
        if (live->second.carrier != carrier)
            return closeAndEndLink (link, 3, 2, nowMs);
        auto& session = *live->second.session;
        // The counter runs over the whole session, so the difference after the call is what these
        // bytes alone added.
        const auto cutBefore = session.counters().crc;
        KnobHost::Out out;
        session.onWireBytes (bytes, size, start, host.carriesActiveKnob (session), nowMs, host.policy(), out);
        const auto note = live->second.cutFrames.onDropped (link, session.counters().crc - cutBefore, session.lastCutFrame(), nowMs);
        if (! note.empty())
            host.logEvent (carrierWord (carrier), note);
        syncLinkFacts (link);
        // Last on purpose: handling the output may end the link and destroy the session, so
        // nothing may touch the entry after it.
        return host.onSessionOutput (out, nowMs);
    }
    // Bytes still arriving after a close are dropped silently; the close itself is repeated by
    // reconciliation.
    if (closedLinks.count (link) != 0)
        return;
    host.trace ("knob: bytes for unknown link " + juce::String (link) + " on " + carrierWord (carrier) + " " + dash + " closing it");
    // This also remembers the link, so further bytes for it end at the check above instead of
    // causing a close each time.
    closeLink (carrier, link, 4, 0);
}

void KnobLinkTable::onBondFact (uint16_t link, uint8_t fact)
{
    // With 21 facts waiting, a new link's fact is refused, but a newer fact for a link already
    // waiting still replaces the old one.
    if (links.count (link) != 0 || (bondFacts.count (link) == 0 && bondFacts.size() >= maxLinks))
        host.trace ("knob: bluetooth: a bond fact for link " + juce::String (link) + " did not precede its up edge " + dash
                    + " ignored (the link reads UNKNOWN)");
    else
        bondFacts[link] = fact;
}

std::vector<uint16_t> KnobLinkTable::pruneBusyLinks()
{
    std::vector<uint16_t> still;
    for (auto it = busyLinks.begin(); it != busyLinks.end();)
    {
        const auto* session = sessionOf (*it);
        // Reason 3 is the BUSY close. A link that left the table has no session and is forgotten
        // here as well.
        if (session == nullptr || session->phase() != KnobHost::Session::closed || session->closeReason() != 3)
        {
            it = busyLinks.erase (it);
            continue;
        }
        still.push_back (*it);
        ++it;
    }
    return still;
}

// Reading clears the stored time, so a second call for the same claim gets 0 and the loss is not
// handled twice.
uint64_t KnobLinkTable::takeClaimedAt (uint16_t link)
{
    uint64_t claimedAt = 0;
    if (const auto live = links.find (link); live != links.end())
    {
        claimedAt = live->second.claimMarks[1];
        live->second.claimMarks[1] = 0;
    }
    else if (endedLink.active && endedLink.link == link)
    {
        claimedAt = endedLink.claimedAt;
        endedLink.claimedAt = 0;
    }
    return claimedAt;
}

void KnobLinkTable::markClaim (uint16_t link, int64_t nowMs)
{
    // A link that is no longer live is ignored, so a late mark can't create an empty entry.
    if (const auto live = links.find (link); live != links.end())
        live->second.claimMarks[1] = static_cast<uint64_t> (nowMs);
}
} // namespace RezovErizo
