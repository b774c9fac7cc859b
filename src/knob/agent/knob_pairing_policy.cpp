/*
 * Decides which knob may pair and turns a finished pairing into a stored record. A grant notes a
 * claim and a consent for one device, consentValid checks that consent while it is fresh, and
 * adopt saves the key and ends the claim. Between those steps a delivered secret can be held for a
 * knob that dropped out and handed back when it returns. The methods share the pairing state
 * (window, claim, consent, held secret, link facts) and the store of remembered knobs, without
 * locking here. Times passed in are milliseconds.
 */
#include "knob/agent/knob_pairing_policy.h"

#include "common/knob/knob_local_frame.h"
#include "knob/agent/knob_keyed_hash.h"
#include "platform/crypto.h"

#include <algorithm>
#include <cstring>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

// Compares all eight id bytes and reads both pointers, so callers rule out null first.
bool sameId (const uint8_t* a, const uint8_t* b) { return std::memcmp (a, b, 8) == 0; }

juce::String idText (const uint8_t* id) { return KnobPairingStore::idText (id); }
} // namespace

// Wipes the held secret so that it does not stay in memory after the state is gone.
KnobPairingState::~KnobPairingState() { Platform::wipe (heldSecret.secret.data(), heldSecret.secret.size()); }

// Uses the host's X25519 function when it supplies one and the built-in one otherwise, so key
// generation and the shared secret go through the same implementation.
X25519Function KnobPairingPolicy::ladder() const
{
    return host.x25519() != nullptr ? host.x25519() : &x25519;
}

void KnobPairingPolicy::randomBytes (uint8_t* out, size_t length)
{
    if (out == nullptr || length == 0)
    {
        host.trace ("knob: CSPRNG failure while minting a nonce");
        return;
    }
    host.randomBytes (out, length);
}

const uint8_t* KnobPairingPolicy::hostIdentity() { return pairingStore.hostIdentity.data(); }

uint32_t KnobPairingPolicy::hostRunId() { return runId; }

bool KnobPairingPolicy::isKnown (const uint8_t* id) { return pairingStore.find (id) != nullptr; }

bool KnobPairingPolicy::knobKey (const uint8_t* id, uint8_t out[32])
{
    // On false, out is left as it was, so the caller must not use it without checking the result.
    const auto* record = pairingStore.find (id);
    if (record == nullptr || out == nullptr)
        return false;
    std::memcpy (out, record->key.data(), 32);
    return true;
}

void KnobPairingPolicy::pairingProofFailed (const uint8_t* id)
{
    if (KnobPairingStore::isNone (id))
        return;
    const auto text = idText (id);
    // When the record cannot be dropped, the method stops after the trace: offers stay, and the
    // list is not marked as changed.
    if (! pairingStore.forget (id))
    {
        host.trace ("knob: device " + text + " failed the pairing proof, but its record could not be dropped " + dash
                      + " no such record, or the pairing file could not be written");
        return;
    }
    host.trace ("knob: device " + text + " failed the pairing proof on a carrier that may re-pair it " + dash
                  + " its record is dropped so the knob can pair to this computer again");
    host.logEvent ("helper", "a knob failed the pairing proof - its record is forgotten so it can re-pair");
    KnobPairingStore::Id forgotten {};
    std::memcpy (forgotten.data(), id, forgotten.size());
    host.forgetOffersOf (forgotten); // what it was offered concerns a knob no longer known
    host.afterPairingChange (host.now());
    pairing.knobListChanged = true;
}

bool KnobPairingPolicy::pairingClaimedByOther (const uint8_t* id, int64_t now)
{
    const auto& claim = pairing.claim;
    // A claim holds for 60 s: one made at 1000 still blocks others at 60999 and no longer at
    // 61000. With a null id, any fresh claim counts as somebody else's.
    return claim.active && now - claim.time <= 59999 && (id == nullptr || ! sameId (claim.id.data(), id));
}

