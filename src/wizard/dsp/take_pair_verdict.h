#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace RezovErizo::Wizard
{

// One time-frequency cluster in which two takes differed beyond its bar.
struct FlaggedCluster
{
    std::int32_t band = 0; // 0 low, 1 mid, 2 high resolution
    std::int32_t windowSamples = 0;
    double lowHz = 0.0;
    double highHz = 0.0;
    double startSeconds = 0.0;
    double endSeconds = 0.0;
    std::int32_t cells = 0;
    double score = 0.0;
    double bar = 0.0; // the bar it exceeded
    double signalToFloorDb = 0.0;
    bool onRidge = false;
};

// How one resolution's clusters split between the sweep's ridge and the rest.
struct RidgeSplitRecord
{
    std::int32_t band = 0, windowSamples = 0, signalFrames = 0, bins = 0;
    std::int32_t ridgeCells = 0, offRidgeCells = 0;
    std::int32_t clusters = 0, ridgeClusters = 0, offRidgeClusters = 0;
    std::int32_t keptScores = 0, ridgeKeptScores = 0, offRidgeKeptScores = 0;
    double p99Score = 0.0, silenceBar = 0.0, pooledBar = 0.0, ridgeBar = 0.0, offRidgeBar = 0.0;
    double ridgeSilenceBar = 0.0, offRidgeSilenceBar = 0.0;
    bool ridgeUsedPooledBar = false, offRidgeUsedPooledBar = false;
    std::int32_t flaggedPooled = 0, flaggedRidge = 0, flaggedOffRidge = 0;
    std::int32_t flaggedOffRidgeInFlaggedPooled = 0, flaggedOffRidgeCount = 0;
};

// Whether two takes of one capture set recorded the same thing, and why not. The
// combine keeps one per pair (i < j) of its takes; the excision reads the lags.
struct TakePairVerdict
{
    bool consistent = false;
    std::string reason; // "silzero", "ncc", "cluster", "silence", "silres"; empty when consistent
    double coefficient = 0.0;
    double prominence = 0.0; // peak-to-noise ratio of the correlation peak
    bool lagValid = false;
    double lag = 0.0; // of the second take against the first, samples
    std::int32_t flaggedClusterCount = 0; // -1 when lagValid is false
    double worstDb = 0.0;
    double silenceShiftDb = 0.0;
    double flaggedScore = 0.0;
    std::int32_t onsetGap = -1;
    bool lanesConsulted = false;
    bool lanesPooled = false;
    std::int32_t deconvolutionStatus = 0;
    double silenceResidualFraction = 0.0;
    std::int32_t silenceResidualRun = 0;
    bool silenceResidualFailed = false;
    bool silentStart = false;
    std::vector<FlaggedCluster> flaggedClusters;
    double harmonicRidgeDb = std::numeric_limits<double>::quiet_NaN();
    std::int32_t onRidgeFlagged = 0;
    std::int32_t offRidgeFlagged = 0;
    std::vector<RidgeSplitRecord> ridgeSplits;
};

} // namespace RezovErizo::Wizard
