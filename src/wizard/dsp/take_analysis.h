#pragma once

#include "wizard/dsp/cell_clusters.h"
#include "wizard/dsp/impulse_decay_analysis.h"
#include "wizard/dsp/take_lanes.h"
#include "wizard/dsp/take_pair_verdict.h"

#include <cstddef>
#include <vector>

namespace RezovErizo::Wizard
{

// The session's start-silence residual statistics, from which the take analysis derives
// its bars: one fraction and one run per combine that analysed its newest pair, at most
// 64 entries. Owned by the controller, which saves the length when a position's
// recording starts and cuts back to it when the sweep is aborted; the take analysis
// appends on the DSP worker, and the controller never changes it while a DSP job runs.
struct ClusterBarHistory
{
    static constexpr std::size_t maxEntries = 64;

    std::vector<double> fractions;
    std::vector<double> runs;
    std::size_t savedLength = 0;
};

// Whether take B (n samples, on take A's nominal timeline) recorded what take A did,
// into the verdict: a dead start silence ("silzero"), no clear correlation peak ("ncc"),
// a time-frequency patch that differs beyond what the start silence allows ("cluster"),
// start-silence floors more than 6 dB apart ("silence"), or more above-floor events in
// the difference of the start silences than the session's history allows ("silres").
// The history (when given) gains this pair's entry only when it is the newest pair; the
// take lanes (when given) lend their noise floors; the decay analysis (when given and
// not yet analysed) is filled from take A's response. Runs on the caller's thread.
void analyzeTakePair (TakePairVerdict& verdict, const double* takeA, const double* takeB, int n, int sampleRate,
                      int startSilenceSamples, double bandLowHz, double bandHighHz, ClusterBarHistory* history,
                      bool isNewestPair, const TakeLaneSet* lanes, BandDecayAnalysis* decay);

// Where a resolution's clusters sit: its band, window and bins, and the frames of the
// start silence that precede the clustered signal frames.
struct ClusterContext
{
    int band = 0;
    int windowSamples = 0;
    int firstBin = 0;
    int sampleRate = 0;
    int silenceFrames = 0;
    int hop = 1;
};

// Appends a FlaggedCluster for every cluster scoring above the bar with more than 5
// cells, counting it and its score into the verdict; returns how many it appended.
int recordFlaggedClusters (TakePairVerdict& verdict, const std::vector<CellCluster>& clusters,
                           const std::vector<CellClusterBox>& boxes, bool onRidge, double bar, const ClusterContext& context);

} // namespace RezovErizo::Wizard
