// The device manager's input monitoring and playback mixer: the members that hand over to its
// input monitor, and what the monitor asks of the manager.

#include "wizard/audio/devices/microphone_permission.h"
#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/audio/monitor/spectrum_analyzer.h"

namespace RezovErizo::Wizard
{
void WizardAudioDeviceManager::startInputMonitoring (InputLevelListener* listener, int channel, SpectrumAnalyzer* analyzer)
{
    monitor->startInputMonitoring (listener, channel, analyzer);
}

void WizardAudioDeviceManager::stopInputMonitoring()
{
    monitor->stopInputMonitoring();
}

void WizardAudioDeviceManager::setMonitoringChannel (int channel)
{
    monitor->setMonitoringChannel (channel);
}

void WizardAudioDeviceManager::setSpectrumAnalyzer (SpectrumAnalyzer* analyzer)
{
    monitor->setSpectrumAnalyzer (analyzer);
}

LevelEventRing* WizardAudioDeviceManager::inputLevelEvents()
{
    return &monitor->levelEvents();
}

void WizardAudioDeviceManager::addAudioSource (juce::AudioSource* source)
{
    monitor->addAudioSource (source);
}

void WizardAudioDeviceManager::removeAudioSource (juce::AudioSource* source)
{
    monitor->removeAudioSource (source);
}

bool WizardAudioDeviceManager::MonitorHost::isMeasurementRunning() const
{
    const auto* processor = manager.masterCallback != nullptr ? manager.masterCallback->getMeasurementProcessor() : nullptr;
    return processor != nullptr && processor->isMeasuring();
}

void WizardAudioDeviceManager::MonitorHost::logMicrophonePermissionStatus (const juce::String& tag)
{
    Wizard::logMicrophonePermissionStatus (manager.logger, tag.toRawUTF8());
}

void WizardAudioDeviceManager::MonitorHost::monitorDeviceFailed()
{
    // The device state belongs to the message thread.
    if (juce::MessageManager::existsAndIsCurrentThread())
        handleAsyncUpdate();
    else
        triggerAsyncUpdate();
}
} // namespace RezovErizo::Wizard
