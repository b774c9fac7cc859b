#pragma once

#include "knob/link/knob_advertisement.h"
#include "knob/link/knob_hold_off_list.h"
#include "knob/link/knob_mdns_watcher.h"
#include "knob/link/knob_send_queues.h"
#include "knob/link/knob_web_socket.h"
#include "knob/link/knob_wifi_knob_table.h"
#include "knob/link/knob_wifi_pass_findings.h"
#include "knob/link/known_id_list.h"
#include "knob/link/orskel_transport.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace RezovErizo
{
/** Canonical knob name ("velko-knob-" and six lower-case hex digits) and id from a host
    or instance name; accepts a final ".local", a final dot and a rename suffix -2..-9999. */
bool parseKnobInstanceName (const char* text, char* canonical, uint8_t* knobId);

/** The Wi-Fi carrier (id 1, "wifi"): keeps a table of the knobs seen on the local
    network, dials the ones Tilmet orders (and, while the pairing window is open, one
    knob offering pairing), runs one WebSocket session per dialled knob and reports links
    to the sink.

    Threads: main's loop calls the slots (start, stop, Tilmet's orders, send, tick); the
    discovery thread runs discoveryLoop and the query; every session has its own thread
    (runPeerSession); the watcher calls the hooks on its thread; each link's sender
    thread in sendQueues calls deliverFrame.

    Its state is kept in three parts, each with its own lock:
    - `dials` (dials.lock): the knob table, the allowlist, the hold-offs, the pairing
      window and the knobs tried in it, Tilmet's dial orders and the pass counter;
    - `sessions` (sessions.lock): the sessions by name with every Peer's fields that are
      not atomic, the live links, the links closed, the count of sessions connecting and
      the outcomes the status word is made of;
    - `discovery` (discovery.lock, with its condition variable `wake`): the watcher's
      pending events, the address-loss flag, the pass request and the cadence ids.
    `stopping` and dials.pairingWindowOpen are atomic, read by the discovery thread's wait
    under discovery.lock: `stopping` is written with discovery.lock held, the pairing
    window with dials.lock held and followed by requestPass, so the wait misses neither.

    Locks are taken in the order dials, sessions, discovery, never the other way: a dial
    decision, an admission and a link's end hold dials and sessions together, and
    anything may take discovery last to ask for a pass (requestPass); the discovery
    thread holds nothing else while it waits. querySockets.mutex, the sockets' own locks
    and the send queues' lock come after all three and call nothing that takes one; the
    send queues call deliverFrame with their lock released. `running` and the writes of
    `status` in start and stop are main's thread only, `hasUpLink` is read lock-free and
    `findings` is the discovery thread's only. Sockets are closed and threads joined only
    with no part's lock held, because a session takes them to finish.

    Its sources follow its parts: start, stop and Tilmet's orders in knob_wifi_link.cpp;
    the rows of the knobs seen in KnobWifiKnobTable and the dials in knob_wifi_table.cpp;
    the sessions in knob_wifi_sessions.cpp; discovery and the watcher's hooks in
    knob_wifi_discovery.cpp, with what a pass's own query found in KnobWifiPassFindings. */
class KnobWifiLinkTransport : public OrskelTransport
{
public:
    static constexpr size_t maxRows = KnobWifiKnobTable::maxRows;
    static constexpr size_t maxPendingEvents = 22;
    static constexpr size_t maxSightings = KnobWifiPassFindings::maxSightings;
    static constexpr size_t maxQueriedInterfaces = KnobWifiPassFindings::maxQueriedInterfaces;
    static constexpr uint8_t sightingType = 45, stateType = 46, dialResultType = 48;

    /** What the carrier finds knobs with. The defaults are the system's: the DNS-SD watcher
        and the multicast query. Tests replace them to feed sightings and events without a
        network. */
    struct Environment
    {
        struct Hooks
        {
            KnobMdnsWatcher::EventHandler onEvent;
            KnobMdnsWatcher::NudgeHandler onNudge;
            KnobMdnsWatcher::LogHandler onLog;
            KnobMdnsWatcher::NetRawHandler onNetRaw;
        };
        /** Makes the watcher with the carrier's hooks; may return null (query only). */
        std::function<std::unique_ptr<KnobMdnsWatcher> (Hooks)> makeWatcher;
        /** Runs one pass's query: fills sightings (through collect) and the local address
            texts it went out from; true when it went out. */
        std::function<bool (KnobWifiLinkTransport&)> query;
        /** The monotonic millisecond clock of the dial decisions, back-offs and holds; main's
            loop passes the same clock to tick. Any thread. */
        std::function<int64_t()> clock;
    };

    explicit KnobWifiLinkTransport (OrskelSink& sink);
    KnobWifiLinkTransport (OrskelSink& sink, Environment environment);
    ~KnobWifiLinkTransport() override;

    const char* name() const override { return "wifi"; }
    int carrierId() const override { return KnobCarrierId::wifi; }
    bool start() override;
    void stop() override;
    bool hasLiveLink() const override { return hasUpLink.load (std::memory_order_acquire); }
    const char* statusWord() const override;
    void setPairingWindow (bool open) override;
    void setAllowlist (const uint8_t* list) override;
    void dialWifi (const uint8_t* order) override;
    void setWifiCadence (const uint8_t* cadence) override;
    bool send (uint16_t linkId, const uint8_t* data, size_t length) override;
    void noteLinkProven (uint16_t linkId) override;
    void closeLink (uint16_t linkId, uint8_t hold) override { endLink (linkId, hold, true); }
    void tick (int64_t nowMs) override;
    void listLinks (std::vector<uint16_t>& out) const override;
    uint32_t sendQueueFullCount() const override { return sendQueues->fullCount(); }

    /** Puts one endpoint heard by the query into this pass's sightings; false when the
        list is full and the reply window must end. Discovery thread. */
    bool collectSafetyNetEndpoint (const KnobCarrier::Endpoint& endpoint, const char* localAddress);
    /** Notes a local address text the current query went out from. Discovery thread. */
    void noteQueriedInterface (const char* localAddress);
    /** The system's query: one multicast question from every IPv4 address, 600 ms of
        answers. Discovery thread, without `lock`. */
    bool runSafetyNetQuery();
    /** Makes the discovery thread run a pass now (tests). */
    void nudgeForTest() { watcherNudge (nullptr); }
    /** The names in the knob table, in order (tests). */
    std::vector<std::string> tableNamesForTest() const
    {
        std::lock_guard guard (dials.lock);
        return dials.table.names();
    }

    /** Sessions not yet reaped, whatever their state (tests). */
    size_t sessionCountForTest() const
    {
        std::lock_guard guard (sessions.lock);
        return sessions.peersByName.size();
    }

private:
    using AddressRecord = KnobWifiKnobTable::AddressRecord;
    using Row = KnobWifiKnobTable::Row;

    struct DialOrder
    {
        uint8_t knobId[3] {};
        uint16_t orderNumber = 0;
        uint8_t reason = 0;
        uint8_t bypass = 0;
    };

    struct Peer
    {
        char name[18] {};
        uint8_t knobId[3] {};
        KnobCarrier::Endpoint endpoint;
        uint8_t purpose = 0;
        std::atomic<uint8_t> state { 0 };
        uint16_t linkId = 0;
        bool stopRequested = false;
        KnobWebSocket socket;
        std::thread thread;
        std::atomic<bool> finished { false };
        bool fromDialOrder = false;
        uint16_t dialOrderId = 0;
        uint8_t dialReason = 0;
        uint8_t dialBypass = 0;
        bool proven = false;
        uint8_t linkFamily = 0;
        uint8_t linkAddress[16] {};
        uint32_t linkIfIndex = 0;
        bool addressLost = false;
    };

    struct ClosedLink
    {
        uint16_t linkId = 0;
        char name[18] {};
        uint8_t knobId[3] {};
        uint8_t purpose = 0;
    };

    using PeerPointer = std::shared_ptr<Peer>;

    // slots' bodies
    void endLink (uint16_t linkId, uint8_t hold, bool byTilmet);
    bool deliverFrame (uint16_t linkId, const uint8_t* data, size_t length);
    void refreshStatusWord();

    /** Asks the discovery thread for a pass; takes discovery.lock (never held here). */
    void requestPass();

    // knob table and dial decisions (dials.lock and sessions.lock held)
    bool isKnown (const uint8_t* knobId) const;
    bool nameIsKnown (const char* name) const;
    void processDialOrders (int64_t now);
    void chooseDials (int64_t now);
    bool dialKnob (const char* name, const uint8_t* knobId, uint8_t purpose, const AddressRecord& record,
                   const DialOrder* order);
    void noteDialFailure (const char* name, const KnobCarrier::Endpoint& endpoint);
    void countDialFailure (const char* name, const KnobCarrier::Endpoint& endpoint);
    bool hasCapacity() const;
    void sendDialResult (const uint8_t* knobId, uint8_t outcome, uint16_t orderNumber, uint16_t linkId);

    // sessions (the members that touch a part take its lock, or say they need it held)
    void runPeerSession (Peer& peer);
    bool connectPeer (Peer& peer);
    void admitPeer (Peer& peer, bool resultsAllowed);
    void finishPeer (Peer& peer);
    void notePeerFailure (Peer& peer);
    void retirePeerLink (Peer& peer);
    bool backoffPermits (uint8_t purpose, const char* name, int64_t now) const;
    void requireFreshSighting (const char* name);
    void peerMessage (Peer& peer, const uint8_t* data, size_t length);

    // discovery (noteSighting, recordLinkEnd and isKnobOfInterest with dials.lock held;
    // takeFinishedPeers with sessions.lock held)
    void discoveryLoop();
    bool isKnobOfInterest (const char* name, uint8_t pairing) const;
    uint8_t noteSighting (const char* name, const uint8_t* knobId, const KnobCarrier::Endpoint& endpoint, bool wanted,
                          const char* interfaceText);
    void recordLinkEnd (const char* name, const uint8_t* knobId, uint8_t purpose, uint8_t kind, bool byTilmet);
    void sendState (const Row& row);
    void sendSighting (uint16_t cadenceId, bool wentOut);
    void takeFinishedPeers (std::vector<PeerPointer>& out);
    static void joinPeers (std::vector<PeerPointer>& peers);

    // watcher hooks
    void startWatcher();
    void watcherEvent (const KnobMdnsWatcher::Event& event);
    void watcherNudge (const char* reason);
    void watcherNetRaw (const KnobCarrier::NetRawEvent& event);

    void log (const std::string& line) { sink.log (KnobCarrierId::wifi, line.c_str()); }

    OrskelSink& sink;
    Environment environment;

    struct QuerySockets
    {
        std::mutex mutex;
        std::vector<int> descriptors;
        bool closed = false;
    } querySockets;
    uint16_t queryId = 0;

    std::unique_ptr<KnobSendQueues> sendQueues;
    std::thread discoveryThread;
    bool running = false;
    std::atomic<bool> hasUpLink { false };
    std::atomic<const char*> status { "stopped" };
    std::atomic<bool> stopping { false };

    /** The knob table and the dial decisions' facts. */
    struct Dials
    {
        mutable std::mutex lock;
        std::atomic<bool> pairingWindowOpen { false };
        WifiAllowlist allowlist;
        KnobWifiKnobTable table;
        uint64_t passCounter = 0;
        KnobHoldOffList holdOffList;
        std::vector<std::string> pairingTried;
        std::map<std::string, DialOrder> dialOrders;
    } dials;

    /** The sessions and the links they carry. */
    struct Sessions
    {
        mutable std::mutex lock;
        std::map<std::string, PeerPointer> peersByName;
        std::map<uint16_t, PeerPointer> liveLinks;
        std::deque<ClosedLink> closedLinks;
        int32_t connectingCount = 0;
        int32_t passesDone = 0;
        uint8_t lastOutcome = 0;
    } sessions;

    /** What wakes the discovery thread. */
    struct Discovery
    {
        std::mutex lock;
        std::condition_variable wake;
        bool passRequested = false;
        uint16_t lastCadenceRequestId = 0;
        uint16_t cadenceRequestId = 0;
        std::vector<KnobMdnsWatcher::Event> pendingEvents;
        bool eventsPending = false;
        bool addressLossPending = false;
    } discovery;

    std::unique_ptr<KnobMdnsWatcher> watcher;
    // what the pass's own query found: discovery thread only (the interest test takes dials.lock)
    KnobWifiPassFindings findings;
};
} // namespace RezovErizo
