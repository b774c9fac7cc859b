/*
 * Runs the carrier as one stack of state, queue, delegate and central for each start, and passes
 * calls from other threads on to the delegate as tasks on the queue. Callers take a copy of the
 * stack under its lock, so a stop on another thread cannot free what they are using. The
 * known-knob list and the pairing window are also stored in the carrier object, so they can be
 * given while it is stopped and handed over at the next start. Stopping takes the stack away
 * first, then clears readiness, waits a limited time for the teardown and reports the lost peers
 * last. A radio power request is answered from the current status or served by a restart.
 */
#include "knob/link/knob_ble_link.h"

#include "knob/link/knob_ble_delegate.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace RezovErizo
{
namespace
{
/** The answer to a radio power request for a carrier that could not start, by the word of
    its failed start: no BlueZ on the system bus is Bluetooth switched off (the service can
    be started, and the carrier is retried), no system bus or no adapter is a computer
    without Bluetooth; 0 for a word that is no such failure. */
uint8_t radioAnswerForFailedStart (const char* word)
{
    if (word == nullptr)
        return 0;
    if (std::strcmp (word, "no-bluez") == 0)
        return 2;
    if (std::strcmp (word, "no-bus") == 0 || std::strcmp (word, "no-adapter") == 0)
        return 4;
    if (std::strcmp (word, "no-stack") == 0)
        return 5;
    // Words such as "stopped" or "starting" end here: requestRadioPower then reports nothing,
    // while serveRadioRequest turns the 0 into 5.
    return 0;
}
} // namespace

// ---- Tilmet's Bluetooth orders ----

void KnobBleLinkMac::forgetPairing (uint64_t address48)
{
    postToDelegate ([address48] (ZevovOvozBleDelegate& delegate) { delegate.forgetDeviceOnQueue (address48); });
}

void KnobBleLinkMac::retryNow (uint64_t address48)
{
    postToDelegate ([address48] (ZevovOvozBleDelegate& delegate) { delegate.retryNowOnQueue (address48); });
}

void KnobBleLinkMac::pairNow (uint64_t address48, uint32_t passkey, uint16_t windowMs)
{
    postToDelegate ([address48, passkey, windowMs] (ZevovOvozBleDelegate& delegate) {
        delegate.pairNowOnQueue (address48, passkey, windowMs);
    });
}

// Reads and clears the fact in one step under the mutex, so two callers cannot both get the same
// 2. A stopped carrier or an unknown key gives 0.
uint8_t KnobBleLinkMac::bondState (const std::string& key)
{
    const auto state = running().state;
    if (state == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold (state->mutex);
    const auto found = state->peers.find (key);
    if (found == state->peers.end())
        return 0;
    return std::exchange (found->second->bondFact, uint8_t { 0 });
}

// ---- the state's operations (on the queue, or at start before the queue runs) ----

bool KnobBleState::anyPeerReady()
{
    std::lock_guard<std::mutex> hold (mutex);
    for (auto& [key, peer] : peers)
        if (peer->ready)
            return true;
    return false;
}

// The caller must pass a shared reference of its own, not the one inside the map: the erase
// destroys the map's reference, and peer is still used after it.
void KnobBleState::discardPeer (const std::shared_ptr<KnobBlePeer>& peer)
{
    if (peer->failures > 0)
        savedFailures[peer->key] = peer->failures;
    {
        std::lock_guard<std::mutex> hold (mutex);
        const auto found = peers.find (peer->key);
        // The pointers are compared as well as the key, so a different record stored under the
        // same key stays in the map.
        if (found != peers.end() && found->second == peer)
            peers.erase (found);
    }
    peer->writeChar = peer->notifyChar = peer->secureChar = false;
    peer->peripheral.clear();
}

// Searches the map without the mutex, because changes to the map are made on this same queue. The
// mutex is taken only for the ready flag and for the insertion, which other threads can meet at
// the same time.
std::shared_ptr<KnobBlePeer> KnobBleState::findOrAddPeer (const std::string& peripheral, bool& created)
{
    created = false;
    if (peripheral.empty())
        return nullptr;
    for (auto& [key, peer] : peers)
        if (peer->peripheral == peripheral || peer->identifier == peripheral)
        {
            // A released record takes the peripheral back only while no connection is requested
            // for it.
            if (peer->peripheral.empty() && ! peer->connectRequested)
                peer->peripheral = peripheral;
            return peer;
        }
    // With 16 records held, a 17th peripheral needs the place of one that has no connection
    // requested, is unproven and is not ready. The first such record in key order gives way; if
    // there is none, the newcomer gets no record.
    if (peers.size() >= maxPeers)
    {
        std::shared_ptr<KnobBlePeer> idle;
        for (auto& [key, peer] : peers)
        {
            bool ready;
            {
                std::lock_guard<std::mutex> hold (mutex);
                // stopCarrier clears this flag from another thread, hence the lock around a single
                // read.
                ready = peer->ready;
            }
            if (! peer->connectRequested && ! peer->proven && ! ready)
            {
                idle = peer;
                break;
            }
        }
        if (idle == nullptr)
            return nullptr;
        discardPeer (idle);
    }
    if (! ProvenTable::isUuidText (peripheral.data(), peripheral.size()))
        return nullptr;
    auto peer = std::make_shared<KnobBlePeer>();
    peer->key = peripheral;
    // Key and identifier are upper case, while peripheral keeps the text as given; the proven and
    // saved-failure lookups below use the upper-case form. The cast matters because std::toupper
    // is undefined for negative char values.
    for (auto& c : peer->key)
        c = static_cast<char> (std::toupper (static_cast<unsigned char> (c)));
    peer->identifier = peer->key;
    peer->peripheral = peripheral;
    peer->proven = provenIds.count (peer->identifier) != 0;
    // The count moves back from the saved map into the record: a peer discarded after 3 failures
    // returns with 3, not 0, and the saved entry is removed.
    if (const auto saved = savedFailures.find (peer->key); saved != savedFailures.end())
    {
        peer->failures = saved->second;
        savedFailures.erase (saved);
    }
    peer->writeType = 1;
    {
        // The record is filled in before it enters the map, since sendToPeer and listPeers can
        // find it from other threads as soon as the lock is released.
        std::lock_guard<std::mutex> hold (mutex);
        peers.emplace (peer->key, peer);
    }
    created = true;
    return peer;
}

void KnobBleState::applyAllowlist (const WifiAllowlist& list)
{
    // A changed count makes a scan due at once. A new state starts at 0, so a first list of 2
    // knobs asks for a scan and an empty first list does not.
    if (static_cast<int32_t> (list.count) != knownCount)
    {
        knownCount = static_cast<int32_t> (list.count);
        scanSoon = true;
        nextScanAt = 0;
    }
    allowlist = list;
    allowKnown = true;
    if (provenTable.count == 0)
        return;
    // The table's ids leave the set before the prune and the remaining ones return after it. If
    // the table holds A, B and C and the prune removes B, the set loses all three and regains A
    // and C; ids that came from elsewhere are untouched.
    for (size_t i = 0; i < provenTable.count; ++i)
        provenIds.erase (provenTable.entries[i].uuid);
    if (provenTable.prune (list))
        writeProvenFile();
    for (size_t i = 0; i < provenTable.count; ++i)
        provenIds.insert (provenTable.entries[i].uuid);
}

// ---- the carrier object ----

KnobBleLinkMac::KnobBleLinkMac (KnobTransportSink& s, KnobBleCentralFactory c, juce::File proven, QueueFactory q)
    : sink (s), centrals (std::move (c)), provenFile (proven == juce::File() ? provenFileLocation() : proven),
      queues (std::move (q))
{
}

KnobBleLinkMac::~KnobBleLinkMac()
{
    // An exception that leaves a destructor ends the program, so one thrown during the stop is
    // held here.
    try
    {
        stop();
    }
    catch (...)
    {
    }
}

// The three references are copied together under one lock, so they belong to the same start. The
// lock is released before the caller uses them.
KnobBleLinkMac::Stack KnobBleLinkMac::running() const
{
    std::lock_guard<std::mutex> hold (stackLock);
    return stack;
}

std::shared_ptr<KnobBleState> KnobBleLinkMac::currentState() const { return running().state; }
std::shared_ptr<KnobBleSerialQueue> KnobBleLinkMac::currentQueue() const { return running().queue; }

// While the carrier is stopped the call is dropped, not kept for later. A posted call holds the
// delegate by shared reference, so the delegate lives at least until the call has run.
void KnobBleLinkMac::postToDelegate (std::function<void (ZevovOvozBleDelegate&)> call)
{
    const auto now = running();
    if (now.delegate == nullptr || now.queue == nullptr)
        return;
    now.queue->post ([delegate = now.delegate, call = std::move (call)] { call (*delegate); });
}

bool KnobBleLinkMac::start()
{
    // A request left from before this start is served by starting with the power alert. Serving
    // clears the request, so if that start fails, the next one is a plain start unless power is
    // requested again.
    if (! isRunning && radioRequested)
    {
        serveRadioRequest();
        return isRunning;
    }
    const bool wasRunning = isRunning;
    const bool ok = startCarrier (false);
    // A window opened while the carrier was stopped had no delegate to tell, so the new one is
    // told here. A call that finds the carrier already running does not repeat it.
    if (! wasRunning && ok && pairingOpen)
        postToDelegate ([] (ZevovOvozBleDelegate& d) { d.forgetRefusalsOnQueue(); });
    return ok;
}

// Publishes the stack and sets isRunning only once the central exists. A failure before that
// leaves the carrier stopped, with the reason in status, and the parts built so far are freed on
// return.
bool KnobBleLinkMac::startCarrier (bool powerAlert)
{
    if (isRunning)
        return true;
    auto state = std::make_shared<KnobBleState>();
    state->sink = &sink;
    state->serviceUuid = KnobBleUuid::service;
    state->writeCharUuid = KnobBleUuid::writeChar;
    state->notifyCharUuid = KnobBleUuid::notifyChar;
    state->secureCharUuid = KnobBleUuid::secureChar;
    state->provenFile = provenFile;
    state->provenTable.read (provenFile);
    // Must follow the read of the proven table, which the list prunes. It can be applied directly,
    // without a post, because no queue exists yet.
    if (allowlistSet)
        state->applyAllowlist (allowlist);

    auto queue = queues ? queues() : std::make_shared<KnobBleSerialQueue> ("knob.ble");
    if (queue == nullptr)
    {
        status = "no-stack";
        return false;
    }
    // The queue is held weakly: its tasks can hold the delegate, which holds this state, so a
    // shared reference here would close a cycle. Once the queue is gone, the steady clock answers
    // instead.
    state->clock = [weak = std::weak_ptr<KnobBleSerialQueue> (queue)] {
        if (auto q = weak.lock())
            return q->now();
        return static_cast<int64_t> (std::chrono::duration_cast<std::chrono::milliseconds> (
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    };
    auto delegate = std::make_shared<ZevovOvozBleDelegate> (state, queue);
    state->answerRadio = powerAlert;

    std::weak_ptr<ZevovOvozBleDelegate> weak = delegate;
    // Both references are weak because the state owns the central, which is given this function; a
    // shared delegate would keep itself alive through it. The delegate is checked again when the
    // task runs, and is then held until the report ends.
    KnobBlePost post = [weak, q = std::weak_ptr<KnobBleSerialQueue> (queue)] (std::function<void()> report) {
        if (auto target = q.lock())
            target->post ([weak, report = std::move (report)] {
                if (auto alive = weak.lock())
                    report();
            });
    };
    // The factory can replace this word with its own reason for failing; the default remains if it
    // does not.
    const char* unavailable = "no-stack";
    auto central = centrals ? centrals (*delegate, std::move (post), powerAlert, &unavailable) : nullptr;
    if (central == nullptr)
    {
        status = unavailable != nullptr ? unavailable : "no-stack";
        return false;
    }
    state->status = "starting";
    {
        std::lock_guard<std::mutex> hold (state->mutex);
        state->central = std::move (central);
    }
    {
        std::lock_guard<std::mutex> hold (stackLock);
        stack = { state, delegate, queue };
    }
    isRunning = true;
    // The first radio state comes from the central once it runs on the queue.
    queue->post ([delegate, state] {
        KnobBleCentral* central;
        {
            std::lock_guard<std::mutex> hold (state->mutex);
            central = state->central.get();
        }
        if (central != nullptr)
            delegate->centralStateChanged (central->radioState());
    });
    return true;
}

void KnobBleLinkMac::stop() { stopCarrier(); }

void KnobBleLinkMac::stopCarrier()
{
    // The exchange lets only one call through for each start, so the destructor can stop again
    // after an explicit stop without effect.
    if (! isRunning.exchange (false))
        return;
    Stack taken;
    {
        std::lock_guard<std::mutex> hold (stackLock);
        std::swap (taken, stack);
    }
    const auto state = taken.state; // kept for the last word, whatever happens to the stack
    std::vector<std::shared_ptr<KnobBlePeer>> wereReady;
    if (taken.state != nullptr)
    {
        // From here sendToPeer refuses, even for a caller that copied the stack before the swap.
        // The ready peers are collected now, as their flags are cleared, and reported after the
        // lock is released.
        std::lock_guard<std::mutex> hold (taken.state->mutex);
        taken.state->stopped = true;
        for (auto& [key, peer] : taken.state->peers)
            if (peer->ready)
            {
                peer->ready = false;
                wereReady.push_back (peer);
            }
    }
    bool tornDown = true;
    if (taken.delegate != nullptr && taken.queue != nullptr)
    {
        taken.queue->post ([delegate = taken.delegate] { delegate->teardownOnQueue(); });
        std::unique_lock<std::mutex> hold (taken.state->mutex);
        // The predicate covers a teardown that finishes before the wait begins: tornDown is
        // already true and the wait returns at once. Otherwise the wait gives up after 2000 ms.
        tornDown = taken.state->teardownCv.wait_for (hold, std::chrono::milliseconds (teardownWaitMs),
                                                     [&] { return taken.state->tornDown; });
    }
    if (! tornDown)
    {
        // A queue stuck in a task would hold this stop in its join: it is let go elsewhere.
        std::thread ([stuck = std::move (taken)]() mutable { stuck = {}; }).detach();
    }
    for (auto& peer : wereReady)
        sink.onPeerState (2, peer->key, false);
    if (state != nullptr)
        state->status = "stopped";
    status = "stopped";
}

// A running carrier is served at once. If stopped, "no-bluez" is answered with 2 immediately,
// while "stopped" gives no answer and the request waits for the next start.
void KnobBleLinkMac::requestRadioPower()
{
    radioRequested = true;
    if (isRunning)
        serveRadioRequest();
    else if (const uint8_t answer = radioAnswerForFailedStart (status.load()); answer != 0)
    {
        // Its last start failed and its retry may be a minute away: the answer is known
        // now. The request stays, so that a start that succeeds later still powers the radio.
        sink.onRadioAnswer (2, 0, answer);
    }
}

// Answers directly when the status already decides the result; otherwise it restarts the carrier,
// because the power alert is passed only when a central is created. The request is cleared first,
// so it is served once.
void KnobBleLinkMac::serveRadioRequest()
{
    if (! radioRequested)
        return;
    radioRequested = false;
    const auto now = running();
    if (isRunning && now.state != nullptr)
    {
        const char* word = now.state->status;
        if (std::strcmp (word, "unauthorised") == 0)
        {
            sink.onRadioAnswer (2, 0, 3);
            return;
        }
        if (now.state->poweredOn)
        {
            sink.onRadioAnswer (2, 0, std::strcmp (word, "no-adapter") == 0 ? 4 : 1);
            return;
        }
        if (std::strcmp (word, "no-adapter") == 0)
        {
            sink.onRadioAnswer (2, 0, 4);
            return;
        }
        stopCarrier();
    }
    // Only a failed start is answered here. A successful one leaves answerRadio set in its new
    // state.
    if (! startCarrier (true))
    {
        const uint8_t answer = radioAnswerForFailedStart (status.load());
        sink.onRadioAnswer (2, 0, answer != 0 ? answer : 5);
        return;
    }
    if (pairingOpen)
        postToDelegate ([] (ZevovOvozBleDelegate& d) { d.forgetRefusalsOnQueue(); });
}

void KnobBleLinkMac::setPairingWindow (bool open)
{
    pairingOpen = open;
    if (open)
        postToDelegate ([] (ZevovOvozBleDelegate& d) { d.forgetRefusalsOnQueue(); });
    else
    {
        // Closing the window also cancels a power request still waiting, so a later start does not
        // raise the alert for it.
        radioRequested = false;
        postToDelegate ([] (ZevovOvozBleDelegate& d) { d.pairingWindowClosedOnQueue(); });
    }
}

void KnobBleLinkMac::setAllowlist (const uint8_t (*tags)[3], size_t count)
{
    if (count > WifiAllowlist::maxTags || (tags == nullptr && count > 0))
        return;
    // When the replacement returns false, the list goes on only if it is the first one given. An
    // empty first list therefore still counts as set and reaches the delegate.
    if (! replaceKnownIdList (allowlist, tags, count) && allowlistSet)
        return;
    allowlistSet = true;
    // The task needs its own copy, since the member can be replaced before the queue runs it.
    const WifiAllowlist copy = allowlist;
    postToDelegate ([copy] (ZevovOvozBleDelegate& d) { d.allowlistOnQueue (copy); });
}

// True means that the frame was queued, not that it was sent. Frames of 1 to 63 bytes are
// accepted, and the peer must be ready.
bool KnobBleLinkMac::sendToPeer (const std::string& key, const uint8_t* data, size_t length)
{
    if (data == nullptr || length < 1 || length > 63)
        return false;
    const auto now = running();
    if (now.state == nullptr || now.delegate == nullptr || now.queue == nullptr)
        return false;
    std::shared_ptr<KnobBlePeer> peer;
    {
        std::lock_guard<std::mutex> hold (now.state->mutex);
        if (now.state->stopped)
            return false;
        const auto found = now.state->peers.find (key);
        if (found == now.state->peers.end() || ! found->second->ready)
            return false;
        peer = found->second;
        const uint32_t mtu = peer->attMtu;
        // An ATT write spends 3 bytes on its opcode and handle: with an MTU of 23, 20 bytes fit
        // and 21 are refused. An MTU of 0 refuses everything, as do 32 writes already pending.
        if (mtu == 0 || length + 3 > mtu || peer->pendingWrites >= static_cast<int32_t> (maxPendingWrites))
            return false;
        // Counted under the same lock as the check, so two threads cannot both take the last free
        // place.
        peer->pendingWrites += 1;
    }
    // The bytes are copied because the task runs after this call may have returned. The task also
    // shares the peer, which stays alive even if its record leaves the map.
    std::vector<uint8_t> frame (data, data + length);
    now.queue->post ([delegate = now.delegate, frame = std::move (frame), peer] { delegate->writeOnQueue (frame, peer); });
    return true;
}

bool KnobBleLinkMac::hasLiveLink() const
{
    const auto now = running();
    return now.state != nullptr && now.state->anyPeerReady();
}

// Appends to keys without clearing what the caller already has there.
void KnobBleLinkMac::listPeers (std::vector<std::string>& keys) const
{
    const auto now = running();
    if (now.state == nullptr)
        return;
    std::lock_guard<std::mutex> hold (now.state->mutex);
    for (auto& [key, peer] : now.state->peers)
        if (peer->ready)
            keys.push_back (key);
}

// While a stack runs, its state holds the word; otherwise the carrier's own word tells of the last
// failed start or the stop.
const char* KnobBleLinkMac::statusWord() const
{
    const auto now = running();
    return now.state != nullptr ? now.state->status.load() : status.load();
}

void KnobBleLinkMac::dropRefusedPeer (const std::string& key)
{
    postToDelegate ([key] (ZevovOvozBleDelegate& d) { d.dropPeerOnQueue (key); });
}

void KnobBleLinkMac::dropForgottenPeer (const std::string& key)
{
    postToDelegate ([key] (ZevovOvozBleDelegate& d) { d.forgetPeerOnQueue (key); });
}
} // namespace RezovErizo
