#include "plugin/processor/parameter_texts.h"

#include <cmath>

namespace RezovErizo
{
namespace
{
/** Gains below this read as the bottom of the range. */
constexpr float kSilentVolume = 2e-5f;
constexpr const char* kSilentVolumeText = "-80.0 dB";
} // namespace

juce::String volumeToText (float value, int)
{
    if (value < kSilentVolume)
        return kSilentVolumeText;
    auto text = juce::String (20.0 * std::log10 (static_cast<double> (value)), 1, false);
    if (text == "-0.0")
        text = "0.0"; // a gain a hair below 1 (the host's normalised round trip) is 0 dB
    return text + " dB";
}

float textToVolume (const juce::String& text)
{
    int end = text.length();
    while (end > 0)
    {
        const auto c = text[end - 1];
        if (c != ' ' && c != 'd' && c != 'B')
            break;
        --end;
    }
    const double db = text.substring (0, end).getDoubleValue();
    return static_cast<float> (std::pow (10.0, db / 20.0));
}

juce::String snapshotToText (int value, int)
{
    return value <= 0 ? juce::String ("None") : juce::String (value);
}
} // namespace RezovErizo
