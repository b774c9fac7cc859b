// The page controller's construction against recording fakes: what it builds, in which
// order and with which values, what it installs on its neighbours and takes back when it
// goes, and its loopback position map.

#include "support/controller_probe.h"
#include "support/fake_wizard_neighbours.h"
#include "support/message_thread.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/device_selection/session_devices.h"
#include "wizard/session_files/session_files.h"
#include "wizard/session_files/session_housekeeping.h"
#include "wizard/clock/session_timing.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/capture_flow/microphone_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>


namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;
using Wizard::WizardDebugLogger;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The defaulted comparison lets whole vectors of lines be compared, by EXPECT_EQ as well as by
// ElementsAre.
struct Line
{
    int level;
    int channel;
    std::string text;
    bool operator== (const Line&) const = default;
};

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the same
// namespace as Line; elsewhere a failure would print raw bytes.
void PrintTo (const Line& line, std::ostream* out)
{
    *out << "(" << line.level << ", " << line.channel << ", \"" << line.text << "\")";
}

// The result is an independent copy, so a list taken before the controller goes can be compared
// with one taken afterwards. Later log lines don't appear in it; a test has to call this again.
std::vector<Line> linesOf (const WizardDebugLogger& logger)
{
    std::vector<Line> lines;
    for (const auto& entry : logger.snapshot().lines)
        lines.push_back ({ entry.level, entry.channel, entry.message.toStdString() });
    return lines;
}

/** A controller without a web view (the unit tests have no display), built from
    recording fakes; the test chooses which collaborators exist. */
class ControllerConstructionTest : public ::testing::Test
{
protected:
    // The web view switch is static and so outlives the fixture. It is turned off before a
    // controller is built and turned on again in TearDown, so that other tests in the process
    // don't inherit it.
    void SetUp() override
    {
        runOnMessageThread ([this] {
            WebWizardController::setWebViewAvailableForTesting (false);
            service = std::make_unique<Wizard::AuthenticationService>();
        });
    }

    // The controller was handed a reference to the service, so it is destroyed first. Tests that
    // have already reset the controller may still come through here, as resetting an empty pointer
    // does nothing.
    void TearDown() override
    {
        runOnMessageThread ([this] {
            controller.reset();
            service.reset();
            WebWizardController::setWebViewAvailableForTesting (true);
        });
    }

    void construct (bool withUploads, bool withSweeps, bool withLogger)
    {
        construct (withUploads, withSweeps, withLogger, parts);
    }

    // The assignment builds the new controller before it destroys the one held so far. A test that
    // constructs repeatedly must therefore reset first, or two controllers would be registered on
    // the same fakes at once. The lambda borrows the arguments by reference, so it has to finish
    // before this function returns.
    void construct (bool withUploads, bool withSweeps, bool withLogger, Wizard::WizardSessionFactory& factory)
    {
        runOnMessageThread ([&] {
            controller = std::make_unique<WebWizardController> (devices, *service, state, withUploads ? &uploads : nullptr,
                                                                withSweeps ? &sweeps : nullptr, withLogger ? &logger : nullptr,
                                                                factory);
        });
    }

    // Declaration order matters: devices takes the address of the log inside parts, and the
    // controller, declared last, would be destroyed before the objects it refers to even without
    // TearDown.
    TempHome home;
    FakeSessionFactory parts;
    FakeDeviceManager devices { &parts.log };
    FakeUploadManager uploads;
    Wizard::SweepResourceManager sweeps { nullptr };
    Wizard::WizardState state;
    WizardDebugLogger logger;
    std::unique_ptr<Wizard::AuthenticationService> service;
    std::unique_ptr<WebWizardController> controller;
};

