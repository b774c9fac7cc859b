#include "wizard/audio/devices/wizard_audio_device_manager.h"

namespace RezovErizo::Wizard
{
// The clock gate's reads of the device layer: each side's clock facts, the stored verdict and
// the render-hole watch; and what the reopen rules take of a side's endpoint.

SideClockFacts WizardAudioDeviceManager::describeClockSource (int side)
{
    SideClockFacts facts;
    const bool pair = pairRunning.load();
    const bool input = side == 2 && pair;
    juce::AudioIODevice* device = input ? pairInputDevice.get() : deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return facts;

    facts.isOpen = device->isOpen();
    facts.reportedRate = device->getCurrentSampleRate();
    facts.bufferSize = device->getCurrentBufferSizeSamples();
    facts.typeName = device->getTypeName();
    if (! pair)
    {
        facts.clockSource = "arrival";
        return facts;
    }

    const auto& series = clockSeries.side (side == 2 ? DeviceClockSeries::Side::input : DeviceClockSeries::Side::output);
    const auto& router = side == 2 ? *pairInputCallback : *masterCallback;
    facts.hasStamps = series.firstArrivalNs != 0;
    facts.framesProcessed = router.streamPosition();
    facts.hasDeviceClock = series.hasDeviceClock;
    facts.clockSource = series.hasDeviceClock && ! series.clockLabel.empty() ? juce::String (series.clockLabel)
                                                                               : juce::String ("arrival");
    // Only the other back ends' audio clocks could be read beside the reported rate.
    facts.clockNote = SideClockFacts::noDeviceClockNote;
    return facts;
}

std::optional<ClockGate::Verdict> WizardAudioDeviceManager::storedClockVerdictFor (const StreamEpoch& epoch) const
{
    if (storedClockVerdict.has_value() && storedClockVerdict->epoch == epoch && epoch == currentEpoch())
        return storedClockVerdict;
    return std::nullopt;
}

WizardAudioDeviceManager::ReopenRuleInput WizardAudioDeviceManager::connectionFactsFor (int side) const
{
    const bool isInput = side != 0;
    const auto& record = identity.identityRecord (isInput);
    ReopenRuleInput input;
    if (record.key.isEmpty())
        return input;
    input.endpointName = record.key;
    input.deviceTypeName = deviceTypeName;
    input.schemeCode = 2;
    input.facts = record.facts;
    input.factsReader = identity.factsReader (isInput);
    // The unit-free identity: a port-bound unit's unit token is its location, which changes with the
    // socket it is plugged into.
    input.identifierParser = [] (const juce::String& identifier) { return usbAudioEngineModelParts (identifier); };
    return input;
}

juce::String WizardAudioDeviceManager::renderHoleWatchText() const
{
    const auto& axis = clockSeries.renderAxis();
    const bool current = axis.armed && masterCallback != nullptr && axis.armedMainEpoch == masterCallback->streamEpoch();
    return Wizard::renderHoleWatchText (axis, current);
}
} // namespace RezovErizo::Wizard
