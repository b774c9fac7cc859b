#pragma once

#include "wizard/audio/capture/measurement_device_layer.h"

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;

/** The measurement processor's view of the wizard's device manager (not owned; it outlives
    the layer). No input monitor is attached: captures meter nothing on the way.

    Threads: the first three on the message thread; the input-monitor calls on the audio
    thread, where they do nothing. */
class DeviceManagerMeasurementLayer final : public IMeasurementDeviceLayer
{
public:
    explicit DeviceManagerMeasurementLayer (WizardAudioDeviceManager& deviceManager) : manager (deviceManager) {}

    double getCurrentSampleRate() const override;
    bool isCurrentDeviceAggregate() const override;
    std::optional<int> currentDeviceXRunCount() const override;
    bool hasInputMonitor() const noexcept override { return false; }
    void pushInputLevel (const MeasurementEvent&) noexcept override {}
    void pushSpectrumBlock (const float*, int) noexcept override {}

private:
    WizardAudioDeviceManager& manager;
};
} // namespace RezovErizo::Wizard
