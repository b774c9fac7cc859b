#pragma once

#include "wizard/audio/capture/measurement_manager.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace RezovErizo::Wizard
{
/** What the page controller holds of the nearfield row's current play besides the row
    itself: its sweep, its level control, what its saves gathered for the row's end, and
    the combined take the multi-take commit hands the save. Message thread only (the DSP
    jobs get copies). */
struct GeoPlayState
{
    GeoSweepSpec sweepPlan { 0, 5000.0, 24000.0 }; // also known as geoSweepPlan
    int sweepRateHz = 0;
    bool sweepIsSub = false;
    double sweepTopHz = 0.0;
    float outputGain = 1.0f; // linear, at most 1

    // Level control of the play (the parked play only knows the clip rules).
    bool trimSettled = false;
    int trimSweepCount = 0;
    bool trimForced = false;
    float trimBestDb = 0.0f;
    float trimBestErrorDb = 0.0f;
    int clipRun = 0;
    float playPeak = 0.0f; // linear peak of the play's latest completed capture
    int startOffsetLevelStep = 0;

    // What the row's saves gathered; emptied at the row's end (the arrivals at the next start).
    juce::var rowEnvelope;
    juce::Array<juce::var> playEnvelopes;
    juce::Array<juce::var> rowArrivals;
    juce::StringArray rowCaptureNames;

    juce::AudioBuffer<float> combinedTakeBuffer; // the committed combination the save writes
    std::int64_t combinedStreamStart = -1;       // where the play's first capture began on the stream
    int leftFiducialGeneration = 0;              // grows with each Left fiducial a commit sets

    /** The level control back to a play's start with its start trim. */
    void startPlay (float startTrimDb, bool settled)
    {
        trimSettled = settled;
        trimSweepCount = 0;
        trimForced = false;
        trimBestDb = startTrimDb;
        trimBestErrorDb = 0.0f;
        clipRun = 0;
        playPeak = 0.0f;
    }
};
} // namespace RezovErizo::Wizard
