#pragma once

#include "knob/link/orskel_transport.h"

#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace RezovErizo::Orskel
{
/** One report of a carrier waiting for main's loop. None of isEdge, isNote, isFrame set:
    wire bytes received on link linkId. */
struct RelayItem
{
    uint8_t isEdge = 0;
    uint8_t carrier = 0;
    uint16_t linkId = 0;
    uint8_t up = 0;
    uint8_t rxFlag = 0;
    std::vector<uint8_t> bytes; // wire bytes, note payload or frame payload
    uint8_t isNote = 0;
    uint8_t isFrame = 0;
    uint8_t frameType = 0;
};

/** The relay sink: the one OrskelSink of the process. Every report is checked, link ids
    are granted and released here, and each report becomes one RelayItem in a queue that
    main's loop takes whole and sends to Tilmet. It never blocks on Tilmet.

    Threads: any carrier thread, the frame-delivery queue and the main thread call it.
    queueMutex guards items, the link-id state and liveLinks; wakeMutex guards wakeFlag;
    always queueMutex before wakeMutex, and nothing outside the sink is called while
    either is held, so a caller may hold its own lock. The totals are atomics that the
    loop reads without a lock. */
class Sink final : public OrskelSink
{
public:
    /** Link ids alive at one time across all carriers (kMaxLinks). */
    static constexpr uint64_t maxLinks = 21;
    /** Items the queue holds before later bytes of a link's byte stream join its newest
        wire item, or two wire items in a row of one stream join to make room, or else the
        oldest droppable item is dropped. */
    static constexpr size_t softLimit = 256;
    static constexpr size_t maxNoteText = 56;
    /** Bytes one wire item takes at most when later bytes of its link join it at the limit
        (1024 L_WIRE_RX chunks, some 4000 INPUT frames), so the queue holds at most 256 such
        items' worth. */
    static constexpr size_t maxMergedWireBytes = 1024 * 63;

    uint16_t allocateLinkId (int carrier) override;
    void linkEdge (int carrier, uint16_t linkId, bool up) override;
    void received (int carrier, uint16_t linkId, const uint8_t* data, size_t length, uint8_t flag) override;
    void carrierNote (int carrier, uint8_t kind, bool hasValue, uint16_t value, const char* text) override;
    void sendLocal (uint8_t type, const uint8_t* payload, size_t length) override;
    void log (int carrier, const char* text) override;

    /** A status note (kind 1) of carrier, queued as a typed frame past the limit and
        displacing nothing: Orskel's own warnings, which Tilmet keeps in its events log. */
    void warningNote (int carrier, const std::string& text);

    /** Sets wakeFlag and wakes the loop (the closed callback, the frame handler). */
    void wake();
    /** Waits up to timeoutMs for wakeFlag (not at all when it is set), then clears it;
        true when it was set. */
    bool waitForWake (int64_t timeoutMs);

    /** Swaps the queue with into (which should be empty) and copies liveLinks. */
    void takeItems (std::vector<RelayItem>& into, std::vector<uint32_t>& linkSnapshot);

    int32_t droppedTotal() const noexcept { return dropped.load(); }
    /** Wire reports that joined the newest wire item of their link at the limit. */
    int32_t mergedTotal() const noexcept { return merged.load(); }
    int32_t refusedTotal() const noexcept { return refused.load(); }
    /** The carrier of the item dropped last, and of the link refused last (0: none yet). */
    int droppedCarrier() const noexcept { return lastDroppedCarrier.load(); }
    int refusedCarrier() const noexcept { return lastRefusedCarrier.load(); }
    int32_t grantsSinceRefusal() const noexcept { return grantsSinceRefused.load(); }
    size_t queuedItems() const;
    uint64_t liveLinkCount() const;

private:
    /** Caller holds queueMutex. */
    void pushRelayItem (RelayItem item);
    /** Appends without the capacity rule and wakes the loop; caller holds queueMutex. */
    void appendAndWake (RelayItem item);
    /** At the limit: appends the bytes of a wire report that continues its link's byte
        stream to that link's newest item, when that is a wire item with room; caller holds
        queueMutex. */
    bool appendToNewestWireItem (const RelayItem& item);
    /** At the limit, for a report that cannot join: makes one of the first two wire items
        in a row that continue one link's stream; false when there are none. Caller holds
        queueMutex. */
    bool joinAdjacentWireItems();

    mutable std::mutex queueMutex;
    std::vector<RelayItem> items;
    std::atomic<int32_t> dropped { 0 };
    std::atomic<int32_t> merged { 0 };
    std::atomic<int32_t> refused { 0 };
    std::atomic<int> lastDroppedCarrier { 0 };
    std::atomic<int> lastRefusedCarrier { 0 };
    std::bitset<65536> linkIdInUse;
    uint16_t lastLinkId = 0;
    uint64_t liveLinks = 0;
    std::vector<uint32_t> liveLinkEntries; // carrier id in the low byte, link id in the upper 16 bits
    std::atomic<int32_t> grantsSinceRefused { 0 };

    std::mutex wakeMutex;
    std::condition_variable wakeCv;
    bool wakeFlag = false;
};
} // namespace RezovErizo::Orskel
