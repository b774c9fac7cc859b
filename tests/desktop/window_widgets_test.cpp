// The main window's hand-drawn controls without a window: the tab strip's selection, keys and
// animation, the learn button's enablement and keys, and the learn window's switch and button.
#include "desktop/window/learn_menu_look_and_feel.h"
#include "desktop/window/learn_widgets.h"
#include "desktop/window/view_tabs.h"

#include "support/message_thread.h"

#include <gtest/gtest.h>

namespace
{
using RezovErizo::Testing::runOnMessageThread;
using namespace velko::vasq;

// Builds a synthetic single-click event at p, relative to c, so a test can call a control's mouse
// handlers directly without a real pointer. The component is both the event target and the
// originator, and no button or modifier flags are set. Press and current position are the same
// point, so a release elsewhere has to be a second event made with another point.
juce::MouseEvent mouseAt (juce::Component& c, juce::Point<int> p)
{
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), p.toFloat(), {},
                             juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &c, &c,
                             juce::Time::getCurrentTime(), p.toFloat(), juce::Time::getCurrentTime(), 1, false);
}

// Fixture with a three-tab strip and recorders for its callbacks. A new strip has no selection,
// and getCurrentTab reports that as -1.
struct Tabs
{
    ViewTabs tabs { juce::StringArray { "Tessaly", "Routing", "Settings" } };
    std::vector<int> changes;
    int accessibilityEvents = 0;
    Tabs()
    {
        tabs.setSize (600, 56);
        // Both lambdas capture this, so the fixture has to stay where it was constructed for as
        // long as the strip can call them.
        tabs.onChange = [this] (int i) { changes.push_back (i); };
        tabs.onAccessibilityValueChanged = [this] (juce::Component&) { ++accessibilityEvents; };
    }
    // The x position is read back from the strip, so the tests do not depend on font metrics. A y
    // of 20 lies inside the tab rows, which run from 0 to 54; row 55 is the divider.
    juce::Point<int> centreOf (int i) const { return { tabs.tabX (i) + tabs.tabWidth (i) / 2, 20 }; }
    // Presses on one tab and releases on another; pass the same index twice for an ordinary click.
    void click (int from, int to)
    {
        tabs.mouseDown (mouseAt (tabs, centreOf (from)));
        tabs.mouseUp (mouseAt (tabs, centreOf (to)));
    }
};

TEST (ViewTabs, GeometryAndHitTesting)
{
    // JUCE components belong to the message thread, so the controls are created, driven and
    // destroyed inside the lambda.
    runOnMessageThread ([] {
        Tabs t;
        EXPECT_EQ (t.tabs.tabX (0), 32);
        // Tabs start after a left margin of 32 and are separated by 8 pixels. Only the offsets are
        // fixed here; the width comes from the strip.
        EXPECT_EQ (t.tabs.tabX (1), 32 + t.tabs.tabWidth (0) + 8);
        EXPECT_GT (t.tabs.tabWidth (0), 32);
        // Hit areas are half-open: x = 31 misses, x = 32 hits tab 0, and 32 plus the width already
        // belongs to the gap.
        EXPECT_EQ (t.tabs.tabAt ({ 31, 20 }), -1);
        EXPECT_EQ (t.tabs.tabAt ({ 32, 20 }), 0);
        EXPECT_EQ (t.tabs.tabAt ({ 32 + t.tabs.tabWidth (0), 20 }), -1); // the gap
        EXPECT_EQ (t.tabs.tabAt ({ 40, 55 }), -1);                       // the divider row
        // The item's height is 55 in a strip of 56, which leaves the last row to the divider.
        EXPECT_EQ (t.tabs.getItem (1)->getBounds(), juce::Rectangle<int> (t.tabs.tabX (1), 0, t.tabs.tabWidth (1), 55));
        EXPECT_EQ (t.tabs.getItem (0)->getTitle(), "Tessaly");
        EXPECT_EQ (t.tabs.getTitle(), "View tabs");
    });
}

