// The controller's start attempts and its 500 ms tick on a simulated machine: the retry
// schedules, the reports of failed starts and restart loops, restarts counted by reason, starts
// held while the wizard holds the devices, the stored matrices a start restores, and the tick's
// order, periods, wrap-around due times and orderly stop.

#include "controller_test_support.h"
#include "engine_test_access.h"

#include <regex>

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::testing;

using StartAttemptTest = StartingControllerFixture;

/** A consented, started service whose flag reads open at once, on the calling thread: each
    failure the controller notes and the budget admits is queued, and its detail key kept. */
struct OpenFlagTelemetry
{
    // Both clocks stand still until a test moves them, and the lambdas in deps() read them at call
    // time, so adding to a field is enough to let time pass for the service.
    std::int64_t monotonic = 1'000'000;
    std::int64_t epoch = 1767225600000; // 2026-01-01T00:00:00Z
    bool consent = true;
    // Declared after the clocks and consent on purpose: members are initialised in order, and
    // deps() hands the service lambdas that read those fields through this. The object must
    // therefore stay where it was built.
    telemetry::VasqTelemetry service { deps() };

    // Consent is set before start(), which runs in the body when every member exists. With false,
    // the same controller calls are made but no failure is expected to be noted.
    explicit OpenFlagTelemetry (bool consentGiven = true) : consent (consentGiven) { service.start(); }

    telemetry::VasqTelemetry::Deps deps()
    {
        telemetry::VasqTelemetry::Deps d;
        d.hasConsent = [this] { return consent; };
        d.monotonicMs = [this] { return monotonic; };
        d.epochMs = [this] { return epoch; };
        d.flagEndpoint = "flag";
        // The answer is dated with the current epoch, so a flag fetched after a test has moved to
        // the next day carries that day's time.
        d.fetchText = [this] (const juce::String&) {
            return telemetry::HttpResult { 200, "{\"schema\":1,\"asOf\":\"" + telemetry::isoTimestamp (epoch)
                                                    + "\",\"vasqPerformance\":{\"state\":\"open\"}}" };
        };
        // Both runners call the job inline. A fetch and whatever follows from it are finished when
        // the call that caused them returns, so the tests need no waiting.
        d.runOnWorker = [] (telemetry::VasqTelemetry::Job job) { job(); };
        d.runOnMessageThread = [] (telemetry::VasqTelemetry::Job job) { job(); };
        d.setLogRingEnabled = [] (bool) {};
        return d;
    }

    // Looks up the budget's own key, "failure|subtype|detail". The detail must match to the
    // letter: the same subtype with another error text is another key.
    bool noted (const juce::String& subtype, const juce::String& detail) const
    {
        return service.failureBudget.seenToday.count ("failure|" + subtype + "|" + detail) != 0;
    }
    // Counts distinct keys, not reports: a failure that comes again with the same subtype and
    // detail on the same day leaves the number as it was.
    std::size_t notedCount() const { return service.failureBudget.seenToday.size(); }
};

TEST_F (StartAttemptTest, BackoffFailuresScheduleTheTableAndReportTheFourthOncePerRun)
{
    OpenFlagTelemetry telemetry;
    on ([&] (VasqController& c) {
        c.telemetry = &telemetry.service;
        std::vector<juce::uint32> delays;
        for (int i = 0; i < 6; ++i)
        {
            failStarts (-100 - i); // a text of its own each time: the engine keeps its retry hint
            c.attemptStart();
            // The clock does not move inside the loop, so the difference is exactly the delay this
            // failure was given.
            delays.push_back (c.nextAttemptMs - nowMs);
            EXPECT_TRUE (c.retryPending);
            if (i == 2)
                EXPECT_EQ (telemetry.notedCount(), 0u);
            // i is 3 on the fourth failure, whose code is -100 - 3 = -103. The report carries that
            // text, not the text of the first failure in the run.
            if (i == 3)
            {
                ASSERT_EQ (telemetry.notedCount(), 1u);
                EXPECT_TRUE (telemetry.noted ("engine_start_failed", "Output device: Could not create the aggregate device (-103)."));
            }
        }
        EXPECT_EQ (delays, (std::vector<juce::uint32> { 1000, 2000, 5000, 10000, 30000, 30000 }));
        EXPECT_EQ (telemetry.notedCount(), 1u);
        // A minute passes on the telemetry clock between the two runs, so that the report of the
        // second run can be admitted as well.
        telemetry.monotonic += 60'000;
        // The failures go on counting while the table step stops at 4: steps 0 to 4 give 1000,
        // 2000, 5000, 10000 and 30000 ms, and the sixth failure stays on 30000.
        EXPECT_EQ (c.startFailures, 6);
        EXPECT_EQ (c.maxBackoffStep, 4);

        letStartsSucceed();
        c.attemptStart(); // a success ends the run
        EXPECT_FALSE (c.retryPending);
        // The success left the engine running. Stopping it makes the next attempts fresh starts
        // that fail, not restarts.
        c.engine.stop();
        // Four failures with codes -200 to -203 form a second run. Its fourth has a text of its
        // own, hence a second key beside the one for -103.
        for (int i = 0; i < 4; ++i)
        {
            failStarts (-200 - i);
            c.attemptStart();
        }
        EXPECT_EQ (telemetry.notedCount(), 2u);
        // The service is a local of this test and the controller outlives it, so the pointer is
        // taken back before the scope ends.
        c.telemetry = nullptr;
    });
    // One 1000 ms line per run. The 30000 ms lines are the fifth and sixth failures of the first
    // run; the second run ends at 10000.
    EXPECT_EQ (linesContaining ("[retry] backoff: next attempt in 1000 ms"), 2);
    EXPECT_EQ (linesContaining ("[retry] backoff: next attempt in 30000 ms"), 2);
}