TEST_F (ControllerConstructionTest, BuildsTheSessionInOrderAndTakesEveryRegistrationBackWhenItGoes)
{
    // The rate has to be set before the construction, which reads it while it sets up the
    // processor.
    devices.sampleRate = 48000.0;
    construct (true, true, true);

    // ElementsAre demands the complete sequence, so an extra call fails as surely as a swapped
    // one. It pins, for example, that the processor has its clock before the measurement manager
    // receives the processor.
    EXPECT_THAT (parts.log.all(),
                 ElementsAre ("makeSpectrumAnalyzer", "makeTestToneGenerator", "makeLocalizationController",
                              "device.startLivenessWatch", "makeMeasurementManager", "makeMeasurementAudioProcessor",
                              "device.getCurrentSampleRate", "device.getCurrentSampleRate", "makeDeviceManagerPairClock",
                              "processor.setPairClock", "measurement.setProcessor", "makeOptimizedExportManager",
                              "measurement.setStatusListener", "makeLoopbackController",
                              "loopback.setOutToIn", "handshakeSession", "makePlaybackManager", "playback.setDeviceManager",
                              "playback.addListener", "makeDiagArchiver", "archiver.setRecordCallback", "makeMetadataAutosaver"));

    // The first number is the level and the second the channel. The headroom is ring size over
    // rate: 1048576 / 48000 = 21.845, printed as 21.85.
    EXPECT_THAT (linesOf (logger),
                 ElementsAre (Line { 2, 0, "MeasurementManager created" }, Line { 2, 0, "MeasurementAudioProcessor created" },
                              Line { 2, 0, "Using device sample rate: 48000 Hz" },
                              Line { 2, 0, "Capture ring: 1048576 samples (21.85 s of drain headroom)" },
                              Line { 2, 0, "Configured timing: 1s pre-roll, 2s post-roll" },
                              Line { 2, 6, "OptimizedExportManager created" }, Line { 2, 0, "PlaybackManager created" },
                              Line { 2, 1, "WebWizardController: Constructor started, logger is valid" },
                              Line { 0, 1, "WebWizardController: WebView options NOT supported!" }));

    EXPECT_EQ (parts.processorSweeps, &sweeps);
    EXPECT_EQ (parts.processorLogger, &logger);
    EXPECT_EQ (parts.processorSettings.preRollSeconds, 1.0);
    EXPECT_EQ (parts.processorSettings.postRollSeconds, 2.0);
    ASSERT_NE (parts.measurementManager, nullptr);
    EXPECT_EQ (&parts.measurementManager->getProcessor(), parts.processor);
    EXPECT_NE (parts.processor->clock, nullptr);
    EXPECT_EQ (parts.measurementManager->statusListener, controller.get());
    ASSERT_NE (parts.loopback, nullptr);
    // The loopback controller holds the address of a map that lives inside the page controller,
    // which is why the teardown below has to clear it.
    EXPECT_EQ (parts.loopback->outToIn, &ControllerProbe::pairMap (*controller));
    EXPECT_EQ (parts.playback->deviceManager, &devices);
    EXPECT_THAT (parts.playback->listeners, ElementsAre (controller.get()));
    EXPECT_THAT (uploads.registered(), ElementsAre (controller.get()));
    EXPECT_TRUE (devices.allSlotsSet());
    EXPECT_TRUE (parts.handshake.onBusyChanged != nullptr);
    EXPECT_TRUE (uploads.hasDiagLaneStoppedCallback());

    // The measurement id is still empty at construction. The base address comes with the upload
    // manager: the test without uploads finds it empty.
    const auto& saver = parts.autosaver->setup;
    EXPECT_EQ (saver.serviceBaseUrl, "https://service.example");
    EXPECT_EQ (saver.authService, service.get());
    EXPECT_EQ (saver.logger, &logger);
    EXPECT_TRUE (saver.measurementId.isEmpty());
    EXPECT_EQ (saver.debounceMs, 250);

    // Remembering the count here lets the loop below look at the teardown calls alone.
    const auto callsBeforeReset = parts.log.all().size();
    runOnMessageThread ([this] { controller.reset(); });
    EXPECT_FALSE (devices.anySlotSet());
    EXPECT_FALSE (parts.handshake.onBusyChanged);
    EXPECT_FALSE (uploads.hasDiagLaneStoppedCallback());
    EXPECT_THAT (uploads.registered(), IsEmpty());
    const auto calls = parts.log.all();
    // Just these three calls are picked out, so their relative order is fixed while whatever else
    // the teardown records may come anywhere between them.
    std::vector<std::string> unwired;
    for (auto it = calls.begin() + static_cast<std::ptrdiff_t> (callsBeforeReset); it != calls.end(); ++it)
        if (*it == "measurement.clearStatusListener" || *it == "loopback.clearOutToIn" || *it == "playback.removeListener")
            unwired.push_back (*it);
    EXPECT_THAT (unwired, ElementsAre ("measurement.clearStatusListener", "playback.removeListener", "loopback.clearOutToIn"));
}

