#pragma once

#include "wizard/dsp/take_pair_verdict.h"

#include <cstdint>
#include <string>
#include <vector>

namespace RezovErizo::Wizard
{

class WizardDebugLogger;

// What the per-cell excision removed. Counts after the start silence unless noted.
struct PerCellExcisionStats
{
    std::int32_t holes = 0;        // cells every take lost (refilled from all of them)
    std::int32_t excisedCells = 0; // cells at least one take lost
    std::vector<std::int32_t> excisedPerTake; // per take of the set, in set order
    std::int32_t excisedLf = 0;    // of those, in bins below the 400 Hz bin
    std::int32_t excisedMf = 0;    // from 400 Hz to below 2500 Hz
    std::int32_t excisedHf = 0;
    std::int32_t excisedLargestCluster = 0; // over all takes and frames
    std::int32_t singleTakeCells = 0;       // cells only one take still covers
    std::uint64_t maskHash = 0;             // 64-bit FNV-1a over every take's keep mask
    std::string estimator;                  // "va" (complex median) or "vb"
};

enum class TakeCombineMode
{
    frequencyMedian, // the uncertified fallback
    perCell,         // the certified excision
};

// What the multi-take combine hands the excision for one call; the referenced data
// must outlive it.
struct CellExcisionInputs
{
    const std::vector<std::vector<double>>* takes = nullptr;
    int length = 0; // take 0's length: every shift and correlation uses this many samples
    // The combine's n x n pair matrix (row-major, entries i < j filled), n = takes->size().
    const std::vector<TakePairVerdict>* pairs = nullptr;
    int correlationHalfWidth = 0;
    int sampleRate = 0;
    int startSilenceSamples = 0;
    double bandLowHz = 0.0;  // <= 0: from DC
    double bandHighHz = 0.0; // <= 0: up to Nyquist
    bool subPlay = false;    // subwoofer takes: complex median, no magnitude rescale
    WizardDebugLogger* logger = nullptr;
};

struct CellExcisionOutcome
{
    bool medianCompleted = false; // frequency-median mode
    PerCellExcisionStats stats;   // per-cell mode
    bool escalateSuggested = false;
    bool reanchorFailed = false;
};

// The analysed bins [lo, hi] of an N-point frame.
struct ExcisionBins
{
    int lo = 0;
    int hi = 0;
};
ExcisionBins excisionBinRange (int sampleRate, int frameLength, double bandLowHz, double bandHighHz);

// Clears, in each take's keep mask (frames * bins bytes, frame-major, 1 = keep), every
// 4-connected cluster of at least 6 cells in which the take stands out above the others
// (the other take, or the median of the others): by more than 40 % of that reference
// and more than six times the bin's noise floor, within the analysed bins. Returns the
// largest excised cluster, in cells.
int exciseStandoutCells (const std::vector<std::vector<double>>& magnitudes, int frames, int bins,
                         const std::vector<double>& noiseFloor, ExcisionBins analysed,
                         std::vector<std::vector<std::uint8_t>>& masks);

// 64-bit FNV-1a over one byte per cell (1 kept, 0 excised), take after take.
std::uint64_t keepMaskHash (const std::vector<std::vector<std::uint8_t>>& masks);

// Aligns the set's takes (indices ascending, the first is the anchor) on the anchor and
// combines them: by the frequency-domain median, or by the per-cell median after each
// take's standout clusters were excised. The result is moved onto take 0's timeline
// when the anchor's lag against take 0 is known (reanchorFailed otherwise). Runs on
// the caller's thread; shares nothing.
void combineWithCellExcision (std::vector<double>& out, const CellExcisionInputs& inputs, const std::vector<int>& set,
                              TakeCombineMode mode, CellExcisionOutcome& outcome);

} // namespace RezovErizo::Wizard
