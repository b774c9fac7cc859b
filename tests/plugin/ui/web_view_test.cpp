// The editor with its real web view (WebKitGTK through JUCE) in a window under Xvfb: the
// functions the page sees, the page's first call and its full state, the page read as
// UTF-8, a host change on the page within a tick, a new view for a new editor, the
// missing wizard's warning, the message an editor without a view shows, and the meters of
// an editor out of sight. A signed-in user reaches the main screen with the stand-in
// service's calibration in the picker. Clicked with X input (xdotool): two linked
// instances' volume sliders in one burst, after which both pages show what plays, and a
// snapshot slot whose calibration file is gone, whose recall keeps the calibration that
// played and applies the slot's EQ and volume.

#include "web_view_test_app.h"

#include "common/network/service_settings.h"
#include "common/signin/auth_file.h"
#include "common/web/guarded_web_browser.h"
#include "plugin/processor/processor_test_support.h"
#include "snapshot_recall_test_support.h"
#include "platform/application_launcher.h"
#include "platform/url_opener.h"
#include "plugin/ui/page_natives.h"
#include "plugin/ui/page_utility_natives.h"
#include "plugin/ui/persistent_browser.h"
#include "plugin/ui/rezoverizo_web_editor.h"
#include "support/standin_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

/** A processor with an editor in a window of its own on the test display. */
class WebViewEditor : public ::testing::Test
{
protected:
    void SetUp() override
    {
        standin.script ("GET", "/api/calibrations/",
                        { StandinAnswer::json (200, R"([{"calibration_id":"5ca1ab1e-0000-4000-8000-000000000001","name":"Stand-in room",)"
                                                    R"("status":"completed","created_at":"2026-01-02T10:00:00Z"}])") });
        ASSERT_TRUE (standin.start());
        ::setenv (Wizard::serverBaseUrlVariable, standin.baseUrl().c_str(), 1);
        processor = makeProcessor (ChannelVariant::plain);
    }

    void TearDown() override
    {
        closeEditor();
        Platform::setUrlOpenerForTesting ({});
        Platform::setApplicationLauncherForTesting ({});
        setPageViewRefusedForTesting (false);
        processor.reset();
        ::unsetenv (Wizard::serverBaseUrlVariable);
    }

    void signIn() { signIn (*processor); }

    static void signIn (RezovErizoProcessor& p)
    {
        Wizard::StoredAuthData record;
        record.accessToken = "acc-view";
        record.refreshToken = "ref-view";
        record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
        record.userEmail = "ada@example.test";
        runOnMessageThread ([&] { p.core().signIn.authentication().adoptSignIn (record); });
        ASSERT_TRUE (p.core().signIn.isSignedIn());
    }

    void openEditor() { openEditor (*processor, editor, 0); }

    static void openEditor (RezovErizoProcessor& p, std::unique_ptr<RezovErizoWebEditor>& owner, int left)
    {
        runOnMessageThread ([&] {
            owner.reset (static_cast<RezovErizoWebEditor*> (p.createEditor()));
            owner->setTopLeftPosition (left, 0);
            owner->addToDesktop (0);
            owner->setVisible (true);
        });
    }

    /** Where the centre of the page's element is on the display; (-1, -1) when it is not
        laid out. */
    static juce::Point<int> onScreen (RezovErizoProcessor& p, const juce::String& selector, double across = 0.5)
    {
        const auto at = evaluateInPage (p, "(() => { const r = document.querySelector('" + selector
                                               + "').getBoundingClientRect(); return [r.left + r.width * " + juce::String (across)
                                               + ", r.top + r.height / 2, r.width]; })()");
        if (! at.isArray() || ! ((double) at[2] > 0.0))
            return { -1, -1 };
        juce::Point<int> origin;
        runOnMessageThread ([&] {
            if (auto* view = p.pageHost().persistentBrowser.get())
                origin = view->getScreenPosition();
        });
        return origin + juce::Point<int> ((int) std::lround ((double) at[0]), (int) std::lround ((double) at[1]));
    }

