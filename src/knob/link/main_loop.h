#pragma once

#include "knob/link/carrier_supervision.h"
#include "knob/link/carrier_table.h"
#include "knob/link/frame_handler.h"
#include "knob/link/link_shared_state.h"
#include "knob/link/relay_sink.h"
#include "knob/link/warning_notes.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace RezovErizo::Orskel
{
/** Orskel's main loop: wakes on a report, an accepted frame or the channel's close, and
    at least every 100 ms for a tick, which runs the carrier supervision; each pass turns the relay queue into local frames
    for Tilmet, reports overflow, full send queues and refused links (as diagnostic
    lines, and as warning notes that Tilmet's events log keeps), carries out Tilmet's
    orders, and sends the list of live links about once a second.

    The channel to Tilmet holds a bounded number of frames and displaces the oldest past
    that, which would cut a knob's byte stream; so the loop sends no more frames than the
    channel has room for (Room) and keeps what it took and could not send yet, sending it
    first when room comes back (the channel's room callback wakes the sink). Meanwhile
    later reports wait in the sink, where a Wi-Fi knob's stream bytes join at its limit.

    Threads: the main thread only. It holds the sink's wake lock only while it waits and
    its queue lock only while it takes the queue; every send to Tilmet happens after. */
class MainLoop
{
public:
    using SendFrame = std::function<void (const uint8_t* bytes, size_t length)>;
    using Clock = std::function<int64_t()>;
    /** True when the parent that started this process is gone. */
    using ParentGone = std::function<bool()>;
    /** How many frames the channel takes now without displacing one; none given means
        no bound. */
    using Room = std::function<size_t()>;

    static constexpr int64_t tickMs = 100;
    static constexpr int64_t linksEveryMs = 1000;
    static constexpr int64_t recoveryQuietMs = 200;
    static constexpr size_t maxWireChunk = 63;

    MainLoop (SharedState& shared, Sink& sink, const CarrierTable& carriers, FrameHandler& handler, SendFrame send,
              Clock clock, ParentGone parentGone, Clock wallClock = {}, Room room = {});

    /** The first start of the carriers, once the build check passed. */
    void firstStart() { supervision.firstStart(); }

    /** Runs passes until the channel closes or the parent is gone. */
    void run();

    /** Waits for a wake or the next deadline, then runs one pass; false when the loop
        is to end. */
    bool waitAndPass();

    /** One pass without the wait, at the clock's time; false when the loop is to end. */
    bool pass();

    /** Why the loop ended. */
    bool endedByParent() const noexcept { return parentLeft; }

    /** Items taken from the sink and not yet wholly sent. */
    size_t heldItems() const noexcept { return taken.size() - nextTaken; }

private:
    void reportOverflow();
    void reportFullSendQueues();
    void reportRefusals (int64_t now, int32_t refused);
    void handOnCadence();
    void drainAndSend();
    /** Sends what is left of item from offset (its bytes already sent), at most
        allowance frames; false when the allowance ran out first. */
    bool sendItem (const RelayItem& item, size_t& offset);
    void sendLinks();
    void sendFrame (uint8_t type, const uint8_t* payload, size_t length);

    SharedState& shared;
    Sink& sink;
    const CarrierTable& carriers;
    FrameHandler& handler;
    SendFrame sendToTilmet;
    Clock clock;
    ParentGone parentGone;
    CarrierSupervision supervision;
    Room room;
    size_t allowance = 0; // frames this pass may still send
    WarningNotes warnings { sink };

    int64_t lastTick = 0;
    int64_t lastLinksReport = -1000;
    bool everTicked = false;
    bool parentLeft = false;
    std::vector<RelayItem> taken;
    size_t nextTaken = 0; // the first item of taken not wholly sent
    size_t takenOffset = 0; // bytes of that item already sent
    std::vector<uint32_t> linkSnapshot;
    int32_t lastDroppedSeen = 0;
    uint32_t lastSendFullSeen = 0;
    std::array<uint32_t, 4> lastSendFullByCarrier {}; // by carrier id 1-3
    int32_t lastRefusedSeen = 0;
    bool refusalSaid = false;
    int64_t lastRefusalAt = 0;
    int32_t refusedAtSay = 0;
    uint32_t lastCadenceSeen = 0;
};
} // namespace RezovErizo::Orskel
