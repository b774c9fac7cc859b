// Tessaly Desktop's main window with the real web view on a display: the first show on the
// stored tab and the page events it sends (recorded at the window's event seam), the meters'
// silence rule, the timer that runs only on Routing, the size limits without an editor, and
// the web view's page asking for its state and reporting ready.
#include "desktop/window/main_window.h"
#include "desktop/window/midi_learn_window.h"

#include "controller_test_support.h"
#include "platform/midi/simulated/simulated_midi_inputs.h"
#include "support/web_view_app.h"

#include <gtest/gtest.h>

namespace
{
using namespace velko::vasq;
using RezovErizo::Testing::runOnMessageThread;
using velko::vasq::testing::ControllerFixture;

class MainWindowTest : public ControllerFixture
{
protected:
    void TearDown() override
    {
        runOnMessageThread ([this] { window.reset(); });
        ControllerFixture::TearDown();
    }
    void makeWindow (const juce::String& lastTab)
    {
        runOnMessageThread ([&] {
            controller->settings.lastTab = lastTab;
            controller->saveSettingsPending = false;
            window = std::make_unique<MainWindow> (*controller, [this] (const juce::var& payload) {
                const juce::ScopedLock lock (guard);
                readyPayloads.add (payload);
            });
            window->getContent().pageEvents = [this] (const juce::Identifier& name, const juce::var& payload) {
                const juce::ScopedLock lock (guard);
                events.add (name.toString() + " " + juce::JSON::toString (payload.getProperty ("view", {})));
                if (name.toString() == "vasq.meters")
                    ++meters;
            };
        });
    }
    std::unique_ptr<MainWindow> window;
    juce::CriticalSection guard;
    juce::StringArray events;
    juce::Array<juce::var> readyPayloads;
    int meters = 0;
};

TEST_F (MainWindowTest, FirstShowOnSettingsSendsTheViewThenTheState)
{
    makeWindow ("settings");
    runOnMessageThread ([&] {
        window->present();
        EXPECT_EQ (window->getContent().getTabs().getCurrentTab(), 2);
        const juce::ScopedLock lock (guard);
        ASSERT_GE (events.size(), 2) << events.joinIntoString (", ");
        EXPECT_EQ (events[0], "vasq.showView \"settings\"");
        EXPECT_TRUE (events[1].startsWith ("vasq.state")) << events[1];
        EXPECT_EQ (controller->settings.lastTab, "settings");
        EXPECT_FALSE (controller->saveSettingsPending);
        EXPECT_TRUE (controller->uiVisible);
        EXPECT_TRUE (window->getContent().getPagePanel().isVisible());
        EXPECT_FALSE (window->getContent().isMeterTimerRunning());
    });
    RezovErizo::Testing::saveDisplayScreenshot (juce::File (REZOVERIZO_SCREENSHOT_DIR), "main_window_settings.png");
    // The page asks for its state and then reports ready to the window's hook.
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] {
        const juce::ScopedLock lock (guard);
        return ! readyPayloads.isEmpty();
    }));
    const juce::ScopedLock lock (guard);
    EXPECT_EQ (readyPayloads[0].getProperty ("page", {}).toString(), "desktop");
}

TEST_F (MainWindowTest, AnyOtherTabShowsTheEditorTabWithoutEvents)
{
    makeWindow ("tessaly");
    runOnMessageThread ([&] {
        window->present();
        EXPECT_EQ (window->getContent().getTabs().getCurrentTab(), 0);
        EXPECT_FALSE (controller->uiVisible);
        const juce::ScopedLock lock (guard);
        EXPECT_TRUE (events.isEmpty()) << events.joinIntoString (", ");
    });
}

TEST_F (MainWindowTest, SilentMetersAreSentOnceAndOnlyOnRouting)
{
    makeWindow ("routing");
    runOnMessageThread ([&] {
        window->present();
        auto& content = window->getContent();
        EXPECT_TRUE (content.isMeterTimerRunning());
        for (int i = 0; i < 101; ++i)
            content.meterTick();
        EXPECT_EQ (meters, 1);
        content.getTabs().setCurrentTab (2, false);
        EXPECT_FALSE (content.isMeterTimerRunning());
        content.getTabs().setCurrentTab (1, false);
        EXPECT_TRUE (content.isMeterTimerRunning());
        content.meterTick(); // a restart sends the silent payload again
        EXPECT_EQ (meters, 2);
    });
}

