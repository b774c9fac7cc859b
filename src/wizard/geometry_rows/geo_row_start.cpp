/*
 * Takes the page's arguments through a chain of refusals and, when none applies, sets up one
 * nearfield row and launches its first play. The refusals come first, so a refused start neither
 * raises the row's serial nor marks a row in progress. Past them, the code fills the state it
 * shares with GeoRowCapture: lane marks, serial, parked speaker and starting trims, beside the
 * play order built just before. The closing startPlay call works from that state, so it has to
 * come last.
 */
#include "wizard/geometry_rows/geo_row_start.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/capture_processing/geo_level_gate.h"
#include "wizard/capture_flow/capture_guards.h"
#include "wizard/geometry_rows/geo_row_capture.h"
#include "wizard/geometry_rows/geometry_rows.h"
#include "wizard/listening/listening_capture_state.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/start_offset_state.h"
#include "wizard/shell/wizard_neighbours.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
constexpr float geoCrossLimitMaxDb = 24.0f;
constexpr float geoDefaultCrossLimitDb = 6.0f;
constexpr float geoStartTrimMaxDb = 3.0f;

const char* const leftFirstText = "Measure your Left speaker first \xe2\x80\x94 it sets this session's timing reference.";
const char* const leftUnknownText = "Couldn't identify your Left speaker from the channel names. Rename your front-left channel to \"Left\" or \"L\" in the speaker configuration, then measure it first \xe2\x80\x94 it sets this session's timing reference.";

// The texts hold an em dash as raw UTF-8 bytes, which juce::String's plain char constructor does
// not decode; a literal with such bytes has to pass through here.
juce::String utf8 (const char* text)
{
    return juce::String::fromUTF8 (text);
}

// Booleans and strings do not count, so a limit sent as either becomes NaN in start() and then the
// 6 dB default.
bool isNumber (const juce::var& value)
{
    return value.isDouble() || value.isInt() || value.isInt64();
}
} // namespace

GeoRowStart::GeoRowStart (Host& hostToUse, CaptureGuards& guardsToUse, GeoRowCapture& rowCaptureToUse, GeometryRows& geometryToUse,
                          const WizardState& wizardStateToUse, const ListeningCaptureState& captureToUse, const TimingState& timingToUse,
                          StartOffsetState& startOffsetToUse)
    : host (hostToUse),
      guards (guardsToUse),
      rowCapture (rowCaptureToUse),
      row (rowCaptureToUse.state()),
      geometry (geometryToUse),
      wizardState (wizardStateToUse),
      capture (captureToUse),
      timing (timingToUse),
      startOffset (startOffsetToUse)
{
}

void GeoRowStart::nativeRecordGeoPosition (const juce::Array<juce::var>& args, juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    // start() returns early on a refusal, so completing here answers the page on every path.
    start (args);
    completion (juce::var());
}

void GeoRowStart::appendPlay (int channel)
{
    // The two lists are parallel: entry i of both describes the same play, so they are only
    // extended together.
    row.geoPlays.add (channel);
    row.geoPlayIsSub.add (WizardState::SpeakerTable::flagAt (wizardState.speakerTable.isSub, channel));
}

bool GeoRowStart::refuseBeforeLeft (int parked)
{
    // Left is owed first only against a Left nearfield reference kept from before this session
    // (a resumed or forked measurement's, or this session's own kept across a reopen of the
    // device): until Left is measured again and the offset to it applied, the commit blocks
    // every other row after its sweep, so such a row is refused before it. A session timed
    // by its own Left row keeps no such record: once Left is measured the other rows follow
    // in any order (no offset could ever be applied there, so refusing them would hold the
    // row list for good).
    double canonicalReference = 0.0;
    juce::String canonicalMode;
    // The mode is compared last because readTimingReference fills it; the && order guarantees it
    // was read first.
    const bool commitWouldBlock = host.twoDevicePair() && ! timing.useLoopback && ! timing.crossSessionOffsetApplied
                                  && host.readTimingReference (canonicalReference, canonicalMode) && canonicalMode == "nearfield_left";
    if (! commitWouldBlock)
        return false;

    const int left = guards.requiredLeftChannel();
    // Parking at Left itself passes, since that row is the one owed. With Left on channel 0,
    // parked 0 goes on and parked 2 is refused.
    if (left >= 0 && left != parked)
    {
        host.log (WizardDebugLogger::info, utf8 ("WebWizard: geo record refused \xe2\x80\x94 Left timing reference (ch ") + juce::String (left)
                                               + ") must be measured first on this two-device resume (parked=" + juce::String (parked) + ")");
        host.pushToPage ("onTimingRefLeftFirstRequired", utf8 (leftFirstText));
        host.pushSweepProcessing ({});
        return true;
    }
    // With no Left known, every parked channel is refused, because none can be recognised as the
    // one owed.
    if (left < 0)
    {
        host.log (WizardDebugLogger::info, utf8 ("WebWizard: geo record refused \xe2\x80\x94 the Left timing reference must be measured first on this "
                                                 "two-device resume and no Left speaker is known (parked=") + juce::String (parked) + ")");
        host.pushToPage ("onTimingRefLeftFirstRequired", utf8 (leftUnknownText));
        host.pushSweepProcessing ({});
        return true;
    }
    return false;
}

