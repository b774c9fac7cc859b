// Ondrel's window with its real web view under Xvfb: the page loads from the provider's
// root, a native call comes back as a page event, event texts arrive unchanged, a
// navigation away from the page is refused while the page stays, a WebKit child stopped
// while the page is busy neither holds the message thread nor loses what a newer push does
// not replace, and a resume the page starts against the stand-in service ends ready on the
// page.

#include "support/standin_service.h"
#include "support/web_view_app.h"
#include "support/temp_home.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/url_opener.h"
#include "wizard/shell/velko_web_wizard_application.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/upload/upload_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using MainWindow = Wizard::VelkoWebWizardApplication::MainWindow;

class WizardWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Platform::setUrlOpenerForTesting ([this] (const juce::String& url) {
            const std::lock_guard<std::mutex> lock (mutex);
            opened.add (url);
            return true;
        });
        runOnMessageThread ([this] {
            service = std::make_unique<Wizard::AuthenticationService>();
            uploads = makeUploads();
            auto made = std::make_unique<WebWizardController> (devices, *service, state, uploads.get(), nullptr, &logger);
            controller = made.get();
            window = std::make_unique<MainWindow> ("Velko Audio Wizard");
            window->showWithContent (std::move (made), Wizard::mainWindowSizeFor (Wizard::DisplayArea { 1280, 1024 }));
            window->setTopLeftPosition (0, 0);
        });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            window.reset();
            uploads.reset();
            service.reset();
        });
        Platform::setUrlOpenerForTesting ({});
    }

    /** The controller's upload manager, made once the sign-in service exists (message
        thread); none here. */
    virtual std::unique_ptr<Wizard::UploadManager> makeUploads() { return nullptr; }

    juce::var evaluate (const juce::String& script)
    {
        return evaluateInView ([this]() -> juce::WebBrowserComponent* { return controller->getBrowser(); }, script);
    }

    bool pageSays (const juce::String& script, const juce::var& expected)
    {
        return waitUntil ([&] { return evaluate (script) == expected; }, 60000);
    }

    bool logged (const juce::String& prefix) const
    {
        for (const auto& entry : logger.snapshot().lines)
            if (entry.message.startsWith (prefix))
                return true;
        return false;
    }

    TempHome home;
    Wizard::WizardDebugLogger logger;
    Wizard::WizardAudioDeviceManager devices { nullptr }; // nothing open: the page picks no device here
    Wizard::WizardState state;
    std::unique_ptr<Wizard::AuthenticationService> service;
    std::unique_ptr<Wizard::UploadManager> uploads;
    WebWizardController* controller = nullptr;
    std::unique_ptr<MainWindow> window;
    std::mutex mutex;
    juce::StringArray opened;
};

