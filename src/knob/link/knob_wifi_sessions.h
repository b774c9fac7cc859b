#pragma once

#include "knob/link/knob_advertisement.h"
#include "knob/link/knob_web_socket.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace RezovErizo
{
/** The Wi-Fi carrier's sessions: one per dialled knob by name, the live links they carry,
    the last links closed (so that Tilmet's late close of one still ends it properly), the
    count of sessions connecting and the outcomes the carrier's status word is made of.

    Threads: main's loop, the discovery thread and every session's own thread call in;
    listLinkIds and countForTest take the lock themselves, every other member is called
    with it held (mutex()). The lock is the second of the carrier's three: taken after the
    dials part's and before discovery's, never the other way, and held across no connect,
    read or join. A Peer's atomics (state, finished) are read without it; its other fields
    are guarded by it, except the socket, which has locks of its own. */
class KnobWifiSessions
{
public:
    struct Peer
    {
        char name[18] {};
        uint8_t knobId[3] {};
        KnobCarrier::Endpoint endpoint;
        uint8_t purpose = 0;
        std::atomic<uint8_t> state { 0 }; // 0 connecting, 1 link up, 2 ended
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

    /** The sessions' lock, for the carrier's guards. */
    std::mutex& mutex() const noexcept { return lock; }

    // ---- with the lock held ----

    /** A start: no session connecting, no pass done, no outcome, no closed link. */
    void resetForStart();
    /** A stop, after every session was joined: nothing is left. */
    void clear();

    const std::map<std::string, PeerPointer>& byName() const noexcept { return peersByName; }
    Peer* find (const std::string& name) const;
    /** Whether the map's own session for this peer's name is this peer. */
    bool ownsName (const Peer& peer) const;
    size_t count() const noexcept { return peersByName.size(); }
    /** Room for one more dial: at most four connecting and eleven sessions. */
    bool hasCapacity() const noexcept { return connectingCount <= 3 && peersByName.size() <= 10; }
    /** A new session under its name, counted as connecting. */
    void add (const std::string& name, PeerPointer peer) { peersByName[name] = std::move (peer); }
    void remove (const std::string& name) { peersByName.erase (name); }
    void connectingStarted() noexcept { ++connectingCount; }
    void connectingEnded() noexcept { --connectingCount; }
    /** The sessions whose threads are done, out of the map (to be joined without the lock). */
    void takeFinished (std::vector<PeerPointer>& out);

    /** The live link's session while its link is up; null otherwise. */
    PeerPointer live (uint16_t linkId) const;
    bool hasLiveLinks() const noexcept { return ! liveLinks.empty(); }
    /** The map's own session for the peer's name carries the link now. */
    void openLink (uint16_t linkId, const Peer& peer);
    void closeLink (uint16_t linkId) { liveLinks.erase (linkId); }
    /** The live links whose local address went away, their marks cleared. */
    std::vector<PeerPointer> takeAddressLost();

    /** A link of this peer ended: remembered among the last 21 closed. */
    void rememberClosed (const Peer& peer);
    /** The closed link of this id, taken; false when none is remembered. */
    bool takeClosed (uint16_t linkId, ClosedLink& out);

    /** The last session's outcome: 0 none, 1 handshake refused, 2 link lost, 3 idle. */
    void noteOutcome (uint8_t outcome) noexcept { lastOutcome = outcome; }
    /** A discovery pass ended; with nothing of interest seen and nothing live or
        connecting the last outcome is forgotten. */
    void notePassDone (bool anyOfInterest) noexcept;
    /** The carrier's status word as the sessions make it. */
    const char* statusWord() const noexcept;

    // ---- taking the lock themselves ----

    void listLinkIds (std::vector<uint16_t>& out) const;
    size_t countForTest() const;

    /** Joins the threads of sessions taken out of the map (no lock held). */
    static void join (std::vector<PeerPointer>& peers);

private:
    mutable std::mutex lock;
    std::map<std::string, PeerPointer> peersByName;
    std::map<uint16_t, PeerPointer> liveLinks;
    std::deque<ClosedLink> closedLinks;
    int32_t connectingCount = 0;
    int32_t passesDone = 0;
    uint8_t lastOutcome = 0;
};
} // namespace RezovErizo
