#pragma once

#include "platform/audio/audio_property_service.h"
#include "platform/audio/simulated/simulated_world.h"

#include <memory>
#include <optional>

namespace RezovErizo::Platform::Audio
{
/** The property service of a simulated world: every property answers from the devices' descriptions,
    with the faults they name (a size or read that fails, a wrong size, a listener that cannot be added).
    Any thread; the world guards its own state and delivers listener calls on its notifier thread. */
class SimulatedPropertyService final : public AudioPropertyService
{
public:
    explicit SimulatedPropertyService (std::shared_ptr<SimulatedWorld> world);

    bool hasProperty (AudioObjectId object, const PropertyAddress& address) override;
    PropertyStatus getPropertyDataSize (AudioObjectId object, const PropertyAddress& address,
                                        std::uint32_t qualifierSize, const void* qualifier,
                                        std::uint32_t& byteCount) override;
    PropertyStatus getPropertyData (AudioObjectId object, const PropertyAddress& address,
                                    std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& byteCount,
                                    void* data) override;
    PropertyStatus addPropertyListener (AudioObjectId object, const PropertyAddress& address,
                                        PropertyListener listener, void* clientValue) override;
    PropertyStatus removePropertyListener (AudioObjectId object, const PropertyAddress& address,
                                           PropertyListener listener, void* clientValue) override;
    /** The nominal rate of a device; refused (unavailable) with the device's writeFails fault or a
        rate it does not offer. */
    PropertyStatus setPropertyData (AudioObjectId object, const PropertyAddress& address, std::uint32_t byteCount,
                                    const void* data) override;

private:
    std::vector<std::uint8_t> valueOf (AudioObjectId object, const PropertyAddress& address,
                                       std::uint32_t qualifierSize, const void* qualifier, PropertyStatus& status) const;
    std::optional<PropertyFault> faultOf (AudioObjectId object, Selector selector) const;

    const std::shared_ptr<SimulatedWorld> world;
};
} // namespace RezovErizo::Platform::Audio