TEST_F (StartAttemptTest, TheSameDeviceFailureAFourthTimeStopsTheRetries)
{
    on ([&] (VasqController& c) {
        // Set once, so every attempt fails with the same text. That sameness is what ends the
        // retries here, where the changing codes of the backoff test kept them going: three
        // failures leave a retry pending, the fourth does not.
        failStarts (-7);
        std::vector<bool> retrying;
        for (int i = 0; i < 4; ++i)
        {
            c.attemptStart();
            retrying.push_back (c.retryPending);
        }
        EXPECT_EQ (retrying, (std::vector<bool> { true, true, true, false }));
        EXPECT_EQ (c.engine.state().error, "Output device: Could not create the aggregate device (-7).");
    });
    EXPECT_EQ (linesContaining ("[retry] none (a settings or device change retries)"), 1);
}

TEST_F (StartAttemptTest, NoOutputDeviceLooksAgainShortlyForAsLongAsThereIsNone)
{
    // Between a removed default and the server's choice of the next one there is no output; the
    // next default may come without a change of the device list.
    world->setDefaultOutput ("");
    on ([&] (VasqController& c) {
        // Six attempts go past the four at which a repeated device failure gives up, and the delay
        // is the same each time: a missing output neither climbs the backoff table nor runs out of
        // retries.
        for (int i = 0; i < 6; ++i)
        {
            c.attemptStart();
            EXPECT_FALSE (c.engine.state().running);
            EXPECT_TRUE (c.retryPending);
            EXPECT_EQ (c.nextAttemptMs - nowMs, VasqController::missingOutputRetryMs);
        }
        EXPECT_EQ (c.engine.state().error, "Output device: There is no output device.");
    });
    world->setDefaultOutput ("spk");
    on ([&] (VasqController& c) {
        c.attemptStart();
        EXPECT_TRUE (c.engine.state().running);
        EXPECT_FALSE (c.retryPending);
    });
    // One line for each of the six failed attempts, and the line that ends the retries does not
    // appear at all.
    EXPECT_EQ (linesContaining ("[retry] no output device: next attempt in 500 ms"), 6);
    EXPECT_EQ (linesContaining ("[retry] none"), 0);
}

TEST_F (StartAttemptTest, FiveRestartsInTenMinutesReportALoopAndEmptyTheQueue)
{
    for (const bool consent : { true, false })
    {
        OpenFlagTelemetry telemetry (consent);
        on ([&] (VasqController& c) {
            c.telemetry = &telemetry.service;
            // Both passes use the same controller, and the first leaves the engine running.
            // Clearing the flag makes the next attempt a first start again, which does not count
            // towards the loop.
            EngineTestAccess::fields (c.engine).running = false;
            c.attemptStart(); // the first start is not a restart
            for (int i = 0; i < 10; ++i)
            {
                // Five steps of 30 s span 150 s, well inside the ten minutes.
                telemetry.monotonic += 30'000;
                c.attemptStart();
                // Restarts 1 to 4 are kept as times; the fifth, at i = 4, completes the loop and
                // empties the list. Ten restarts therefore make two loops, at i = 4 and i = 9, and
                // end with an empty list.
                if (consent && i == 3)
                    EXPECT_EQ (telemetry.service.restartTimes.size(), 4u);
                if (consent && i == 4)
                    EXPECT_TRUE (telemetry.service.restartTimes.empty());
            }
            c.telemetry = nullptr;
        });
        SCOPED_TRACE (consent);
        // The second loop of the same run is the same failure on the same day: not admitted again.
        EXPECT_EQ (telemetry.noted ("engine_restart_loop", "5 restarts in 10 min"), consent);
        EXPECT_EQ (telemetry.notedCount(), consent ? 1u : 0u);
        EXPECT_TRUE (telemetry.service.restartTimes.empty());
    }
}

