// Page changes as the page reports them: the common steps, the measurement flow's entry
// and exit, the Sample Rate Check, the job being followed, the measurement epoch, the
// lost-device reopen and the interrupted-upload check of the welcome page.

#include "faked_session_controller.h"

#include "support/wait_until.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/bundles/measurement_bundles.h"
#include "wizard/upload/measurement_uploads.h"
#include "wizard/shell/page_navigator.h"
#include "wizard/device_selection/pair_reopen_chain.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/session_files/session_housekeeping.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::UploadManager;
using Wizard::WebWizardController;
using Probe = ControllerProbe;

// These are beginnings of log lines, matched by prefix. This one ends in a space because the page
// number follows it.
constexpr const char* flowEntered = "WebWizard: measurement flow entered at page ";
constexpr const char* flowLeft = "WebWizard: measurement flow left - device closed, handing Tessaly Desktop back (silent)";
constexpr const char* staleResume = "WebWizard: welcome page reached with a resume still armed";
constexpr const char* reacquiring = "WebWizard: leaving the sample-rate page with the device still released";

// Adds a signed-in account, upload manifests and recordings on disk to the faked session. Tests
// change pages and then read the controller's state through the probe, the fakes' counters, the
// log and the scripts sent to the page.
class PageNavigationTest : public FakedSessionController
{
protected:
    void signIn()
    {
        onController ([this] (WebWizardController&) {
            Wizard::StoredAuthData record;
            record.accessToken = "acc";
            record.refreshToken = "ref";
            // The expiry is in seconds, so the clock's milliseconds are divided by 1000; 3600 more
            // puts it an hour ahead.
            record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
            record.userEmail = "ada@example.test";
            record.userName = "Ada";
            service->adoptSignIn (record);
        });
    }

    // Builds a manifest without files; callers add the rows they need. The server address is
    // copied from the fake at the time of the call, so a test that changes it must do so first.
    UploadManager::PendingUploadManifest manifestFor (const juce::String& email)
    {
        UploadManager::PendingUploadManifest manifest;
        manifest.measurementId = "m-17";
        manifest.baseUrl = uploads.serviceBaseUrl;
        manifest.userEmailHash = UploadManager::userEmailHash (email);
        return manifest;
    }

    /** A file as the capture flow writes one, and its manifest row. */
    UploadManager::PendingUploadManifest::FileRow recording (const juce::File& file, bool uploaded = false)
    {
        file.getParentDirectory().createDirectory();
        file.replaceWithText ("RIFF....WAVE");
        // The time to the millisecond, as the upload manager records it.
        struct stat info {};
        EXPECT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
        // Whole seconds become milliseconds and the nanoseconds are cut down to them: 5 s and
        // 123456789 ns give 5123.
        const auto mtimeMs = static_cast<juce::int64> (info.st_mtim.tv_sec) * 1000 + static_cast<juce::int64> (info.st_mtim.tv_nsec) / 1000000;
        // Size and time are read back from the file just written, so the row matches the disk
        // until a test alters one of the two.
        return { file.getFullPathName(), file.getFileName(), file.getSize(), mtimeMs, uploaded, file.getFileNameWithoutExtension(), "Left" };
    }

    // Only builds the path. Nothing is created, so a name that no test passes to recording()
    // stands for a missing file.
    juce::File sessionFile (const juce::String& name)
    {
        return Wizard::sessionTemporaryRoot().getChildFile ("Sessions").getChildFile ("s-1").getChildFile (name);
    }

    bool offerCheckSettled()
    {
        // The lambda writes into this local by reference, so onController has to finish before it
        // returns.
        bool settled = false;
        onController ([&] (WebWizardController& c) { settled = Probe::uploadOffer (c).offerCheckSettled; });
        return settled;
    }
};

