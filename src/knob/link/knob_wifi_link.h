#pragma once

#include "knob/link/knob_advertisement.h"
#include "knob/link/knob_mdns_watcher.h"
#include "knob/link/knob_send_queues.h"
#include "knob/link/knob_web_socket.h"
#include "knob/link/knob_wifi_dial_table.h"
#include "knob/link/knob_wifi_discovery.h"
#include "knob/link/knob_wifi_knob_table.h"
#include "knob/link/knob_wifi_pass_findings.h"
#include "knob/link/knob_wifi_sessions.h"
#include "knob/link/orskel_transport.h"

#include <atomic>
#include <functional>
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

    The carrier is the facade over three parts that own their state and their lock:
    - `dials` (KnobWifiDialTable, knob_wifi_dial_table.h): the knob table, the allowlist,
      the hold-offs, the pairing window and the knobs tried in it, Tilmet's dial orders
      and the pass counter, with the dial decisions made from them;
    - `sessions` (KnobWifiSessions, knob_wifi_sessions.h): the sessions by name with every
      Peer's fields that are not atomic, the live links, the links closed, the count of
      sessions connecting and the outcomes the status word is made of;
    - `discovery` (KnobWifiDiscovery, knob_wifi_discovery.h): what wakes the discovery
      thread (the watcher's pending events, the address-loss flag, the pass request, the
      cadence ids) and `stopping`.
    What stays here is what joins them: Tilmet's orders, the session threads, the
    discovery loop and the watcher's hooks, each taking the parts' locks itself.

    Locks are taken in the order dials, sessions, discovery, never the other way: a dial
    decision, an admission and a link's end hold the dials' and the sessions' locks
    together (std::lock_guard on dials.mutex(), then sessions.mutex()), and anything may
    call into discovery last to ask for a pass (each of its members takes its lock alone
    and calls nothing else); the discovery thread holds nothing else while it waits.
    `stopping` and dials.pairingWindowOpen are atomic, read by the discovery thread's wait
    under discovery's lock: `stopping` is written with that lock held, the pairing window
    with the dials' lock held and followed by discovery.requestPass, so the wait misses
    neither. querySockets.mutex, the sockets' own locks and the send queues' lock come
    after all three and call nothing that takes one; the send queues call deliverFrame
    with their lock released. `running` and the writes of `status` in start and stop are
    main's thread only, `hasUpLink` is read lock-free and `findings` is the discovery
    thread's only. Sockets are closed and threads joined only with no part's lock held,
    because a session takes them to finish.

    Its sources follow its parts: start, stop and Tilmet's orders in knob_wifi_link.cpp;
    the dial table in knob_wifi_dial_table.cpp over the rows of KnobWifiKnobTable; the
    sessions and their threads in knob_wifi_sessions.cpp; discovery, the loop and the
    watcher's hooks in knob_wifi_discovery.cpp, with what a pass's own query found in
    KnobWifiPassFindings and the query itself in knob_wifi_query.cpp. */
class KnobWifiLinkTransport : public OrskelTransport
{
public:
    static constexpr size_t maxRows = KnobWifiKnobTable::maxRows;
    static constexpr size_t maxPendingEvents = KnobWifiDiscovery::maxPendingEvents;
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
    std::vector<std::string> tableNamesForTest() const { return dials.namesForTest(); }

    /** Sessions not yet reaped, whatever their state (tests). */
    size_t sessionCountForTest() const { return sessions.countForTest(); }

private:
    using AddressRecord = KnobWifiKnobTable::AddressRecord;
    using Row = KnobWifiKnobTable::Row;

    using DialOrder = KnobWifiDialTable::DialOrder;
    using Peer = KnobWifiSessions::Peer;
    using ClosedLink = KnobWifiSessions::ClosedLink;
    using PeerPointer = KnobWifiSessions::PeerPointer;

    // slots' bodies
    void endLink (uint16_t linkId, uint8_t hold, bool byTilmet);
    bool deliverFrame (uint16_t linkId, const uint8_t* data, size_t length);
    void refreshStatusWord();

    // the dial decisions (the dials part's and the sessions' locks held)
    void processDialOrders (int64_t now) { dials.processDialOrders (dialer, sessions, now); }
    void chooseDials (int64_t now) { dials.chooseDials (dialer, sessions, now); }
    bool dialKnob (const char* name, const uint8_t* knobId, uint8_t purpose, const AddressRecord& record,
                   const DialOrder* order);
    void noteDialFailure (const char* name, const KnobCarrier::Endpoint& endpoint);
    void sendDialResult (const uint8_t* knobId, uint8_t outcome, uint16_t orderNumber, uint16_t linkId);

    // sessions (the members that touch a part take its lock, or say they need it held)
    void runPeerSession (Peer& peer);
    bool connectPeer (Peer& peer);
    void admitPeer (Peer& peer, bool resultsAllowed);
    void finishPeer (Peer& peer);
    void notePeerFailure (Peer& peer);
    void retirePeerLink (Peer& peer);
    void peerMessage (Peer& peer, const uint8_t* data, size_t length);

    // discovery
    void discoveryLoop();
    void sendState (const Row& row);
    void sendSighting (uint16_t cadenceId, bool wentOut);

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

    /** The knob table and the dial decisions' facts (the first lock). */
    KnobWifiDialTable dials;

    /** The dial decisions' view of the rest of the carrier. */
    struct Dialer final : KnobWifiDialTable::Dialer
    {
        explicit Dialer (KnobWifiLinkTransport& owner) : carrier (owner) {}
        bool stopping() const override { return carrier.discovery.stopping(); }
        bool dial (const char* name, const uint8_t* knobId, uint8_t purpose, const AddressRecord& record,
                   const DialOrder* order) override
        {
            return carrier.dialKnob (name, knobId, purpose, record, order);
        }
        void sendDialResult (const uint8_t* knobId, uint8_t outcome, uint16_t orderNumber, uint16_t linkId) override
        {
            carrier.sendDialResult (knobId, outcome, orderNumber, linkId);
        }
        KnobWifiLinkTransport& carrier;
    } dialer { *this };

    /** The sessions and the links they carry (the second lock). */
    KnobWifiSessions sessions;

    /** What wakes the discovery thread, and `stopping` (its lock is the last). */
    KnobWifiDiscovery discovery;

    std::unique_ptr<KnobMdnsWatcher> watcher;
    // what the pass's own query found: discovery thread only (the interest test takes the dials' lock)
    KnobWifiPassFindings findings;
};
} // namespace RezovErizo
