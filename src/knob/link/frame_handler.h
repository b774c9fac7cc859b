#pragma once

#include "knob/link/carrier_table.h"
#include "knob/link/link_shared_state.h"
#include "knob/link/relay_sink.h"

#include <cstddef>
#include <cstdint>

namespace RezovErizo::Orskel
{
/** Tilmet's frames at the link child, and the order pass that carries out the orders
    they queue.

    Threads: handle runs on the channel's serial queue, one delivery after another; it
    touches only the shared state's atomics and mutex-guarded records, the relay sink's
    wake signal, and the carriers' send and noteLinkProven (safe beside the loop).
    pairWindowOpen and pairWindowSeq are its own. runOrderPass and applyAllowlist run on
    main's loop thread; the orders' mutex is held only to take the queue. */
class FrameHandler
{
public:
    /** Dial orders that may wait at once. */
    static constexpr size_t maxWaitingDials = 31;

    FrameHandler (SharedState& shared, Sink& sink, const CarrierTable& carriers);

    /** One delivery from the channel: only its first frame counts. */
    void handle (const uint8_t* bytes, size_t length);

    /** Hands a changed allowlist to the carriers, then carries out the queued orders in
        their order of arrival. */
    void runOrderPass();

    /** Hands the allowlist to every carrier when its generation changed since the last
        hand-on, with one line when the record differs from the one last reported. */
    void applyAllowlist();

private:
    void onPairRadio (const uint8_t* p);
    void onWireTx (const uint8_t* p, size_t n);
    void onLinkKeep (const uint8_t* p, size_t n);
    void queue (const ParentOrder& order);
    void carryOut (ParentOrder& order);

    SharedState& shared;
    Sink& sink;
    const CarrierTable& carriers;

    // main's loop thread only
    uint32_t allowlistSeen = 0;
    uint8_t allowlistLogged[SharedState::allowlistBytes] {};
};

/** True for a host authentication frame in the device wire format: "QK", version 2,
    type 10, a 16-byte body and a good CRC-16/CCITT-FALSE over header and body. */
bool isHostAuthenticationFrame (const uint8_t* bytes, size_t length) noexcept;
} // namespace RezovErizo::Orskel
