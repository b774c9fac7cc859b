#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The channel variants the plug-in is built in. A fixed variant maps the host's stereo
    buses onto kCanonical channels every block; the plain variant (also hosted by the
    desktop host) processes the host's own channels, at most kMaxPlainChannels. */
enum class ChannelVariant
{
    plain = 0,
    io16 = 16,
    io32 = 32,
    io64 = 64,
};

/** Largest channel count of the plain variant. */
constexpr int kMaxPlainChannels = 128;
/** Largest canonical channel count of a fixed variant. */
constexpr int kMaxCanonicalChannels = 64;

/** N, the canonical channel count: 16, 32 or 64; 0 for the plain variant. */
constexpr int canonicalChannelsOf (ChannelVariant variant) noexcept { return static_cast<int> (variant); }

constexpr bool isFixedVariant (ChannelVariant variant) noexcept { return variant != ChannelVariant::plain; }

/** The plug-in name the host shows: "Velko Pellisk 16x16" ... or "Velko Pellisk". */
juce::String pluginNameOf (ChannelVariant variant);

/** Stereo bus k of a fixed variant: "In 1-2", "In 3-4", ... (or "Out ..."). */
juce::String fixedBusName (bool isInput, int busIndex);

/** The variant of a number as the plug-in builds define it (16, 32, 64; anything else is plain). */
ChannelVariant channelVariantFromNumber (int channels) noexcept;
} // namespace RezovErizo