TEST (ViewTabs, MouseSelectsOnlyOnAReleaseOverThePressedTab)
{
    runOnMessageThread ([] {
        Tabs t;
        t.click (0, 1); // press on one, release on another
        EXPECT_EQ (t.tabs.getCurrentTab(), -1);
        EXPECT_TRUE (t.changes.empty());
        t.tabs.mouseDown (mouseAt (t.tabs, t.centreOf (1)));
        t.tabs.mouseUp (mouseAt (t.tabs, { t.centreOf (1).x, 55 })); // released on the divider
        EXPECT_EQ (t.tabs.getCurrentTab(), -1);

        t.click (1, 1);
        EXPECT_EQ (t.tabs.getCurrentTab(), 1);
        EXPECT_EQ (t.changes, std::vector<int> { 1 });
        // The counter runs from construction, so this total also covers the two failed clicks
        // above.
        EXPECT_EQ (t.accessibilityEvents, 3);
        t.click (1, 1); // the current tab again: nothing
        EXPECT_EQ (t.changes, std::vector<int> { 1 });
        EXPECT_EQ (t.accessibilityEvents, 3);
        EXPECT_FALSE (t.tabs.focusRingShown());
        // Only the current tab is the focus stop.
        EXPECT_FALSE (t.tabs.getItem (0)->getWantsKeyboardFocus());
        EXPECT_TRUE (t.tabs.getItem (1)->getWantsKeyboardFocus());
    });
}

TEST (ViewTabs, Keys)
{
    // One key press and its outcome. A start of -1 leaves the strip unselected, and consumed
    // doubles as the expected visibility of the focus ring.
    struct Case
    {
        int start;
        int key;
        juce::ModifierKeys mods;
        bool consumed;
        int expected;
    };
    // With nothing selected the arrows move as if from tab 0: right gives 1, and left wraps to 2.
    // Movement wraps at both ends, so right from 2 gives 0. Arrows with shift, ctrl or alt are
    // refused and leave the selection alone.
    const Case cases[] = {
        { -1, juce::KeyPress::leftKey, {}, true, 2 },
        { -1, juce::KeyPress::rightKey, {}, true, 1 },
        { 2, juce::KeyPress::rightKey, {}, true, 0 },
        { 0, juce::KeyPress::leftKey, {}, true, 2 },
        { 1, juce::KeyPress::homeKey, {}, true, 0 },
        { 0, juce::KeyPress::endKey, {}, true, 2 },
        { 0, juce::KeyPress::rightKey, juce::ModifierKeys::shiftModifier, false, 0 },
        { 0, juce::KeyPress::leftKey, juce::ModifierKeys::ctrlModifier, false, 0 },
        { 0, juce::KeyPress::leftKey, juce::ModifierKeys::altModifier, false, 0 },
        { 0, juce::KeyPress::upKey, {}, false, 0 },
    };
    runOnMessageThread ([&] {
        for (const auto& c : cases)
        {
            // A fresh strip for each case keeps selection and focus ring from carrying over. The
            // key code is streamed into the failure messages to identify the case.
            Tabs t;
            if (c.start >= 0)
                t.tabs.setCurrentTab (c.start, false);
            EXPECT_EQ (t.tabs.keyPressed (juce::KeyPress (c.key, c.mods, 0)), c.consumed) << c.key;
            EXPECT_EQ (t.tabs.getCurrentTab(), c.expected) << c.key;
            EXPECT_EQ (t.tabs.focusRingShown(), c.consumed) << c.key;
        }
    });
}

