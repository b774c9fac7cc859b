#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace RezovErizo::Wizard
{
/** The dark look of the native widgets that the wizard and the desktop host still show
    around their embedded pages (window frames, popup menus, combo boxes, text editors,
    text buttons, scroll bars, table headers), matching the pages' own palette. The
    colour table is fixed at construction; the drawing below uses the palette directly
    except where a component's own colour is read (button face, editor and combo-box
    backgrounds).

    One instance is created before any window exists and installed as the default
    look-and-feel; it must outlive every component that uses it.

    Threads: the message thread only, like all JUCE drawing. Nothing changes after
    construction. */
class WizardLookAndFeel : public juce::LookAndFeel_V4
{
public:
    WizardLookAndFeel();
    ~WizardLookAndFeel() override;

    void drawScrollbar (juce::Graphics&, juce::ScrollBar&, int x, int y, int width, int height,
                        bool isScrollbarVertical, int thumbStartPosition, int thumbSize,
                        bool isMouseOver, bool isMouseDown) override;
    int getDefaultScrollbarWidth() override;

    void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                               bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;

    void fillTextEditorBackground (juce::Graphics&, int width, int height, juce::TextEditor&) override;
    void drawTextEditorOutline (juce::Graphics&, int width, int height, juce::TextEditor&) override;

    void drawPopupMenuBackground (juce::Graphics&, int width, int height) override;
    void drawPopupMenuItem (juce::Graphics&, const juce::Rectangle<int>& area, bool isSeparator,
                            bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                            const juce::String& text, const juce::String& shortcutKeyText,
                            const juce::Drawable* icon, const juce::Colour* textColour) override;
    juce::Font getPopupMenuFont() override;

    void drawComboBox (juce::Graphics&, int width, int height, bool isButtonDown, int buttonX,
                       int buttonY, int buttonW, int buttonH, juce::ComboBox&) override;
    juce::Font getComboBoxFont (juce::ComboBox&) override;
    void positionComboBoxText (juce::ComboBox&, juce::Label&) override;

    void drawTableHeaderBackground (juce::Graphics&, juce::TableHeaderComponent&) override;
    void drawTableHeaderColumn (juce::Graphics&, juce::TableHeaderComponent&,
                                const juce::String& columnName, int columnId, int width, int height,
                                bool isMouseOver, bool isMouseDown, int columnFlags) override;

private:
    const juce::Font headerFont;
    const juce::Font popupMenuFont;
    const juce::Font comboBoxFont;
    const juce::Font textButtonFont;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WizardLookAndFeel)
};
} // namespace RezovErizo::Wizard
