/*
 * Turns a channel variant into the names a host shows and maps a plain channel number back to a
 * variant.
 */
#include "plugin/processor/channel_variant.h"

namespace RezovErizo
{
juce::String pluginNameOf (ChannelVariant variant)
{
    const juce::String base ("Velko Pellisk");
    if (! isFixedVariant (variant))
        return base;
    const juce::String n (canonicalChannelsOf (variant));
    return base + " " + n + "x" + n;
}

juce::String fixedBusName (bool isInput, int busIndex)
{
    // busIndex counts from 0 and each bus takes two channels, so input bus 1 becomes "In 3-4".
    return juce::String (isInput ? "In " : "Out ") + juce::String (2 * busIndex + 1) + "-" + juce::String (2 * busIndex + 2);
}

ChannelVariant channelVariantFromNumber (int channels) noexcept
{
    switch (channels)
    {
        case 16: return ChannelVariant::io16;
        case 32: return ChannelVariant::io32;
        case 64: return ChannelVariant::io64;
        default: return ChannelVariant::plain;
    }
}
} // namespace RezovErizo