TEST (ViewTabs, AnimationSettlesOnAQuarterStepAndStops)
{
    runOnMessageThread ([] {
        Tabs t;
        t.tabs.setCurrentTab (1, false);
        EXPECT_TRUE (t.tabs.isAnimating());
        t.tabs.step();
        EXPECT_FLOAT_EQ (t.tabs.selectAmountOf (1), 0.25f);
        // Starts at 1 because the step above already counts. The limit of 100 turns an animation
        // that never settles into a failure instead of a hang.
        int ticks = 1;
        while (t.tabs.isAnimating() && ticks < 100)
        {
            t.tabs.step();
            ++ticks;
        }
        // Each step closes a quarter of the remaining distance, leaving about 0.0100 after 16
        // steps and 0.0075 after 17. The exact comparisons below hold only if the last step snaps
        // to the target, as the quarter steps alone would still be short of it.
        EXPECT_EQ (ticks, 17);
        EXPECT_EQ (t.tabs.selectAmountOf (1), 1.0f);
        EXPECT_EQ (t.tabs.selectAmountOf (0), 0.0f);
        // An out-of-range index clamps.
        t.tabs.setCurrentTab (9, false);
        EXPECT_EQ (t.tabs.getCurrentTab(), 2);
    });
}

TEST (LearnButton, DisabledIsDimmedAndStillConsumesItsKeys)
{
    runOnMessageThread ([] {
        LearnButton b;
        b.setSize (100, 55);
        std::vector<bool> clicks;
        // The flag tells keyboard clicks from mouse clicks, so the recorded list checks both the
        // number of clicks and their source.
        b.onClick = [&] (bool fromKeyboard) { clicks.push_back (fromKeyboard); };
        EXPECT_EQ (b.getTitle(), "Learn");
        EXPECT_EQ (b.getHelpText(), "MIDI learn");

        b.mouseEnter (mouseAt (b, { 10, 10 }));
        EXPECT_TRUE (b.isHovered());
        b.step();
        EXPECT_FLOAT_EQ (b.getHoverAmount(), 0.25f);
        b.mouseDown (mouseAt (b, { 10, 10 }));
        b.mouseUp (mouseAt (b, { 10, 10 }));
        EXPECT_EQ (clicks, std::vector<bool> { false });
        b.mouseDown (mouseAt (b, { 10, 10 }));
        b.mouseUp (mouseAt (b, { 150, 10 })); // released outside
        EXPECT_EQ (clicks.size(), 1u);

        b.setEnabled (false);
        // A JUCE component stores its alpha in 8 bits, so 0.35 comes back as roughly 89/255 =
        // 0.349 and needs a tolerance. Full opacity is represented exactly.
        EXPECT_NEAR (b.getAlpha(), 0.35f, 0.005f);
        EXPECT_FALSE (b.isHovered());
        // A disabled button still swallows plain return, space and down, so they do not travel on
        // to a parent, yet the click count below stays at 1. Shift-return and up are passed on.
        for (const auto key : { juce::KeyPress::returnKey, juce::KeyPress::spaceKey, juce::KeyPress::downKey })
            EXPECT_TRUE (b.keyPressed (juce::KeyPress (key)));
        EXPECT_FALSE (b.keyPressed (juce::KeyPress (juce::KeyPress::returnKey, juce::ModifierKeys::shiftModifier, 0)));
        EXPECT_FALSE (b.keyPressed (juce::KeyPress (juce::KeyPress::upKey)));
        b.mouseDown (mouseAt (b, { 10, 10 }));
        EXPECT_FALSE (b.isPressed());
        EXPECT_EQ (clicks.size(), 1u);

        b.setEnabled (true);
        EXPECT_FLOAT_EQ (b.getAlpha(), 1.0f);
        EXPECT_TRUE (b.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey)));
        EXPECT_EQ (clicks, (std::vector<bool> { false, true }));
        EXPECT_TRUE (b.focusRingShown());
        // The accessibility press clicks only while enabled.
        auto handler = b.createAccessibilityHandler();
        handler->getActions().invoke (juce::AccessibilityActionType::press);
        b.setEnabled (false);
        handler->getActions().invoke (juce::AccessibilityActionType::press);
        EXPECT_EQ (clicks, (std::vector<bool> { false, true, true }));
    });
}