bool KnobPairingPolicy::hasRoomFor (const uint8_t* id, int64_t) { return hasRoomForKnob (id); }

bool KnobPairingPolicy::pairingWindowOpen (int64_t now) { return host.pairingWindowOpen (now); }

uint8_t KnobPairingPolicy::linkBondFact (uint16_t link)
{
    const auto found = pairing.links.find (link);
    return found == pairing.links.end() ? 0 : found->second.bondFact;
}

bool KnobPairingPolicy::isEstablished (const uint8_t* id)
{
    if (id == nullptr)
        return false;
    for (const auto& [link, facts] : pairing.links)
        if (facts.established && sameId (facts.deviceId.data(), id))
            return true;
    return false;
}

bool KnobPairingPolicy::pairingInFlight()
{
    for (const auto& [link, facts] : pairing.links)
        if (facts.pairingInFlight)
            return true;
    return false;
}

bool KnobPairingPolicy::holdDeliveredSecret (const uint8_t* id, const uint8_t secret[32], int64_t now)
{
    const auto& window = pairing.window;
    // A secret is accepted for holding only within 120 s of the window's opening and for a real
    // device id.
    if (! window.open || now - window.openedAt > 119999 || id == nullptr || secret == nullptr || KnobPairingStore::isNone (id))
        return false;
    // There is one slot, so a secret delivered later replaces the one held before, whichever
    // device that belonged to.
    auto& hold = pairing.heldSecret;
    hold.held = true;
    std::memcpy (hold.id.data(), id, 8);
    std::memcpy (hold.secret.data(), secret, 32);
    hold.deadline = now + 6050;
    host.trace ("knob: device " + idText (id) + " left before its AUTH with the delivered secret " + dash
                  + " holding it 6.0 s for the knob's return (no new code needed)");
    host.logEvent ("helper", "a delivered pairing secret is held for the knob's return");
    return true;
}

void KnobPairingPolicy::clearHeldSecret()
{
    auto& hold = pairing.heldSecret;
    Platform::wipe (hold.secret.data(), hold.secret.size());
    hold.held = false;
    hold.id = {};
    hold.deadline = 0;
}

bool KnobPairingPolicy::resumeHeldSecret (const uint8_t* id, uint8_t out[32], int64_t now)
{
    const auto& hold = pairing.heldSecret;
    if (! hold.held || id == nullptr || out == nullptr || ! sameId (hold.id.data(), id) || ! pairingWindowOpen (now)
        || isEstablished (id))
        return false;
    // Copied out before the clear, which wipes the source. The secret can be resumed once; a
    // second call finds nothing held and returns false.
    std::memcpy (out, hold.secret.data(), 32);
    clearHeldSecret();
    host.trace ("knob: device " + idText (id) + " is back " + dash + " resuming its pairing with the delivered secret (no KEX)");
    host.logEvent ("helper", "a held pairing secret was resumed");
    return true;
}

// Writes claim and consent together with the same device, carrier and time, replacing what was
// there. Both grant methods do their checks first, because nothing is refused here.
void KnobPairingPolicy::setClaimAndConsent (const uint8_t* id, uint8_t carrier, bool byCode, int64_t now)
{
    auto& claim = pairing.claim;
    std::memcpy (claim.id.data(), id, 8);
    claim.carrier = carrier;
    claim.active = true;
    claim.confirmed = false;
    claim.time = now;
    auto& consent = pairing.consent;
    std::memcpy (consent.id.data(), id, 8);
    consent.valid = true;
    consent.carrier = carrier;
    consent.byCode = byCode;
    consent.time = now;
    claim.confirmed = true;
}

