#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "desktop/shell/tray_icon.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace velko::vasq
{
void VelkoVasqStatusMenuTarget::showWindow()
{
    if (actions != nullptr && actions->callbacks.onShow)
        actions->callbacks.onShow();
}

void VelkoVasqStatusMenuTarget::toggleEnabled()
{
    if (actions == nullptr || ! actions->callbacks.onSetEnabled)
        return;
    const auto& c = actions->callbacks;
    const bool next = c.currentEnabled ? ! c.currentEnabled() : false;
    // Copied: the callback may replace the tray, and with it this record.
    auto setEnabled = c.onSetEnabled;
    setEnabled (next);
}

void VelkoVasqStatusMenuTarget::quitApp()
{
    if (actions != nullptr && actions->callbacks.onQuit)
        actions->callbacks.onQuit();
}

void VelkoVasqStatusMenuTarget::menuNeedsUpdate()
{
    enabledItemOn = actions == nullptr || ! actions->callbacks.currentEnabled || actions->callbacks.currentEnabled();
}

std::unique_ptr<NativeStatusItem> createStatusItem (TrayIcon::Callbacks callbacks)
{
    auto item = std::make_unique<NativeStatusItem>();
    item->callbacks = std::move (callbacks);
    item->target = std::make_shared<VelkoVasqStatusMenuTarget>();
    item->target->actions = item.get();
    return item;
}

void removeStatusItem (std::unique_ptr<NativeStatusItem> holder)
{
    if (holder != nullptr && holder->target != nullptr)
        holder->target->actions = nullptr;
    holder.reset();
}

std::function<void()>& reopenAction()
{
    static std::function<void()> action;
    return action;
}

bool handleReopen (bool hasVisibleWindows)
{
    if (! hasVisibleWindows)
        if (auto action = reopenAction())
            action();
    return true;
}

//==============================================================================
namespace
{
/** The X display JUCE's windows live on; null without one. */
::Display* xDisplay()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
}

/** The owner of the screen's system-tray selection (the tray's manager window); 0 for none. */
::Window trayManager (::Display* display)
{
    auto* x = juce::X11Symbols::getInstance();
    const auto screen = x->xScreenNumberOfScreen (x->xDefaultScreenOfDisplay (display));
    const auto name = "_NET_SYSTEM_TRAY_S" + juce::String (screen);
    return x->xGetSelectionOwner (display, juce::XWindowSystemUtilities::Atoms::getCreating (display, name.toRawUTF8()));
}

/** True when the window's size hints hold a minimum size (JUCE's own hints do not). */
bool hasMinimumSize (::Display* display, ::Window window)
{
    auto* x = juce::X11Symbols::getInstance();
    ::Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (x->xGetWindowProperty (display, window, XA_WM_NORMAL_HINTS, 0, 1, False, XA_WM_SIZE_HINTS, &type, &format, &count,
                               &after, &data) != Success || data == nullptr)
        return false;
    const bool has = format == 32 && count >= 1 && (reinterpret_cast<long*> (data)[0] & PMinSize) != 0;
    x->xFree (data);
    return has;
}

/** Asks the tray's manager window to take the window in (the system tray protocol's dock
    request). */
void sendDockRequest (::Display* display, ::Window manager, ::Window window)
{
    auto* x = juce::X11Symbols::getInstance();
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = manager;
    event.xclient.message_type = juce::XWindowSystemUtilities::Atoms::getCreating (display, "_NET_SYSTEM_TRAY_OPCODE");
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 0; // SYSTEM_TRAY_REQUEST_DOCK
    event.xclient.data.l[2] = (long) window;
    x->xSendEvent (display, manager, False, NoEventMask, &event);
    x->xSync (display, False);
}

/** True when the window's parent is not the root window: a tray has embedded it. */
bool embedded (::Display* display, ::Window window)
{
    auto* x = juce::X11Symbols::getInstance();
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (x->xQueryTree (display, window, &root, &parent, &children, &count) == 0)
        return false;
    if (children != nullptr)
        x->xFree (children);
    return parent != 0 && parent != root;
}
} // namespace