TEST_F (ControllerConstructionTest, SizesTheCaptureRingForTheDeviceRate)
{
    struct Case
    {
        double rate;
        std::int64_t ring;
        const char* headroom;
    };
    // Up to 96 kHz the ring stays at 1048576 samples. Above that it grows with the rate to keep
    // the same 10.92 s, so 176400 gives 1048576 * 176400 / 96000 = 1926758.4, cut to 1926758. It
    // stops at 2097152, which leaves 384 kHz with half the time. A rate of 0 gets the smallest
    // ring and a headroom of 0.00 instead of a division by zero.
    const Case cases[] {
        { 48000.0, 1048576, "21.85" },   { 88200.0, 1048576, "11.89" },  { 96000.0, 1048576, "10.92" },
        { 176400.0, 1926758, "10.92" },  { 192000.0, 2097152, "10.92" }, { 384000.0, 2097152, "5.46" },
        { 0.0, 1048576, "0.00" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "rate " << c.rate);
        devices.sampleRate = c.rate;
        logger.log (WizardDebugLogger::info, 0, "--");
        construct (false, true, true);
        EXPECT_EQ (parts.processor->getCaptureRingSize(), c.ring);
        EXPECT_EQ (parts.processor->getSampleRate(), c.rate);

        const auto expected = "Capture ring: " + std::to_string (c.ring) + " samples (" + c.headroom + " s of drain headroom)";
        const auto lines = linesOf (logger);
        // The logger is shared by the cases, so the search is limited to the tail of the log. Nine
        // is the number of lines a full construction writes in the first test.
        EXPECT_TRUE (std::any_of (lines.end() - 9, lines.end(), [&] (const Line& line) { return line.text == expected; }))
            << expected;
        // The old controller must go before the next round, because construct builds the new one
        // before it releases the old.
        runOnMessageThread ([this] { controller.reset(); });
    }
}

TEST_F (ControllerConstructionTest, TheProcessFactoryBuildsTheRealCaptureEngineAndItGoesCleanly)
{
    devices.sampleRate = 96000.0;
    // The process-wide factory replaces the recording one here, so parts sees none of this
    // construction and the checks have to go through the controller itself.
    construct (true, true, true, Wizard::sessionObjectFactory());

    auto* manager = ControllerProbe::measurementManager (*controller);
    ASSERT_NE (manager, nullptr);
    auto& processor = manager->getProcessor();
    EXPECT_TRUE (processor.hasPairClock()); // the controller's device-layer clock, lent
    EXPECT_EQ (processor.getSampleRate(), 96000.0);
    EXPECT_EQ (processor.getCaptureRingSize(), 1048576);
    EXPECT_FALSE (processor.isMeasuring());

    // Captures meter into the device manager's own monitor, whose ring the controller's timer drains.
    auto& layer = manager->getDeviceLayer();
    ASSERT_TRUE (layer.hasInputMonitor());
    // The event crosses two types: its intValue must arrive as scaledPeak and its kind as
    // inputLevelKind. 0.25 is exact in binary, so the value can be compared without a tolerance.
    Wizard::MeasurementEvent level;
    level.kind = Wizard::MeasurementEvent::InputLevel;
    level.value = 0.25f;
    level.intValue = 500000;
    layer.pushInputLevel (level);
    std::vector<Wizard::LevelEventRing::Event> metered;
    devices.getInputMonitor().levelEvents().drain ([&] (const Wizard::LevelEventRing::Event& e) { metered.push_back (e); });
    ASSERT_EQ (metered.size(), 1u);
    EXPECT_EQ (metered[0].kind, Wizard::LevelEventRing::inputLevelKind);
    EXPECT_EQ (metered[0].value, 0.25f);
    EXPECT_EQ (metered[0].scaledPeak, 500000);

    const auto lines = linesOf (logger);
    // Finds the first line with exactly this text. The iterators point into the one copy held in
    // lines, so comparing two of them compares their positions in the log.
    const auto at = [&] (const char* text) {
        return std::find_if (lines.begin(), lines.end(), [&] (const Line& line) { return line.text == text; });
    };
    ASSERT_NE (at ("MeasurementManager created"), lines.end());
    ASSERT_NE (at ("MeasurementAudioProcessor created"), lines.end());
    EXPECT_LT (at ("MeasurementManager created"), at ("MeasurementAudioProcessor created"));
    EXPECT_LT (at ("MeasurementAudioProcessor created"), at ("OptimizedExportManager created"));

    // The processor goes with the manager, before the pair clock it was lent.
    runOnMessageThread ([this] { controller.reset(); });
    // The log is read again because the copy taken above ends before the destruction.
    const auto after = linesOf (logger);
    EXPECT_TRUE (std::any_of (after.begin(), after.end(), [] (const Line& line) { return line.text == "MeasurementAudioProcessor destroyed"; }));
}

