/*
 * Gives the start of a geometry test sweep what it needs to decide and to act. Device, activity
 * and levels are returned as plain copies, so the start judges a fixed picture of the moment it
 * asked. The acting calls render the sweeps, load them into the source held by the stream watch,
 * silence other output, put the source into the mixer and start the poll. Loading has to come
 * before playing, because the mixer renders from that same source.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/geometry_rows/geo_row_capture.h"

#include "wizard/capture_flow/geo_test_plan.h"
#include "wizard/capture_flow/geo_test_sweep_start.h"
#include "wizard/localization/live_localization.h"
#include "wizard/capture_flow/sensitivity_test.h"
#include "wizard/clock/session_timing.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/capture_flow/speaker_settings.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace RezovErizo::Wizard
{
// What the geometry test sweep's start reaches of the controller. Message thread.

struct WebWizardController::Parts::GeoTestSweepHost final : GeoTestSweepStartHost
{
    explicit GeoTestSweepHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    Device device() const override
    {
        Device d;
        d.measurementEngine = owner.measurementManager != nullptr;
        auto* open = owner.deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
        d.running = open != nullptr && open->isPlaying();
        d.rateHz = owner.deviceManager.getCurrentSampleRate();
        // The highest active output plus one, not a count of active outputs: with outputs 0, 1 and
        // 5 active this is 6. An empty mask has highest bit -1 and so gives 0, the same as no
        // device.
        d.activeOutputs = open != nullptr ? open->getActiveOutputChannels().getHighestBit() + 1 : 0;
        return d;
    }
    Activity activity() const override
    {
        const auto& c = owner.capture;
        Activity a;
        // Any one of three signs counts as measuring: a geometry row in progress, a listening
        // channel chosen, or the engine's processor at work. Channel index 0 is a real channel,
        // hence the test against >= 0.
        a.measuring = owner.geoCapture.geoRowInProgress || c.listeningChannelIndex >= 0
                      || (owner.measurementManager != nullptr && owner.measurementManager->getProcessor().isMeasuring());
        a.speakerRemovalSaving = owner.parts->speakerRemoval->state().inFlight;
        a.sensitivityTest = owner.parts->sensitivityTest->state().sensitivityTestActive;
        // The same two signs that endLiveLocatingWithRow checks, so locating counts as active here
        // exactly when that call would report a stop to the page.
        a.liveLocate = (owner.localizationController != nullptr && owner.localizationController->isRunning())
                       || owner.parts->liveLocate->run().liveLocalizationActive;
        return a;
    }
    std::vector<bool> enabledSpeakers() const override { return owner.wizardState.speakerTable.enabled; }
    std::vector<bool> subSpeakers() const override { return owner.wizardState.speakerTable.isSub; }
    // The last row's parked channel and suggested trim are copied together, as the trim belongs to
    // that channel.
    Levels levels() const override
    {
        Levels l;
        l.headroomGain = owner.capture.headroomGain;
        l.lastRowParkedChannel = owner.geoCapture.geoLastRowParkedChannel;
        l.lastRowSuggestedTrimDb = owner.geoCapture.geoLastRowSuggestedTrimDb;
        l.startOffsetCaptureActive = owner.sessionTiming->startOffset().running;
        l.startOffsetLevelDb = owner.sessionTiming->startOffset().levelOffsetDb;
        return l;
    }
    // Renders the whole sweep ahead of playback into a mono buffer. False means that no sweep
    // could be generated, and out is then left as it was.
    bool renderSweep (bool subSweep, double rateHz, juce::AudioBuffer<float>& out) override
    {
        auto source = MeasurementManager::generateCustomGeoSweep (geoTestSweepSpec (subSweep, rateHz), owner.logger, nullptr, rateHz);
        if (source == nullptr)
            return false;
        const auto total = (int) source->getSweepMetadata().totalSamples;
        // A negative length becomes an empty buffer instead of an invalid size.
        out.setSize (1, std::max (0, total));
        // setSize does not zero the samples by default, so old or undefined content is cleared
        // before rendering.
        out.clear();
        source->resetPosition();
        // One block spans the entire buffer, so a single getNextAudioBlock call renders it all: a
        // sweep of 96000 samples is asked for as one block of 96000.
        juce::AudioSourceChannelInfo info (&out, 0, out.getNumSamples());
        source->getNextAudioBlock (info);
        return true;
    }
    void finishTestSweep (const juce::String& reason, bool stopped, bool notifyPage) override
    {
        owner.parts->streamWatch->finishTestSweep (reason, stopped, notifyPage);
    }
    void loadTestSweep (const juce::AudioBuffer<float>& hfSweep, const juce::AudioBuffer<float>& subSweep,
                        const std::vector<GeoTestSweepSource::Play>& plays) override
    {
        owner.parts->streamWatch->testSweepSource().setSweep (hfSweep, subSweep, plays);
    }
    // Call only when device() has reported a measurement engine, as it is used here without a null
    // test.
    void silenceForTestSweep() override
    {
        owner.parts->speakerSettings->releaseTestTone();
        owner.measurementManager->switchToMonitoringMode();
    }
    void playTestSweep (double rateHz) override
    {
        // The start is noted before the source joins the mixer, since from then on the audio
        // thread may render it at any time.
        owner.parts->streamWatch->testSweepStarted (rateHz);
        owner.deviceManager.addAudioSource (&owner.parts->streamWatch->testSweepSource());
    }
    void watchTestSweep (int periodMs) override
    {
        owner.startTimer (periodMs);
        // Checked once straight away, without waiting for the first timer period to pass.
        owner.parts->streamWatch->testSweepWatchdog();
    }

    // Borrowed, not owned: the controller has to outlive this host.
    WebWizardController& owner;
};

std::unique_ptr<GeoTestSweepStartHost> WebWizardController::Parts::makeGeoTestSweepHost (WebWizardController& owner)
{
    return std::make_unique<GeoTestSweepHost> (owner);
}
} // namespace RezovErizo::Wizard
