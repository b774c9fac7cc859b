#include "desktop/shell/tray_icon.h"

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
TrayIcon::TrayIcon (Callbacks c) : callbacks (std::move (c))
{
    replaceStatusItem (callbacks);
    // The tray sizes the item from the window's size when it docks it.
    setSize (iconSide, iconSide);
    const auto image = drawImage (iconSide);
    setIconImage (image, image);
    setIconTooltip ("Tessaly Desktop");
}

TrayIcon::~TrayIcon()
{
    removeStatusItem (std::move (statusItem));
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
