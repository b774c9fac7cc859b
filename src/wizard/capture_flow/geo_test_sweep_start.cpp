#include "wizard/shell/session_timing.h"
#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/sensitivity_test.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/capture/geo_test_sweep_source.h"
#include "wizard/capture_flow/geo_test_plan.h"
#include "wizard/shell/geometry_rows.h"
#include "wizard/shell/live_localization.h"
#include "wizard/shell/speaker_removal.h"
#include "wizard/shell/stream_watch.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
// The geometry test sweep's start and the page's stop: one play per enabled loudspeaker, parked
// loudspeaker first, each at the gain the next geometry row would give it, played back to back
// by the test sweep source; nothing is recorded. The stream watch's watchdog reports the
// progress and its finishTestSweep ends it. Message thread.

namespace
{
using Log = WizardDebugLogger;
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

constexpr int watchdogPeriodMs = 30;

/** The page's parked channel: a finite, non-negative number up to the int range, truncated;
    anything else is -1. */
int parkedArgument (const juce::var& value)
{
    if (! (value.isInt() || value.isInt64() || value.isDouble()))
        return -1;
    const double v = (double) value;
    if (! std::isfinite (v) || v < 0.0 || v > (double) std::numeric_limits<int>::max())
        return -1;
    return (int) v;
}

/** The generated sweep's samples (silences included) as one channel; empty when none. */
juce::AudioBuffer<float> renderSweep (PreRecordedSweepSource* source)
{
    juce::AudioBuffer<float> buffer (1, 0);
    if (source == nullptr)
        return buffer;
    const auto total = (int) source->getSweepMetadata().totalSamples;
    buffer.setSize (1, std::max (0, total));
    buffer.clear();
    source->resetPosition();
    juce::AudioSourceChannelInfo info (&buffer, 0, buffer.getNumSamples());
    source->getNextAudioBlock (info);
    return buffer;
}
} // namespace

void WebWizardController::nativeGeoTestSweep (const juce::Array<juce::var>& args, Completion completion)
{
    completion (startGeoTestSweep (args[0], args[1]));
}

void WebWizardController::nativeGeoTestSweepStop (const juce::Array<juce::var>&, Completion completion)
{
    finishGeoTestSweep ("stopped by the page", true, true);
    completion (juce::var());
}

int WebWizardController::startGeoTestSweep (const juce::var& parkedArg, const juce::var& limitArg)
{
    finishGeoTestSweep ("replaced by a new test", true, true);

    const int parked = parkedArgument (parkedArg);
    const double limit = limitArg.isInt() || limitArg.isInt64() || limitArg.isDouble()
                             ? (double) limitArg
                             : std::numeric_limits<double>::quiet_NaN();
    const auto refuse = [this, parked] (const juce::String& reason) {
        log (Log::warning, "WebWizard: geoTestSweep refused (parked=" + juce::String (parked) + "): " + reason);
        return 0;
    };

    if (measurementManager == nullptr)
        return refuse ("MeasurementManager not available");
    auto* open = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    const double rate = deviceManager.getCurrentSampleRate();
    if (open == nullptr || ! open->isPlaying() || ! (rate > 0.0))
        return refuse ("no running audio device / sample rate");
    if (capture.geoRowInProgress || capture.listeningChannelIndex >= 0 || measurementManager->getProcessor().isMeasuring())
        return refuse ("a measurement is in progress");
    if (speakerRemoval->state().inFlight)
        return refuse ("a speaker removal is still being saved");
    if (sensitivityTest->state().sensitivityTestActive)
        return refuse ("the sensitivity test is running");
    if ((localizationController != nullptr && localizationController->isRunning())
        || liveLocate->run().liveLocalizationActive)
        return refuse ("live locate is running");
    const auto& table = wizardState.speakerTable;
    if (parked < 0 || parked >= table.rows() || ! table.enabled[(size_t) parked])
        return refuse ("parked channel is out of range or not enabled");
    const int activeOutputs = open->getActiveOutputChannels().getHighestBit() + 1;
    if (parked >= activeOutputs)
        return refuse ("the parked channel is not an active output of the device (" + juce::String (activeOutputs) + " active)");

    GeoTestPlanInput input;
    input.parkedChannel = parked;
    input.limitDb = limit;
    input.headroomGain = capture.headroomGain;
    input.enabled = table.enabled;
    input.isSub = table.isSub;
    input.activeOutputs = activeOutputs;
    input.lastRowParkedChannel = capture.geoLastRowParkedChannel;
    input.lastRowSuggestedTrimDb = capture.geoLastRowSuggestedTrimDb;
    input.startOffsetCaptureActive = startOffset.running;
    input.startOffsetLevelDb = startOffset.levelOffsetDb;
    const auto plan = planGeoTestSweep (input);
    if (plan.skipped.isNotEmpty())
        log (Log::warning, "WebWizard: geoTestSweep skips channel(s)" + plan.skipped + " - not an active output of the device ("
                               + juce::String (activeOutputs) + " active)");
    if (plan.plays.empty())
        return refuse ("no speaker to play");

    const auto rateText = juce::String (juce::roundToInt (rate));
    std::unique_ptr<PreRecordedSweepSource> hf, sub;
    if (plan.needsHfSweep)
    {
        hf = MeasurementManager::generateCustomGeoSweep (geoTestSweepSpec (false, rate), logger, nullptr, rate);
        if (hf == nullptr)
            return refuse ("the HF sweep could not be generated at " + rateText + " Hz");
    }
    if (plan.needsSubSweep)
    {
        sub = MeasurementManager::generateCustomGeoSweep (geoTestSweepSpec (true, rate), logger, nullptr, rate);
        if (sub == nullptr)
            return refuse ("the sub sweep could not be generated at " + rateText + " Hz");
    }

    auto& source = streamWatch->testSweepSource();
    // Loaded while out of the mixer: the audio thread reads the source only once it is added.
    source.setSweep (renderSweep (hf.get()), renderSweep (sub.get()), plan.plays);
    hf.reset();
    sub.reset();

    releaseTestTone();
    measurementManager->switchToMonitoringMode();

    const int id = geometry->startTestSweep (parked);
    streamWatch->testSweepStarted (rate); // the watchdog's no-progress limit counts from here
    deviceManager.addAudioSource (&source);

    log (Log::info, "WebWizard: geoTestSweep START id=" + juce::String (id) + " parked=" + juce::String (parked)
                        + " limit=+" + juce::String (plan.limitDb, 1) + "dB (upper +" + juce::String (plan.upperDb, 1)
                        + "dB) seeded=" + (plan.seeded ? "yes" : "no") + " plays=" + juce::String ((int) plan.plays.size())
                        + ":" + plan.descriptions);
    startTimer (watchdogPeriodMs);
    streamWatch->testSweepWatchdog();
    return id;
}
} // namespace RezovErizo::Wizard
