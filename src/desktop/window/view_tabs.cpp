/*
 * Draws and drives a strip of selectable tabs and a separate button with a chevron, both on
 * palette colours and one easing step. Mouse, keys and accessibility presses on the tabs meet in
 * setCurrentTab, which updates the index, moves the focus stop, starts the timer and then notifies
 * listeners. The timer callbacks ease the hover and selection amounts that paint turns into
 * opacity, and stop once the targets are reached. Mouse hits are worked out by the strip itself,
 * while its child items carry focus and accessibility. The button reports through onClick and
 * keeps no selection.
 */
#include "desktop/window/view_tabs.h"

#include <cmath>

namespace velko::vasq
{
namespace palette
{
juce::Colour accentAt (float alpha)
{
    // The cast picks withAlpha's byte overload rather than the float one. The hover alpha 0.06
    // gives 15.3, so 15; the pressed alpha 0.12 gives 30.6, so 31.
    const auto byte = juce::jlimit (0, 255, juce::roundToInt (alpha * 255.0f));
    return accent.withAlpha ((juce::uint8) byte);
}

bool settle (float& value, float target)
{
    // From 0 to 1 the value runs 0.25, 0.4375, 0.578 and so on, and the snap comes on the 17th
    // step, about 270 ms at a 16 ms period. The snap yields the exact target and the true result
    // that lets callers stop their timers.
    value += (target - value) * 0.25f;
    if (std::abs (target - value) < 0.01f)
    {
        value = target;
        return true;
    }
    return false;
}
} // namespace palette

namespace
{
bool noModifiers (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    return ! (mods.isShiftDown() || mods.isCtrlDown() || mods.isAltDown() || mods.isCommandDown());
}

juce::Font plainFont() { return juce::Font (juce::FontOptions (15.0f, juce::Font::plain)); }

int measuredWidth (const juce::Font& font, const juce::String& text)
{
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText (font, text, 0.0f, 0.0f);
    // Rounded up so that the pixel width is never narrower than the text; -1 takes in the glyphs
    // to the end, and true counts whitespace.
    return (int) std::ceil (glyphs.getBoundingBox (0, -1, true).getWidth());
}
} // namespace

//==============================================================================
/** An invisible focus and accessibility carrier for one tab; the strip handles the mouse. */
class ViewTabs::TabItem final : public juce::Component
{
public:
    TabItem (ViewTabs& stripToUse, int indexToUse) : strip (stripToUse), index (indexToUse) {}
    ~TabItem() override = default;

    void focusGained (FocusChangeType cause) override
    {
        // Focus that arrives by another route leaves the flag as it was: the strip's keyPressed
        // sets it before moving focus, and a mouse selection clears it.
        if (cause == focusChangedByTabKey)
            strip.keyboardFocusVisible = true;
        strip.repaint();
    }
    // The ring flag stays set; the repaint is enough, because paint also asks whether the item has
    // focus.
    void focusLost (FocusChangeType) override { strip.repaint(); }

    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override
    {
        class Handler final : public juce::AccessibilityHandler
        {
        public:
            // The handler keeps a reference to its item, and a press selects the tab with focus,
            // just as the arrow keys do.
            explicit Handler (TabItem& itemToUse)
                : juce::AccessibilityHandler (itemToUse, juce::AccessibilityRole::radioButton,
                                              juce::AccessibilityActions().addAction (
                                                  juce::AccessibilityActionType::press,
                                                  [&itemToUse] { itemToUse.strip.setCurrentTab (itemToUse.index, true); })),
                  item (itemToUse)
            {
            }
            juce::AccessibleState getCurrentState() const override
            {
                // Checked is worked out from the strip's index on each query, so there is no
                // second copy to keep in step.
                auto state = juce::AccessibilityHandler::getCurrentState().withCheckable();
                return item.index == item.strip.currentIndex ? state.withChecked() : state;
            }

        private:
            TabItem& item;
        };
        return std::make_unique<Handler> (*this);
    }

