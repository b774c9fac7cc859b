#pragma once

#include "common/web/guarded_web_browser.h"
#include "desktop/window/view_tabs.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>

namespace velko::vasq
{
class VasqController;
class MidiLearnWindow;
class LearnMenuLookAndFeel;

/** The host page's web view: the guarded browser logging to the host log as "ui". */
class VasqBrowser final : public velko::GuardedWebBrowser
{
public:
    explicit VasqBrowser (const juce::WebBrowserComponent::Options& options);
};

/** Tessaly Desktop's main window: a 56 px tab strip ("Tessaly", "Routing", "Settings") with the
    "Learn" button at its right end, above either the engine's editor (tab 0, alive only while the
    window is shown) or the host page (tabs 1 and 2, one page switched between its two views).
    It installs onStateChanged, onLearnArmed and onEditorLimitsChanged on the controller and clears
    them when it goes; the close button hides it to the tray, or quits with quitOnClose.

    JUCE's X11 peer looks at the window's minimised state only when the server reports a move or
    resize, and a window manager iconifies and restores a window without one; so the window has
    the peer look again whenever it loses or gains the focus, is mapped again, or the meter timer
    ticks while it is minimised (minimisationStateChanged and visibilityChanged then run as on
    every other system).

    Threads: the message thread only; the page's native functions run there too. The only lock
    taken is the processor's callback lock, inside the loader host, around the editor. */
class MainWindow final : public juce::DocumentWindow
{
public:
    using Observer = std::function<void (const juce::var&)>;
    /** Adds the page's native functions to the web view's options: given the controller, the
        page-ready callback (payload) and the view-request callback ("routing" or "settings"). */
    using PageOptionsHook = std::function<juce::WebBrowserComponent::Options (
        juce::WebBrowserComponent::Options, VasqController&, std::function<void (const juce::var&)> onPageReady,
        std::function<void (const juce::String&)> onRequestView)>;
    /** One seam in front of the web view's event emission, so that tests record the events. */
    using PageEvents = std::function<void (const juce::Identifier& name, const juce::var& payload)>;

    static constexpr int tabStripHeight = 56;
    static constexpr int meterPeriodMs = 50;
    static constexpr float silenceThreshold = 0.0001f;
    static constexpr int unlimitedSize = 65536;

    class Content final : public juce::Component, private juce::ComponentListener
    {
    public:
        Content (VasqController& controller, Observer pageReadyHook, const PageOptionsHook& pageOptions);
        ~Content() override;

        void paint (juce::Graphics&) override;
        void resized() override;

        /** Size limits that follow the engine editor's own, plus the strip and the window frame. */
        class EditorLimits final : public juce::ComponentBoundsConstrainer
        {
        public:
            explicit EditorLimits (Content& c) : content (c) {}
            void update();
            void checkBounds (juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previous,
                              const juce::Rectangle<int>& limits, bool top, bool left, bool bottom,
                              bool right) override;

        private:
            Content& content;
        };

        class MeterTimer final : public juce::Timer
        {
        public:
            explicit MeterTimer (Content& c) : content (c) {}
            void timerCallback() override;

        private:
            Content& content;
        };

        Observer meterHook;
        /** Where the page's events go; the web view's emission unless a test sets it. */
        PageEvents pageEvents;

        void tabChanged (int index);
        void pushShowView();
        void ensureLoaderEditor();
        void releaseEditor();
        void updateMeterTimer();
        void meterTick();
        void emitToPage (const juce::Identifier& name, const juce::var& payload);
        /** The web view's child ended (it stopped taking the page's pushes, or went): a new view
            with a fresh page takes its place, up to maxPageStarts views in a run; then the
            fallback label says that the page stopped and how to get it back. */
        void replacePage();
        static constexpr int maxPageStarts = 4;
        /** The fallback label's text where the system has no web view for the page. */
        static constexpr const char* unsupportedText = "The web view is not available on this system.";
        /** Its text once the page is given up after its restarts. */
        static juce::String givenUpText();
        /** The learn menu of the learn button; fromKeyboard preselects an item. */
        void showLearnMenu (bool fromKeyboard);
        void learnMenuChosen (int id);
        /** Opens (or refreshes) the learn window for a learn armed elsewhere. */
        void openLearnWindowForArmedLearn();
        /** Creates the learn window on first use. */
        MidiLearnWindow& getLearnWindow();
        /** Hides the learn window (cancelling a learn in progress), as hiding the main window does. */
        void closeLearnWindow();

        ViewTabs& getTabs() noexcept { return tabs; }
        LearnButton& getLearnButton() noexcept { return learnButton; }
        VasqBrowser* getBrowser() const noexcept { return browser.get(); }
        juce::Label& getFallbackLabel() noexcept { return fallbackLabel; }
        juce::Component& getPagePanel() noexcept { return pagePanel; }
        juce::Component* getEditor() const noexcept { return editor.getComponent(); }
        MidiLearnWindow* getLearnWindowIfOpen() const noexcept { return learnWindow.get(); }
        EditorLimits& getEditorLimits() noexcept { return editorLimits; }
        bool isMeterTimerRunning() const { return meterTimer.isTimerRunning(); }

    private:
        void componentMovedOrResized (juce::Component&, bool wasMoved, bool wasResized) override;
        void showPage (juce::Component& page, bool show);
        void startPage();
        void showFallback (const juce::String& text);
        void fitToEditor();

        VasqController& controller;
        Observer pageReadyHook;
        ViewTabs tabs;
        LearnButton learnButton;
        std::unique_ptr<LearnMenuLookAndFeel> learnMenuLookAndFeel;
        std::unique_ptr<MidiLearnWindow> learnWindow;
        juce::Component::SafePointer<juce::Component> editor;
        juce::Component pagePanel;
        std::unique_ptr<VasqBrowser> browser;
        juce::WebBrowserComponent::Options pageViewOptions; // kept for a new view
        int pageStarts = 0;
        juce::Label fallbackLabel;
        EditorLimits editorLimits { *this };
        MeterTimer meterTimer { *this };
        int lastGeneration = 0;
        size_t lastCount = 0;
        bool sentBefore = false, lastSilent = false;
        bool inLayout = false, centredOnce = false;
        friend class MainWindow;
    };

    MainWindow (VasqController& controller, Observer pageReadyObserver, PageOptionsHook pageOptions = {});
    ~MainWindow() override;

    /** Shows the window, un-minimised and in front; the window reaches the desktop (and its page
        loads) on the first call. */
    void present();
    void closeButtonPressed() override;
    Content& getContent() noexcept { return *content; }

    bool quitOnClose = false;

private:
    /** The window manager is told the window is resizable: JUCE leaves that out on Linux (its
        windows there resize by a border of their own, which a native title bar hides), so the
        manager would neither resize nor maximise the window, nor hear its size limits. */
    int getDesktopWindowStyleFlags() const override;
    void visibilityChanged() override;
    void minimisationStateChanged (bool isNowMinimised) override;
    void activeWindowStatusChanged() override;
    void broughtToFront() override;

    VasqController& controller;
    Content* content = nullptr; // owned as the window's content
};
} // namespace velko::vasq
