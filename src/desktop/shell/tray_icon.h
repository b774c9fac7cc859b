#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>

namespace velko::vasq
{
/** The four things the tray's menu does, each bound to the application object. */
struct TrayCallbacks
{
    std::function<void()> show;
    std::function<bool()> isEnabled;
    std::function<void (bool)> setEnabled;
    std::function<void()> quit;
};

/** Tessaly Desktop's tray item: a juce::SystemTrayIconComponent (on Linux an XEmbed icon in the
    desktop's system tray) whose click opens the menu "Show Tessaly Desktop", "Enabled", a
    separator and "Quit". The "Enabled" check mark has no state of its own: it is read from
    isEnabled each time the menu opens (a check mark when isEnabled is missing). The icon is
    drawn in code: three rising curves above a bowl with an open rim.

    Threads: the message thread only; the callbacks run there. Destroying it takes the item
    down. */
class TrayIcon final : public juce::SystemTrayIconComponent
{
public:
    static constexpr int showItem = 1, enabledItem = 2, quitItem = 3;
    static constexpr int iconSide = 22;
    static constexpr int menuItemHeight = 28;

    explicit TrayIcon (TrayCallbacks callbacks);
    ~TrayIcon() override;

    /** The menu as it is about to open. */
    juce::PopupMenu buildMenu() const;
    /** What choosing an item does (the menu's result). */
    void choose (int item);
    /** The icon's picture at a side of size pixels. */
    static juce::Image drawImage (int size);

    void mouseDown (const juce::MouseEvent&) override;

private:
    TrayCallbacks callbacks;
    JUCE_DECLARE_WEAK_REFERENCEABLE (TrayIcon)
};
} // namespace velko::vasq
