// Tessaly Desktop's main window with the real web view on a display managed by openbox: the
// first show on the stored tab and the page events it sends (recorded at the window's event
// seam), the meters' silence rule, the timer that runs only on Routing and stops while the
// window is minimised, the size limits with and without an editor (and the engine editor's
// fullscreen meter view changing them), an editor resizing itself, the page's own view
// buttons, and the fallback when the web view is not available.
#include "desktop/bridge/web_bridge.h"
#include "desktop/window/main_window.h"
#include "desktop/window/midi_learn_window.h"

#include "controller_test_support.h"
#include "platform/midi/simulated/simulated_midi_inputs.h"
#include "plugin/processor/rezoverizo_processor.h"
#include "support/wait_until.h"
#include "support/web_view_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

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
    /** Waits until the window manager has framed the window and JUCE knows the frame. */
    bool framed()
    {
        return RezovErizo::Testing::waitUntil ([&] {
            bool known = false;
            runOnMessageThread ([&] {
                auto* peer = window->getPeer();
                const auto frame = peer != nullptr ? peer->getFrameSizeIfPresent() : juce::ComponentPeer::OptionalBorderSize();
                known = frame && frame->getTopAndBottom() > 0;
            });
            return known;
        },
                                               60000);
    }
    /** What the window adds around the content: the strip, the content border, the frame. */
    juce::Point<int> extras() const
    {
        const auto border = window->getContentComponentBorder();
        auto extra = juce::Point<int> (border.getLeftAndRight(), border.getTopAndBottom() + MainWindow::tabStripHeight);
        if (const auto frame = window->getPeer()->getFrameSizeIfPresent())
            extra += { frame->getLeftAndRight(), frame->getTopAndBottom() };
        return extra;
    }
    /** The window's X id, for the tools that act on it as a user or the manager would. */
    juce::String windowId()
    {
        juce::String id;
        runOnMessageThread ([&] { id = juce::String ((juce::uint64) (juce::pointer_sized_uint) window->getPeer()->getNativeHandle()); });
        return id;
    }
    /** Waits (a generous hang guard) until the condition holds on the message thread. */
    bool windowEventually (const std::function<bool()>& condition)
    {
        return RezovErizo::Testing::waitUntil ([&] {
            bool done = false;
            runOnMessageThread ([&] { done = condition(); });
            return done;
        },
                                               60000);
    }
    int recordedEvents()
    {
        const juce::ScopedLock lock (guard);
        return events.size();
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
        // A new shape of the same size (other rows in place of the old ones) is announced once.
        auto& matrix = controller->inputMatrix;
        auto rows = matrix.getRows();
        for (auto& row : rows)
            row.label << " (new)";
        matrix.setShape (rows, matrix.getColumnLabels(), matrix.getColumnIdPrefix());
        content.meterTick();
        content.meterTick();
        EXPECT_EQ (meters, 2);
        meters = 1;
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
    runOnMessageThread ([&] { window->present(); });
    ASSERT_TRUE (framed());
    runOnMessageThread ([&] {
        auto& content = window->getContent();
        EXPECT_EQ (content.getEditor(), nullptr);
        auto& limits = content.getEditorLimits();
        limits.update(); // as every interactive resize does first
        // The manager's frame counts towards the minimum, never towards the maximum.
        const auto extra = extras();
        EXPECT_GT (extra.x, 0);
        EXPECT_EQ (limits.getMinimumWidth(), extra.x + 1);
        EXPECT_EQ (limits.getMinimumHeight(), extra.y + 1);
        EXPECT_EQ (limits.getMaximumWidth(), MainWindow::unlimitedSize);
        EXPECT_EQ (limits.getMaximumHeight(), MainWindow::unlimitedSize);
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

namespace
{
/** Runs a command line (xdotool, xwininfo) to its end; its standard output. */
juce::String run (const juce::StringArray& command)
{
    juce::ChildProcess child;
    if (! child.start (command))
        return {};
    const auto output = child.readAllProcessOutput();
    child.waitForProcessToFinish (60000);
    return output;
}

/** A stereo processor whose editor keeps its own size limits and records every size it is
    laid out at. */
struct SizedEditorProcessor : velko::vasq::testing::StereoTestProcessor
{
    struct Editor : juce::AudioProcessorEditor
    {
        explicit Editor (SizedEditorProcessor& p) : juce::AudioProcessorEditor (p), owner (p)
        {
            setResizeLimits (400, 300, 1600, 1000);
            setSize (640, 400);
        }
        void resized() override { owner.sizes.add (getBounds()); }
        SizedEditorProcessor& owner;
    };
    SizedEditorProcessor() : StereoTestProcessor ("sized") {}
    juce::AudioProcessorEditor* createEditor() override { return new Editor (*this); }
    bool hasEditor() const override { return true; }
    juce::Array<juce::Rectangle<int>> sizes;
};

TEST_F (MainWindowTest, AnEditorResizingItselfResizesTheWindowOnceWithoutBounce)
{
    SizedEditorProcessor* processor = nullptr;
    runOnMessageThread ([&] {
        auto owned = std::make_unique<SizedEditorProcessor>();
        processor = owned.get();
        controller->loader.host (std::move (owned), {});
    });
    makeWindow ("tessaly");
    runOnMessageThread ([&] {
        window->present();
        auto& content = window->getContent();
        ASSERT_NE (content.getEditor(), nullptr);
        EXPECT_EQ (content.getWidth(), 640);
        EXPECT_EQ (content.getHeight(), 456);
    });
    ASSERT_TRUE (framed());
    const auto id = windowId();
    // A manager that lags behind (a loaded machine) applies the window's first size and then the
    // editor's one after the window is framed, and JUCE takes each size the server reports as it
    // comes: the count starts once the server holds the size the window asked for last.
    const auto holds = [&] (const char* width, const char* height) {
        return RezovErizo::Testing::waitUntil ([&] {
            const auto info = run ({ "xwininfo", "-id", id });
            return info.contains (width) && info.contains (height);
        },
                                               60000);
    };
    ASSERT_TRUE (holds ("Width: 640", "Height: 456"));
    RezovErizo::Testing::flushMessages();
    runOnMessageThread ([&] {
        auto& content = window->getContent();
        EXPECT_EQ (content.getWidth(), 640);
        EXPECT_EQ (content.getHeight(), 456);
        processor->sizes.clear();
        content.getEditor()->setSize (900, 500);
        EXPECT_EQ (content.getWidth(), 900);
        EXPECT_EQ (content.getHeight(), 556);
        EXPECT_EQ (window->getWidth(), 900 + window->getContentComponentBorder().getLeftAndRight());
        // The window's limits are the editor's own plus the strip and the frame.
        const auto extra = extras();
        auto& limits = content.getEditorLimits();
        EXPECT_EQ (limits.getMinimumWidth(), extra.x + 400);
        EXPECT_EQ (limits.getMinimumHeight(), extra.y + 300);
        EXPECT_EQ (limits.getMaximumWidth(), extra.x + 1600);
        EXPECT_EQ (limits.getMaximumHeight(), extra.y + 1000);
    });
    // The X server and the manager take the new size; the answer they send back changes nothing.
    ASSERT_TRUE (holds ("Width: 900", "Height: 556"));
    RezovErizo::Testing::flushMessages();
    runOnMessageThread ([&] {
        auto& content = window->getContent();
        EXPECT_EQ (content.getEditor()->getBounds(), juce::Rectangle<int> (0, 56, 900, 500));
        juce::StringArray seen;
        for (const auto& size : processor->sizes)
            seen.add (size.toString());
        ASSERT_EQ (processor->sizes.size(), 1) << "no bounce; the editor was given " << seen.joinIntoString (", ");
        EXPECT_EQ (processor->sizes[0], juce::Rectangle<int> (0, 56, 900, 500));
        EXPECT_EQ (content.getWidth(), 900);
        EXPECT_EQ (content.getHeight(), 556);
    });
    RezovErizo::Testing::saveDisplayScreenshot (juce::File (REZOVERIZO_SCREENSHOT_DIR), "main_window_editor_900x500.png");
}

TEST_F (MainWindowTest, MinimisingStopsTheMetersAndRestoringStartsThemAgain)
{
    makeWindow ("routing");
    runOnMessageThread ([&] { window->present(); });
    ASSERT_TRUE (framed());
    runOnMessageThread ([&] {
        EXPECT_TRUE (controller->uiVisible);
        EXPECT_TRUE (window->getContent().isMeterTimerRunning());
    });
    const auto id = windowId();
    run ({ "xdotool", "windowminimize", "--sync", id });
    ASSERT_TRUE (windowEventually ([&] { return window->isMinimised(); }));
    ASSERT_TRUE (windowEventually ([&] { return ! controller->uiVisible; }));
    runOnMessageThread ([&] { EXPECT_FALSE (window->getContent().isMeterTimerRunning()); });
    RezovErizo::Testing::saveDisplayScreenshot (juce::File (REZOVERIZO_SCREENSHOT_DIR), "main_window_minimised.png");

    run ({ "xdotool", "windowactivate", "--sync", id });
    ASSERT_TRUE (windowEventually ([&] { return ! window->isMinimised() && controller->uiVisible; }));
    runOnMessageThread ([&] {
        EXPECT_TRUE (window->getContent().isMeterTimerRunning());
        EXPECT_EQ (window->getContent().getTabs().getCurrentTab(), 1);
    });
}

TEST_F (MainWindowTest, WithoutAWebViewTheFallbackShowsAndNothingIsEmitted)
{
    int hooked = 0;
    runOnMessageThread ([&] {
        controller->settings.lastTab = "routing";
        // A back end this system has no view for.
        window = std::make_unique<MainWindow> (
            *controller, [] (const juce::var&) {}, [] (auto options, VasqController& c, auto ready, auto view) { return WebBridge::addFunctions (std::move (options), c, std::move (ready), std::move (view))
                                                                                                                     .withBackend (juce::WebBrowserComponent::Options::Backend::webview2); });
        auto& content = window->getContent();
        content.pageEvents = [this] (const juce::Identifier& name, const juce::var&) {
            const juce::ScopedLock lock (guard);
            events.add (name.toString());
        };
        content.meterHook = [&hooked] (const juce::var&) { ++hooked; };
        window->present();
        EXPECT_EQ (content.getBrowser(), nullptr);
        EXPECT_EQ (content.getTabs().getCurrentTab(), 1);
        EXPECT_TRUE (content.getPagePanel().isVisible());
        EXPECT_TRUE (content.getFallbackLabel().isVisible());
        EXPECT_EQ (content.getFallbackLabel().getText(), "The web view is not available on this system.");
        EXPECT_EQ (content.getFallbackLabel().getBounds(), juce::Rectangle<int> (24, 24, 752, 496));
        // Meters, state changes and tab changes reach no page.
        content.meterTick();
        controller->onStateChanged();
        content.getTabs().setCurrentTab (2, false);
        content.getTabs().setCurrentTab (1, false);
    });
    EXPECT_EQ (hooked, 1); // the self-test's hook still hears the meters
    RezovErizo::Testing::saveDisplayScreenshot (juce::File (REZOVERIZO_SCREENSHOT_DIR), "main_window_no_web_view.png");
    const juce::ScopedLock lock (guard);
    EXPECT_TRUE (events.isEmpty()) << events.joinIntoString (", ");
}

namespace
{
/** This process's web view children (started with --juce-gtkwebkitfork-child) that still run. */
std::vector<pid_t> runningWebViewChildren()
{
    std::vector<pid_t> children;
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto pid = entry.getFile().getFileName().getIntValue();
        if (pid <= 0)
            continue;
        // Files of /proc tell no size: read to their end. The arguments are separated by NULs.
        const auto read = [&entry] (const char* name) {
            std::ifstream in (entry.getFile().getChildFile (name).getFullPathName().toStdString(), std::ios::binary);
            std::string text ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
            std::replace (text.begin(), text.end(), '\0', ' ');
            return text;
        };
        // pid (name) state ppid ...: the fields after the name's closing parenthesis.
        const auto stat = read ("stat");
        const auto close = stat.rfind (')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields (stat.substr (close + 1));
        std::string state;
        int parent = 0;
        fields >> state >> parent;
        if (state == "Z" || parent != (int) ::getpid())
            continue;
        if (read ("cmdline").find ("--juce-gtkwebkitfork-child") != std::string::npos)
            children.push_back ((pid_t) pid);
    }
    return children;
}
} // namespace

// The web view's child ends again and again (WebKit crashing, or killed): a new page takes its
// place each time, and once the last start has ended too the page panel says that the page
// stopped after its restarts and how to bring it back, not that this system has no web view.
TEST_F (MainWindowTest, APageGivenUpAfterItsRestartsSaysSoAndHowToGetItBack)
{
    makeWindow ("routing");
    runOnMessageThread ([&] { window->present(); });
    for (int start = 1; start <= MainWindow::Content::maxPageStarts; ++start)
    {
        SCOPED_TRACE (start);
        ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] {
            const juce::ScopedLock lock (guard);
            return readyPayloads.size() >= start;
        },
                                                     120000))
            << "page " << start << " did not come up";
        const auto children = runningWebViewChildren();
        ASSERT_EQ (children.size(), 1u);
        ASSERT_EQ (::kill (children.front(), SIGKILL), 0);
        ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] {
            const auto now = runningWebViewChildren();
            return std::find (now.begin(), now.end(), children.front()) == now.end();
        },
                                                     60000));
    }
    ASSERT_TRUE (windowEventually ([&] {
        auto& content = window->getContent();
        return content.getBrowser() == nullptr && content.getFallbackLabel().isShowing();
    }));
    runOnMessageThread ([&] {
        const auto text = window->getContent().getFallbackLabel().getText();
        EXPECT_EQ (text, MainWindow::Content::givenUpText());
        EXPECT_TRUE (text.contains ("The page stopped after 3 restarts of its web view.")) << text;
        EXPECT_TRUE (text.contains ("Quit Tessaly Desktop and start it again")) << text;
        EXPECT_FALSE (text.contains ("not available on this system")) << text;
    });
    EXPECT_TRUE (runningWebViewChildren().empty()) << "no fifth page is started";
    RezovErizo::Testing::saveDisplayScreenshot (juce::File (REZOVERIZO_SCREENSHOT_DIR), "main_window_page_given_up.png");
}

