#pragma once

#include "wizard/dsp/multi_take_combine.h"
#include "wizard/dsp/multi_take_processor.h"
#include "wizard/dsp/take_analysis.h"
#include "wizard/dsp/take_lanes.h"
#include "wizard/geometry_rows/geo_row_capture_host.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <vector>

namespace RezovErizo::Wizard
{
class GeometryRows;
struct StartOffsetState;
struct StartOffsetRow;

/** The nearfield (geo) row being recorded, or the start-offset measurement's row (whose own
    state is StartOffsetState): its plays, cursor, level control, take set and scratch.
    Message thread; the DSP jobs get copies, except the scratch, which a job may use while it
    runs and which is freed only when none runs. */
struct GeoRowCaptureState
{
    bool geoRowInProgress = false; // also known as geoCaptureActive and geoRowActive
    int geoPlayIndex = -1;         // index into geoPlays; -1: no row
    juce::Array<int> geoPlays;     // the parked channel first, then every other enabled one ascending
    juce::Array<bool> geoPlayIsSub;
    int geoParkedChannel = -1;
    double geoStandoffMm = 0.0;
    int geoRowSerial = 0;
    float geoCrossLimitDb = 6.0f; // 0..24 dB above the user's level
    std::vector<float> geoPlayTrimDb;      // per speaker slot, dB
    std::vector<float> geoSuggestedTrimDb; // per speaker slot, NaN until measured
    std::vector<float> geoLastRowSuggestedTrimDb;
    int geoLastRowParkedChannel = -1;
    double geoPlayLowEdgeHz = 0.0; // the current play's lower band edge (its high-pass corner)
    MultiTakeProcessor geoTakeSet;  // takes gathered for the current play
    MultiTakeCombineResult geoCombine;
    std::vector<const char*> geoEscalationReasons;
    std::array<std::size_t, 2> geoLaneMarks {}; // geo scratch lengths at the row's start
    double geoProgressHighWater = 0.0;

    // The capture scratch that the multi-take combines reuse; freed only when no job runs.
    std::array<ClusterBarHistory, 2> geoScratch;
    std::array<TakeLaneSet, 2> geoLanes;
};

/** The nearfield row's capture: the state of the row in flight, the start of each of its plays
    and their level. A play whose trim has no room to move (the parked play, or a limit that
    leaves the floor at the ceiling) is settled from its start and takes two takes in a
    multi-take session; the others start with one. The first sweep of a row must peak in the
    green band, else the row is cancelled (a start-offset capture only needs to clear its
    floor). Every cross play is then steered so
    its peak lands in the band: in a single-take session probe sweeps retune its trim until
    one lands (at most four, then the best trim is kept); in a multi-take session one probe
    sets the starting trim and the decision runs again after certification. A clip sweeps the
    play again (at a lower trim when it repeats) or gives the row up; the parked play's level
    is the user's and never changes. A start-offset capture that clips steps its level down.

    Threads: every member belongs to the message thread; no lock. The host, the geometry rows
    and the start-offset state outlive this object. */
class GeoRowCapture
{
public:
    using Host = GeoRowCaptureHost;

    GeoRowCapture (Host& host, GeometryRows& geometry, StartOffsetState& startOffset);

    GeoRowCaptureState& state() noexcept { return row; }
    const GeoRowCaptureState& state() const noexcept { return row; }

    /** Starts the play under the cursor at its trim (a parked start-offset play at its level
        below), or ends the row once the cursor is past its last play. Nothing once the row
        is gone. */
    void startPlay();
    /** The row's plays, cursor, trims and level control back to no row. */
    void clearRow();

    /** A start-offset capture's row is under way (its plays come with loadStartOffsetPlays). */
    void markRowInProgress();
    /** The start-offset capture's row as the row in flight: its plays, their kinds, the parked
        channel and the trims, the cursor on the first play. */
    void loadStartOffsetPlays (const StartOffsetRow& row);
    /** The take lanes of both scratch slots start empty for the next row. */
    void resetTakeLanes();
    /** What the last finished row suggests for the next one (its parked channel and trims) is
        forgotten. */
    void forgetLastRowSuggestion();

    /** The current trim of a play in dB: 0 for the parked play, else its slot's trim, else the floor. */
    float currentTrimDb (int channel) const;

    /** The first sweep of a row against the level band; false when it ended the row. */
    bool passLevelGate (const juce::AudioBuffer<float>& recording);
    /** The level probe of a cross play's capture; true when it re-swept the play (the capture
        is discarded). */
    bool runAutoTrimProbe (int channel);
    /** The level decision after a multi-take play certified; true when it re-swept the play (the
        commit ends there). */
    bool runPostCertifyLevelDecision (int channel);
    /** Sweeps the play again at trimDb with this many takes, its take set begun afresh when asked. */
    void startAutoTrimResweep (int channel, float trimDb, int takes, bool resetTakeSet);
    /** A play's capture completed on the engine: the row's first sweep passes its level gate, a
        cross play's level probe may sweep it again, then the recording is band-limited and goes to
        the take commit (multi-take) or is saved (single-take), and the row moves to its next play.
        A multi-take play that recorded nothing is skipped, except in a start-offset capture, which
        fails and rolls the row back. */
    void playCaptured (int channel);
    /** A capture engine error while the row is in flight: a clip sweeps the play again or ends the
        row, anything else ends it. */
    void handleEngineError (const juce::String& message);

private:
    void sendAutoTrimCapped (int channel, float trimDb, double peakDbfs);
    /** The row ends: rolled back, the sweep-end notice sent. */
    void abandonRow();

    Host& host;
    GeometryRows& geometry;
    StartOffsetState& startOffset;
    GeoRowCaptureState row;

    JUCE_DECLARE_NON_COPYABLE (GeoRowCapture)
};
} // namespace RezovErizo::Wizard
