// The device manager's input monitor and playback mixer on simulated devices: sources play out of
// a device's output, a cable takes the output back to an input, and the manager meters and
// analyses what arrives, on one device and on a two-device pair.

#include "callback_fakes.h"
#include "device_manager_harness.h"
#include "support/wait_until.h"
#include "wizard/audio/devices/master_audio_callback.h"
#include "wizard/audio/monitor/level_event_ring.h"
#include "wizard/audio/monitor/spectrum_analyzer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>

namespace RezovErizo::Testing
{
namespace
{
namespace Audio = Platform::Audio;
using Wizard::LevelEventRing;
using Wizard::SpectrumAnalyzer;
using Wizard::WizardAudioCallback;
using Manager = Wizard::WizardAudioDeviceManager;

// A source at 0.25 therefore arrives at the input at 0.125, which keeps what was played apart from
// what came back.
constexpr float cableGain = 0.5f;
// The dash is written as its three UTF-8 bytes and must match the manager's log line exactly.
const juce::String keepLine = juce::CharPointer_UTF8 ("Measurement active \xe2\x80\x94 keeping Measurement mode (not switching to Idle)");

/** Plays a constant on its channel 0, or a sine when given a frequency. Counts renders that come
    after it was released: the mixer must never render a source it has let go. */
class SignalSource final : public juce::AudioSource
{
public:
    // A frequency of 0 selects the constant. Its level is then the same in each block, which makes
    // the metered value easy to predict.
    explicit SignalSource (float levelToUse, double frequencyHz = 0.0) : level (levelToUse), frequency (frequencyHz) {}

    void prepareToPlay (int, double rate) override
    {
        // Clearing the flag lets a source be prepared again after a release without its next
        // renders being counted as errors.
        sampleRate = rate;
        released = false;
    }
    void releaseResources() override
    {
        released = true;
        ++releases;
    }
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override
    {
        // Read before rendering, on the audio thread, so a block that comes after the release is
        // caught even though it still plays.
        if (released.load())
            ++rendersAfterRelease;
        ++renders;
        auto* out = info.buffer->getWritePointer (0, info.startSample);
        // The phase runs on from block to block, so the sine has no jump at a block's edge that
        // would smear the spectrum.
        for (int i = 0; i < info.numSamples; ++i, ++phase)
            out[i] = frequency > 0.0 ? level * static_cast<float> (std::sin (juce::MathConstants<double>::twoPi * frequency * double (phase) / sampleRate))
                                     : level;
    }

    const float level;
    const double frequency;
    double sampleRate = 48000.0;
    std::int64_t phase = 0; // audio thread
    // The audio thread writes the counters while the tests read them from other threads, hence the
    // atomics.
    std::atomic<bool> released { false };
    std::atomic<int> releases { 0 }, renders { 0 }, rendersAfterRelease { 0 };
};

// Monitoring takes a listener, but these tests read the levels from the event ring and from the
// manager, so it does nothing.
struct Listener final : Wizard::InputLevelListener
{
    void inputLevelChanged (float, float) override {}
};

class DeviceManagerMonitorTest : public DeviceManagerTest
{
protected:
    /** "Desk Interface" (2 x 2) with its output 0 cabled to its input 0, and a pair of "Amp" (outputs only)
        and "USB Mic" (one input) with the amp's output 0 cabled to the microphone. */
    void installRoom (Audio::SimulatedTime time = Audio::SimulatedTime::manual)
    {
        // The cables are tied to devices by uid, so the strings used here must be the same ones
        // the devices are created with below.
        Audio::RoomDescription room;
        room.paths.push_back (cable (deskUid, deskUid));
        room.paths.push_back (cable (ampUid, micUid));
        world = std::make_shared<Audio::SimulatedWorld> (
            std::vector { simulatedDevice ("Desk Interface", 2, 2, deskUid), simulatedDevice ("Amp", 0, 2, ampUid),
                          simulatedDevice ("USB Mic", 1, 0, micUid) },
            room, time);
        Audio::installSimulatedWorld (world);
    }

    // The channels keep the defaults of the path; just the two ends and the gain are set.
    static Audio::RoomPath cable (const std::string& from, const std::string& to)
    {
        Audio::RoomPath path;
        path.outputUid = from;
        path.inputUid = to;
        path.gain = cableGain;
        return path;
    }

