/*
 * Runs the main window, whose content shows either the loaded editor (tab 0) or one web page that
 * serves both other tabs. The tab and the window's visibility decide which of the two is in the
 * component hierarchy, whether the meter timer runs and whether state is pushed to the page
 * through emitToPage(). Sizes travel both ways: the editor's own resize changes the content, and
 * the content's layout resizes the editor, with inLayout keeping the two from chasing each other.
 * The editor is fetched when the window is shown and released when it is hidden, while the web
 * view stays and is replaced when its child process ends, up to a limit. Controller callbacks feed
 * the page and the learn window, and must be detached before the content goes.
 */
#include "desktop/window/main_window.h"

#include "common/ui/wizard_look_and_feel.h"
#include "desktop/bridge/web_bridge.h"
#include "desktop/controller/vasq_controller.h"
#include "desktop/midi/midi_input_hub.h"
#include "desktop/shell/host_log.h"
#include "desktop/window/learn_menu_look_and_feel.h"
#include "desktop/window/midi_learn_window.h"

#include "VasqWebData.h"

#include <array>
#include <cmath>

namespace velko::vasq
{
namespace
{
// Ignores the requested path: each request is answered with the same embedded document.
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

juce::var midiState (VasqController& controller)
{
    // Without a MIDI hub the result is a void var. Property reads on it fall back to their
    // defaults, so callers see "available" and "active" as false and need no null check of their
    // own.
    return controller.midi != nullptr ? controller.midi->stateVarWith ({}) : juce::var();
}

// These keys are stored in the settings and turned back into an index in visibilityChanged(), so
// both places must agree. An index other than 1 or 2, also a negative one, gives the key of tab 0.
const char* tabKey (int index) { return index == 1 ? "routing" : index == 2 ? "settings"
                                                                            : "tessaly"; }

} // namespace

//==============================================================================
VasqBrowser::VasqBrowser (const juce::WebBrowserComponent::Options& options)
    : velko::GuardedWebBrowser (options, [] (const juce::String& line) { HostLog::log ("ui", escapeForLog (line)); })
{
}

//==============================================================================
MainWindow::Content::Content (VasqController& c, Observer readyHook, const PageOptionsHook& pageOptions)
    : controller (c), pageReadyHook (std::move (readyHook)), tabs (juce::StringArray { "Tessaly", "Routing", "Settings" }), learnMenuLookAndFeel (std::make_unique<LearnMenuLookAndFeel>())
{
    tabs.setTitle ("View tabs");
    tabs.onChange = [this] (int index) { tabChanged (index); };
    addAndMakeVisible (tabs);
    learnButton.onClick = [this] (bool fromKeyboard) { showLearnMenu (fromKeyboard); };
    addAndMakeVisible (learnButton);

    // The page has to stay loaded while hidden, because switching to tab 0 hides its view and
    // takes it out of the hierarchy.
    auto options = juce::WebBrowserComponent::Options()
                       .withKeepPageLoadedWhenBrowserIsHidden()
                       .withNativeIntegrationEnabled()
                       .withResourceProvider (pageResource);
    // Page callbacks can arrive after the content is gone, hence the weak pointer. A tab chosen
    // while the page was still loading is sent to it now.
    const auto onPageReady = [weak = juce::Component::SafePointer<Content> (this)] (const juce::var& payload) {
        if (weak == nullptr)
            return;
        HostLog::log ("ui", "page ready");
        weak->pushShowView();
        if (weak->pageReadyHook)
            weak->pageReadyHook (payload);
    };
    // Any view name other than "settings" leads to the routing tab.
    const auto onRequestView = [weak = juce::Component::SafePointer<Content> (this)] (const juce::String& view) {
        if (weak != nullptr)
            weak->tabs.setCurrentTab (view == "settings" ? 2 : 1, false);
    };
    // A hook that is passed in takes the place of WebBridge::addFunctions, so it must register
    // whatever the page needs, including the two callbacks.
    options = (pageOptions ? pageOptions : PageOptionsHook (WebBridge::addFunctions)) (std::move (options), controller,
                                                                                 onPageReady, onRequestView);

    pagePanel.setVisible (false);
    // The options are kept because each restart in startPage() builds its browser from them.
    pageViewOptions = std::move (options);
    if (! juce::WebBrowserComponent::areOptionsSupported (pageViewOptions))
        showFallback (unsupportedText);
    else
        startPage();
    // A provisional size; fitToEditor() replaces it once there is an editor with a size of its
    // own.
    setSize (800, 600);
    editorLimits.update();
}

void MainWindow::Content::startPage()
{
    // Counts the first start too; replacePage() compares the count with maxPageStarts.
    ++pageStarts;
    sentBefore = false; // the new page gets the meters at once
    browser = std::make_unique<VasqBrowser> (pageViewOptions);
    browser->onChildEnded = [this] { replacePage(); };
    pagePanel.addAndMakeVisible (*browser);
    browser->setBounds (pagePanel.getLocalBounds());
    browser->goToURL (juce::WebBrowserComponent::getResourceProviderRoot());
}

juce::String MainWindow::Content::givenUpText()
{
    // The first start is not a restart, hence the minus one: a limit of 3 would be reported as 2
    // restarts.
    return "The page stopped after " + juce::String (maxPageStarts - 1)
         + " restarts of its web view. Quit Tessaly Desktop and start it again to bring the page back.";
}

void MainWindow::Content::showFallback (const juce::String& text)
{
    fallbackLabel.setText (text, juce::dontSendNotification);
    fallbackLabel.setColour (juce::Label::textColourId, palette::primaryText);
    fallbackLabel.setJustificationType (juce::Justification::centred);
    pagePanel.addAndMakeVisible (fallbackLabel);
}

void MainWindow::Content::replacePage()
{
    // The dead view leaves the panel and is destroyed before anything else is decided, so browser
    // is null when the limit is reached and emitToPage() then drops its events. With a limit of 3,
    // the first two ends each start a new page and the third shows the fallback text.
    if (browser != nullptr)
        pagePanel.removeChildComponent (browser.get());
    browser.reset();
    if (pageStarts >= maxPageStarts)
    {
        HostLog::log ("ui", "the web view's child ended again: the page is given up after "
                                + juce::String (pageStarts) + " starts");
        showFallback (givenUpText());
        return;
    }
    HostLog::log ("ui", "the web view's child ended: a new page is started");
    startPage();
}

MainWindow::Content::~Content()
{
    // An open menu uses the look-and-feel and the button of this object, so it is closed first.
    // The learn window then leaves its modal state before it is destroyed, and the editor is
    // handed back while the listener and the limits it is tied to still exist.
    juce::PopupMenu::dismissAllActiveMenus();
    if (learnWindow != nullptr && learnWindow->isCurrentlyModal (false))
        learnWindow->exitModalState (0);
    learnWindow.reset();
    releaseEditor();
    meterTimer.stopTimer();
}

void MainWindow::Content::paint (juce::Graphics& g) { g.fillAll (palette::background); }

void MainWindow::Content::resized()
{
    const auto w = getWidth(), h = getHeight();
    // In a window lower than the tab strip the strip takes the whole height, so the page area
    // below gets 0 and not a negative height.
    const auto strip = juce::jmin (h, tabStripHeight);
    tabs.setBounds (0, 0, w, strip);
    const auto t = learnButton.getTextWidth();
    // Right-aligned with 32 px left over: at a width of 800 and a text of 80, the button starts at
    // 644, is 124 wide and ends at 768.
    learnButton.setBounds (w - t - 76, 0, t + 44, 55);
    // Setting the editor's bounds calls componentMovedOrResized() right away. The flag marks that
    // change as ours; otherwise it would be taken for the editor's own wish and resize the content
    // from within its layout. The old value returns when the method ends.
    const juce::ScopedValueSetter<bool> laying (inLayout, true);
    if (auto* e = editor.getComponent())
        e->setBounds (0, strip, w, h - strip);
    pagePanel.setBounds (0, strip, w, h - strip);
    if (browser != nullptr)
        browser->setBounds (pagePanel.getLocalBounds());
    fallbackLabel.setBounds (24, 24, juce::jmax (0, pagePanel.getWidth() - 48), juce::jmax (0, pagePanel.getHeight() - 48));
}

void MainWindow::Content::emitToPage (const juce::Identifier& name, const juce::var& payload)
{
    // A set pageEvents receives the event instead of the browser, even when there is no browser.
    if (pageEvents)
    {
        pageEvents (name, payload);
        return;
    }
    if (browser == nullptr)
        return;
    // While the page's child lags, levels are only worth their moment and a state or a view
    // is replaced by the newest.
    using Push = velko::GuardedWebBrowser::Push;
    const auto kind = name == juce::Identifier ("vasq.meters")                                               ? Push::freshOnly
                      : name == juce::Identifier ("vasq.state") || name == juce::Identifier ("vasq.showView") ? Push::newestOnly
                                                                                                             : Push::ordered;
    browser->emitEvent (name, payload, kind);
}

void MainWindow::Content::showPage (juce::Component& page, bool show)
{
    // A web view embedded on Linux stays mapped while only an ancestor is hidden, so a page
    // off screen also leaves the content's hierarchy (its view keeps its page loaded).
    page.setVisible (show);
    // The parent checks make repeated calls harmless. addChildComponent() does not touch
    // visibility, which was set just before.
    if (show && page.getParentComponent() != this)
        addChildComponent (page);
    else if (! show && page.getParentComponent() == this)
        removeChildComponent (&page);
}

void MainWindow::Content::tabChanged (int index)
{
    // There may be no editor yet; ensureLoaderEditor() then shows it by the current tab when it
    // comes.
    if (auto* e = editor.getComponent())
        showPage (*e, index == 0);
    showPage (pagePanel, index != 0);
    updateMeterTimer();
    const auto current = tabs.getCurrentTab();
    if (index != 0)
    {
        // The view goes out before the state, so the page is told which view is on before it
        // receives the data. The state is sent whole, which makes up for changes that
        // onStateChanged did not forward while the page was off screen.
        pushShowView();
        const auto state = controller.getState();
        if (browser != nullptr && (current == 1 || current == 2))
            emitToPage ("vasq.state", state);
    }
    const juce::String key = tabKey (index);
    // Showing the window again calls this with the same tab, so the comparison keeps that from
    // asking for a save. The flag only requests one; nothing is written here.
    if (key != controller.settings.lastTab)
    {
        controller.settings.lastTab = key;
        controller.saveSettingsPending = true;
    }
    HostLog::log ("ui", "tab " + key);
    // Swapping children does not trigger a layout by itself, so the page that has just come in is
    // given its bounds here.
    resized();
}

void MainWindow::Content::pushShowView()
{
    const auto current = tabs.getCurrentTab();
    // On tab 0, or before a tab is chosen, nothing is sent; the next change to a page tab or the
    // page's ready call does it.
    if (browser == nullptr || (current != 1 && current != 2))
        return;
    auto view = new juce::DynamicObject();
    view->setProperty ("view", current == 2 ? "settings" : "routing");
    emitToPage ("vasq.showView", juce::var (view));
}

void MainWindow::Content::ensureLoaderEditor()
{
    if (editor != nullptr)
        return;
    auto* created = controller.loader.ensureEditor();
    // With no editor to show, the method leaves everything as it was, and the next time the window
    // is shown it tries again.
    if (created == nullptr)
        return;
    // The pointer is set first because the limits and the fit both read it. Listening starts after
    // the first fit, so only later changes of the editor reach componentMovedOrResized().
    editor = created;
    showPage (*created, tabs.getCurrentTab() == 0);
    editorLimits.update();
    fitToEditor();
    created->addComponentListener (this);
    // The window is centred again only for the first editor, whose size was unknown when the
    // constructor centred it. Later editors leave the window where the user put it.
    if (! centredOnce)
    {
        centredOnce = true;
        if (auto* window = findParentComponentOfClass<juce::ResizableWindow>())
            window->centreWithSize (window->getWidth(), window->getHeight());
    }
}

void MainWindow::Content::fitToEditor()
{
    auto* e = editor.getComponent();
    // An editor without a size has nothing to fit to and must not collapse the window.
    if (e == nullptr || e->getWidth() <= 0 || e->getHeight() <= 0)
        return;
    // The strip sits above the editor, so only the height grows: with a strip of 50, an editor of
    // 900 by 500 needs 900 by 550. An equal size ends the exchange between editor and content.
    const auto wanted = juce::Point<int> (e->getWidth(), e->getHeight() + tabStripHeight);
    if (wanted != juce::Point<int> (getWidth(), getHeight()))
        setSize (wanted.x, wanted.y);
}

void MainWindow::Content::releaseEditor()
{
    if (auto* e = editor.getComponent())
    {
        // The listener and the parent link go while the editor still exists. The pointer is
        // cleared next, so update() returns to the free limits without asking this editor, and
        // only then is the loader told to shut it down.
        e->removeComponentListener (this);
        if (e->getParentComponent() == this)
            removeChildComponent (e);
    }
    editor = nullptr;
    editorLimits.update();
    controller.loader.shutdownEditor();
}

void MainWindow::Content::componentMovedOrResized (juce::Component& c, bool, bool wasResized)
{
    // Pure moves and the changes made by resized() are ignored; what remains is the editor
    // resizing itself, which the window has to follow.
    if (&c != editor.getComponent() || ! wasResized || inLayout)
        return;
    editorLimits.update();
    fitToEditor();
}

void MainWindow::Content::EditorLimits::update()
{
    // The editor states limits for its own area, but the constrainer works on the whole window, so
    // strip, content border and native frame are added. With 8 px of frame left and right and no
    // border, an editor minimum of 400 becomes a window minimum of 416.
    int extraW = 0, extraH = tabStripHeight;
    if (auto* window = content.findParentComponentOfClass<juce::ResizableWindow>())
    {
        const auto border = window->getContentComponentBorder();
        extraW += border.getLeftAndRight();
        extraH += border.getTopAndBottom();
        // The native frame belongs to the component that is on the desktop, which may be the
        // window or a parent of it. Before the window has a peer no frame is counted.
        for (juce::Component* c = window; c != nullptr; c = c->getParentComponent())
            if (c->isOnDesktop())
            {
                if (auto* peer = c->getPeer())
                    if (const auto frame = peer->getFrameSizeIfPresent())
                    {
                        extraW += frame->getLeftAndRight();
                        extraH += frame->getTopAndBottom();
                    }
                break;
            }
    }
    // Without an editor or its constrainer, the window may shrink until 1 px remains below the
    // strip and grow up to unlimitedSize.
    int minW = extraW + 1, minH = extraH + 1, maxW = unlimitedSize, maxH = unlimitedSize;
    if (auto* e = dynamic_cast<juce::AudioProcessorEditor*> (content.editor.getComponent()))
        if (auto* limits = e->getConstrainer())
        {
            minW = extraW + limits->getMinimumWidth();
            maxW = extraW + limits->getMaximumWidth();
            minH = extraH + limits->getMinimumHeight();
            maxH = extraH + limits->getMaximumHeight();
        }
    minW = juce::jmax (0, minW);
    minH = juce::jmax (0, minH);
    // A maximum below the minimum is raised to it, since the constrainer expects them in order:
    // 500 and 400 become 500 and 500.
    setSizeLimits (minW, minH, juce::jmax (maxW, minW), juce::jmax (maxH, minH));
}

void MainWindow::Content::EditorLimits::checkBounds (juce::Rectangle<int>& bounds, const juce::Rectangle<int>& previous,
                                                     const juce::Rectangle<int>& limits, bool top, bool left,
                                                     bool bottom, bool right)
{
    // Recomputed for each check because the native frame may only be known after the window is on
    // the desktop, and the editor can change its limits.
    update();
    juce::ComponentBoundsConstrainer::checkBounds (bounds, previous, limits, top, left, bottom, right);
}

void MainWindow::Content::updateMeterTimer()
{
    auto* window = findParentComponentOfClass<juce::ResizableWindow>();
    // A window that is hidden, minimised or not there yet counts as not visible to the controller,
    // whichever tab is selected.
    if (window == nullptr || ! window->isVisible() || window->isMinimised())
    {
        controller.uiVisible = false;
        meterTimer.stopTimer();
        return;
    }
    const auto current = tabs.getCurrentTab();
    // Both page tabs count as visible UI, but only the routing tab gets meters.
    controller.uiVisible = current == 1 || current == 2;
    if (current != 1)
    {
        meterTimer.stopTimer();
        return;
    }
    // A running timer is left as it is, so calling this often neither drops peaks nor forces
    // another send.
    if (meterTimer.isTimerRunning())
        return;
    controller.takeMeterPeaks(); // drops what gathered while the meters were off
    // Makes the first tick send even when all is silent, so the page does not keep old levels.
    sentBefore = false;
    meterTimer.startTimer (meterPeriodMs);
}

void MainWindow::Content::MeterTimer::timerCallback() { content.meterTick(); }

void MainWindow::Content::meterTick()
{
#if JUCE_LINUX || JUCE_BSD
    // Minimised without the peer noticing (see MainWindow): its check stops this timer.
    if (auto* peer = getPeer(); peer != nullptr && peer->isMinimised())
    {
        peer->handleMovedOrResized();
        return;
    }
#endif
    const auto peaks = controller.takeMeterPeaks();
    const auto generation = controller.inputMatrix.shapeGeneration();
    // A new shape generation or a different number of peaks forces a send, because the page's last
    // values no longer match the inputs.
    const bool changed = ! sentBefore || generation != lastGeneration || peaks.size() != lastCount;
    bool silent = true;
    for (const auto peak : peaks)
        silent = silent && peak < silenceThreshold;
    // One silent set is still sent after sound, so the meters fall; the following ones are
    // skipped. Loud, silent, silent, silent therefore gives two sends. An empty list counts as
    // silent.
    if (silent && ! changed && lastSilent)
        return;
    sentBefore = true;
    lastGeneration = generation;
    lastCount = peaks.size();
    lastSilent = silent;
    juce::Array<juce::var> values;
    for (const auto peak : peaks)
        values.add ((double) peak);
    auto payload = new juce::DynamicObject();
    payload->setProperty ("peaks", values);
    const juce::var meters (payload);
    if (browser != nullptr)
        emitToPage ("vasq.meters", meters);
    if (meterHook)
        meterHook (meters);
}

//==============================================================================
MidiLearnWindow& MainWindow::Content::getLearnWindow()
{
    // Created on first use and kept, so closing the window only hides it and the next opening
    // reuses the same panel.
    if (learnWindow == nullptr)
        learnWindow = std::make_unique<MidiLearnWindow> (controller);
    return *learnWindow;
}

void MainWindow::Content::closeLearnWindow()
{
    if (learnWindow == nullptr || ! learnWindow->isVisible())
        return;
    // A learn that is still waiting is cancelled with its window; otherwise it would stay armed
    // with nothing on screen to show it.
    if (learnWindow->getPanel().state == MidiLearnWindow::Panel::State::learning)
        controller.midiLearnCancel();
    learnWindow->closeAction();
}

void MainWindow::Content::showLearnMenu (bool fromKeyboard)
{
    const auto st = midiState (controller);
    if (! (bool) st.getProperty ("available", false))
        return;
    // The second value tells whether there is a last touched parameter. Without one, item 1 is
    // shown disabled and a menu opened by keyboard starts on item 2.
    const auto [firstText, touched] = lastTouchedItem (st);
    juce::PopupMenu menu;
    menu.setLookAndFeel (learnMenuLookAndFeel.get());
    menu.addItem (1, firstText, touched);
    menu.addItem (2, otherParamsItem(), true);
    auto options = juce::PopupMenu::Options().withTargetComponent (&learnButton).withMinimumWidth (learnButton.getWidth());
    if (fromKeyboard)
        options = options.withInitiallySelectedItem (touched ? 1 : 2);
    // The menu returns at once and answers later, possibly after the content is gone. The ids 1
    // and 2 are the ones learnMenuChosen() tells apart; a dismissed menu gives 0, which does
    // nothing there.
    menu.showMenuAsync (options, [weak = juce::Component::SafePointer<Content> (this)] (int id) {
        if (weak != nullptr)
            weak->learnMenuChosen (id);
    });
}

void MainWindow::Content::learnMenuChosen (int id)
{
    if (id == 1)
    {
        // No window is opened here: when the controller reports an armed learn,
        // openLearnWindowForArmedLearn() does that. A refusal only goes to the log.
        const auto answer = controller.midiLearnLastTouched();
        const auto error = answer.getProperty ("error", {}).toString();
        if (error.isNotEmpty())
            HostLog::log ("midi", "learn last touched refused: " + escapeForLog (error));
        return;
    }
    if (id != 2)
        return;
    auto& window = getLearnWindow();
    // The panel is prepared before the window appears, so it does not come up with the content of
    // its last use.
    window.getPanel().prepareForChoosing (midiState (controller));
    window.present (this);
}

void MainWindow::Content::openLearnWindowForArmedLearn()
{
    auto& window = getLearnWindow();
    const auto st = midiState (controller);
    const auto learn = st.getProperty ("learn", {});
    // This runs from a posted message, and the learn may have ended in the meantime; then no
    // window is shown.
    if (! (bool) learn.getProperty ("active", false))
        return;
    auto& panel = window.getPanel();
    // If the window already shows this very target, its state is refreshed without presenting it
    // again. Another target, or a panel that is not learning, goes through the full preparation.
    if (window.isVisible() && panel.state == MidiLearnWindow::Panel::State::learning
        && panel.learnTarget == learn.getProperty ("target", {}).toString())
    {
        panel.setMidiState (st);
        return;
    }
    panel.prepareForLearning (st);
    window.present (this);
}

//==============================================================================
MainWindow::MainWindow (VasqController& c, Observer pageReadyObserver, PageOptionsHook pageOptions)
    : juce::DocumentWindow ("Tessaly Desktop", palette::background, juce::DocumentWindow::allButtons, false),
      controller (c)
{
    // The base class was told not to go on the desktop, so all of this happens without a native
    // window; present() creates it later.
    setUsingNativeTitleBar (true);
    content = new Content (controller, std::move (pageReadyObserver), pageOptions);
    setContentOwned (content, true);
    setResizable (true, false);
    // The constrainer is a member of the content, so it has to be taken off the window before the
    // content is deleted, as the destructor does.
    setConstrainer (&content->editorLimits);
    centreWithSize (getWidth(), getHeight());

    controller.onStateChanged = [this] {
        if (content == nullptr)
            return;
        // The learn panel is updated whatever the main window shows, whereas the page gets the
        // state only while it can be seen; tabChanged() sends it again when the page comes back.
        if (auto* learn = content->getLearnWindowIfOpen(); learn != nullptr && learn->isVisible())
            learn->getPanel().setMidiState (midiState (controller));
        const auto current = content->getTabs().getCurrentTab();
        if (isVisible() && ! isMinimised() && (current == 1 || current == 2))
        {
            const auto state = controller.getState();
            if (content->getBrowser() != nullptr)
                content->emitToPage ("vasq.state", state);
        }
    };
    controller.onLearnArmed = [this] {
        // Posted so that the controller finishes its own call before a window opens. The window
        // may be gone by the time the message runs, hence the weak pointer.
        juce::MessageManager::callAsync ([weak = juce::Component::SafePointer<MainWindow> (this)] {
            if (weak != nullptr && weak->content != nullptr)
                weak->content->openLearnWindowForArmedLearn();
        });
    };
    controller.onEditorLimitsChanged = [this] {
        if (content != nullptr)
            content->editorLimits.update();
    };
}

MainWindow::~MainWindow()
{
    // The callbacks capture this window, so they are detached before anything is taken down. The
    // pointer is cleared before the content is deleted, so a visibility call during the teardown
    // finds null and stops early.
    controller.onStateChanged = nullptr;
    controller.onLearnArmed = nullptr;
    controller.onEditorLimitsChanged = nullptr;
    setConstrainer (nullptr);
    content = nullptr;
    clearContentComponent();
    controller.uiVisible = false;
    controller.windowShown = false;
}

int MainWindow::getDesktopWindowStyleFlags() const
{
    // JUCE asks for these flags when present() puts the window on the desktop, after the
    // constructor has chosen the native title bar and resizing.
    auto flags = juce::DocumentWindow::getDesktopWindowStyleFlags();
    if (isResizable() && isUsingNativeTitleBar())
        flags |= juce::ComponentPeer::windowIsResizable;
    return flags;
}

void MainWindow::present()
{
    // The window goes on the desktop when it is first shown: JUCE's Linux web view maps the
    // window it is embedded in, so a window on the desktop would not stay hidden.
    if (getPeer() == nullptr)
        addToDesktop();
    // Becoming visible runs visibilityChanged(), which brings the editor and the tab. For a window
    // already visible, only the last two calls have an effect.
    setVisible (true);
    setMinimised (false);
    toFront (true);
}

void MainWindow::closeButtonPressed()
{
    // The quit is requested from the application, which decides how to end; without an application
    // object the button does nothing. Otherwise closing only hides the window, and the hide itself
    // releases the editor through visibilityChanged().
    if (quitOnClose)
    {
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
        return;
    }
    HostLog::log ("ui", juce::String ("close: hidden to the tray") + (isVisible() ? "" : " (it was not visible)"));
    setVisible (false);
}

void MainWindow::visibilityChanged()
{
    juce::DocumentWindow::visibilityChanged();
    if (content == nullptr)
    {
        controller.uiVisible = false;
        return;
    }
    if (! isVisible())
    {
        content->closeLearnWindow();
        content->releaseEditor();
    }
    else if (! isMinimised())
    {
        // The editor comes before the tab is chosen, so that tabChanged() can put it into the
        // hierarchy.
        content->ensureLoaderEditor();
        content->learnButton.setEnabled ((bool) midiState (controller).getProperty ("available", false));
        auto& tabs = content->getTabs();
        // No tab is selected before the first showing, so the remembered one is taken; an unknown
        // or empty key gives tab 0. On later showings the tab is already set, and tabChanged() is
        // called directly to attach its page and send the state again.
        if (tabs.getCurrentTab() < 0)
        {
            const auto& last = controller.settings.lastTab;
            tabs.setCurrentTab (last == "routing" ? 1 : last == "settings" ? 2
                                                                           : 0,
                                false);
        }
        else
            content->tabChanged (tabs.getCurrentTab());
    }
    // Runs last because it reads the tab that was settled above, and runs for hiding too, where it
    // stops the meters.
    content->updateMeterTimer();
    controller.windowShown = isVisible();
    if (! isVisible() && controller.asioPanelState == VasqController::AsioPanelState::panelReturned)
        controller.asioPanelEvent (8, "the window was hidden to the tray");
}

void MainWindow::minimisationStateChanged (bool)
{
    if (content != nullptr)
        content->updateMeterTimer();
}

// JUCE's X11 peer compares its minimised state only on a move or resize, which iconifying and
// restoring do not bring; they move the focus and map the window, so on those the peer compares
// again (and calls minimisationStateChanged and visibilityChanged when the state changed).
void MainWindow::activeWindowStatusChanged()
{
    juce::DocumentWindow::activeWindowStatusChanged();
    // There is no peer until present() has put the window on the desktop.
    if (auto* peer = getPeer())
        peer->handleMovedOrResized();
}

void MainWindow::broughtToFront()
{
    juce::DocumentWindow::broughtToFront();
    if (auto* peer = getPeer())
        peer->handleMovedOrResized();
}
} // namespace velko::vasq
