// The plug-in format wrapper's entry point: every build makes the processor of the
// channel variant its build defines, and installs the crash handler once per process,
// right before the first processor.

#include "common/crash/crash_handler.h"
#include "plugin/cloud/client_identifier.h"
#include "plugin/processor/rezoverizo_processor.h"

#ifndef REZOVERIZO_CHANNEL_VARIANT
 #error "REZOVERIZO_CHANNEL_VARIANT must name the build's channel count (16, 32, 64, or 0 for the plain build)"
#endif

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    const auto variant = RezovErizo::channelVariantFromNumber (REZOVERIZO_CHANNEL_VARIANT);
    static const bool crashHandlerInstalled = [variant] {
        const auto tag = RezovErizo::pluginBuildTag (RezovErizo::canonicalChannelsOf (variant));
        RezovErizo::CrashHandler::install (tag.toStdString(), RezovErizo::pluginVersionText);
        return true;
    }();
    juce::ignoreUnused (crashHandlerInstalled);
    return new RezovErizoProcessor (variant);
}
