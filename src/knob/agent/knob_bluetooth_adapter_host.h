#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
class KnobLinkTable;
class KnobPairingStore;
class KnobWifiDials;

/** What the Bluetooth adapter's view reaches outside itself; engine thread only. */
class KnobBluetoothAdapterHost
{
public:
    virtual ~KnobBluetoothAdapterHost() = default;
    virtual void trace (const juce::String& line) const = 0;
    virtual const KnobLinkTable& linkTable() const = 0;
    virtual const KnobPairingStore& store() const = 0;
    /** The Wi-Fi records, which say whether a knob is served over Wi-Fi and note the asks. */
    virtual KnobWifiDials& wifiDials() = 0;
    /** The link child is connected and its build check passed. */
    virtual bool childAdmitted() const = 0;
    virtual bool sendToChild (uint8_t type, const uint8_t* payload, size_t size) = 0;
};
} // namespace RezovErizo
