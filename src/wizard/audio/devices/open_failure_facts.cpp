/*
 * Answers why an audio device may refuse to open by reading its state afresh for each question.
 * Presence is worked out once, in presenceOf, and shared by the quick endpoint probe and the
 * open-failure facts. The facts keep "unknown" apart from "not connected", while the probe folds
 * "unknown" into "none". The remaining answers translate the results of the hog-mode, aggregate
 * and rate helpers into the interface's own types.
 */
#include "wizard/audio/devices/open_failure_facts.h"

#include "wizard/audio/devices/device_properties.h"
#include "wizard/audio/devices/property_reads.h"

namespace RezovErizo::Wizard
{
namespace
{
using Presence = OpenFailureFacts::Presence;

// Separates a device that is gone from a list that could not be read. The readable flag has to be
// tested before the id, because a missing id proves absence only when the list was read.
Presence presenceOf (const juce::String& name, const juce::String& identifier)
{
    bool listReadable = true;
    const auto device = findCoreAudioDeviceId (identifier, name, &listReadable);
    if (! listReadable)
        return Presence::unknown;
    if (device == Platform::Audio::noObject)
        return Presence::notConnected;
    const auto service = Platform::Audio::audioPropertyService();
    const auto alive = PropertyReads::readValue<std::uint32_t> (*service, device, { Platform::Audio::Selector::deviceIsAlive });
    // A liveness that cannot be read leaves the device counted as connected.
    return alive.has_value() && *alive == 0 ? Presence::notConnected : Presence::connected;
}
} // namespace

EndpointProblem probeEndpointProblemOf (const juce::String& name, bool isInput, const juce::String& identifier)
{
    // An owner pid of -1 means that nobody holds the device. This test comes first, so a held
    // device is reported as held without its presence being looked up.
    if (findHogModeOwner (name, isInput, true, identifier).pid != -1)
        return EndpointProblem::heldElsewhere;
    return presenceOf (name, identifier) == Presence::notConnected ? EndpointProblem::notConnected : EndpointProblem::none;
}

Presence PropertyOpenFailureFacts::presence (const juce::String& name, const juce::String& identifier)
{
    return presenceOf (name, identifier);
}

OpenFailureFacts::Holder PropertyOpenFailureFacts::hogModeHolder (const juce::String& name, bool isInput,
                                                                  const juce::String& identifier)
{
    const auto owner = findHogModeOwner (name, isInput, true, identifier);
    return { owner.pid != -1, owner.memberName };
}

int PropertyOpenFailureFacts::missingAggregateMembers (const juce::String& name, const juce::String& identifier)
{
    return countMissingAggregateMembers (name, identifier);
}

OpenFailureFacts::RateSupport PropertyOpenFailureFacts::nominalRateSupport (const juce::String& name,
                                                                            const juce::String& identifier, double rate)
{
    // The Wizard:: prefix is needed: inside this member the plain names mean the class's own
    // function and enum.
    switch (Wizard::nominalRateSupport (name, identifier, rate))
    {
        case Wizard::RateSupport::Supported: return RateSupport::supported;
        case Wizard::RateSupport::Unsupported: return RateSupport::unsupported;
        case Wizard::RateSupport::Undetermined: break;
    }
    return RateSupport::undetermined;
}
} // namespace RezovErizo::Wizard