TEST_F (ControllerConstructionTest, WithoutUploadsSweepsOrLoggerItStillBuildsTheRest)
{
    // Without sweeps there is no measurement manager, and with it go the processor, the pair
    // clock, the export manager and both reads of the device rate. The playback, loopback,
    // archiver and autosaver parts don't depend on it and keep their order.
    construct (false, false, false);
    ASSERT_NE (controller, nullptr);
    EXPECT_FALSE (ControllerProbe::hasMeasurementManager (*controller));
    EXPECT_THAT (parts.log.all(),
                 ElementsAre ("makeSpectrumAnalyzer", "makeTestToneGenerator", "makeLocalizationController",
                              "device.startLivenessWatch", "makeLoopbackController", "loopback.setOutToIn", "handshakeSession",
                              "makePlaybackManager", "playback.setDeviceManager", "playback.addListener", "makeDiagArchiver",
                              "makeMetadataAutosaver"));
    EXPECT_TRUE (parts.autosaver->setup.serviceBaseUrl.isEmpty());
    // With no upload manager there is nowhere to route a record, so the archiver gets no callback
    // at all.
    EXPECT_FALSE (parts.archiver->recordCallback);
    // The fixture's logger exists but was not handed over, so a line in it would mean that the
    // controller had found it by some other way.
    EXPECT_THAT (linesOf (logger), IsEmpty());
}

TEST_F (ControllerConstructionTest, WithALoggerButNoSweepsNoMeasurementLinesAreWritten)
{
    construct (false, false, true);
    for (const auto& line : linesOf (logger))
        EXPECT_THAT (line.text, ::testing::Not (::testing::AnyOf (::testing::HasSubstr ("Measurement"), ::testing::HasSubstr ("Capture ring"))));
}

TEST_F (ControllerConstructionTest, ThePollRunsAtOnceOnlyWhenAStreamHasAlreadyStarted)
{
    struct Case
    {
        int startCount;
        bool started; // the last start is still to be taken
        bool pollRuns;
    };
    // The second case has past starts but its restart flag is already taken, so the poll stays off
    // although the epoch is 2. It is the pending flag that starts the poll, not the count.
    const Case cases[] { { 0, false, false }, { 2, false, false }, { 3, true, true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "starts " << c.startCount << ", started " << c.started);
        // The master callback lives across the cases and its count only grows, so the difference
        // is added: from 2 to 3 is one more start. New cases must keep the counts ascending.
        CallbackDriver::start (devices.master(), c.startCount - devices.master().startCount());
        if (! c.started)
            devices.master().takeStreamRestarted();
        // Checked in the construction's own message-thread call: once the message loop
        // runs, the poll's first tick may find nothing to do and stop itself.
        runOnMessageThread ([&] {
            controller = std::make_unique<WebWizardController> (devices, *service, state, nullptr, nullptr, nullptr, parts);
            EXPECT_EQ (controller->isTimerRunning(), c.pollRuns);
            // A stopped juce::Timer reports an interval of 0, so the second value confirms the
            // first.
            EXPECT_EQ (controller->getTimerInterval(), c.pollRuns ? 33 : 0);
            EXPECT_EQ (ControllerProbe::streamEpoch (*controller), c.startCount);
            controller.reset();
        });
    }
}

