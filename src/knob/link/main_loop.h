#pragma once

#include "knob/link/carrier_supervision.h"
#include "knob/link/carrier_table.h"
#include "knob/link/frame_handler.h"
#include "knob/link/link_shared_state.h"
#include "knob/link/relay_sink.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace RezovErizo::Orskel
{
/** Orskel's main loop: wakes on a report, an accepted frame or the channel's close, and
    at least every 100 ms for a tick, which runs the carrier supervision; each pass turns the relay queue into local frames
    for Tilmet, reports overflow, full send queues and refused links, carries out
    Tilmet's orders, and sends the list of live links about once a second.

    Threads: the main thread only. It holds the sink's wake lock only while it waits and
    its queue lock only while it takes the queue; every send to Tilmet happens after. */
class MainLoop
{
public:
    using SendFrame = std::function<void (const uint8_t* bytes, size_t length)>;
    using Clock = std::function<int64_t()>;
    /** True when the parent that started this process is gone. */
    using ParentGone = std::function<bool()>;

    static constexpr int64_t tickMs = 100;
    static constexpr int64_t linksEveryMs = 1000;
    static constexpr int64_t recoveryQuietMs = 200;
    static constexpr size_t maxWireChunk = 63;

    MainLoop (SharedState& shared, Sink& sink, const CarrierTable& carriers, FrameHandler& handler, SendFrame send,
              Clock clock, ParentGone parentGone, Clock wallClock = {});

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

private:
    void reportOverflow();
    void reportFullSendQueues();
    void reportRefusals (int64_t now, int32_t refused);
    void handOnCadence();
    void drainAndSend();
    void sendItem (const RelayItem& item);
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

    int64_t lastTick = 0;
    int64_t lastLinksReport = -1000;
    bool everTicked = false;
    bool parentLeft = false;
    std::vector<RelayItem> taken;
    std::vector<uint32_t> linkSnapshot;
    int32_t lastDroppedSeen = 0;
    uint32_t lastSendFullSeen = 0;
    int32_t lastRefusedSeen = 0;
    bool refusalSaid = false;
    int64_t lastRefusalAt = 0;
    int32_t refusedAtSay = 0;
    uint32_t lastCadenceSeen = 0;
};
} // namespace RezovErizo::Orskel
