// The page controller's teardown against recording fakes: the order in which it cuts its
// neighbours off and stops its work, what happens to the measurement on the service,
// the pending zoom, the files it leaves, and neighbours that call after it went. The
// controllers here have no web view (no display in unit tests): the steps are the
// same with one.

#include "support/controller_probe.h"
#include "support/headless_wizard_controller.h"
#include "support/wait_until.h"

#include "platform/private_folders.h"
#include "wizard/bundles/bundle_ingest_folder.h"
#include "wizard/bundles/measurement_bundles.h"
#include "wizard/session_files/session_housekeeping.h"
#include "wizard/clock/session_timing.h"
#include "wizard/sign_in/wizard_sign_in.h"
#include "wizard/capture_flow/microphone_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

const char* const startedLine = "WebWizardController: destructor started (webview and subcomponents tear down after this block)";
const char* const completeLine = "WebWizardController: destructor core teardown complete (destroying browser, managers, etc.)";
const juce::String midSessionLine = juce::String::fromUTF8 (
    "WebWizardController: quitting mid-measurement-session \xe2\x80\x94 forcing hard audio stop (drain) before teardown");

/** A controller built from the recording fakes, with sweep resources and a logger; the
    upload queue logs to the same logger and its calls go to the same record. */
class ClosingController : public HeadlessWizardController
{
public:
    ClosingController() : HeadlessWizardController (Config { true, true, true })
    {
        uploads.log = &parts.log;
        uploads.logger = &logger;
    }

    /** Destroys the controller on the message thread; the calls the fakes saw meanwhile,
        split into the teardown's calls and the objects' ends ("~name"). */
    /** Destroys the controller on the message thread; `inSameTurn` runs there just
        before, so what it posts can only be delivered after the destruction. */
    void close (const std::function<void()>& inSameTurn = {})
    {
        const auto before = parts.log.all().size();
        runOnMessageThread ([this, &inSameTurn] {
            if (inSameTurn)
                inSameTurn();
            controller.reset();
        });
        const auto calls = parts.log.all();
        for (auto it = calls.begin() + static_cast<std::ptrdiff_t> (before); it != calls.end(); ++it)
            (it->starts_with ("~") ? ended : teardownCalls).push_back (*it);
    }

    /** The teardown's own log lines, its first to its last (the session objects' own lines
        as they go follow). */
    std::vector<std::string> teardownLines() const
    {
        std::vector<std::string> lines;
        bool started = false;
        for (const auto& line : logLines())
        {
            started = started || line == startedLine;
            if (started)
                lines.push_back (line.toStdString());
            if (started && line == completeLine)
                break;
        }
        return lines;
    }

    Wizard::WebWizardController& ctl() { return *controller; }

    std::vector<std::string> teardownCalls;
    std::vector<std::string> ended;
};

/** A capture-processing job in flight: it runs until the pool asks it to stop and then
    tells whether its result would still have been taken. */
class InFlightDspJob final : public juce::ThreadPoolJob
{
public:
    explicit InFlightDspJob (std::atomic<int>& generationToWatch)
        : juce::ThreadPoolJob ("capture processing"), generation (generationToWatch), startGeneration (generation.load())
    {
    }

    JobStatus runJob() override
    {
        running = true;
        while (! shouldExit())
            juce::Thread::sleep (2);
        resultDropped = generation.load() != startGeneration;
        finished = true;
        return jobHasFinished;
    }

    std::atomic<int>& generation;
    const int startGeneration;
    std::atomic<bool> running { false };
    std::atomic<bool> finished { false };
    std::atomic<bool> resultDropped { false };
};

