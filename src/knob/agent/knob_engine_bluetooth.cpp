// This computer's Bluetooth adapter address as the link child reports it (all zero while
// the radio is off or absent). Engine thread only.

#include "knob/agent/knob_engine.h"

#include <algorithm>
#include <cstdio>

namespace RezovErizo
{
namespace
{
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

juce::String addressText (const KnobEngine::BluetoothAddress& address)
{
    char text[13];
    for (size_t i = 0; i < address.size(); ++i)
        std::snprintf (text + 2 * i, 3, "%02x", address[i]);
    return text;
}
} // namespace

void KnobEngine::onBluetoothAdapter (const uint8_t* payload)
{
    BluetoothAddress address;
    std::copy (payload, payload + address.size(), address.begin());
    const bool random = payload[6] == 1;
    if (address == adapter && random == adapterRandom)
        return;
    adapter = address;
    adapterRandom = random;
    if (std::all_of (address.begin(), address.end(), [] (uint8_t b) { return b == 0; }))
        return trace ("knob: bluetooth: this computer's Bluetooth radio is off or absent " + dash
                      + " no automatic Bluetooth bond until it is switched on");
    trace ("knob: bluetooth: this computer's adapter address is " + addressText (address) + (random ? " (random)" : " (public)"));
}
} // namespace RezovErizo
