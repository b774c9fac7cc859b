// The editor with its real web view (WebKitGTK through JUCE) in a window under Xvfb: the
// functions the page sees, the page's first call and its full state, the page read as
// UTF-8, a host change on the page within a tick, a new view for a new editor, the
// missing wizard's warning, the message an editor without a view shows, and the meters of
// an editor out of sight. A signed-in user reaches the main screen with the stand-in
// service's calibration in the picker.

#include "web_view_test_app.h"

#include "common/network/service_settings.h"
#include "common/signin/auth_file.h"
#include "plugin/processor/processor_test_support.h"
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

    void signIn()
    {
        Wizard::StoredAuthData record;
        record.accessToken = "acc-view";
        record.refreshToken = "ref-view";
        record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
        record.userEmail = "ada@example.test";
        runOnMessageThread ([&] { processor->core().signIn.authentication().adoptSignIn (record); });
        ASSERT_TRUE (processor->core().signIn.isSignedIn());
    }

    void openEditor()
    {
        runOnMessageThread ([this] {
            editor.reset (static_cast<RezovErizoWebEditor*> (processor->createEditor()));
            editor->setTopLeftPosition (0, 0);
            editor->addToDesktop (0);
            editor->setVisible (true);
        });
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
