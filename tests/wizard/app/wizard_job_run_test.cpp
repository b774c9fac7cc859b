// The wizard in a window with its real web view under Xvfb, signed in against the
// loopback stand-in service behind its job-socket front: the page starts the upload of
// a measurement the service holds, the submission hands the page its job socket, the
// page follows the job over that socket (WebKit's own WebSocket) to its completion and
// asks for the calibration, which is downloaded into the user's documents folder and
// shown. The screenshots of the calibration step and the end go to the build folder.

#include "support/sample_calibration.h"
#include "support/controller_probe.h"
#include "support/standin_account.h"
#include "support/standin_job_sockets.h"
#include "support/standin_service.h"
#include "support/standin_submissions.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "support/web_view_app.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/service_settings.h"
#include "platform/url_opener.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/upload/upload_manager.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using Step = StandinJobSocketStep;

const char* const measurementPath = "/api/measurements/m1";
const char* const calibrationPath = "/api/jobs/job-1/calibration";

std::string localStamp (std::time_t when)
{
    std::tm parts {};
    ::localtime_r (&when, &parts);
    char text[32] {};
    std::strftime (text, sizeof (text), "%Y%m%d_%H%M%S", &parts);
    return text;
}

class WizardJobRunTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (service.start());
        ASSERT_TRUE (front.start());
        service.script ("GET", "/api/health", { StandinAnswer::json (200, R"({"status": "healthy", "service": "qirv-api"})") });
        account.serve (service);
        submissions.serve (service);
        front.setTokenCheck ([this] (const std::string& token) { return token == account.accessToken(); });
        // The user's documents folder is where the desktop's folder settings say.
        documents = home.home().getChildFile ("Papers");
        documents.createDirectory();
        home.home().getChildFile (".config/user-dirs.dirs").create();
        home.home().getChildFile (".config/user-dirs.dirs").replaceWithText ("XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");

        ::setenv (Wizard::serverBaseUrlVariable, front.baseUrl().c_str(), 1);
        ::setenv (Wizard::siteCheckUrlVariable, front.baseUrl().append ("/site").c_str(), 1);
        Platform::setUrlOpenerForTesting ([] (const juce::String&) { return true; });
        runOnMessageThread ([this] {
            auth = std::make_unique<Wizard::AuthenticationService>();
            Wizard::StoredAuthData record;
            record.accessToken = account.accessToken().c_str();
            record.refreshToken = account.refreshToken().c_str();
            record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
            record.userEmail = account.email().c_str();
            record.userName = account.userName().c_str();
            auth->adoptSignIn (record);
            uploads = std::make_unique<Wizard::UploadManager> (juce::String (front.baseUrl()), auth.get(), &logger);
            controller = new WebWizardController (devices, *auth, state, uploads.get(), nullptr, &logger);
            window = showInWizardWindow (controller);
        });
    }

    void TearDown() override
    {
        runOnMessageThread ([this] {
            window.reset();
            uploads.reset();
            auth.reset();
        });
        Platform::setUrlOpenerForTesting ({});
        ::unsetenv (Wizard::serverBaseUrlVariable);
        ::unsetenv (Wizard::siteCheckUrlVariable);
        front.stop();
        service.stop();
    }

    juce::var evaluate (const juce::String& script)
    {
        return evaluateInView ([this]() -> juce::WebBrowserComponent* { return controller->getBrowser(); }, script);
    }

    bool pageSays (const juce::String& script, const juce::var& expected)
    {
        return waitUntil ([&] { return evaluate (script) == expected; }, 90000);
    }

    void awaitWelcome()
    {
        ASSERT_TRUE (pageSays ("typeof window.nativeBridge === 'object' && typeof pageFlows === 'object'", true));
        ASSERT_TRUE (pageSays ("currentPage", 2)) << "the signed-in start shows the welcome screen";
    }

    /** Once the signed-in page shows the welcome screen: the service holds measurement
        m1 and a recording is there, and the page goes to the processing screen and starts
        the upload its own way. The job updates native code sends are kept in the page
        for reading back (window.__updates). */
    void startUploadFromThePage()
    {
        ASSERT_NO_FATAL_FAILURE (awaitWelcome());
        // The measurement the service holds and the recordings that let an upload start.
        if (! uploads->hasActiveMeasurement())
            ASSERT_TRUE (uploads->adoptExistingMeasurement ("m1").wasOk());
        runOnMessageThread ([this] { ControllerProbe::captureState (*controller).recordedPositionCount = 1; });
        evaluate ("(() => { if (window.__started) return true; window.__started = true;"
                  " window.__updates = []; const shown = window.nativeBridge.onJobUpdate;"
                  " window.nativeBridge.onJobUpdate = (m) => { window.__updates.push(m); return shown(m); };"
                  " Object.assign(flowState, { currentFlowType: 'measure', measureActionMode: 'new',"
                  "   measurementName: 'Living room', calibrationName: 'Evening' });"
                  " processingScreen.startRun(); processingScreen.initProcessingPipeline(false, false);"
                  " pageFlows.navigateTo(12); pageFlows.startUpload(); return true; })()");
    }

    /** A small recording in the temporary home. */
    juce::File take (const juce::String& name, int seed)
    {
        const auto file = home.home().getChildFile (name);
        juce::AudioBuffer<float> buffer (1, 4000);
        juce::Random random (seed);
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            buffer.setSample (0, i, random.nextFloat() * 0.5f - 0.25f);
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), 48000.0, 1, 24, {}, 0));
        writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        return file;
    }

    juce::String pageText (const char* id)
    {
        return evaluate ("document.getElementById('" + juce::String (id) + "').textContent").toString();
    }

    TempHome home;
    juce::File documents;
    StandinService service;
    StandinJobSockets front { service };
    StandinAccount account { "ada@example.test", "Ada" };
    StandinSubmissions submissions { measurementPath };
    Wizard::WizardDebugLogger logger;
    Wizard::WizardAudioDeviceManager devices { nullptr };
    Wizard::WizardState state;
    std::unique_ptr<Wizard::AuthenticationService> auth;
    std::unique_ptr<Wizard::UploadManager> uploads;
    WebWizardController* controller = nullptr; // owned by the window
    std::unique_ptr<juce::DocumentWindow> window;
};