TEST_F (StartAttemptTest, RestartsOutsideTheWindowDoNotMakeALoop)
{
    OpenFlagTelemetry telemetry;
    on ([&] (VasqController& c) {
        c.telemetry = &telemetry.service;
        c.attemptStart();
        // Three steps make 600'003 ms, just over the window of 600'000, so each fourth restart
        // finds the first of its group already outside.
        for (int i = 0; i < 8; ++i)
        {
            telemetry.monotonic += 200'001; // three fit in 10 minutes, never five
            c.attemptStart();
        }
        c.telemetry = nullptr;
    });
    EXPECT_EQ (telemetry.notedCount(), 0u);
}

TEST_F (StartAttemptTest, RestartsAreCountedByReasonAndAFirstStartIsNot)
{
    on ([&] (VasqController& c) {
        c.attemptStart();
        EXPECT_TRUE (c.restartsByReason.isEmpty());
        // The engine runs by now, so this attempt is a restart; with no failed sink behind it, it
        // is counted as "change".
        c.attemptStart();
        EXPECT_EQ ((int) c.restartsByReason["change"], 1);
    });
    // The output's rate changed elsewhere: the sink's setup is stale and asks for a new start.
    world->setNominalRateElsewhere ("spk", 44100.0);
    // The sink notices the new rate in its own time, so its failure is polled for. The next
    // attempt must come after it, or it would be counted as another "change".
    ASSERT_TRUE (eventually ([] (VasqController& c) { return c.engine.state().sink != nullptr && c.engine.state().sink->hasFailed(); }));
    on ([&] (VasqController& c) {
        c.attemptStart();
        // The failed sink decides the reason, and a restart counts under one reason only: "change"
        // stays at 1.
        EXPECT_EQ ((int) c.restartsByReason["rebuild"], 1);
        EXPECT_EQ ((int) c.restartsByReason["change"], 1);
    });
}

TEST_F (StartAttemptTest, AWizardHoldHoldsStartsWithOneLineUntilTheLeaseGoes)
{
    leaseHeld = true;
    on ([&] (VasqController& c) {
        c.started = true; // the hold restarts only a controller whose start-up has run
        c.createWizardHold();
        EXPECT_EQ (c.wizardHold->getState(), WizardHold::State::leaseBlocked);
        // A retry and a tap restart are left outstanding to show that a held attempt drops both;
        // otherwise a later tick would act on them while the wizard has the devices.
        c.retryPending = true;
        c.tapRestartDueMs = nowMs;
        for (int i = 0; i < 3; ++i)
            c.attemptStart();
        // Held attempts return before they are counted, so startAttempts tells real starts from
        // refused ones.
        EXPECT_EQ (c.startAttempts, 0);
        EXPECT_FALSE (c.retryPending);
        EXPECT_EQ (c.tapRestartDueMs, 0u);
        c.timerCallback();
        EXPECT_EQ (c.startAttempts, 0);
    });
    // Three attempts and a tick were held, but the line is written only once for the whole hold.
    EXPECT_EQ (linesContaining ("start held: the Ondrel holds the audio devices (leaseBlocked)"), 1);

    leaseHeld = false;
    // The tick finds the lease gone. The start it leads to is posted to the message thread, so the
    // queue has to be flushed before the count is read.
    on ([&] (VasqController& c) { c.timerCallback(); });
    RezovErizo::Testing::flushMessages();
    on ([&] (VasqController& c) {
        EXPECT_EQ (c.wizardHold->getState(), WizardHold::State::free);
        EXPECT_EQ (c.startAttempts, 1);
        EXPECT_TRUE (c.engine.state().running);
    });
}

