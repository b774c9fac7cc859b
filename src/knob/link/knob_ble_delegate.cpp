/*
 * Drives the central side of the Bluetooth LE links to knobs: it finds them, connects, checks that
 * a link is usable and reports it up or down to the sink. Radio and GATT events, carrier requests
 * and timer ticks change the shared state and mostly end in reconcile(), which expires old
 * attempts, starts new ones, runs the scan window and arms the next tick. A link moves from
 * connect through discovery to a secure read and a notify subscription, and evaluatePeer() turns
 * those facts into ready. The work belongs on the serial queue; the mutex covers what other
 * threads may also touch, such as ready, stopped and the central pointer.
 */
#include "knob/link/knob_ble_delegate.h"

#include "common/knob/knob_reconnect_curve.h"
#include "common/knob/knob_wire_frame.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace RezovErizo
{
namespace
{
// The largest value, so std::min with a real time yields that time, and reconcile() can tell that
// nothing needs a tick.
constexpr int64_t noWake = std::numeric_limits<int64_t>::max();

// Ranks status words so that refreshStatus() can show the most telling one: the later in the list,
// the higher. "unpaired" gives 5 and "link-lost" 1, while null and unlisted words such as
// "no-device" give 0 and so never displace another word.
int rankOf (const char* word)
{
    if (word == nullptr)
        return 0;
    static const char* const ranked[] = { "link-lost", "connecting", "connected-not-ready", "mtu-refused", "unpaired" };
    for (int i = 0; i < 5; ++i)
        if (std::strcmp (word, ranked[i]) == 0)
            return i + 1;
    return 0;
}

/** The last two of the identifier's 16 bytes, big-endian: its last four hex digits. */
bool shortId (const KnobBlePeer& peer, uint16_t& value)
{
    const auto& id = peer.identifier;
    // Only the 36-character text form has its last four digits at offset 32: an identifier ending
    // in a1b2c3d4e5f6 gives 0xE5F6. A peer with no peripheral handle has no short id either.
    if (id.size() != 36 || peer.peripheral.empty())
        return false;
    value = static_cast<uint16_t> (std::strtoul (id.substr (32, 4).c_str(), nullptr, 16));
    return true;
}
} // namespace

ZevovOvozBleDelegate::ZevovOvozBleDelegate (std::shared_ptr<KnobBleState> s, std::shared_ptr<KnobBleSerialQueue> q)
    : state (std::move (s)), queue (std::move (q))
{
}

// Adds a random fraction from 0 up to 1 to the step, so equal failure counts need not lead to
// equal delays.
int64_t ZevovOvozBleDelegate::curveDelay (int32_t step)
{
    return KnobReconnectCurve::delayMs (step, juce::Random::getSystemRandom().nextDouble());
}

// Tells errors that mean the knob denied a protected access from ordinary link trouble. Callers
// answer a refusal with markRefused(), which stops further attempts, whereas other errors lead to
// a retry or are ignored. Codes count only within their own domain: 5 is a refusal from ATT but
// not from the central.
bool ZevovOvozBleDelegate::isRefusal (const KnobBleError& error)
{
    if (error.domain == KnobBleError::attDomain)
        return error.code == 5 || error.code == 8 || error.code == 12 || error.code == 15;
    if (error.domain == KnobBleError::centralDomain)
        return error.code == 14 || error.code == 15;
    return false;
}

// Copies the three tag bytes out of a frame and leaves the output untouched when it returns false.
// False means only that this is not such a frame; valueUpdated() passes the data on either way.
bool ZevovOvozBleDelegate::readKnobTagFrame (const uint8_t* bytes, size_t length, uint8_t* tag)
{
    // The length test of 8 must come first, since it guards the header bytes read after it. The
    // test for 38 then covers the tag at 15 to 17 and the checksum at 36 and 37.
    if (bytes == nullptr || length < 8 || bytes[3] != 1 || bytes[0] != 'Q' || bytes[1] != 'K' || bytes[2] < 2
        || bytes[5] != 28 || length < 38)
        return false;
    // The checksum is stored low byte first and covers the 36 bytes before it: 0x34 followed by
    // 0x12 reads as 0x1234.
    const uint16_t stored = static_cast<uint16_t> (bytes[36] | (bytes[37] << 8));
    if (KnobHost::Wire::crc16 (bytes, 36) != stored)
        return false;
    std::memcpy (tag, bytes + 15, 3);
    return true;
}

bool ZevovOvozBleDelegate::isStopped()
{
    std::lock_guard<std::mutex> hold (state->mutex);
    return state->stopped;
}

KnobBleCentral* ZevovOvozBleDelegate::centralNow()
{
    std::lock_guard<std::mutex> hold (state->mutex);
    return state->central.get(); // only the queue (this thread) ever replaces it
}

// A snapshot for loops whose body may remove peers from the map, as expireAt() does through
// discardPeer(). The shared pointers also keep a removed peer alive until the loop is done.
std::vector<std::shared_ptr<KnobBlePeer>> ZevovOvozBleDelegate::peersCopy()
{
    std::vector<std::shared_ptr<KnobBlePeer>> copy;
    for (auto& [key, peer] : state->peers)
        copy.push_back (peer);
    return copy;
}

// Finds a peer by its current handle or, for a non-empty argument, by its identifier. The search
// runs over the values because the map is keyed by neither for certain.
std::shared_ptr<KnobBlePeer> ZevovOvozBleDelegate::peerForPeripheral (const std::string& peripheral)
{
    for (auto& [key, peer] : state->peers)
        if (peer->peripheral == peripheral || (! peripheral.empty() && peer->identifier == peripheral))
            return peer;
    return nullptr;
}

// The gate for the GATT callbacks: it gives null after a stop and for a peer whose link has been
// released, so a late event for an old link changes nothing.
std::shared_ptr<KnobBlePeer> ZevovOvozBleDelegate::connectedPeer (const std::string& peripheral)
{
    if (state == nullptr || isStopped())
        return nullptr;
    auto peer = peerForPeripheral (peripheral);
    return peer != nullptr && peer->connected ? peer : nullptr;
}

void ZevovOvozBleDelegate::note (uint8_t kind, const KnobBlePeer& peer, const char* text)
{
    if (isStopped())
        return;
    uint16_t value = 0;
    const bool has = shortId (peer, value);
    state->sink->onCarrierNote (carrier, kind, has, value, text);
}

// Callers release the mutex first, so the sink is never entered from here with it held.
void ZevovOvozBleDelegate::peerDown (const std::string& key) { state->sink->onPeerState (carrier, key, false); }

void ZevovOvozBleDelegate::stopScanning (KnobBleCentral& central)
{
    if (central.isScanning())
        central.stopScan();
    // Cleared even if the central had already stopped by itself, so that runScanWindow() does not
    // go on believing that a window is open.
    state->scanning = false;
}

// ---- policy ----

void ZevovOvozBleDelegate::reconcile()
{
    if (state == nullptr || isStopped() || state->unavailable)
        return;
    auto* central = centralNow();
    if (central == nullptr || central->radioState() != KnobBleRadio::poweredOn)
        return;
    const int64_t now = state->clock();
    // Expiry comes first so that a dead attempt frees its first-contact turn before new connects
    // are chosen below.
    expireAt (now);
    const auto connectedNow = central->retrieveConnected (state->serviceUuid);
    // The system's list is taken afresh for idle peers. A peer with a connect in progress keeps
    // the value it started with, because expireAt() uses it to decide whether to discard the peer.
    for (auto& [key, peer] : state->peers)
        if (! peer->connectRequested)
            peer->osConnected = false;
    for (auto& id : connectedNow)
    {
        bool created = false;
        if (auto peer = state->findOrAddPeer (id, created); peer != nullptr && ! peer->connectRequested)
            peer->osConnected = true;
    }
    // Proven knobs can be reached without being seen in a scan, so they get a peer entry from the
    // system's own records.
    if (! state->provenIds.empty())
    {
        bool created = false;
        for (auto& id : central->retrieveKnown ({ state->provenIds.begin(), state->provenIds.end() }))
            state->findOrAddPeer (id, created);
    }

    // First contacts take turns: an unproven peer that the system has not connected waits while
    // another one is in progress. Proven and system-connected peers do not wait.
    std::shared_ptr<KnobBlePeer> busy;
    for (auto& [key, peer] : state->peers)
        if (peer->connectRequested && peer->firstContact)
        {
            busy = peer;
            break;
        }
    // Once one knob is ready and no pairing window is open, strangers are left alone; proven peers
    // and those the system already holds may still connect.
    const bool gate = ! state->pairingOpen && state->anyPeerReady();

    for (auto& peer : peersCopy())
    {
        // A holdUntil of 0 means no hold. A refused peer is skipped however long ago the refusal
        // was, until its entry leaves refusedIds.
        if (peer->connectRequested || (peer->holdUntil != 0 && peer->holdUntil > now)
            || state->refusedIds.count (peer->identifier) != 0 || (gate && ! peer->proven && ! peer->osConnected)
            || peer->retryAt > now)
            continue;
        if (busy != nullptr && ! peer->osConnected && ! peer->proven)
        {
            bool busyReady;
            {
                std::lock_guard<std::mutex> hold (state->mutex);
                busyReady = busy->ready;
            }
            // By default the turn stays taken, as this end lies after now. An unfinished link or
            // connect replaces it with its own deadline: connected at 1000 with a deadline of 500
            // blocks others until 1500.
            int64_t busyUntil = now + readyDeadlineMs;
            if (busy->connected && ! busyReady && (! busy->notifying || ! busy->secureOk))
                busyUntil = busy->connectedAt + readyDeadlineMs;
            else if (! busy->connected && ! busy->proven)
                busyUntil = busy->connectDeadline;
            if (busyUntil > now)
                continue;
        }
        connectPeer (peer, *central, now);
        // A connect begun in this very pass takes the turn too, so two new knobs found together
        // are tried one after the other.
        if (peer->firstContact)
            busy = peer;
    }
    // The scan step goes before the status, because refreshStatus() judges how fresh a refusal is
    // from the scanning flag and the window serial.
    runScanWindow (*central, now);
    refreshStatus();
    const int64_t wake = nextWakeAfter (now);
    if (wake != noWake)
        armTickAt (wake, now);
}

// Ends attempts that have run out of time. Links have the ready deadline, while connects to
// unproven peers have their own connectDeadline.
void ZevovOvozBleDelegate::expireAt (int64_t now)
{
    for (auto& peer : peersCopy())
    {
        if (! peer->connectRequested)
            continue;
        if (peer->connected)
        {
            bool ready;
            {
                std::lock_guard<std::mutex> hold (state->mutex);
                ready = peer->ready;
            }
            // Notifications plus a secure read exempt the link from the deadline even when it is
            // not ready. A link whose write length is too small therefore stays connected as
            // "mtu-refused" rather than being dropped and retried.
            if (ready || (peer->notifying && peer->secureOk))
                continue;
            if (now - peer->connectedAt < readyDeadlineMs)
            {
                peer->status = "connected-not-ready";
                continue;
            }
            // Silence on the secure read counts as a refusal, which bars the peer from automatic
            // retries. If the read succeeded, the fault lies elsewhere and the normal retry delay
            // applies.
            if (! peer->secureOk)
                markRefused (peer);
            else
                note (3, *peer, "connected but never usable within the deadline");
            releasePeer (peer);
            continue;
        }
        // A connect to a proven peer has no time limit and stays pending until the knob comes back
        // into range.
        if (peer->proven || peer->connectDeadline > now)
            continue;
        note (3, *peer, "the connect never completed");
        peer->status = "no-device";
        // Saved beforehand because releasePeer() clears the flag. A peer the system still holds is
        // kept; another unproven one is discarded and must be found again.
        const bool systemConnected = peer->osConnected;
        releasePeer (peer);
        if (! systemConnected)
            state->discardPeer (peer);
    }
}

void ZevovOvozBleDelegate::connectPeer (const std::shared_ptr<KnobBlePeer>& peer, KnobBleCentral& central, int64_t now)
{
    if (peer->peripheral.empty())
        return;
    // Facts from an earlier link must not count for this one, or evaluatePeer() could call it
    // ready before its own secure read and subscription.
    peer->notifying = peer->mtuOk = peer->secureOk = false;
    peer->attMtu = 0;
    peer->connectRequested = true;
    peer->connected = false;
    peer->connectStartedAt = now;
    peer->connectedAt = 0;
    // Decided once at the start and kept for the attempt; a successful secure read or a refusal
    // ends it early and frees the turn for the next new knob.
    peer->firstContact = ! peer->proven && ! peer->osConnected;
    // For an unproven peer the time limit comes from the same curve as the retry delay, at its
    // present failure count. The 0 for a proven peer means no limit.
    peer->connectDeadline = peer->proven ? 0 : now + curveDelay (peer->failures);
    peer->status = "connecting";
    note (2, *peer, nullptr);
    central.connect (peer->peripheral);
}

// Alternates scan windows with pauses. A window lasts scanWindowMs, then the pause is taken from
// the curve at scanBackoff, which rises by one each time: steps 0, 1, 2 and so on until something
// resets it.
void ZevovOvozBleDelegate::runScanWindow (KnobBleCentral& central, int64_t now)
{
    if (! state->pairingOpen && state->anyPeerReady())
    {
        if (state->scanning)
            stopScanning (central);
        return;
    }
    if (state->scanning)
    {
        if (now - state->scanStartedAt < scanWindowMs)
            return;
        stopScanning (central);
        state->nextScanAt = now + curveDelay (state->scanBackoff);
        state->scanBackoff += 1;
        return;
    }
    if (scanWanted() && state->nextScanAt <= now)
    {
        // The request for an early scan is used up by this window; what keeps scanning going
        // afterwards is a missing known knob or an open pairing window.
        state->scanSoon = false;
        state->scanStartedAt = now;
        state->scanning = true;
        // Numbers the windows so that refreshStatus() can tell how old a refusal is.
        state->scanWindowSerial += 1;
        central.scan (state->serviceUuid);
    }
}

bool ZevovOvozBleDelegate::scanWanted()
{
    int32_t readyCount = 0;
    {
        std::lock_guard<std::mutex> hold (state->mutex);
        for (auto& [key, peer] : state->peers)
            readyCount += peer->ready ? 1 : 0;
    }
    // With two known knobs and one ready, 2 > 1 asks for a scan. This is only the wish:
    // runScanWindow() still declines while a peer is ready and pairing is closed.
    return state->knownCount > readyCount || state->scanSoon || state->pairingOpen;
}

// Finds the earliest moment at which time alone could change what reconcile() does. Whatever waits
// on an event instead, such as a proven peer's pending connect or a refused peer, adds no wake.
int64_t ZevovOvozBleDelegate::nextWakeAfter (int64_t now)
{
    int64_t wake = noWake;
    // The next scan is a wake only while a scan is wanted: with nothing to look for, its
    // time lies in the past and would fire a tick every millisecond.
    const bool looking = state->pairingOpen || ! state->anyPeerReady();
    if (looking && state->scanning)
        wake = state->scanStartedAt + scanWindowMs;
    else if (looking && scanWanted())
        wake = state->nextScanAt;
    for (auto& [key, peer] : state->peers)
    {
        bool ready;
        {
            std::lock_guard<std::mutex> hold (state->mutex);
            ready = peer->ready;
        }
        if (! peer->connectRequested && state->refusedIds.count (peer->identifier) == 0)
        {
            // Both the retry delay and the hold must have passed, hence the later one: retryAt
            // 5000 and holdUntil 9000 give 9000. A time already past is left out, since the peer
            // is then waiting for something other than the clock.
            const int64_t at = std::max (peer->retryAt, peer->holdUntil);
            if (at > now)
                wake = std::min (wake, at);
        }
        else if (peer->connected && ! ready && (! peer->notifying || ! peer->secureOk))
            wake = std::min (wake, peer->connectedAt + readyDeadlineMs);
        else if (peer->connectRequested && ! peer->connected && ! peer->proven)
            wake = std::min (wake, peer->connectDeadline);
    }
    return wake;
}

void ZevovOvozBleDelegate::armTickAt (int64_t time, int64_t now)
{
    // A tick already armed for the same time or earlier is enough, because its reconcile() works
    // out the next wake again.
    if (isStopped() || state->unavailable || (state->tickArmed && state->tickAt <= time))
        return;
    state->tickArmed = true;
    state->tickAt = time;
    // One millisecond is added so that the tick lands after the deadline, not on it: time 1500 at
    // now 1200 gives 301. A time already past gives 1.
    const int64_t delay = time > now ? time - now + 1 : 1;
    if (auto target = queue.lock())
        target->postAfter (delay, [self = shared_from_this(), time] { self->tickFired (time); });
}

void ZevovOvozBleDelegate::tickFired (int64_t time)
{
    if (isStopped())
        return;
    // Posted ticks are not withdrawn. If 9000 was armed and then 5000, the tick for 5000 clears
    // the mark and the one for 9000 merely runs an extra pass, without disarming a tick set for
    // another time.
    if (state->tickArmed && state->tickAt == time)
        state->tickArmed = false;
    reconcile();
}

// Ends an attempt or link, schedules the retry and reports the down edge if the peer was ready. It
// leaves status, proven and any refusal alone, so callers set those first. It does not reconcile;
// giveUp() adds that.
void ZevovOvozBleDelegate::releasePeer (const std::shared_ptr<KnobBlePeer>& peer)
{
    auto* central = centralNow();
    // Must run before the flags below are cleared, since connectRequested tells whether there is
    // anything to cancel.
    if (! peer->peripheral.empty() && central != nullptr && peer->connectRequested
        && central->radioState() == KnobBleRadio::poweredOn)
        central->cancelConnection (peer->peripheral);
    peer->writeChar = peer->notifyChar = peer->secureChar = false;
    peer->notifying = peer->mtuOk = peer->secureOk = false;
    peer->attMtu = 0;
    peer->connectRequested = peer->connected = peer->firstContact = peer->osConnected = false;
    peer->connectStartedAt = peer->connectedAt = peer->connectDeadline = 0;
    const int64_t now = state->clock();
    // A link that stayed ready for at least longLinkMs wipes out earlier failures. After three
    // failures, a short link retries at step 3 and leaves the count at 4; a long one retries at
    // step 0 and leaves 1.
    if (peer->readySince != 0 && now - peer->readySince >= longLinkMs)
        peer->failures = 0;
    peer->readySince = 0;
    peer->retryAt = now + curveDelay (peer->failures);
    peer->failures += 1;
    bool wasReady;
    {
        // Reading and clearing ready in one locked step makes the down edge go out once, even if a
        // peer is released again.
        std::lock_guard<std::mutex> hold (state->mutex);
        wasReady = peer->ready;
        peer->ready = false;
    }
    if (wasReady)
        peerDown (peer->key);
    refreshStatus();
}

// Bars the peer from reconcile() until the refusal is lifted by a new pairing window, a retry
// request or a bond. It does not end the link, so callers release the peer afterwards.
void ZevovOvozBleDelegate::markRefused (const std::shared_ptr<KnobBlePeer>& peer)
{
    if (peer->identifier.empty())
        return;
    state->refusedIds.insert (peer->identifier);
    note (3, *peer, "refused an encrypted access");
    peer->firstContact = false;
    peer->refusedInWindow = state->scanWindowSerial;
    peer->status = "unpaired";
    refreshStatus();
}

void ZevovOvozBleDelegate::refreshStatus()
{
    // While the radio is off, the word set by centralStateChanged() stands.
    if (! state->radioOn)
        return;
    if (state->anyPeerReady())
    {
        state->status = "up";
        return;
    }
    const char* first = nullptr;
    const char* second = nullptr;
    for (auto& [key, peer] : state->peers)
    {
        const bool refused = state->refusedIds.count (peer->identifier) != 0;
        // Proven peers that are not refused take precedence: a "link-lost" from one of them is
        // shown ahead of an "unpaired" from a stranger, though the latter ranks higher.
        if (peer->proven && ! refused)
        {
            if (rankOf (peer->status) > rankOf (first))
                first = peer->status;
            continue;
        }
        // A refusal is shown for the window it was seen in and, while the next one is scanning,
        // for that too. A refusal from window 6 still counts during scan 7 and lapses when 7 ends,
        // unless discovered() renews it.
        const bool fresh = peer->refusedInWindow == state->scanWindowSerial
                           || (state->scanning && peer->refusedInWindow + 1 == state->scanWindowSerial);
        if (refused && ! fresh)
            continue;
        if (rankOf (peer->status) > rankOf (second))
            second = peer->status;
    }
    state->status = first != nullptr ? first : second != nullptr ? second : "no-device";
}

// The release must come first: it sets retryAt, without which the reconcile that follows could
// reconnect at once.
void ZevovOvozBleDelegate::giveUp (const std::shared_ptr<KnobBlePeer>& peer)
{
    releasePeer (peer);
    reconcile();
}

// ---- radio, discovery and the carrier's requests ----

void ZevovOvozBleDelegate::forgetAllPeers()
{
    auto* central = centralNow();
    auto copy = peersCopy();
    for (auto& peer : copy)
    {
        if (central != nullptr && peer->connectRequested && central->radioState() == KnobBleRadio::poweredOn)
            central->cancelConnection (peer->peripheral);
        peer->writeChar = peer->notifyChar = peer->secureChar = false;
        peer->notifying = peer->mtuOk = peer->secureOk = false;
        peer->attMtu = 0;
        peer->connectRequested = peer->connected = peer->firstContact = peer->osConnected = false;
        peer->connectStartedAt = peer->connectedAt = peer->connectDeadline = 0;
        bool wasReady;
        {
            std::lock_guard<std::mutex> hold (state->mutex);
            wasReady = peer->ready;
            peer->ready = false;
        }
        if (wasReady)
            peerDown (peer->key);
    }
    {
        std::lock_guard<std::mutex> hold (state->mutex);
        state->peers.clear();
    }
    // Others may still hold these objects, such as a queued write; an empty handle tells them that
    // the peer can no longer be addressed.
    for (auto& peer : copy)
        peer->peripheral.clear();
    state->scanning = false;
}

void ZevovOvozBleDelegate::centralStateChanged (int radioState)
{
    if (state == nullptr || isStopped())
        return;
    // This computer's radio address while the radio is on, where the system tells it;
    // none while it is off or absent.
    bool random = false;
    auto* central = centralNow();
    const bool on = radioState == KnobBleRadio::poweredOn && central != nullptr;
    const uint64_t address = on ? central->adapterAddress (random) : 0;
    state->sink->onAdapterAddress (carrier, address, random);
    if (radioState == KnobBleRadio::unsupported || radioState == KnobBleRadio::unauthorised)
    {
        const bool unauthorised = radioState == KnobBleRadio::unauthorised;
        // Blocks reconcile() and armTickAt() until the radio is reported as powered on.
        state->unavailable = true;
        state->radioOn = false;
        state->poweredOn = false;
        // The exchange lets one pending question get one answer. Other radio states, such as
        // powered off, leave the question open for a later change.
        if (state->answerRadio.exchange (false))
            state->sink->onRadioAnswer (carrier, 1, unauthorised ? 3 : 5);
        forgetAllPeers();
        state->status = unauthorised ? "unauthorised" : "no-adapter";
        return;
    }
    if (radioState == KnobBleRadio::poweredOn)
    {
        state->unavailable = false;
        state->radioOn = true;
        state->poweredOn = true;
        if (state->answerRadio.exchange (false))
            state->sink->onRadioAnswer (carrier, 1, 1);
        // The radio's return starts afresh, so the reconcile below may scan immediately instead of
        // waiting out an old pause.
        state->scanBackoff = 0;
        state->nextScanAt = 0;
        state->status = "no-device";
        reconcile();
        return;
    }
    state->radioOn = false;
    state->poweredOn = false;
    forgetAllPeers();
    state->status = radioState == KnobBleRadio::poweredOff ? "radio-off" : "state-unknown";
}

void ZevovOvozBleDelegate::discovered (const std::string& peripheral)
{
    if (state == nullptr || isStopped() || peripheral.empty())
        return;
    // The same gate as in reconcile(), applied earlier so that strangers do not fill the peer map
    // while a knob is in use.
    if (! state->pairingOpen && state->anyPeerReady() && peerForPeripheral (peripheral) == nullptr)
        return;
    bool created = false;
    auto peer = state->findOrAddPeer (peripheral, created);
    if (peer == nullptr)
        return;
    // Only the first sight of a key shortens the scan pauses. An unproven device that is discarded
    // and found again does not keep resetting them.
    if (created && state->seenIds.insert (peer->key).second)
        state->scanBackoff = 0;
    // Seeing the refused knob again renews its window number, which keeps "unpaired" on show while
    // it is nearby.
    if (state->refusedIds.count (peer->identifier) != 0)
    {
        peer->status = "unpaired";
        peer->refusedInWindow = state->scanWindowSerial;
    }
    reconcile();
}

void ZevovOvozBleDelegate::connected (const std::string& peripheral)
{
    if (state == nullptr || isStopped())
        return;
    auto* central = centralNow();
    auto peer = peerForPeripheral (peripheral);
    if (peer != nullptr && peer->connectRequested)
    {
        peer->connected = true;
        // Starts the ready deadline that expireAt() measures.
        peer->connectedAt = state->clock();
        if (central != nullptr)
            central->discoverServices (peripheral, state->serviceUuid);
    }
    else if (central != nullptr && central->radioState() == KnobBleRadio::poweredOn)
        central->cancelConnection (peripheral);
}

void ZevovOvozBleDelegate::connectFailed (const std::string& peripheral, const KnobBleError& error)
{
    if (state == nullptr || isStopped())
        return;
    auto peer = peerForPeripheral (peripheral);
    if (peer == nullptr || ! peer->connectRequested)
        return;
    if (isRefusal (error))
        markRefused (peer);
    else
        peer->status = "no-device";
    giveUp (peer);
}

void ZevovOvozBleDelegate::disconnected (const std::string& peripheral, const KnobBleError& error)
{
    if (state == nullptr || isStopped())
        return;
    auto peer = peerForPeripheral (peripheral);
    if (peer == nullptr || ! peer->connectRequested)
        return;
    // Set before the tests below so that a refusal can replace it with "unpaired".
    peer->status = "link-lost";
    // This case must precede isRefusal(), which also matches code 14 and would bar the knob
    // instead of letting it try again as new.
    if (error.domain == KnobBleError::centralDomain && error.code == 14)
    {
        // The knob removed its pairing: it comes back only as a first-contact knob.
        state->provenIds.erase (peer->identifier);
        if (state->provenTable.remove (peer->identifier))
            state->writeProvenFile();
        peer->proven = false;
    }
    else if (isRefusal (error))
        markRefused (peer);
    giveUp (peer);
}

// Opens the pairing window: refusals are forgotten, the gate on strangers lifts and a scan becomes
// due at once.
void ZevovOvozBleDelegate::forgetRefusalsOnQueue()
{
    if (state == nullptr || isStopped())
        return;
    state->pairingOpen = true;
    state->refusedIds.clear();
    for (auto& [key, peer] : state->peers)
        if (peer->status != nullptr && std::strcmp (peer->status, "unpaired") == 0)
            peer->status = nullptr;
    state->scanBackoff = 0;
    state->nextScanAt = 0;
    state->scanSoon = true;
    reconcile();
}

void ZevovOvozBleDelegate::pairingWindowClosedOnQueue()
{
    if (state == nullptr || isStopped())
        return;
    state->pairingOpen = false;
    reconcile();
}

void ZevovOvozBleDelegate::allowlistOnQueue (const WifiAllowlist& list)
{
    if (state == nullptr || isStopped())
        return;
    state->applyAllowlist (list);
    reconcile();
}

void ZevovOvozBleDelegate::dropPeerOnQueue (const std::string& key)
{
    if (state == nullptr || isStopped())
        return;
    const auto found = state->peers.find (key);
    if (found == state->peers.end())
        return;
    auto peer = found->second;
    {
        std::lock_guard<std::mutex> hold (state->mutex);
        // Only a ready peer can be dropped; an attempt still in progress is left to its deadlines.
        if (! peer->ready)
            return;
    }
    peer->holdUntil = state->clock() + dropHoldMs;
    // Zero stands for no hold, so a sum that happens to be 0 is moved to 1.
    if (peer->holdUntil == 0)
        peer->holdUntil = 1;
    releasePeer (peer);
    reconcile();
}

void ZevovOvozBleDelegate::forgetPeerOnQueue (const std::string& key)
{
    if (state == nullptr)
        return;
    // Runs even while stopping, so that Tilmet's forget always reaches the file.
    const auto found = state->peers.find (key);
    if (found != state->peers.end() && ! found->second->identifier.empty())
    {
        const auto identifier = found->second->identifier;
        if (state->provenTable.remove (identifier))
            state->writeProvenFile();
        state->provenIds.erase (identifier);
    }
    if (! isStopped())
        dropPeerOnQueue (key);
}

// Lifts the retry delay, the hold and the refusal for one knob. The gate on strangers and the
// first-contact turn still apply in the reconcile that follows.
void ZevovOvozBleDelegate::retryNowOnQueue (uint64_t address48)
{
    if (state == nullptr || isStopped())
        return;
    auto* central = centralNow();
    if (central == nullptr)
        return;
    const auto id = central->peripheralWithAddress (address48);
    if (id.empty())
        return;
    bool created = false;
    if (auto peer = state->findOrAddPeer (id, created); peer != nullptr)
    {
        peer->retryAt = 0;
        peer->holdUntil = 0;
    }
    state->refusedIds.erase (id);
    reconcile();
}

void ZevovOvozBleDelegate::forgetDeviceOnQueue (uint64_t address48)
{
    // Runs even while stopping: forgetting the last knob Tilmet knew also stops the
    // carrier, and the teardown that ends the central is queued after this order.
    if (state == nullptr)
        return;
    if (auto* central = centralNow())
        central->forgetDevice (address48);
}

void ZevovOvozBleDelegate::pairNowOnQueue (uint64_t address48, uint32_t passkey, uint16_t windowMs)
{
    if (state == nullptr || isStopped())
        return;
    if (auto* central = centralNow())
        central->pairDevice (address48, passkey, windowMs);
}

void ZevovOvozBleDelegate::teardownOnQueue()
{
    if (state == nullptr)
        return;
    // Taking the pointer out under the lock makes centralNow() return null from here on, while
    // this function keeps the object to close its links.
    std::unique_ptr<KnobBleCentral> central;
    {
        std::lock_guard<std::mutex> hold (state->mutex);
        central = std::move (state->central);
    }
    auto copy = peersCopy();
    for (auto& peer : copy)
    {
        if (central != nullptr && peer->connectRequested && central->radioState() == KnobBleRadio::poweredOn)
            central->cancelConnection (peer->peripheral);
        peer->writeChar = peer->notifyChar = peer->secureChar = false;
        peer->notifying = peer->mtuOk = peer->secureOk = false;
        peer->attMtu = 0;
        peer->connectRequested = peer->connected = peer->firstContact = peer->osConnected = false;
    }
    {
        std::lock_guard<std::mutex> hold (state->mutex);
        state->peers.clear();
    }
    for (auto& peer : copy)
        peer->peripheral.clear();
    state->provenIds.clear();
    state->refusedIds.clear();
    if (central != nullptr && central->isScanning())
        central->stopScan();
    // The central is destroyed before tornDown is set, so whoever waits on the condition variable
    // can count on it being gone.
    central.reset();
    state->scanning = false;
    {
        std::lock_guard<std::mutex> hold (state->mutex);
        state->tornDown = true;
    }
    state->teardownCv.notify_all();
}

// ---- the GATT link ----

void ZevovOvozBleDelegate::servicesDiscovered (const std::string& peripheral, bool hasKnobService,
                                               const KnobBleError& error)
{
    auto peer = connectedPeer (peripheral);
    if (peer == nullptr)
        return;
    if (error.any() || ! hasKnobService)
    {
        peer->status = "connected-not-ready";
        giveUp (peer);
    }
    // The central goes on to the knob service's characteristics by itself.
}

void ZevovOvozBleDelegate::characteristicsDiscovered (const std::string& peripheral, const KnobBleCharacteristics& found,
                                                      const KnobBleError& error)
{
    auto peer = connectedPeer (peripheral);
    if (peer == nullptr)
        return;
    if (! error.any())
    {
        peer->writeChar = found.write;
        peer->notifyChar = found.notify;
        peer->secureChar = found.secure;
    }
    peer->status = "connected-not-ready";
    // A usable link needs all three characteristics, and the notify one must really support
    // notifications. Without any of them the attempt ends here rather than at the deadline.
    if (error.any() || ! found.write || ! found.notify || ! found.secure || ! found.notifyCanNotify)
    {
        giveUp (peer);
        return;
    }
    refreshStatus();
    // 1 stands for writes without response, used where offered; writeOnQueue() turns 0 into a
    // write with response.
    peer->writeType = found.writeWithoutResponse ? 1 : 0;
    if (auto* central = centralNow())
    {
        // The read tests encrypted access and the subscription opens the data path. Their answers
        // may come in either order, as both handlers call evaluatePeer() and the last missing fact
        // makes the peer ready.
        central->readValue (peripheral, state->secureCharUuid);
        central->setNotify (peripheral, state->notifyCharUuid, true);
    }
}

void ZevovOvozBleDelegate::notifyStateChanged (const std::string& peripheral, const std::string& characteristic,
                                               bool on, const KnobBleError& error)
{
    auto peer = connectedPeer (peripheral);
    if (peer == nullptr || characteristic != state->notifyCharUuid)
        return;
    if (error.any())
    {
        if (isRefusal (error))
            markRefused (peer);
        else
            peer->status = "connected-not-ready";
        giveUp (peer);
        return;
    }
    peer->notifying = on;
    auto* central = centralNow();
    const size_t longest = central != nullptr ? central->maximumWriteLength (peripheral, false) : 0;
    // An ATT write spends three bytes on opcode and handle, so a longest value of 244 means an MTU
    // of 247.
    peer->attMtu = static_cast<uint32_t> (longest + 3);
    peer->mtuOk = longest >= minWriteLength;
    // The link is not given up for this: evaluatePeer() keeps it from becoming ready, and the
    // status tells why.
    if (! peer->mtuOk)
        peer->status = "mtu-refused";
    evaluatePeer (peer);
    reconcile();
}

void ZevovOvozBleDelegate::valueUpdated (const std::string& peripheral, const std::string& characteristic,
                                         const std::vector<uint8_t>& value, const KnobBleError& error)
{
    auto peer = connectedPeer (peripheral);
    if (peer == nullptr)
        return;
    if (peer->secureChar && characteristic == state->secureCharUuid)
    {
        if (isRefusal (error))
        {
            markRefused (peer);
            giveUp (peer);
            return;
        }
        if (error.any())
            return; // the ready deadline treats the silence as a refusal
        // That the read succeeded is what counts, not the value. It proves the pairing, so the
        // peer stops being a first contact even if the link is not yet usable.
        peer->secureOk = true;
        peer->proven = true;
        peer->firstContact = false;
        evaluatePeer (peer);
        reconcile();
        return;
    }
    if (characteristic != state->notifyCharUuid)
        return;
    if (isRefusal (error))
    {
        markRefused (peer);
        giveUp (peer);
        return;
    }
    if (error.any() || value.empty() || value.size() > maxValueLength)
        return;
    uint8_t tag[3];
    // A tag is taken only from a peer that has passed the secure read, so a stranger cannot enter
    // the proven table through a well-formed frame.
    if (peer->proven && readKnobTagFrame (value.data(), value.size(), tag))
    {
        std::memcpy (peer->tag, tag, 3);
        peer->tagKnown = true;
        noteKnobTag (peer->identifier, tag);
    }
    state->sink->onPeerData (carrier, peer->key, value.data(), value.size(), 1);
}

void ZevovOvozBleDelegate::wrote (const std::string& peripheral, const std::string&, const KnobBleError& error)
{
    auto peer = connectedPeer (peripheral);
    // Other write errors are left alone; a broken link shows itself through disconnected().
    if (peer == nullptr || ! isRefusal (error))
        return;
    markRefused (peer);
    giveUp (peer);
}

void ZevovOvozBleDelegate::servicesInvalidated (const std::string& peripheral, bool knobService)
{
    auto peer = connectedPeer (peripheral);
    if (peer != nullptr && knobService)
        giveUp (peer);
}

void ZevovOvozBleDelegate::bonded (const std::string& peripheral)
{
    if (state == nullptr || isStopped())
        return;
    bool created = false;
    const auto peer = state->findOrAddPeer (peripheral, created);
    if (peer == nullptr)
        return;
    // The bond settles an encrypted access the knob refused before it.
    if (state->refusedIds.erase (peer->identifier) != 0 && peer->status != nullptr
        && std::strcmp (peer->status, "unpaired") == 0)
        peer->status = nullptr;
    // The lock keeps the test of ready and the write of bondFact together.
    std::lock_guard<std::mutex> hold (state->mutex);
    if (! peer->ready) // a bond after the up edge is no fact of that link
        peer->bondFact = 2;
}

// The one place where a peer becomes ready. It compares the facts with the current flag and acts
// only on a change, so repeated calls send no repeated edges.
void ZevovOvozBleDelegate::evaluatePeer (const std::shared_ptr<KnobBlePeer>& peer)
{
    auto* central = centralNow();
    const bool usable = central != nullptr && central->isConnected (peer->peripheral) && peer->writeChar
                        && peer->notifyChar && peer->notifying && peer->mtuOk && peer->secureOk
                        && state->refusedIds.count (peer->identifier) == 0;
    {
        std::unique_lock<std::mutex> hold (state->mutex);
        if (peer->ready == usable)
            return;
        if (! usable)
        {
            peer->ready = false;
            // Unlocked by hand because peerDown() calls the sink.
            hold.unlock();
            peerDown (peer->key);
            refreshStatus();
            return;
        }
        // Checked under the same lock that sets ready, so no link comes up once stopped has been
        // set.
        if (state->stopped)
            return;
        peer->ready = true;
    }
    peer->readySince = state->clock();
    state->savedFailures.erase (peer->key);
    peer->proven = true;
    peer->status = nullptr;
    // Recorded before the sink hears of the link, so anything it triggers already finds the knob
    // proven.
    state->provenIds.insert (peer->identifier);
    state->sink->onPeerState (carrier, peer->key, true);
    refreshStatus();
}

// Remembers which knob a tag belongs to, provided the tag is on a known, non-empty allowlist. The
// file is written only when remember() returns true, not for each frame.
void ZevovOvozBleDelegate::noteKnobTag (const std::string& identifier, const uint8_t* tag)
{
    if (identifier.empty() || ! state->allowKnown || state->allowlist.count == 0)
        return;
    bool known = false;
    for (size_t i = 0; i < state->allowlist.count && ! known; ++i)
        known = std::memcmp (state->allowlist.tags[i], tag, 3) == 0;
    if (known && state->provenTable.remember (identifier, tag))
        state->writeProvenFile();
}

void ZevovOvozBleDelegate::writeOnQueue (const std::vector<uint8_t>& data, const std::shared_ptr<KnobBlePeer>& peer)
{
    if (state == nullptr || peer == nullptr)
        return;
    bool ready;
    {
        std::lock_guard<std::mutex> hold (state->mutex);
        // Counted down before any early return, so that a write dropped below no longer counts as
        // pending. The test keeps the counter from going below zero.
        if (peer->pendingWrites > 0)
            peer->pendingWrites -= 1;
        if (state->stopped)
            return;
        ready = peer->ready;
    }
    // The peer may have been removed, or replaced under the same key, while the write was queued.
    // Comparing the objects keeps old data from going to a new link.
    const auto found = state->peers.find (peer->key);
    if (! ready || found == state->peers.end() || found->second != peer || peer->peripheral.empty() || ! peer->writeChar
        || data.empty())
        return;
    if (auto* central = centralNow())
        central->write (peer->peripheral, state->writeCharUuid, data, peer->writeType == 0);
}
} // namespace RezovErizo