TEST_F (WizardJobRunTest, ThePageFollowsTheJobOverItsSocketToTheDownloadedCalibration)
{
    // A real calibration, large enough to arrive in many pieces, each reported as progress.
    const std::string recipe = sampleCalibrationBytes (-3, 4 * 1024 * 1024, "C0FFEE42-room");
    ASSERT_GT (recipe.size(), 4u * 1024u * 1024u);
    auto download = StandinAnswer::bytes (200, recipe);
    download.headers = { { "X-Velko-Calibration-Id", "C0FFEE42-room" } };
    service.script ("GET", calibrationPath, { download });
    // A page that re-synchronises meanwhile (a slow machine) finds the job still running.
    service.script ("GET", "/api/jobs/job-1", { StandinAnswer::jobStatus ("processing", "0.5") });
    front.script ("job-1", { { Step::queued (1, 30, 1), Step::processing (0.5), Step::hold(), Step::processing (1.0),
                               Step::completed ("job-1") } });

    ASSERT_NO_FATAL_FAILURE (awaitWelcome());
    // Four recordings stream to the service; the last one's upload stalls there.
    const std::vector<std::string> keys { "000000.wav", "000001.wav", "000002.wav", "000003.wav" };
    StandinResumableStore store ("/api/measurements/m1/files");
    store.serve (service, keys);
    store.faultPuts (keys[3], { StandinAnswer::hanging() });
    ASSERT_TRUE (uploads->adoptExistingMeasurement ("m1").wasOk());
    runOnMessageThread ([&] {
        for (int i = 0; i < 4; ++i)
        {
            const auto name = juce::String::formatted ("%06d", i);
            uploads->queueUpload (take (name + ".wav", i + 1).getFullPathName(), name, "Left", name);
        }
    });
    ASSERT_TRUE (waitUntil ([&] { return store.isComplete (keys[0]) && store.isComplete (keys[1]) && store.isComplete (keys[2]); }, 60000));
    ASSERT_TRUE (waitUntil ([&] {
        const auto files = uploads->getAllUploadProgress();
        return std::count_if (files.begin(), files.end(), [] (const auto& f) { return f.state == Wizard::UploadManager::UploadProgress::completeState; }) == 3;
    }, 60000));

    ASSERT_NO_FATAL_FAILURE (startUploadFromThePage());
    // The page waits with the three uploads done; the submit follows the fourth.
    EXPECT_TRUE (pageSays ("document.getElementById('processing-upload-text').textContent",
                           juce::String::fromUTF8 ("Uploading\xe2\x80\xa6 75%")));
    EXPECT_EQ (service.requestCount ("POST", std::string (measurementPath) + "/submit"), 0u);
    service.releaseHangs();

    ASSERT_TRUE (front.waitForConnections ("job-1", 1, std::chrono::minutes (2), 2)) << "the page's job socket";
    EXPECT_TRUE (pageSays ("document.getElementById('processing-calibrate-text').textContent",
                           juce::String::fromUTF8 ("Cooking\xe2\x80\xa6 50%")));
    saveDisplayScreenshot (juce::File (REZOVERIZO_SCREENSHOT_DIR), "wizard_job_calibrating.png");
    const auto connection = front.connections().at (0);
    EXPECT_TRUE (connection.authenticated);
    EXPECT_EQ (connection.target, "/api/jobs/ws/job-1");
    EXPECT_EQ (service.requestCount ("POST", std::string (measurementPath) + "/submit"), 1u);

    const auto before = std::time (nullptr);
    front.releaseJobSockets();
    ASSERT_TRUE (waitUntil ([&] { return service.requestCount ("GET", calibrationPath) == 1; }, 120000)) << "jobCompleted";
    ASSERT_TRUE (pageSays ("document.getElementById('processing-title').textContent", "Calibration Complete"));
    const auto after = std::time (nullptr);
    saveDisplayScreenshot (juce::File (REZOVERIZO_SCREENSHOT_DIR), "wizard_job_complete.png");

    // One file in the user's calibrations folder, byte for byte the served body.
    const auto folder = documents.getChildFile ("RezovErizo/Calibrations");
    const auto files = folder.findChildFiles (juce::File::findFiles, false);
    ASSERT_EQ (files.size(), 1);
    const auto name = files[0].getFileName().toStdString();
    juce::MemoryBlock bytes;
    ASSERT_TRUE (files[0].loadFileAsData (bytes));
    EXPECT_TRUE (bytes.getSize() == recipe.size() && std::memcmp (bytes.getData(), recipe.data(), recipe.size()) == 0);
    ASSERT_EQ (name.rfind ("calibration_c0ffee42_", 0), 0u) << name;
    ASSERT_EQ (name.size(), std::string ("calibration_c0ffee42_20250314_093005.tessaly-recipe").size()) << name;
    const auto stamp = name.substr (21, 15);
    bool stampInRun = false;
    for (auto t = before - 1; t <= after + 1; ++t)
        stampInRun = stampInRun || stamp == localStamp (t);
    EXPECT_TRUE (stampInRun) << stamp << " is not the local time of the download";
    EXPECT_TRUE (pageSays ("document.getElementById('processing-status').textContent.includes('" + juce::String (name) + "')", true));
    EXPECT_FALSE (uploads->hasActiveMeasurement());

    // The submit's queued job, rising download fractions below 1, then the saved file.
    const auto updates = juce::JSON::parse (evaluate ("JSON.stringify(window.__updates)").toString());
    ASSERT_TRUE (updates.isArray());
    ASSERT_GE (updates.size(), 3);
    EXPECT_EQ (updates[0]["status"].toString(), "queued");
    double previous = -1.0;
    for (int i = 1; i + 1 < updates.size(); ++i)
    {
        EXPECT_EQ (updates[i]["status"].toString(), "calibration_download");
        const auto fraction = static_cast<double> (updates[i]["progress"]);
        EXPECT_GT (fraction, previous);
        EXPECT_LE (fraction, 0.99);
        previous = fraction;
    }
    EXPECT_EQ (updates[updates.size() - 1]["status"].toString(), "complete");
    EXPECT_EQ (updates[updates.size() - 1]["calibrationPath"].toString(), files[0].getFullPathName());

    // Only the download named the client.
    std::vector<std::string> named;
    for (const auto& request : service.requests())
        if (request.hasHeader ("X-Velko-Client"))
            named.push_back (request.method + " " + request.path);
    EXPECT_EQ (named, std::vector<std::string> { std::string ("GET ") + calibrationPath });
}