    /** Runs xdotool with these arguments to its end; its standard output. */
    static juce::String xdotool (const juce::StringArray& arguments)
    {
        juce::StringArray command { "xdotool" };
        command.addArray (arguments);
        juce::ChildProcess child;
        if (! child.start (command))
        {
            ADD_FAILURE() << "xdotool could not start";
            return {};
        }
        const auto output = child.readAllProcessOutput();
        child.waitForProcessToFinish (60000);
        EXPECT_EQ (child.getExitCode(), 0u) << command.joinIntoString (" ");
        return output;
    }

    /** Left clicks at these display points, one after the other in one burst. A move with
        --sync waits for the pointer to move, so a pointer already at the first point is
        moved off it first. */
    static void clickAt (const std::vector<juce::Point<int>>& points)
    {
        juce::Point<int> pointer { -1, -1 }; // "X=..." and "Y=..." lines
        for (const auto& line : juce::StringArray::fromLines (xdotool ({ "getmouselocation", "--shell" })))
        {
            if (line.startsWith ("X="))
                pointer.x = line.substring (2).getIntValue();
            else if (line.startsWith ("Y="))
                pointer.y = line.substring (2).getIntValue();
        }
        juce::StringArray arguments;
        if (! points.empty() && points.front() == pointer)
            arguments.addArray ({ "mousemove", "--sync", juce::String (pointer.x + 8), juce::String (pointer.y + 8) });
        for (const auto& p : points)
            arguments.addArray ({ "mousemove", "--sync", juce::String (p.x), juce::String (p.y), "click", "1" });
        xdotool (arguments);
    }

    static bool onMainScreen (RezovErizoProcessor& p)
    {
        return waitUntil ([&] { return evaluateInPage (p, "!document.getElementById('appScreen').hidden") == juce::var (true); }, 60000);
    }

    /** The editor as a child of a window of the host's (the desktop host's tabs hold it so). */
    void openEditorInHostWindow()
    {
        runOnMessageThread ([this] {
            hostWindow = std::make_unique<juce::Component> ("host window");
            editor.reset (static_cast<RezovErizoWebEditor*> (processor->createEditor()));
            hostWindow->setBounds (0, 0, editor->getWidth(), editor->getHeight());
            hostWindow->addAndMakeVisible (*editor);
            hostWindow->addToDesktop (0);
            hostWindow->setVisible (true);
        });
    }

    void closeEditor()
    {
        runOnMessageThread ([this] {
            editor.reset();
            hostWindow.reset();
        });
    }

    /** Waits until the page has loaded and holds a state record with this field. */
    bool pageHasState (const char* field)
    {
        return waitUntil ([&] { return evaluateInPage (*processor, juce::String ("'") + field + "' in window.velkoPage.state") == juce::var (true); },
                          60000);
    }

    juce::var page (const juce::String& script) { return evaluateInPage (*processor, script); }

    StandinService standin;
    ProcessorPtr processor;
    std::unique_ptr<juce::Component> hostWindow;
    std::unique_ptr<RezovErizoWebEditor> editor;
};

/** Blocks of noise through the processor at about the pace of a 48 kHz device, on a
    thread of their own, until destroyed. */
class NoiseThroughProcessor
{
public:
    explicit NoiseThroughProcessor (RezovErizoProcessor& processor)
        : feeder ([this, &processor] {
              auto block = noiseBuffer (2, 256, 7u);
              while (! stop.load())
              {
                  auto copy = block;
                  runBlock (processor, copy);
                  std::this_thread::sleep_for (std::chrono::milliseconds (5));
              }
          })
    {
    }

    ~NoiseThroughProcessor()
    {
        stop.store (true);
        feeder.join();
    }

private:
    std::atomic<bool> stop { false };
    std::thread feeder;
};