TEST_F (WizardWindowTest, ThePageTalksToTheControllerAndStaysAtHome)
{
    runOnMessageThread ([this] {
        ASSERT_NE (controller->getBrowser(), nullptr);
        EXPECT_EQ (window->getName(), "Velko Audio Wizard");
        EXPECT_EQ (window->getContentComponent()->getWidth(), 1100);
    });
    ASSERT_TRUE (pageSays ("typeof window.nativeBridge === 'object' && !!document.getElementById('page-0')", true));
    EXPECT_EQ (evaluate ("location.href").toString(), WebWizardController::pageRootAddress);

    // Start-up has no probe answer yet and routes to the offline screen.
    EXPECT_TRUE (pageSays ("document.getElementById('page-29').hidden", false));
    EXPECT_TRUE (pageSays ("document.getElementById('app-version').textContent", "Version 1.0.0341"));

    // A native call answered as an event. An evaluation whose answer is late is sent
    // again, so the scripts with effects act once only.
    evaluate ("(() => { if (window.__answers) return true; window.__answers = [];"
              " const handler = window.nativeBridge.onAutoLoginResult;"
              " window.nativeBridge.onAutoLoginResult = (r) => { window.__answers.push(r); handler(r); };"
              " callNative('checkAuth', 'view-7'); return true; })()");
    EXPECT_TRUE (pageSays ("JSON.stringify(window.__answers.filter((r) => r.round === 'view-7'))", R"([{"round":"view-7","status":"none"}])"));

    // Event texts arrive as they were sent.
    const juce::String text = juce::String::fromUTF8 ("say \"no\" \\ here\nand th\xc3\xa9re");
    evaluate ("(() => { window.nativeBridge.onJobUpdate = (p) => { window.__job = p; }; return true; })()");
    runOnMessageThread ([&] {
        juce::DynamicObject::Ptr payload = new juce::DynamicObject();
        payload->setProperty ("text", text);
        controller->pushToJS ("onJobUpdate", juce::var (payload.get()));
    });
    EXPECT_TRUE (pageSays ("window.__job && window.__job.text", text));

    saveDisplayScreenshot (juce::File (REZOVERIZO_SCREENSHOT_DIR), "wizard_window.png");

    // A navigation elsewhere is refused and the page stays.
    evaluate ("(() => { if (window.__leaving) return true; window.__leaving = true;"
              " setTimeout(() => { location.href = 'https://example.com/elsewhere'; }, 0); return true; })()");
    EXPECT_TRUE (waitUntil ([&] { return logged ("WebWizardController: WebView navigation refused: "); }, 60000));
    EXPECT_EQ (evaluate ("location.href").toString(), WebWizardController::pageRootAddress);
    EXPECT_EQ (evaluate ("window.__job.text").toString(), text);
    const std::lock_guard<std::mutex> lock (mutex);
    EXPECT_TRUE (opened.isEmpty());
}