TEST_F (PageNavigationTest, TheSamePageTwiceRepeatsEverythingButTheEntry)
{
    page (1);
    double entered = 0.0;
    int generation = 0;
    // Both values change when a page is really entered, so they are noted after the first report
    // and must be the same after the second.
    onController ([&] (WebWizardController& c) {
        entered = Probe::navigatorState (c).pageEnteredMs;
        generation = Probe::pairReopenChain (c).generation;
    });
    page (1);
    onController ([&] (WebWizardController& c) {
        EXPECT_EQ (Probe::navigatorState (c).pageEnteredMs, entered);
        EXPECT_EQ (Probe::pairReopenChain (c).generation, generation);
        EXPECT_EQ (c.getCurrentPage(), 1);
    });
    EXPECT_EQ (events ("onAuthStateChanged").size(), 2u); // the page action ran again
    EXPECT_EQ (events ("onSessionRateState").size(), 2u);
}

TEST_F (PageNavigationTest, TheFlowIsEnteredOnceAndLeftOnTheWelcomeOrOfflinePage)
{
    struct Case
    {
        int exitPage;
        bool welcomeActions;
    };
    // Both cases run on one controller, so counters are noted beforehand and compared with one
    // more than that.
    for (const auto entry : { Case { 29, false }, Case { 2, true } })
    {
        SCOPED_TRACE (entry.exitPage);
        const int releasesBefore = devices.releases;
        const int handBacksBefore = parts.handshake.flowExitReleases;
        const int enteredBefore = linesStartingWith (flowEntered);
        // The flow is entered on the checklist, page 13. Moving on to 5 and back to 13 must leave
        // the entry page and the single log line as they were.
        onController ([] (WebWizardController& c) {
            Probe::handlePageChanged (c, 13);
            Probe::handlePageChanged (c, 5);
            Probe::handlePageChanged (c, 13); // inside the flow: no second entry
            EXPECT_TRUE (Probe::device (c).vasqFlowEntered);
            EXPECT_EQ (Probe::device (c).flowEntryPage, 13);
            // Leaving the flow must drop the queue without running it; the action fails the test
            // if it is ever called.
            Probe::deviceState (c).deferredActions.push_back ([] { FAIL() << "a deferred action ran at the flow's exit"; });
            // Only the welcome page's actions disarm a resume. After page 29 the flag must still
            // be set, and the test clears it by hand so that it doesn't carry over into the next
            // case.
            Probe::uploadOffer (c).offerResumeArmed = true;
        });
        EXPECT_EQ (linesStartingWith (flowEntered), enteredBefore + 1);

        page (entry.exitPage);
        onController ([&] (WebWizardController& c) {
            EXPECT_FALSE (Probe::device (c).vasqFlowEntered);
            EXPECT_EQ (Probe::device (c).flowEntryPage, -1);
            EXPECT_TRUE (Probe::device (c).deferredActions.empty());
            EXPECT_EQ (Probe::uploadOffer (c).offerResumeArmed, ! entry.welcomeActions);
            Probe::uploadOffer (c).offerResumeArmed = false;
        });
        EXPECT_EQ (devices.releases, releasesBefore + 1);
        EXPECT_EQ (parts.handshake.flowExitReleases, handBacksBefore + 1);
        // This is a total, not a difference: no line after page 29, then one after page 2. It
        // depends on the order of the cases.
        EXPECT_EQ (linesStartingWith (staleResume), entry.welcomeActions ? 1 : 0);
    }
    EXPECT_EQ (linesStartingWith (flowLeft), 2);
}

// With no flow to leave, the device isn't released and nothing is handed back, but the upload
// offer is still disarmed and the local session still let go. An armed retry logs the same line as
// an armed resume.
TEST_F (PageNavigationTest, TheWelcomePageOutsideTheFlowOnlyRunsItsActions)
{
    onController ([] (WebWizardController& c) { Probe::uploadOffer (c).offerRetryArmed = true; });
    page (2);
    EXPECT_EQ (devices.releases, 0);
    EXPECT_EQ (parts.handshake.flowExitReleases, 0);
    EXPECT_EQ (linesStartingWith (flowLeft), 0);
    EXPECT_EQ (linesStartingWith (staleResume), 1);
    EXPECT_EQ (uploads.localSessionReleases, 1);
    onController ([] (WebWizardController& c) {
        EXPECT_FALSE (Probe::uploadOffer (c).offerRetryArmed);
        EXPECT_EQ (Probe::uploadOffer (c).offerResumeGeneration, 1);
    });
}