TEST (ControllerTeardownTest, ClosingMidCaptureStopsTheAudioFirstAndCutsEveryPathBackInOrder)
{
    ClosingController wizard;
    wizard.devices.measurementSessionActive = true;
    runOnMessageThread ([&] { wizard.parts.spectrum->restart (48000.0); });
    wizard.uploads.setSession ({ true, "m-42", {}, false, false, 3, 5 });

    InFlightDspJob job (ControllerProbe::dspGeneration (wizard.ctl()));
    std::shared_ptr<std::atomic<bool>> bundleWorkCancelled;
    runOnMessageThread ([&] {
        auto& controller = wizard.ctl();
        ControllerProbe::microphone (controller).levelMonitorActive = true;
        ControllerProbe::timingState (controller).loopbackEngaged = true;
        bundleWorkCancelled = ControllerProbe::bundleWorkCancelled (controller);
        ControllerProbe::dspJobPool (controller).addJob (&job, false);
    });
    ASSERT_TRUE (waitUntil ([&] { return job.running.load(); }));
    wizard.clearScripts();

    wizard.close();

    EXPECT_THAT (wizard.teardownCalls,
                 ElementsAre ("handshakeSession", "device.stopLivenessWatch", "device.setInputSilenceWatch(false)",
                              "device.endMeasurementSession", "device.shutdown", "resetLiveLocateState",
                              "device.clearSpectrumAnalyzer", "device.stopInputMonitoring", "spectrum.stopThread(1000)",
                              "device.clearLoopbackController", "measurement.clearStatusListener",
                              "measurement.stopMeasurement", "uploads.cancelAllUploads", "uploads.removeListener",
                              "playback.removeListener", "playback.stopPlayback", "device.removeAudioSource",
                              "loopback.clearOutToIn"));
    // The worker pool goes first and the page view last of the owned objects.
    EXPECT_THAT (wizard.ended, ElementsAre ("~playback", "~archiver", "~spectrum", "~loopback", "~measurement",
                                            "~exportManager", "~pairClock", "~localization", "~autosaver", "~testTone"));
    EXPECT_THAT (wizard.teardownLines(),
                 ElementsAre (startedLine, midSessionLine.toStdString(),
                              "Preserving upload session for resume: m-42 (uploaded=3) manifest=5 file(s)", completeLine));

    // Nothing of the capture reached the page: the capture engine's stop found no
    // listener, and the job in flight was stopped with its result marked stale.
    EXPECT_TRUE (wizard.scripts().isEmpty()) << wizard.scripts().joinIntoString ("\n");
    EXPECT_TRUE (job.finished.load());
    EXPECT_TRUE (job.resultDropped.load());
    EXPECT_TRUE (bundleWorkCancelled->load());
    EXPECT_FALSE (wizard.devices.anySlotSet());
    EXPECT_FALSE (wizard.parts.handshake.onBusyChanged);
    EXPECT_FALSE (wizard.uploads.hasDiagLaneStoppedCallback());
}

TEST (ControllerTeardownTest, AnIdleSessionOnlyUnhooks)
{
    ClosingController wizard;
    wizard.close();

    EXPECT_THAT (wizard.teardownCalls,
                 ElementsAre ("handshakeSession", "device.stopLivenessWatch", "device.setInputSilenceWatch(false)",
                              "resetLiveLocateState", "device.clearSpectrumAnalyzer", "measurement.clearStatusListener",
                              "measurement.stopMeasurement", "uploads.removeListener", "playback.removeListener",
                              "playback.stopPlayback", "device.removeAudioSource", "loopback.clearOutToIn"));
    EXPECT_THAT (wizard.teardownLines(), ElementsAre (startedLine, completeLine));
}

