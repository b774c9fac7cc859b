/*
 * Passes the processor's questions on to the device manager, and its levels and spectrum samples
 * on to the input monitor. The questions go through a fixed reference, while each push loads the
 * monitor pointer anew, so data pushed while no monitor is set is dropped.
 */
#include "wizard/audio/capture/device_manager_measurement_layer.h"

#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/audio/monitor/input_monitor.h"
#include "wizard/audio/monitor/spectrum_analyzer.h"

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
    // No value means that the count is unknown; a count of 0 is a real answer, a device that
    // reports no xruns.
    if (device == nullptr)
        return std::nullopt;
    const int count = device->getXRunCount();
    return count >= 0 ? std::optional<int> (count) : std::nullopt; // JUCE: -1 when the device does not count
}

void DeviceManagerMeasurementLayer::pushInputLevel (const MeasurementEvent& level) noexcept
{
    if (auto* inputMonitor = monitor.load (std::memory_order_acquire))
        inputMonitor->levelEvents().push ({ level.kind, level.value, level.intValue });
}

void DeviceManagerMeasurementLayer::pushSpectrumBlock (const float* samples, int numSamples) noexcept
{
    // The pointer is loaded once into a local, so the null test and the use see the same monitor.
    if (auto* inputMonitor = monitor.load (std::memory_order_acquire))
        if (auto* analyzer = inputMonitor->registeredSpectrumAnalyzer())
            analyzer->pushSamples (samples, numSamples);
}
} // namespace RezovErizo::Wizard