TEST_F (WebViewEditor, ThePageSeesTheEightyEightFunctionsAndAsksForTheWholeStateFirst)
{
    openEditor();
    ASSERT_TRUE (pageHasState ("buildInfo")) << "the page's getState brought a full record";

    const auto names = juce::JSON::parse (page ("JSON.stringify(window.__JUCE__.initialisationData.__juce__functions)").toString());
    ASSERT_TRUE (names.isArray()) << names.toString();
    juce::StringArray seen;
    for (const auto& name : *names.getArray())
        seen.add (name.toString());
    juce::StringArray registered;
    runOnMessageThread ([&] {
        for (const auto& native : makePageNatives (*processor))
            registered.add (native.name);
    });
    ASSERT_EQ (registered.size(), 88);
    seen.sort (false);
    registered.sort (false);
    EXPECT_EQ (seen, registered);

    // The attach's own full push came before the page could take it: the page's first
    // call, getState, is what filled its record.
    EXPECT_EQ (page ("window.velkoPage.calls[0]").toString(), "getState");
    EXPECT_EQ (page ("window.velkoPage.events.find(e => e.name === 'onState').payload.appVersion").toString(), "1.0.0345");
    EXPECT_EQ (page ("window.velkoPage.state.routingText").toString(), "Load a configuration file to see routing information");
    EXPECT_EQ (page ("document.getElementById('buildInfo').textContent.split('\\n')[0]").toString(), "Version 1.0.0345");
    EXPECT_EQ (page ("[getComputedStyle(appScreen).display, getComputedStyle(loginScreen).display].join()").toString(), "none,flex")
        << "signed out: the sign-in screen";
    juce::StringArray startUp;
    for (int i = 0; i < 5; ++i)
        startUp.add (page ("window.velkoPage.calls[" + juce::String (i) + "]").toString());
    EXPECT_EQ (startUp.joinIntoString (","), "getState,getCalibrations,getLocalCalibrations,getActiveTransfers,getCalibrationUpdateState");
}

TEST_F (WebViewEditor, ASignedInUserReachesTheMainScreenWithTheServiceCalibrations)
{
    signIn();
    openEditor();
    ASSERT_TRUE (waitUntil ([&] { return page ("!document.getElementById('appScreen').hidden") == juce::var (true); }, 60000))
        << "the main screen";
    EXPECT_EQ (page ("document.getElementById('loginScreen').hidden"), juce::var (true));
    EXPECT_EQ (page ("document.getElementById('accountEmail').textContent").toString(), "ada@example.test");
    EXPECT_TRUE (waitUntil ([&] {
        return page ("Array.from(document.querySelectorAll('#calPickerList .label'), e => e.textContent).join('|')").toString().startsWith ("Stand-in room (");
    }, 30000)) << "the stand-in's calibration is in the picker";
    runInPage (*processor, "document.getElementById('calPickerBtn').click()");
    EXPECT_TRUE (waitUntil ([&] { return page ("!document.getElementById('calPickerList').hidden") == juce::var (true); }));
    saveScreenshot ("page_in_editor.png");
}

TEST_F (WebViewEditor, TheViewReadsThePageAsUtf8)
{
    openEditor();
    ASSERT_TRUE (pageHasState ("buildInfo"));
    EXPECT_EQ (page ("document.characterSet").toString(), "UTF-8");
    // The page's own dashes and ellipses, in its markup and in its script's texts; read as
    // Latin-1 each would turn into three characters, the first an a with a circumflex.
    EXPECT_EQ (page ("document.getElementById('calPickerBtn').textContent").toString(),
               juce::String (juce::CharPointer_UTF8 ("Select a calibration\xe2\x80\xa6")));
    EXPECT_EQ (page ("document.documentElement.outerHTML.includes('\\u2014')"), juce::var (true));
    EXPECT_EQ (page ("document.documentElement.outerHTML.includes('\\u00e2')"), juce::var (false));

    // A text of the plug-in's beyond ASCII reaches the page as it is, and the page goes
    // on receiving what follows.
    const auto text = juce::String (juce::CharPointer_UTF8 ("Salle d'\xc3\xa9" "coute \xe2\x80\x94 \xf0\x9f\x8e\xa7"));
    runOnMessageThread ([&] {
        auto* record = new juce::DynamicObject();
        record->setProperty ("message", text);
        processor->core().notices.pushToPage ("onCalibrationStatusWarning", juce::var (record));
    });
    EXPECT_TRUE (waitUntil ([&] { return page ("document.getElementById('calibrationStatus').textContent").toString() == text; }));
    auto& volume = *processor->core().hostParams.volumeParam;
    volume.setValueNotifyingHost (volume.convertTo0to1 (0.5f));
    EXPECT_TRUE (waitUntil ([&] { return std::abs ((double) page ("window.velkoPage.state.volume") - 0.5) < 1e-6; }));
}

