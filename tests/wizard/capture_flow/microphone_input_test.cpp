// The microphone page's natives on a headless controller with the recording fakes: the
// headroom and the levels that follow it, the level monitor's analyser layout at the
// device rate, the meter and spectrum the poll sends, the permission words, the privacy
// settings' opener and the input-level answer with its bands.

#include "../../wizard/shell/faked_session_controller.h"

#include "platform/audio/microphone_permission_service.h"
#include "platform/microphone_privacy_settings.h"
#include "support/wait_until.h"
#include "wizard/audio/capture/test_tone_generator.h"
#include "wizard/audio/monitor/spectrum_analyzer.h"
#include "wizard/capture_flow/microphone_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
using Wizard::WebWizardController;
using Probe = ControllerProbe;
namespace Status = Platform::Audio::MicrophoneStatus;

class MicrophoneInputTest : public FakedSessionController
{
protected:
    // The permission service and the settings opener are installed through free functions and
    // outlive a single controller, so they are put back here. A destructor does this even when a
    // test stops early at a failed ASSERT.
    ~MicrophoneInputTest() override
    {
        Platform::Audio::installMicrophonePermissionService (nullptr);
        Platform::setMicrophonePrivacyOpenerForTesting ({});
    }

    // Looks for the exact name among the calls the fakes recorded. It tells that a call happened,
    // not how often or when.
    bool called (const std::string& name) const
    {
        const auto calls = parts.log.all();
        return std::find (calls.begin(), calls.end(), name) != calls.end();
    }

    /** The answer a native completed with, once it arrived (the page waits as long). */
    juce::var answerOf (const char* name)
    {
        // The native may complete after the first message-thread run has returned, so the answers
        // are collected under a lock and waited for.
        std::vector<juce::var> answers;
        std::mutex lock;
        runOnMessageThread ([&] {
            native (name) ({}, [&] (juce::var answer) {
                const std::lock_guard<std::mutex> guard (lock);
                answers.push_back (answer);
            });
        });
        EXPECT_TRUE (waitUntil ([&] {
            // This run comes before the lock is taken; holding the lock across it would block a
            // completion that needs the same lock to store its answer.
            runOnMessageThread ([] {}); // lets posted answers run
            const std::lock_guard<std::mutex> guard (lock);
            return ! answers.empty();
        }));
        const std::lock_guard<std::mutex> guard (lock);
        EXPECT_EQ (answers.size(), 1u);
        // The expectations above do not stop the function, so without this check a native that
        // gave no answer would lead to front() on an empty vector.
        return answers.empty() ? juce::var() : answers.front();
    }
};

TEST_F (MicrophoneInputTest, HeadroomSetsTheToneLevelAndTheCaptureGain)
{
    struct Case
    {
        double db;
        float gain, toneLevel;
    };
    // The gain is 10^(dB/20): -20 gives 0.1, -60 gives 0.001 and 6 gives 1.9953. The test tone
    // stops at 1.0, so the last row is where the two columns part.
    for (const auto& c : { Case { -20.0, 0.1f, 0.1f }, Case { -60.0, 0.001f, 0.001f }, Case { 6.0, 1.9953f, 1.0f } })
    {
        SCOPED_TRACE (c.db);
        call ("setHeadroom", { c.db });
        onController ([&] (WebWizardController& controller) {
            // The tolerance is a thousandth of the expected value. A fixed one wide enough for
            // 1.9953 would let almost anything pass at 0.001.
            EXPECT_NEAR (Probe::capture (controller).headroomGain, c.gain, c.gain * 1.0e-3f);
            EXPECT_NEAR (Probe::testTone (controller)->getLevel(), c.toneLevel, c.toneLevel * 1.0e-3f);
            // The processor's output gain follows the uncapped value like the capture state does;
            // the cap belongs to the tone alone.
            EXPECT_NEAR (Probe::measurementManager (controller)->getProcessor().getOutputGain(), c.gain, c.gain * 1.0e-3f);
        });
    }
    // Not a number: nothing changes.
    call ("setHeadroom", { "loud" });
    call ("setHeadroom");
    // The value left by the last row, 6 dB, must still stand after a text argument and after no
    // argument at all.
    onController ([] (WebWizardController& controller) { EXPECT_NEAR (Probe::capture (controller).headroomGain, 1.9953f, 2.0e-3f); });
}