    ViewTabs& strip;
    const int index;
};

//==============================================================================
ViewTabs::ViewTabs (const juce::StringArray& labelsToUse) : labels (labelsToUse), font (plainFont())
{
    // The 32 is 16 pixels of padding on each side of the label; paint insets the underline by the
    // same 16.
    for (const auto& label : labels)
        widths.push_back (measuredWidth (font, label) + 32);
    // The amounts start at 0 to match currentIndex -1: no tab is selected until setCurrentTab is
    // called.
    selectAmount.assign ((size_t) labels.size(), 0.0f);
    hoverAmount.assign ((size_t) labels.size(), 0.0f);
    for (int i = 0; i < labels.size(); ++i)
    {
        auto item = std::make_unique<TabItem> (*this, i);
        item->setTitle (labels[i]);
        // Clicks fall through to the strip, whose mouse handlers do the hit testing.
        item->setInterceptsMouseClicks (false, false);
        // The first item is the focus stop while nothing is selected; setCurrentTab moves the stop
        // later.
        item->setWantsKeyboardFocus (i == 0);
        addAndMakeVisible (*item);
        items.push_back (std::move (item));
    }
    setTitle ("View tabs");
    setWantsKeyboardFocus (false);
    setMouseClickGrabsKeyboardFocus (false);
}

ViewTabs::~ViewTabs()
{
    stopTimer();
    // Items refer back to the strip, so they are destroyed here while its other members are still
    // alive.
    while (! items.empty())
        items.pop_back();
}

// The index is not checked; it must lie between 0 and getNumTabs() - 1.
juce::Component* ViewTabs::getItem (int index) const { return items[(size_t) index].get(); }

int ViewTabs::tabX (int index) const
{
    // The first tab starts at 32 and tabs are 8 apart: widths 60 and 70 put the tabs at 32 and
    // 100.
    int x = 32;
    for (int i = 0; i < index; ++i)
        x += widths[(size_t) i] + 8;
    return x;
}

int ViewTabs::tabAt (juce::Point<int> p) const
{
    for (int i = 0; i < labels.size(); ++i)
    {
        const auto x = tabX (i);
        // The ranges are half-open, and the 8-pixel gaps belong to no tab. A tab at 32 with width
        // 60 takes x from 32 to 91, and 92 to 99 gives -1.
        if (p.x >= x && p.x < x + widths[(size_t) i] && p.y >= 0 && p.y < getHeight() - 1)
            return i;
    }
    return -1;
}

void ViewTabs::mouseMove (const juce::MouseEvent& e)
{
    const auto over = tabAt (e.getPosition());
    if (over != hoveredIndex)
    {
        // The timer starts on a change of tab alone; its callback then fades the old tab out and
        // the new one in together.
        hoveredIndex = over;
        startTimer (palette::animationPeriodMs);
    }
}

void ViewTabs::mouseExit (const juce::MouseEvent&)
{
    if (hoveredIndex != -1)
    {
        hoveredIndex = -1;
        startTimer (palette::animationPeriodMs);
    }
}

void ViewTabs::mouseDown (const juce::MouseEvent& e)
{
    // A press just records the tab; selection waits for the release.
    pressedIndex = tabAt (e.getPosition());
    repaint();
}

void ViewTabs::mouseUp (const juce::MouseEvent& e)
{
    const auto over = tabAt (e.getPosition());
    // The release must land on the pressed tab, so dragging off cancels. The test for 0 or more is
    // needed because a press and release both off the tabs would match as -1.
    if (over >= 0 && over == pressedIndex)
    {
        keyboardFocusVisible = false;
        setCurrentTab (over, false);
    }
    pressedIndex = -1;
    repaint();
}

void ViewTabs::paint (juce::Graphics& g)
{
    const auto hb = getHeight() - 1;
    g.fillAll (palette::background);
    g.setColour (palette::divider);
    g.fillRect (0, getHeight() - 1, getWidth(), 1);
    g.setFont (font);
    for (int i = 0; i < labels.size(); ++i)
    {
        const auto x = tabX (i);
        const auto w = widths[(size_t) i];
        // A pressed tab doubles its hover tint, still scaled by how far the hover fade has come.
        const auto hoverAlpha = hoverAmount[(size_t) i] * (i == pressedIndex ? 0.12f : 0.06f);
        if (hoverAlpha > 0.0f)
        {
            g.setColour (palette::accentAt (hoverAlpha));
            g.fillRoundedRectangle (juce::Rectangle<int> (x, 8, w, juce::jmax (hb - 16, 0)).toFloat(), 8.0f);
        }
        const auto s = selectAmount[(size_t) i];
        g.setColour (palette::secondaryText.interpolatedWith (palette::primaryText, s));
        g.drawText (labels[i], x, 0, w, hb, juce::Justification::centred, false);
        if (s > 0.0f)
        {
            g.setColour (palette::accentAt (s));
            // The bar is as wide as the measured label and sits directly on the divider: two rows
            // from height - 3, with the divider at height - 1.
            g.fillRoundedRectangle (juce::Rectangle<int> (x + 16, getHeight() - 3, w - 32, 2).toFloat(), 1.0f);
        }
        // The ring needs keyboard use and real focus on the current item, so it disappears when
        // focus moves elsewhere. Its one-pixel inset keeps the 2-pixel stroke inside the tab.
        if (i == currentIndex && keyboardFocusVisible && items[(size_t) i]->hasKeyboardFocus (false))
        {
            g.setColour (palette::accent);
            g.drawRoundedRectangle (juce::Rectangle<int> (x + 1, 9, juce::jmax (w - 2, 0), juce::jmax (hb - 18, 0)).toFloat(),
                                    8.0f, 2.0f);
        }
    }
}

// Items do not handle keys, so a key pressed on a focused item travels up to the strip here.
// Returning false passes it on; the empty check also keeps the modulo below from dividing by zero.
bool ViewTabs::keyPressed (const juce::KeyPress& key)
{
    if (! noModifiers (key) || labels.isEmpty())
        return false;
    const auto n = labels.size();
    // With no selection, movement counts from tab 0. Of three tabs, Left from 0 gives (0 + 3 - 1)
    // % 3 = 2, and Right from 2 wraps to 0.
    const auto c = juce::jmax (currentIndex, 0);
    int next = -1;
    if (key.getKeyCode() == juce::KeyPress::leftKey)
        next = (c + n - 1) % n;
    else if (key.getKeyCode() == juce::KeyPress::rightKey)
        next = (c + 1) % n;
    else if (key.getKeyCode() == juce::KeyPress::homeKey)
        next = 0;
    else if (key.getKeyCode() == juce::KeyPress::endKey)
        next = n - 1;
    if (next < 0)
        return false;
    keyboardFocusVisible = true;
    setCurrentTab (next, true);
    // Needed when the key leads to the tab already selected, such as Home on the first:
    // setCurrentTab returns early, yet the ring must appear.
    repaint();
    return true;
}

void ViewTabs::resized()
{
    // Item bounds match the areas tabAt accepts, divider row excluded, so assistive tools see the
    // tabs where the mouse finds them.
    for (int i = 0; i < labels.size(); ++i)
        items[(size_t) i]->setBounds (tabX (i), 0, widths[(size_t) i], getHeight() - 1);
}

std::unique_ptr<juce::AccessibilityHandler> ViewTabs::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler> (*this, juce::AccessibilityRole::group);
}

