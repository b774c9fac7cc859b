// The Wi-Fi carrier's discovery: what wakes the discovery thread (KnobWifiDiscovery), the
// sightings that keep the knob table, the passes of the discovery thread (its own query
// and the watcher's events), and the watcher's hooks.

#include "knob/link/knob_wifi_discovery.h"
#include "knob/link/knob_wifi_link.h"
#include "knob/link/knob_wifi_link_helpers.h"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace RezovErizo
{
using namespace WifiLink;

// ---- what wakes the discovery thread -------------------------------------------------

void KnobWifiDiscovery::reset()
{
    std::lock_guard guard (lock);
    stoppingNow = false;
    // Set at the start so that the first wait() returns a pass at once, with the pairing window
    // open or closed.
    passAsked = true;
    pendingEvents.clear();
    eventsPending = false;
    addressLossPending = false;
    lastCadenceRequestId = 0;
    cadenceRequestId = 0;
}

void KnobWifiDiscovery::setStopping()
{
    std::lock_guard guard (lock);
    stoppingNow = true;
}

void KnobWifiDiscovery::requestPass()
{
    std::lock_guard guard (lock);
    passAsked = true;
}

bool KnobWifiDiscovery::passRequested() const
{
    std::lock_guard guard (lock);
    return passAsked;
}

// Queues a watcher event for the discovery thread, at most one per knob, and returns true when the
// thread should be woken. It returns false while stopping, for a host that is not a knob's
// instance name, and for a new knob when the list is full.
bool KnobWifiDiscovery::addEvent (const KnobMdnsWatcher::Event& event)
{
    std::lock_guard guard (lock);
    char canonical[18];
    if (stoppingNow || ! parseKnobInstanceName (event.endpoint.host, canonical, nullptr))
        return false;
    bool replaced = false;
    for (auto& pending : pendingEvents)
    {
        char other[18];
        if (parseKnobInstanceName (pending.endpoint.host, other, nullptr) && std::strcmp (other, canonical) == 0)
        {
            // The newer event takes the older one's place in the queue, so a loss followed by a
            // new sighting before the thread looks is handled as the sighting alone. This works on
            // a full list too.
            pending = event;
            replaced = true;
            break;
        }
    }
    if (! replaced)
    {
        if (pendingEvents.size() >= maxPendingEvents)
            return false;
        pendingEvents.push_back (event);
    }
    eventsPending = true;
    return true;
}

bool KnobWifiDiscovery::nudge()
{
    std::lock_guard guard (lock);
    if (stoppingNow)
        return false;
    passAsked = true;
    return true;
}

void KnobWifiDiscovery::noteAddressLoss()
{
    std::lock_guard guard (lock);
    addressLossPending = true;
}

// Turns a changed request id into one pass. The same id repeated asks for nothing, and 0 asks for
// nothing but clears the memory, so the ids 5, 5, 0, 5 return true, false, false, true.
bool KnobWifiDiscovery::noteCadence (uint16_t id)
{
    std::lock_guard guard (lock);
    if (id == lastCadenceRequestId)
        return false;
    lastCadenceRequestId = id;
    if (id == 0)
        return false;
    // Kept until beginPass() takes it; a second id noted before that replaces the first, and the
    // pass then reports the later one.
    cadenceRequestId = id;
    passAsked = true;
    return true;
}

bool KnobWifiDiscovery::takeEvents (std::vector<KnobMdnsWatcher::Event>& out)
{
    std::lock_guard guard (lock);
    if (stoppingNow)
        return false;
    // The swap puts the caller's old contents into the queue, so `out` must come in empty;
    // discoveryLoop() hands in a fresh vector each round.
    out.swap (pendingEvents);
    eventsPending = false;
    return true;
}

bool KnobWifiDiscovery::takeAddressLoss()
{
    std::lock_guard guard (lock);
    const bool lost = addressLossPending;
    addressLossPending = false;
    return lost;
}

// Stop comes before a pass, and a pass before sleeping. The deadline counts only while the pairing
// window is open; with it closed a pass needs a request.
KnobWifiDiscovery::Next KnobWifiDiscovery::wait (const std::atomic<bool>& pairingWindowOpen, Clock::time_point deadline)
{
    std::unique_lock guard (lock);
    if (stoppingNow)
        return Next::stop;
    if (passAsked || (pairingWindowOpen && Clock::now() >= deadline))
        return Next::pass;
    // Remembered so that opening or closing the window ends the sleep: an opening needs the
    // deadline applied, and a closing needs it dropped.
    const bool windowWas = pairingWindowOpen;
    const auto woken = [&] {
        return stoppingNow || passAsked || eventsPending || addressLossPending || pairingWindowOpen != windowWas
               || (pairingWindowOpen && Clock::now() >= deadline);
    };
    if (pairingWindowOpen)
        signal.wait_until (guard, deadline, woken);
    else
        signal.wait (guard, woken);
    // Whatever ended the sleep, the loop goes round first and handles events and address losses. A
    // stop or a pass request is still set and is returned by the next wait().
    return Next::look;
}

bool KnobWifiDiscovery::beginPass (uint16_t& cadenceId)
{
    std::lock_guard guard (lock);
    if (stoppingNow)
        return false;
    // Cleared before the query runs, so a request that arrives during the query leads to another
    // pass instead of being lost in this one.
    passAsked = false;
    cadenceId = cadenceRequestId;
    cadenceRequestId = 0;
    return true;
}

// Payload: bytes 0 to 2 the knob id, 3 the service state, 4 the pairing flag, 5 left zero, 6 to 9
// the firmware build, low byte first. A build of 0x00012345 goes out as 45 23 01 00.
void KnobWifiLinkTransport::sendState (const Row& row)
{
    uint8_t payload[10] {};
    std::memcpy (payload, row.knobId, 3);
    const uint8_t state = row.serviceState;
    // 0 to 3, 254 and 255 pass unchanged; another value, such as 7, is sent as 255.
    payload[3] = state <= 3 || state == 254 || state == 255 ? state : 255;
    payload[4] = row.pairing;
    const uint32_t build = firmwareBuild (row.firmware);
    payload[6] = static_cast<uint8_t> (build);
    payload[7] = static_cast<uint8_t> (build >> 8);
    payload[8] = static_cast<uint8_t> (build >> 16);
    payload[9] = static_cast<uint8_t> (build >> 24);
    sink.sendLocal (stateType, payload, sizeof (payload));
}

void KnobWifiLinkTransport::sendSighting (uint16_t cadenceId, bool wentOut)
{
    uint8_t payload[4] {};
    putU16 (payload, cadenceId);
    payload[2] = wentOut ? 1 : 0;
    sink.sendLocal (sightingType, payload, sizeof (payload));
}

// Takes one endpoint into the findings of the current pass. Names that are no knob's and knobs of
// no interest are skipped with true, so false comes only from findings.add(). It locks
// dials.mutex() itself, so the caller must not hold it.
bool KnobWifiLinkTransport::collectSafetyNetEndpoint (const KnobCarrier::Endpoint& endpoint, const char* localAddress)
{
    KnobWifiSighting sighting;
    if (! parseKnobInstanceName (endpoint.host, sighting.name, sighting.knobId))
        return true;
    // Up to 15 characters are kept, enough for the longest dotted IPv4 address; a longer or null
    // text becomes empty.
    const char* text = localAddress != nullptr && std::strlen (localAddress) < 16 ? localAddress : "";
    if (auto* entry = findings.findSame (sighting.name, endpoint))
    {
        entry->endpoint = endpoint;
        copyText (entry->interfaceText, sizeof (entry->interfaceText), text);
        return true;
    }
    {
        std::lock_guard guard (dials.mutex());
        if (! dials.isKnobOfInterest (sighting.name, endpoint.pairing))
            return true;
    }
    sighting.endpoint = endpoint;
    copyText (sighting.interfaceText, sizeof (sighting.interfaceText), text);
    return findings.add (sighting);
}

void KnobWifiLinkTransport::noteQueriedInterface (const char* localAddress)
{
    findings.noteQueriedInterface (localAddress);
}

// The discovery thread's body. Each break, wherever a stop is noticed, leads to the last step,
// which joins the sessions that have finished by then.
void KnobWifiLinkTransport::discoveryLoop()
{
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now();
    std::vector<PeerPointer> finished;
    for (;;)
    {
        // 1. the watcher's events
        std::vector<KnobMdnsWatcher::Event> events;
        if (! discovery.takeEvents (events))
            break;
        if (! events.empty())
        {
            std::lock_guard dialsGuard (dials.mutex());
            std::lock_guard sessionsGuard (sessions.mutex());
            bool reported = false;
            for (const auto& event : events)
            {
                char canonical[18];
                uint8_t id[3];
                if (! parseKnobInstanceName (event.endpoint.host, canonical, id))
                    continue;
                if (event.kind == KnobMdnsWatcher::Event::lost)
                {
                    dials.forgetUnlinkedRow (canonical);
                    if (dials.isKnown (id))
                    {
                        // A fresh row carries just the id and the gone state, since the table's
                        // row may have been removed just above.
                        Row gone;
                        std::memcpy (gone.knobId, id, 3);
                        gone.serviceState = 254;
                        sendState (gone);
                        reported = true;
                    }
                }
                else
                {
                    const uint8_t result = dials.noteSighting (canonical, id, event.endpoint,
                                                               dials.isKnobOfInterest (canonical, event.endpoint.pairing), nullptr);
                    if (result != 0 && dials.isKnown (id))
                    {
                        // A result other than 0 means the row was kept, and the lock is still
                        // held, so find() has a row to return here.
                        sendState (*dials.find (canonical));
                        reported = true;
                    }
                }
            }
            // Id 0 answers no cadence request, and false says that no query went out: these states
            // came from the watcher.
            if (reported)
                sendSighting (0, false);
            sessions.takeFinished (finished);
            const int64_t now = environment.clock();
            processDialOrders (now);
            chooseDials (now);
            refreshStatusWord();
        }
        // Joined after both locks are released: a session's thread may need one of them to finish,
        // and joining it with the lock held could block both threads for good.
        KnobWifiSessions::join (finished);

        // 3. links whose local address went away: shut down, the session ends itself
        std::vector<PeerPointer> lost;
        if (discovery.takeAddressLoss())
        {
            std::lock_guard guard (sessions.mutex());
            lost = sessions.takeAddressLost();
        }
        for (auto& peer : lost)
        {
            // Marked closed before the shutdown, so the session finds the flag already down when
            // its socket call returns. The descriptor is shut down, not closed, and so stays valid
            // for the session.
            peer->socket.open.store (false);
            std::lock_guard descriptorGuard (peer->socket.descriptorLock);
            if (peer->socket.descriptor >= 0)
                ::shutdown (peer->socket.descriptor, SHUT_RDWR);
        }
        // Lets go of the peers before wait(), which can sleep without a time limit while the
        // window is closed.
        lost.clear();

        // 4. wait
        const auto next = discovery.wait (dials.pairingWindowOpen, deadline);
        if (next == KnobWifiDiscovery::Next::stop)
            break;
        if (next == KnobWifiDiscovery::Next::look)
            continue;
        // 5. a pass
        uint16_t cadenceId = 0;
        uint64_t pass = 0;
        {
            std::lock_guard dialsGuard (dials.mutex());
            if (! discovery.beginPass (cadenceId))
                break;
            pass = dials.beginPass();
        }
        findings.clear();
        bool closed = false;
        {
            std::lock_guard queryGuard (querySockets.mutex);
            closed = querySockets.closed;
        }
        // Runs with none of the locks held, since collectSafetyNetEndpoint() takes dials.mutex().
        // With the query sockets closed no query is made, but the pass still goes on and reports
        // wentOut as false.
        const bool wentOut = ! closed && environment.query (*this);
        const double r = randomFraction();

        std::unique_lock dialsGuard (dials.mutex());
        std::unique_lock sessionsGuard (sessions.mutex());
        // A stop may have come during the query; its findings are then dropped. Leaving the loop
        // body releases both locks, which the last step needs, as it locks sessions.mutex() again.
        if (discovery.stopping())
            break;
        for (const auto& sighting : findings.sightings())
            dials.noteSighting (sighting.name, sighting.knobId, sighting.endpoint,
                                dials.isKnobOfInterest (sighting.name, sighting.endpoint.pairing), sighting.interfaceText);
        // Done after the sightings are noted, so knobs just found do not count as missed, and
        // skipped when no query went out, since silence then says nothing about a knob.
        if (wentOut)
            dials.pruneAfterPass (pass, findings);
        dials.forEachKnownSighted (pass, [this] (const Row& row) { sendState (row); });
        const bool anyOfInterest = dials.anyOfInterest();
        // Sent after the states of the known knobs, so it closes the pass's report and carries the
        // id of the request that the pass answers.
        sendSighting (cadenceId, wentOut);
        sessions.notePassDone (anyOfInterest);
        sessions.takeFinished (finished);
        const int64_t now = environment.clock();
        processDialOrders (now);
        chooseDials (now);
        refreshStatusWord();
        sessionsGuard.unlock();
        dialsGuard.unlock();
        KnobWifiSessions::join (finished);
        // The next pass in an open window is due 500 to 1000 ms from here, spread at random: r = 0
        // gives 500 ms, 0.5 gives 750 ms and 1 gives 1000 ms. The clamp keeps an r out of range
        // inside these limits.
        deadline = Clock::now() + std::chrono::milliseconds (static_cast<int64_t> ((0.5 + 0.5 * std::clamp (r, 0.0, 1.0)) * 1000.0));
    }
    {
        std::lock_guard guard (sessions.mutex());
        sessions.takeFinished (finished);
    }
    KnobWifiSessions::join (finished);
}

// ---- watcher hooks -------------------------------------------------------------------

void KnobWifiLinkTransport::startWatcher()
{
    Environment::Hooks hooks;
    hooks.onEvent = [this] (const KnobMdnsWatcher::Event& event) { watcherEvent (event); };
    hooks.onNudge = [this] (const char* reason) { watcherNudge (reason); };
    hooks.onLog = [this] (const char* line) { sink.log (KnobCarrierId::wifi, line); };
    hooks.onNetRaw = [this] (const KnobCarrier::NetRawEvent& event) { watcherNetRaw (event); };
    // The old watcher is destroyed before the new one is made, so the two never run side by side.
    // The hooks hold `this`, so the transport must outlive the watcher.
    watcher.reset();
    watcher = environment.makeWatcher (std::move (hooks));
    // No watcher, or one that does not start, is logged and not treated as fatal; discovery then
    // relies on its queries.
    const bool started = watcher != nullptr && watcher->start();
    log (std::string ("wifi: discovery — the ") + (watcher != nullptr ? watcher->name() : "none")
         + (started ? " mDNS listener is starting (its own line says EVENT-DRIVEN or QUERY-ONLY);"
                    : " mDNS listener could not start: QUERY-ONLY;")
         + " the safety-net query runs at start, on each pass request, on a network change and on wake");
}

void KnobWifiLinkTransport::watcherEvent (const KnobMdnsWatcher::Event& event)
{
    if (discovery.addEvent (event))
        discovery.wake();
}

void KnobWifiLinkTransport::watcherNudge (const char* reason)
{
    if (! discovery.nudge())
        return;
    discovery.wake();
    log (std::string ("wifi: ") + (reason != nullptr ? reason : "a nudge") + " — one safety-net query now");
}

// Marks the links whose local address the system removed and leaves the shutdown to the discovery
// thread. A link matches when its state is 1, it is not marked yet, and its family and address
// equal the event's.
void KnobWifiLinkTransport::watcherNetRaw (const KnobCarrier::NetRawEvent& event)
{
    bool any = false;
    {
        std::lock_guard guard (sessions.mutex());
        if (discovery.stopping())
            return;
        if (event.source != KnobCarrier::NetRawEvent::routingSocket || event.osEventType != KnobCarrier::NetRawEvent::addressDeleted
            || event.hasAddress == 0)
            return;
        for (auto& [name, peer] : sessions.byName())
        {
            if (peer->state.load() != 1 || peer->addressLost || event.family != peer->linkFamily
                || (event.family != 4 && event.family != 6))
                continue;
            // The first 4 bytes are compared for IPv4 and all 16 for IPv6; the test above has
            // already ruled out other families.
            if (std::memcmp (event.address, peer->linkAddress, event.family == 4 ? 4 : 16) != 0)
                continue;
            peer->addressLost = true;
            any = true;
            log ("wifi: this computer removed the local address (or the interface) link " + std::to_string (peer->linkId)
                 + " used (OS event type " + std::to_string (event.osEventType)
                 + ") — the carrier closes that socket now (the lost path runs at once)");
        }
    }
    if (! any)
        return;
    // Noted after the peers are marked and the sessions' lock is released, so the woken thread
    // finds the marks in place and can take that lock.
    discovery.noteAddressLoss();
    discovery.wake();
}
} // namespace RezovErizo
