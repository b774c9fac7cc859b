/*
 * Paints flat, rounded versions of JUCE's stock widgets from the constants below. The constructor
 * files the palette under JUCE's colour ids, for JUCE's own drawing code and the findColour calls
 * here to read back; the other drawing takes the constants straight. JUCE calls the overrides
 * while it paints or lays out a component, and they keep nothing between calls, sharing only the
 * four fonts made at construction. Sizes reduced by a margin pass through shrunk, so a tiny
 * component yields an empty shape instead of a negative one.
 */
#include "common/ui/wizard_look_and_feel.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
namespace
{
// The pages' palette.
const juce::Colour windowColour { 0xff1c1c1e };
const juce::Colour surfaceColour { 0xff2c2c2e };
const juce::Colour borderColour { 0xff38383a };
const juce::Colour secondaryTextColour { 0xff98989d };
const juce::Colour primaryTextColour { 0xfff5f5f7 };
const juce::Colour accentColour { 0xff0a84ff };

// The accent's RGB at alpha 0x14 (20 of 255, about 8 %), so the menu surface shows through the
// highlight.
const juce::Colour menuHighlightColour { 0x140a84ff };

// A face whose colour is (nearly) transparent is a borderless button: it shows only a
// faint accent tint while hovered or pressed.
constexpr juce::uint8 borderlessAlphaLimit = 9;
// 89 of 255, about 35 % opaque.
constexpr juce::uint8 disabledAlpha = 0x59;

// Sizes that shrink below zero are drawn as empty.
int shrunk (int size, int by)
{
    // A 100-pixel width less 28 gives 72; a 20-pixel width less 28 gives 0, not -8.
    return std::max (0, size - by);
}

// Colour and font come from the graphics context, so callers set both first. Text too long for the
// area is squeezed and then cut with an ellipsis, as the limit is one line.
void drawFittedLine (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> area)
{
    g.drawFittedText (text, area, juce::Justification::centredLeft, 1);
}

void drawRoundedOutline (juce::Graphics& g, int width, int height, bool focused)
{
    g.setColour (focused ? accentColour : borderColour);
    // A stroke is centred on its path, so the half-pixel inset makes the 1-pixel border fill the
    // outermost pixels exactly: at width 100 the path runs from 0.5 to 99.5. The 1.5-pixel focus
    // stroke reaches a quarter pixel further out.
    g.drawRoundedRectangle (0.5f, 0.5f, (float) shrunk (width, 1), (float) shrunk (height, 1), 6.0f, focused ? 1.5f : 1.0f);
}
} // namespace

WizardLookAndFeel::WizardLookAndFeel()
    : headerFont (juce::FontOptions (12.0f, juce::Font::bold)),
      popupMenuFont (juce::FontOptions (14.0f, juce::Font::plain)),
      comboBoxFont (juce::FontOptions (14.0f, juce::Font::plain)),
      textButtonFont (juce::FontOptions (15.0f, juce::Font::plain))
{
    setColour (juce::ResizableWindow::backgroundColourId, windowColour);
    setColour (juce::TextButton::buttonColourId, primaryTextColour);
    // Dark text on the light face; the on and off colours are equal, so toggling a button leaves
    // its text alone.
    setColour (juce::TextButton::textColourOffId, windowColour);
    setColour (juce::TextButton::textColourOnId, windowColour);
    setColour (juce::ComboBox::backgroundColourId, surfaceColour);
    setColour (juce::ComboBox::textColourId, primaryTextColour);
    setColour (juce::ComboBox::outlineColourId, borderColour);
    setColour (juce::ComboBox::arrowColourId, secondaryTextColour);
    setColour (juce::TextEditor::backgroundColourId, surfaceColour);
    setColour (juce::TextEditor::textColourId, primaryTextColour);
    setColour (juce::TextEditor::outlineColourId, borderColour);
    setColour (juce::TextEditor::highlightColourId, juce::Colour (0x330a84ff));
    setColour (juce::ListBox::backgroundColourId, windowColour);
    setColour (juce::ListBox::outlineColourId, juce::Colours::transparentBlack);
    setColour (juce::TableHeaderComponent::backgroundColourId, surfaceColour);
    setColour (juce::TableHeaderComponent::textColourId, secondaryTextColour);
    setColour (juce::TableHeaderComponent::outlineColourId, borderColour);
    setColour (juce::PopupMenu::backgroundColourId, surfaceColour);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, menuHighlightColour);
    setColour (juce::PopupMenu::highlightedTextColourId, primaryTextColour);
    setColour (juce::PopupMenu::textColourId, primaryTextColour);
    setColour (juce::Label::textColourId, primaryTextColour);
    setColour (juce::ScrollBar::thumbColourId, juce::Colour (0x4098989d));
    setColour (juce::ScrollBar::trackColourId, juce::Colours::transparentBlack);
}

WizardLookAndFeel::~WizardLookAndFeel() = default;

