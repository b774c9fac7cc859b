#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard::DeviceIdentityRules
{
/** How one endpoint is connected, as the device layer's facts reader saw it. A value: copies carry every
    field. An empty record has empty texts and both flags false. */
struct ConnectionFacts
{
    juce::String transport;      // the transport's four characters ("usb ", "hdmi", …); empty when unreadable; also known as kind
    bool isUsb = false;
    juce::String usbGeneration;  // "2" or "3" once the USB host device was identified; else empty
    juce::String unitKeyA;       // the unit and port keys: left empty by this platform's reader
    juce::String unitKeyB;
    juce::String containerId;
    juce::String portKey;
    bool portBound = false;      // identified by the USB location it sits in, not by a serial number; also known as matchedByLocation
    juce::String modelUid;       // the device's model identifier; also known as uid

    bool operator== (const ConnectionFacts&) const = default;
};
} // namespace RezovErizo::Wizard::DeviceIdentityRules

namespace RezovErizo::Wizard
{
/** The short label of a connection for logs and reports: "" without a transport, "usb /3" (or "usb /?" with
    an unknown generation) for USB, else the transport alone. */
juce::String connectionKindLabel (const DeviceIdentityRules::ConnectionFacts& facts);
} // namespace RezovErizo::Wizard