TEST_F (WebViewEditor, AHostVolumeChangeReachesThePage)
{
    openEditor();
    ASSERT_TRUE (pageHasState ("volume"));
    auto& volume = *processor->core().hostParams.volumeParam;
    volume.setValueNotifyingHost (volume.convertTo0to1 (0.25f));
    EXPECT_TRUE (waitUntil ([&] { return std::abs ((double) page ("window.velkoPage.state.volume") - 0.25) < 1e-6; }));
    EXPECT_EQ (page ("document.getElementById('volumeValue').textContent").toString(), "-12.0 dB");

    // The same value again (as an LV2 host's enabled port sets bypass before every block)
    // and then a new one: the new one still reaches the page, and so do bypass changes
    // after the host set bypass to the value it had.
    volume.setValueNotifyingHost (volume.convertTo0to1 (0.25f));
    volume.setValueNotifyingHost (volume.convertTo0to1 (0.5f));
    EXPECT_TRUE (waitUntil ([&] { return std::abs ((double) page ("window.velkoPage.state.volume") - 0.5) < 1e-6; }));
    auto& bypass = *processor->core().hostParams.bypassParam;
    for (int block = 0; block < 3; ++block)
        bypass.setValueNotifyingHost (0.0f);
    bypass.setValueNotifyingHost (1.0f);
    EXPECT_TRUE (waitUntil ([&] { return page ("window.velkoPage.state.bypass") == juce::var (true); }));
    bypass.setValueNotifyingHost (0.0f);
    EXPECT_TRUE (waitUntil ([&] { return page ("window.velkoPage.state.bypass") == juce::var (false); }));
}

TEST_F (WebViewEditor, ANewEditorGetsANewViewAndTheWholeStateAgain)
{
    openEditor();
    ASSERT_TRUE (pageHasState ("buildInfo"));
    runInPage (*processor, "window.velkoPage.marker = 'first view'");
    ASSERT_TRUE (waitUntil ([&] { return page ("window.velkoPage.marker") == juce::var ("first view"); }));

    closeEditor();
    EXPECT_EQ (processor->pageHost().persistentBrowser, nullptr);
    EXPECT_FALSE (processor->pageHost().persistentBrowserCreated);
    EXPECT_EQ (processor->pageHost().activeEditor.load(), nullptr);

    openEditor();
    ASSERT_TRUE (pageHasState ("buildInfo"));
    EXPECT_NE (processor->pageHost().persistentBrowser.get(), nullptr);
    EXPECT_TRUE (page ("window.velkoPage.marker === undefined") == juce::var (true)) << "the page started anew";
    EXPECT_EQ (page ("window.velkoPage.calls[0]").toString(), "getState");
}

TEST_F (WebViewEditor, AMissingWizardIsReportedOnThePageAndLeadsToTheProductPage)
{
    juce::StringArray opened;
    std::mutex openedMutex;
    Platform::setApplicationLauncherForTesting ([] (const juce::File&) { return false; });
    Platform::setUrlOpenerForTesting ([&] (const juce::String& url) {
        const std::lock_guard<std::mutex> lock (openedMutex);
        opened.add (url);
        return true;
    });
    openEditor();
    ASSERT_TRUE (pageHasState ("volume"));
    runInPage (*processor, "window.velkoPage.callNative('launchWizard')");
    EXPECT_TRUE (waitUntil ([&] {
        return page ("document.getElementById('calibrationStatus').textContent").toString() == PageUtilityNatives::wizardMissingText;
    }));
    EXPECT_EQ (page ("document.getElementById('calibrationStatus').className").toString(), "warning");
    const std::lock_guard<std::mutex> lock (openedMutex);
    EXPECT_EQ (opened, juce::StringArray ("https://www.rezoverizo.com/tessaly"));
}

