/*
 * Provides an animated switch, a label that only draws a prepared text layout, and a button with
 * its own keyboard rules. Mouse, space key and accessibility actions on the switch all meet in
 * toggle(), which flips the value at once and lets a timer bring the knob after it, while setOn()
 * jumps straight to the end. A focus ring depends on two things: each control's own showFocusRing
 * flag and the window-wide FocusRingState, which key presses and Tab focus turn on. The switch
 * paints its ring itself; the button leaves that to its owner and therefore also repaints part of
 * its parent.
 */
#include "desktop/window/learn_widgets.h"

#include "desktop/window/view_tabs.h"

#include <cmath>

namespace velko::vasq
{
namespace
{
bool noModifiers (const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    // Ctrl and Command are both asked because they are separate keys on macOS, while elsewhere
    // JUCE treats them as one.
    return ! (mods.isShiftDown() || mods.isCtrlDown() || mods.isAltDown() || mods.isCommandDown());
}
} // namespace

//==============================================================================
Switch::Switch() { setWantsKeyboardFocus (true); }

Switch::~Switch() { stopTimer(); }

void Switch::valueChanged()
{
    // A set callback replaces the accessibility notification, it does not add to it. Without one,
    // the handler may still be null, and then nobody is told.
    if (onValueChangedEvent)
        onValueChangedEvent();
    else if (auto* handler = getAccessibilityHandler())
        handler->notifyAccessibilityEvent (juce::AccessibilityEvent::valueChanged);
}

void Switch::setOn (bool value)
{
    // An equal value must leave the timer alone: when onToggle makes the owner write its model and
    // mirror it back through setOn(), the knob goes on travelling instead of jumping.
    if (value == on)
        return;
    on = value;
    stopTimer();
    knobPosition = on ? 1.0f : 0.0f;
    repaint();
    valueChanged();
}

void Switch::toggle()
{
    // The value flips before the callbacks run, so they already read the new isOn(). A second
    // toggle in mid-travel turns the knob round from where it is. onToggle comes last, after the
    // switch has finished its own work.
    on = ! on;
    startTimer (palette::animationPeriodMs);
    repaint();
    valueChanged();
    if (onToggle)
        onToggle();
}

void Switch::mouseUp (const juce::MouseEvent& e)
{
    // JUCE sends the release to the component that was pressed, even when the pointer has left it,
    // so letting go outside cancels the click. At a width of 56, x = 55 still counts and x = 56
    // does not.
    const auto p = e.getPosition();
    if (p.x < 0 || p.x >= getWidth() || p.y < 0 || p.y >= getHeight())
        return;
    showFocusRing = false;
    if (usable())
        toggle();
}

void Switch::enablementChanged()
{
    setAlpha (isEnabled() ? 1.0f : palette::disabledAlpha);
    repaint();
}

juce::Rectangle<float> Switch::trackBounds() const
{
    // Leaves 4 px on each side; a component 56 by 36 gets a 48 by 28 track, whose half height
    // matches the corner radius of 14 used in paint(). Below 8 px the size stops at 0 instead of
    // going negative.
    return juce::Rectangle<int> (4, 4, juce::jmax (0, getWidth() - 8), juce::jmax (0, getHeight() - 8)).toFloat();
}

void Switch::paint (juce::Graphics& g)
{
    // The knob position also mixes the track colour, so both move together: at 0.5 the colour is
    // halfway and the knob stands at x = 17.
    g.setColour (palette::divider.interpolatedWith (palette::accent, knobPosition));
    g.fillRoundedRectangle (trackBounds(), 14.0f);
    const auto x = knobX();
    // A faint dark disc one pixel lower serves as the knob's shadow, so it has to be drawn before
    // the white one.
    g.setColour (juce::Colour (0x14000000));
    g.fillEllipse (x, 8.0f, 22.0f, 22.0f);
    g.setColour (juce::Colours::white);
    g.fillEllipse (x, 7.0f, 22.0f, 22.0f);
    if (showFocusRing && hasKeyboardFocus (false) && (focusRings == nullptr || focusRings->visible))
    {
        g.setColour (palette::accent);
        g.drawRoundedRectangle (1.0f, 1.0f, (float) getWidth() - 2.0f, (float) getHeight() - 2.0f, 17.0f, 2.0f);
    }
}

bool Switch::keyPressed (const juce::KeyPress& key)
{
    // Any key press turns the window's rings on, including keys that are then refused and passed
    // on to the parent.
    FocusRingState::show (focusRings);
    if (key.getKeyCode() != juce::KeyPress::spaceKey || ! noModifiers (key))
        return false;
    showFocusRing = true;
    // A disabled switch still consumes the space key, so the parent does not act on it.
    if (! isEnabled())
        return true;
    if (isVisible())
        toggle();
    return true;
}

void Switch::focusGained (FocusChangeType cause)
{
    // Focus gained by any means but a click marks this switch, yet only Tab turns the rings on for
    // the whole window; focus moved by code leaves them as they were.
    showFocusRing = cause != focusChangedByMouseClick;
    if (cause == focusChangedByTabKey)
        FocusRingState::show (focusRings);
    repaint();
}

void Switch::focusLost (FocusChangeType)
{
    showFocusRing = false;
    repaint();
}

std::unique_ptr<juce::AccessibilityHandler> Switch::createAccessibilityHandler()
{
    // Press and toggle do the same thing and check usable() themselves, since these actions arrive
    // without passing mouseUp() or keyPressed(). The component owns its handler, so the references
    // to the switch stay valid for the handler's life.
    class Handler final : public juce::AccessibilityHandler
    {
    public:
        explicit Handler (Switch& s)
            : juce::AccessibilityHandler (s, juce::AccessibilityRole::toggleButton,
                                          juce::AccessibilityActions()
                                              .addAction (juce::AccessibilityActionType::press,
                                                          [&s] {
                                                              if (s.usable())
                                                                  s.toggle();
                                                          })
                                              .addAction (juce::AccessibilityActionType::toggle,
                                                          [&s] {
                                                              if (s.usable())
                                                                  s.toggle();
                                                          })),
              owner (s)
        {
        }
        juce::AccessibleState getCurrentState() const override
        {
            auto state = juce::AccessibilityHandler::getCurrentState().withCheckable();
            return owner.isOn() ? state.withChecked() : state;
        }

    private:
        Switch& owner;
    };
    return std::make_unique<Handler> (*this);
}

void Switch::timerCallback()
{
    // The target is read from the value on each tick, which is what lets a toggle in mid-travel
    // reverse the knob.
    if (palette::settle (knobPosition, on ? 1.0f : 0.0f))
        stopTimer();
    repaint();
}

//==============================================================================
WrapLabel::WrapLabel (const juce::String& title)
{
    setTitle (title);
    setBorderSize ({});
    setInterceptsMouseClicks (false, false);
}

// Draws the layout alone, so the label's own text does not appear; the owner has to prepare a new
// layout when the width changes.
void WrapLabel::paint (juce::Graphics& g) { layout.draw (g, getLocalBounds().toFloat()); }

//==============================================================================
BrandButton::BrandButton (const juce::String& name) : juce::TextButton (name) {}

bool BrandButton::keyPressed (const juce::KeyPress& key)
{
    FocusRingState::show (focusRings);
    const auto code = key.getKeyCode();
    if (code == juce::KeyPress::spaceKey && noModifiers (key))
    {
        if (! isEnabled())
            return false;
        showFocusRing = true;
        triggerClick();
        return true;
    }
    if (code == juce::KeyPress::returnKey)
    {
        // Plain Return is left to the parent when returnGoesToParent is set; Return with a
        // modifier still clicks this button.
        if (returnGoesToParent && noModifiers (key))
            return false;
        if (! isEnabled())
            return false;
        // triggerClick() posts the click, so the button's handlers run after this method has
        // returned.
        triggerClick();
        return true;
    }
    return false;
}

void BrandButton::repaintRing()
{
    repaint();
    // The ring lies outside the button, so the parent must redraw a 4 px rim. A button at (0, 0)
    // of 100 by 30 gives (0, 0) with 104 by 34 after clipping to the parent.
    if (auto* parent = getParentComponent())
        parent->repaint (getBounds().expanded (4).getIntersection (parent->getLocalBounds()));
}

void BrandButton::focusGained (FocusChangeType cause)
{
    showFocusRing = cause != focusChangedByMouseClick;
    if (cause == focusChangedByTabKey)
        FocusRingState::show (focusRings);
    juce::TextButton::focusGained (cause);
    repaintRing();
}

void BrandButton::focusLost (FocusChangeType cause)
{
    showFocusRing = false;
    juce::TextButton::focusLost (cause);
    repaintRing();
}

void BrandButton::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    auto& lf = getLookAndFeel();
    const auto colour = findColour (juce::TextButton::buttonColourId);
    const auto drawText = [&] {
        g.setColour (findColour (juce::TextButton::textColourOffId));
        g.setFont (lf.getTextButtonFont (*this, getHeight()));
        g.drawText (getButtonText(), getLocalBounds(), juce::Justification::centred, false);
    };
    if (isEnabled())
    {
        lf.drawButtonBackground (g, *this, colour, highlighted, down);
        drawText();
        return;
    }
    // The layer fades background and text as one picture; fading each by itself would let the
    // background show through the letters.
    g.beginTransparencyLayer (palette::disabledAlpha);
    // A nearly transparent background colour (alpha below 10 of 255) gets no fill, which leaves
    // just the dimmed text.
    if (colour.getAlpha() >= 10)
    {
        g.setColour (colour);
        g.fillRoundedRectangle (getLocalBounds().toFloat(), 8.0f);
    }
    drawText();
    g.endTransparencyLayer();
}
} // namespace velko::vasq