TEST_F (MainWindowTest, ThePagesRoutingButtonSelectsTheRoutingTab)
{
    makeWindow ("settings");
    runOnMessageThread ([&] { window->present(); });
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] {
        const juce::ScopedLock lock (guard);
        return ! readyPayloads.isEmpty();
    },
                                                 60000));
    const RezovErizo::Testing::ViewGetter view = [this]() -> juce::WebBrowserComponent* {
        return window != nullptr ? window->getContent().getBrowser() : nullptr;
    };
    // Where the page shows its Routing button, on the screen.
    const auto centre = RezovErizo::Testing::evaluateInView (view, "(() => { const r = document.getElementById('showRouting')"
                                                                   ".getBoundingClientRect(); return [r.left + r.width / 2, "
                                                                   "r.top + r.height / 2, r.width]; })()");
    ASSERT_TRUE (centre.isArray()) << juce::JSON::toString (centre);
    ASSERT_GT ((double) centre[2], 0.0) << "the button is not laid out";
    juce::Point<int> onScreen;
    runOnMessageThread ([&] {
        EXPECT_EQ (window->getContent().getTabs().getCurrentTab(), 2);
        onScreen = window->getContent().getBrowser()->getScreenPosition() + juce::Point<int> ((int) (double) centre[0], (int) (double) centre[1]);
    });
    RezovErizo::Testing::saveDisplayScreenshot (juce::File (REZOVERIZO_SCREENSHOT_DIR), "main_window_page_settings.png");
    const auto before = recordedEvents();
    run ({ "xdotool", "mousemove", "--sync", juce::String (onScreen.x), juce::String (onScreen.y), "click", "1" });
    ASSERT_TRUE (windowEventually ([&] { return window->getContent().getTabs().getCurrentTab() == 1; }));
    runOnMessageThread ([&] {
        EXPECT_EQ (controller->settings.lastTab, "routing");
        EXPECT_TRUE (window->getContent().isMeterTimerRunning());
        const juce::ScopedLock lock (guard);
        ASSERT_GT (events.size(), before);
        EXPECT_EQ (events[before], "vasq.showView \"routing\"");
    });
    RezovErizo::Testing::saveDisplayScreenshot (juce::File (REZOVERIZO_SCREENSHOT_DIR), "main_window_page_routing.png");
}

