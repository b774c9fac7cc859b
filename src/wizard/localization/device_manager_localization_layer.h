#pragma once

#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/audio/monitor/input_monitor.h"
#include "wizard/localization/localization_device_layer.h"

namespace RezovErizo::Wizard
{
/** Live localization's view of the wizard's device manager: the manager's devices, stream
    callbacks and pair clock, and an input monitor of its own that the manager's callbacks
    run in Monitoring and Playback mode, which plays the probes and fills the microphone ring.

    Threads: as LocalizationDeviceLayer; the monitor's block runs on the audio thread(s). The
    manager must outlive the layer. */
class DeviceManagerLocalizationLayer final : public LocalizationDeviceLayer, private InputMonitorHost
{
public:
    /** logger may be null. */
    DeviceManagerLocalizationLayer (WizardAudioDeviceManager& manager, WizardDebugLogger* logger);
    ~DeviceManagerLocalizationLayer() override;

    // LocalizationDeviceLayer
    double getCurrentSampleRate() override { return devices.getCurrentSampleRate(); }
    std::optional<OpenDevice> currentDevice() override;
    bool isTwoDeviceMode() override { return devices.isPairRunning(); }
    int pairDeviceBufferSize() override;
    std::uint32_t currentStreamEpochNumber() const override;
    std::int64_t mainStreamPosition() override { return devices.getMasterCallback().streamPosition(); }
    std::optional<std::int64_t> pairInputStreamPosition() override;
    void setMonitoringChannel (int channel) override { monitor.setMonitoringChannel (channel); }
    void setLocalizationCapture (MicRing* ring) override;
    void setLocalizationProbeSource (LocalizationSignalSource* source) override;
    void addAudioSource (juce::AudioSource* source) override { monitor.addAudioSource (source); }
    void removeAudioSource (juce::AudioSource* source) override { monitor.removeAudioSource (source); }

    // PairClockReadings
    StreamEpoch currentEpoch() const override { return devices.currentEpoch(); }
    std::optional<PairClockFit> clockVerdictForCurrentEpoch (const StreamEpoch& epoch) override
    {
        return devices.clockVerdictForCurrentEpoch (epoch, nullptr);
    }
    std::optional<PairClockFit> clockVerdictNow (const StreamEpoch& epoch, std::int64_t startNs) override
    {
        return devices.clockVerdictNow (epoch, startNs);
    }

    InputMonitor& inputMonitor() noexcept { return monitor; }

private:
    // InputMonitorHost
    WizardAudioCallback* masterCallback() const noexcept override { return &devices.getMasterCallback(); }
    WizardAudioCallback* pairInputCallback() const noexcept override;
    bool isPairRunning() const noexcept override { return devices.isPairRunning(); }
    double currentSampleRate() const override { return devices.getCurrentSampleRate(); }
    bool isMeasurementRunning() const override { return false; }
    void logMicrophonePermissionStatus (const juce::String&) override {}
    void monitorDeviceFailed() override {}

    WizardAudioDeviceManager& devices;
    InputMonitor monitor;
};
} // namespace RezovErizo::Wizard
