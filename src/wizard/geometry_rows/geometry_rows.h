#pragma once

#include "wizard/geometry_rows/geo_play_state.h"
#include "wizard/geometry_rows/sweep_abort_state.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
/** The nearfield (geometry) rows' own state besides the capture state's row in progress:
    the geometry test sweep's ids and parked channel, the row a start-offset measurement set
    up and the sweep processing notice pushed last, the row's current play (GeoPlayState),
    what a sweep's abort and a row's roll-back keep (SweepAbortState), and the generation in
    the shadow capture names of a re-measure.

    Threads: every member belongs to the message thread; no lock. The DSP jobs and the test
    sweep's audio source get copies, never this object. */
class GeometryRows
{
public:
    GeometryRows() = default;

    // The geometry test sweep.
    bool testSweepActive() const noexcept { return state.testSweepActive; }
    /** The running test sweep's id; 0 while none runs. Also known as geoTestSweepId. */
    int currentTestId() const noexcept { return state.currentTestId; }
    /** Also known as geoTestSweepParkedChannel; -1 while none runs. */
    int testParkedChannel() const noexcept { return state.testParkedChannel; }
    /** A test sweep starts with the parked channel; returns its id (ids only grow). */
    int startTestSweep (int parkedChannel) noexcept;
    void endTestSweep() noexcept;

    /** A start-offset result is held back: the sweep processing notice starts over. */
    void resetProcessingNotice() noexcept;
    /** A start-offset measurement set up the row of this channel. */
    void beginStartOffsetRow (int channel) noexcept;

    /** The row's current play. */
    GeoPlayState& play() noexcept { return geoPlay; }
    const GeoPlayState& play() const noexcept { return geoPlay; }
    /** The files the row in flight wrote and the row's snapshot for a roll-back. */
    SweepAbortState& sweepAbort() noexcept { return abortState; }

    /** The generation in the shadow capture names; only grows. */
    int shadowGeneration() const noexcept { return geoShadowGeneration; }
    void raiseShadowGeneration() noexcept { ++geoShadowGeneration; }

private:
    friend struct Testing::ControllerProbe;

    struct State
    {
        struct SweepParameters
        {
            double topFrequencyHz = 24000.0;
            int channel = 0;
            double fadeInSeconds = 0.005;
            double fadeOutSeconds = 0.005;
            double level = 1.0;
            double tailSeconds = 0.5;
            int takeIndex = 0;
            bool inverted = false;
        };

        int rowInProgress = -1;
        int sweepStateCode = 11;
        int processingReasonCode = 0; // with processingStateCode: the sweep processing pushed last
        int processingStateCode = 11;
        float autoTrimDb = 6.0f; // replaced for each row, 0..24 dB
        double commitWindowSamples = 5000.0;
        SweepParameters sweep;
        float captureGain = 1.0f;
        double takeAnalysisScale = 1.0;
        int parkedPosition = -1;
        int currentTestId = 0;
        int nextTestId = 1; // also known as nextGeoTestSweepId
        int testParkedChannel = -1;
        int testWatchedChannel = -1;  // the channel the test-sweep watchdog watches
        bool testSweepActive = false; // also known as geoTestSweepActive
        int remeasureParkedChannel = -1;
        int remeasureLeftReferenceChannel = -1; // the Left timing reference as the re-measure found it
        int remeasureLeftReferenceOutput = -1;
        int remeasureLeftReferenceInput = -1;
        int remeasureLeftReferenceState = 0;
    };

    State state;
    GeoPlayState geoPlay;
    SweepAbortState abortState;
    int geoShadowGeneration = 0;

    JUCE_DECLARE_NON_COPYABLE (GeometryRows)
};
} // namespace RezovErizo::Wizard
