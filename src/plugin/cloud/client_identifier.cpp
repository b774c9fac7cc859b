/*
 * Chooses the client identifier text from two sources: a process-wide product and version pair,
 * and the build's own version with its tag. A non-empty product wins and the build tag is then
 * ignored; setting an empty product brings the build's own value back.
 */
#include "plugin/cloud/client_identifier.h"

#include "common/network/client_identity.h"

#include <mutex>

namespace RezovErizo
{
const char* const pluginVersionText = REZOVERIZO_PLUGIN_VERSION_TEXT;

namespace
{
struct Override
{
    std::recursive_mutex mutex;
    juce::String product;
    juce::String version;
};

Override& identityOverride()
{
    static Override instance;
    return instance;
}
} // namespace

juce::String makeClientIdentifier (const juce::String& buildTag)
{
    auto& o = identityOverride();
    {
        // Product and version are read under one lock, so a value never mixes the old product with
        // a new version.
        const std::lock_guard<std::recursive_mutex> lock (o.mutex);
        if (o.product.isNotEmpty())
            return Wizard::makeClientIdentifier (o.product, o.version);
    }
    return pluginClientIdentifier (buildTag);
}

juce::String pluginClientIdentifier (const juce::String& buildTag)
{
    auto value = Wizard::makeClientIdentifier ("vst", pluginVersionText);
    // The tag "Plugin-16io" appends "_Plugin-16io".
    if (buildTag.isNotEmpty() && buildTag != "Plugin")
        value << "_" << buildTag;
    return value;
}

juce::String pluginBuildTag (int canonicalChannels)
{
    return canonicalChannels > 0 ? "Plugin-" + juce::String (canonicalChannels) + "io" : juce::String ("Plugin");
}

void setClientIdentityOverride (const juce::String& product, const juce::String& version)
{
    auto& o = identityOverride();
    const std::lock_guard<std::recursive_mutex> lock (o.mutex);
    o.product = product;
    o.version = version;
}
} // namespace RezovErizo
