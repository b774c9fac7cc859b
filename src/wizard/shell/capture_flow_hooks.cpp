#include "wizard/shell/session_timing.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/controller_parts.h"
#include "wizard/shell/geo_row_capture.h"
#include "wizard/shell/capture_guards.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/geo_level_gate.h"
#include "wizard/shell/geometry_rows.h"
#include "wizard/shell/live_localization.h"
#include "wizard/shell/resume_flow.h"
#include "wizard/shell/session_rate_info.h"
#include "wizard/shell/speaker_removal.h"
#include "wizard/shell/stream_watch.h"

#include <cmath>
#include <limits>
#include <utility>

namespace RezovErizo::Wizard
{
// The nearfield row's start ("recordGeoPosition") with what it shares with the other capture
// starts, and what the guards every capture start shares (CaptureGuards) reach of the controller
// with their forwards. The listening position's start is ListeningCapture's. The native completes
// the page's call with no value, also after a refusal.

namespace
{
constexpr float geoCrossLimitMaxDb = 24.0f;
constexpr float geoDefaultCrossLimitDb = 6.0f;
constexpr float geoStartTrimMaxDb = 3.0f;

const char* const leftFirstText = "Measure your Left speaker first \xe2\x80\x94 it sets this session's timing reference.";
const char* const leftUnknownText = "Couldn't identify your Left speaker from the channel names. Rename your front-left channel to \"Left\" or \"L\" in the speaker configuration, then measure it first \xe2\x80\x94 it sets this session's timing reference.";

juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

bool tableFlag (const std::vector<bool>& flags, int channel)
{
    return channel >= 0 && channel < (int) flags.size() && flags[(size_t) channel];
}

bool isNumber (const juce::var& value)
{
    return value.isDouble() || value.isInt() || value.isInt64();
}
} // namespace


// ---- Natives ----

void WebWizardController::nativeRecordGeoPosition (const juce::Array<juce::var>& args,
                                                   juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    handleRecordGeoPosition (args);
    completion (juce::var());
}

// ---- The shared guards (CaptureGuards) ----

struct WebWizardController::Parts::CaptureGuardsHostImpl final : CaptureGuardsHost
{
    explicit CaptureGuardsHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void followStreamStart() override { owner.parts->streamWatch->followStreamStart(); }
    void refreshDeviceRateSnapshot() override { owner.refreshDeviceRateSnapshot(); }
    const DeviceRateSnapshot& deviceRates() const override { return owner.parts->sessionRate->snapshot(); }
    bool deviceReopenPending() const override { return owner.recovery.reopenPending; }
    bool deviceLost() const override { return owner.deviceManager.isDeviceLost(); }
    int effectiveSessionRate() const override { return owner.effectiveSessionRate(); }
    bool resumeExpectsRate() const override
    {
        const auto& context = owner.parts->resumeFlow->context();
        return context.mode.isNotEmpty() && context.expectedSampleRate > 0;
    }
    bool twoDevicePair() const override { return owner.isTwoDevicePair(); }
    StreamEpoch currentEpoch() const override { return owner.deviceManager.currentEpoch(); }
    bool pairOpen() const override { return owner.deviceManager.isPairOpen(); }
    bool clockCheckPassed (const StreamEpoch& epoch) const override
    {
        const auto verdict = owner.deviceManager.storedClockVerdictFor (epoch);
        return verdict.has_value() && verdict->pass;
    }
    bool clockGatePassMissing() const override { return owner.clockGatePassMissing(); }
    bool processingBusy() const override { return owner.dspJobs.busy(); }
    bool speakerRemovalInFlight() const override { return owner.parts->speakerRemoval->state().inFlight; }
    void pushSweepProcessing (const juce::String& reason) override { owner.pushSweepProcessing (reason); }
    void pushSessionRateState (bool force) override { owner.pushSessionRateState (force); }

