#pragma once

#include "wizard/audio/capture/two_stream_map_report.h"
#include "wizard/clock/stream_map_source.h"
#include "wizard/dsp/multi_take_processor.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
/** The fits and frames a completed pair capture is mapped from. */
struct TwoStreamClockMapInputs
{
    std::optional<PairClockFit> window;              // W: arm time to now
    std::vector<std::optional<PairClockFit>> pieces; // one per interval between W's steps
    std::optional<PairClockFit> longBaseline;        // L: the manager's whole history
    int longBaselineStepCount = 0;
    bool longBaselineAllowed = true;

    double armRatio = 1.0;  // the arm's map, used when W is missing
    double armOffset = 0.0;
    std::int64_t renderStart = 0;  // Fout
    std::int64_t captureStart = 0; // Fin
    std::int64_t renderLength = 0; // N
    std::int64_t takeLength = 0;
    std::int64_t sweepStartSample = 0;
};

/** The capture's alignment record and map report (valid through the stream counters). */
struct TwoStreamClockMap
{
    MultiTakeProcessor::CaptureAlign align;
    TwoStreamMapReport report;
    std::int32_t takeSpan = 0;
};

/** Places the rendered sweep in the input recording: the slope from the first fit that
    qualifies (long baseline, window, last piece), the map line from the long baseline when
    it covers the capture without steps, else the window (or its first piece after a
    settled step), and one breakpoint per settled step inside the takes; a settled step in
    a multi-take capture drops every take. The breakpoints lie on the line moved by the fit's
    latency where it has one (the devices' block times, not the callbacks' wake-ups). Without
    a window fit the arm's counter map is kept. Pure. */
TwoStreamClockMap buildTwoStreamClockMap (const TwoStreamClockMapInputs& in);

/** Copies the stream counters into the report; a period the counters lack comes from the
    buffer sizes given. */
void applyStreamCounters (TwoStreamMapReport& report, const StreamCounters& counters, int inputBufferSize,
                          int outputBufferSize);
} // namespace RezovErizo::Wizard
