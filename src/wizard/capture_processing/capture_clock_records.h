#pragma once

#include "wizard/clock/stream_map_source.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
/** One clock fit of a capture's stream pair, as a capture record's "clock_map" entry holds
    it. Numbers that were not measured are NaN, ratios 1.0, texts empty. A plain value. */
struct CaptureClockRecord
{
    static constexpr double unknown = std::numeric_limits<double>::quiet_NaN();

    bool valid = false;
    juce::String epochKey, method, ratioMethod, rSource, cutSource, cutSlopeSource;
    double r = 1.0;
    double offsetFrames = unknown;
    double residualFrames = unknown;
    double acousticRatio = 1.0;
    double clockRatio = 1.0;
    double ratioUsed = 1.0;
    double sigmaAFrames = unknown; // offset uncertainty
    bool acousticValid = false;
    bool stepTestRan = false;
    int n = 0;
    int qualityIn = -1, qualityOut = -1; // 1: the device's hardware clock, 0: arrival times, -1: unknown
    int steps = 0;
    int periodIn = 0, periodOut = 0;
    int takes = 0;
    std::int64_t xrunsIn = 0, xrunsOut = 0;
    bool xrunsOutKnown = false;
    std::int64_t discontinuitiesIn = 0, framesDiscardedIn = 0, truncatedFrames = 0, headTruncatedFrames = 0;
    int droppedStepEvents = 0;
    std::vector<int> excludedTakes;
    double sigmaRowFrames = unknown; // the row floor
    double rowSpanFrames = 0.0;
    double sigmaR = unknown;
    double cutDisagreeSigma = unknown;
};

/** The verdict on whether a position's captures were aligned on one verified clock. */
struct AlignmentVerdict
{
    bool aligned = false;
    juce::String reason;
    double rowSigma = CaptureClockRecord::unknown;
};

/** What the device layer tells about the session's streams when a completion builds its
    arrivals object. Read on the message thread by the controller. */
struct ClockRecordInputs
{
    // The anchor the controller's timer stored for a stream generation (0: none).
    int anchorGeneration = 0;
    juce::String anchorOffsetClass;
    bool anchorOffsetValid = false;
    double anchorOffsetFrames = 0.0;
    // The master callback's stream generation; none without a callback.
    std::optional<int> currentGeneration;

    // The live anchor of the streams as they run now.
    bool liveOk = false;
    int liveGeneration = 0;
    double liveOffsetFrames = 0.0;
    juce::String liveMethod;

    bool pair = false; // a two-device pair is open

    // The clock verdict of the current epoch.
    std::optional<PairClockFit> clockFit;
    int clockSteps = 0;
    StreamCounters counters;
};

/** "offset_class", "stream_offset_frames" and, on a pair, "clock_map", in this order.
    twoStream: the selection captures input and output as two streams. */
void appendClockRecordFields (juce::DynamicObject& object, const ClockRecordInputs& inputs, bool twoStream);

/** The "clock_map" entries of the capture records that carry takes the combine used:
    each capture's first entry when it admitted a take, a later one only when one of its
    admitted takes is in the record's "used" list. */
std::vector<CaptureClockRecord> collectUsedClockMapEntries (const juce::var* captureRecords, int count);

/** A clock record rebuilt from one "clock_map" entry; missing or ill-typed keys read as
    the defaults. */
CaptureClockRecord clockRecordFromEntry (const juce::var& entry);

/** Judges the entries, writes "aligned_clock" and "aligned_reason" to the arrivals object
    and, when its "clock_map" is an object, the cut fields there. */
void appendAlignmentVerdict (AlignmentVerdict& out, juce::DynamicObject& object, const std::vector<CaptureClockRecord>& entries);

/** The two-sided normal quantile of probability 1e-9: the largest cut disagreement that
    passes. */
inline constexpr double cutDisagreeLimitSigma = 6.109410204869398;
} // namespace RezovErizo::Wizard