TEST_F (MicrophoneInputTest, MonitorLaysTheAnalyserOutForTheDeviceRate)
{
    struct Case
    {
        double deviceHz;
        int fftSize;
        double maxHz;
    };
    // The top frequency is half the device rate. The transform doubles with the rate, so the bin
    // width stays the same: 96000 / 32768 and 48000 / 16384 are both about 2.93 Hz. A rate of 0 is
    // laid out as 48000.
    for (const auto& c : { Case { 96000.0, 32768, 48000.0 }, Case { 48000.0, 16384, 24000.0 }, Case { 0.0, 16384, 24000.0 } })
    {
        SCOPED_TRACE (c.deviceHz);
        clearScripts();
        // The rate must be in place before the monitor starts, because the layout checked below is
        // the one made for that start.
        devices.sampleRate = c.deviceHz;
        call ("selectMicChannel", { 1 });
        call ("startLevelMonitor");

        const auto config = events ("onSpectrumConfig");
        // Each start sends one layout. The scripts are cleared at the top of the round, so the
        // previous round's layout is not counted.
        ASSERT_EQ (config.size(), 1u);
        EXPECT_EQ ((int) config[0]["numBins"], 256);
        EXPECT_DOUBLE_EQ ((double) config[0]["minHz"], 20.0);
        EXPECT_DOUBLE_EQ ((double) config[0]["maxHz"], c.maxHz);
        EXPECT_DOUBLE_EQ ((double) config[0]["minDb"], -90.0);
        EXPECT_DOUBLE_EQ ((double) config[0]["maxDb"], 6.0);

        onController ([&] (WebWizardController& controller) {
            EXPECT_TRUE (Probe::microphone (controller).levelMonitorActive);
            EXPECT_TRUE (controller.isTimerRunning());
            auto* analyser = Probe::spectrum (controller);
            ASSERT_NE (analyser, nullptr);
            EXPECT_EQ (analyser->transformSize(), c.fftSize);
            const int half = c.fftSize / 2;
            for (int band = 0; band < Wizard::SpectrumAnalyzer::bandCount; ++band)
            {
                SCOPED_TRACE (band);
                // Starting at 1 keeps bin 0, the constant part of the signal, out of the lowest
                // band.
                EXPECT_GE (analyser->bandStarts()[(size_t) band], 1);
                // The end is exclusive, so this demands at least one bin in each band; a band
                // without bins would have no level to show.
                EXPECT_GE (analyser->bandEnds()[(size_t) band], analyser->bandStarts()[(size_t) band] + 1);
                // With 16384 points half is 8192 and an end may reach 8193, which makes bin 8192,
                // at half the sample rate, the last one usable.
                EXPECT_LE (analyser->bandEnds()[(size_t) band], half + 1);
            }
            EXPECT_EQ (devices.getInputMonitor().monitoredChannel(), 1);
        });

        // Stopped in each round so that the next start has to lay the analyser out again for its
        // own rate.
        call ("stopLevelMonitor");
        onController ([] (WebWizardController& controller) { EXPECT_FALSE (Probe::microphone (controller).levelMonitorActive); });
        EXPECT_TRUE (called ("device.clearSpectrumAnalyzer"));
        EXPECT_TRUE (called ("device.stopInputMonitoring"));
    }
}

TEST_F (MicrophoneInputTest, MonitorNeedsAMicrophoneChannelAndFollowsANewOne)
{
    // No microphone channel has been chosen yet, so the start is refused: no layout is sent and
    // the monitor stays off.
    call ("startLevelMonitor");
    EXPECT_TRUE (events ("onSpectrumConfig").empty());
    onController ([] (WebWizardController& controller) { EXPECT_FALSE (Probe::microphone (controller).levelMonitorActive); });

    // Stored while the monitor is off, used by the next start, followed while it runs.
    call ("selectMicChannel", { 3 });
    onController ([this] (WebWizardController&) {
        EXPECT_EQ (state.micInputChannel, 3);
        EXPECT_FALSE (devices.isInputMonitoringActive());
    });
    call ("startLevelMonitor");
    onController ([this] (WebWizardController&) { EXPECT_EQ (devices.getInputMonitor().monitoredChannel(), 3); });
    // Changed without a stop and start in between; the running monitor has to move to the new
    // channel by itself.
    call ("selectMicChannel", { 0 });
    onController ([this] (WebWizardController&) {
        EXPECT_EQ (state.micInputChannel, 0);
        EXPECT_EQ (devices.getInputMonitor().monitoredChannel(), 0);
    });
    call ("stopLevelMonitor");
}