bool KnobPairingPolicy::grantCarrierConsent (const uint8_t* id, uint8_t carrier, int64_t now)
{
    // Refuses while any link has a pairing in flight. The consent granted here is not by code, so
    // consentValid does not tie it to the pairing window.
    if (id == nullptr || pairingInFlight() || (carrier != 2 && carrier != 3) || pairingClaimedByOther (id, now))
        return false;
    setClaimAndConsent (id, carrier, false, now);
    return true;
}

bool KnobPairingPolicy::grantCodeConsent (const uint8_t* id, uint8_t carrier, int64_t now)
{
    auto& window = pairing.window;
    if (id == nullptr || ! window.open || now - window.openedAt > 119999 || pairingClaimedByOther (id, now))
        return false;
    setClaimAndConsent (id, carrier, true, now);
    // 0xFFFF means that no code is set. A code is used up by the grant and remembered as spent
    // first; the test keeps an earlier spent code from being overwritten with 0xFFFF.
    if (window.code != 0xFFFF)
    {
        window.spentCode = window.code;
        window.spentCodeSet = true;
    }
    window.code = 0xFFFF;
    window.codeDeadline = 0;
    return true;
}

bool KnobPairingPolicy::x25519PublicKey (uint8_t out[32], const uint8_t priv[32])
{
    uint8_t base[32] {};
    // The X25519 base point is 9, written as 32 little-endian bytes.
    base[0] = 9;
    ladder() (out, priv, base);
    return true;
}

bool KnobPairingPolicy::x25519SharedSecret (uint8_t out[32], const uint8_t priv[32], const uint8_t peer[32])
{
    ladder() (out, priv, peer);
    // An all-zero result, which a low-order peer key produces, is reported as failure. The loop
    // ORs all 32 bytes together with no early exit.
    uint8_t any = 0;
    for (int i = 0; i < 32; ++i)
        any |= out[i];
    return any != 0;
}

bool KnobPairingPolicy::hkdf (const uint8_t* ikm, size_t ikmLength, const uint8_t* salt, size_t saltLength,
                                   const uint8_t* info, size_t infoLength, uint8_t* out, size_t outLength)
{
    return hkdfSha256 (ikm, ikmLength, salt, saltLength, info, infoLength, out, outLength);
}

bool KnobPairingPolicy::consentValid (const uint8_t* id, uint8_t carrier, int64_t now)
{
    const auto& consent = pairing.consent;
    // Consent holds for 60 s, for the same device on the same carrier. Consent given by code also
    // ends as soon as the pairing window closes.
    return id != nullptr && consent.valid && now - consent.time <= 59999 && sameId (consent.id.data(), id)
           && consent.carrier == carrier && (! consent.byCode || pairingWindowOpen (now));
}

bool KnobPairingPolicy::hmacTag (const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength,
                                      uint8_t out[16])
{
    uint8_t full[32];
    auto hmac = host.hmac() != nullptr ? host.hmac() : &hmacSha256;
    hmac (key, keyLength, message, messageLength, full);
    // The tag is the first 16 of the 32 HMAC bytes. The full value is wiped because it includes
    // the half that is not handed out.
    std::memcpy (out, full, 16);
    Platform::wipe (full, sizeof (full));
    return true;
}

