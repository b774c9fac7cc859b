// RezovErizoProcessor::createPersistentBrowser: the web view of the page with its options
// and its 88 native functions.

#include "plugin/ui/persistent_browser.h"

#include "common/web/guarded_web_browser.h"
#include "plugin/processor/rezoverizo_processor.h"
#include "plugin/ui/page_natives.h"
#include "plugin/ui/page_settings.h"
#include "plugin/ui/plugin_page_resource.h"

RezovErizo::PageHostState::PageHostState() = default;
// Here, where the web view's type is complete.
RezovErizo::PageHostState::~PageHostState() = default;

namespace
{
bool pageViewRefused = false; // message thread
} // namespace

void RezovErizo::setPageViewRefusedForTesting (bool refused)
{
    pageViewRefused = refused;
}

void RezovErizoProcessor::createPersistentBrowser()
{
    // One attempt per editor, whatever happens below.
    if (page.persistentBrowserCreated)
        return;
    page.persistentBrowserCreated = true;

    auto options = juce::WebBrowserComponent::Options()
                       .withKeepPageLoadedWhenBrowserIsHidden()
                       .withNativeIntegrationEnabled()
                       .withResourceProvider (RezovErizo::pluginPageResource, RezovErizo::PageSettings::allowedOrigin());
    for (auto& native : RezovErizo::makePageNatives (*this))
        options = options.withNativeFunction (juce::Identifier (native.name), std::move (native.function));

    if (pageViewRefused)
    {
        page.persistentBrowser.reset();
        return;
    }
    // The plug-in keeps no log of the guard's refusals; the guard still refuses.
    page.persistentBrowser = std::make_unique<velko::GuardedWebBrowser> (options, [] (const juce::String&) {});
}
