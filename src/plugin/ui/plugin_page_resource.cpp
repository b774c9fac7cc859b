#include "plugin/ui/plugin_page_resource.h"

#include "PluginWebData.h"

#include <array>

namespace RezovErizo
{
std::optional<juce::WebBrowserComponent::Resource> pluginPageResource (const juce::String&)
{
    // JUCE's Linux view hands the type to WebKitGTK only as a header, which WebKit does not
    // read for its own schemes: the document arrives untyped, WebKit ignores its
    // <meta charset> and decodes it as Latin-1. A byte order mark comes before all of that.
    constexpr std::array<std::byte, 3> byteOrderMark { std::byte { 0xef }, std::byte { 0xbb }, std::byte { 0xbf } };
    const auto* page = reinterpret_cast<const std::byte*> (PluginWebData::plugin_html);
    std::vector<std::byte> data;
    data.reserve (byteOrderMark.size() + (std::size_t) PluginWebData::plugin_htmlSize);
    data.insert (data.end(), byteOrderMark.begin(), byteOrderMark.end());
    data.insert (data.end(), page, page + PluginWebData::plugin_htmlSize);
    return juce::WebBrowserComponent::Resource { std::move (data), "text/html; charset=utf-8" };
}
} // namespace RezovErizo
