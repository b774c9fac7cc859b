// The tray's menu model without a display: the entries, the "Enabled" tick and switch with
// empty callbacks, actions cut off once the status item or the tray is gone, the reopen
// decision, and the icon's drawing at 8x (its alpha box, the rim's opening and the bowl).

#include "desktop/shell/tray_icon.h"

#include <gtest/gtest.h>

namespace
{
using namespace velko::vasq;

struct Recorder
{
    int shows = 0, quits = 0, reads = 0;
    std::vector<bool> setTo;
    bool enabled = true;

    TrayIcon::Callbacks callbacks (bool withCurrent = true, bool withSet = true)
    {
        TrayIcon::Callbacks c;
        c.onShow = [this] { ++shows; };
        if (withCurrent)
            c.currentEnabled = [this] {
                ++reads;
                return enabled;
            };
        if (withSet)
            c.onSetEnabled = [this] (bool on) { setTo.push_back (on); };
        c.onQuit = [this] { ++quits; };
        return c;
    }
};

TEST (TrayMenu, EntriesAndTheEnabledRule)
{
    struct Case
    {
        bool withCurrent, withSet, enabled;
        bool ticked;
        std::vector<bool> chosen; // what choosing "Enabled" passes
        int readsWhenChosen;
    };
    const Case cases[] = {
        { true, true, true, true, { false }, 1 },
        { true, true, false, false, { true }, 1 },
        { false, true, true, true, { false }, 0 }, // no currentEnabled: ticked, and choosing passes false
        { true, false, true, true, {}, 0 },        // no onSetEnabled: choosing does nothing, reads nothing
    };
    for (const auto& c : cases)
    {
        Recorder r;
        r.enabled = c.enabled;
        auto item = createStatusItem (r.callbacks (c.withCurrent, c.withSet));
        const auto entries = TrayIcon::menuEntries (item->target);
        ASSERT_EQ (entries.size(), 4u);
        EXPECT_EQ (entries[0].title, "Show Tessaly Desktop");
        EXPECT_EQ (entries[1].title, "Enabled");
        EXPECT_TRUE (entries[2].separator);
        EXPECT_EQ (entries[3].title, "Quit");
        EXPECT_EQ (entries[1].ticked, c.ticked);
        r.reads = 0;
        entries[1].action();
        EXPECT_EQ (r.setTo, c.chosen);
        EXPECT_EQ (r.reads, c.readsWhenChosen);
        entries[0].action();
        entries[3].action();
        EXPECT_EQ (r.shows, 1);
        EXPECT_EQ (r.quits, 1);
        removeStatusItem (std::move (item));
    }
}

TEST (TrayMenu, ActionsAfterRemovalOrTheTrayRunNothing)
{
    Recorder r;
    auto item = createStatusItem (r.callbacks());
    const auto target = item->target;
    const auto entries = TrayIcon::menuEntries (target);
    removeStatusItem (std::move (item));
    for (const auto& entry : entries)
        if (entry.action)
            entry.action();
    target->menuNeedsUpdate();
    EXPECT_TRUE (target->enabledItemOn);
    EXPECT_EQ (r.shows + r.quits + (int) r.setTo.size() + r.reads, 1); // only the tick read before removal
}

TEST (TrayMenu, ReopenDecision)
{
    int shows = 0;
    reopenAction() = [&] { ++shows; };
    EXPECT_TRUE (handleReopen (true));
    EXPECT_EQ (shows, 0);
    EXPECT_TRUE (handleReopen (false));
    EXPECT_EQ (shows, 1);
    reopenAction() = nullptr;
    EXPECT_TRUE (handleReopen (false));
    EXPECT_EQ (shows, 1);
}

TEST (TrayIconImage, AtEightTimesItsArtworkSpansTheDesignBox)
{
    const int side = 144; // 18 points at 8 pixels each
    const auto image = TrayIcon::drawImage (side);
    // Kept for a look: the icon at 8x on the build folder's screenshots.
    const auto shot = juce::File (REZOVERIZO_TEST_BINARY_DIR).getChildFile ("desktop/screenshots/tray_icon_8x.png");
    shot.getParentDirectory().createDirectory();
    shot.deleteFile();
    if (juce::FileOutputStream out (shot); out.openedOk())
        juce::PNGImageFormat().writeImageToStream (image, out);
    int minX = side, maxX = -1, minY = side, maxY = -1;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (image.getPixelAt (x, y).getAlpha() > 0)
            {
                minX = std::min (minX, x);
                maxX = std::max (maxX, x);
                minY = std::min (minY, y);
                maxY = std::max (maxY, y);
            }
    // 2.13 to 15.87 and 1.40 to 17.0 points, in pixels, to a pixel of antialiasing.
    EXPECT_NEAR (minX, 2.13 * 8, 1.0);
    EXPECT_NEAR (maxX + 1, 15.87 * 8, 1.0);
    EXPECT_NEAR (minY, 1.40 * 8, 1.0);
    EXPECT_NEAR (maxY + 1, 17.0 * 8, 1.0);
    EXPECT_NEAR ((minX + maxX + 1) / 2.0, 72.0, 0.5); // centred on x = 9 points

    // A design point as a pixel of this image.
    const auto pixel = [] (float x, float y) {
        return juce::Point<int> ((int) ((-451.0f / 405.0f + 16.0f * x / 405.0f) * 8.0f),
                                 (int) ((49.0f / 81.0f + 16.0f * y / 405.0f) * 8.0f));
    };
    const auto opening = pixel (256.0f, 240.0f), bowl = pixel (256.0f, 330.0f);
    EXPECT_EQ (image.getPixelAt (opening.x, opening.y).getAlpha(), 0);
    EXPECT_EQ (image.getPixelAt (bowl.x, bowl.y).getAlpha(), 255);
    const auto colour = image.getPixelAt (bowl.x, bowl.y);
    EXPECT_EQ (colour.getARGB(), juce::Colour (0xfff5f5f7).getARGB()); // one colour
}
} // namespace
