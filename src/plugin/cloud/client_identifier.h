#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The "X-Velko-Client" value of the plug-in's calibration downloads and recipe
    probes: "vst_mac_" + the plug-in's version, and "_" + the build tag for the fixed
    builds ("Plugin-16io", "Plugin-32io", "Plugin-64io"; the plain build's "Plugin"
    adds nothing). A hosting application that is not the plug-in sets its own product
    word and version once at start-up (setClientIdentityOverride), and then every
    value is product + "_mac_" + version. Not the product word "plugin" that request
    bodies carry (common/network/client_identity.h). Any thread. */
juce::String makeClientIdentifier (const juce::String& buildTag);

/** The build's own value: what makeClientIdentifier gives without an override. */
juce::String pluginClientIdentifier (const juce::String& buildTag);

/** The build tag of a channel count: "Plugin-16io", ...; "Plugin" for 0 (the plain build). */
juce::String pluginBuildTag (int canonicalChannels);

void setClientIdentityOverride (const juce::String& product, const juce::String& version);

/** The plug-in's version text, four dot-separated parts (fixed by the build). */
extern const char* const pluginVersionText;
} // namespace RezovErizo
