#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The fader-match record of one plug-in instance: the identity key of the calibration
    whose loudness reference it holds, that reference and its loudness group, and the
    user's offset from it. Guarded by its owner's mutex. */
struct FaderMatch
{
    juce::String cal;
    bool hasRef = false;
    double refDb = 0.0;
    juce::String group;
    double offsetDb = 0.0;
};
} // namespace RezovErizo
