/*
 * Copies a mono recording of the render's length out of the raw capture, starting at the frame the
 * first breakpoint gives, and formats a log line about it. Samples are copied one to one without
 * resampling; the slope only serves to correct the start and to estimate how many frames are
 * missing at the end. cutFrame keeps the fraction that cutStart rounds away.
 */
#include "wizard/audio/capture/two_stream_cut.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace RezovErizo::Wizard
{
TwoStreamCut cutTwoStreamRecording (const juce::AudioBuffer<float>& raw, std::int64_t capturedFrames,
                                    std::int64_t renderLength, const MultiTakeProcessor::CaptureAlign& align,
                                    const TwoStreamMapReport& report)
{
    const auto& points = align.breakpoints;
    const double first = points.empty() ? 0.0 : points.front().captureFrame;
    double e = first;
    // A decided slope of 1.00002 against a base of 1.00001, 480000 frames past the reference,
    // moves the start by 4.8 frames. Once steps have added breakpoints the start stays put.
    if (report.decided && points.size() == 1 && align.slopeCorrection)
        e += (report.decision.decidedSlope - align.baseSlope) * align.referenceOffset;
    const double g = points.size() <= 1 ? e : points.back().captureFrame;
    const double slope = report.decided ? report.decision.decidedSlope : (align.slopeKnown ? align.slope : report.mapRatio);

    TwoStreamCut cut;
    cut.cutFrame = e;
    const auto lastOffset = points.empty() ? 0 : points.back().outputOffset;
    const auto c = std::max<std::int64_t> (0, std::min<std::int64_t> (capturedFrames, raw.getNumSamples()));
    // A 96000-frame render at slope 1 with g at 1500 ends at 97500; 97000 captured frames leave
    // 500 truncated.
    cut.truncatedFrames = std::max<std::int64_t> (
        0, (std::int64_t) std::ceil ((double) (renderLength - lastOffset) * slope + g) - capturedFrames);
    cut.missingLeadFrames = std::max<std::int64_t> (0, -(std::int64_t) std::floor (e));
    cut.cutStart = (std::int64_t) std::floor (e);

    const auto n = (int) std::clamp<std::int64_t> (renderLength, 0, std::numeric_limits<int>::max());
    cut.recording.setSize (1, n);
    cut.recording.clear();
    if (raw.getNumChannels() < 1)
        return cut;
    // The frames of [0, n) whose source cutStart + i lies inside the capture.
    const auto from = std::max<std::int64_t> (0, -cut.cutStart);
    // With cutStart -3, n 100 and 50 captured frames, from is 3 and to is 53; the rest keeps the
    // silence cleared above.
    const auto to = std::min<std::int64_t> (n, c - cut.cutStart);
    if (to > from)
    {
        cut.recording.copyFrom (0, (int) from, raw, 0, (int) (cut.cutStart + from), (int) (to - from));
        cut.anyCopied = true;
    }
    return cut;
}

juce::String twoStreamCutLogLine (const TwoStreamMapReport& report, const MultiTakeProcessor::CaptureAlign& align,
                                  const TwoStreamCut& cut)
{
    // An output xrun count that is not known prints as null, not 0.
    return "Two-stream capture cut: map " + report.mapKind + " r=" + juce::String (report.mapRatio, 9) + " cut="
           + juce::String (cut.cutFrame, 3) + " steps=" + juce::String (report.stepCount) + " excluded="
           + juce::String ((int) align.excludedTakes.size()) + " xruns_in=" + juce::String (report.xrunsIn)
           + " xruns_out=" + (report.xrunsOutPresent ? juce::String (report.xrunsOut) : juce::String ("null"))
           + (cut.truncatedFrames > 0 ? " truncated=" + juce::String (cut.truncatedFrames) : juce::String());
}
} // namespace RezovErizo::Wizard
