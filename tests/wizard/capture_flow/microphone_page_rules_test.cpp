// The microphone page, the sensitivity test and the microphone calibration files on their own,
// with hosts that record every request: when the level monitor meters and when it refuses, what
// the page is told of the spectrum, the order the headroom reaches the test signals and the
// metadata, what the input-level answer carries, the sensitivity test's turns and its refusal,
// which calibration slot a page word names, and when the page's parse for a resumed submit is
// applied.

#include "wizard/capture_flow/mic_calibration_files.h"
#include "wizard/capture_flow/microphone_input.h"
#include "wizard/capture_flow/sensitivity_test.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/wizard_neighbours.h"
#include "support/recorded_host_calls.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using Strings = std::vector<std::string>;

/** Records every request as one line; the spectrum rate, the pair, the SPL-anchor flag and the OS
    level reading are the test's. */
struct RecordingMicrophoneHost final : Wizard::MicrophoneInputHost
{
    // `hostLogLine` turns the level and the message into one line, so logs and requests share one
    // list and their order can be compared.
    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { calls.push_back (hostPageLine (event, payload)); }
    void startInputMetering (int channel) override { calls.push_back ("meter " + std::to_string (channel)); }
    // Reads of the rate, the pair and the anchor flag leave no line, so the expected lists hold
    // requests and OS level reads alone.
    double spectrumRateHz() const override { return rateHz; }
    void stopInputMetering() override { calls.push_back ("stopMetering"); }
    void setMeteredChannel (int channel) override { calls.push_back ("meteredChannel " + std::to_string (channel)); }
    void keepPolling() override { calls.push_back ("poll"); }
    void stopPollingIfIdle() override { calls.push_back ("pollIfIdle"); }
    // Three decimals keep the comparison free of float noise: 6 dB is a gain of about 1.9953 and
    // is recorded as "1.995".
    void setTestToneLevel (float level) override { calls.push_back ("toneLevel " + juce::String (level, 3).toStdString()); }
    void setSweepOutputGain (float gain) override { calls.push_back ("sweepGain " + juce::String (gain, 3).toStdString()); }
    void rewriteSessionMetadata (double headroomDb) override { calls.push_back ("metadata " + juce::String (headroomDb, 1).toStdString()); }
    bool twoDevicePair() const override { return pair; }
    bool splAnchorAllowed() const override { return splAnchor; }
    // The line keeps the input name and the channel. The third argument is ignored, and the answer
    // is whatever the test put in `reading`.
    Wizard::OsInputLevel readOsInputLevel (const juce::String& inputName, int channel, bool) override
    {
        calls.push_back ("readLevel " + inputName.toStdString() + " " + std::to_string (channel));
        return reading;
    }

    // Hands over the lines and leaves the list empty, so each expectation sees just the requests
    // made since the previous `take()`. A request left untaken turns up in the next comparison.
    Strings take() { return std::exchange (calls, {}); }

    Strings calls;
    double rateHz = 96000.0;
    bool pair = false;
    bool splAnchor = false;
    Wizard::OsInputLevel reading;
};

class MicrophoneInputRules : public ::testing::Test
{
protected:
    // Runs one page native through a member pointer and keeps what it completes with in `answer`.
    void call (void (Wizard::MicrophoneInput::*native) (const juce::Array<juce::var>&, Wizard::MicrophoneInput::Completion),
               juce::Array<juce::var> args = {})
    {
        // A text stands in until the native completes. A native that drops its completion
        // therefore fails the `isVoid()` checks, which an empty `answer` would let through.
        answer = juce::var ("no answer");
        (microphone.*native) (args, [this] (juce::var value) { answer = std::move (value); });
    }

    // The host, the wizard state and the gain come before `microphone`, which is built from them:
    // members are initialised in declaration order and destroyed in reverse. The tests change and
    // read these objects directly and the microphone works on the same ones, not on copies.
    RecordingMicrophoneHost host;
    Wizard::WizardState wizardState;
    float headroomGain = 0.1f;
    Wizard::MicrophoneInput microphone { host, wizardState, headroomGain, nullptr };
    juce::var answer;
};

using Input = Wizard::MicrophoneInput;

