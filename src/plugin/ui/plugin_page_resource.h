#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <optional>

namespace RezovErizo
{
/** The page's resource provider: whatever the path (the root, a file name, an icon the
    page never asks for), a fresh copy of the whole page compiled into the plug-in
    (PluginWebData::plugin_html, one UTF-8 document) after a UTF-8 byte order mark, as
    "text/html; charset=utf-8". Reads only constant data; any thread. */
std::optional<juce::WebBrowserComponent::Resource> pluginPageResource (const juce::String& path);
} // namespace RezovErizo