// The pressed state is tested first because a pressed thumb is usually hovered as well.
// thumbStartPosition already counts from the component's origin, so x or y is added only across
// the bar, never along it.
void WizardLookAndFeel::drawScrollbar (juce::Graphics& g, juce::ScrollBar&, int x, int y, int width, int height,
                                       bool isScrollbarVertical, int thumbStartPosition, int thumbSize,
                                       bool isMouseOver, bool isMouseDown)
{
    // The thumb alone, as the pages' overlay scroll bars: no track, no buttons.
    g.setColour (juce::Colour (isMouseDown ? 0x8098989du : isMouseOver ? 0x5998989du
                                                                       : 0x2e98989du));
    if (isScrollbarVertical)
    {
        // One pixel stays free on either side, and a radius of half the thickness rounds the ends
        // fully: the default width of 8 gives a thumb 6 thick with radius 3.
        const auto thickness = (float) shrunk (width, 2);
        g.fillRoundedRectangle ((float) (x + 1), (float) thumbStartPosition, thickness, (float) thumbSize,
                                thickness * 0.5f);
    }
    else
    {
        const auto thickness = (float) shrunk (height, 2);
        g.fillRoundedRectangle ((float) thumbStartPosition, (float) (y + 1), (float) thumbSize, thickness,
                                thickness * 0.5f);
    }
}

int WizardLookAndFeel::getDefaultScrollbarWidth()
{
    return 8;
}

void WizardLookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button,
                                              const juce::Colour& backgroundColour,
                                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    juce::Colour face;
    // An alpha of 9 still counts as borderless and 10 as a filled face. A borderless button at
    // rest returns without painting, so whatever lies behind it stays visible.
    if (backgroundColour.getAlpha() > borderlessAlphaLimit)
    {
        // The order decides: disabled beats pressed, and pressed beats hovered. withAlpha replaces
        // the face's own alpha instead of scaling it.
        if (! button.isEnabled())
            face = backgroundColour.withAlpha (disabledAlpha);
        else if (shouldDrawButtonAsDown)
            face = backgroundColour.darker (0.15f);
        else if (shouldDrawButtonAsHighlighted)
            face = backgroundColour.brighter (0.06f);
        else
            face = backgroundColour;
    }
    else if (shouldDrawButtonAsDown)
        face = juce::Colour (0x1f0a84ffu);
    else if (shouldDrawButtonAsHighlighted)
        face = juce::Colour (0x0f0a84ffu);
    else
        return;

    g.setColour (face);
    g.fillRoundedRectangle (button.getLocalBounds().toFloat(), 8.0f);
}

juce::Font WizardLookAndFeel::getTextButtonFont (juce::TextButton&, int)
{
    return textButtonFont;
}

void WizardLookAndFeel::fillTextEditorBackground (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // With false, parent components are not asked: the editor's own colour wins, then the one its
    // look-and-feel holds.
    g.setColour (editor.findColour (juce::TextEditor::backgroundColourId, false));
    // The radius matches drawRoundedOutline's 6, so the fill does not show outside the border's
    // corners.
    g.fillRoundedRectangle (0.0f, 0.0f, (float) width, (float) height, 6.0f);
}

void WizardLookAndFeel::drawTextEditorOutline (juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // Passing true also counts focus held by a child of the editor. A disabled editor keeps the
    // plain border even if it has focus.
    drawRoundedOutline (g, width, height, editor.hasKeyboardFocus (true) && editor.isEnabled());
}

void WizardLookAndFeel::drawPopupMenuBackground (juce::Graphics& g, int width, int height)
{
    // The given size, not the whole clip: a caller may draw the menu into a larger image.
    g.setColour (surfaceColour);
    g.fillRect (0, 0, width, height);
    g.setColour (juce::Colour (0x6638383au));
    // drawRect keeps its line inside the given size; coming after the fill, the translucent border
    // blends with the surface.
    g.drawRect (0, 0, width, height, 1);
}