TEST_F (ControllerConstructionTest, TheStreamEpochFollowsTheLeadingCallbackAndItsRestarts)
{
    Wizard::WizardAudioCallback leader (nullptr);
    // Five starts are given to the leader, not to the master, so reading 5 below shows that the
    // epoch is taken from the callback being followed.
    CallbackDriver::start (leader, 5);
    devices.master().setRouterRole (Wizard::WizardAudioCallback::RouterRole::Input, &leader); // the master follows another callback's stream
    construct (false, false, false);
    runOnMessageThread ([this, &leader] {
        EXPECT_EQ (ControllerProbe::streamEpoch (*controller), 5);
        CallbackDriver::start (leader);
        // The leader's start count has already moved to 6; the controller takes it over when the
        // device manager reports the restart.
        devices.onStreamRestarted();
        EXPECT_EQ (ControllerProbe::streamEpoch (*controller), 6);
    });
    // The leader is a local and dies at the end of this body, while the controller lives until
    // TearDown. Without this step the master would keep a pointer to a destroyed callback.
    devices.master().setRouterRole (Wizard::WizardAudioCallback::RouterRole::Both, nullptr); // the leader goes first
}

TEST_F (ControllerConstructionTest, CallbacksFromOtherThreadsDoNothingOnceTheControllerIsGone)
{
    construct (false, false, true);
    // The callbacks are copied while the controller lives, because its destruction empties the
    // slots. The copies stand for a thread that picked up a callback just before that.
    auto lost = devices.onDeviceLost;
    auto silent = devices.onInputSilent;
    auto healed = devices.onStreamHealed;
    auto dead = devices.onDeadStreamClosing;
    ASSERT_TRUE (lost && silent && healed && dead) << "the controller registers every device callback";
    std::thread audio ([&] {
        lost();
        silent ({ 1500.0, 2, "input", false, 48000.0 });
    });
    audio.join();
    runOnMessageThread ([this] { controller.reset(); });
    flushMessages();
    // The baseline is taken after the flush, so that lines from work the first thread left queued
    // are not mistaken for late ones.
    const auto linesWhenGone = linesOf (logger);
    std::thread late ([&] {
        lost();
        healed();
        dead();
        silent ({});
    });
    late.join();
    // Work that the late calls may have queued must have its turn before the comparison, or a
    // stray line would be written after the test had looked.
    flushMessages();
    // Nothing reached the controller that is gone: not a line more in its log (and, under
    // ASan, no use of its memory).
    EXPECT_EQ (linesOf (logger), linesWhenGone);
}

TEST_F (ControllerConstructionTest, TheDesktopHostsBusyStateIsLoggedOnlyInsideTheMeasurementFlow)
{
    construct (false, false, true);
    runOnMessageThread ([this] {
        parts.handshake.onBusyChanged (true);
        EXPECT_THAT (linesOf (logger), ::testing::Not (::testing::Contains (::testing::Field (&Line::text, ::testing::HasSubstr ("Tessaly")))));

        // The same busy signal was silent a moment ago; this flag is the one thing changed before
        // it is sent again.
        ControllerProbe::deviceState (*controller).vasqFlowEntered = true;
        parts.handshake.onBusyChanged (true);
        parts.handshake.onBusyChanged (false);
        std::vector<Line> lines; // the busy lines, without the page pushes that follow them
        for (const auto& line : linesOf (logger))
            if (line.text.find ("Tessaly Desktop is") != std::string::npos)
                lines.push_back (line);
        // The iterator arithmetic below steps back two elements, which is undefined on a shorter
        // list, so this has to be an ASSERT.
        ASSERT_GE (lines.size(), 2u);
        EXPECT_THAT (std::vector<Line> (lines.end() - 2, lines.end()),
                     ElementsAre (Line { 2, 1, "WebWizard: Tessaly Desktop is busy (an insert action) - the hold waits" },
                                  Line { 2, 1, "WebWizard: Tessaly Desktop is no longer busy - Release sent again" }));
    });
}

