#pragma once

#include "wizard/audio/capture/measurement_device_layer.h"

#include <atomic>

namespace RezovErizo::Wizard
{
class InputMonitor;
class WizardAudioDeviceManager;

/** The measurement processor's view of the wizard's device manager (not owned; it outlives
    the layer) and of the input monitor that meters the microphone while a capture records
    (not owned; null: captures meter nothing on the way).

    Threads: the first three and setInputMonitor on the message thread; the input-monitor
    calls on the audio thread, which reads the monitor through an atomic (release/acquire).
    Whoever clears the monitor keeps it alive until the blocks in flight ended (a capture
    is stopped first). */
class DeviceManagerMeasurementLayer final : public IMeasurementDeviceLayer
{
public:
    explicit DeviceManagerMeasurementLayer (WizardAudioDeviceManager& deviceManager) : manager (deviceManager) {}

    double getCurrentSampleRate() const override;
    bool isCurrentDeviceAggregate() const override;
    std::optional<int> currentDeviceXRunCount() const override;
    bool hasInputMonitor() const noexcept override { return monitor.load (std::memory_order_acquire) != nullptr; }
    void pushInputLevel (const MeasurementEvent& level) noexcept override;
    void pushSpectrumBlock (const float* samples, int numSamples) noexcept override;

    void setInputMonitor (InputMonitor* inputMonitor) noexcept { monitor.store (inputMonitor, std::memory_order_release); }

private:
    WizardAudioDeviceManager& manager;
    std::atomic<InputMonitor*> monitor { nullptr };
};
} // namespace RezovErizo::Wizard