TrayIcon::TrayIcon (Callbacks c) : callbacks (std::move (c))
{
    replaceStatusItem (callbacks);
    setSize (wantedSide(), wantedSide());
    dock();
    setIconTooltip ("Tessaly Desktop");
    dockWatch.startTimer (500);
}

TrayIcon::~TrayIcon()
{
    dockWatch.stopTimer();
    removeStatusItem (std::move (statusItem));
}

int TrayIcon::wantedSide() const
{
    const auto* peer = getPeer();
    const auto scale = peer != nullptr ? peer->getPlatformScaleFactor() : 1.0;
    return juce::roundToInt (iconPoints * scale);
}

void TrayIcon::dock()
{
    // The window goes to the tray unmapped, and is shown once the tray holds it. A tray takes
    // a mapped window in by reparenting it, which unmaps it: the tray reads that as the icon
    // withdrawing and sizes it to nothing, one pixel wide (JUCE's setIconImage maps the window
    // right after its dock request, so it is not used). The window's _XEMBED_INFO (written by
    // JUCE when it made the window) asks the tray to map it.
    if (! isOnDesktop())
        addToDesktop (0);
    setVisible (false);
    // The tray reads the size hints when it takes the window in: they are in place before.
    keepSizeHints();
    undockedChecks = 0;
    dockedManager = 0;
    if (auto* display = xDisplay(); display != nullptr && getWindowHandle() != nullptr)
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        dockedManager = trayManager (display);
        if (dockedManager != 0)
            sendDockRequest (display, dockedManager, (::Window) (juce::pointer_sized_uint) getWindowHandle());
    }
}

bool TrayIcon::checkDock()
{
    auto* display = xDisplay();
    auto* window = getWindowHandle();
    if (display == nullptr || window == nullptr)
        return false;
    bool again = false, hintsLost = false, held = false;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        hintsLost = ! hasMinimumSize (display, (::Window) (juce::pointer_sized_uint) window);
        const auto manager = trayManager (display);
        if (manager == 0)
            dockedManager = 0;
        else if (manager != dockedManager)
            again = true; // a tray came, or another took the place of the one docked with
        else if (embedded (display, (::Window) (juce::pointer_sized_uint) window))
            held = true;
        else
            again = ++undockedChecks >= 2; // asked, but not taken in a second later
    }
    if (held)
    {
        undockedChecks = 0;
        if (! isVisible())
            setVisible (true); // inside the tray now: JUCE's map goes to the tray as a request
    }
    if (again)
        dock();
    else if (hintsLost)
        keepSizeHints();
    return again;
}

void TrayIcon::keepSizeHints()
{
    auto* display = xDisplay();
    auto* window = getWindowHandle();
    if (display == nullptr || window == nullptr)
        return;
    auto* x = juce::X11Symbols::getInstance();
    juce::XWindowSystemUtilities::ScopedXLock lock;
    // XEmbed trays size an icon from these; without them (JUCE writes size hints of its own
    // whenever it moves or sizes the window) a tray gives it one pixel.
    if (auto* hints = x->xAllocSizeHints())
    {
        hints->flags = PMinSize | PBaseSize;
        hints->min_width = hints->base_width = wantedSide();
        hints->min_height = hints->base_height = wantedSide();
        x->xSetWMNormalHints (display, (::Window) (juce::pointer_sized_uint) window, hints);
        x->xFree (hints);
    }
    x->xFlush (display);
}

void TrayIcon::resized()
{
    // JUCE writes its own size hints while it takes the size the tray gave: ours go after.
    juce::MessageManager::callAsync ([weak = juce::Component::SafePointer<TrayIcon> (this)] {
        if (weak != nullptr)
            weak->keepSizeHints();
    });
    repaint();
}

void TrayIcon::paint (juce::Graphics& g)
{
    // Drawn at the size the tray gave, centred: not the 18-point image stretched or clipped.
    const auto side = juce::jmin (getWidth(), getHeight());
    if (side <= 0)
        return;
    if (drawn.getWidth() != side)
        drawn = drawImage (side);
    g.drawImageAt (drawn, (getWidth() - side) / 2, (getHeight() - side) / 2);
}

