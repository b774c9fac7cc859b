#include "desktop/window/main_window.h"

#include "common/web/guarded_web_browser.h"
#include "desktop/bridge/web_bridge.h"
#include "desktop/controller/vasq_controller.h"
#include "desktop/shell/host_log.h"

#include "VasqWebData.h"

#include <array>

namespace velko::vasq
{
namespace
{
const juce::Colour windowColour { 0xff1c1c1e };

std::optional<juce::WebBrowserComponent::Resource> pageResource (const juce::String&)
{
    // WebKitGTK reads no type for the view's own scheme and would take the document as
    // Latin-1; a byte order mark makes it UTF-8.
    constexpr std::array<std::byte, 3> byteOrderMark { std::byte { 0xef }, std::byte { 0xbb }, std::byte { 0xbf } };
    const auto* page = reinterpret_cast<const std::byte*> (VasqWebData::desktop_html);
    std::vector<std::byte> data (byteOrderMark.begin(), byteOrderMark.end());
    data.insert (data.end(), page, page + VasqWebData::desktop_htmlSize);
    return juce::WebBrowserComponent::Resource { std::move (data), "text/html; charset=utf-8" };
}
} // namespace

//==============================================================================
ViewTabs::ViewTabs() : juce::TabbedComponent (juce::TabbedButtonBar::TabsAtTop) {}

void ViewTabs::setCurrentTab (int index)
{
    setCurrentTabIndex (juce::jlimit (0, juce::jmax (0, getNumTabs() - 1), index));
}

void ViewTabs::currentTabChanged (int index, const juce::String&)
{
    if (onTabChanged)
        onTabChanged (index);
}

//==============================================================================
MainWindow::Content::Content (VasqController& c, Observer observer)
    : controller (c), pageReadyObserver (std::move (observer))
{
    auto options = WebBridge::addFunctions (
        juce::WebBrowserComponent::Options()
            .withKeepPageLoadedWhenBrowserIsHidden()
            .withNativeIntegrationEnabled()
            .withResourceProvider (pageResource),
        controller,
        [this] (const juce::var& report) {
            pageHasLoaded = true;
            if (pageReadyObserver)
                pageReadyObserver (report);
        },
        nullptr);
    browser = std::make_unique<GuardedWebBrowser> (options, [] (const juce::String& line) { HostLog::log ("ui", line); });
    tabs.addTab ("Tessaly Desktop", windowColour, browser.get(), false);
    tabs.addTab ("Velko Pellisk", windowColour, &editorHolder, false);
    addAndMakeVisible (tabs);
    browser->goToURL (juce::WebBrowserComponent::getResourceProviderRoot());
    setSize (960, 680);
}

MainWindow::Content::~Content()
{
    tabs.clearTabs();
    // The editor goes before the view and the window; the loader detaches it from its processor.
    controller.loader.shutdownEditor();
}

void MainWindow::Content::resized()
{
    tabs.setBounds (getLocalBounds());
    if (controller.loader.editor != nullptr)
        controller.loader.editor->setBounds (editorHolder.getLocalBounds());
}

void MainWindow::Content::ensureLoaderEditor()
{
    if (auto* editor = controller.loader.ensureEditor(); editor != nullptr && editor->getParentComponent() != &editorHolder)
    {
        editorHolder.addAndMakeVisible (editor);
        editor->setBounds (editorHolder.getLocalBounds());
    }
}

void MainWindow::Content::sendEvent (const juce::String& name, const juce::var& argument)
{
    if (browser == nullptr)
        return;
    const auto json = juce::JSON::toString (argument, juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::none));
    const auto member = "window.nativeBridge[" + juce::JSON::toString (juce::var (name)) + "]";
    browser->evaluateScript ("if(window.nativeBridge&&" + member + ")" + member + "(" + json + ")");
}

//==============================================================================
MainWindow::MainWindow (VasqController& c, Observer pageReadyObserver)
    : juce::DocumentWindow ("Tessaly Desktop", windowColour, juce::DocumentWindow::allButtons, false), controller (c)
{
    setUsingNativeTitleBar (true);
    content = new Content (controller, std::move (pageReadyObserver));
    setContentOwned (content, true);
    setResizable (true, false);
    setResizeLimits (640, 480, 4096, 4096);
    centreWithSize (getWidth(), getHeight());

    content->getTabs().onTabChanged = [this] (int) { controller.saveSettingsPending = true; };
    controller.onStateChanged = [this] {
        if (isVisible() && content->pageLoaded())
            content->sendEvent ("vasq.state", controller.getState());
    };
    controller.onLoaderNotice = [this] {
        if (isVisible() && content->pageLoaded())
            content->sendEvent ("vasq.state", controller.getState());
    };
}

MainWindow::~MainWindow()
{
    controller.onStateChanged = nullptr;
    controller.onLoaderNotice = nullptr;
    controller.uiVisible = false;
    controller.windowShown = false;
    clearContentComponent();
}

void MainWindow::present()
{
    // The window goes on the desktop when it is first shown: JUCE's Linux web view maps the
    // window it is embedded in, so a window on the desktop would not stay hidden.
    if (getPeer() == nullptr)
        addToDesktop();
    if (! isVisible())
        content->ensureLoaderEditor();
    setVisible (true);
    setMinimised (false);
    toFront (true);
}

void MainWindow::closeButtonPressed()
{
    if (quitOnClose)
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
        return;
    }
    setVisible (false);
}

void MainWindow::visibilityChanged()
{
    juce::DocumentWindow::visibilityChanged();
    controller.uiVisible = isVisible();
    controller.windowShown = isVisible();
    if (! isVisible())
        controller.asioPanelEvent (8, "hidden to the tray");
}
} // namespace velko::vasq
