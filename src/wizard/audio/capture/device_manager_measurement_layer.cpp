#include "wizard/audio/capture/device_manager_measurement_layer.h"

#include "wizard/audio/devices/wizard_audio_device_manager.h"

namespace RezovErizo::Wizard
{
double DeviceManagerMeasurementLayer::getCurrentSampleRate() const
{
    return manager.getCurrentSampleRate();
}

bool DeviceManagerMeasurementLayer::isCurrentDeviceAggregate() const
{
    return manager.isCurrentDeviceAggregate();
}

std::optional<int> DeviceManagerMeasurementLayer::currentDeviceXRunCount() const
{
    auto* device = manager.getJuceDeviceManager().getCurrentAudioDevice();
    if (device == nullptr)
        return std::nullopt;
    const int count = device->getXRunCount();
    return count >= 0 ? std::optional<int> (count) : std::nullopt; // JUCE: -1 when the device does not count
}
} // namespace RezovErizo::Wizard
