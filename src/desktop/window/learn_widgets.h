#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace velko::vasq
{
/** Whether keyboard focus rings are shown in a window at all: hidden while the mouse is used,
    shown on keyboard use. Owned by the window's panel; message thread. */
struct FocusRingState
{
    bool visible = false;
    std::function<void()> onChanged;

    /** Turns the rings on (and tells the owner) when they were off. */
    static void show (FocusRingState* rings)
    {
        if (rings != nullptr && ! rings->visible)
        {
            rings->visible = true;
            if (rings->onChanged)
                rings->onChanged();
        }
    }
};

/** An animated on/off switch: the knob travels a quarter of the way per 16 ms tick.
    Message thread only; its timer is a message-thread timer. */
class Switch : public juce::Component, private juce::Timer
{
public:
    Switch();
    ~Switch() override;

    void mouseUp (const juce::MouseEvent&) override;
    void enablementChanged() override;
    void paint (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void focusGained (FocusChangeType) override;
    void focusLost (FocusChangeType) override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    /** Mirrors the owner's model: no animation, no onToggle. */
    void setOn (bool value);
    /** The user's toggle: animated, then onToggle. */
    void toggle();
    bool isOn() const noexcept { return on; }
    float getKnobPosition() const noexcept { return knobPosition; }
    bool focusRingShown() const noexcept { return showFocusRing; }
    bool isAnimating() const { return isTimerRunning(); }
    void step() { timerCallback(); }

    juce::Rectangle<float> trackBounds() const;
    float knobX() const noexcept { return knobPosition * 20.0f + 7.0f; }

    std::function<void()> onToggle;
    FocusRingState* focusRings = nullptr;
    /** Where the value-changed events go; the JUCE notification unless set (tests record). */
    std::function<void()> onValueChangedEvent;

private:
    void timerCallback() override;
    bool usable() const { return isEnabled() && isVisible(); }
    void valueChanged();

    bool on = false;
    bool showFocusRing = false;
    float knobPosition = 0.0f;
};

/** A label that draws a word-wrapped layout its owner prepared for its width; it takes no clicks. */
class WrapLabel : public juce::Label
{
public:
    explicit WrapLabel (const juce::String& title);
    ~WrapLabel() override = default;
    void paint (juce::Graphics&) override;

    juce::TextLayout layout;
};

/** A text button with the learn window's keyboard rules and a flat dimmed look when disabled;
    the owner paints its focus ring from showFocusRing. Message thread only. */
class BrandButton : public juce::TextButton
{
public:
    explicit BrandButton (const juce::String& name);
    ~BrandButton() override = default;

    bool keyPressed (const juce::KeyPress&) override;
    void focusGained (FocusChangeType) override;
    void focusLost (FocusChangeType) override;
    void paintButton (juce::Graphics&, bool highlighted, bool down) override;

    bool returnGoesToParent = false;
    FocusRingState* focusRings = nullptr;
    bool showFocusRing = false;

private:
    void repaintRing();
};
} // namespace velko::vasq
