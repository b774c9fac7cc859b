#pragma once

#include "common/knob/knob_build_stamp.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace RezovErizo::Orskel
{
/** One order from Tilmet, queued by the frame handler and carried out by main's order
    pass. No kind flag set: a Wi-Fi dial. */
struct ParentOrder
{
    bool isClose = false;
    bool isForget = false;
    bool isRetry = false;
    bool isPair = false;

    // close
    uint8_t carrier = 0;
    uint8_t reason = 0;
    uint16_t linkId = 0;
    uint8_t hold = 0;

    // dial: the 8 payload bytes of L_WIFI_DIAL; forget / retry: the 10 of L_BLE_FORGET or
    // L_BLE_RETRY_NOW; pair: knob tag (3 bytes), address (6 bytes)
    uint8_t bytes[10] {};
    uint32_t passkey = 0;
    uint16_t windowMs = 0;

    bool isDial() const noexcept { return ! (isClose || isForget || isRetry || isPair); }
};

/** The state shared between Tilmet's frame handler (the channel's serial queue), the
    channel's closed callback and main's loop (the main thread). The flags and words are
    atomics; allowlist, wifiCadence and orders each have a mutex of their own, taken only
    to copy them in or out. pairWindowOpen and pairWindowSeq belong to the frame handler
    alone. */
struct SharedState
{
    static constexpr int32_t waitingForStamp = 0;
    static constexpr int32_t sameBuild = 1;
    static constexpr int32_t anotherBuild = 2;

    /** This build's stamp field, fixed before the channel opens. */
    uint8_t ownStamp[KnobBuildStamp::fieldBytes] {};

    std::atomic<int32_t> stampVerdict { waitingForStamp };
    std::atomic<bool> channelClosed { false };
    /** Bit 1 << carrier id of the carriers Tilmet wants; 8 = USB only. */
    std::atomic<uint32_t> carrierMask { 8 };

    bool pairWindowOpen = false;
    uint32_t pairWindowSeq = 0;
    /** Bit 0 open, bit 1 opened by the user's Pair click, bits 2-31 the window number. */
    std::atomic<uint32_t> pairWindowWord { 0 };

    static constexpr size_t allowlistBytes = 31;
    std::mutex allowlistMutex;
    uint8_t allowlist[allowlistBytes] {}; // count byte, then ten 3-byte tags
    std::atomic<uint32_t> allowlistGeneration { 0 };

    std::mutex cadenceMutex;
    uint8_t wifiCadence[4] {};
    std::atomic<uint32_t> cadenceGeneration { 0 };

    std::mutex ordersMutex;
    std::vector<ParentOrder> orders;
};
} // namespace RezovErizo::Orskel
