#pragma once

#include "wizard/capture_processing/recording_analysis.h"
#include "wizard/dsp/multi_take_combine.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <vector>

namespace RezovErizo::Wizard
{
/** One clock fit of a capture's stream pair, as the multi-take set keeps it per aligned
    capture; also known as CaptureClockRecord. Its fitSpreads hold the row floor sigma0,
    the row span S (frames per unit of ratio) and the ratio uncertainty sigmaR; its
    cutGeometry the two cut models: c0 and k1 about r, k2 about r2, their uncertainty
    sigmaC and a disagreement sigma (NaN when not set). */
using CaptureClockRecord = MultiTakeProcessor::CaptureIntegrity;

namespace ClockRecordSlots
{
enum Spread : std::size_t
{
    rowFloor = 0,
    rowSpan = 1,
    ratioSigma = 2,
};
enum Cut : std::size_t
{
    c0 = 0,
    k1 = 1,
    k2 = 2,
    r2 = 3,
    sigmaC = 4,
    disagreeSigma = 5,
};
} // namespace ClockRecordSlots

/** What the channel capture record takes from its channel rather than from the combine. */
struct CaptureRecordHeader
{
    int position_stable_id = -1;
    int parked_channel = -1;
    int slot = -1;
    int out_ch = -1;
    bool is_sub = false;
    int takes_captured = 0;
    bool driftPresent = false;
    double driftPpm = 0.0;
    std::vector<const char*> escalationReasons;
    const char* refusalClassText = nullptr; // null: no refusal was evaluated
};

/** "OK", "DEAD", "UNRELIABLE" or "UNTESTABLE" (also for any unknown class). */
const char* refusalClassName (int refusalClass) noexcept;

/** Adds the refusal keys of an analysis object in their fixed order; nothing for null. */
void appendRefusalFields (juce::DynamicObject* object, const ArrivalRefusal& refusal);

/** The analysis object of a saved recording: out_ch, arrival, SNR, clipping, the rounded
    rate, the band peak when finite and the refusal keys when a refusal was evaluated. */
juce::var buildRecordingAnalysisObject (int channel, const RecordingAnalysis& analysis, int roundedRate);

/** The channel capture record (a new object each call, keys in their fixed order). */
juce::var buildChannelCaptureRecord (const MultiTakeCombineResult& combine, const CaptureRecordHeader& header);

/** One "clock_map" entry of a capture's clock fit. */
juce::var buildClockMapEntry (const CaptureClockRecord& clock);

/** Peak thumbnail of channel 0: min(length, bins) ints 0..1000, each the largest |x| of its
    slice times 1000, rounded half to even; empty without channel or samples. */
juce::var makePeakThumbnail (const juce::AudioBuffer<float>& buffer, int bins);
} // namespace RezovErizo::Wizard
