#pragma once

#include "knob/link/carrier_table.h"
#include "knob/link/frame_handler.h"
#include "knob/link/link_shared_state.h"
#include "knob/link/relay_sink.h"

#include <cstdint>
#include <functional>
#include <string>

namespace RezovErizo::Orskel
{
/** Starts and stops main's carriers as Tilmet's carrier mask and pairing window ask:
    the first start after the build check, then on every tick the allowlist and orders,
    the window and the radio-power request for a Pair click, the once-a-minute retry of
    carriers that would not start, the once-a-minute re-probe of a carrier whose platform
    stack went away, the starts and stops with their reasons, and each carrier's status
    word to Tilmet.

    Threads: the main thread only; all state here is its own. It reads the shared words
    (atomics) and copies the allowlist under its mutex through the frame handler. */
class CarrierSupervision
{
public:
    using Clock = std::function<int64_t()>;

    static constexpr int64_t minuteMs = 60000;

    /** wallClock gives wall-clock milliseconds; empty means the system clock. */
    CarrierSupervision (SharedState& shared, Sink& sink, const CarrierTable& carriers, FrameHandler& handler,
                        Clock wallClock = {});

    /** Once the build check passed: starts every carrier in the mask. */
    void firstStart();

    /** The carrier steps of one tick; monotonicNow is handed to the carriers' tick. */
    void tick (int64_t monotonicNow);

    uint32_t started() const noexcept { return startedMask; }
    uint32_t waitingForRetry() const noexcept { return retryMask; }

    /** Wall-clock ms: seconds since the epoch × 1000 + microseconds / 1000. */
    static int64_t systemWallClockMs();

private:
    static uint32_t bitOf (const OrskelTransport& carrier) { return 1u << carrier.carrierId(); }
    static bool isRadioCarrier (const OrskelTransport& carrier);
    bool windowStep();
    void radioPowerStep();
    void retryStep (int64_t now);
    bool reprobeStep (int64_t now);
    void startAndStopStep (bool windowClosedNow, bool reprobed);
    void statusStep (int64_t monotonicNow);

    SharedState& shared;
    Sink& sink;
    const CarrierTable& carriers;
    FrameHandler& handler;
    Clock wallClock;

    uint32_t wantedMask = 0;
    uint32_t startedMask = 0;
    uint32_t retryMask = 0;
    uint32_t saidUnavailableMask = 0;
    bool retrySaid = false;
    int64_t nextRetryAt = 0;
    int64_t nextReprobeAt = 0;
    bool appliedWindowOpen = false;
    uint32_t windowNumberSeen = 0;
    bool radioAsked = false;
    uint32_t windowClosedStops = 0;
    std::string lastStatusWord[3];
    bool statusReported[3] {};
};
} // namespace RezovErizo::Orskel