/** A job's socket that fails the page on the way: what the page then shows and asks. */
struct SocketFault
{
    const char* name;
    std::vector<StandinJobSockets::Script> scripts;
    const char* title;      // of the processing screen at the end
    const char* error;      // its error text, or nullptr
    std::size_t sockets;    // connections the page made
    std::size_t statusGets; // status queries of the resync
    std::size_t downloads;
};

class WizardJobSocketFaultTest : public WizardJobRunTest, public ::testing::WithParamInterface<SocketFault>
{
};

TEST_P (WizardJobSocketFaultTest, ThePageShowsWhatBecameOfTheJob)
{
    const auto& c = GetParam();
    service.script ("GET", "/api/jobs/job-1", { StandinAnswer::jobStatus ("processing", "0.6") });
    service.script ("GET", calibrationPath, { StandinAnswer::bytes (200, sampleCalibrationBytes()) });
    front.script ("job-1", c.scripts);

    ASSERT_NO_FATAL_FAILURE (startUploadFromThePage());
    EXPECT_TRUE (pageSays ("document.getElementById('processing-title').textContent", c.title));
    if (c.error != nullptr)
        EXPECT_EQ (pageText ("processing-error-text"), c.error);
    EXPECT_EQ (front.connectionCount ("job-1"), c.sockets);
    EXPECT_EQ (service.requestCount ("GET", "/api/jobs/job-1"), c.statusGets);
    EXPECT_EQ (service.requestCount ("GET", calibrationPath), c.downloads);
    saveDisplayScreenshot (juce::File (REZOVERIZO_SCREENSHOT_DIR), juce::String ("wizard_job_") + c.name + ".png");
}

INSTANTIATE_TEST_SUITE_P (
    Faults, WizardJobSocketFaultTest,
    ::testing::Values (
        // The page re-synchronises after its first back-off, finds the job live and is
        // handed the socket again.
        SocketFault { "dropped_mid_job",
                      { { Step::processing (0.3), Step::drop() }, { Step::processing (0.8), Step::completed ("job-1") } },
                      "Calibration Complete", nullptr, 2, 1, 1 },
        SocketFault { "failed", { { Step::processing (0.3), Step::failed ("bad mic") } }, "Calibration Failed", "bad mic", 1, 0, 0 }),
    [] (const auto& info) { return std::string (info.param.name); });
} // namespace
