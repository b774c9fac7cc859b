#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>

namespace velko
{
class GuardedWebBrowser;
}

namespace velko::vasq
{
class VasqController;

/** The window's two tabs: the host's page (index 0) and the hosted correction processor's
    editor (index 1). Message thread. */
class ViewTabs final : public juce::TabbedComponent
{
public:
    ViewTabs();
    /** Selects a tab by index, clamped to the tabs there are, and reports the change. */
    void setCurrentTab (int index);
    std::function<void (int index)> onTabChanged;

private:
    void currentTabChanged (int index, const juce::String& name) override;
};

/** Tessaly Desktop's main window: "Tessaly Desktop" on 0xff1c1c1e with all three title-bar
    buttons and the native title bar, its content the page and the editor tabs. It keeps the
    controller's uiVisible and windowShown flags and pushes the page state ("vasq.state") on every
    onStateChanged while it is shown and the page has loaded. The close button quits when
    quitOnClose is set, else it hides the window (the tray brings it back).

    Threads: the message thread only; the page's native functions run there too. */
class MainWindow final : public juce::DocumentWindow
{
public:
    using Observer = std::function<void (const juce::var&)>;

    class Content final : public juce::Component
    {
    public:
        Content (VasqController& controller, Observer pageReadyObserver);
        ~Content() override;

        void resized() override;
        /** Creates the loader's editor in the second tab when it does not exist yet. */
        void ensureLoaderEditor();
        /** Sends an event to the page: nativeBridge[name](argument). */
        void sendEvent (const juce::String& name, const juce::var& argument);

        ViewTabs& getTabs() noexcept { return tabs; }
        GuardedWebBrowser* getBrowser() const noexcept { return browser.get(); }
        bool pageLoaded() const noexcept { return pageHasLoaded; }

        /** Called with each meter object right after it went to the page; empty unless set. */
        Observer meterObserver;

    private:
        VasqController& controller;
        Observer pageReadyObserver;
        ViewTabs tabs;
        std::unique_ptr<GuardedWebBrowser> browser;
        juce::Component editorHolder;
        bool pageHasLoaded = false;
    };

    MainWindow (VasqController& controller, Observer pageReadyObserver);
    ~MainWindow() override;

    /** Shows the window, un-minimised and in front; the loader's editor is made first when the
        window was hidden. The window reaches the desktop (and its page loads) on the first
        call. */
    void present();
    void closeButtonPressed() override;
    Content& getContent() noexcept { return *content; }

    bool quitOnClose = false;

private:
    void visibilityChanged() override;

    VasqController& controller;
    Content* content = nullptr; // owned as the window's content
};
} // namespace velko::vasq