TEST_F (PageNavigationTest, EveryWelcomePageReportClearsTheSessionRate)
{
    onController ([] (WebWizardController& c) {
        // The rate is planted together with recorded positions, as a session that has already
        // measured would have it.
        Probe::captureState (c).recordedPositionCount = 2;
        Probe::deviceState (c).sessionSampleRateHz = 48000;
        Probe::handlePageChanged (c, 2);
        EXPECT_EQ (Probe::device (c).sessionSampleRateHz, 0);
        EXPECT_EQ (Probe::device (c).previousSessionRateHz, 48000); // kept for the next session's check
        // The second report finds the rate already 0. It must not copy that 0 over the remembered
        // 48000, nor log the clearing again.
        Probe::handlePageChanged (c, 2);
        EXPECT_EQ (Probe::device (c).previousSessionRateHz, 48000);
    });
    EXPECT_EQ (linesStartingWith ("WebWizard: session sample rate cleared - home"), 1);
}

TEST_F (PageNavigationTest, LeavingTheSampleRateCheckStopsItsGateAndReacquiresOnlyOutsideTheDevicePages)
{
    struct Case
    {
        int to;
        bool reacquires;
    };
    // Pages 3, 22 and 23 must leave the device released, while page 5 must ask for it back. The
    // gate is stopped in all four cases.
    for (const auto entry : { Case { 3, false }, Case { 22, false }, Case { 23, false }, Case { 5, true } })
    {
        SCOPED_TRACE (entry.to);
        const int reacquiresBefore = linesStartingWith (reacquiring);
        const int stopsBefore = linesStartingWith ("WebWizard: clock gate window stopped without a verdict (left Sample Rate Check)");
        page (4);
        onController ([] (WebWizardController& c) {
            EXPECT_TRUE (c.isTimerRunning()); // the page's display follows the poll
            // Gate and release are set by hand on page 4, so that leaving the page has something
            // to stop and something to decide about. Both are planted anew in each case.
            Probe::clockGateState (c).clockGateWindowActive = true;
            Probe::deviceState (c).releasedForRatePanel = true;
        });
        page (entry.to);
        onController ([] (WebWizardController& c) { EXPECT_FALSE (Probe::clockGate (c).clockGateWindowActive); });
        EXPECT_EQ (linesStartingWith ("WebWizard: clock gate window stopped without a verdict (left Sample Rate Check)"), stopsBefore + 1);
        EXPECT_EQ (linesStartingWith (reacquiring), reacquiresBefore + (entry.reacquires ? 1 : 0));
    }
}

TEST_F (PageNavigationTest, TheFollowedJobIsForgottenOnlyWhenProcessingIsLeft)
{
    // Page 12 is where a job is followed. Reporting it again must keep the job and its generation;
    // moving to 11 clears the id and raises the generation from 0 to 1.
    onController ([] (WebWizardController& c) {
        Probe::handlePageChanged (c, 12);
        Probe::jobMonitoring (c).trackedJobId = "job-3";
        Probe::handlePageChanged (c, 12);
        EXPECT_EQ (Probe::jobMonitoring (c).trackedJobId, "job-3");
        EXPECT_EQ (Probe::jobMonitoring (c).jobGeneration, 0);
        // The busy flag follows the same rule: a repeated report of page 12 leaves it set, and
        // leaving the page clears it.
        Probe::bundleIngestBusy (c) = true;
        Probe::handlePageChanged (c, 12);
        EXPECT_TRUE (Probe::bundleIngestBusy (c).load());
        Probe::handlePageChanged (c, 11);
        EXPECT_TRUE (Probe::jobMonitoring (c).trackedJobId.isEmpty());
        EXPECT_EQ (Probe::jobMonitoring (c).jobGeneration, 1);
        EXPECT_FALSE (Probe::bundleIngestBusy (c).load());
    });
}