TEST_F (ControllerConstructionTest, ArchivedDiagnosticsGoToTheUploadsWhileTheyTakeThem)
{
    construct (true, false, false);
    const auto folder = home.home().getChildFile ("diag");
    folder.createDirectory();
    Wizard::DiagRecord record;
    record.startMs = 1767000000123;
    record.sequence = 7;
    record.kind = "stream_restart";
    record.wavFile = folder.getChildFile ("a.wav");
    record.jsonFile = folder.getChildFile ("a.json");
    // Real files are needed because the refusal further down is judged by whether the sidecar
    // still exists on disk.
    record.wavFile.replaceWithText ("wav");
    record.jsonFile.replaceWithText ("{}");
    record.measurementId = "m1"; // as it was recorded; the session may have moved on since
    record.diagEpoch = 4;

    // On the archiver's worker thread, as the archiver calls it.
    std::thread ([&] { parts.archiver->recordCallback (record); }).join();
    // Both files take the same base name, built from start time and sequence, so audio and sidecar
    // stay a pair under their new names. The audio is offered first.
    EXPECT_EQ (uploads.routedCaptures(), juce::StringArray ("a.wav as 1767000000123_7", "a.json as 1767000000123_7"));
    // The stamp "m1@4" is the record's own measurement id and epoch. Taking them from the running
    // session would file a late record under the wrong measurement.
    EXPECT_EQ (uploads.routedCaptureStamps(), juce::StringArray ("diag/raw/1767000000123_7.wav m1@4", "diag/raw/1767000000123_7.json m1@4"));
    EXPECT_TRUE (record.jsonFile.existsAsFile());

    uploads.acceptDiagCaptures = false;
    std::thread ([&] { parts.archiver->recordCallback (record); }).join();
    // The list grows from two to three and not to four: once the audio is refused, the sidecar is
    // not offered.
    EXPECT_EQ (uploads.routedCaptures().size(), 3);
    EXPECT_FALSE (record.jsonFile.existsAsFile()); // refused audio: its sidecar goes

    // The flush lets queued message-thread work run before the archiver's stop is counted.
    uploads.notifyDiagLaneStopped();
    flushMessages();
    EXPECT_EQ (parts.archiver->stops, 1);
}

TEST_F (ControllerConstructionTest, TheAutosaverLogsOnlyItsFailures)
{
    construct (false, false, true);
    runOnMessageThread ([this] {
        // The construction has already written its own lines, so the count marks where the
        // autosaver's begin.
        const auto before = linesOf (logger).size();
        using State = Wizard::MetadataAutosaver::State;
        // These four states carry a message too, so it is the state that decides on logging, not
        // whether there is text.
        for (auto state : { State::Idle, State::Pending, State::Saving, State::Saved })
            parts.autosaver->setup.stateCallback (state, "quiet");
        parts.autosaver->setup.stateCallback (State::Failed, "HTTP 500");
        parts.autosaver->setup.stateCallback (State::NoResponse, "no connection");
        const auto lines = linesOf (logger);
        EXPECT_THAT (std::vector<Line> (lines.begin() + static_cast<std::ptrdiff_t> (before), lines.end()),
                     ElementsAre (Line { 1, 1, "MetadataAutosaver: HTTP 500" }, Line { 1, 1, "MetadataAutosaver: no connection" }));
    });
}