TEST (Switch, GeometryAnimationAndEvents)
{
    runOnMessageThread ([] {
        Switch s;
        s.setSize (56, 36);
        int toggles = 0, events = 0;
        s.onToggle = [&] { ++toggles; };
        s.onValueChangedEvent = [&] { ++events; };
        // The track is the 56 by 36 bounds inset by 4 on each side. The knob travels from x = 7 to
        // x = 27, 20 pixels in all.
        EXPECT_EQ (s.trackBounds(), juce::Rectangle<float> (4, 4, 48, 28));
        EXPECT_FLOAT_EQ (s.knobX(), 7.0f);
        s.toggle();
        EXPECT_EQ (toggles, 1);
        EXPECT_EQ (events, 1);
        int ticks = 0;
        while (s.isAnimating() && ticks < 100)
        {
            s.step();
            ++ticks;
        }
        EXPECT_EQ (ticks, 17);
        EXPECT_FLOAT_EQ (s.knobX(), 27.0f);

        s.setOn (true); // unchanged: no event
        EXPECT_EQ (events, 1);
        // This toggle turns the switch off and one step moves the knob away from the end, so the
        // next setOn is a real change made during the animation. The toggle count stays at 2
        // afterwards because setOn does not call onToggle.
        s.toggle();
        s.step();
        s.setOn (true); // mid-animation back to on: stops at the end position
        EXPECT_FALSE (s.isAnimating());
        EXPECT_FLOAT_EQ (s.getKnobPosition(), 1.0f);
        EXPECT_EQ (toggles, 2);

        // Release outside does not toggle.
        s.mouseUp (mouseAt (s, { 60, 10 }));
        EXPECT_EQ (toggles, 2);
    });
}

TEST (Switch, KeysOnEnabledAndDisabled)
{
    runOnMessageThread ([] {
        // Declared before the switch so that the child is destroyed first and can detach from a
        // living parent.
        juce::Component parent;
        Switch s;
        parent.addAndMakeVisible (s);
        s.setSize (56, 36);
        FocusRingState rings;
        int ringChanges = 0;
        rings.onChanged = [&] { ++ringChanges; };
        s.focusRings = &rings;
        int toggles = 0;
        s.onToggle = [&] { ++toggles; };

        // Return is not consumed, but it still reveals the shared focus rings and reports that
        // change once.
        EXPECT_FALSE (s.keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));
        EXPECT_TRUE (rings.visible);
        EXPECT_EQ (ringChanges, 1);
        EXPECT_FALSE (s.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey, juce::ModifierKeys::shiftModifier, 0)));
        EXPECT_TRUE (s.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey)));
        EXPECT_EQ (toggles, 1);
        parent.setEnabled (false); // a disabled parent disables the switch
        EXPECT_NEAR (s.getAlpha(), 0.35f, 0.005f);
        // While disabled, space is consumed without toggling, so the count stays at 1.
        EXPECT_TRUE (s.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey)));
        EXPECT_EQ (toggles, 1);
        auto handler = s.createAccessibilityHandler();
        handler->getActions().invoke (juce::AccessibilityActionType::toggle);
        EXPECT_EQ (toggles, 1);
        parent.setEnabled (true);
        handler->getActions().invoke (juce::AccessibilityActionType::toggle);
        EXPECT_EQ (toggles, 2);
        // Two toggles have taken effect, one by key and one by accessibility action, so the switch
        // is off again.
        EXPECT_FALSE (handler->getCurrentState().isChecked());
        EXPECT_TRUE (handler->getCurrentState().isCheckable());
    });
}

TEST (BrandButton, KeyRules)
{
    runOnMessageThread ([] {
        BrandButton b ("OK");
        b.setSize (100, 40);
        int clicks = 0;
        b.onClick = [&] { ++clicks; };
        EXPECT_EQ (b.getButtonText(), "OK");
        EXPECT_TRUE (b.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey)));
        EXPECT_TRUE (b.keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));
        // With this flag plain return is refused so that the parent can handle it, while
        // command-return is still consumed by the button.
        b.returnGoesToParent = true;
        EXPECT_FALSE (b.keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));
        EXPECT_TRUE (b.keyPressed (juce::KeyPress (juce::KeyPress::returnKey, juce::ModifierKeys::commandModifier, 0)));
        EXPECT_FALSE (b.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey, juce::ModifierKeys::shiftModifier, 0)));
        b.setEnabled (false);
        // Unlike the learn button and the switch, this button lets keys through when disabled.
        EXPECT_FALSE (b.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey)));
        EXPECT_FALSE (b.keyPressed (juce::KeyPress (juce::KeyPress::returnKey, juce::ModifierKeys::commandModifier, 0)));
    });
    // Runs after the button is gone, so that messages its key presses may have queued are dealt
    // with here and not during a later test.
    RezovErizo::Testing::flushMessages();
}