TEST_F (MainWindowTest, TheEngineEditorsFullscreenMetersChangeTheWindowsLimits)
{
    // The controller's start-up creates the correction processor; the window shows its editor.
    runOnMessageThread ([&] { controller->startup(); });
    makeWindow ("tessaly");
    runOnMessageThread ([&] { window->present(); });
    ASSERT_TRUE (framed());
    RezovErizo::Testing::ViewGetter engineView = [this]() -> juce::WebBrowserComponent* {
        auto* processor = controller->loader.getProcessor();
        return processor != nullptr && window != nullptr && window->getContent().getEditor() != nullptr
                 ? processor->pageHost().persistentBrowser.get()
                 : nullptr;
    };
    ASSERT_TRUE (windowEventually ([&] { return engineView() != nullptr; }));
    // The engine's page is up when it answers with its own call function.
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] {
        return RezovErizo::Testing::evaluateInView (engineView, "typeof callNative", 5000).toString() == "function";
    },
                                                 120000));
    juce::Point<int> extra;
    runOnMessageThread ([&] {
        window->getContent().getEditorLimits().update();
        extra = extras();
        EXPECT_EQ (window->getContent().getEditorLimits().getMinimumWidth(), extra.x + 1024);
        EXPECT_EQ (window->getContent().getEditorLimits().getMinimumHeight(), extra.y + 720);
    });
    RezovErizo::Testing::saveDisplayScreenshot (juce::File (REZOVERIZO_SCREENSHOT_DIR), "main_window_engine_editor.png");

    // The page switches its meters to fullscreen as a click on them does: the window's limits
    // follow without any resize.
    RezovErizo::Testing::evaluateInView (engineView, "(callNative('setMeterFullscreen', true), true)");
    EXPECT_TRUE (windowEventually ([&] {
        return window->getContent().getEditorLimits().getMinimumWidth() == extra.x + 512
            && window->getContent().getEditorLimits().getMinimumHeight() == extra.y + 360;
    }));
    RezovErizo::Testing::evaluateInView (engineView, "(callNative('setMeterFullscreen', false), true)");
    EXPECT_TRUE (windowEventually ([&] {
        return window->getContent().getEditorLimits().getMinimumWidth() == extra.x + 1024
            && window->getContent().getEditorLimits().getMinimumHeight() == extra.y + 720;
    }));
}
} // namespace