int GeoRowStart::setStartingTrims (float limitDb, bool seed, int parked)
{
    // NaN or infinity gives 6 dB, a negative limit gives 0 and 30 gives 24, so the stored limit
    // stays within 0 to 24 dB.
    row.geoCrossLimitDb = ! std::isfinite (limitDb) ? geoDefaultCrossLimitDb : limitDb < 0.0f ? 0.0f : std::min (limitDb, geoCrossLimitMaxDb);
    // The start never exceeds the limit: a limit of 6 starts at 3 dB, a limit of 2 at 2 dB and a
    // limit of 0 at 0 dB.
    const float startTrim = std::min (std::max (row.geoCrossLimitDb, 0.0f), geoStartTrimMaxDb);
    const auto slots = (size_t) wizardState.speakerTable.rows();
    // Both lists are indexed by output channel, not by play order. NaN marks a channel without a
    // suggestion yet.
    row.geoPlayTrimDb.assign (slots, startTrim);
    row.geoSuggestedTrimDb.assign (slots, std::numeric_limits<float>::quiet_NaN());

    // Suggestions hold only for the position they were measured at, so a row parked elsewhere
    // keeps the plain starting trims.
    if (! seed || row.geoLastRowParkedChannel != parked)
        return 0;
    const float ceiling = geoTrimCeilingDb (capture.headroomGain, row.geoCrossLimitDb);
    int seeded = 0;
    // The speaker table may have changed size since the last row; only channels present in both
    // lists are seeded.
    const auto count = std::min (slots, row.geoLastRowSuggestedTrimDb.size());
    for (size_t i = 0; i < count; ++i)
    {
        const float v = row.geoLastRowSuggestedTrimDb[i];
        if ((int) i == parked || ! std::isfinite (v))
            continue;
        // With a 3 dB start and a ceiling of, say, 10 dB, a suggestion of 1.5 becomes 3, 7 stays 7
        // and 12 becomes 10.
        row.geoPlayTrimDb[i] = v < startTrim ? startTrim : std::min (v, ceiling);
        ++seeded;
    }
    return seeded;
}