TEST_F (ControllerConstructionTest, StartsWithTheSessionDefaults)
{
    construct (false, false, false);
    runOnMessageThread ([this] {
        const auto& capture = ControllerProbe::capture (*controller);
        EXPECT_TRUE (capture.multiTakeSessionMode);
        EXPECT_EQ (capture.preSweepDelaySeconds, 7.0);
        EXPECT_FLOAT_EQ (capture.headroomGain, 0.1f);
        EXPECT_EQ (capture.positionType, "main");
        EXPECT_EQ (capture.listeningChannelIndex, -1);
        EXPECT_EQ (ControllerProbe::microphone (*controller).inputLevelDb, -100.0f);
        EXPECT_EQ (ControllerProbe::device (*controller).leftPinChannel, -1);
        EXPECT_EQ (ControllerProbe::device (*controller).rightPinChannel, -1);
        EXPECT_EQ (ControllerProbe::resume (*controller).expectedInputCount, -1);
        EXPECT_EQ (ControllerProbe::resume (*controller).expectedOutputCount, -1);
        EXPECT_EQ (ControllerProbe::timing (*controller).loopbackLevelDbfs, -3);
        // A dashed UUID has 32 hex digits and 4 dashes, which makes 36 characters. The round trip
        // through juce::Uuid also proves the grouping and the lower case, which the length alone
        // would not.
        const auto& id = ControllerProbe::sessionId (*controller);
        EXPECT_EQ (id.length(), 36);
        EXPECT_EQ (juce::Uuid (id).toDashedString(), id);
    });
}

TEST_F (ControllerConstructionTest, WithoutAWebViewItShowsTheTwoLineMessageAndNoPage)
{
    construct (false, false, false);
    runOnMessageThread ([this] {
        // With the web view switched off there is no browser component, so callers of getBrowser
        // must expect null; the label stands in its place as a visible child of the controller.
        EXPECT_EQ (controller->getBrowser(), nullptr);
        auto* label = controller->getErrorLabel();
        ASSERT_NE (label, nullptr);
        EXPECT_EQ (label->getName(), "error");
        EXPECT_EQ (label->getText(), "WebView is not available.\nInstall the system's WebKitGTK 4.1 package, then try again.");
        EXPECT_EQ (label->getJustificationType(), juce::Justification (juce::Justification::centred));
        EXPECT_EQ (label->getFont().getHeight(), 17.0f);
        EXPECT_TRUE (label->isVisible());
        EXPECT_EQ (label->getParentComponent(), controller.get());
    });
}

TEST_F (ControllerConstructionTest, ClearsStaleSessionFoldersOfEarlierRuns)
{
    const auto root = Wizard::sessionTemporaryRoot();
    const auto stale = root.getChildFile ("Sessions").getChildFile ("earlier-run");
    ASSERT_TRUE (stale.createDirectory());
    // The age is set after the folder is created, since creating it stamps the current time.
    ASSERT_TRUE (stale.setLastModificationTime (juce::Time::getCurrentTime() - juce::RelativeTime::days (30)));
    // This folder keeps its fresh modification time, so it has to be removed whatever its age,
    // unlike the session folder above.
    const auto legacy = root.getChildFile ("Geo");
    ASSERT_TRUE (legacy.createDirectory());

    construct (false, false, false);
    // The result is polled for, because the clean-up need not be finished when the constructor
    // returns.
    EXPECT_TRUE (waitUntil ([&] { return ! stale.exists() && ! legacy.exists(); }));
}