TEST_F (StartAttemptTest, AStoredOutputMatrixOfAnotherShapeGivesTheDefaultPreset)
{
    // Builds a stored matrix with a single cell, row "out:0" to column 1. That is off the
    // diagonal, so a restored matrix cannot be mistaken for the default preset.
    const auto matrix = [] (const juce::var& rows, const juce::var& cols) {
        juce::var cell;
        // append() turns a void var into an array first. The pair is then added to cells as one
        // element, giving [["out:0", 1]].
        cell.append ("out:0");
        cell.append (1);
        juce::var cells;
        cells.append (cell);
        auto* o = new juce::DynamicObject();
        o->setProperty ("rows", rows);
        o->setProperty ("cols", cols);
        o->setProperty ("cells", cells);
        return juce::var (o);
    };
    struct Case
    {
        const char* name;
        juce::var rows, cols;
        bool restored;
    };
    // The shape must be two numbers that fit the current matrix. Real numbers are cut to whole
    // ones, so 2.9 columns count as 2, while the text "2" is refused although it would fit.
    for (const auto& k : { Case { "counts", 2, 2, true }, Case { "real counts", 2.0, 2.9, true },
                           Case { "three rows", 3, 2, false }, Case { "text", "2", 2, false },
                           Case { "too large", 70000, 2, false } })
    {
        SCOPED_TRACE (k.name);
        on ([&] (VasqController& c) {
            auto* out = new juce::DynamicObject();
            out->setProperty ("CoreAudio|", matrix (k.rows, k.cols)); // the default output's key
            c.settings.matricesOut = juce::var (out);
            EngineTestAccess::fields (c.engine).running = false;
            c.attemptStart();
            // Exactly one of the two cells is set in each case: (0, 1) comes from the stored
            // matrix, (0, 0) from the default preset.
            EXPECT_EQ (c.outputMatrix.cell (0, 1), k.restored);
            EXPECT_EQ (c.outputMatrix.cell (0, 0), ! k.restored);
        });
    }
}

TEST_F (StartAttemptTest, AStoredInputMatrixIsRestoredElseTheModesPreset)
{
    on ([&] (VasqController& c) {
        c.settings.systemAudio.mode = SystemAudioMode::captureDevice;
        c.attemptStart();
        // The matrices are stored by sink key, so the test first pins the key it later saves
        // under.
        ASSERT_EQ (c.engine.state().sinkKey, "CoreAudio|");
        EXPECT_FALSE (c.inputMatrix.cell (0, 0)); // a capture device starts cleared
        EXPECT_FALSE (c.inputMatrix.cell (1, 1));

        c.settings.systemAudio.mode = SystemAudioMode::macProcessTap;
        c.attemptStart();
        EXPECT_TRUE (c.inputMatrix.cell (0, 0)); // the identity preset
        EXPECT_TRUE (c.inputMatrix.cell (1, 1));

        // Moves one crosspoint and leaves (1, 1) from the preset alone. After the restart all
        // three checks hold only if the whole matrix was stored and read back, not just the edited
        // cells.
        c.inputMatrix.setCell (0, 0, false);
        c.inputMatrix.setCell (1, 0, true);
        Settings::setMatrixFor (c.settings, c.engine.state().sinkKey, c.inputMatrix.toSettingsVar());
        c.attemptStart();
        EXPECT_TRUE (c.inputMatrix.cell (1, 0));
        EXPECT_FALSE (c.inputMatrix.cell (0, 0));
        EXPECT_TRUE (c.inputMatrix.cell (1, 1));
    });
}

TEST_F (StartAttemptTest, WithTheHostLogOffTheStartLineIsNotBuilt)
{
    HostLog::setRingCapacity (0);
    on ([&] (VasqController& c) { c.attemptStart(); });
    HostLog::setRingCapacity (100);
    on ([&] (VasqController& c) { c.attemptStart(); });
    // Two starts succeeded and one line was written, the second's. The shorter search after it
    // would also find a line from the first start with other values in it.
    EXPECT_EQ (linesContaining ("[engine] start ok mode=macProcessTap sink=\"System audio: Speakers\" type=\"\" reason=\"\" error=\"\" waiting=no"), 1);
    EXPECT_EQ (linesContaining ("start ok"), 1);
}

//==============================================================================
using TickTest = StartingControllerFixture;
using TickStartupTest = ControllerFixture; // start-up creates the correction processor