void WizardLookAndFeel::drawPopupMenuItem (juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                                           bool isActive, bool isHighlighted, bool isTicked, bool,
                                           const juce::String& text, const juce::String&, const juce::Drawable*,
                                           const juce::Colour* textColour)
{
    const auto x = area.getX();
    const auto y = area.getY();
    const auto width = area.getWidth();
    const auto height = area.getHeight();

    // A separator is a 1-pixel line at half height, inset 8 pixels at both ends, and it ignores
    // text and state.
    if (isSeparator)
    {
        g.setColour (juce::Colour (0x8038383au));
        g.fillRect (x + 8, y + height / 2, shrunk (width, 16), 1);
        return;
    }

    // A colour set on the item wins even when the item is inactive; the grey applies only to
    // inactive items without one.
    auto colour = textColour != nullptr ? *textColour : isActive ? primaryTextColour
                                                                 : secondaryTextColour;
    if (isActive && isHighlighted)
    {
        g.setColour (menuHighlightColour);
        g.fillRoundedRectangle ((float) (x + 3), (float) (y + 1), (float) shrunk (width, 6), (float) shrunk (height, 2),
                                4.0f);
        // On the highlight an item's own colour would be hard to read.
        colour = primaryTextColour;
    }

    g.setColour (colour);
    g.setFont (popupMenuFont);
    // 14 pixels are kept free on both sides: an item 200 wide leaves 172 for text, or 148 when it
    // is ticked and 24 high.
    juce::Rectangle<int> textArea (x + 14, y, shrunk (width, 28), height);
    if (! isTicked)
    {
        drawFittedLine (g, text, textArea);
        return;
    }

    // The tick sits in a square at the item's right end; the text stops before it.
    drawFittedLine (g, text, textArea.withWidth (shrunk (textArea.getWidth(), height)));

    // For an item 200 x 24 at the origin, side is 24, s and h9 are 6, left is 185 and top is 9, so
    // the tick runs (185, 12), (187.1, 15), (191, 9). At a height of 18 or less both extents are 0
    // and the three points coincide.
    const auto side = std::min (width, height);
    const auto s = (float) shrunk (side, 18);
    const auto h9 = (float) shrunk (height, 18);
    const auto left = (float) (x + width - side + 9);
    const auto top = (float) (y + 9);
    juce::Path tick;
    tick.startNewSubPath (left, top + 0.5f * h9);
    tick.lineTo (left + 0.35f * s, top + h9);
    tick.lineTo (left + s, top);
    g.setColour (accentColour);
    g.strokePath (tick, juce::PathStrokeType (2.0f));
}

juce::Font WizardLookAndFeel::getPopupMenuFont()
{
    return popupMenuFont;
}

void WizardLookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool, int buttonX, int buttonY,
                                      int buttonW, int buttonH, juce::ComboBox& box)
{
    g.setColour (box.findColour (juce::ComboBox::backgroundColourId, false));
    g.fillRoundedRectangle (0.0f, 0.0f, (float) width, (float) height, 6.0f);
    // Only focus on the box itself counts here, not focus inside its label.
    drawRoundedOutline (g, width, height, box.hasKeyboardFocus (false));

    // A button area smaller than 16 x 16 keeps the chevron 8 pixels in from its corner.
    const auto centreX = (float) (buttonX + 8) + std::max (0.0f, (float) (buttonW - 16) * 0.5f);
    // A button area 30 high puts the centre 8 + 7 = 15 pixels down, its middle; one 10 high would
    // give -3, which is raised to 0, so the centre stays at 8.
    const auto centreY = (float) (buttonY + 8) + std::max (0.0f, (float) (buttonH - 16) * 0.5f);
    juce::Path chevron;
    chevron.startNewSubPath (centreX - 4.0f, centreY - 2.0f);
    chevron.lineTo (centreX, centreY + 2.0f);
    chevron.lineTo (centreX + 4.0f, centreY - 2.0f);
    g.setColour (secondaryTextColour);
    g.strokePath (chevron, juce::PathStrokeType (1.5f));
}

juce::Font WizardLookAndFeel::getComboBoxFont (juce::ComboBox&)
{
    return comboBoxFont;
}

void WizardLookAndFeel::positionComboBoxText (juce::ComboBox& box, juce::Label& label)
{
    // JUCE hands drawComboBox the space right of this label as the button area, so these numbers
    // also place the chevron. In a box 120 wide the label spans 10 to 102, leaving 18 pixels and a
    // chevron centred at 111.
    label.setBounds (10, 0, shrunk (box.getWidth(), 28), box.getHeight());
    label.setFont (getComboBoxFont (box)); // an equal font leaves the label as it is
}

void WizardLookAndFeel::drawTableHeaderBackground (juce::Graphics& g, juce::TableHeaderComponent& header)
{
    const auto width = header.getWidth();
    const auto height = header.getHeight();
    g.setColour (surfaceColour);
    g.fillRect (0, 0, width, height);
    g.setColour (juce::Colour (0x9938383au));
    // The bottom pixel row, drawn over the fill as a translucent dividing line.
    g.fillRect (0, height - 1, width, 1);
}

void WizardLookAndFeel::drawTableHeaderColumn (juce::Graphics& g, juce::TableHeaderComponent&,
                                               const juce::String& columnName, int, int width, int height,
                                               bool isMouseOver, bool, int)
{
    // JUCE moves the origin to the column before this call, so 0 is the column's left edge. The
    // tint is about 4 % opaque and lets the header background through.
    if (isMouseOver)
    {
        g.setColour (juce::Colour (0x0a0a84ffu));
        g.fillRect (0, 0, width, height);
    }
    g.setColour (secondaryTextColour);
    g.setFont (headerFont);
    // Capitals are made only for drawing; the column keeps its name. A column 20 pixels wide or
    // less has no room left and shows no text.
    drawFittedLine (g, columnName.toUpperCase(), { 10, 0, shrunk (width, 20), height });
}
} // namespace RezovErizo::Wizard
