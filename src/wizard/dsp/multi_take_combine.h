#pragma once

#include "wizard/dsp/multi_take_processor.h"
#include "wizard/dsp/take_analysis.h"
#include "wizard/dsp/take_lanes.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace RezovErizo::Wizard
{

class WizardDebugLogger;

// One capture made of a channel's takes, and how far it can be trusted. Capture
// processing keeps one per set and asks for more takes while it is not certified or
// suggests escalation. The integrity records are declared last so that they are
// released first.
struct MultiTakeCombineResult
{
    std::vector<float> samples;      // the combined capture, on take 0's timeline
    std::vector<int> combineSet;     // takes that went into it, ascending
    std::string mode;                // "single", "percell", "freqmedian", "fallback_ambient", "fallback_take0"
    bool certified = false;          // "percell" without a digitally silent member
    bool reanchorFailed = false;     // take 0 had no valid lag to the take the output was built on
    std::int32_t holes = 0, excisedCells = 0;
    std::vector<std::int32_t> excisedPerTake;
    std::int32_t excisedLf = 0, excisedMf = 0, excisedHf = 0, excisedLargestCluster = 0, singleTakeCells = 0;
    std::uint64_t maskHash = 0;
    std::string estimator;           // "va", "vb" or empty when no median was taken
    bool silenceInvalid = false;     // a member of combineSet is digitally silent
    std::vector<int> silenceZeroTakes;
    bool escalateSuggested = false;
    std::vector<double> laneFeedLf, laneFeedMid, laneFeedHf; // fed to the lanes by this call
    std::int32_t projSkipUnsupported = 0, projSkipGap = 0, projSkipLundeby = 0, projSkipAnchorWindow = 0;
    std::int32_t pairsLanesPooled = 0, pairsLanesConsulted = 0;
    std::vector<MultiTakeProcessor::CaptureIntegrity> integrities; // filled by the capture set
};

// The frames of one lane band: the power-of-two frame length nearest to
// sampleRate * ratio / 48000, half-overlapping, and the band's edges.
struct LaneBand
{
    int frameLength = 0;
    int hop = 1;
    double lowHz = 0.0, highHz = 0.0;
};

// The three lane bands (LF, MID, HF) of a rate and a played band (edges <= 0: 18 Hz and
// 0.41 * rate).
std::array<LaneBand, 3> laneBandsFor (int sampleRate, double bandLowHz, double bandHighHz);

// The start-silence frames a lane band is fed from: (startSilence - N) / hop + 1, at
// least 1 and at most (length - N) / hop; 0 when the take holds fewer than three frames.
int laneFeedFrameCount (int length, int startSilenceSamples, const LaneBand& band);

// A set of mutually consistent takes (ascending) and 10 log10 of their mean linear
// start-silence floor.
struct TakeClique
{
    std::vector<int> members;
    double meanFloorDb = 0.0;

    int size() const { return static_cast<int> (members.size()); }
};

// The clique to combine among every subset of two or more of the n takes whose pairs
// (n x n row-major verdicts, i < j filled) are all consistent: the best (largest, then
// lexicographically first), unless some are more than 6 dB quieter than it; then the
// best of those (largest, then quietest, then lexicographically first). False when no
// pair is consistent. The search is exhaustive (2^n subsets), so above
// cliqueSearchTakeLimit takes it is not run and the answer is false.
inline constexpr int cliqueSearchTakeLimit = 20;
bool chooseTakeClique (int n, const std::vector<TakePairVerdict>& pairs, const std::vector<double>& linearFloors,
                       TakeClique& chosen);

// Combines the takes of one set (n >= 1, all of take 0's length) into the result: marks
// digitally silent start silences, feeds the lanes with the newest pair (even n, when
// feedLanes), analyses every pair, measures the start-silence floors, combines the
// quietest largest clique of consistent takes cell by cell (certified), or else the
// frequency median of the quiet takes or the quietest take alone. Logs at level 2,
// channel 0, when a logger is given. Runs on the caller's thread (the DSP job); the
// history and the lanes must not be used elsewhere meanwhile.
void combineMultiTakeSet (MultiTakeCombineResult& result, const std::vector<std::vector<double>>& takes, int sampleRate,
                          int startSilenceSamples, WizardDebugLogger* logger, ClusterBarHistory* clusterBarHistory,
                          double bandLowHz, double bandHighHz, TakeLaneSet* lanes, bool subPlay, bool feedLanes);

} // namespace RezovErizo::Wizard
