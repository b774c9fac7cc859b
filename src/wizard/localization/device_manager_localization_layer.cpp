#include "wizard/localization/device_manager_localization_layer.h"

#include "wizard/localization/localization_signal_source.h"

namespace RezovErizo::Wizard
{
DeviceManagerLocalizationLayer::DeviceManagerLocalizationLayer (WizardAudioDeviceManager& manager, WizardDebugLogger* logger)
    : devices (manager), monitor (*this, logger)
{
}

DeviceManagerLocalizationLayer::~DeviceManagerLocalizationLayer()
{
    // The callbacks outlive this layer: they must not reach its monitor once it is gone.
    monitor.setLocalizationProbeSource (nullptr);
    monitor.setLocalizationCapture (nullptr);
    monitor.releaseAllSources();
    auto& master = devices.getMasterCallback();
    if (master.getMode() == WizardAudioCallback::Monitoring || master.getMode() == WizardAudioCallback::Playback)
        master.setMode (WizardAudioCallback::Idle);
    master.setMonitorCallback (nullptr);
    master.setPlaybackCallback (nullptr);
}

std::optional<LocalizationDeviceLayer::OpenDevice> DeviceManagerLocalizationLayer::currentDevice()
{
    auto* device = devices.getJuceDeviceManager().getCurrentAudioDevice();
    if (device == nullptr)
        return std::nullopt;
    return OpenDevice { device->getName(), device->getTypeName(), device->getCurrentBufferSizeSamples() };
}

int DeviceManagerLocalizationLayer::pairDeviceBufferSize()
{
    if (! devices.isPairRunning())
        return 0;
    auto* second = devices.getPairInputDevice();
    return second != nullptr ? second->getCurrentBufferSizeSamples() : 0;
}

std::uint32_t DeviceManagerLocalizationLayer::currentStreamEpochNumber() const
{
    const WizardAudioCallback* callback = &devices.getMasterCallback();
    // The partner links form a short chain (an input callback follows the master); the
    // bound only guards against a cycle.
    for (int hops = 0; hops < 8 && callback->getPartner() != nullptr; ++hops)
        callback = callback->getPartner();
    return callback->streamEpoch();
}

std::optional<std::int64_t> DeviceManagerLocalizationLayer::pairInputStreamPosition()
{
    if (! devices.isPairRunning())
        return std::nullopt;
    return devices.getPairInputCallback().streamPosition();
}

void DeviceManagerLocalizationLayer::setLocalizationCapture (MicRing* ring)
{
    // A pair's input callback reaches the monitor in Playback mode only when the monitor is
    // also the master's monitor callback.
    if (ring != nullptr)
        devices.getMasterCallback().setMonitorCallback (&monitor.callback());
    monitor.setLocalizationCapture (ring);
}

void DeviceManagerLocalizationLayer::setLocalizationProbeSource (LocalizationSignalSource* source)
{
    monitor.setLocalizationProbeSource (source);
}

WizardAudioCallback* DeviceManagerLocalizationLayer::pairInputCallback() const noexcept
{
    return devices.isPairRunning() ? &devices.getPairInputCallback() : nullptr;
}
} // namespace RezovErizo::Wizard
