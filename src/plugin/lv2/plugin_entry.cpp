// The plug-in format wrapper's entry point: every build makes the processor of the
// channel variant its build defines.

#include "plugin/processor/rezoverizo_processor.h"

#ifndef REZOVERIZO_CHANNEL_VARIANT
 #error "REZOVERIZO_CHANNEL_VARIANT must name the build's channel count (16, 32, 64, or 0 for the plain build)"
#endif

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new RezovErizoProcessor (RezovErizo::channelVariantFromNumber (REZOVERIZO_CHANNEL_VARIANT));
}
