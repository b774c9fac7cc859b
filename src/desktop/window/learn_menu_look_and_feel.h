#pragma once

#include "common/ui/wizard_look_and_feel.h"
#include "desktop/window/view_tabs.h"

#include <cmath>
#include <utility>

namespace velko::vasq
{
/** The learn menu's look: the shared wizard look with a 15 pt menu font, a faint accent
    highlight and 40 px items; separators and ticked items stay the wizard look's.
    Message thread only (it draws the menu). */
class LearnMenuLookAndFeel final : public RezovErizo::Wizard::WizardLookAndFeel
{
public:
    LearnMenuLookAndFeel() : menuFont (juce::FontOptions (15.0f, juce::Font::plain)) {}
    ~LearnMenuLookAndFeel() override = default;

    void drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                            bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                            const juce::String& shortcutKeyText, const juce::Drawable* icon,
                            const juce::Colour* textColour) override
    {
        if (isSeparator || isTicked)
        {
            RezovErizo::Wizard::WizardLookAndFeel::drawPopupMenuItem (g, area, isSeparator, isActive, isHighlighted,
                                                                      isTicked, hasSubMenu, text, shortcutKeyText,
                                                                      icon, textColour);
            return;
        }
        auto colour = textColour != nullptr ? *textColour : (isActive ? palette::primaryText : palette::secondaryText);
        if (isActive && isHighlighted)
        {
            g.setColour (juce::Colour (0x140a84ff));
            g.fillRoundedRectangle (juce::Rectangle<int> (area.getX() + 3, area.getY() + 1, juce::jmax (0, area.getWidth() - 6),
                                                          juce::jmax (0, area.getHeight() - 2))
                                        .toFloat(),
                                    4.0f);
            colour = palette::primaryText;
        }
        g.setColour (colour);
        g.setFont (menuFont);
        g.drawFittedText (text, area.getX() + 16, area.getY(), juce::jmax (0, area.getWidth() - 32),
                          juce::jmax (0, area.getHeight()), juce::Justification::centredLeft, 1, 0.0f);
    }

    juce::Font getPopupMenuFont() override { return menuFont; }

    void getIdealPopupMenuItemSize (const juce::String& text, bool isSeparator, int standardMenuItemHeight,
                                    int& idealWidth, int& idealHeight) override
    {
        if (isSeparator)
        {
            idealWidth = 50;
            idealHeight = standardMenuItemHeight > 0 ? standardMenuItemHeight / 10 : 10;
            return;
        }
        idealHeight = 40;
        idealWidth = (int) std::ceil (juce::GlyphArrangement::getStringWidth (menuFont, text)) + 32;
    }

private:
    juce::Font menuFont;
};

/** The learn menu's first item for a MIDI state: "Last Touched (name)" and enabled when a
    control was touched, else "Last Touched (nothing yet)" and disabled. */
inline std::pair<juce::String, bool> lastTouchedItem (const juce::var& midiState)
{
    const auto touched = midiState.getProperty ("lastTouched", {});
    const auto target = touched.getProperty ("target", {}).toString();
    if (target.isEmpty())
        return { "Last Touched (nothing yet)", false };
    return { "Last Touched (" + touched.getProperty ("name", {}).toString() + ")", true };
}

/** The learn menu's second item. */
inline juce::String otherParamsItem() { return juce::String::fromUTF8 ("Other Params\xe2\x80\xa6"); }
} // namespace velko::vasq