// Changes the list in memory, then saves it, and puts the old list back if the save fails. The
// notices, the claim's end and the host's callbacks come after the save, so a refused adoption
// triggers none of them.
bool KnobPairingPolicy::adopt (const uint8_t id[8], const uint8_t key[32], uint8_t carrier, int64_t)
{
    if (KnobPairingStore::isNone (id) || key == nullptr)
        return false;
    auto& store = pairingStore;
    auto t = store.wallClock();
    // A clock value below 1 is stored as 0, which sorts as the oldest lastSeen when a knob has to
    // be evicted.
    if (t < 1)
        t = 0;

    const bool wasDamaged = store.damaged;
    if (wasDamaged)
    {
        store.records.clear();
        store.active = {};
        store.damaged = false;
    }

    // Taken after a damaged list was emptied and before the first edit, so it is exactly what a
    // failed save has to restore.
    std::vector<KnobRecord> copy = store.records; // destroyed (keys wiped) on every path
    KnobRecord record;
    std::memcpy (record.id.data(), id, 8);
    std::memcpy (record.key.data(), key, 32);
    record.pairedAt = t;
    record.carrier = carrier;
    record.lastSeen = t;

    bool evicted = false;
    KnobPairingStore::Id victim {};
    const int existing = store.indexOf (id);
    if (existing >= 0)
    {
        // Pairing again replaces the key in place and needs no room. The address and bond carry
        // over, and they must be read before the slot that old refers to is overwritten.
        const auto& old = store.records[static_cast<size_t> (existing)];
        record.hasAddress = old.hasAddress;
        record.address = old.address;
        record.addressType = old.addressType;
        record.bonded = old.bonded;
        store.records[static_cast<size_t> (existing)] = record;
    }
    else if (store.records.size() >= KnobPairingStore::maxRecords)
    {
        int pick = -1;
        for (size_t i = 0; i < store.records.size(); ++i)
        {
            const auto& r = store.records[i];
            // The active knob and those with a connected link are never evicted. Among the rest
            // the smallest lastSeen goes, and a tie keeps the earlier entry: 50, 20, 20 picks
            // index 1.
            if (r.id == store.active || isDeviceConnected (r.id.data()))
                continue;
            if (pick < 0 || r.lastSeen < store.records[static_cast<size_t> (pick)].lastSeen)
                pick = static_cast<int> (i);
        }
        if (pick < 0)
        {
            host.trace ("pairing store: adoption REFUSED " + dash
                          + " every one of the 10 remembered knobs is active or live, so none can be evicted (a remembered knob went live between this knob's WELCOME and its AUTH)");
            return false;
        }
        // The id is copied before the erase, as the messages and clean-up below still need it.
        victim = store.records[static_cast<size_t> (pick)].id;
        evicted = true;
        store.records.erase (store.records.begin() + pick);
        store.records.push_back (record);
    }
    else
    {
        store.records.push_back (record);
    }

    if (! store.save())
    {
        store.records = copy;
        if (wasDamaged)
        {
            store.records.clear();
            store.damaged = true;
        }
        host.trace (juce::String ("pairing store: adoption refused ") + dash + " the record would not persist"
                      + (wasDamaged ? " (the store stays DAMAGED)" : ""));
        return false;
    }

    if (wasDamaged)
        host.trace ("pairing store: the DAMAGED pairing.dat was REPLACED by this pairing " + dash
                      + " a fresh list starts with this knob; every other knob re-pairs on its next contact");
    if (evicted)
        host.trace ("pairing store: the list was full " + dash + " evicted the least-recently-seen knob " + idText (victim.data())
                      + " to make room; it re-pairs itself on its next contact");
    host.trace ("pairing store: paired with device " + idText (id) + " over " + KnobPairingStore::carrierName (carrier) + " " + dash
                  + " " + juce::String (store.records.size()) + " knob(s) known");

    // An evicted knob must not remain named as the last adoption. This matters for whatever reads
    // that entry before or after it is set again below.
    if (evicted && pairing.lastAdoption.set && pairing.lastAdoption.id == victim)
        pairing.lastAdoption = {};
    if (evicted)
        host.forgetOffersOf (victim);
    pairing.claim = {};
    pairing.lastAdoption.set = true;
    std::memcpy (pairing.lastAdoption.id.data(), id, 8);
    pairing.lastAdoption.carrier = carrier;
    pairing.lastAdoption.time = host.now();
    // A secret held for this knob has served its purpose and is wiped. One held for another device
    // stays.
    if (pairing.heldSecret.held && sameId (pairing.heldSecret.id.data(), id))
        clearHeldSecret();
    host.afterPairingChange (host.now());
    pairing.knobListChanged = true;
    return true;
}