TEST (ControllerTeardownTest, AnUnsubmittedMeasurementIsKeptForResumeOrDeletedOnTheService)
{
    using Session = Wizard::UploadManager::SessionState;
    enum class Fate
    {
        kept,
        abandoned,
        untouched
    };
    struct Case
    {
        const char* what;
        Session session;
        bool pendingWork;
        Fate fate;
    };
    const Case cases[] {
        { "captures uploaded", { true, "m-1", {}, false, false, 2, 4 }, false, Fate::kept },
        { "adopted to be kept", { true, "m-1", {}, false, true, 0, 0 }, false, Fate::kept },
        { "uploads still queued", { true, "m-1", {}, false, false, 0, 1 }, true, Fate::kept },
        { "created, nothing uploaded or pending", { true, "m-1", {}, false, false, 0, 0 }, false, Fate::abandoned },
        { "submitted as a job", { true, "m-1", "job-9", false, false, 0, 0 }, false, Fate::untouched },
        { "marked submitted", { true, "m-1", {}, true, false, 0, 0 }, false, Fate::untouched },
        { "no session", { false, "m-1", {}, false, false, 0, 0 }, false, Fate::untouched },
        { "no measurement yet", { true, {}, {}, false, false, 0, 0 }, false, Fate::untouched },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ClosingController wizard;
        wizard.uploads.setSession (c.session);
        wizard.uploads.pendingWork = c.pendingWork;
        wizard.close();

        const auto& calls = wizard.teardownCalls;
        const auto seen = [&] (const char* call) { return std::find (calls.begin(), calls.end(), call) != calls.end(); };
        EXPECT_EQ (seen ("uploads.cancelAllUploads"), c.fate == Fate::kept);
        EXPECT_EQ (seen ("uploads.abandonSession"), c.fate == Fate::abandoned);
        EXPECT_EQ (wizard.linesStartingWith ("Preserving upload session for resume: m-1 (uploaded="), c.fate == Fate::kept ? 1 : 0);
        EXPECT_TRUE (seen ("uploads.removeListener"));
        EXPECT_THAT (wizard.uploads.registered(), IsEmpty());
    }
}

TEST (ControllerTeardownTest, APendingZoomIsSavedAtCloseAndTheDelayedSaveNeverRuns)
{
    struct Case
    {
        const char* what;
        bool zoomChanged;
        int saves;
    };
    for (const auto& c : { Case { "zoom changed just before", true, 1 }, Case { "no zoom change", false, 0 } })
    {
        SCOPED_TRACE (c.what);
        ClosingController wizard;
        if (c.zoomChanged)
            wizard.call ("setZoom", { 1.5 });
        EXPECT_EQ (wizard.parts.settingsRecord.saves, 0);

        wizard.close();
        EXPECT_EQ (wizard.parts.settingsRecord.saves, c.saves);

        // Past the delayed save's moment: it was cancelled with the controller.
        juce::Thread::sleep (700);
        flushMessages();
        EXPECT_EQ (wizard.parts.settingsRecord.saves, c.saves);
    }
}

TEST (ControllerTeardownTest, NeighboursThatCallAfterTheCloseReachNothing)
{
    ClosingController wizard;
    wizard.clearScripts();
    std::atomic<bool> delayedCallRan { false };
    // Posted before the close, delivered after it (in one message-thread turn, so a
    // slow machine cannot deliver the timer's call first).
    wizard.close ([&] {
        wizard.devices.onDeviceLost();
        wizard.devices.onStreamHealed();
        wizard.devices.onDeadStreamClosing();
        wizard.devices.onInputSilent ({});
        wizard.uploads.notifyDiagLaneStopped();
        ControllerProbe::safeTimer (wizard.ctl()).callAfterDelay (50, [&] { delayedCallRan = true; });
    });

    runOnMessageThread ([&] {
        EXPECT_FALSE (wizard.devices.anySlotSet());
        EXPECT_FALSE (wizard.parts.handshake.onBusyChanged);
        wizard.uploads.notifyAll ({});
        wizard.service->sendSynchronousChangeMessage();
    });
    juce::Thread::sleep (200);
    flushMessages();
    EXPECT_FALSE (delayedCallRan.load());
    EXPECT_TRUE (wizard.scripts().isEmpty()) << wizard.scripts().joinIntoString ("\n");
}