TEST_F (TickTest, ARebuildRestartRunsBeforeADueTapRestart)
{
    on ([&] (VasqController& c) {
        c.attemptStart();
    });
    world->setNominalRateElsewhere ("spk", 44100.0);
    ASSERT_TRUE (eventually ([] (VasqController& c) { return c.engine.state().sink->hasFailed(); }));
    on ([&] (VasqController& c) {
        // Both reasons to restart now wait for the same tick: the sink has failed and the tap
        // restart is 10 ms overdue.
        c.tapRestartDueMs = nowMs - 10;
        c.timerCallback();
        // The first start and the rebuild make two attempts. The tap restart was not posted on
        // top, so one tick does not restart the engine twice.
        EXPECT_EQ (c.startAttempts, 2);
        EXPECT_FALSE (c.tapRestartPosted);
    });
    // Runs anything that was posted after all, so that the count of zero below means something.
    RezovErizo::Testing::flushMessages();
    EXPECT_EQ (linesContaining ("restart: a sink or source asked for a rebuild"), 1);
    EXPECT_EQ (linesContaining ("restart: the system-audio tap need changed"), 0);
}

TEST_F (TickTest, ADueTapRestartIsPostedAndRestartsWhenTheNeedChanged)
{
    on ([&] (VasqController& c) {
        c.attemptStart();
        ASSERT_TRUE (c.engine.state().tapActive);
        c.inputMatrix.applyPreset (false, true); // routes no system audio: the tap is not needed
        // A due time equal to the current time is already due.
        c.tapRestartDueMs = nowMs;
        c.timerCallback();
        // The tick only posts the restart; the second attempt appears after the flush, which also
        // clears the flag so that a later one can be posted.
        EXPECT_TRUE (c.tapRestartPosted);
    });
    RezovErizo::Testing::flushMessages();
    on ([&] (VasqController& c) {
        EXPECT_FALSE (c.tapRestartPosted);
        EXPECT_EQ (c.startAttempts, 2);
    });
    EXPECT_EQ (linesContaining ("restart: the system-audio tap need changed, or a held hardware input can go in"), 1);
}

TEST_F (TickTest, DueTimesAreComparedAcrossTheCountersWrap)
{
    // This is 256 ms before the 32-bit counter wraps. The first failure's delay of 1000 ms gives a
    // due time of 1000 - 256 = 744.
    nowMs = 0xFFFFFF00u;
    on ([&] (VasqController& c) {
        failStarts (-1);
        c.attemptStart();
        EXPECT_LT (c.nextAttemptMs, 1000u); // wrapped
        // The clock wraps too and reads 743, one short of the due time; the next millisecond
        // starts the second attempt.
        nowMs += 999;
        c.timerCallback();
        EXPECT_EQ (c.startAttempts, 1);
        nowMs += 1;
        c.timerCallback();
        EXPECT_EQ (c.startAttempts, 2);
    });
}

TEST_F (TickTest, TheUnansweredTapPromptIsReportedOncePerWait)
{
    OpenFlagTelemetry telemetry;
    on ([&] (VasqController& c) {
        c.telemetry = &telemetry.service;
        c.attemptStart();
        EngineTestAccess::fields (c.engine).tapPermission = Engine::TapPermission::unanswered;
        // With the prompt unanswered this call starts the wait, noting the current time as its
        // beginning.
        c.tapPermissionSettled();
        EXPECT_EQ (c.tapWaitStartedMs, nowMs);
        // The limit is 300'000 ms, counted from the start of the wait: one millisecond earlier
        // nothing is noted. The second tick after it shows that the wait is reported once, not on
        // every tick.
        nowMs += 299'999;
        c.timerCallback();
        EXPECT_EQ (telemetry.notedCount(), 0u);
        nowMs += 1;
        c.timerCallback();
        c.timerCallback();
        EXPECT_EQ (telemetry.service.failSentCount, 1);
        EXPECT_TRUE (telemetry.noted ("tap_permission_stuck", "unanswered"));
        // The next day's budget, so that a second note would be admitted.
        telemetry.epoch += 86'400'000;
        telemetry.monotonic += 60'000;

        EngineTestAccess::fields (c.engine).tapPermission = Engine::TapPermission::settled;
        c.tapPermissionSettled();
        // Zero means that no wait is running. Clearing it lets the next unanswered prompt start a
        // wait, and a report, of its own.
        EXPECT_EQ (c.tapWaitStartedMs, 0u);
        EngineTestAccess::fields (c.engine).tapPermission = Engine::TapPermission::unanswered;
        c.tapPermissionSettled();
        nowMs += 300'000;
        c.timerCallback();
        EXPECT_EQ (telemetry.service.failSentCount, 1); // counted afresh on the new day
        EXPECT_EQ (telemetry.service.failSentDay, "2026-01-02");
        c.telemetry = nullptr;
    });
}