TEST (LoopbackPairMapTest, MapsThroughTheFitElseThroughTheStreamCounters)
{
    FakeSessionFactory parts;
    FakeDeviceManager devices;
    // The two streams are 250 samples apart. Without a fit this difference is the whole mapping:
    // 48000 + (1250 - 1000) = 48250.
    CallbackDriver::deliver (devices.master(), 1000);
    CallbackDriver::deliver (devices.pairInput(), 1250);

    struct Case
    {
        const char* name;
        bool withDevices;
        bool pairRunning;
        bool withFit;
        std::int64_t output;
        double expected;
        bool valid;
    };
    // The far position, 2 to the power 40, fails if a step narrows it to 32 bits, yet a double
    // still holds it exactly. The fit case gives (48000 - 100) * 1.0001 + 20 = 47924.79, which
    // differs clearly from the counters' 48250, so the fit must have been preferred.
    const Case cases[] {
        { "no device layer", false, false, false, 48000, 0.0, false },
        { "one device, no fit", true, false, false, 48000, 48000.0, true },
        { "one device, far position", true, false, false, std::int64_t { 1 } << 40, static_cast<double> (std::int64_t { 1 } << 40), true },
        { "pair, no fit", true, true, false, 48000, 48250.0, true },
        { "fit", true, true, true, 48000, (48000.0 - 100.0) * 1.0001 + 20.0, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        parts.fit = c.withFit ? Wizard::PairSampleMap { 1.0001, 20.0, 100.0, false } : Wizard::PairSampleMap {};
        devices.pairRunning = c.pairRunning;
        WebWizardController::LoopbackPairMap map (parts);
        if (c.withDevices)
            map.deviceManager = &devices;
        // The map is used through the interface that the loopback controller sees.
        const Wizard::LoopbackController::OutToIn& outToIn = map;
        EXPECT_EQ (outToIn.isPaired(), c.pairRunning);
        double mapped = 0.0;
        EXPECT_EQ (outToIn.mapOutputToInput (c.output, mapped), c.valid);
        EXPECT_DOUBLE_EQ (mapped, c.expected);
    }
    EXPECT_EQ (parts.fitRequests, 4); // never without a device layer
}

TEST (LoopbackPairMapTest, AMarkerIsArmedAheadOfTheOutputHoweverLongThePairMapTakesToFit)
{
    // A fit over the epoch's clock history can take longer than the marker's 50 ms lead; the
    // streams run on meanwhile (here a second of output per fit). A marker armed at a position
    // read before the fit is played before it is armed, and its window waits for nothing.
    FakeSessionFactory parts;
    FakeDeviceManager devices;
    CallbackDriver::deliver (devices.master(), 48000);
    CallbackDriver::deliver (devices.pairInput(), 48250);
    parts.fit = Wizard::PairSampleMap { 1.0, 250.0, 0.0, false };
    // Each fit moves the output on by 48000 samples, far more than the 2400 of the marker's lead,
    // so an output position read too early can't pass unnoticed.
    parts.duringFit = [&] { CallbackDriver::deliver (devices.master(), 48000); };

    struct Case
    {
        const char* name;
        bool pairRunning;
        int fits; // one per arming on a pair, none on one device
    };
    for (const auto& c : { Case { "pair", true, 1 }, Case { "one device", false, 0 } })
    {
        SCOPED_TRACE (c.name);
        devices.pairRunning = c.pairRunning;
        // The engine keeps a pointer to this map, so the map is declared first and thereby
        // outlives it.
        WebWizardController::LoopbackPairMap map (parts);
        map.deviceManager = &devices;
        Wizard::LoopbackController engine;
        ASSERT_TRUE (engine.prepareForRate (48000.0));
        engine.setOutToIn (&map);

        // The counter runs on across both cases, so each compares against its own starting value.
        const auto fitsBefore = parts.fitRequests.load();
        engine.scheduleMarker (map.armingPosition());
        EXPECT_EQ (parts.fitRequests - fitsBefore, c.fits);
        const auto marker = engine.startMarkerOutput();
        // On the pair the output stands at 48000, the fit moves it to 96000 and the marker lands
        // at 98400, expected at input 98650. A position read before the fit would have given
        // 50400, long since played.
        EXPECT_EQ (marker, devices.master().streamPosition() + 2400); // still 50 ms ahead of the output
        EXPECT_DOUBLE_EQ (engine.startExpectedInput(), double (marker) + (c.pairRunning ? 250.0 : 0.0));

        // The stop marker's arming asks again: the held map serves one mapping only.
        engine.scheduleStopMarker (map.armingPosition());
        // On the pair the second fit moves the output to 144000, so the stop marker lands at
        // 146400. Reusing the first map would leave the count at one.
        EXPECT_EQ (parts.fitRequests - fitsBefore, 2 * c.fits);
        EXPECT_EQ (engine.stopMarkerOutput(), devices.master().streamPosition() + 2400);
    }
}
} // namespace
