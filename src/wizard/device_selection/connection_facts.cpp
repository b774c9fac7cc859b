/*
 * The transport is tested before the USB flag, so a record flagged USB but without a transport
 * still gives an empty label.
 */
#include "wizard/device_selection/connection_facts.h"

namespace RezovErizo::Wizard
{
juce::String connectionKindLabel (const DeviceIdentityRules::ConnectionFacts& facts)
{
    if (facts.transport.isEmpty())
        return {};
    if (! facts.isUsb)
        return facts.transport;
    return facts.transport + "/" + (facts.usbGeneration.isEmpty() ? juce::String ("?") : facts.usbGeneration);
}
} // namespace RezovErizo::Wizard