    // The first name is the input and the second the output, which matters for the pair below.
    void openDesk() { ASSERT_EQ (select ("Desk Interface", "Desk Interface", 48000.0), ""); }
    void openPair() { ASSERT_EQ (select ("USB Mic", "Amp", 48000.0, Manager::TwoStreamPair), ""); }

    /** Every level event since the last drain (the controller's poll, played by the test thread). */
    std::vector<LevelEventRing::Event> drainLevels()
    {
        // Draining empties the ring, so two calls in a row never return the same event twice.
        std::vector<LevelEventRing::Event> events;
        manager->inputLevelEvents()->drain ([&] (const LevelEventRing::Event& event) { events.push_back (event); });
        return events;
    }

    /** The last event after the world ran for seconds; none when no event came. */
    std::optional<LevelEventRing::Event> levelAfter (double seconds)
    {
        // The events drained first are thrown away. Without this, a level from before the wait
        // could pass for the new one when nothing arrives.
        drainLevels();
        world->advanceBy (seconds);
        const auto events = drainLevels();
        if (events.empty())
            return std::nullopt;
        return events.back();
    }

    WizardAudioCallback::Mode masterMode() { return onMessageThread ([this] { return manager->getMasterCallback().getMode(); }); }

    const std::string deskUid = "sim:desk", ampUid = "sim:amp", micUid = "sim:mic";
    Listener listener;
};

// The monitor is in place once the application has started, before a device is opened, and it
// stays inactive until monitoring is asked for.
TEST_F (DeviceManagerMonitorTest, TheMonitorIsTheMasterCallbacksFromStartUp)
{
    installRoom();
    startApplication();
    EXPECT_TRUE (logged ("Monitor callback set"));
    call ([this] {
        EXPECT_NE (manager->inputLevelEvents(), nullptr);
        EXPECT_FALSE (manager->isInputMonitoringActive());
    });
}

// Follows a level all the way round: sources are summed in the mixer, leave on output 0, lose half
// their level in the cable and are metered on the chosen input channel. With 0.25 and 0.5 the sum
// is 0.75 and the meter reads 0.375.
TEST_F (DeviceManagerMonitorTest, MetersWhatTheCableBringsBackOfTheMixedSources)
{
    struct Case
    {
        const char* name;
        bool pair;
        std::vector<float> sourceLevels;
        int channel;
        float expected; // the input's level, linear
    };
    const Case cases[] = {
        { "one source, one device", false, { 0.25f }, 0, 0.25f * cableGain },
        { "two sources are summed", false, { 0.25f, 0.5f }, 0, 0.75f * cableGain },
        { "an input channel without a cable", false, { 0.25f }, 1, 0.0f },
        { "a pair: the microphone's side meters", true, { 0.25f, 0.5f }, 0, 0.75f * cableGain },
    };
    installRoom();
    startApplication();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        if (c.pair)
            openPair();
        else
            openDesk();
        std::vector<std::unique_ptr<SignalSource>> sources;
        for (const auto level : c.sourceLevels)
            sources.push_back (std::make_unique<SignalSource> (level));
        call ([&] {
            // Monitoring starts before the sources are added, so adding them must not switch the
            // callback to Playback.
            manager->startInputMonitoring (&listener, c.channel);
            for (auto& source : sources)
            {
                source->prepareToPlay (512, 48000.0);
                manager->addAudioSource (source.get());
            }
        });
        EXPECT_EQ (masterMode(), WizardAudioCallback::Monitoring) << "monitoring keeps its mode while sources play";
        EXPECT_GT (countLogged ("Mac mic TCC [startInputMonitoring]: "), 0) << "the start logs the microphone permission";

        const auto level = levelAfter (0.2);
        ASSERT_TRUE (level.has_value());
        EXPECT_EQ (level->kind, LevelEventRing::inputLevelKind);
        EXPECT_NEAR (level->value, c.expected, 1e-6);
        // The event also carries the peak as millionths: 0.375 becomes 375000.
        EXPECT_NEAR (level->scaledPeak, c.expected * 1000000.0f, 1.0f);
        // For a constant signal the RMS and the peak are the same number, so one expected value
        // serves both.
        EXPECT_NEAR (onMessageThread ([this] { return manager->getInputRms(); }), c.expected, 1e-6);
        EXPECT_NEAR (onMessageThread ([this] { return manager->getInputPeak(); }), c.expected, 1e-6);

        call ([&] {
            // The mixer was handed plain pointers and the sources die at the end of this pass, so
            // they have to leave it first.
            for (auto& source : sources)
                manager->removeAudioSource (source.get());
            manager->stopInputMonitoring();
            manager->closeCurrentDevice();
        });
        for (auto& source : sources)
            EXPECT_EQ (source->releases, 1);
        EXPECT_EQ (masterMode(), WizardAudioCallback::Idle);
        EXPECT_EQ (onMessageThread ([this] { return manager->getInputRms(); }), 0.0f) << "stopping zeroes the levels";
    }
}

// Sends a sine through the cable and looks for it in the analyser's bands, by position and by
// level.
TEST_F (DeviceManagerMonitorTest, TheSpectrumPeaksAtTheToneThatComesBack)
{
    installRoom();
    startApplication();
    openDesk();
    // On a bin centre of the 16384-point analysis at 48 kHz, so that its band reads its level.
    constexpr int toneBin = 341;
    // 341 x 48000 / 16384 is about 999 Hz.
    const double toneHz = toneBin * 48000.0 / 16384.0;
    constexpr float amplitude = 0.8f;
    SignalSource tone (amplitude, toneHz);
    SpectrumAnalyzer analyzer;
    call ([&] {
        tone.prepareToPlay (512, 48000.0);
        manager->addAudioSource (&tone);
        manager->startInputMonitoring (&listener, 0, &analyzer);
    });
    // One second is 48000 samples, well over the 16384 that one analysis takes.
    world->advanceBy (1.0);

    std::vector<float> bands;
    // The bands are published from the analyser's own thread, so they may arrive some time after
    // the simulated second has passed.
    ASSERT_TRUE (waitUntil ([&] { return analyzer.takePublished (bands); }));
    ASSERT_EQ (bands.size(), std::size_t (SpectrumAnalyzer::bandCount));
    const auto loudest = int (std::max_element (bands.begin(), bands.end()) - bands.begin());
    // A band includes its start bin and ends before its end bin, hence the two different
    // comparisons.
    EXPECT_LE (analyzer.bandStarts()[std::size_t (loudest)], toneBin);
    EXPECT_GT (analyzer.bandEnds()[std::size_t (loudest)], toneBin);
    // 0.8 halved by the cable is 0.4, or about -7.96 dB.
    EXPECT_NEAR (bands[std::size_t (loudest)], 20.0 * std::log10 (amplitude * cableGain), 0.1);
    // The neighbours 40 bands away must exist: a tone moved close to either end of the spectrum
    // would index outside the vector.
    EXPECT_LT (bands[std::size_t (loudest - 40)], -60.0f) << "far from the tone the spectrum is quiet";
    EXPECT_LT (bands[std::size_t (loudest + 40)], -60.0f);

    call ([&] {
        // The analyser is a local, so it is taken out of the monitor before its thread is stopped
        // and it goes out of scope.
        manager->setSpectrumAnalyzer (nullptr);
        manager->stopInputMonitoring();
        manager->removeAudioSource (&tone);
    });
    EXPECT_TRUE (analyzer.stopAnalyserThread (1000));
}

// Here the audio runs by itself instead of being stepped, so the removal meets a callback that is
// rendering at the same time.
TEST_F (DeviceManagerMonitorTest, ASourceRemovedWhileTheDeviceRunsIsNeverRenderedAgain)
{
    installRoom (Audio::SimulatedTime::paced);
    startApplication();
    openDesk();
    SignalSource staying (0.25f), leaving (0.5f);
    call ([&] {
        manager->startInputMonitoring (&listener, 0);
        for (auto* source : { &staying, &leaving })
        {
            source->prepareToPlay (512, 48000.0);
            manager->addAudioSource (source);
        }
    });
    // Waits until the newest event of a drain has the expected level. Older events in the same
    // drain may still show the previous mix and are passed over.
    const auto lastLevelIs = [this] (float expected) {
        return waitUntil ([&] {
            const auto events = drainLevels();
            return ! events.empty() && std::abs (events.back().value - expected) < 1e-6f;
        });
    };
    // Both sources must be heard first, or the removal would prove nothing about a source in use.
    ASSERT_TRUE (lastLevelIs (0.75f * cableGain));

    call ([&] { manager->removeAudioSource (&leaving); });
    // Taken right after the removal has returned. From here on the count must stand still, while
    // the level of the other source shows that the device goes on rendering.
    const auto rendersAtRemoval = leaving.renders.load();
    EXPECT_TRUE (lastLevelIs (0.25f * cableGain)) << "the staying source alone comes back";
    EXPECT_EQ (leaving.renders.load(), rendersAtRemoval);
    EXPECT_EQ (leaving.rendersAfterRelease.load(), 0);
    EXPECT_EQ (leaving.releases.load(), 1);
    EXPECT_EQ (staying.releases.load(), 0);

    call ([&] {
        manager->stopInputMonitoring();
        manager->removeAudioSource (&staying);
        manager->closeCurrentDevice();
    });
    EXPECT_EQ (staying.rendersAfterRelease.load(), 0);
}

// Adding and removing a source normally moves the callback to Playback and then to Idle. While a
// capture is running both steps must leave it in Measurement, since a mode change would cut the
// capture off.
TEST_F (DeviceManagerMonitorTest, SourcesLeaveARunningCaptureInMeasurement)
{
    struct Case
    {
        const char* name;
        bool measuring;
        WizardAudioCallback::Mode afterAdd, afterRemove;
        bool keepLineLogged;
    };
    const Case cases[] = {
        { "a capture runs: the keep line, the mode stays", true, WizardAudioCallback::Measurement,
          WizardAudioCallback::Measurement, true },
        { "the processor is idle: the source plays", false, WizardAudioCallback::Playback, WizardAudioCallback::Idle, false },
    };
    installRoom();
    startApplication();
    openDesk();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FakeMeasurementProcessor processor;
        // This flag is what separates the two cases: the mode is Measurement in both, but only a
        // measuring processor holds it there.
        processor.measuring = c.measuring;
        SignalSource source (0.25f);
        const auto from = loggedLines().size();
        call ([&] {
            auto& master = manager->getMasterCallback();
            master.setMeasurementProcessor (&processor);
            master.setMode (WizardAudioCallback::Measurement);
            source.prepareToPlay (512, 48000.0);
            manager->addAudioSource (&source);
            EXPECT_EQ (master.getMode(), c.afterAdd);
            manager->removeAudioSource (&source);
            EXPECT_EQ (master.getMode(), c.afterRemove);
            // Restored before the pass ends, because the processor is a local of the loop and the
            // next pass uses the same open device.
            master.setMode (WizardAudioCallback::Idle);
            master.setMeasurementProcessor (nullptr);
        });
        EXPECT_EQ (countLogged (keepLine.toStdString(), from) > 0, c.keepLineLogged);
    }
}