TEST_F (MainWindowTest, WithoutAnEditorTheLimitsAreOpen)
{
    makeWindow ("tessaly");
    runOnMessageThread ([&] {
        window->present();
        auto& content = window->getContent();
        EXPECT_EQ (content.getEditor(), nullptr);
        auto& limits = content.getEditorLimits();
        EXPECT_EQ (limits.getMaximumWidth(), MainWindow::unlimitedSize);
        EXPECT_EQ (limits.getMaximumHeight(), MainWindow::unlimitedSize);
        EXPECT_GE (limits.getMinimumHeight(), MainWindow::tabStripHeight + 1);
        EXPECT_GE (limits.getMinimumWidth(), 1);
        // Laid out below the strip's height, the strip takes it all.
        content.setSize (400, 40);
        EXPECT_EQ (content.getTabs().getHeight(), 40);
        EXPECT_EQ (content.getPagePanel().getHeight(), 0);
        EXPECT_EQ (content.getFallbackLabel().getWidth(), 352);
    });
}
} // namespace

namespace
{
TEST_F (MainWindowTest, ALearnArmedElsewhereOpensTheLearnWindowOnALaterTurn)
{
    makeWindow ("routing");
    bool armed = false;
    runOnMessageThread ([&] {
        // MIDI control on one simulated input, running.
        auto inputs = std::make_shared<RezovErizo::Platform::Midi::SimulatedMidiInputs>();
        inputs->plug ("sim:1", "Desk");
        controller->midi = std::make_unique<MidiControl> (MidiControl::Callbacks {}, inputs);
        controller->midi->start ({});
        window->present();
        const auto reply = controller->midiLearnStart ("volume");
        armed = ! reply.getDynamicObject()->hasProperty ("error");
        EXPECT_EQ (window->getContent().getLearnWindowIfOpen(), nullptr); // not within the call
    });
    ASSERT_TRUE (armed);
    RezovErizo::Testing::flushMessages();
    runOnMessageThread ([&] {
        auto* learn = window->getContent().getLearnWindowIfOpen();
        ASSERT_NE (learn, nullptr);
        EXPECT_TRUE (learn->isVisible());
        EXPECT_EQ (learn->getPanel().state, MidiLearnWindow::Panel::State::learning);
        EXPECT_EQ (learn->getPanel().learnTarget, "volume");
        // Hiding the main window cancels the learn and closes the learn window.
        window->setVisible (false);
        EXPECT_FALSE (learn->isVisible());
        EXPECT_FALSE ((bool) controller->midi->stateVarWith ({}).getProperty ("learn", {}).getProperty ("active", false));
        EXPECT_FALSE (controller->uiVisible);
    });
}
} // namespace

namespace
{
TEST_F (MainWindowTest, OtherParamsTwiceKeepsOneLearnWindowOnItsList)
{
    makeWindow ("tessaly");
    runOnMessageThread ([&] {
        window->present();
        auto& content = window->getContent();
        content.learnMenuChosen (2);
        auto* first = content.getLearnWindowIfOpen();
        ASSERT_NE (first, nullptr);
        EXPECT_TRUE (first->isVisible());
        EXPECT_TRUE (first->isCurrentlyModal (false));
        EXPECT_EQ (first->getPanel().state, MidiLearnWindow::Panel::State::choosing);
        EXPECT_EQ (first->getPanel().selectedRow, 0);
        content.learnMenuChosen (2);
        EXPECT_EQ (content.getLearnWindowIfOpen(), first);
        EXPECT_EQ (juce::TopLevelWindow::getNumTopLevelWindows(), 2);
        content.learnMenuChosen (0); // dismissed: nothing
        EXPECT_TRUE (first->isVisible());
        first->closeButtonPressed();
        EXPECT_FALSE (first->isVisible());
        EXPECT_EQ (first->getPanel().state, MidiLearnWindow::Panel::State::idle);
    });
}
} // namespace
