#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <utility>
#include <vector>
#include <limits>

namespace RezovErizo::Wizard
{
/** The run state of live microphone localization that its start, its reset and the poll's
    duties share (also known as LiveLocateRunState). LiveLocalization owns it, one per page
    controller; its reset returns every field to its default.

    Threads: the message thread only. */
struct LiveLocateRun
{
    // The run's start waits for its loopback start marker.
    bool liveLocalizationActive = false; // waitingForStartMarker
    int startMarkerTicks = 0;            // startMarkerTicksWaited
    int startMarkerTickBudget = 1;       // startMarkerWaitTicks, ticks at 30 per second
    bool startMarkerPhaseDone = false;   // startAnchorDecided
    juce::var pendingStart;              // pendingStartRequest: the effective request that waits
    double pingStart = 0.0;              // startMarkerOffset, samples
    bool pingStartValid = false;         // startMarkerReturned

    // Weak signal: ticks without a new position estimate.
    int weakTicks = 0;      // noFixTicks
    int weakTickLimit = 60; // weakSignalTickLimit
    bool weakReported = false; // weakSignalSent

    // Loopback marker tracking (stream samples).
    bool markerTrackingEnabled = false; // markerTrackerArmed
    bool pingArmed = false;             // markerTrackerInFlight
    std::int64_t nextPing = 0;          // markerTrackerNextDue
    std::int64_t pingDeadline = 0;      // markerTrackerDeadline
    std::int64_t pingInterval = 0;      // markerTrackerPeriodSamples
    std::int64_t pingWindow = 0;        // markerTrackerWindowSamples
    int missCount = 0;                  // markerTrackerMisses
    int missBudget = 1;                 // markerTrackerMissLimit
    bool missReported = false;          // markerTrackerDropLogged
    double markerBaseline = 0.0; // set by the run's start; dropped with the marker

    // Device-clock sync reads.
    bool clockSyncEnabled = false; // syncPointArmed
    double nextClockDueMs = 0.0;   // syncPointNextDueMs
    double clockIntervalMs = 0.0;  // syncPointPeriodMs
    double fastestReadSeconds = std::numeric_limits<double>::infinity(); // no read yet
    double driftBoundPpm = 0.0;
    double streamRate = 0.0;
    double toleranceSamples = 0.0; // syncPointGateSlack
    int referenceEpoch = 0;        // syncPointEpoch
    double baseOffset = 0.0;       // syncPointOffsetRef, frames
    bool steppedReported = false;
    bool reopenedReported = false;
    bool silentReported = false;

    /** Forgets the clock-sync run and its once-per-run flags. */
    void resetClockSync()
    {
        clockSyncEnabled = false;
        nextClockDueMs = clockIntervalMs = 0.0;
        fastestReadSeconds = std::numeric_limits<double>::infinity();
        driftBoundPpm = streamRate = toleranceSamples = baseOffset = 0.0;
        referenceEpoch = 0;
        steppedReported = reopenedReported = silentReported = false;
    }
};
using LiveLocateRunState = LiveLocateRun;

/** The newest geometry row (in recording order) whose "parkedChannel" is channel; null when none. */
const juce::var* findNewestGeoRowForChannel (const juce::Array<juce::var>& geoRows, int channel);

/** Fills rowPings with each slot's park-time loopback ping (the newest row of its channel,
    a finite number in 0..fs/2), NaN where there is none; returns how many slots have one. */
int collectRowPings (const juce::Array<int>& slotChannels, const juce::Array<juce::var>& geoRows,
                     std::vector<double>& rowPings, double fs);

/** A period of periodSamples less its guard of max (22, 10 %), never below 0. */
std::int64_t usableSamples (std::int64_t periodSamples);

/** Seconds until the first fix of a run with that period: the settle passes of 40 ms and the period. */
double firstFixSeconds (std::int64_t periodSamples, double fs);

/** Ticks without a fix before the page is told the signal is weak: 60, more for a longer period. */
int scaledWeakSignalTicks (int periodOrder, double fs);

/** An object with the properties in the order given. */
juce::var makeVarObject (std::initializer_list<std::pair<const char*, juce::var>> properties);
} // namespace RezovErizo::Wizard
