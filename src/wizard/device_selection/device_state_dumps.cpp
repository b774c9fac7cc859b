/*
 * Builds the two snapshots a device report carries, as JSON-style objects. The activity dump joins
 * what the host reports about captures with the session devices' state, while the stream dump
 * joins the master callback's counters with the loss record the caller passes in. Each dump fills
 * a fresh object and returns it, keeping nothing in members, so a caller gets the values of that
 * moment. Where a value could not be measured, the dumps write a void value, -1 or a different key
 * instead of a plausible zero.
 */
#include "wizard/device_selection/device_state_telemetry.h"

#include "wizard/audio/devices/wizard_audio_device_manager.h"
#include "wizard/device_selection/session_devices.h"

namespace RezovErizo::Wizard
{
// The two dumps device reports carry: what the wizard was doing (activity) and what the
// audio stream was doing (stream). Message thread; built before anything is stopped.

namespace
{
juce::var newObject()
{
    // The var holds a counted reference to the object, so raw pointers taken with getDynamicObject
    // stay valid only while a var still holds it.
    return juce::var (new juce::DynamicObject());
}
} // namespace

juce::var DeviceStateTelemetry::activityDump() const
{
    auto dump = newObject();
    auto* o = dump.getDynamicObject();
    const auto activity = host.activity();
    const auto& device = sessionDevices.state();
    const bool geoInFlight = activity.geoRowInFlight;
    // A nearfield row counts as a capture too, so this flag can be true while activity.listening
    // is false.
    const bool captureInFlight = activity.listening || geoInFlight;
    o->setProperty ("page", host.currentPage());
    o->setProperty ("capture_in_flight", captureInFlight);
    o->setProperty ("geo_row_in_flight", geoInFlight);
    o->setProperty ("live_locate_running", activity.liveLocateRunning);
    o->setProperty ("released_for_rate_panel", device.releasedForRatePanel);
    // The release's cause is not recorded yet: a release is reported as one without a panel.
    o->setProperty ("release_cause", device.releasedForRatePanel ? "released for a panel (none launched)" : "none");
    o->setProperty ("vasq_flow_active", device.vasqFlowEntered);
    const int sessionHz = host.sessionRateHz();
    // True once anything has been recorded or is being recorded; it decides below whether the rate
    // can be credited to captures.
    const bool captures = activity.positions > 0 || captureInFlight || activity.geoRecordings > 0;
    o->setProperty ("session_hz", sessionHz);
    // With sessionHz 48000, a latched rate of 48000 and three positions this gives "captures". The
    // same rates with nothing recorded or running give "resume", as does a session rate that
    // differs from the latched one. Below 1 there is no rate, hence "none".
    o->setProperty ("session_rate_source", sessionHz < 1 ? "none"
                                           : (captures && sessionHz == device.sessionSampleRateHz) ? "captures"
                                                                                                   : "resume");
    o->setProperty ("resume_mode", host.resumeMode());
    o->setProperty ("positions", activity.positions);
    o->setProperty ("geo_recordings", activity.geoRecordings);
    o->setProperty ("measurement_session_active", devices.measurementSessionActive);
    o->setProperty ("ms_since_page_change", -1.0); // page changes are not stamped on this clock yet
    o->setProperty ("window_active", juce::Process::isForegroundProcess());
    return dump;
}

juce::var DeviceStateTelemetry::streamDump (const DeviceLossRecord& facts)
{
    auto dump = newObject();
    auto* o = dump.getDynamicObject();
    auto& callback = devices.getMasterCallback();
    o->setProperty ("epoch", (int) callback.streamEpoch());
    const auto frames = (juce::int64) callback.streamPosition();
    // 480000 frames at 48000 Hz give age_s 10. Without a positive rate the division is impossible,
    // so the raw frame count goes out under another key, and a reader must check which of the two
    // is present.
    if (facts.mainDeviceRate > 0.0)
        o->setProperty ("age_s", (double) frames / facts.mainDeviceRate);
    else
        o->setProperty ("age_samples", frames);
    // Zero or less means no callback time is available and yields a void value below; subtracting
    // it would report a huge gap. The stamp must be on the same wall clock as currentTimeMillis
    // for the difference to mean anything.
    const auto last = callback.lastCallbackMs();
    o->setProperty ("ms_since_last_callback", last > 0 ? juce::var ((juce::int64) (juce::Time::currentTimeMillis() - last)) : juce::var());
    auto stats = newObject();
    stats.getDynamicObject()->setProperty ("total", (juce::int64) callback.callbackCount());
    stats.getDynamicObject()->setProperty ("idle", (juce::int64) callback.idleBlocks());
    stats.getDynamicObject()->setProperty ("monitor", (juce::int64) callback.monitorBlocks());
    stats.getDynamicObject()->setProperty ("measurement", (juce::int64) callback.measurementBlocks());
    stats.getDynamicObject()->setProperty ("mode", (int) callback.getMode());
    o->setProperty ("callback_stats", stats);
    // The loss record keeps no xrun counts: not read.
    o->setProperty ("xruns", facts.noDevice ? juce::var() : juce::var (-1));
    // The order matters: noDevice wins over outputMoved, so a loss with both set reports "none".
    o->setProperty ("describes", facts.noDevice ? "none" : facts.outputMoved ? "interim_default" : "selection");
    // A negative closeMs stands for no measurement and becomes void, while 0 is kept as a real
    // duration.
    o->setProperty ("close_blocked_ms", facts.closeMs >= 0.0 ? juce::var (facts.closeMs) : juce::var());
    // The capture object exists only for a pair; for a single device the key is absent, not empty.
    if (facts.pair)
    {
        auto captureSide = newObject();
        auto* c = captureSide.getDynamicObject();
        c->setProperty ("playing", facts.secondPlaying);
        c->setProperty ("last_error", facts.secondError.substring (0, 256));
        c->setProperty ("key_is_current", facts.inputIdMatches);
        c->setProperty ("listed", facts.inputListed);
        c->setProperty ("xruns", -1);
        o->setProperty ("capture", captureSide);
    }
    return dump;
}
} // namespace RezovErizo::Wizard