TEST_F (PageNavigationTest, TheMeasurementEpochLastsOnlyOnTheMeasuringPages)
{
    // Each pass ends on page 11, so the next measuring page starts a new session. Two reports of
    // one page may add only one start.
    for (const int measuring : { 10, 18, 30 })
    {
        SCOPED_TRACE (measuring);
        const int starts = devices.measurementSessionStarts;
        page (measuring);
        page (measuring); // already active: not started again
        EXPECT_TRUE (devices.measurementSessionActive);
        EXPECT_EQ (devices.measurementSessionStarts, starts + 1);
        page (11);
        EXPECT_FALSE (devices.measurementSessionActive);
    }
}

TEST_F (PageNavigationTest, PagesOutsideTheNumberingGetOnlyTheCommonSteps)
{
    // One number below the first page and one above the last. The number is still stored as the
    // current page, but no flow, timer or page action may come of it.
    for (const int number : { -1, 31 })
    {
        SCOPED_TRACE (number);
        // Drops what the previous number sent, so that exactly one script is expected for each.
        clearScripts();
        page (number);
        onController ([number] (WebWizardController& c) {
            EXPECT_EQ (c.getCurrentPage(), number);
            EXPECT_FALSE (Probe::device (c).vasqFlowEntered);
            EXPECT_FALSE (c.isTimerRunning());
        });
        const auto sent = scripts();
        // Has to hold before the first script is read below.
        ASSERT_EQ (sent.size(), 1);
        EXPECT_TRUE (sent[0].contains ("onSessionRateState"));
    }
}

TEST_F (PageNavigationTest, ALostDeviceIsReopenedOnEnteringTheRatePagesOnce)
{
    devices.lost = true;
    // All these changes run in one lambda, so the posted flag is read before the flush further
    // down lets the reopen run and clear it.
    onController ([] (WebWizardController& c) {
        Probe::handlePageChanged (c, 9);
        EXPECT_TRUE (Probe::recovery (c).reopenPosted);
        Probe::handlePageChanged (c, 5); // already inside: no second post
        Probe::handlePageChanged (c, 3);
        // Set by hand to show that going to page 11, outside the rate pages, forgets a reopen that
        // is still waiting.
        Probe::recovery (c).reopenPending = true;
        Probe::handlePageChanged (c, 11);
        EXPECT_FALSE (Probe::recovery (c).reopenPending);
    });
    flushMessages();
    onController ([] (WebWizardController& c) { EXPECT_FALSE (Probe::recovery (c).reopenPosted); });

    // Two clocks are never reopened by navigation.
    state.deviceSelection.split = true;
    // The device is still lost, and 11 to 5 enters the rate pages from outside, so only the split
    // selection can hold the reopen back.
    state.deviceSelection.inputDeviceName = "USB mic";
    state.deviceSelection.outputDeviceName = "HDMI";
    onController ([] (WebWizardController& c) {
        Probe::handlePageChanged (c, 5);
        EXPECT_FALSE (Probe::recovery (c).reopenPosted);
    });
}

