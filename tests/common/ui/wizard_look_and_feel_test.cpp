// The wizard's look drawn into images and read back pixel by pixel: button faces by
// state, popup-menu items (text colours, highlight, separators, ticks) and the combo
// box's chevron, plus a picture of a few controls for a person to look at.

#include "common/ui/wizard_look_and_feel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace
{
using RezovErizo::Wizard::WizardLookAndFeel;

// The expected palette is written out here instead of being asked of the look, so a changed colour
// in the look shows up as a failure.
const juce::Colour windowColour { 0xff1c1c1e };
const juce::Colour surfaceColour { 0xff2c2c2e };
const juce::Colour primaryText { 0xfff5f5f7 };
const juce::Colour secondaryText { 0xff98989d };
const juce::Colour accent { 0xff0a84ff };

juce::Image canvas (int width, int height, juce::Colour background)
{
    juce::Image image (juce::Image::ARGB, width, height, true);
    // The Graphics is a temporary that ends with this statement, so no drawing context is left on
    // the image when it is returned.
    juce::Graphics (image).fillAll (background);
    return image;
}

// Each channel within tolerance: the renderer blends in 8 bits.
bool near (juce::Colour a, juce::Colour b, int tolerance = 2)
{
    // Alpha is compared as well. A channel that is off by 2 passes by default, one that is off by
    // 3 does not.
    return std::abs (a.getAlpha() - b.getAlpha()) <= tolerance && std::abs (a.getRed() - b.getRed()) <= tolerance
        && std::abs (a.getGreen() - b.getGreen()) <= tolerance
        && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

/** How much of `ink` over `background` the pixel shows (0 none, 1 all), or nothing when
    the pixel is not a blend of those two colours (anti-aliased edges are). */
std::optional<float> coverage (juce::Colour pixel, juce::Colour background, juce::Colour ink)
{
    // d is the pixel's offset from the background and e the ink's. The share of ink is the
    // projection of d on e, dot / length. For the accent on the surface colour e is (-34, 88,
    // 209), and a pixel of (27, 88, 150) gives about 0.5.
    const int d[] = { pixel.getRed() - background.getRed(), pixel.getGreen() - background.getGreen(),
                      pixel.getBlue() - background.getBlue() };
    const int e[] = { ink.getRed() - background.getRed(), ink.getGreen() - background.getGreen(),
                      ink.getBlue() - background.getBlue() };
    float dot = 0.0f, length = 0.0f;
    for (int c = 0; c < 3; ++c)
    {
        dot += (float) (d[c] * e[c]);
        length += (float) (e[c] * e[c]);
    }
    // The ink must differ from the background, because length is zero for two equal colours.
    const auto a = dot / length;
    // The projection alone isn't enough: light text (245, 245, 247) on the surface projects to
    // about 1.0 on the accent. Its red is then some 235 away from the blend, far over the 12
    // allowed, so the pixel is rejected.
    for (int c = 0; c < 3; ++c)
        if (std::abs ((float) d[c] - a * (float) e[c]) > 12.0f)
            return std::nullopt;
    return a;
}

/** The pixel of the area that differs most from the background: the core of a glyph. */
juce::Colour strongestInk (const juce::Image& image, juce::Rectangle<int> area, juce::Colour background)
{
    // An area where nothing was drawn gives back the background itself, which has a coverage of 0
    // and so fails a caller that wants more than half.
    auto best = background;
    int bestDistance = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = image.getPixelAt (x, y);
            const auto distance = std::abs (p.getRed() - background.getRed())
                                + std::abs (p.getGreen() - background.getGreen())
                                + std::abs (p.getBlue() - background.getBlue());
            if (distance > bestDistance)
            {
                bestDistance = distance;
                best = p;
            }
        }
    return best;
}

/** The rightmost column holding light text ink (the menu's text colour on its dark
    surface; the blue tick never has this much red), or -1. */
int rightmostTextColumn (const juce::Image& image)
{
    // Red is 44 in the surface, 10 in the accent and 245 in the text, so the limit of 96 is passed
    // once a pixel shows about a quarter of the text colour. Fainter edge pixels are not counted.
    for (int x = image.getWidth() - 1; x >= 0; --x)
        for (int y = 0; y < image.getHeight(); ++y)
            if (image.getPixelAt (x, y).getRed() > 0x60)
                return x;
    return -1;
}

/** The pixel holding a point of a stroke's centre line shows mostly the stroke's colour. */
void expectStrokeAt (const juce::Image& image, juce::Point<float> onLine, juce::Colour background,
                     juce::Colour ink)
{
    // Pixel n covers n up to n + 1, so rounding down finds the pixel that holds the point: 69.5
    // lies in column 69.
    const auto x = (int) std::floor (onLine.x), y = (int) std::floor (onLine.y);
    const auto a = coverage (image.getPixelAt (x, y), background, ink);
    EXPECT_TRUE (a.has_value() && *a > 0.5f)
        << "pixel (" << x << ", " << y << ") is " << image.getPixelAt (x, y).toDisplayString (true) << ", wanted "
        << ink.toDisplayString (true);
}

class LookAndFeelDrawing : public ::testing::Test
{
protected:
    // Declared before the look, so JUCE is started before the look is built and shut down after it
    // is gone.
    juce::ScopedJuceInitialiser_GUI gui;
    WizardLookAndFeel look;

    // Menu items sit away from the image's corner, so that an item drawn at the origin
    // instead of its own area shows.
    const juce::Rectangle<int> item { 10, 20, 200, 30 };

    juce::Image drawItem (juce::Rectangle<int> area, bool separator, bool active, bool highlighted, bool ticked,
                          const juce::String& text, const juce::Colour* textColour = nullptr)
    {
        // The image reaches 10 pixels past the item at the right and bottom, so drawing that
        // spills over the item's edges lands on pixels a test can read.
        auto image = canvas (area.getRight() + 10, area.getBottom() + 10, surfaceColour);
        juce::Graphics g (image);
        // The fixed arguments mean no submenu arrow, no shortcut text and no icon; a null
        // textColour means the item has no colour of its own.
        look.drawPopupMenuItem (g, area, separator, active, highlighted, ticked, false, text, {}, nullptr,
                                textColour);
        return image;
    }
};

TEST_F (LookAndFeelDrawing, ButtonFaceFollowsItsColourAndState)
{
    enum class Enabled
    {
        yes,
        no,
        // The button's own flag stays on here. JUCE counts a component as enabled only while its
        // parents are too, so the face must still be the disabled one.
        parentDisabled,
    };
    struct Case
    {
        const char* name;
        juce::uint32 colour;
        Enabled enabled;
        bool highlighted;
        bool down;
        std::optional<juce::uint32> face; // nothing drawn when empty
    };
    // Alpha 9 counts as no face and 10 as a face. Without a face, hovering or pressing shows a
    // thin wash of the accent, and pressing wins over hovering. With one, hovering lightens and
    // pressing darkens, also when both are set: 245 becomes 213. Disabled faces ignore both states
    // and get alpha 0x59, about 35 percent. The translucent case shows that this replaces the old
    // alpha 0x80 and doesn't scale it, which would give about 0x2d.
    const Case cases[] = {
        { "transparent, idle", 0x00000000, Enabled::yes, false, false, std::nullopt },
        { "alpha 9, idle", 0x09f5f5f7, Enabled::yes, false, false, std::nullopt },
        { "alpha 9, disabled and idle", 0x09f5f5f7, Enabled::no, false, false, std::nullopt },
        { "alpha 9, hovered", 0x09f5f5f7, Enabled::yes, true, false, 0x0f0a84ff },
        { "alpha 9, pressed", 0x09f5f5f7, Enabled::yes, false, true, 0x1f0a84ff },
        { "transparent, hovered and pressed", 0x00000000, Enabled::yes, true, true, 0x1f0a84ff },
        { "alpha 10, idle", 0x0af5f5f7, Enabled::yes, false, false, 0x0af5f5f7 },
        { "opaque, idle", 0xff0a84ff, Enabled::yes, false, false, 0xff0a84ff },
        { "opaque, hovered", 0xff0a84ff, Enabled::yes, true, false, 0xff178aff },
        { "opaque, pressed", 0xff0a84ff, Enabled::yes, false, true, 0xff0872dd },
        { "opaque, hovered and pressed", 0xfff5f5f7, Enabled::yes, true, true, 0xffd5d5d6 },
        { "disabled, idle", 0xff0a84ff, Enabled::no, false, false, 0x590a84ff },
        { "disabled, hovered and pressed", 0xff0a84ff, Enabled::no, true, true, 0x590a84ff },
        { "disabled, translucent", 0x80f5f5f7, Enabled::no, false, true, 0x59f5f5f7 },
        { "parent disabled, pressed", 0xff0a84ff, Enabled::parentDisabled, false, true, 0x590a84ff },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::Component parent;
        juce::TextButton button ("Continue");
        parent.addAndMakeVisible (button);
        button.setBounds (0, 0, 120, 32);
        button.setEnabled (c.enabled != Enabled::no);
        parent.setEnabled (c.enabled != Enabled::parentDisabled);

        auto image = canvas (140, 40, windowColour);
        {
            // The block ends the Graphics before the pixels are read, so all drawing has reached
            // the image.
            juce::Graphics g (image);
            // Hover and press are passed as arguments, so no mouse has to be simulated; the
            // enabled state has to come from the button.
            look.drawButtonBackground (g, button, juce::Colour (c.colour), c.highlighted, c.down);
        }

        if (! c.face)
        {
            // ASSERT ends the whole test at the first wrong pixel instead of reporting up to 5600
            // of them.
            for (int y = 0; y < image.getHeight(); ++y)
                for (int x = 0; x < image.getWidth(); ++x)
                    ASSERT_EQ (image.getPixelAt (x, y), windowColour) << "at " << x << ", " << y;
            continue;
        }
        // The image is opaque, so the face's alpha can only be seen as a blend. The hover wash
        // 0x0f0a84ff over the window colour comes to about (27, 34, 43).
        const auto expected = windowColour.overlaidWith (juce::Colour (*c.face));
        // The middle and the first and last columns of the 120 pixel wide button, at half its
        // height and away from the corners: the face must fill the full width.
        for (const auto& at : { juce::Point<int> { 60, 16 }, juce::Point<int> { 0, 16 }, juce::Point<int> { 119, 16 } })
            EXPECT_TRUE (near (image.getPixelAt (at.x, at.y), expected))
                << "at " << at.x << ", " << at.y << ": " << image.getPixelAt (at.x, at.y).toDisplayString (true)
                << ", wanted " << expected.toDisplayString (true);
        EXPECT_EQ (image.getPixelAt (125, 16), windowColour) << "the face stays inside the button";
    }
}

TEST_F (LookAndFeelDrawing, MenuBackgroundStaysInsideItsSize)
{
    auto image = canvas (80, 60, windowColour);
    {
        juce::Graphics g (image);
        // Moves the menu to columns 10 to 59 and rows 10 to 39. The points (60, 25) and (30, 40)
        // below are therefore the first pixels past its right and bottom edges.
        g.setOrigin (10, 10);
        look.drawPopupMenuBackground (g, 50, 30);
    }
    EXPECT_EQ (image.getPixelAt (30, 25), surfaceColour);
    // The border is blended at 40 percent, which lifts red from 44 to about 49; the tolerance of 2
    // still tells it from the plain surface.
    EXPECT_TRUE (near (image.getPixelAt (10, 25), surfaceColour.overlaidWith (juce::Colour (0x6638383a))))
        << "the hairline border";
    for (const auto& outside : { juce::Point<int> { 5, 5 }, juce::Point<int> { 60, 25 }, juce::Point<int> { 30, 40 } })
        EXPECT_EQ (image.getPixelAt (outside.x, outside.y), windowColour) << "at " << outside.x << ", " << outside.y;
}

TEST_F (LookAndFeelDrawing, MenuItemTextColourAndHighlight)
{
    const juce::Colour ownColour { 0xffff3b30 };
    struct Case
    {
        const char* name;
        bool active;
        bool highlighted;
        const juce::Colour* textColour;
        juce::Colour text;
        bool highlightDrawn;
    };
    // A highlight needs an active item. When it is drawn, the text takes the primary colour even
    // if the item has its own; an inactive item keeps its own colour and shows no highlight.
    const Case cases[] = {
        { "active", true, false, nullptr, primaryText, false },
        { "inactive", false, false, nullptr, secondaryText, false },
        { "own colour", true, false, &ownColour, ownColour, false },
        { "own colour, highlighted", true, true, &ownColour, primaryText, true },
        { "highlighted", true, true, nullptr, primaryText, true },
        { "inactive with own colour, highlighted", false, true, &ownColour, ownColour, false },
        { "inactive, highlighted", false, true, nullptr, secondaryText, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto image = drawItem (item, false, c.active, c.highlighted, false, "Measure again", c.textColour);

        // Left of the text, inside the highlight's bounds.
        const auto behindText = image.getPixelAt (item.getX() + 8, item.getCentreY());
        // The wash is faint, about (41, 51, 62) on a surface of (44, 44, 46), but blue moves by 16
        // and so clears the tolerance.
        const auto highlighted = surfaceColour.overlaidWith (juce::Colour (0x140a84ff));
        EXPECT_TRUE (near (behindText, c.highlightDrawn ? highlighted : surfaceColour))
            << behindText.toDisplayString (true);

        const auto textArea = item.withTrimmedLeft (14).withTrimmedRight (14);
        // Ink is measured against the pixel found behind the text, so highlighted rows are judged
        // on their own background.
        const auto ink = strongestInk (image, textArea, behindText);
        const auto a = coverage (ink, behindText, c.text);
        EXPECT_TRUE (a.has_value() && *a > 0.5f)
            << "strongest ink " << ink.toDisplayString (true) << ", wanted " << c.text.toDisplayString (true);
    }
}

TEST_F (LookAndFeelDrawing, SeparatorIsOneHairlineClippedToTheItem)
{
    struct Case
    {
        int width;
        bool lineDrawn;
    };
    // The line is inset by 8 on both sides. A width of 17 leaves one pixel, 16 leaves none and 12
    // would make the length negative, so nothing may be drawn.
    for (const auto& c : { Case { 100, true }, Case { 17, true }, Case { 16, false }, Case { 12, false } })
    {
        SCOPED_TRACE (c.width);
        const juce::Rectangle<int> area { 10, 20, c.width, 9 };
        // Active, highlighted, ticked and a text are all passed on purpose: for a separator they
        // must leave no mark.
        const auto image = drawItem (area, true, true, true, true, "Separator");

        // Row 4 is the middle of the item's 9 rows.
        const juce::Rectangle<int> line { area.getX() + 8, area.getY() + 4, c.width - 16, 1 };
        const auto lineColour = surfaceColour.overlaidWith (juce::Colour (0x8038383a));
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
            {
                const bool onLine = c.lineDrawn && line.contains (x, y);
                // Checks the whole image, so a highlight, a tick or text anywhere fails as surely
                // as a misplaced line.
                ASSERT_TRUE (near (image.getPixelAt (x, y), onLine ? lineColour : surfaceColour))
                    << "at " << x << ", " << y << ": " << image.getPixelAt (x, y).toDisplayString (true);
            }
    }
}

TEST_F (LookAndFeelDrawing, TickedItemKeepsItsTextClearOfTheTick)
{
    // Forty wide letters are meant to overfill the 172 pixels between the margins, so the text's
    // end shows where the look cuts it off.
    const juce::String longText = juce::String::repeatedString ("W", 40);
    const auto plain = drawItem (item, false, true, false, false, longText);
    const auto ticked = drawItem (item, false, true, false, true, longText);

    // Plain text runs to 14 pixels before the item's end; ticked, a further item height
    // (30) sooner.
    const auto plainEnd = item.getRight() - 14;
    const auto tickedEnd = plainEnd - item.getHeight();
    // With the item ending at 210, plain text may run to 196 and ticked text to 166. This line
    // proves that the plain text does enter the strip kept for the tick; without that, the ticked
    // check could pass on text that was merely short.
    EXPECT_GT (rightmostTextColumn (plain), tickedEnd + 1);
    EXPECT_LE (rightmostTextColumn (plain), plainEnd);
    EXPECT_GT (rightmostTextColumn (ticked), item.getX() + 14);
    EXPECT_LE (rightmostTextColumn (ticked), tickedEnd);

    // The tick: the square of side 30 at the right end, inset by 9, so s = 12; checked at
    // the middle of its long stroke.
    const auto left = (float) (item.getRight() - 30 + 9), top = (float) (item.getY() + 9);
    // left is 189 and top is 29, which puts the point at (197.1, 35), in pixel (197, 35).
    const juce::Point<float> onTick { left + (0.35f * 12.0f + 12.0f) * 0.5f, top + 6.0f };
    expectStrokeAt (ticked, onTick, surfaceColour, accent);
    // Column 197 lies beyond the 196 where plain text has to stop, so text can't disturb this
    // exact comparison.
    EXPECT_EQ (plain.getPixelAt ((int) onTick.x, (int) onTick.y), surfaceColour) << "no tick on a plain item";
}

TEST_F (LookAndFeelDrawing, TickedItemNarrowerThanItsHeightDrawsOnlyTheTick)
{
    // The item is 48 high but 40 wide, so the tick's square has to take its side from the width.
    // Of the 40 pixels, the margins leave 12 for text, fewer than the space a tick takes, so the
    // text must vanish.
    const juce::Rectangle<int> narrow { 10, 20, 40, 48 };
    // Unticked, its 12 pixels of text area show some of the text.
    EXPECT_GE (rightmostTextColumn (drawItem (narrow, false, true, false, false, "Stereo")), 0);

    const auto ticked = drawItem (narrow, false, true, false, true, "Stereo");
    EXPECT_EQ (rightmostTextColumn (ticked), -1);
    // Square of side 40 inset by 9: s = 22, h9 = 30; the middle of the long stroke.
    const auto left = (float) (narrow.getX() + 9), top = (float) (narrow.getY() + 9);
    // left is 19 and top is 29, so the point is (33.85, 44), half way up the tick's long stroke.
    expectStrokeAt (ticked, { left + (0.35f * 22.0f + 22.0f) * 0.5f, top + 15.0f }, surfaceColour, accent);
}

TEST_F (LookAndFeelDrawing, ChevronCentresInTheButtonAreaOrSitsEightPixelsIn)
{
    struct Case
    {
        const char* name;
        juce::Rectangle<int> buttonArea;
        juce::Point<float> centre;
    };
    // Each coordinate is half the area's size but at least 8 from its left or top edge. The 10 x
    // 10 area would centre at (65, 9) and gives (68, 12) instead; the flat one centres across at
    // 50 + 15 = 65 but sits 8 down, at 2 + 8 = 10.
    const Case cases[] = {
        { "24 x 24", { 60, 0, 24, 24 }, { 72.0f, 12.0f } },
        { "16 x 16", { 60, 4, 16, 16 }, { 68.0f, 12.0f } },
        { "10 x 10", { 60, 4, 10, 10 }, { 68.0f, 12.0f } },
        { "wide and flat", { 50, 2, 30, 6 }, { 65.0f, 10.0f } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::ComboBox box;
        box.setLookAndFeel (&look);
        box.setSize (90, 24);

        auto image = canvas (90, 24, windowColour);
        {
            juce::Graphics g (image);
            look.drawComboBox (g, 90, 24, false, c.buttonArea.getX(), c.buttonArea.getY(), c.buttonArea.getWidth(),
                               c.buttonArea.getHeight(), box);
        }
        // One point on each arm of the V, from (-4, -2) through (0, 2) to (4, -2).
        expectStrokeAt (image, c.centre + juce::Point<float> (-2.5f, -0.5f), surfaceColour, secondaryText);
        // The centres are whole numbers, so both points fall on the middle of a pixel, for example
        // (74.5, 11.5) in the first case. The surface colour is the background because the box is
        // filled with it over the window colour.
        expectStrokeAt (image, c.centre + juce::Point<float> (2.5f, -0.5f), surfaceColour, secondaryText);
        box.setLookAndFeel (nullptr);
    }
}

// A button, a disabled button, a combo box and a menu with a highlighted and a ticked
// item, saved for a person to look at (the test only checks that the file is written).
TEST_F (LookAndFeelDrawing, PictureOfAFewControls)
{
    auto image = canvas (360, 250, windowColour);
    {
        juce::Graphics g (image);
        // The look is set just for the snapshot and taken off again, so no component still refers
        // to it afterwards.
        const auto snapshot = [&] (juce::Component& component, int x, int y) {
            component.setLookAndFeel (&look);
            g.drawImageAt (component.createComponentSnapshot (component.getLocalBounds()), x, y);
            component.setLookAndFeel (nullptr);
        };

        juce::TextButton next ("Continue");
        next.setSize (120, 32);
        snapshot (next, 20, 20);

        juce::TextButton back ("Back");
        back.setSize (120, 32);
        back.setEnabled (false);
        snapshot (back, 160, 20);

        juce::ComboBox speakers;
        speakers.setSize (180, 28);
        speakers.addItem ("Stereo", 1);
        speakers.addItem ("5.1 surround", 2);
        speakers.setSelectedId (1, juce::dontSendNotification);
        snapshot (speakers, 20, 66);

        // Restores the origin when the block ends; it has to be created before setOrigin to
        // remember the old one.
        juce::Graphics::ScopedSaveState state (g);
        g.setOrigin (20, 108);
        const int width = 200, rowHeight = 26;
        // Four rows of 26, a separator of 9 and 4 pixels of padding above and below make 121,
        // which ends at 229 in the 250 pixel high image.
        look.drawPopupMenuBackground (g, width, 4 * rowHeight + 9 + 8);
        int y = 4;
        // y is captured by reference and moved on by each call, so the rows stack in the order
        // they are called. The separator has another height and is drawn directly, with its own
        // step of y.
        const auto row = [&] (const char* text, bool active, bool highlighted, bool ticked) {
            look.drawPopupMenuItem (g, { 0, y, width, rowHeight }, false, active, highlighted, ticked, false, text, {},
                                    nullptr, nullptr);
            y += rowHeight;
        };
        row ("Stereo", true, false, true);
        row ("5.1 surround", true, true, false);
        row ("7.1 surround", true, false, false);
        look.drawPopupMenuItem (g, { 0, y, width, 9 }, true, false, false, false, false, {}, {}, nullptr, nullptr);
        y += 9;
        row ("Dolby Atmos (unavailable)", false, false, false);
    }

    const juce::File folder (REZOVERIZO_SCREENSHOT_DIR);
    ASSERT_TRUE (folder.createDirectory());
    const auto file = folder.getChildFile ("look_and_feel_controls.png");
    // juce::FileOutputStream continues at the end of an existing file, so a picture from an
    // earlier run has to go first or the new one would be written behind it.
    file.deleteFile();
    {
        // The block closes the stream, which writes out what it still buffers before the size is
        // read below.
        juce::FileOutputStream out (file);
        ASSERT_TRUE (out.openedOk());
        ASSERT_TRUE (juce::PNGImageFormat().writeImageToStream (image, out));
    }
    std::printf ("screenshot: %s\n", file.getFullPathName().toRawUTF8());
    EXPECT_GT (file.getSize(), 0);
}
} // namespace
