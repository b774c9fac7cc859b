#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace RezovErizo
{
/** What the status broadcast reaches outside itself; engine thread only. */
class KnobStatusBroadcastHost
{
public:
    virtual ~KnobStatusBroadcastHost() = default;
    /** The 12-byte L_STATUS payload of the engine as it stands. */
    virtual std::array<uint8_t, 12> composeStatus (int64_t now) const = 0;
    /** The 20-byte L_FIRMWARE_PROGRESS payload of the active knob. */
    virtual std::array<uint8_t, 20> composeFirmwareProgress (int64_t now) const = 0;
    /** The repeat's re-assertion of what the link child runs (keep list, carrier mask,
        pairing radio, discovery cadence) and of every knob note. */
    virtual void reassertSettings (int64_t now) = 0;
    /** Every registered instance connection, in connection order. */
    virtual void forEachInstance (const std::function<void (uint32_t connection, uint32_t instance)>& visit) const = 0;
    virtual bool sendLocalFrame (uint32_t connection, uint8_t type, uint32_t value, const uint8_t* payload, size_t size) = 0;
};
} // namespace RezovErizo