TEST (BrandButton, DisabledTransparentButtonDrawsOnlyDimmedText)
{
    runOnMessageThread ([] {
        BrandButton b ("Cancel");
        b.setSize (100, 40);
        b.setColour (juce::TextButton::buttonColourId, juce::Colour (0x00000000));
        b.setColour (juce::TextButton::textColourOffId, juce::Colours::white);
        b.setEnabled (false);
        // The image starts fully clear, so any alpha found later was painted by the button.
        juce::Image image (juce::Image::ARGB, 100, 40, true);
        {
            juce::Graphics g (image);
            // Passing true ignores the component's own alpha level, so the dimming measured below
            // has to come from the drawing itself. The inner scope ends the Graphics object before
            // the pixels are read.
            b.paintEntireComponent (g, true);
        }
        // The corner stays clear (no background) and the brightest text pixel is dimmed.
        EXPECT_EQ (image.getPixelAt (1, 1).getAlpha(), 0);
        int brightest = 0;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 100; ++x)
                brightest = std::max (brightest, (int) image.getPixelAt (x, y).getAlpha());
        EXPECT_GT (brightest, 0);
        // The limit is 91.25, so the brightest pixel may reach 91; undimmed white text could go up
        // to 255.
        EXPECT_LE (brightest, 0.35 * 255 + 2);
    });
}
} // namespace

namespace
{
TEST (LearnMenu, ItemTextsAndSizes)
{
    runOnMessageThread ([] {
        // The result pairs the item text with its enabled state. The label uses the name field,
        // not target; an empty lastTouched object gives the placeholder text and a disabled item.
        const auto touched = velko::vasq::lastTouchedItem (
            juce::JSON::parse (R"({"lastTouched": {"target": "volume", "name": "Volume"}})"));
        EXPECT_EQ (touched.first, "Last Touched (Volume)");
        EXPECT_TRUE (touched.second);
        const auto none = velko::vasq::lastTouchedItem (juce::JSON::parse (R"({"lastTouched": {}})"));
        EXPECT_EQ (none.first, "Last Touched (nothing yet)");
        EXPECT_FALSE (none.second);
        EXPECT_EQ (velko::vasq::otherParamsItem(), juce::String::fromUTF8 ("Other Params\xe2\x80\xa6"));

        velko::vasq::LearnMenuLookAndFeel lf;
        int w = 0, h = 0;
        // The second argument marks a separator. Its height is a tenth of the standard height in
        // whole pixels, 25 / 10 = 2, and falls back to 10 when the standard height is 0.
        lf.getIdealPopupMenuItemSize ({}, true, 25, w, h);
        EXPECT_EQ (w, 50);
        EXPECT_EQ (h, 2);
        lf.getIdealPopupMenuItemSize ({}, true, 0, w, h);
        EXPECT_EQ (h, 10);
        // A text item is 40 high even though 25 was passed in, and its width is the text width
        // rounded up plus 32.
        lf.getIdealPopupMenuItemSize ("Other Params", false, 25, w, h);
        EXPECT_EQ (h, 40);
        EXPECT_EQ (w, (int) std::ceil (juce::GlyphArrangement::getStringWidth (lf.getPopupMenuFont(), "Other Params")) + 32);
        EXPECT_FLOAT_EQ (lf.getPopupMenuFont().getHeight(), 15.0f);
    });
}
} // namespace