    WebWizardController& owner;
};

std::unique_ptr<CaptureGuardsHost> WebWizardController::Parts::makeCaptureGuardsHost (WebWizardController& owner)
{
    return std::make_unique<CaptureGuardsHostImpl> (owner);
}

bool WebWizardController::refuseCaptureIfDeviceUnusable (const juce::String& what) { return parts->captureGuards->refuseIfDeviceUnusable (what); }
bool WebWizardController::refuseWhileBusy (const char* native) { return parts->captureGuards->refuseWhileBusy (native); }
bool WebWizardController::leftNearfieldTimingRefInUse() const { return parts->captureGuards->leftNearfieldTimingRefInUse(); }
void WebWizardController::latchSessionRateAtFirstCapture() { parts->captureGuards->latchSessionRateAtFirstCapture(); }
int WebWizardController::requiredLeftChannel() const { return parts->captureGuards->requiredLeftChannel(); }

// ---- What the starts share ----

void WebWizardController::appendGeoPlay (int channel)
{
    geoCapture.geoPlays.add (channel);
    geoCapture.geoPlayIsSub.add (tableFlag (wizardState.speakerTable.isSub, channel));
}

std::int64_t WebWizardController::placeLoopbackMarkerAtCaptureStart (bool geoRow)
{
    // The loopback reference serves a capture only when it is the chosen reference and its
    // channels stay clear of the measured ones.
    if (loopbackController == nullptr || ! timing.useLoopback || ! parts->liveLocate->loopbackReferenceUsable())
        return -1;
    attachLoopbackController();
    runLoopbackStopRecovery (true);
    syncLoopbackEngineRate();
    const auto position = deviceManager.getMasterCallback().streamPosition();
    if (geoRow)
        return loopbackController->armPing (position);
    loopbackController->scheduleMarker (position);
    return position;
}

// ---- "recordGeoPosition" ----

void WebWizardController::handleRecordGeoPosition (const juce::Array<juce::var>& args)
{
    const int parked = args.size() > 0 && ! args[0].isVoid() ? (int) args[0] : -1;
    const double standoffMm = args.size() > 1 && ! args[1].isVoid() ? (double) args[1] : 0.0;
    const float limitDb = args.size() > 2 && isNumber (args[2]) ? (float) (double) args[2] : std::numeric_limits<float>::quiet_NaN();
    const bool seed = args.size() > 3 && (args[3].isBool() || args[3].isInt() || args[3].isDouble()) && (bool) args[3];

    finishGeoTestSweep ("a nearfield row started", true, true);

    auto& c = capture;
    if (geoCapture.geoRowInProgress || c.listeningChannelIndex >= 0)
    {
        log (WizardDebugLogger::error, utf8 ("WebWizard: recordGeoPosition ignored \xe2\x80\x94 a measurement is already in progress"));
        return;
    }
    if (refuseWhileBusy ("recordGeoPosition"))
        return;
    if (refuseCaptureIfDeviceUnusable ("recordGeoPosition"))
        return;

    for (auto& lanes : geoCapture.geoLanes)
        clearTakeLanes (lanes);
    const bool locating = localizationController != nullptr && localizationController->isRunning();
    const bool wasLiveLocating = parts->liveLocate->run().liveLocalizationActive;
    parts->liveLocate->reset();
    if (locating)
        localizationController->stop();
    if (locating || wasLiveLocating)
        pushToJS ("onLocalizationStopped");

    if (measurementManager == nullptr)
    {
        log (WizardDebugLogger::error, utf8 ("WebWizard: recordGeoPosition \xe2\x80\x94 MeasurementManager not available"));
        return;
    }
    const auto& table = wizardState.speakerTable;
    if (! tableFlag (table.enabled, parked))
    {
        log (WizardDebugLogger::error, utf8 ("WebWizard: recordGeoPosition \xe2\x80\x94 parked channel ") + juce::String (parked)
                                           + " is out of range or not enabled");
        pushSweepProcessing ({});
        return;
    }
    // The same state the commit reads: a row rolled back off the offset is refused here too.
    // The commit blocks a row whenever the canonical reference is the Left nearfield and the
    // offset is not applied, also once the live mode was cleared (a loopback switched off
    // again, the Left capture or speaker removed): such a row is refused before its sweep.
    double canonicalReference = 0.0;
    juce::String canonicalMode;
    const bool commitWouldBlock = isTwoDevicePair() && ! timing.useLoopback && ! timing.crossSessionOffsetApplied
                                  && readTimingReference (canonicalReference, canonicalMode) && canonicalMode == "nearfield_left";
    if ((leftNearfieldTimingRefInUse() || commitWouldBlock) && ! timing.crossSessionOffsetApplied)
    {
        const int left = requiredLeftChannel();
        if (left >= 0 && left != parked)
        {
            log (WizardDebugLogger::info, utf8 ("WebWizard: geo record refused \xe2\x80\x94 Left timing reference (ch ") + juce::String (left)
                                              + ") must be measured first on this two-device resume (parked=" + juce::String (parked) + ")");
            pushToJS ("onTimingRefLeftFirstRequired", utf8 (leftFirstText));
            pushSweepProcessing ({});
            return;
        }
        if (left < 0 && commitWouldBlock)
        {
            log (WizardDebugLogger::info, utf8 ("WebWizard: geo record refused \xe2\x80\x94 the Left timing reference must be measured first on this "
                                                "two-device resume and no Left speaker is known (parked=") + juce::String (parked) + ")");
            pushToJS ("onTimingRefLeftFirstRequired", utf8 (leftUnknownText));
            pushSweepProcessing ({});
            return;
        }
    }

    geoCapture.geoPlays.clear();
    geoCapture.geoPlayIsSub.clear();
    appendGeoPlay (parked);
    for (int ch = 0; ch < table.rows(); ++ch)
        if (ch != parked && table.enabled[(size_t) ch])
            appendGeoPlay (ch);

    if (wizardState.micInputChannel < 0)
    {
        log (WizardDebugLogger::error, utf8 ("WebWizard: recordGeoPosition \xe2\x80\x94 no microphone input channel selected"));
        pushSweepProcessing ({});
        return;
    }
    measurementManager->setInputChannel (wizardState.micInputChannel);
    snapshotGeoRowForRemeasure (parked);

    for (size_t i = 0; i < geoCapture.geoScratch.size(); ++i)
        geoCapture.geoLaneMarks[i] = geoCapture.geoScratch[i].fractions.size();
    startOffset.running = false;
    geoCapture.geoRowInProgress = true;
    recovery.noMicSignalPending = false;
    latchSessionRateAtFirstCapture();
    captureOsInputLevel();

    ++geoCapture.geoRowSerial;
    geoCapture.geoParkedChannel = parked;
    geoCapture.geoStandoffMm = standoffMm;
    geoCapture.geoPlayIndex = 0;
    geoCapture.geoProgressHighWater = 0.0;
    geometry->play().rowArrivals.clear(); // kept after the last row's end until now

    geoCapture.geoCrossLimitDb = ! std::isfinite (limitDb) ? geoDefaultCrossLimitDb : limitDb < 0.0f ? 0.0f : std::min (limitDb, geoCrossLimitMaxDb);
    const float startTrim = std::min (std::max (geoCapture.geoCrossLimitDb, 0.0f), geoStartTrimMaxDb);
    const auto slots = (size_t) table.rows();
    geoCapture.geoPlayTrimDb.assign (slots, startTrim);
    geoCapture.geoSuggestedTrimDb.assign (slots, std::numeric_limits<float>::quiet_NaN());

    const float ceiling = geoTrimCeilingDb (c.headroomGain, geoCapture.geoCrossLimitDb);
    int seeded = 0;
    if (seed && geoCapture.geoLastRowParkedChannel == parked)
    {
        const auto count = std::min (slots, geoCapture.geoLastRowSuggestedTrimDb.size());
        for (size_t i = 0; i < count; ++i)
        {
            const float v = geoCapture.geoLastRowSuggestedTrimDb[i];
            if ((int) i == parked || ! std::isfinite (v))
                continue;
            geoCapture.geoPlayTrimDb[i] = v < startTrim ? startTrim : std::min (v, ceiling);
            ++seeded;
        }
    }

    log (WizardDebugLogger::info, "WebWizard: GEO row start parked=" + juce::String (parked)
                                      + (tableFlag (table.isSub, parked) ? " (sub)" : " (full-range)") + " standoff="
                                      + juce::String (standoffMm, 1) + "mm plays=" + juce::String (geoCapture.geoPlays.size())
                                      + " cross_limit=+" + juce::String (geoCapture.geoCrossLimitDb, 1) + "dB (upper +"
                                      + juce::String (ceiling, 1) + "dB)"
                                      + (seeded > 0 ? " seeded_from_last_row=" + juce::String (seeded) : juce::String()));
    if (geoCapture.geoCrossLimitDb == 0.0f)
        log (WizardDebugLogger::info, "WebWizard: GEO row parked=" + juce::String (parked)
                                          + " auto-gain limit 0: far speakers play at the user's level, no level probe");

    parts->liveLocate->run().pingArmed = false; // the row's own ping, below
    const bool pingArmed = placeLoopbackMarkerAtCaptureStart (true) >= 0;
    parts->liveLocate->run().pingArmed = pingArmed;
    if (! pingArmed)
        log (WizardDebugLogger::info, "WebWizard: GEO row - no loopback ping for this park; the marker could not be armed (the engine is not prepared for the current rate, or one is still in flight). The row is recorded exactly as it is today and live locate falls back to the session-wide loopback reference for it.");

    startGeoChannelCapture();
}
} // namespace RezovErizo::Wizard