/** The whole of a /proc file (whose size reads as 0). */
std::string procFile (const juce::File& file)
{
    std::ifstream in (file.getFullPathName().toStdString(), std::ios::binary);
    return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

/** The program's children that JUCE started as a web view's WebKit child. */
std::vector<pid_t> webViewChildren()
{
    std::vector<pid_t> found;
    for (const auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
    {
        const auto pid = entry.getFileName().getIntValue();
        if (pid <= 0 || entry.getFileName() != juce::String (pid))
            continue;
        const auto stat = procFile (entry.getChildFile ("stat"));
        std::istringstream after (stat.substr (stat.rfind (')') == std::string::npos ? stat.size() : stat.rfind (')') + 1));
        std::string state;
        long parent = 0;
        if (! (after >> state >> parent) || parent != (long) getpid())
            continue;
        const auto line = procFile (entry.getChildFile ("cmdline"));
        if (line.find (std::string ("--juce-gtkwebkitfork-child") + '\0') != std::string::npos)
            found.push_back ((pid_t) pid);
    }
    return found;
}

bool hasEnded (pid_t pid)
{
    return kill (pid, 0) != 0 && errno == ESRCH;
}

// A page busy with events while its WebKit child is stopped: the message thread goes on (the
// events the child cannot take wait in the view, the levels are dropped), and once the child
// has taken nothing for a few seconds it is ended and a fresh page takes its place.
TEST_F (WizardWindowTest, AStoppedWebKitChildNeverHoldsTheMessageThreadAndAFreshPageTakesItsPlace)
{
    ASSERT_TRUE (pageSays ("typeof window.nativeBridge === 'object' && !!document.getElementById('page-0')", true));
    const auto stopped = webViewChildren();
    ASSERT_FALSE (stopped.empty());
    for (const auto pid : stopped)
        ASSERT_EQ (kill (pid, SIGSTOP), 0);
    velko::GuardedWebBrowser* first = nullptr;

    // More than the child's channel holds: 32 events of 8 KiB, and levels among them.
    bool behind = false;
    runOnMessageThread ([&] {
        first = controller->getBrowser();
        juce::DynamicObject::Ptr payload = new juce::DynamicObject();
        payload->setProperty ("text", juce::String::repeatedString ("x", 8192));
        for (int i = 0; i < 32; ++i)
        {
            controller->pushToJS ("onJobUpdate", juce::var (payload.get()));
            controller->pushToJS ("onLevelUpdate", -20.0 - i);
        }
        behind = first != nullptr && first->isBehind();
    });
    EXPECT_TRUE (behind);

    // The message thread answers within 1 s.
    auto answered = std::make_shared<std::atomic<bool>> (false);
    juce::MessageManager::callAsync ([answered] { answered->store (true); });
    EXPECT_TRUE (waitUntil ([&] { return answered->load(); }, 1000));

    // The stopped child is ended and a new page comes up in a new view.
    EXPECT_TRUE (waitUntil ([&] { return logged ("WebWizardController: the web view's child ended: a new page is started"); }, 120000));
    for (const auto pid : stopped)
        EXPECT_TRUE (waitUntil ([pid] { return hasEnded (pid); }, 10000)) << "the stopped child " << pid << " is still there";
    bool replaced = false;
    runOnMessageThread ([&] { replaced = controller->getBrowser() != nullptr && controller->getBrowser() != first; });
    EXPECT_TRUE (replaced);
    EXPECT_TRUE (pageSays ("typeof window.nativeBridge === 'object' && !!document.getElementById('page-0')", true));
}

// The same child stopped only briefly: what waited reaches the page once it reads again, every
// ordinary event in its order, of the stream anchors pushed meanwhile only the newest, and none
// of the levels pushed meanwhile.
TEST_F (WizardWindowTest, AWebKitChildThatLagsGetsEveryEventTheNewestAnchorAndNoStaleLevels)
{
    ASSERT_TRUE (pageSays ("typeof window.nativeBridge === 'object' && !!document.getElementById('page-0')", true));
    ASSERT_TRUE (pageSays ("(() => { const b = window.nativeBridge; window.__jobs = []; window.__anchors = []; window.__levels = 0;"
                           " b.onJobUpdate = (p) => { window.__jobs.push(p.n); };"
                           " b.onStreamAnchor = (p) => { window.__anchors.push(p.n); };"
                           " b.onLevelUpdate = () => { window.__levels++; }; return true; })()",
                           true));
    const auto stopped = webViewChildren();
    ASSERT_FALSE (stopped.empty());
    for (const auto pid : stopped)
        ASSERT_EQ (kill (pid, SIGSTOP), 0);

    bool behind = false;
    runOnMessageThread ([&] {
        const auto withNumber = [] (int n, int size) {
            juce::DynamicObject::Ptr payload = new juce::DynamicObject();
            payload->setProperty ("n", n);
            payload->setProperty ("text", juce::String::repeatedString ("x", size));
            return juce::var (payload.get());
        };
        for (int i = 0; i < 16; ++i)
            controller->pushToJS ("onJobUpdate", withNumber (i, 8192));
        behind = controller->getBrowser()->isBehind();
        for (int i = 0; i < 10; ++i)
        {
            controller->pushToJS ("onStreamAnchor", withNumber (i, 16));
            controller->pushToJS ("onLevelUpdate", -20.0 - i);
        }
    });
    EXPECT_TRUE (behind);
    for (const auto pid : stopped)
        ASSERT_EQ (kill (pid, SIGCONT), 0);

    EXPECT_TRUE (pageSays ("JSON.stringify(window.__anchors)", "[9]"));
    EXPECT_EQ (evaluate ("JSON.stringify(window.__jobs)").toString(), "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]");
    EXPECT_EQ (evaluate ("window.__levels").toString(), "0");
    EXPECT_FALSE (logged ("WebWizardController: the web view's child ended"));
}

TEST_F (WizardWindowTest, ALoudspeakerNameComesBackIntactInTheGroups)
{
    ASSERT_TRUE (pageSays ("typeof window.nativeBridge === 'object' && typeof callNative === 'function'", true));
    // A quote, a backslash, a newline and a line separator, which a script literal must escape.
    const juce::String name = juce::String::fromUTF8 ("Front \"L\" \\ main\nrow\xe2\x80\xa8two");
    runOnMessageThread ([&] {
        auto& table = state.speakerTable;
        table.enabled = { true, true };
        table.isSub = { false, false };
        table.isHeight = { false, false };
        table.names.clear();
        table.names.add (name);
        table.names.add ({});
    });
    evaluate ("(() => { if (window.__groups) return true; window.__groups = [];"
              " const handler = window.nativeBridge.onSpeakerGroups;"
              " window.nativeBridge.onSpeakerGroups = (p) => { window.__groups.push(p); if (handler) handler(p); };"
              " callNative('createGroup', { name: 'Group', main: 0 });"
              " callNative('updateGroup', { index: 0, main: 0 }); return true; })()");
    ASSERT_TRUE (pageSays ("window.__groups.length", 2));
    EXPECT_EQ (evaluate ("window.__groups[0].speakers[0].name").toString(), name);
    EXPECT_EQ (evaluate ("window.__groups[0].groups[0].name").toString(), "Group");
    EXPECT_EQ (evaluate ("window.__groups[1].groups[0].name").toString(), name) << "the group follows its main loudspeaker";
}
/** The same window with a signed-in user and an upload manager that talks to the stand-in. */
class WizardResumeWindowTest : public WizardWindowTest
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (standin.start());
        standin.setFallback (StandinAnswer::json (404, R"({"detail": "none"})"));
        WizardWindowTest::SetUp();
    }

    std::unique_ptr<Wizard::UploadManager> makeUploads() override
    {
        Wizard::StoredAuthData record;
        record.accessToken = "access";
        record.refreshToken = "refresh";
        record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
        record.userEmail = "user@example.com";
        service->adoptSignIn (record);
        return std::make_unique<Wizard::UploadManager> (juce::String (standin.baseUrl()), service.get(), &logger);
    }

    StandinService standin; // outlives the window and the upload manager, which TearDown ends
};