TEST_F (PageNavigationTest, ThePreflightPageReopensALostDeviceOnlyWithASessionRate)
{
    struct Case
    {
        int from, to;
        bool sessionRate;
        bool reopens;
    };
    // A reopen is posted on crossing from outside into the pages that read the rate, and page 13
    // belongs to them only while a session rate exists. So 13 to 5 is a crossing without a rate
    // and a move within with one.
    const Case cases[] = {
        { 0, 13, false, false },
        { 0, 13, true, true },
        { 13, 5, false, true }, // 13 counts as outside while no rate is established
        { 13, 5, true, false },
        { 4, 5, false, true },  // from the Sample Rate Check
        { 0, 4, false, false }, // the Sample Rate Check itself never reopens
    };
    devices.lost = true;
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (juce::String (entry.from) + " -> " + juce::String (entry.to) + (entry.sessionRate ? " with a rate" : ""));
        onController ([&] (WebWizardController& c) {
            // The position count and the rate are set together, so that the session either has an
            // established rate or has none.
            Probe::captureState (c).recordedPositionCount = entry.sessionRate ? 1 : 0;
            Probe::deviceState (c).sessionSampleRateHz = entry.sessionRate ? 48000 : 0;
            Probe::handlePageChanged (c, entry.from);
            // Going to the starting page can post a reopen of its own, as 0 to 13 does with a
            // rate.
            Probe::recovery (c).reopenPosted = false; // only this change's post counts
            Probe::handlePageChanged (c, entry.to);
            EXPECT_EQ (Probe::recovery (c).reopenPosted, entry.reopens);
            // The Sample Rate Check starts the timer; it is stopped so that polling doesn't run on
            // into the next case.
            c.stopTimer();
        });
        // Lets a posted reopen run now, before the next case looks at the flag.
        flushMessages();
    }
}

TEST_F (PageNavigationTest, TheWelcomePageOffersOnlyRecoverableUploadsOfThisAccount)
{
    signIn();
    uploads.serviceBaseUrl = "http://127.0.0.1:9"; // nothing answers there
    struct Case
    {
        const char* name;
        // A function rather than a value, because building the manifest writes files to disk. It
        // runs when its own case is reached, after the server address has been set.
        std::function<std::optional<UploadManager::PendingUploadManifest>()> manifest;
        bool discarded;
        bool probed;
        const char* line; // a line the check logs, or nullptr
    };
    const Case cases[] = {
        { "no manifest", [] () -> std::optional<UploadManager::PendingUploadManifest> { return std::nullopt; }, false, false, nullptr },
        { "another account", [this] {
              // The recording itself is intact, so only the owner can rule it out. Such a manifest
              // is left alone, not discarded, and the check still counts as settled.
              auto m = this->manifestFor ("bob@example.test");
              m.files.push_back (this->recording (this->sessionFile ("p1.wav")));
              return std::optional (m);
          }, false, false, "WebWizard: pending-upload manifest belongs to another account or backend" },
        { "a recording in its session", [this] {
              // Spaces and capitals must not matter: this address has to hash to the same value as
              // the signed-in one.
              auto m = this->manifestFor (" Ada@Example.TEST ");
              m.files.push_back (this->recording (this->sessionFile ("p1.wav")));
              return std::optional (m);
          }, false, true, nullptr },
        { "all recordings uploaded", [this] {
              auto m = this->manifestFor ("ada@example.test");
              // The file doesn't exist, but the row is marked as uploaded, so no local copy is
              // needed and the service is still asked.
              m.files.push_back ({ this->sessionFile ("gone.wav").getFullPathName(), "gone.WAV", 10, 0, true, "gone", "Left" });
              return std::optional (m);
          }, false, true, nullptr },
        { "changed and missing recordings", [this] {
              auto m = this->manifestFor ("ada@example.test");
              auto changed = this->recording (this->sessionFile ("p2.wav"));
              // One byte more than the file on disk is enough to make the recording count as
              // changed.
              changed.sizeBytes += 1;
              m.files.push_back (changed);
              m.files.push_back ({ this->sessionFile ("gone.wav").getFullPathName(), "gone.wav", 10, 0, false, "gone", "Left" });
              // This file exists and matches its row, but it isn't a WAV. It can't be recovered
              // and isn't counted either: the 2 in the log line are the changed and the missing
              // recording.
              m.files.push_back (this->recording (this->sessionFile ("notes.json")));
              return std::optional (m);
          }, true, false, "WebWizard: pending-upload manifest for m-17 has no recoverable recordings (2 missing/changed)" },
        { "a recording outside the session folders", [this] {
              auto m = this->manifestFor ("ada@example.test");
              m.files.push_back (this->recording (this->home.home().getChildFile ("Documents/private.wav")));
              // A link inside the session that leads out of it.
              const auto outside = this->home.home().getChildFile ("Documents/other.wav");
              // The row is taken from the link's target, so size and time agree and only the place
              // the link leads to can rule it out.
              auto row = this->recording (outside);
              const auto link = this->sessionFile ("linked.wav");
              EXPECT_TRUE (outside.createSymbolicLink (link, true));
              row.localPath = link.getFullPathName();
              m.files.push_back (row);
              return std::optional (m);
          }, true, false, "WebWizard: pending-upload manifest for m-17 has no recoverable recordings (2 missing/changed)" },
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE (entry.name);
        // Each case starts unsettled, whatever the one before it decided.
        onController ([] (WebWizardController& c) { Probe::uploadOffer (c).offerCheckSettled = false; });
        const auto discardedBefore = uploads.discarded().size();
        // Two cases expect the same line, so the count is taken as a difference.
        const int linesBefore = entry.line != nullptr ? linesStartingWith (entry.line) : 0;
        uploads.setManifest (entry.manifest());
        bool probing = false;
        onController ([&] (WebWizardController& c) {
            Probe::handlePageChanged (c, 2);
            // Read in the same lambda as the page change, before the probe's result can be handled
            // on the message thread.
            probing = Probe::uploadOffer (c).offerProbeRunning;
        });
        EXPECT_EQ (probing, entry.probed);
        EXPECT_EQ (uploads.discarded().size(), discardedBefore + (entry.discarded ? 1 : 0));
        if (entry.line != nullptr)
            EXPECT_EQ (linesStartingWith (entry.line), linesBefore + 1);
        if (entry.probed)
        {
            // The probe's result comes back on the message thread; with no answer from
            // the service nothing is decided, and the next visit asks again.
            ASSERT_TRUE (waitUntil ([&] {
                // Starts as true, so the wait ends only on a value really read from the
                // controller. It may take up to 120000 ms, two minutes.
                bool running = true;
                onController ([&] (WebWizardController& c) { running = Probe::uploadOffer (c).offerProbeRunning; });
                return ! running;
            }, 120000));
            EXPECT_FALSE (offerCheckSettled());
        }
        else if (entry.manifest().has_value())
        {
            // A refused or discarded manifest settles the check. The case without a manifest makes
            // no claim about it.
            EXPECT_TRUE (offerCheckSettled());
        }
    }
}