void ViewTabs::setCurrentTab (int index, bool moveFocus)
{
    if (labels.isEmpty())
        return;
    // Out-of-range indices are clamped, so 9 with three tabs selects 2. Choosing the current tab
    // again does nothing, and onChange is not called.
    index = juce::jlimit (0, labels.size() - 1, index);
    if (index == currentIndex)
        return;
    // The index is stored first because the focus, painting and accessibility code reached below
    // reads it.
    currentIndex = index;
    const auto focusStop = juce::jmax (currentIndex, 0);
    // The new item must accept focus before grabKeyboardFocus is called on it; refusing it on the
    // others keeps the strip a single stop.
    for (int i = 0; i < labels.size(); ++i)
        items[(size_t) i]->setWantsKeyboardFocus (i == focusStop);
    if (moveFocus)
        items[(size_t) focusStop]->grabKeyboardFocus();
    startTimer (palette::animationPeriodMs);
    repaint();
    // Both the old and the new tab change their checked state, so the event goes to the whole set.
    for (auto& item : items)
    {
        if (onAccessibilityValueChanged)
            onAccessibilityValueChanged (*item);
        else if (auto* handler = item->getAccessibilityHandler())
            handler->notifyAccessibilityEvent (juce::AccessibilityEvent::valueChanged);
    }
    // Runs last, with the clamped index, once the strip's own state is up to date. Calls from code
    // trigger it as well as user input.
    if (onChange)
        onChange (index);
}

void ViewTabs::timerCallback()
{
    bool settled = true;
    for (int i = 0; i < labels.size(); ++i)
    {
        // settle stands to the left of && so that it still runs after an earlier amount reported
        // false; the other way round, later tabs would freeze until earlier ones finished.
        settled = palette::settle (selectAmount[(size_t) i], i == currentIndex ? 1.0f : 0.0f) && settled;
        settled = palette::settle (hoverAmount[(size_t) i], i == hoveredIndex ? 1.0f : 0.0f) && settled;
    }
    repaint();
    if (settled)
        stopTimer();
}

//==============================================================================
LearnButton::LearnButton() : font (plainFont())
{
    textWidth = (int) std::ceil (juce::GlyphArrangement::getStringWidth (font, "Learn"));
    setTitle ("Learn");
    setHelpText ("MIDI learn");
    setWantsKeyboardFocus (true);
    // Tab can reach the button, but clicking it leaves focus where it was.
    setMouseClickGrabsKeyboardFocus (false);
}

LearnButton::~LearnButton() { stopTimer(); }