TEST_F (MicrophoneInputTest, PollSendsTheMeterAndTheSpectrumOfABinCentredSine)
{
    devices.sampleRate = 48000.0;
    call ("selectMicChannel", { 0 });
    call ("startLevelMonitor");
    page (18); // the spectrum shows on the nearfield page

    // A sine of amplitude 0.5 centred on bin 1000 of the 16384-point transform.
    constexpr int bin = 1000;
    constexpr int size = 16384;
    onController ([] (WebWizardController& controller) {
        auto* analyser = Probe::spectrum (controller);
        // With the analyser's own thread stopped, the test alone decides when samples are
        // analysed, and the result is ready before the poll reads it.
        ASSERT_TRUE (analyser->stopAnalyserThread (5000));
        std::vector<float> sine ((size_t) size);
        for (int i = 0; i < size; ++i)
            sine[(size_t) i] = 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * bin * i / size);
        // One full transform length is pushed, so the analysis sees the sine and nothing else.
        analyser->pushSamples (sine.data(), size);
        ASSERT_TRUE (analyser->analyseLatest());
    });
    Wizard::LevelEventRing::Event level;
    level.kind = Wizard::LevelEventRing::inputLevelKind;
    // The value differs from the peak on purpose for the check: 0.35 would read about -9.1 dB,
    // while the meter is expected at the peak's -6.02.
    level.value = 0.35f;
    level.scaledPeak = 500000; // a peak of 0.5
    devices.levelEvents.push (level);
    // Everything sent during the setup is dropped here, so what follows comes from the single
    // poll.
    clearScripts();
    tick();

    const auto meter = events ("onLevelUpdate");
    ASSERT_FALSE (meter.empty());
    // 20 * log10 (0.5) is -6.02. The last meter event is taken because more than one may arrive.
    EXPECT_NEAR ((double) meter.back(), -6.02, 0.05);

    const auto spectra = events ("onSpectrumUpdate");
    ASSERT_EQ (spectra.size(), 1u);
    ASSERT_EQ (spectra[0].size(), 256);
    // Stays -1 if no band holds the bin, and the assertion after the search then stops the test
    // before it is used as an index.
    int sineBand = -1;
    onController ([&] (WebWizardController& controller) {
        const auto& starts = Probe::spectrum (controller)->bandStarts();
        const auto& ends = Probe::spectrum (controller)->bandEnds();
        // The ends are exclusive, as in the layout test, so a bin on the border of two bands
        // belongs to the upper one.
        for (int b = 0; b < 256; ++b)
            if (starts[(size_t) b] <= bin && bin < ends[(size_t) b])
                sineBand = b;
    });
    ASSERT_GE (sineBand, 0);
    // The spectrum agrees with the meter: a sine of amplitude 0.5 reads -6.02 dB, so full scale
    // stands at 0 dB.
    EXPECT_NEAR ((double) spectra[0][sineBand], -6.02, 0.1);
    // The floor equals the minDb sent with the layout, so a band without signal reads exactly -90
    // and not some lower number.
    EXPECT_NEAR ((double) spectra[0][10], -90.0, 1.0e-6); // far below the sine: silence
    call ("stopLevelMonitor");
}

TEST_F (MicrophoneInputTest, PermissionWordsFollowTheSystemStatus)
{
    struct Case
    {
        std::int32_t status;
        const char* word;
    };
    for (const auto& c : { Case { Status::authorized, "authorized" }, Case { Status::denied, "denied" },
                           Case { Status::restricted, "restricted" }, Case { Status::notDetermined, "not_determined" } })
    {
        SCOPED_TRACE (c.word);
        // Replaces the service of the previous row, so each word is read from a fresh status.
        Platform::Audio::installMicrophonePermissionService (std::make_shared<Platform::Audio::ScriptedMicrophonePermission> (c.status));
        EXPECT_EQ (answerOf ("getMicrophonePermissionStatus")["status"].toString(), c.word);
    }

    // Linux grants the input when it opens, and denies it when it does not.
    Platform::Audio::installMicrophonePermissionService (nullptr);
    for (const auto& c : { Case { Status::authorized, "authorized" }, Case { Status::denied, "denied" } })
    {
        SCOPED_TRACE (c.word);
        // The outcome is worked out now and stored in the lambda, so the probe does not depend on
        // the loop variable.
        Platform::Audio::installInputDeviceProbe ([opens = c.status == Status::authorized] { return opens; });
        EXPECT_EQ (answerOf ("requestMicrophonePermission")["status"].toString(), c.word);
        EXPECT_EQ (answerOf ("getMicrophonePermissionStatus")["status"].toString(), c.word);
    }
    // The fixture's destructor does not reset this probe, so the test has to do it or later tests
    // would inherit the last answer.
    Platform::Audio::installInputDeviceProbe ({});
}