TEST_F (WebViewEditor, WithoutAViewTheEditorSaysSoInsetAndSendsNoMeters)
{
    setPageViewRefusedForTesting (true);
    openEditor();
    ASSERT_TRUE (waitUntil ([&] {
        bool shown = false;
        runOnMessageThread ([&] { shown = editor->isShowingFallback(); });
        return shown;
    }));
    runOnMessageThread ([&] {
        juce::Label* label = nullptr;
        for (auto* child : editor->getChildren())
            if (child->getName() == "error")
                label = dynamic_cast<juce::Label*> (child);
        ASSERT_NE (label, nullptr);
        const auto lines = juce::StringArray::fromLines (label->getText());
        ASSERT_EQ (lines.size(), 3);
        EXPECT_EQ (lines[0], "The embedded web view could not start.");
        EXPECT_EQ (lines[1], "Please reopen the plugin, or contact support@rezoverizo.com");
        EXPECT_EQ (lines[2], "if this persists.");
        EXPECT_EQ (label->getBounds(), editor->getLocalBounds().reduced (40));
        EXPECT_EQ (processor->pageHost().persistentBrowser, nullptr);
        EXPECT_FALSE (editor->isTimerRunning()) << "no ticks, so no meters";
    });
    saveScreenshot ("editor_without_view.png");
}

TEST_F (WebViewEditor, OutOfSightTheEditorSendsNoMetersAndWhenBackSendsTheLevelsOfThatMoment)
{
    processor->prepareToPlay (48000.0, 256);
    NoiseThroughProcessor sound (*processor);
    openEditorInHostWindow();
    ASSERT_TRUE (pageHasState ("volume"));
    const juce::String lastMeters = "window.velkoPage.events.filter(e => e.name === 'onMeterData').pop()";
    const auto metersWithSound = [&] {
        return page ("(m => !!m && !m.marked && m.payload.in.some(v => v > 0))(" + lastMeters + ")") == juce::var (true);
    };
    ASSERT_TRUE (waitUntil (metersWithSound, 30000)) << "the noise moves the meters";

    // Out of sight as the desktop host puts it on another tab: hidden, out of the window.
    runOnMessageThread ([&] {
        editor->setVisible (false);
        hostWindow->removeChildComponent (editor.get());
    });
    // A state push after that is one of a tick out of sight; what the page got before it
    // is all it gets.
    auto& volume = *processor->core().hostParams.volumeParam;
    volume.setValueNotifyingHost (volume.convertTo0to1 (0.25f));
    ASSERT_TRUE (waitUntil ([&] { return std::abs ((double) page ("window.velkoPage.state.volume") - 0.25) < 1e-6; }));
    page ("(m => { if (m) m.marked = true; return true; })(" + lastMeters + ")");
    volume.setValueNotifyingHost (volume.convertTo0to1 (0.5f));
    ASSERT_TRUE (waitUntil ([&] { return std::abs ((double) page ("window.velkoPage.state.volume") - 0.5) < 1e-6; }))
        << "out of sight the state still reaches the page";
    EXPECT_EQ (page ("(m => !!m && m.marked === true)(" + lastMeters + ")"), juce::var (true))
        << "no meters went to a page out of sight, though the noise played on";

    runOnMessageThread ([&] { hostWindow->addAndMakeVisible (*editor); });
    EXPECT_TRUE (waitUntil (metersWithSound, 30000)) << "back in sight, the meters move again";
}
} // namespace

namespace
{
/** The volume the instance plays, in dB. */
double playedVolumeDb (const RezovErizoProcessor& p) { return volumeDbOf (p); }

/** The volume the page's value shows, in dB; NaN when it shows none. */
double shownVolumeDb (RezovErizoProcessor& p)
{
    const auto text = evaluateInPage (p, "document.getElementById('volumeValue').textContent").toString();
    return text.endsWith (" dB") ? text.dropLastCharacters (3).getDoubleValue() : std::nan ("");
}

/** Two instances of this process on one store with linking on, each with its editor in a
    window of its own, side by side, both signed in to the stand-in. */
class LinkedEditors : public WebViewEditor
{
protected:
    void SetUp() override
    {
        WebViewEditor::SetUp();
        other = makeProcessor (ChannelVariant::plain);
        ASSERT_EQ (processor->core().position.snapshotStore, other->core().position.snapshotStore);
        switchSyncOn (*processor->core().position.snapshotStore);
        flushMessages();
        signIn (*processor);
        signIn (*other);
        openEditor (*processor, editor, 0);
        int width = 0;
        runOnMessageThread ([&] { width = editor->getWidth(); });
        openEditor (*other, otherEditor, width + 16);
        ASSERT_TRUE (onMainScreen (*processor));
        ASSERT_TRUE (onMainScreen (*other));
    }

