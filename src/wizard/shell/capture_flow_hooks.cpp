/*
 * Connects the shared capture guards and the nearfield row's start to the controller through two
 * host adapters, and places the loopback marker for capture starts. Each adapter holds just a
 * reference to the controller and looks up the part it needs on each call, so a host can be made
 * before those parts but must not be called until they exist. The row's start arms its ping
 * through the same placement function, whose negative result means that nothing was armed.
 */
#include "wizard/shell/controller_parts.h"

#include "wizard/capture_flow/capture_guards.h"
#include "wizard/device_selection/device_recovery.h"
#include "wizard/geometry_rows/geo_row_start.h"
#include "wizard/localization/live_localization.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/clock/session_timing.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/capture_flow/geo_row_remeasure_shadow.h"
#include "wizard/clock/loopback_engine_setup.h"

namespace RezovErizo::Wizard
{
// What the guards every capture start shares (CaptureGuards) and the nearfield row's start
// (GeoRowStart) reach of the controller, and the loopback marker the capture starts place. The
// listening position's start is ListeningCapture's.

// ---- The nearfield row's start (GeoRowStart) ----

struct WebWizardController::Parts::GeoRowStartHostImpl final : GeoRowStartHost
{
    explicit GeoRowStartHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    void pushSweepProcessing (const juce::String& reason) override { owner.pushSweepProcessing (reason); }
    void endGeoTestSweep (const juce::String& reason) override { owner.parts->streamWatch->finishTestSweep (reason, true, true); }
    void stopLiveLocating() override
    {
        // The localization controller may be absent, which counts as not running. That also makes
        // the stop() below safe from a null pointer, since it runs only when locating is true.
        auto* localization = owner.localizationController.get();
        const bool locating = localization != nullptr && localization->isRunning();
        // Copied before reset(), so the test below judges the run as it was on entry, not as the
        // reset leaves it.
        const bool wasLiveLocating = owner.parts->liveLocate->run().liveLocalizationActive;
        owner.parts->liveLocate->reset();
        if (locating)
            localization->stop();
        // Either sign of a run is enough to tell the page. With the flag set but no controller
        // running, stop() is skipped and the event still goes out; with neither, the page hears
        // nothing.
        if (locating || wasLiveLocating)
            owner.pushToJS ("onLocalizationStopped");
    }
    bool armRowPing() override
    {
        auto& run = owner.parts->liveLocate->run();
        // Cleared first so that an earlier row's ping cannot read as armed while the new one is
        // being placed. The reference makes both writes land in the live localization's shared run
        // state.
        run.pingArmed = false; // the row's own ping, placed now
        // Position 0 counts as armed, and a refusal returns -1, which leaves the flag false.
        run.pingArmed = owner.placeLoopbackMarkerAtCaptureStart (true) >= 0;
        return run.pingArmed;
    }
    bool engineAvailable() const override { return owner.measurementManager != nullptr; }
    // Uses the measurement manager without a null check, so engineAvailable() has to hold before
    // this is called.
    void setEngineInputChannel (int channel) override { owner.measurementManager->setInputChannel (channel); }
    bool twoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    bool readTimingReference (double& value, juce::String& mode) const override { return owner.sessionTiming->readTimingReference (value, mode); }
    void snapshotRowForRemeasure (int parkedChannel) override { owner.parts->geoRemeasureShadow->snapshotRow (parkedChannel); }
    void clearNoMicSignalPending() override { owner.deviceRecovery->clearNoMicSignal(); }
    void captureOsInputLevel() override { owner.captureOsInputLevel(); }

    WebWizardController& owner;
};

std::unique_ptr<GeoRowStartHost> WebWizardController::Parts::makeGeoRowStartHost (WebWizardController& owner)
{
    return std::make_unique<GeoRowStartHostImpl> (owner);
}

// ---- The shared guards (CaptureGuards) ----

struct WebWizardController::Parts::CaptureGuardsHostImpl final : CaptureGuardsHost
{
    explicit CaptureGuardsHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void followStreamStart() override { owner.parts->streamWatch->followStreamStart(); }
    void refreshDeviceRateSnapshot() override { owner.parts->sessionRate->refreshDeviceRateSnapshot(); }
    // Hands out the snapshot as it stands; reading it does not refresh it. A guard that needs
    // current rates calls refreshDeviceRateSnapshot() first.
    const DeviceRateSnapshot& deviceRates() const override { return owner.parts->sessionRate->snapshot(); }
    bool deviceReopenPending() const override { return owner.recovery.reopenPending; }
    bool deviceLost() const override { return owner.deviceManager.isDeviceLost(); }
    int effectiveSessionRate() const override { return owner.effectiveSessionRate(); }
    bool resumeExpectsRate() const override
    {
        const auto& context = owner.parts->resumeFlow->context();
        // Both conditions are needed: a flow with a mode but an expected rate of 0 places no
        // demand on the session rate.
        return context.mode.isNotEmpty() && context.expectedSampleRate > 0;
    }
    bool twoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    StreamEpoch currentEpoch() const override { return owner.deviceManager.currentEpoch(); }
    bool pairOpen() const override { return owner.deviceManager.isPairOpen(); }
    bool clockCheckPassed (const StreamEpoch& epoch) const override
    {
        const auto verdict = owner.deviceManager.storedClockVerdictFor (epoch);
        // A missing verdict for this epoch counts the same as a failed one. The has_value() test
        // must stay first, because the verdict is read only when there is one.
        return verdict.has_value() && verdict->pass;
    }
    bool clockGatePassMissing() const override { return owner.parts->sessionRate->clockGatePassMissing(); }
    bool processingBusy() const override { return owner.dspJobs.busy(); }
    bool speakerRemovalInFlight() const override { return owner.parts->speakerRemoval->state().inFlight; }
    void pushSweepProcessing (const juce::String& reason) override { owner.pushSweepProcessing (reason); }
    void pushSessionRateState (bool force) override { owner.parts->sessionRate->pushSessionRateState (force); }

    WebWizardController& owner;
};

std::unique_ptr<CaptureGuardsHost> WebWizardController::Parts::makeCaptureGuardsHost (WebWizardController& owner)
{
    return std::make_unique<CaptureGuardsHostImpl> (owner);
}

// ---- What the starts share: the loopback marker ----

std::int64_t WebWizardController::placeLoopbackMarkerAtCaptureStart (bool geoRow)
{
    // The loopback reference serves a capture only when it is the chosen reference and its
    // channels stay clear of the measured ones.
    if (loopbackController == nullptr || ! timing.useLoopback || ! parts->liveLocate->loopbackReferenceUsable())
        return -1;
    // The engine is attached, recovered and brought to the session's rate before the arming
    // position is read, so the position is taken after any change these steps make.
    parts->loopbackEngine->attach();
    parts->loopbackEngine->runStopRecovery (true);
    parts->loopbackEngine->syncRate();
    const auto position = loopbackPairMap.armingPosition();
    // A row returns what armPing() reports, which the caller tests for success. Other captures
    // schedule a marker and get back the requested position itself.
    if (geoRow)
        return loopbackController->armPing (position);
    loopbackController->scheduleMarker (position);
    return position;
}
} // namespace RezovErizo::Wizard
