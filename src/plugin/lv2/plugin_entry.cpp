// The plug-in format wrapper's entry point: every build makes the processor of the
// channel variant its build defines, and installs the crash handler once per process,
// right before the first processor, except in JUCE's manifest helper, which only
// describes the plug-in and must write nothing into the user's folders.

#include "common/crash/crash_handler.h"
#include "plugin/cloud/client_identifier.h"
#include "plugin/processor/rezoverizo_processor.h"

#include <dlfcn.h>

#ifndef REZOVERIZO_CHANNEL_VARIANT
 #error "REZOVERIZO_CHANNEL_VARIANT must name the build's channel count (16, 32, 64, or 0 for the plain build)"
#endif

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    const auto variant = RezovErizo::channelVariantFromNumber (REZOVERIZO_CHANNEL_VARIANT);
    static const bool crashHandlerInstalled = [variant] {
        // The helper exports this mark (lv2_helper_mark.cpp); a host never does.
        if (::dlsym (RTLD_DEFAULT, "rezoverizo_lv2_manifest_helper") != nullptr)
            return false;
        const auto tag = RezovErizo::pluginBuildTag (RezovErizo::canonicalChannelsOf (variant));
        RezovErizo::CrashHandler::install (tag.toStdString(), RezovErizo::pluginVersionText);
        return true;
    }();
    juce::ignoreUnused (crashHandlerInstalled);
    return new RezovErizoProcessor (variant);
}