    void TearDown() override
    {
        runOnMessageThread ([this] { otherEditor.reset(); });
        settleRecall (*processor);
        settleRecall (*other);
        other.reset();
        WebViewEditor::TearDown();
    }

    TempHome home; // a store folder of the test's own, before the processors
    ProcessorPtr other;
    std::unique_ptr<RezovErizoWebEditor> otherEditor;
};

TEST_F (LinkedEditors, SlidersClickedAtOnceEndWithBothPagesShowingWhatPlays)
{
    // Clicked low on one slider and high on the other, in one burst, each way round: which
    // click wins is the linked state's last write; both instances play it, and once each
    // page's user-adjusting mark has ended, both pages show it.
    struct Order
    {
        const char* name;
        RezovErizoProcessor* first;
        RezovErizoProcessor* second;
        double low, high; // where on the sliders, from their left ends
    };
    for (const auto& order : { Order { "this one first", processor.get(), other.get(), 0.2, 0.8 },
                               Order { "the other first", other.get(), processor.get(), 0.3, 0.7 } })
    {
        SCOPED_TRACE (order.name);
        const auto low = onScreen (*order.first, "#volumeSlider", order.low);
        const auto high = onScreen (*order.second, "#volumeSlider", order.high);
        ASSERT_GE (low.x, 0) << "the first slider is not laid out";
        ASSERT_GE (high.x, 0) << "the second slider is not laid out";
        clickAt ({ low, high });

        const auto converged = [&] { return std::abs (playedVolumeDb (*processor) - playedVolumeDb (*other)) < 0.01; };
        const auto settled = [&] {
            for (auto* p : { processor.get(), other.get() })
                if (evaluateInPage (*p, "volumeAdjusting") != juce::var (false) || ! (std::abs (shownVolumeDb (*p) - playedVolumeDb (*p)) < 0.051))
                    return false;
            return converged();
        };
        ASSERT_TRUE (waitUntil (settled, 20000)) << "this page shows " << shownVolumeDb (*processor) << " dB and plays " << playedVolumeDb (*processor)
                                                 << " dB; the other shows " << shownVolumeDb (*other) << " dB and plays " << playedVolumeDb (*other) << " dB";
        EXPECT_LT (playedVolumeDb (*processor), -1.0) << "a click moved the volume";
        for (auto* p : { processor.get(), other.get() })
            EXPECT_NEAR (static_cast<double> (evaluateInPage (*p, "Number(document.getElementById('volumeSlider').value)")), playedVolumeDb (*p), 0.26)
                << "the slider stands where the volume plays";
        saveScreenshot (order.first == processor.get() ? "linked_volumes_this_first.png" : "linked_volumes_other_first.png");
    }
}

class RecallWithoutItsFile : public WebViewEditor
{
protected:
    TempHome home; // a store folder of the test's own, before the processor
};

/** Least-squares gain (dB) of channel c of out against in delayed by the lag (0..64 samples)
    that correlates best. */
double measuredGainDb (const juce::AudioBuffer<float>& in, const juce::AudioBuffer<float>& out, int c, int& lag)
{
    double best = -1.0, bestGain = 0.0;
    for (int d = 0; d <= 64; ++d)
    {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (int j = d; j < in.getNumSamples(); ++j)
        {
            const double x = in.getSample (c, j - d), y = out.getSample (c, j);
            xy += x * y, xx += x * x, yy += y * y;
        }
        const double correlation = xx > 0.0 && yy > 0.0 ? xy / std::sqrt (xx * yy) : 0.0;
        if (correlation > best)
            best = correlation, bestGain = xy / xx, lag = d;
    }
    return 20.0 * std::log10 (std::abs (bestGain));
}

TEST_F (RecallWithoutItsFile, KeepsTheCalibrationThatPlaysAppliesTheSlotAndSaysSo)
{
    processor->prepareToPlay (48000.0, 256);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (gainDelayCalibration()).wasOk());