void LearnButton::mouseEnter (const juce::MouseEvent&)
{
    // A disabled button never becomes hovered, so no tint fades in.
    const auto now = isEnabled();
    if (now != hovered)
    {
        hovered = now;
        startTimer (palette::animationPeriodMs);
    }
}

void LearnButton::mouseExit (const juce::MouseEvent&)
{
    if (hovered)
    {
        hovered = false;
        startTimer (palette::animationPeriodMs);
    }
}

void LearnButton::mouseDown (const juce::MouseEvent&)
{
    if (! isEnabled())
        return;
    pressed = true;
    repaint();
}

void LearnButton::mouseUp (const juce::MouseEvent& e)
{
    // Not pressed here means the press came while disabled, or disabling cancelled it; neither may
    // click.
    if (! pressed)
    {
        repaint();
        return;
    }
    pressed = false;
    repaint();
    const auto p = e.getPosition();
    // The release is delivered here even when the pointer has left the button, so the bounds
    // decide whether it counts as a click.
    if (p.x >= 0 && p.x < getWidth() && p.y >= 0 && p.y < getHeight())
    {
        keyboardFocusVisible = false;
        if (isEnabled() && onClick)
            onClick (false);
    }
}

void LearnButton::enablementChanged()
{
    const auto enabled = isEnabled();
    setAlpha (enabled ? 1.0f : palette::disabledAlpha);
    // Disabling in mid-press drops the press, so the later release does nothing, and any hover
    // tint fades out.
    if (! enabled)
    {
        pressed = false;
        if (hovered)
        {
            hovered = false;
            startTimer (palette::animationPeriodMs);
        }
    }
    repaint();
}

void LearnButton::paint (juce::Graphics& g)
{
    const auto w = getWidth(), h = getHeight();
    const auto a = hoverAmount * (pressed ? 0.12f : 0.06f);
    if (a > 0.0f)
    {
        g.setColour (palette::accentAt (a));
        g.fillRoundedRectangle (juce::Rectangle<int> (0, 8, w, juce::jmax (h - 16, 0)).toFloat(), 8.0f);
    }
    g.setColour (palette::accent);
    g.setFont (font);
    g.drawText ("Learn", 16, 0, textWidth, h, juce::Justification::centredLeft, false);
    juce::Path chevron;
    const auto mid = (float) h / 2.0f;
    // The text ends at textWidth + 16, and the chevron starts 6 pixels further on. For text width
    // 40 and height 48 its points are (62, 22.5), (65, 25.5) and (68, 22.5).
    chevron.startNewSubPath ((float) textWidth + 22.0f, mid - 1.5f);
    chevron.lineTo ((float) textWidth + 25.0f, mid + 1.5f);
    chevron.lineTo ((float) textWidth + 28.0f, mid - 1.5f);
    g.strokePath (chevron, juce::PathStrokeType (1.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    if (keyboardFocusVisible && hasKeyboardFocus (false))
        g.drawRoundedRectangle (juce::Rectangle<int> (1, 9, juce::jmax (w - 2, 0), juce::jmax (h - 18, 0)).toFloat(), 8.0f,
                                2.0f);
}

bool LearnButton::keyPressed (const juce::KeyPress& key)
{
    const auto code = key.getKeyCode();
    if (! noModifiers (key)
        || (code != juce::KeyPress::returnKey && code != juce::KeyPress::spaceKey && code != juce::KeyPress::downKey))
        return false;
    // Set even when disabled, since the key is consumed either way; only the callback depends on
    // enablement.
    keyboardFocusVisible = true;
    repaint();
    if (isEnabled() && onClick)
        onClick (true);
    return true;
}

void LearnButton::focusGained (FocusChangeType cause)
{
    // Unlike the tab items, focus given from code also shows the ring; a mouse click is the one
    // cause that hides it.
    keyboardFocusVisible = cause != focusChangedByMouseClick;
    repaint();
}

void LearnButton::focusLost (FocusChangeType)
{
    keyboardFocusVisible = false;
    repaint();
}

std::unique_ptr<juce::AccessibilityHandler> LearnButton::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler> (
        *this, juce::AccessibilityRole::button,
        juce::AccessibilityActions().addAction (juce::AccessibilityActionType::press, [this] {
            // A press from assistive tools follows the keyboard path, passing true, and is ignored
            // while disabled.
            if (isEnabled() && onClick)
                onClick (true);
        }));
}

void LearnButton::timerCallback()
{
    if (palette::settle (hoverAmount, hovered ? 1.0f : 0.0f))
        stopTimer();
    // Repaints after stopping too, so the final snapped amount gets drawn.
    repaint();
}
} // namespace velko::vasq