void GeoRowStart::start (const juce::Array<juce::var>& args)
{
    // A missing channel becomes -1, which names no speaker and is left to the enabled check below.
    const int parked = args.size() > 0 && ! args[0].isVoid() ? (int) args[0] : -1;
    const double standoffMm = args.size() > 1 && ! args[1].isVoid() ? (double) args[1] : 0.0;
    const float limitDb = args.size() > 2 && isNumber (args[2]) ? (float) (double) args[2] : std::numeric_limits<float>::quiet_NaN();
    const bool seed = args.size() > 3 && (args[3].isBool() || args[3].isInt() || args[3].isDouble()) && (bool) args[3];

    host.endGeoTestSweep ("a nearfield row started");

    if (row.geoRowInProgress || capture.listeningChannelIndex >= 0)
    {
        host.log (WizardDebugLogger::error, utf8 ("WebWizard: recordGeoPosition ignored \xe2\x80\x94 a measurement is already in progress"));
        return;
    }
    if (guards.refuseWhileBusy ("recordGeoPosition"))
        return;
    if (guards.refuseIfDeviceUnusable ("recordGeoPosition"))
        return;

    // Stays behind the busy guards, since a DSP job may still be using the lanes.
    for (auto& lanes : row.geoLanes)
        clearTakeLanes (lanes);
    host.stopLiveLocating();

    if (! host.engineAvailable())
    {
        host.log (WizardDebugLogger::error, utf8 ("WebWizard: recordGeoPosition \xe2\x80\x94 MeasurementManager not available"));
        return;
    }
    const auto& table = wizardState.speakerTable;
    if (! WizardState::SpeakerTable::flagAt (table.enabled, parked))
    {
        host.log (WizardDebugLogger::error, utf8 ("WebWizard: recordGeoPosition \xe2\x80\x94 parked channel ") + juce::String (parked)
                                                + " is out of range or not enabled");
        host.pushSweepProcessing ({});
        return;
    }
    if (refuseBeforeLeft (parked))
        return;

    // The parked speaker leads and the rest follow in ascending order: parked 2 with channels 0 to
    // 3 enabled gives 2, 0, 1, 3.
    row.geoPlays.clear();
    row.geoPlayIsSub.clear();
    appendPlay (parked);
    for (int ch = 0; ch < table.rows(); ++ch)
        if (ch != parked && table.enabled[(size_t) ch])
            appendPlay (ch);

    if (wizardState.micInputChannel < 0)
    {
        host.log (WizardDebugLogger::error, utf8 ("WebWizard: recordGeoPosition \xe2\x80\x94 no microphone input channel selected"));
        host.pushSweepProcessing ({});
        return;
    }
    host.setEngineInputChannel (wizardState.micInputChannel);
    // Taken before the serial, parked channel and trims change, while they still describe the
    // previous row.
    host.snapshotRowForRemeasure (parked);

    // Notes each scratch lane's length before the row adds to it.
    for (size_t i = 0; i < row.geoScratch.size(); ++i)
        row.geoLaneMarks[i] = row.geoScratch[i].fractions.size();
    startOffset.running = false;
    // From here a second start is turned away by the check at the top.
    row.geoRowInProgress = true;
    host.clearNoMicSignalPending();
    guards.latchSessionRateAtFirstCapture();
    host.captureOsInputLevel();

    // Diagnostic records are looked up by this serial, so each row needs its own.
    ++row.geoRowSerial;
    row.geoParkedChannel = parked;
    row.geoStandoffMm = standoffMm;
    row.geoPlayIndex = 0;
    row.geoProgressHighWater = 0.0;
    geometry.play().rowArrivals.clear(); // kept after the last row's end until now

    // Must precede the ceiling below, which reads the limit stored by this call.
    const int seeded = setStartingTrims (limitDb, seed, parked);
    const float ceiling = geoTrimCeilingDb (capture.headroomGain, row.geoCrossLimitDb);
    host.log (WizardDebugLogger::info, "WebWizard: GEO row start parked=" + juce::String (parked)
                                           + (WizardState::SpeakerTable::flagAt (table.isSub, parked) ? " (sub)" : " (full-range)") + " standoff="
                                           + juce::String (standoffMm, 1) + "mm plays=" + juce::String (row.geoPlays.size())
                                           + " cross_limit=+" + juce::String (row.geoCrossLimitDb, 1) + "dB (upper +"
                                           + juce::String (ceiling, 1) + "dB)"
                                           + (seeded > 0 ? " seeded_from_last_row=" + juce::String (seeded) : juce::String()));
    // The exact comparison is sound because negative limits were clamped to a literal zero.
    if (row.geoCrossLimitDb == 0.0f)
        host.log (WizardDebugLogger::info, "WebWizard: GEO row parked=" + juce::String (parked)
                                               + " auto-gain limit 0: far speakers play at the user's level, no level probe");

    // A failed ping is only logged; the row goes ahead without it.
    if (! host.armRowPing())
        host.log (WizardDebugLogger::info, "WebWizard: GEO row - no loopback ping for this park; the marker could not be armed (the engine is not prepared for the current rate, or one is still in flight). The row is recorded exactly as it is today and live locate falls back to the session-wide loopback reference for it.");

    rowCapture.startPlay();
}
} // namespace RezovErizo::Wizard