    // Slot 4 names a copy of another calibration, which is then removed; its EQ takes 5 dB
    // off, its volume is -9 dB, and it would mute input 1.
    const auto gone = home.home().getChildFile ("Rooms").getChildFile ("calibration_5e1f0a77.npz");
    ASSERT_TRUE (gone.getParentDirectory().createDirectory());
    ASSERT_TRUE (gainDelayCalibration().copyFileTo (gone));
    auto slot = recallSlot (gone, -5.0, -9.0, "Attic");
    slot.muteSoloMode = SnapshotSlot::muteSoloRecall;
    slot.muteSoloJson = R"({"im":[0]})";
    ASSERT_TRUE (putSlot (*processor, 3, slot));
    ASSERT_TRUE (gone.deleteFile());

    signIn();
    openEditor();
    ASSERT_TRUE (onMainScreen (*processor));
    const juce::String chip = ".snap-slot[data-slot=\\'3\\'] .snap-chip";
    ASSERT_TRUE (waitUntil ([&] { return evaluateInPage (*processor, "!!document.querySelector('" + chip + "')") == juce::var (true); }, 30000))
        << "the slot is on the page";
    const auto at = onScreen (*processor, chip);
    ASSERT_GE (at.x, 0) << "the slot's chip is not laid out";
    clickAt ({ at });

    // The page: the picker says the slot's calibration failed to load; the slot is current.
    EXPECT_TRUE (waitUntil ([&] { return evaluateInPage (*processor, "document.getElementById('calPickerBtn').textContent").toString() == "Attic failed to load"; }, 30000))
        << evaluateInPage (*processor, "document.getElementById('calPickerBtn').textContent").toString();
    EXPECT_TRUE (waitUntil ([&] { return evaluateInPage (*processor, "document.querySelector('" + chip + "').getAttribute('aria-current')") == juce::var ("true"); }, 30000))
        << "the slot is the current one";
    ASSERT_TRUE (settleRecall (*processor));
    EXPECT_TRUE (waitUntil ([&] { return std::abs (shownVolumeDb (*processor) + 9.0) < 0.051; })) << "the page shows the slot's volume";

    // The instance: the calibration that played goes on, the slot's EQ and volume apply, the
    // mute of an unconfirmed calibration does not.
    EXPECT_EQ (processor->core().calibration.configManager.getStateSnapshot().configPath, gainDelayCalibration().getFullPathName());
    EXPECT_EQ (processor->core().position.activeSnapshotSlot.load(), 3);
    EXPECT_NEAR (playedVolumeDb (*processor), -9.0, 1.0e-3);
    EXPECT_DOUBLE_EQ (masterDbOf (processor->core().calibration.userEq.getStateJson()), -5.0);
    EXPECT_FALSE (processor->core().controls.inputMuteFlags[0].load());

    // The sound: each channel corrected by the calibration that played (gain 0.5 + k / 32,
    // delay k + 1), then 5 dB and 9 dB less; measured once the output gain's smoothing (a
    // one-pole of 50 ms) has settled, after a second of blocks.
    const auto input = noiseBuffer (2, 256, 11u);
    constexpr int settleBlocks = 188, measuredBlocks = 16;
    juce::AudioBuffer<float> in (2, 256 * measuredBlocks), out (2, 256 * measuredBlocks);
    for (int block = 0; block < settleBlocks + measuredBlocks; ++block)
    {
        auto copy = input;
        runBlock (*processor, copy);
        if (block >= settleBlocks)
            for (int c = 0; c < 2; ++c)
            {
                in.copyFrom (c, (block - settleBlocks) * 256, input, c, 0, 256);
                out.copyFrom (c, (block - settleBlocks) * 256, copy, c, 0, 256);
            }
    }
    for (int c = 0; c < 2; ++c)
    {
        SCOPED_TRACE ("channel " + std::to_string (c + 1));
        int lag = -1;
        const double gainDb = measuredGainDb (in, out, c, lag);
        EXPECT_NEAR (gainDb, 20.0 * std::log10 (fixtureGain (c)) - 5.0 - 9.0, 0.05);
        EXPECT_GE (lag, fixtureDelay (c)) << "the calibration's own delay, at least";
    }
    saveScreenshot ("recall_without_its_file.png");
}
} // namespace
