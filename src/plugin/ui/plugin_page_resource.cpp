#include "plugin/ui/plugin_page_resource.h"

#include "PluginWebData.h"

namespace RezovErizo
{
std::optional<juce::WebBrowserComponent::Resource> pluginPageResource (const juce::String&)
{
    const auto* data = reinterpret_cast<const std::byte*> (PluginWebData::plugin_html);
    return juce::WebBrowserComponent::Resource { std::vector<std::byte> (data, data + PluginWebData::plugin_htmlSize),
                                                 "text/html" };
}
} // namespace RezovErizo