// Three visits take away one obstacle at a time: first no account, then a measurement still active
// on the server, then neither. The first two must leave the check open.
TEST_F (PageNavigationTest, TheCheckWaitsForASignedInAccountWithoutAServerMeasurement)
{
    // The manifest has no files, so once the check can run it settles at once without asking the
    // service.
    uploads.setManifest (manifestFor ("ada@example.test"));
    page (2);
    EXPECT_FALSE (offerCheckSettled()); // signed out: tried again later
    signIn();
    uploads.activeMeasurement = true;
    page (2);
    EXPECT_FALSE (offerCheckSettled());
    uploads.activeMeasurement = false;
    page (2);
    EXPECT_TRUE (offerCheckSettled()); // nothing in it to recover
}

TEST (UploadAccountHashTest, IsTheHexSha256OfTheNormalisedAddress)
{
    // Spaces and the line break around the address are trimmed and capitals lowered before
    // hashing, so however it was typed, one account gives one hash.
    EXPECT_EQ (UploadManager::userEmailHash (" Ada@Example.TEST\n"), "b97222ea69dadf792baa97fa768ecb840a0023714c831ab1328838cba9f7f437");
    EXPECT_EQ (UploadManager::userEmailHash ("  "), "");
    EXPECT_FALSE (UploadManager::sameMeasurementAndServer ("", "", "", ""));
    EXPECT_TRUE (UploadManager::sameMeasurementAndServer ("https://a", "h", "https://a", "h"));
    // The same measurement id on another server is a different measurement.
    EXPECT_FALSE (UploadManager::sameMeasurementAndServer ("https://a", "h", "https://b", "h"));
}
} // namespace
