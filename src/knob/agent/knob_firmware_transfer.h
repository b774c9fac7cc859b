#pragma once

#include "knob/agent/knob_firmware_image.h"

#include <cstdint>
#include <memory>

namespace RezovErizo::KnobHost
{
/** One session's firmware transfer: the offer, then the image in 32-byte chunks with a
    window of up to 8 in flight, cumulative acknowledgements and go-back-N resends (one
    fast resend per advance, and one every 1000 ms while nothing advances). The session
    runs it (knob_firmware_transfer.cpp) on the engine thread; it holds its own
    reference to the image until the transfer ends. */
struct FirmwareTransfer
{
    enum State : uint8_t
    {
        none = 0,
        offered = 1,
        transferring = 2,
        awaitingResult = 3,
        done = 4,
        failed = 5,
        refused = 6
    };

    static constexpr uint32_t chunkBytes = 32;
    static constexpr uint8_t largestWindow = 8;
    static constexpr int64_t answerMs = 10000;   // OTA_READY after the offer
    static constexpr int64_t progressMs = 10000; // an advancing acknowledgement
    static constexpr int64_t resendMs = 1000;    // the window again while nothing advances
    static constexpr int64_t resultMs = 30000;   // OTA_RESULT after the last acknowledgement
    static constexpr uint8_t noResponse = 0x80;
    static constexpr uint8_t protocolError = 0x81;

    uint8_t state = none;
    std::shared_ptr<const FirmwareImage> image;
    uint8_t resultCode = 0;
    uint32_t total = 0;
    uint32_t acknowledged = 0;
    uint32_t highestSent = 0;
    uint32_t build = 0;
    uint8_t window = 0;
    bool resendArmed = true;
    int64_t stateAt = 0;    // the offer, or entering awaitingResult
    int64_t progressAt = 0; // the last advance
    int64_t windowAt = 0;   // the last window sent
    uint32_t dataFrames = 0, fastResends = 0, timedResends = 0; // "data", "fast", "rto"

    /** A transfer the knob is still part of (offered, sending, or waiting for its result). */
    bool isRunning() const noexcept { return state == offered || state == transferring || state == awaitingResult; }
    uint8_t percent() const noexcept { return total == 0 ? 0 : static_cast<uint8_t> (uint64_t (acknowledged) * 100 / total); }
};
} // namespace RezovErizo::KnobHost
