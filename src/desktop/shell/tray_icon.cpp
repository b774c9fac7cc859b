#include "desktop/shell/tray_icon.h"

namespace velko::vasq
{
TrayIcon::TrayIcon (TrayCallbacks c) : callbacks (std::move (c))
{
    // The tray sizes the item from the window's size when it docks it.
    setSize (iconSide, iconSide);
    const auto image = drawImage (iconSide);
    setIconImage (image, image);
    setIconTooltip ("Tessaly Desktop");
}

TrayIcon::~TrayIcon() = default;

juce::Image TrayIcon::drawImage (int size)
{
    juce::Image image (juce::Image::ARGB, size, size, true);
    juce::Graphics g (image);
    const float s = (float) size / 18.0f;
    g.addTransform (juce::AffineTransform::scale (s));
    g.setColour (juce::Colours::white);

    // Three rising curves.
    for (int i = 0; i < 3; ++i)
    {
        const float x = 4.5f + 4.5f * (float) i;
        juce::Path curve;
        curve.startNewSubPath (x, 8.0f);
        curve.cubicTo (x - 1.5f, 6.5f, x + 1.5f, 4.0f, x, 2.0f);
        g.strokePath (curve, juce::PathStrokeType (1.3f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
    // A filled bowl whose oval rim has its inner oval cut out.
    juce::Path bowl;
    bowl.startNewSubPath (1.5f, 11.0f);
    bowl.cubicTo (2.0f, 15.5f, 16.0f, 15.5f, 16.5f, 11.0f);
    bowl.closeSubPath();
    bowl.addEllipse (1.5f, 9.5f, 15.0f, 3.0f);
    juce::Path inner;
    inner.addEllipse (3.0f, 10.2f, 12.0f, 1.6f);
    bowl.addPath (inner);
    bowl.setUsingNonZeroWinding (false);
    g.fillPath (bowl);
    return image;
}

juce::PopupMenu TrayIcon::buildMenu() const
{
    juce::PopupMenu menu;
    menu.addItem (showItem, "Show Tessaly Desktop");
    menu.addItem (enabledItem, "Enabled", true, callbacks.isEnabled ? callbacks.isEnabled() : true);
    menu.addSeparator();
    menu.addItem (quitItem, "Quit");
    return menu;
}

void TrayIcon::choose (int item)
{
    switch (item)
    {
        case showItem:
            if (callbacks.show)
                callbacks.show();
            break;
        case enabledItem:
            if (callbacks.setEnabled)
                callbacks.setEnabled (! (callbacks.isEnabled ? callbacks.isEnabled() : false));
            break;
        case quitItem:
            if (callbacks.quit)
                callbacks.quit();
            break;
        default:
            break;
    }
}

void TrayIcon::mouseDown (const juce::MouseEvent&)
{
    juce::WeakReference<TrayIcon> self (this);
    // Items tall enough for the look-and-feel's check mark.
    const auto options = juce::PopupMenu::Options().withTargetComponent (this).withStandardItemHeight (menuItemHeight);
    buildMenu().showMenuAsync (options, [self] (int item) {
        if (auto* tray = self.get())
            tray->choose (item);
    });
}
} // namespace velko::vasq