TEST_F (TickTest, ShutdownTwiceStopsOnceAndBeforeStartUpNothing)
{
    on ([&] (VasqController& c) {
        c.shutdownController();
        // Without a start-up there is nothing to stop, and the flag stays false, so the controller
        // can still be started as the next block does.
        EXPECT_FALSE (c.shuttingDown);
    });
    on ([&] (VasqController& c) {
        c.startup();
        c.shutdownController();
        c.shutdownController();
        EXPECT_TRUE (c.shuttingDown);
        EXPECT_FALSE (c.isTimerRunning());
        EXPECT_FALSE (c.engine.state().running);
        EXPECT_FALSE (c.midi->running());
    });
    // The second shutdown returned without stopping the engine again.
    EXPECT_EQ (linesContaining ("[engine] stop: quit"), 1);
    EXPECT_TRUE (settingsFile.existsAsFile());
}

TEST_F (TickStartupTest, LoaderStateIsFirstSavedOnTick120AndUpdatesCheckedOnTick600)
{
    on ([&] (VasqController& c) { c.startup(); });
    // The start-up check goes to a closed port and ends with an error.
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] {
        bool checking = true;
        on ([&] (VasqController& c) { checking = c.updateStatus().checking; });
        return ! checking;
    }));
    on ([&] (VasqController& c) {
        // From here on the test makes every tick itself, so tickCount follows the loop exactly.
        c.stopTimer();
        EXPECT_EQ (c.updateStatus().error, "fetch failed (HTTP 0)");
        EXPECT_TRUE (c.settings.loaderState.isEmpty());
        // At 500 ms a tick, 120 ticks are one minute. After 119 nothing is saved yet; the next one
        // saves.
        for (int i = 0; i < 119; ++i)
            c.timerCallback();
        EXPECT_TRUE (c.settings.loaderState.isEmpty());
        c.timerCallback();
        EXPECT_EQ (c.tickCount, 120);
        EXPECT_FALSE (c.settings.loaderState.isEmpty());
        // The saved state is kept in memory, in the settings and in the file, and all three must
        // agree.
        EXPECT_EQ (c.lastLoaderState, c.settings.loaderState);
        EXPECT_EQ (Settings::loadFromFile (settingsFile).loaderState, c.settings.loaderState);
        // Stops one tick short of 600, that is of five minutes, so the check that begins next can
        // only come from that tick.
        while (c.tickCount < 599)
            c.timerCallback();
        EXPECT_FALSE (c.updateStatus().checking);
        c.timerCallback();
        EXPECT_TRUE (c.updateStatus().checking);
    });
    // The check is still under way; the test waits for its end so that no request outlives the
    // controller.
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] {
        bool checking = true;
        on ([&] (VasqController& c) { checking = c.updateStatus().checking; });
        return ! checking;
    }));
}

TEST_F (TickTest, ForcedUpdateChecksIgnoreTheSwitchButNeverRunInASelfTest)
{
    on ([&] (VasqController& c) {
        c.settings.checkForUpdates.enabled = false;
        // The three calls differ in one condition each: not forced with the switch off, forced in
        // a self-test, forced outside one. Only the last may start a check.
        c.maybeCheckForUpdates (false);
        EXPECT_FALSE (c.updateStatus().checking);
        c.selfTestMode = true;
        c.maybeCheckForUpdates (true);
        EXPECT_FALSE (c.updateStatus().checking);
        c.selfTestMode = false;
        c.maybeCheckForUpdates (true);
        EXPECT_TRUE (c.updateStatus().checking);
    });
    ASSERT_TRUE (RezovErizo::Testing::waitUntil ([&] {
        bool checking = true;
        on ([&] (VasqController& c) { checking = c.updateStatus().checking; });
        return ! checking;
    }));
}

TEST_F (TickTest, EveryAsioEventLeavesThePanelNormalAndLogsNothing)
{
    on ([&] (VasqController& c) {
        for (int event = 4; event <= 11; ++event)
            c.asioPanelEvent (event, "why");
        EXPECT_EQ (c.asioPanelState, VasqController::AsioPanelState::normal);
    });
    EXPECT_EQ (linesContaining ("ASIO control panel"), 0);
}
} // namespace
