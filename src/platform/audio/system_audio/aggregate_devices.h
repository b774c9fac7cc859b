#pragma once

#include "platform/audio/audio_property_service.h"

#include <optional>
#include <string>
#include <vector>

namespace RezovErizo::Platform::Audio
{
/** The description of a private aggregate device, key by key. */
struct AggregateDescription
{
    struct SubDevice
    {
        std::string uid;
        std::optional<bool> driftCompensation; // absent on the clock device
    };
    struct SubTap
    {
        std::string uid; // the tap's UUID
        bool driftCompensation = true;
    };

    std::string name;
    std::string uid;
    std::string mainSubDevice;
    bool isPrivate = true;
    bool isStacked = false;
    std::vector<SubDevice> subDevices;
    std::optional<bool> tapAutoStart; // present only with taps
    std::vector<SubTap> taps;
};

/** Aggregate devices joining sub-devices and taps on the main sub-device's clock. The aggregate is a
    device of the property layer (streams, rates, buffer size); its layout may settle after creation
    returns. Any thread. */
class AggregateDevices
{
public:
    virtual ~AggregateDevices() = default;
    virtual PropertyStatus createAggregateDevice (const AggregateDescription& description, AudioObjectId& device) = 0;
    virtual PropertyStatus destroyAggregateDevice (AudioObjectId device) = 0;
};
} // namespace RezovErizo::Platform::Audio
