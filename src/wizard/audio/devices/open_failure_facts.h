#pragma once

#include "wizard/audio/devices/buffer_size_ladder.h"

namespace RezovErizo::Wizard
{
/** Whether an endpoint is connected, held or free, as the device manager's problem probe and its open
    diagnosis read it from the process's audio property service. */
enum class EndpointProblem : std::int32_t
{
    none = 0,         // nothing found (also when the device list cannot be read)
    heldElsewhere = 1, // another process holds the device in hog mode
    notConnected = 2, // not listed, or listed and not alive
};

/** The endpoint's problem: held elsewhere before anything else (even while connected), then gone; none
    when the device list cannot be read or the device is alive. */
EndpointProblem probeEndpointProblemOf (const juce::String& name, bool isInput, const juce::String& identifier);

/** The open-failure facts of the machine's devices, read afresh on each question from the property service.
    Holds no state; message thread. */
class PropertyOpenFailureFacts final : public OpenFailureFacts
{
public:
    Presence presence (const juce::String& name, const juce::String& identifier) override;
    Holder hogModeHolder (const juce::String& name, bool isInput, const juce::String& identifier) override;
    int missingAggregateMembers (const juce::String& name, const juce::String& identifier) override;
    RateSupport nominalRateSupport (const juce::String& name, const juce::String& identifier, double rate) override;
};
} // namespace RezovErizo::Wizard