TEST_F (MicrophoneInputRules, TheLevelMonitorMetersTheSelectedMicrophoneOnlyAndFollowsItsChannel)
{
    struct Case
    {
        const char* name;
        int micChannel;
        double rateHz;
        bool monitorRuns;
        Strings startCalls;
    };
    // The top of the spectrum is half the rate: 96000 gives 48000 Hz, and a rate of 0 falls back
    // to 48000 and gives 24000 Hz. A start meters first, then tells the page the spectrum, then
    // asks for polling.
    const std::vector<Case> cases {
        { "no microphone chosen: nothing is metered", -1, 96000.0, false, {} },
        { "the analyser's rate", 2, 96000.0, true,
          { "meter 2", R"(page onSpectrumConfig {"numBins": 256, "minHz": 20.0, "maxHz": 48000.0, "minDb": -90.0, "maxDb": 6.0})", "poll" } },
        { "no rate known: 48 kHz", 0, 0.0, true,
          { "meter 0", R"(page onSpectrumConfig {"numBins": 256, "minHz": 20.0, "maxHz": 24000.0, "minDb": -90.0, "maxDb": 6.0})", "poll" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        host.rateHz = c.rateHz;
        microphone.state().levelMonitorActive = true; // a refusal also clears a stale flag
        wizardState.micInputChannel = c.micChannel;
        call (&Input::nativeStartLevelMonitor);
        EXPECT_EQ (host.take(), c.startCalls);
        EXPECT_EQ (microphone.state().levelMonitorActive, c.monitorRuns);
        // A refused start completes with void just as a successful one does; the page gets no
        // error value.
        EXPECT_TRUE (answer.isVoid());

        // A channel change reaches the metering only while the page's monitor runs.
        call (&Input::nativeSelectMicChannel, { 5 });
        // The choice is stored in the wizard state even when no monitor runs, so a later start can
        // pick it up.
        EXPECT_EQ (wizardState.micInputChannel, 5);
        EXPECT_EQ (host.take(), c.monitorRuns ? Strings { "meteredChannel 5" } : Strings {});

        call (&Input::nativeStopLevelMonitor);
        // Stop makes the same two requests whether or not a monitor ran, as the refused first row
        // shows. Metering ends before the host is asked whether polling can stop too.
        EXPECT_EQ (host.take(), (Strings { "stopMetering", "pollIfIdle" }));
        EXPECT_FALSE (microphone.state().levelMonitorActive);
    }
}

TEST_F (MicrophoneInputRules, TheHeadroomReachesTheToneTheSweepsAndTheMetadataInThatOrderAndOnlyAsANumber)
{
    struct Case
    {
        const char* name;
        juce::Array<juce::var> args;
        float gain;
        Strings calls;
    };
    // The gain is 10^(dB / 20): -20 gives 0.1, -6 gives about 0.501 and 6 gives about 1.995. The
    // tone level stops at 1, while the sweep gain and the stored gain do not. The last three rows
    // expect 1.995 because a refused argument leaves the gain of the third row in place, so the
    // order of the rows matters.
    const std::vector<Case> cases {
        { "-20 dB", { -20.0 }, 0.1f, { "toneLevel 0.100", "sweepGain 0.100", "metadata -20.0" } },
        { "an int", { -6 }, 0.501f, { "toneLevel 0.501", "sweepGain 0.501", "metadata -6.0" } },
        { "above full scale: the tone is held at 1", { 6.0 }, 1.995f, { "toneLevel 1.000", "sweepGain 1.995", "metadata 6.0" } },
        { "a word is no headroom", { "loud" }, 1.995f, {} },
        { "no argument", {}, 1.995f, {} },
        { "not finite", { std::nan ("") }, 1.995f, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        call (&Input::nativeSetHeadroom, c.args);
        // An empty list for a refused argument shows that neither the tone, the sweeps nor the
        // metadata is touched, so the three cannot drift apart.
        EXPECT_EQ (host.take(), c.calls);
        EXPECT_NEAR (headroomGain, c.gain, 1e-3);
        EXPECT_TRUE (answer.isVoid());
    }
}

TEST_F (MicrophoneInputRules, TheInputLevelAnswerReadsTheOsLevelOnlyForAUmikWhenTheServiceAllowsIt)
{
    host.reading.readable = true;
    host.reading.db = -12.0;
    // A limit that is not a number stands for one the system did not report. It has to be left out
    // of the answer, so the expected JSON below has `max_db` but no `min_db`.
    host.reading.minDb = std::numeric_limits<double>::quiet_NaN();
    host.reading.maxDb = 0.0;
    struct Case
    {
        const char* name;
        const char* inputName;
        const char* deviceName;
        bool splAnchor;
        bool pair;
        bool umik;
        bool levelRead;
        const char* sensitivityBand;
        const char* geoBand;
    };
    // A pair lowers both bands by 6 dB: sensitivity goes from -25..-19 to -31..-25 and geo from
    // -18..-6 to -24..-12. The UMIK is recognised by name whatever the case of the letters, and
    // `deviceName` counts when `inputDeviceName` is empty.
    const std::vector<Case> cases {
        { "a UMIK, anchor allowed", "miniDSP UMIK-1", "", true, false, true, true, R"({"min_dbfs": -25, "max_dbfs": -19})",
          R"({"min_dbfs": -18, "max_dbfs": -6})" },
        { "a UMIK, anchor not allowed", "UMIK-2", "", false, false, true, false, R"({"min_dbfs": -25, "max_dbfs": -19})",
          R"({"min_dbfs": -18, "max_dbfs": -6})" },
        { "another microphone on a pair", "Interface In", "", true, true, false, false, R"({"min_dbfs": -31, "max_dbfs": -25})",
          R"({"min_dbfs": -24, "max_dbfs": -12})" },
        { "the single device's name when no input is named", "", "umik duo", true, false, true, true,
          R"({"min_dbfs": -25, "max_dbfs": -19})", R"({"min_dbfs": -18, "max_dbfs": -6})" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        wizardState.deviceSelection.inputDeviceName = c.inputName;
        wizardState.deviceSelection.deviceName = c.deviceName;
        wizardState.micInputChannel = 1;
        host.splAnchor = c.splAnchor;
        host.pair = c.pair;
        call (&Input::nativeGetInputLevelInfo);
        const auto calls = host.take();
        // The level read is the one request expected here, so the size of the list tells whether
        // it took place. The second row shows that a UMIK alone is not enough: the anchor flag
        // must allow the read as well.
        EXPECT_EQ (calls.size(), c.levelRead ? 1u : 0u);
        EXPECT_EQ ((bool) answer["umik"], c.umik);
        // Without a read the answer carries no level object, so the page can tell "not read" from
        // a reading.
        EXPECT_EQ (answer["level"].isObject(), c.levelRead);
        if (c.levelRead)
        {
            EXPECT_EQ (juce::JSON::toString (answer["level"], true).toStdString(),
                       R"({"readable": true, "platform": "linux", "gain_stage": "none", "db": -12.0, "max_db": 0.0})");
        }
        EXPECT_EQ ((bool) answer["bands"]["two_device"], c.pair);
        EXPECT_EQ ((double) answer["bands"]["offset_db"], c.pair ? -6.0 : 0.0);
        EXPECT_EQ (juce::JSON::toString (answer["bands"]["sensitivity"], true).toStdString(), c.sensitivityBand);
        EXPECT_EQ (juce::JSON::toString (answer["bands"]["geo"], true).toStdString(), c.geoBand);
    }
}

TEST_F (MicrophoneInputRules, TheLastPeakIsKeptInDbfsWithSilenceAtMinus100)
{
    // The level is 20 * log10(peak): 0.5 gives -6.0206 and 1 gives 0. Zero and negative peaks have
    // no logarithm and get the floor of -100.
    const std::vector<std::pair<float, float>> cases { { 0.0f, -100.0f }, { 0.5f, -6.0206f }, { 1.0f, 0.0f }, { -1.0f, -100.0f } };
    for (const auto& [peak, db] : cases)
    {
        microphone.notePeak (peak);
        EXPECT_NEAR (microphone.state().inputLevelDb, db, 1e-3) << "peak " << peak;
    }
}

/** Records every request as one line; each delayed step is kept until the test runs it. */
struct RecordingSensitivityHost final : Wizard::SensitivityTestHost
{
    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    void pushToPage (const juce::String& event, const juce::var& payload) override
    {
        // The line holds the event name alone. The payload goes into `pushed`, where its numbers
        // can be compared with a tolerance instead of as text.
        calls.push_back ("page " + event.toStdString());
        pushed.push_back (payload);
    }
    void startTone (int channel) override { calls.push_back ("tone " + std::to_string (channel)); }
    void moveTone (int channel) override { calls.push_back ("move " + std::to_string (channel)); }
    void releaseTone() override { calls.push_back ("release"); }
    void keepPolling() override { calls.push_back ("poll"); }
    void stopPollingIfIdle() override { calls.push_back ("pollIfIdle"); }
    // Nothing waits here: the step is stored and runs when the test calls `runStep()`. A test can
    // thus put levels or a stop between two steps without depending on the clock.
    void afterDelay (int delayMs, std::function<void()> step) override
    {
        calls.push_back ("after " + std::to_string (delayMs));
        steps.push_back (std::move (step));
    }
    // With no pair, the single-device band of -25 to -19 dBFS decides the verdicts of this
    // fixture.
    bool twoDevicePair() const override { return false; }
    bool splAnchorAllowed() const override { return false; }
    Wizard::OsInputLevel readOsInputLevel (const juce::String&, int, bool) override { return {}; }

    Strings take() { return std::exchange (calls, {}); }
    /** Runs the oldest delayed step, as the message loop would a second later. */
    void runStep()
    {
        ASSERT_FALSE (steps.empty());
        // The step is moved out and erased before it runs, because it may schedule the next one
        // through `afterDelay`. That appends to `steps` and could move the very function being
        // executed.
        auto step = std::move (steps.front());
        steps.erase (steps.begin());
        step();
    }

    Strings calls;
    std::vector<juce::var> pushed;
    std::vector<std::function<void()>> steps;
};

class SensitivityTestRules : public ::testing::Test
{
protected:
    // Fills just the `enabled` column, which is enough for the tests of this fixture to choose the
    // rows.
    void speakers (std::vector<bool> enabled) { wizardState.speakerTable.enabled = std::move (enabled); }

    void call (void (Wizard::SensitivityTest::*native) (const juce::Array<juce::var>&, Wizard::SensitivityTest::Completion))
    {
        // The completion writes to a local variable, so it has to run before the native returns.
        // The check also demands a void answer, since the result reaches the page as an event
        // instead.
        bool completed = false;
        (test.*native) ({ -12 }, [&completed] (juce::var value) { completed = value.isVoid(); });
        EXPECT_TRUE (completed);
    }

    // The microphone and the test get a host each, so a request shows which of the two made it.
    // The order between the two lists is not recorded.
    RecordingMicrophoneHost micHost;
    RecordingSensitivityHost host;
    Wizard::WizardState wizardState;
    float headroomGain = 0.1f;
    Wizard::MicrophoneInput microphone { micHost, wizardState, headroomGain, nullptr };
    // The test receives the microphone object itself: it can start metering through it and see
    // whether the page's monitor already runs.
    Wizard::SensitivityTest test { host, wizardState, microphone };
};

using Sensitivity = Wizard::SensitivityTest;

TEST_F (SensitivityTestRules, TheStartRefusesWithoutAMicrophoneAndMetersOnlyWhenThePageDoesNot)
{
    struct Case
    {
        const char* name;
        int mic;
        bool pageMonitor;
        std::vector<bool> enabled;
        bool active;
        int speakerIndex;
        Strings calls;
        Strings micCalls;
    };
    // The index is the first enabled row: { false, true, true } gives 1. With no enabled row it
    // ends at the number of rows, here 2, and neither a tone nor a step is requested. In the
    // second row the metering requests come from the microphone's host, not from the test's.
    const std::vector<Case> cases {
        { "no microphone", -1, false, { true }, false, 0,
          { "log? WebWizard: testSensitivity ignored \xe2\x80\x94 no microphone input selected" }, {} },
        { "the test meters the microphone", 1, false, { false, true, true }, true, 1, { "tone 1", "poll", "after 1000" },
          { "meter 1", R"(page onSpectrumConfig {"numBins": 256, "minHz": 20.0, "maxHz": 48000.0, "minDb": -90.0, "maxDb": 6.0})", "poll" } },
        { "the page's monitor runs already", 1, true, { true }, true, 0, { "tone 0", "poll", "after 1000" }, {} },
        // Nothing plays, yet the test stays marked as running until the page stops it.
        { "no loudspeaker enabled", 0, true, { false, false }, true, 2, {}, {} },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Drops the step the previous row scheduled, so that each row begins with no step waiting.
        host.steps.clear();
        wizardState.micInputChannel = c.mic;
        microphone.state().levelMonitorActive = c.pageMonitor;
        speakers (c.enabled);
        test.state().sensitivityPeakDb = 3.0f; // a start always begins at the floor
        call (&Sensitivity::nativeTestSensitivity);
        EXPECT_EQ (host.take(), c.calls);
        EXPECT_EQ (micHost.take(), c.micCalls);
        EXPECT_EQ (test.state().sensitivityTestActive, c.active);
        EXPECT_EQ (test.state().sensitivitySpeakerIndex, c.speakerIndex);
        // The floor is expected in the refused row too, so the peak is reset even when no test
        // starts.
        EXPECT_EQ (test.state().sensitivityPeakDb, -100.0f);
        EXPECT_EQ (microphone.state().levelMonitorActive, c.pageMonitor) << "the monitor's flag stays the page's";
        // The flag is cleared by hand because `nativeStopTestTone` would record "release" and
        // "pollIfIdle", which the next row would find in its list.
        test.state().sensitivityTestActive = false;
    }
}

TEST_F (SensitivityTestRules, EachEnabledLoudspeakerTakesOneStepThenTheLoudestPeakGoesToThePageOnce)
{
    wizardState.micInputChannel = 0;
    microphone.state().levelMonitorActive = true;
    speakers ({ true, false, true, false });
    call (&Sensitivity::nativeTestSensitivity);
    EXPECT_EQ (host.take(), (Strings { "tone 0", "poll", "after 1000" }));

    // Both levels fall in the turn of row 0. The louder one, -21.5, must still be there at the
    // end, so the peak is not reset when the tone moves to the next loudspeaker.
    test.noteLevel (-30.0f);
    test.noteLevel (-21.5f);
    host.runStep();
    EXPECT_EQ (host.take(), (Strings { "move 2", "after 1000" })) << "the disabled row 1 is skipped";
    test.noteLevel (-40.0f); // quieter: the peak stays
    // Row 3 is disabled and no row follows, so this step finishes the test instead of moving the
    // tone.
    host.runStep();
    // The tone is released before the result is pushed, so the noise is already over when the page
    // hears of the verdict.
    EXPECT_EQ (host.take(), (Strings { "release", "pollIfIdle", "page onSensitivityResult" }));
    EXPECT_FALSE (test.state().sensitivityTestActive);
    // After the end the index equals the number of rows, one past the last.
    EXPECT_EQ (test.state().sensitivitySpeakerIndex, 4);
    ASSERT_EQ (host.pushed.size(), 1u);
    EXPECT_NEAR ((double) host.pushed[0]["peak"], -21.5, 1e-4);
    // -21.5 lies within the single-device band of -25 to -19.
    EXPECT_EQ (host.pushed[0]["feedback"].toString(), "good");

    test.noteLevel (0.0f); // after the test: no peak is kept
    EXPECT_NEAR (test.state().sensitivityPeakDb, -21.5f, 1e-4);
    test.advance(); // a late step
    EXPECT_TRUE (host.take().empty());
}

TEST_F (SensitivityTestRules, StopReleasesTheToneOnlyWhileTheTestRunsAndAScheduledStepThenDoesNothing)
{
    wizardState.micInputChannel = 0;
    microphone.state().levelMonitorActive = true;
    speakers ({ true, true });
    call (&Sensitivity::nativeTestSensitivity);
    // Discards the requests of the start, which another test checks, so that the next list holds
    // those of the stop alone.
    host.take();
    call (&Sensitivity::nativeStopTestTone);
    EXPECT_EQ (host.take(), (Strings { "release", "pollIfIdle" }));
    // Stop does not take back the step the host holds. The step still runs and has to find for
    // itself that the test is over; otherwise the noise would start again on row 1.
    host.runStep();
    EXPECT_TRUE (host.take().empty()) << "no move and no result";
    // A second stop makes no request: the tone is released once for each test that ran.
    call (&Sensitivity::nativeStopTestTone);
    EXPECT_TRUE (host.take().empty());
    EXPECT_TRUE (host.pushed.empty());
}

/** Records the log and each resumed submit; the two slots are its own. */
struct RecordingMicCalHost final : Wizard::MicCalibrationFilesHost
{
    void log (int level, const juce::String& message) override { calls.push_back (hostLogLine (level, message)); }
    // Returns a reference, so what the code under test writes lands in `slots`, where the tests
    // read it. The index must be 0 or 1, as the array does not check it.
    Wizard::MetadataSources::MicCalSlot& micCalSlot (int index) override { return slots[(size_t) index]; }
    void submitResumedUploadNow() override { calls.push_back ("submit"); }

    Strings take() { return std::exchange (calls, {}); }

    Strings calls;
    std::array<Wizard::MetadataSources::MicCalSlot, 2> slots;
};

class MicCalibrationRules : public ::testing::Test
{
protected:
    void call (void (Wizard::MicCalibrationFiles::*native) (const juce::Array<juce::var>&, Wizard::MicCalibrationFiles::Completion),
               juce::Array<juce::var> args)
    {
        // As in the other fixtures, the completion has to come before the native returns and has
        // to carry void.
        bool completed = false;
        (files.*native) (args, [&completed] (juce::var value) { completed = value.isVoid(); });
        EXPECT_TRUE (completed);
    }

    /** Opens a parse request for the slots, as the resumed submit does. */
    void openRequest (juce::StringArray slots)
    {
        // `resumeParse()` gives access to the state inside `files`, so these writes open the
        // request for the code under test.
        auto& parse = files.resumeParse();
        parse.pendingSlots = std::move (slots);
        // Equal attempts mark the parse as belonging to the current submit. A test makes it
        // outdated by raising `submitAttempt` afterwards.
        parse.parseAttempt = parse.submitAttempt;
        // Each request gets a new object, since the parsed blocks are written into it as
        // properties and would otherwise still be there for the next request.
        parse.submitMeta = juce::var (new juce::DynamicObject());
    }

    // Builds the page's answer from JSON and adds the generation it replies to. The text has to be
    // a JSON object, as `getDynamicObject()` gives null for other values.
    static juce::var parsed (int gen, const char* json)
    {
        auto payload = juce::JSON::parse (json);
        payload.getDynamicObject()->setProperty ("gen", gen);
        return payload;
    }

    RecordingMicCalHost host;
    Wizard::MicCalibrationFiles files { host };
};

using Files = Wizard::MicCalibrationFiles;

TEST_F (MicCalibrationRules, OnlyTheExactWord90degNamesTheSecondSlot)
{
    // Words other than "90deg" fall back to slot 0 instead of being refused, including the empty
    // word and "90DEG", which differs in case alone.
    const std::vector<std::pair<const char*, int>> cases { { "90deg", 1 }, { "0deg", 0 }, { "90DEG", 0 }, { "", 0 }, { "side", 0 } };
    for (const auto& [word, index] : cases)
    {
        SCOPED_TRACE (word);
        host.slots = {};
        // Both flags start as true, so the check below can see the new file clear the one of its
        // slot.
        host.slots[0].removal = host.slots[1].removal = true;
        call (&Files::nativeSetMicCalFile, { word, "cal.txt", "20 0.1", juce::JSON::parse (R"({"points": 1})") });
        const auto& slot = host.slots[(size_t) index];
        EXPECT_EQ (slot.fileName, "cal.txt");
        EXPECT_EQ (slot.fileText, "20 0.1");
        EXPECT_TRUE (slot.parsed.isObject());
        EXPECT_FALSE (slot.removal) << "a new file cancels the slot's removal";
        // The other slot must stay empty, which shows that the word selected one slot and not
        // both.
        EXPECT_TRUE (host.slots[(size_t) (1 - index)].fileName.isEmpty());
        // The log repeats the word as the page sent it, not the slot chosen: "side" is logged as
        // "side" although it lands in slot 0.
        EXPECT_EQ (host.take(), Strings { "log WebWizard: setMicCalFile slot=" + std::string (word) + " file=cal.txt" });

        call (&Files::nativeClearMicCalFile, { word });
        // Clearing empties the name, the text and the parsed block together, so no block can
        // outlive the file it came from. The removal mark is a separate request.
        EXPECT_TRUE (slot.fileName.isEmpty() && slot.fileText.isEmpty() && slot.parsed.isVoid());
        call (&Files::nativeSetMicCalRemoval, { juce::var (word), juce::var (true) });
        EXPECT_TRUE (slot.removal);
        EXPECT_EQ (host.take(), (Strings { "log WebWizard: clearMicCalFile slot=" + std::string (word),
                                           "log WebWizard: setMicCalRemoval slot=" + std::string (word) + " remove=true" }));
    }
}

TEST_F (MicCalibrationRules, TheResumedSubmitsParseIsAppliedOnceAndOnlyForTheOpenRequestAndAttempt)
{
    const auto slotAnswer = R"({"slots": {"0deg": {"block": {"n": 3}}, "90deg": {"block": null}}})";
    struct Case
    {
        const char* name;
        int genOffset;        // the answer's gen against the open request's
        bool supersede;       // the submit attempt moved on before the answer
        bool applied;
        bool ended;
    };
    // An answer counts if its `gen` equals the open generation. One behind, it is stale and
    // changes nothing, so the right answer can still come. With the right `gen` but a newer submit
    // attempt, the request ends and nothing is sent.
    const std::vector<Case> cases {
        { "the open request's answer", 0, false, true, true },
        { "a stale answer is ignored and the request stays open", -1, false, false, false },
        { "a superseded attempt ends the request without a submit", 0, true, false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        openRequest ({ "0deg", "90deg" });
        auto& parse = files.resumeParse();
        if (c.supersede)
            ++parse.submitAttempt;
        // Copied before the call, because ending the request raises the generation: with 4 open,
        // an accepted answer leaves 5.
        const int gen = parse.parseGeneration;
        call (&Files::nativeSetResumeMicCalParsed, { parsed (gen + c.genOffset, slotAnswer) });
        const auto calls = host.take();
        EXPECT_EQ (parse.pendingSlots.isEmpty(), c.ended);
        EXPECT_EQ (parse.parseGeneration, c.ended ? gen + 1 : gen);
        if (c.applied)
        {
            // The submit has to be the last request, after the blocks are in the metadata, since
            // the host sends at that moment.
            EXPECT_EQ (calls.back(), "submit");
            EXPECT_EQ (juce::JSON::toString (parse.submitMeta["mic_cal_0deg_parsed"], true), R"({"n": 3})");
            // Reading a missing property also yields void, so the value alone cannot tell "sent as
            // null" from "not sent". The key has to be checked first.
            EXPECT_TRUE (parse.submitMeta.hasProperty ("mic_cal_90deg_parsed"));
            EXPECT_TRUE (parse.submitMeta["mic_cal_90deg_parsed"].isVoid()) << "an unreadable slot is sent as null";
        }
        else
        {
            EXPECT_TRUE (std::find (calls.begin(), calls.end(), "submit") == calls.end());
        }
        // The stale row leaves its request open; ending it here lets the next row begin with a
        // closed one.
        parse.end();
    }

    // The same answer twice: the second finds no open request.
    openRequest ({ "0deg" });
    // Both answers carry this one generation. The first raises the open generation, so the second
    // no longer matches and cannot submit the upload twice.
    const int gen = files.resumeParse().parseGeneration;
    files.applyResumeMicCalParsed (parsed (gen, slotAnswer));
    files.applyResumeMicCalParsed (parsed (gen, slotAnswer));
    const auto calls = host.take();
    EXPECT_EQ (std::count (calls.begin(), calls.end(), "submit"), 1);
}

TEST_F (MicCalibrationRules, ASlotThePageDidNotAnswerGoesOutAsNullWithTheSubmit)
{
    openRequest ({ "0deg", "90deg" });
    const int gen = files.resumeParse().parseGeneration;
    // The answer names "0deg" alone. "90deg" is still pending, and the submit does not wait for a
    // further answer: the slot goes out as null and the pending list is emptied.
    files.applyResumeMicCalParsed (parsed (gen, R"({"slots": {"0deg": {"block": {"n": 1}}}})"));
    const auto calls = host.take();
    EXPECT_EQ (calls, (Strings { "log WebWizard: resume submit \xe2\x80\x94 mic-cal slot 0deg parsed OK", "submit" }));
    const auto& meta = files.resumeParse().submitMeta;
    EXPECT_EQ (juce::JSON::toString (meta["mic_cal_0deg_parsed"], true), R"({"n": 1})");
    EXPECT_TRUE (meta.hasProperty ("mic_cal_90deg_parsed") && meta["mic_cal_90deg_parsed"].isVoid());
    EXPECT_TRUE (files.resumeParse().pendingSlots.isEmpty());
}
} // namespace
} // namespace RezovErizo::Testing
