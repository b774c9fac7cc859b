// The editor's sizes without a window: the first size per UI zoom, the zoom natives, the
// page's resize grip and viewport reports, and the fullscreen meter view's minimum.

#include "page_host_test_support.h"

#include "plugin/ui/page_natives.h"
#include "plugin/ui/rezoverizo_web_editor.h"

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// Drives a real editor through the page's native functions and reads back its bounds. Editor and
// natives are made, used and destroyed on the message thread.
class EditorSizing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = makeProcessor (ChannelVariant::plain);
        runOnMessageThread ([this] { natives = makePageNatives (*processor); });
    }

    void TearDown() override
    {
        // The editor and the natives were made from the processor, so both go before it does.
        runOnMessageThread ([this] {
            editor.reset();
            natives.clear();
        });
        processor.reset();
    }

    // The zoom is stored before the editor is built because the constructor takes its first size
    // from it. An editor already open is destroyed first, so two never overlap.
    void openEditor (float zoom)
    {
        runOnMessageThread ([&] {
            editor.reset();
            processor->core().meteringPage.uiZoom = zoom;
            editor = std::make_unique<RezovErizoWebEditor> (*processor);
            // As once its view is attached: the processor's page functions reach it.
            processor->core().attachPage (editor.get());
        });
    }

    // Completion values are dropped and a name without a match calls nothing, so these tests judge
    // by sizes and stored values.
    void call (const char* name, const juce::Array<juce::var>& args)
    {
        runOnMessageThread ([&] {
            for (const auto& n : natives)
                if (juce::String (n.name) == name)
                    n.function (args, [] (juce::var) {});
        });
    }

    juce::Rectangle<int> size() const
    {
        juce::Rectangle<int> bounds;
        runOnMessageThread ([&] { bounds = editor->getLocalBounds(); });
        return bounds;
    }

    ProcessorPtr processor;
    std::vector<PageNative> natives;
    std::unique_ptr<RezovErizoWebEditor> editor;
};

// Width is 1024 times the zoom throughout. Height is 720 times the zoom up to 1.0, but 1.5 gives
// 900 and 2.0 gives 1200, which is 600 times the zoom.
TEST_F (EditorSizing, ANewEditorTakesTheDefaultSizeOfTheZoom)
{
    struct Case
    {
        float zoom;
        int width, height;
    };
    for (const auto& c : { Case { 0.5f, 512, 360 }, Case { 1.0f, 1024, 720 }, Case { 1.5f, 1536, 900 }, Case { 2.0f, 2048, 1200 } })
    {
        openEditor (c.zoom);
        EXPECT_EQ (size(), juce::Rectangle<int> (c.width, c.height)) << c.zoom;
        EXPECT_EQ (processor->pageHost().activeEditor.load(), editor.get());
    }
    runOnMessageThread ([this] { editor.reset(); });
    EXPECT_EQ (processor->pageHost().activeEditor.load(), nullptr);
}

// Zoom is clamped to 0.5 to 2.0 before it is stored, and the editor takes the default size of the
// clamped value: 5 acts as 2.0, 0.1 as 0.5.
TEST_F (EditorSizing, SetZoomResizesTheOpenEditorWithinTheZoomRange)
{
    openEditor (1.0f);
    call ("setZoom", { 5 });
    EXPECT_FLOAT_EQ (processor->core().meteringPage.uiZoom, 2.0f);
    EXPECT_EQ (size(), juce::Rectangle<int> (2048, 1200));
    call ("setZoom", { 0.1 });
    EXPECT_FLOAT_EQ (processor->core().meteringPage.uiZoom, 0.5f);
    EXPECT_EQ (size(), juce::Rectangle<int> (512, 360));
}

TEST_F (EditorSizing, TheResizeGripSizeIsFittedAndStoredInPagePixels)
{
    openEditor (1.0f);
    call ("reportViewport", { 0, 700 });
    call ("setEditorLogicalSize", { 1200, 800 });
    EXPECT_EQ (size(), juce::Rectangle<int> (1200, 800)) << "a viewport of width 0 changes no scale";
    EXPECT_EQ (editor->getLogicalWidth(), 1200);

    // The scale is the editor's size over the reported one: 1200 / 600 and 800 / 400.
    call ("reportViewport", { 600, 400, 2 }); // 2 x 2 editor pixels per page pixel
    // Asks for 6000 x 200 editor pixels. The fit cuts the width to 2160, stored as 2160 / 2 = 1080
    // page pixels, and raises the height to 720.
    call ("setEditorLogicalSize", { 3000, 100 });
    EXPECT_EQ (size(), juce::Rectangle<int> (2160, 720));
    EXPECT_EQ (editor->getLogicalWidth(), 1080);
    EXPECT_EQ (editor->getLogicalHeight(), 720);
}

TEST_F (EditorSizing, TheFullscreenMeterViewAllowsHalfTheSizeAndKeepsTheLogicalSize)
{
    openEditor (1.0f);
    call ("setMeterFullscreen", { true });
    call ("setEditorLogicalSize", { 600, 400 });
    EXPECT_EQ (size(), juce::Rectangle<int> (600, 400));
    EXPECT_EQ (editor->getLogicalWidth(), 1024) << "the logical size stays the normal view's";

    // Leaving fullscreen has no size argument; the editor returns to 1024 x 720 because the 600 x
    // 400 was never stored as the logical size.
    call ("setMeterFullscreen", { false });
    EXPECT_EQ (size(), juce::Rectangle<int> (1024, 720)) << "back to the normal view's size";
}
} // namespace
