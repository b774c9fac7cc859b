#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>
#include <vector>

namespace velko::vasq
{
/** The window's palette and its settling animation, shared by the tab strip, the learn button
    and the learn window. */
namespace palette
{
inline const juce::Colour background { 0xff1c1c1e };
inline const juce::Colour divider { 0xff38383a };
inline const juce::Colour accent { 0xff0a84ff };
inline const juce::Colour primaryText { 0xfff5f5f7 };
inline const juce::Colour secondaryText { 0xff98989d };
inline const juce::Colour warning { 0xffff9f0a };
inline const juce::Colour error { 0xffff453a };
constexpr float disabledAlpha = 0.35f;
constexpr int animationPeriodMs = 16;

/** The accent at alpha a (rounded, clamped to a byte). */
juce::Colour accentAt (float alpha);
/** Moves value a quarter of the way to target, snapping when closer than 0.01; true when it
    landed on the target. */
bool settle (float& value, float target);
} // namespace palette

/** The view tab strip: hand-drawn tabs with hover and selection animations, arrow/Home/End keys
    and one focusable, accessible item per tab (the strip is a single stop in the focus order).

    Threads: message thread only; the animation runs on its own 16 ms message-thread timer. */
class ViewTabs : public juce::Component, private juce::Timer
{
public:
    explicit ViewTabs (const juce::StringArray& labels);
    ~ViewTabs() override;

    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void resized() override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    void setCurrentTab (int index, bool moveFocus);
    int getCurrentTab() const noexcept { return currentIndex; }
    int getHoveredTab() const noexcept { return hoveredIndex; }
    int getNumTabs() const noexcept { return labels.size(); }
    /** The tab under a point of the strip, or -1 (the divider row belongs to no tab). */
    int tabAt (juce::Point<int> point) const;
    int tabX (int index) const;
    int tabWidth (int index) const { return widths[(size_t) index]; }
    float selectAmountOf (int index) const { return selectAmount[(size_t) index]; }
    float hoverAmountOf (int index) const { return hoverAmount[(size_t) index]; }
    bool isAnimating() const { return isTimerRunning(); }
    bool focusRingShown() const noexcept { return keyboardFocusVisible; }
    juce::Component* getItem (int index) const;
    /** One animation step, as the timer runs it. */
    void step() { timerCallback(); }

    std::function<void (int)> onChange;
    /** Where the strip's accessibility value-changed events go; the JUCE notification unless set. */
    std::function<void (juce::Component&)> onAccessibilityValueChanged;

private:
    class TabItem;
    void timerCallback() override;

    juce::StringArray labels;
    juce::Font font;
    std::vector<int> widths;
    std::vector<std::unique_ptr<TabItem>> items;
    std::vector<float> selectAmount, hoverAmount;
    int currentIndex = -1, hoveredIndex = -1, pressedIndex = -1;
    bool keyboardFocusVisible = false;
};

/** The "Learn" button at the right end of the tab strip; onClick (true for keyboard or
    accessibility) opens the learn menu. Disabled it is drawn at 0.35 and still consumes its keys.

    Threads: message thread only; the hover animation runs on a 16 ms message-thread timer. */
class LearnButton : public juce::Component, private juce::Timer
{
public:
    LearnButton();
    ~LearnButton() override;

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void enablementChanged() override;
    void paint (juce::Graphics&) override;
    bool keyPressed (const juce::KeyPress&) override;
    void focusGained (FocusChangeType) override;
    void focusLost (FocusChangeType) override;
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;

    int getTextWidth() const noexcept { return textWidth; }
    float getHoverAmount() const noexcept { return hoverAmount; }
    bool isHovered() const noexcept { return hovered; }
    bool isPressed() const noexcept { return pressed; }
    bool focusRingShown() const noexcept { return keyboardFocusVisible; }
    bool isAnimating() const { return isTimerRunning(); }
    void step() { timerCallback(); }

    std::function<void (bool fromKeyboard)> onClick;

private:
    void timerCallback() override;

    juce::Font font;
    int textWidth = 0;
    float hoverAmount = 0.0f;
    bool hovered = false, pressed = false, keyboardFocusVisible = false;
};
} // namespace velko::vasq