// What the facts say of the live links, and what the link child is told of the store.

bool KnobPairingPolicy::isDeviceConnected (const uint8_t* id) const
{
    for (const auto& [link, facts] : pairing.links)
        if (facts.connected && sameId (facts.deviceId.data(), id))
            return true;
    return false;
}

// Tells whether a slot would remain for this device after each other live, unremembered device has
// taken one. With 10 remembered knobs, one active and eight others live, one is evictable; a
// single other live newcomer makes it 1 < 1, so there is no room.
bool KnobPairingPolicy::hasRoomForKnob (const uint8_t* id) const
{
    const auto liveOn = [this] (const KnobPairingState::Id& device) {
        for (const auto& [link, facts] : pairing.links)
            if (facts.live && facts.deviceId == device)
                return true;
        return false;
    };
    // A DAMAGED store holds no records.
    const size_t remembered = pairingStore.damaged ? 0 : pairingStore.records.size();
    size_t evictable = 0;
    for (size_t i = 0; i < remembered; ++i)
        if (pairingStore.records[i].id != pairingStore.active && ! liveOn (pairingStore.records[i].id))
            ++evictable;

    std::vector<KnobPairingState::Id> others;
    for (const auto& [link, facts] : pairing.links)
    {
        const auto& device = facts.deviceId;
        // Leaves out the asking device itself, knobs that already have a record, and a device
        // already counted on another link.
        if (! facts.live || KnobPairingStore::isNone (device.data()) || (id != nullptr && sameId (device.data(), id))
            || pairingStore.find (device.data()) != nullptr || std::find (others.begin(), others.end(), device) != others.end())
            continue;
        others.push_back (device);
    }
    // The free slots are added only below the maximum, so the unsigned subtraction cannot wrap.
    // With 8 of 10 remembered and 6 evictable, the room is 8.
    const auto room = remembered >= KnobPairingStore::maxRecords ? evictable : evictable + (KnobPairingStore::maxRecords - remembered);
    return others.size() < room;
}

uint32_t KnobPairingPolicy::carrierMask (bool windowOpen) const
{
    const bool remembered = ! pairingStore.damaged && ! pairingStore.records.empty();
    // Bit 8 is set in each case. A remembered knob or an open window gives 8 + 4 + 2 = 14, while
    // owed forget notices alone give 8 + 2 = 10.
    uint32_t mask = 8;
    if (remembered || windowOpen)
        mask |= 4 | 2;
    if (! pairing.forgetNoticesOwed.empty())
        mask |= 2;
    return mask;
}

size_t KnobPairingPolicy::composeKeepList (uint8_t* payload, size_t capacity) const
{
    // Too small a buffer yields 0 and is not written to. Otherwise the full keepListCapacity is
    // zeroed, though the returned length covers just the entries in use.
    if (capacity < keepListCapacity)
        return 0;
    std::memset (payload, 0, keepListCapacity);
    size_t count = 0;
    const auto add = [&] (const uint8_t* id) {
        if (count == KnobPairingStore::maxRecords)
            return;
        // Entries are compared by id bytes 3 to 5, the only part sent, so two ids that agree there
        // share one entry.
        for (size_t i = 0; i < count; ++i)
            if (std::memcmp (payload + 2 + 3 * i, id + 3, 3) == 0)
                return;
        std::memcpy (payload + 2 + 3 * count, id + 3, 3);
        ++count;
    };
    if (! pairingStore.damaged)
        for (const auto& r : pairingStore.records)
            add (r.id.data());
    // Added after the records, so when the list is full it is the owed notices that are left out.
    for (const auto& owed : pairing.forgetNoticesOwed)
        add (owed.id.data());
    payload[0] = static_cast<uint8_t> (count);
    // Byte 0 is the count, byte 1 stays zero and each entry takes three bytes: two entries make 8
    // bytes.
    return 2 + 3 * count;
}
} // namespace RezovErizo
