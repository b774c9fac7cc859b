#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>
#include <memory>
#include <vector>

namespace velko::vasq
{
struct NativeStatusItem;

/** The target the status item's menu sends its actions to. It holds a plain pointer to its
    status item's record (`actions`), which removeStatusItem clears: an action that reaches the
    target after that (from a menu still open, or a pop-up chosen after the tray went) does
    nothing. The target itself is shared by every menu that may still send to it.

    Threads: the message thread only. */
class VelkoVasqStatusMenuTarget
{
public:
    void showWindow();
    /** Switches to the negation of currentEnabled (false when that is empty); nothing, and
        nothing read, when onSetEnabled is empty. */
    void toggleEnabled();
    void quitApp();
    /** Before the menu opens: the "Enabled" entry is ticked unless currentEnabled answers false. */
    void menuNeedsUpdate();

    NativeStatusItem* actions = nullptr;
    bool enabledItemOn = true; // the state of the "Enabled" entry
};

/** Tessaly Desktop's tray item: a juce::SystemTrayIconComponent, which on Linux is an XEmbed
    icon in the desktop's system tray (_NET_SYSTEM_TRAY_S0; GNOME needs an extension for it).
    A press with any button opens the menu "Show Tessaly Desktop", "Enabled", a separator and
    "Quit"; a double click shows the window. The "Enabled" tick has no state of its own: it is
    read from currentEnabled each time the menu opens.

    The menu is a display-free model (menuEntries) over the tray's status item: the record of
    its own copy of the callbacks and the menu target. The pop-up's actions hold the target,
    never the tray, so choosing an entry after the tray was destroyed does nothing.

    The icon is drawn with juce::Path in one colour: three wisps over a bowl whose rim has its
    opening cut out (JUCE's Linux tray shows nothing without an image). It asks the tray for
    18 x 18 points (its window's minimum and base size hints, which JUCE's own bounds
    changes overwrite, so they are written again after each) and is drawn anew at whatever
    size the tray gives it. Its window goes to the tray unmapped (the tray maps it, as its
    _XEMBED_INFO asks) and is shown once the tray holds it: a tray that takes in a mapped
    window sees it unmapped by the reparenting and docks it one pixel wide. A tray that starts
    after the icon, is replaced, or lets a dock request go unanswered (it started just before)
    is met by the dock watch: twice a second it compares the tray's selection owner with the
    one docked with and sees whether the icon's window sits in a tray, and asks to dock again
    when not.

    Threads: the message thread only; the callbacks run there, synchronously in the action.
    The dock watch's timer runs there too; X calls are made under JUCE's X lock. */
class TrayIcon final : public juce::SystemTrayIconComponent
{
public:
    struct Callbacks
    {
        std::function<void()> onShow;
        std::function<bool()> currentEnabled; // empty counts as enabled
        std::function<void (bool)> onSetEnabled;
        std::function<void()> onQuit;
    };

    /** One entry of the menu: a separator, or a titled item with its tick and action. */
    struct MenuEntry
    {
        juce::String title;
        bool separator = false;
        bool ticked = false;
        std::function<void()> action;
    };

    static constexpr int menuItemHeight = 28;
    static constexpr float iconPoints = 18.0f;

    explicit TrayIcon (Callbacks callbacks);
    ~TrayIcon() override;

    /** The menu as it opens now: the target is asked to update the tick, and each action sends
        to the target. */
    static std::vector<MenuEntry> menuEntries (const std::shared_ptr<VelkoVasqStatusMenuTarget>& target);
    /** The pop-up menu built from menuEntries (after bringing the program to the front). */
    juce::PopupMenu buildMenu();

    /** The 18-point icon at side pixels (transparent where not drawn). */
    static juce::Image drawImage (int side, juce::Colour colour = juce::Colour (0xfff5f5f7));

    /** Replaces the status item by a new one made from these callbacks; the old one is taken
        down right after the new one is stored. */
    void replaceStatusItem (Callbacks callbacks);
    NativeStatusItem* getStatusItem() const noexcept { return statusItem.get(); }

    void mouseDown (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;

    /** The icon's side in pixels that it asks the tray for: 18 points on this display. */
    int wantedSide() const;
    /** The dock watch's check (see the class comment); true when it asked to dock again. */
    bool checkDock();

private:
    struct DockWatch final : juce::Timer
    {
        explicit DockWatch (TrayIcon& t) : tray (t) {}
        void timerCallback() override { tray.checkDock(); }
        TrayIcon& tray;
    };

    void dock();
    void keepSizeHints();

    Callbacks callbacks;
    std::unique_ptr<NativeStatusItem> statusItem;
    juce::Image drawn; // the icon at the size last painted
    unsigned long dockedManager = 0; // the tray window asked last; 0: none
    int undockedChecks = 0;
    DockWatch dockWatch { *this };

    JUCE_DECLARE_NON_COPYABLE (TrayIcon)
};

/** The status item's record: its own copy of the callbacks (the target reads these, not the
    tray's) and the menu target, valid until removeStatusItem. */
struct NativeStatusItem
{
    TrayIcon::Callbacks callbacks;
    std::shared_ptr<VelkoVasqStatusMenuTarget> target;
};

/** A status item for these callbacks with its target pointing back at it. */
std::unique_ptr<NativeStatusItem> createStatusItem (TrayIcon::Callbacks callbacks);
/** Takes the item down: the target is cut off (a late action does nothing), then the record
    and its callbacks are freed. */
void removeStatusItem (std::unique_ptr<NativeStatusItem> holder);

/** The process's one reopen slot: a copy of the application's show action, empty when none. */
std::function<void()>& reopenAction();
/** A request to reopen (the running instance asked again): with a visible window nothing
    happens; otherwise the stored show action runs when there is one. Always answers true. */
bool handleReopen (bool hasVisibleWindows);
} // namespace velko::vasq