void TrayIcon::replaceStatusItem (Callbacks c)
{
    auto older = std::move (statusItem);
    statusItem = createStatusItem (std::move (c));
    removeStatusItem (std::move (older));
}

juce::Image TrayIcon::drawImage (int side, juce::Colour colour)
{
    juce::Image image (juce::Image::ARGB, side, side, true);
    juce::Graphics g (image);
    g.addTransform (juce::AffineTransform::scale ((float) side / iconPoints));
    // Design units: the point (256, 212.5) lands on the icon's centre (9, 9).
    g.addTransform (juce::AffineTransform::scale (16.0f / 405.0f).translated (-451.0f / 405.0f, 49.0f / 81.0f));

    // The rim's opening is cut out of everything drawn: everything is drawn outside it.
    juce::Path outsideOpening;
    outsideOpening.addRectangle (-1000.0f, -1000.0f, 3000.0f, 3000.0f);
    outsideOpening.addEllipse (116.0f, 217.0f, 280.0f, 32.0f);
    outsideOpening.setUsingNonZeroWinding (false);
    g.reduceClipRegion (outsideOpening);
    g.setColour (colour);

    constexpr float bend = 32.0f / 3.0f;
    for (const float x : { 185.0f, 256.0f, 327.0f })
    {
        juce::Path wisp;
        wisp.startNewSubPath (x, 160.0f);
        wisp.cubicTo (x - bend, 140.0f, x - bend, 120.0f, x, 100.0f);
        wisp.cubicTo (x + bend, 236.0f / 3.0f, x + bend, 57.0f, x, 35.0f);
        g.strokePath (wisp, juce::PathStrokeType (30.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
    juce::Path bowl;
    bowl.startNewSubPath (86.0f, 235.0f);
    bowl.cubicTo (86.0f, 1025.0f / 3.0f, 428.0f / 3.0f, 1205.0f / 3.0f, 256.0f, 415.0f);
    bowl.cubicTo (1108.0f / 3.0f, 1205.0f / 3.0f, 426.0f, 1025.0f / 3.0f, 426.0f, 235.0f);
    bowl.closeSubPath();
    g.fillPath (bowl);
    g.fillEllipse (82.0f, 205.0f, 348.0f, 60.0f);
    return image;
}

std::vector<TrayIcon::MenuEntry> TrayIcon::menuEntries (const std::shared_ptr<VelkoVasqStatusMenuTarget>& target)
{
    target->menuNeedsUpdate();
    std::vector<MenuEntry> entries;
    entries.push_back ({ "Show Tessaly Desktop", false, false, [target] { target->showWindow(); } });
    entries.push_back ({ "Enabled", false, target->enabledItemOn, [target] { target->toggleEnabled(); } });
    entries.push_back ({ {}, true, false, {} });
    entries.push_back ({ "Quit", false, false, [target] { target->quitApp(); } });
    return entries;
}

juce::PopupMenu TrayIcon::buildMenu()
{
    juce::Process::makeForegroundProcess();
    juce::PopupMenu menu;
    for (auto& entry : menuEntries (statusItem->target))
    {
        if (entry.separator)
            menu.addSeparator();
        else
        {
            juce::PopupMenu::Item item (entry.title);
            item.setTicked (entry.ticked).setAction (std::move (entry.action));
            menu.addItem (std::move (item));
        }
    }
    return menu;
}

void TrayIcon::mouseDown (const juce::MouseEvent&)
{
    // Items tall enough for the look-and-feel's check mark.
    buildMenu().showMenuAsync (juce::PopupMenu::Options().withTargetComponent (this).withStandardItemHeight (menuItemHeight));
}

void TrayIcon::mouseDoubleClick (const juce::MouseEvent&)
{
    if (callbacks.onShow)
        callbacks.onShow();
}
} // namespace velko::vasq