// Releasing the device takes the sources out of the mixer and releases them, even though their
// owner has not removed them.
TEST_F (DeviceManagerMonitorTest, ReleasingTheDeviceEmptiesTheMixer)
{
    installRoom();
    startApplication();
    openDesk();
    SignalSource source (0.25f);
    call ([&] {
        source.prepareToPlay (512, 48000.0);
        manager->addAudioSource (&source);
    });
    EXPECT_EQ (masterMode(), WizardAudioCallback::Playback);
    call ([&] { manager->releaseDevice(); });
    EXPECT_EQ (source.releases, 1);
    EXPECT_TRUE (logged ("Removed all audio sources from mixer"));
    EXPECT_EQ (masterMode(), WizardAudioCallback::Idle);

    const auto from = loggedLines().size();
    // Removing the source afterwards must do nothing: a second release or a second log line would
    // mean that the mixer still listed it.
    call ([&] { manager->removeAudioSource (&source); });
    EXPECT_EQ (source.releases, 1) << "a released source is no longer listed";
    EXPECT_EQ (countLogged ("Removed audio source from mixer", from), 0);
}

// The error is raised straight from the test's thread. The log line is there at once, but the
// state changes later on the message thread, so it is waited for.
TEST_F (DeviceManagerMonitorTest, ADeviceErrorOffTheMessageThreadAsksForRecovery)
{
    installRoom();
    startApplication();
    openDesk();
    ASSERT_EQ (onMessageThread ([this] { return manager->getDeviceState(); }), Manager::Initialized);
    // As a driver reports it: on its own thread, with the master callback forwarding to the monitor.
    manager->getMasterCallback().audioDeviceError ("the stream broke");
    EXPECT_TRUE (logged ("Audio device error in InputMonitorCallback: the stream broke"));
    EXPECT_TRUE (waitUntil ([this] { return onMessageThread ([this] { return manager->getDeviceState(); }) == Manager::NeedsRecovery; }));
}
} // namespace
} // namespace RezovErizo::Testing
