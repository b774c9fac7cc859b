#pragma once

#include "knob/link/knob_ble_central.h"
#include "knob/link/knob_ble_proven_file.h"
#include "knob/link/knob_ble_serial_queue.h"
#include "knob/link/knob_transport.h"
#include "knob/link/known_id_list.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace RezovErizo
{
class ZevovOvozBleDelegate;

/** One peripheral the Bluetooth carrier knows, shared by the state's peer map, by loops
    that work on a copy and by posted writes. A peripheral is named by its identifier
    text; `peripheral` is that text while the record holds the peripheral, empty once
    released, and the three characteristic flags stand for the characteristics held.

    Threads: `ready`, `pendingWrites` and `bondFact` under the state's mutex; `attMtu` atomic (read by
    the carrier's send path); everything else only on the carrier's queue. */
struct KnobBlePeer
{
    std::string key;
    std::string identifier;
    std::string peripheral;
    bool writeChar = false;
    bool notifyChar = false;
    bool secureChar = false;
    bool notifying = false;
    bool mtuOk = false;
    bool secureOk = false;
    uint8_t writeType = 1; // 1 write without response, 0 with response
    bool connectRequested = false;
    bool connected = false;
    bool firstContact = false;
    bool osConnected = false;
    bool proven = false;
    uint8_t tag[3] {};
    bool tagKnown = false;
    int64_t connectStartedAt = 0;
    int64_t connectedAt = 0;
    int64_t connectDeadline = 0;
    int32_t refusedInWindow = 0;
    int32_t failures = 0;
    int64_t readySince = 0;
    int64_t retryAt = 0;
    int64_t holdUntil = 0;
    const char* status = nullptr;
    bool ready = false;
    int32_t pendingWrites = 0;
    /** 2 once the system bonded the peripheral while it was not ready: the bond fact of
        its next link, taken by that link's up edge; else 0. Under the state's mutex. */
    uint8_t bondFact = 0;
    std::atomic<uint32_t> attMtu { 0 };
};

/** The state of one start of the Bluetooth carrier, shared by the carrier object and its
    delegate; it lives until neither holds it, so late reports find it alive.

    Threads: `mutex` guards `stopped`, `tornDown`, `central`, changes to `peers` and each
    peer's `ready`, `pendingWrites` and `bondFact`; `status`, `poweredOn` and `answerRadio` are
    atomic; every other field is the queue's (or the starting thread's before the queue
    runs). The lock is never held across a central call or a sink report. */
struct KnobBleState
{
    KnobTransportSink* sink = nullptr;
    std::mutex mutex;
    std::condition_variable teardownCv;
    bool stopped = false;
    bool tornDown = false;
    std::atomic<const char*> status { "stopped" };
    std::atomic<bool> poweredOn { false };
    std::atomic<bool> answerRadio { false };
    std::unique_ptr<KnobBleCentral> central;
    std::map<std::string, std::shared_ptr<KnobBlePeer>> peers;
    std::set<std::string> provenIds;
    ProvenTable provenTable;
    juce::File provenFile;
    WifiAllowlist allowlist;
    bool allowKnown = false;
    std::string serviceUuid, writeCharUuid, notifyCharUuid, secureCharUuid;
    std::set<std::string> refusedIds;
    bool unavailable = false;
    bool radioOn = false;
    bool scanning = false;
    int64_t scanStartedAt = 0;
    int64_t nextScanAt = 0;
    int32_t scanBackoff = 0;
    int32_t scanWindowSerial = 0;
    bool pairingOpen = false;
    int32_t knownCount = 0;
    bool scanSoon = false;
    std::set<std::string> seenIds;
    std::map<std::string, int32_t> savedFailures;
    bool tickArmed = false;
    int64_t tickAt = 0;
    /** The monotonic millisecond clock of the policy (the queue's clock). */
    std::function<int64_t()> clock;

    static constexpr size_t maxPeers = 16;

    /** Finds the peer of a peripheral or adds one; none when the peripheral is unnamed or
        16 records exist and none is idle and unproven to make room. On the queue. */
    std::shared_ptr<KnobBlePeer> findOrAddPeer (const std::string& peripheral, bool& created);
    bool anyPeerReady();
    /** Takes Tilmet's known-knob list: counts, the proven set and the proven table. */
    void applyAllowlist (const WifiAllowlist& list);
    /** Drops a record made room for or given up: its failures are kept by key. */
    void discardPeer (const std::shared_ptr<KnobBlePeer>& peer);
    void writeProvenFile() { provenTable.write (provenFile); }
};

/** Orskel's Bluetooth LE carrier (carrier id 2, "ble"), a peer-oriented carrier that the
    peer link adapter wraps. It keeps the name of its macOS form, since callers depend on
    it; here it runs on a KnobBleCentral (BlueZ in the program, a simulated radio in the
    tests) and a KnobBleSerialQueue standing for the macOS dispatch queue. Each start
    builds a new state, queue, delegate and central; the pairing window and Tilmet's
    known-knob list are the carrier's own and outlive restarts.

    Threads: start, stop, setPairingWindow, requestRadioPower and setAllowlist from one
    controlling thread at a time; sendToPeer, hasLiveLink, listPeers, statusWord and the
    drops from any thread. `stackLock` guards the running stack (state, delegate, queue),
    which callers copy out and hold by shared reference while they work; the sink is
    called from the queue and from the threads that call stop and requestRadioPower. */
class KnobBleLinkMac : public KnobTransport
{
public:
    using QueueFactory = std::function<std::shared_ptr<KnobBleSerialQueue>()>;

    static constexpr size_t maxPendingWrites = 32;
    static constexpr int teardownWaitMs = 2000;

    /** proven is the proven file; an empty File means its usual place. queues makes the
        serial queue of each start; empty means a real one. */
    KnobBleLinkMac (KnobTransportSink& sink, KnobBleCentralFactory centrals, juce::File proven = {},
                    QueueFactory queues = {});
    ~KnobBleLinkMac() override;

    const char* name() const override { return "ble"; }
    int carrierId() const override { return 2; }
    bool start() override;
    void stop() override;
    bool hasLiveLink() const override;
    const char* statusWord() const override;
    bool sendToPeer (const std::string& key, const uint8_t* data, size_t length) override;
    void listPeers (std::vector<std::string>& keys) const override;
    void setPairingWindow (bool open) override;
    void requestRadioPower() override;
    void dropRefusedPeer (const std::string& key) override;
    void dropForgottenPeer (const std::string& key) override;
    void setAllowlist (const uint8_t (*tags)[3], size_t count) override;
    /** Tilmet's Bluetooth orders, run on the queue: forget removes the system's record and
        bond of the device (BlueZ's Adapter1.RemoveDevice), retry tries it at once, pair
        bonds with it now with the passkey through Orskel's own pairing agent. */
    void forgetPairing (uint64_t address48) override;
    void retryNow (uint64_t address48) override;
    void pairNow (uint64_t address48, uint32_t passkey, uint16_t windowMs) override;
    /** 2 when the system bonded the peer just before this link came up (taken once:
        the next link reads 0), else 0. On Linux BlueZ tells of every bond it makes. */
    uint8_t bondState (const std::string& key) override;

    /** The running stack's state and queue, for tests; null while stopped. */
    std::shared_ptr<KnobBleState> currentState() const;
    std::shared_ptr<KnobBleSerialQueue> currentQueue() const;

private:
    struct Stack
    {
        std::shared_ptr<KnobBleState> state;
        std::shared_ptr<ZevovOvozBleDelegate> delegate;
        std::shared_ptr<KnobBleSerialQueue> queue;
    };

    bool startCarrier (bool powerAlert);
    void stopCarrier();
    void serveRadioRequest();
    Stack running() const;
    void postToDelegate (std::function<void (ZevovOvozBleDelegate&)> call);

    KnobTransportSink& sink;
    KnobBleCentralFactory centrals;
    juce::File provenFile;
    QueueFactory queues;

    mutable std::mutex stackLock;
    Stack stack;
    std::atomic<const char*> status { "stopped" };
    std::atomic<bool> isRunning { false };
    bool radioRequested = false;
    bool pairingOpen = false;
    WifiAllowlist allowlist;
    bool allowlistSet = false;
};
} // namespace RezovErizo