TEST (ControllerTeardownTest, UncommittedTakesAndTheExpandedBundleAreDeleted)
{
    ClosingController wizard;
    const auto root = Wizard::sessionTemporaryRoot();
    ASSERT_TRUE (Platform::makePrivateFolder (root.getChildFile ("BundleIngest")));
    const auto bundle = root.getChildFile ("BundleIngest/bundle-7");
    ASSERT_TRUE (bundle.getChildFile ("captures").createDirectory());
    ASSERT_TRUE (bundle.getChildFile ("captures/take.wav").replaceWithText ("RIFF"));
    const auto take = wizard.home.home().getChildFile ("take-3.wav");
    ASSERT_TRUE (take.replaceWithText ("RIFF"));
    const auto committed = wizard.home.home().getChildFile ("take-2.wav");
    ASSERT_TRUE (committed.replaceWithText ("RIFF"));

    runOnMessageThread ([&] {
        ControllerProbe::captureState (wizard.ctl()).pendingTakeFiles.add (take.getFullPathName());
        ControllerProbe::bundleIngest (wizard.ctl()).folderName = "bundle-7";
    });
    wizard.close();

    EXPECT_FALSE (take.exists());
    EXPECT_TRUE (committed.exists());
    EXPECT_FALSE (bundle.exists());
    EXPECT_TRUE (root.getChildFile ("BundleIngest").isDirectory());
}

/** A temporary root as the wizard makes it, with a bundle folder, a sibling that must
    survive and a folder outside the root. */
class BundleIngestFolderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (Platform::makePrivateFolder (ingest));
        ASSERT_TRUE (ingest.getChildFile ("bundle-1/sub").createDirectory());
        ASSERT_TRUE (root.getChildFile ("Sessions/s-1").createDirectory());
        ASSERT_TRUE (outside.createDirectory());
        ASSERT_TRUE (outside.getChildFile ("keep.txt").replaceWithText ("mine"));
    }

    TempHome home;
    juce::File root = home.home().getChildFile ("cache/RezovErizoWizard");
    juce::File ingest = root.getChildFile ("BundleIngest");
    juce::File outside = home.home().getChildFile ("elsewhere");
};

TEST_F (BundleIngestFolderTest, OnlyOnePlainNameInsideTheIngestFolderIsRemoved)
{
    struct Case
    {
        const char* name;
        bool removed;
    };
    const Case cases[] {
        { "", false },           { ".", false },          { "..", false },         { "../Sessions", false },
        { "a/b", false },        { "..\\Sessions", false }, { "bundle..1", false },  { "/tmp", false },
        { "bun\ndle-1", false }, { "missing", false },    { "bundle-1", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "name \"" << c.name << "\"");
        EXPECT_EQ (Wizard::removeBundleIngestFolder (root, c.name), c.removed);
        EXPECT_TRUE (root.getChildFile ("Sessions/s-1").isDirectory());
        EXPECT_TRUE (ingest.isDirectory());
    }
    EXPECT_FALSE (ingest.getChildFile ("bundle-1").exists());
}

TEST_F (BundleIngestFolderTest, LinksAreRemovedAsLinksAndNeverFollowed)
{
    // A link in the bundle's place goes, not what it points to.
    ASSERT_TRUE (outside.createSymbolicLink (ingest.getChildFile ("linked"), false));
    EXPECT_TRUE (Wizard::removeBundleIngestFolder (root, "linked"));
    EXPECT_FALSE (ingest.getChildFile ("linked").existsAsFile() || ingest.getChildFile ("linked").isSymbolicLink());
    EXPECT_TRUE (outside.getChildFile ("keep.txt").existsAsFile());

    // A link inside the bundle goes with it, its target stays.
    ASSERT_TRUE (outside.createSymbolicLink (ingest.getChildFile ("bundle-1/sub/link"), false));
    EXPECT_TRUE (Wizard::removeBundleIngestFolder (root, "bundle-1"));
    EXPECT_TRUE (outside.getChildFile ("keep.txt").existsAsFile());

    // An ingest folder that is itself a link is not a folder of ours: nothing is touched.
    ASSERT_TRUE (outside.getChildFile ("bundle-2").createDirectory());
    ASSERT_TRUE (ingest.deleteRecursively());
    ASSERT_TRUE (outside.createSymbolicLink (ingest, false));
    EXPECT_FALSE (Wizard::removeBundleIngestFolder (root, "bundle-2"));
    EXPECT_TRUE (outside.getChildFile ("bundle-2").isDirectory());
}
} // namespace