TEST_F (WizardResumeWindowTest, AResumeStartedByThePageEndsReadyOnThePage)
{
    standin.script ("POST", "/api/measurements/abc/reopen-for-resume", { StandinAnswer::json (200, R"({
        "measurement_id": "abc", "measurement_name": "Den", "existing_file_count": 2,
        "positions": [{"wav_filenames": ["000000.wav", "000001.wav"]}],
        "meta": {"sampling_rate": 48000, "speaker_names": ["L", "R"], "speaker_channels": [0, 1]}})") });
    standin.script ("GET", "/api/measurements/abc", { StandinAnswer::json (200, R"({"measurement_id": "abc", "upload_status": "pending"})") });

    ASSERT_TRUE (pageSays ("typeof window.nativeBridge === 'object' && typeof callNative === 'function'", true));
    // The page's own handlers stay in place; the answers are noted beside them. A late
    // evaluation is sent again, so the call goes out once only.
    evaluate ("(() => { if (window.__ready) return true; window.__ready = []; window.__positions = [];"
              " const ready = window.nativeBridge.onResumeReady, positions = window.nativeBridge.onResumePositions;"
              " window.nativeBridge.onResumeReady = (v) => { window.__ready.push(v); if (ready) ready(v); };"
              " window.nativeBridge.onResumePositions = (p) => { window.__positions.push(p); if (positions) positions(p); };"
              " callNative('startResumeOrFork', 'resume', '  ABC  '); return true; })()");
    ASSERT_TRUE (pageSays ("JSON.stringify(window.__ready)", "[true]"));
    EXPECT_EQ (evaluate ("JSON.stringify(window.__positions[window.__positions.length - 1].map((p) => p.wav_filenames))").toString(),
               R"([["000000.wav","000001.wav"]])");

    const auto reopen = standin.requests ("POST", "/api/measurements/abc/reopen-for-resume");
    ASSERT_EQ (reopen.size(), 1u);
    EXPECT_EQ (juce::JSON::parse (juce::String (reopen[0].body))["wizard_version"].isString(), true);
    runOnMessageThread ([this] { EXPECT_EQ (uploads->getMeasurementId(), "abc"); });
}
} // namespace
