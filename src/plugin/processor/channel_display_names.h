#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The page's display names of the meter channels, one list per side; an empty name
    means the channel's default name. Held in a Guarded by the core. */
struct ChannelDisplayNames
{
    juce::StringArray inputs;
    juce::StringArray outputs;

    juce::StringArray& side (bool input) noexcept { return input ? inputs : outputs; }

    /** count empty names (a new calibration's channels keep their default names). */
    static void reset (juce::StringArray& names, int count)
    {
        names.clearQuick();
        for (int i = 0; i < count; ++i)
            names.add ({});
    }

    /** Exactly count names: the ones there are, then empty ones. */
    static void fit (juce::StringArray& names, int count)
    {
        while (names.size() < count)
            names.add ({});
        names.removeRange (count, names.size() - count);
    }
};
} // namespace RezovErizo