TEST_F (MicrophoneInputTest, RequestAsksOnlyWhileTheStatusIsNotDetermined)
{
    auto permission = std::make_shared<Platform::Audio::ScriptedMicrophonePermission> (Status::notDetermined);
    // The status starts as not determined and the scripted request ends in a denial, so the two
    // calls below meet different states.
    permission->script (Status::denied, 0);
    Platform::Audio::installMicrophonePermissionService (permission);
    EXPECT_EQ (answerOf ("requestMicrophonePermission")["status"].toString(), "denied");
    EXPECT_EQ (permission->requestCount(), 1);
    EXPECT_EQ (linesStartingWith ("Mac mic TCC: requestAccessForMediaType (from input page)"), 1);

    // Asked already: the answer is the status, without asking again.
    EXPECT_EQ (answerOf ("requestMicrophonePermission")["status"].toString(), "denied");
    // The first request settled the status as denied, so the second is answered from it and
    // neither the request count nor the log moves.
    EXPECT_EQ (permission->requestCount(), 1);
    EXPECT_EQ (linesStartingWith ("Mac mic TCC: requestAccessForMediaType (from input page)"), 1);
}

TEST_F (MicrophoneInputTest, PrivacySettingsOpenerIsCalledAndItsAbsenceWarned)
{
    for (const bool found : { true, false })
    {
        SCOPED_TRACE (found);
        int opened = 0;
        // Refers to locals of this round; the next round replaces it, and the fixture's destructor
        // removes the last one.
        Platform::setMicrophonePrivacyOpenerForTesting ([&] {
            ++opened;
            return found;
        });
        const int warningsBefore = linesStartingWith ("WebWizard: no sound-input settings program to open");
        // The page gets the same void answer whether or not a settings program was found; the
        // difference shows in the log.
        EXPECT_EQ (call ("openMicrophonePrivacySettings"), std::vector<juce::var> { juce::var() });
        EXPECT_EQ (opened, 1);
        // The log runs on through both rounds, so the count is compared with the one before:
        // nothing is added when the opener returns true, one line when it returns false.
        EXPECT_EQ (linesStartingWith ("WebWizard: no sound-input settings program to open"), warningsBefore + (found ? 0 : 1));
    }
}

TEST_F (MicrophoneInputTest, InputLevelInfoNamesTheMicrophoneAndTheBands)
{
    struct Case
    {
        const char* inputName;
        bool splAnchor, pair;
        bool umik, level;
        double offset;
        int sensitivityMin, sensitivityMax, geoMin, geoMax;
    };
    // The level is an object when the input is a UMIK and the SPL anchor is allowed; rows one and
    // three each lack one of the two. The pair row moves all bands by the -6 dB offset: -25 and
    // -19 become -31 and -25, -18 and -6 become -24 and -12.
    const Case cases[] = {
        { "miniDSP UMIK-1", false, false, true, false, 0.0, -25, -19, -18, -6 },
        { "miniDSP UMIK-1", true, false, true, true, 0.0, -25, -19, -18, -6 },
        { "USB Audio", true, false, false, false, 0.0, -25, -19, -18, -6 },
        { "Umik-2", false, true, true, false, -6.0, -31, -25, -24, -12 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.inputName) + (c.splAnchor ? " anchor" : "") + (c.pair ? " pair" : ""));
        onController ([&] (WebWizardController& controller) {
            // Starts from an empty selection so that no name or split flag of the previous row
            // carries over.
            state.deviceSelection = {};
            state.deviceSelection.inputDeviceName = c.inputName;
            // The rows without a pair use the same name for input and output; the pair row changes
            // the output name and sets the split flag as well.
            state.deviceSelection.outputDeviceName = c.pair ? "Speakers" : c.inputName;
            state.deviceSelection.split = c.pair;
            Probe::captureState (controller).splAnchorAllowed = c.splAnchor;
        });
        const auto info = call ("getInputLevelInfo");
        ASSERT_EQ (info.size(), 1u);
        EXPECT_EQ ((bool) info[0]["umik"], c.umik);
        // The key must be there even when there is no level, because reading a missing property
        // would also give something that is not an object.
        ASSERT_TRUE (info[0].hasProperty ("level"));
        EXPECT_EQ (info[0]["level"].isObject(), c.level);
        // Only the presence of these fields is checked, not their values.
        if (c.level)
        {
            EXPECT_TRUE (info[0]["level"].hasProperty ("readable"));
            EXPECT_TRUE (info[0]["level"].hasProperty ("platform"));
        }
        const auto bands = info[0]["bands"];
        EXPECT_EQ ((bool) bands["two_device"], c.pair);
        EXPECT_DOUBLE_EQ ((double) bands["offset_db"], c.offset);
        EXPECT_EQ ((int) bands["sensitivity"]["min_dbfs"], c.sensitivityMin);
        EXPECT_EQ ((int) bands["sensitivity"]["max_dbfs"], c.sensitivityMax);
        EXPECT_EQ ((int) bands["geo"]["min_dbfs"], c.geoMin);
        EXPECT_EQ ((int) bands["geo"]["max_dbfs"], c.geoMax);
    }
}
} // namespace
} // namespace RezovErizo::Testing
