#include "platform/audio/simulated/simulated_room.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

namespace RezovErizo::Platform::Audio
{
void OutputHistory::reset (int channels)
{
    samples.assign (std::size_t (std::max (channels, 0)), {});
    firstKept = 0;
    storedFrom = 0;
}

void OutputHistory::append (std::int64_t firstFrame, const float* const* channels, int channelCount, int frames)
{
    for (std::size_t c = 0; c < samples.size(); ++c)
    {
        auto& kept = samples[c];
        const auto end = storedFrom + std::int64_t (kept.size());
        if (firstFrame > end)
            kept.resize (kept.size() + std::size_t (firstFrame - end), 0.0f);
        const auto offset = std::size_t (std::max<std::int64_t> (firstFrame - storedFrom, 0));
        if (kept.size() < offset + std::size_t (frames))
            kept.resize (offset + std::size_t (frames), 0.0f);
        const bool has = int (c) < channelCount && channels != nullptr && channels[c] != nullptr;
        for (int i = 0; i < frames; ++i)
            kept[offset + std::size_t (i)] = has ? channels[c][i] : 0.0f;
    }
}

namespace
{
/** Band-limited interpolation between whole frames: a Kaiser-windowed sinc whose pass band ends
    at 0.8 of Nyquist, so that its images stay above Nyquist and its response is the same at
    every fraction. (A short polynomial would cut the top octave by up to several dB at some
    fractions and not at others: two streams on drifting clocks, whose fraction turns over every
    second or so, would then hear each sweep's top octave at a level of the moment.) The
    weights of the frames base - 11 … base + 12 at base + t come from a table of 256 fractions,
    linearly interpolated, each row summing to one. */
constexpr int interpolationHalfWidth = 12;
constexpr int interpolationTaps = 2 * interpolationHalfWidth;
constexpr int interpolationPhases = 256;
using InterpolationWeights = std::array<double, interpolationTaps>;

double besselI0 (double x)
{
    const double q = 0.25 * x * x;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 64 && term > 1e-18 * sum; ++k)
    {
        term *= q / (double (k) * double (k));
        sum += term;
    }
    return sum;
}

const std::vector<InterpolationWeights>& interpolationTable()
{
    static const std::vector<InterpolationWeights> table = [] {
        constexpr double cutoff = 0.8, beta = 5.65, pi = 3.14159265358979323846;
        const double i0Beta = besselI0 (beta);
        std::vector<InterpolationWeights> rows (std::size_t (interpolationPhases + 1));
        for (int p = 0; p <= interpolationPhases; ++p)
        {
            const double t = double (p) / interpolationPhases;
            auto& row = rows[std::size_t (p)];
            double sum = 0.0;
            for (int j = 0; j < interpolationTaps; ++j)
            {
                const double h = double (j - (interpolationHalfWidth - 1)) - t;
                const double x = cutoff * h;
                const double sinc = std::abs (x) < 1e-12 ? 1.0 : std::sin (pi * x) / (pi * x);
                const double r = 1.0 - (h / interpolationHalfWidth) * (h / interpolationHalfWidth);
                row[std::size_t (j)] = r <= 0.0 ? 0.0 : cutoff * sinc * besselI0 (beta * std::sqrt (r)) / i0Beta;
                sum += row[std::size_t (j)];
            }
            for (auto& w : row)
                w /= sum;
        }
        return rows;
    }();
    return table;
}

/** The weights of the frames base - 11 … base + 12 at base + t (0 <= t < 1). */
InterpolationWeights interpolationWeights (double t)
{
    const auto& table = interpolationTable();
    const double position = std::clamp (t, 0.0, 1.0) * interpolationPhases;
    const auto p = std::min (int (position), interpolationPhases - 1);
    const double f = position - double (p);
    const auto& a = table[std::size_t (p)];
    const auto& b = table[std::size_t (p + 1)];
    InterpolationWeights weights;
    for (int j = 0; j < interpolationTaps; ++j)
        weights[std::size_t (j)] = a[std::size_t (j)] + f * (b[std::size_t (j)] - a[std::size_t (j)]);
    return weights;
}
} // namespace

float OutputHistory::sample (int channel, std::int64_t frame) const
{
    const auto& kept = samples[std::size_t (channel)];
    if (frame < firstKept || frame >= storedFrom + std::int64_t (kept.size()))
        return 0.0f;
    return kept[std::size_t (frame - storedFrom)];
}

float OutputHistory::at (int channel, double frame) const
{
    if (channel < 0 || channel >= int (samples.size()))
        return 0.0f;
    const auto base = std::int64_t (std::floor (frame));
    const double t = frame - double (base);
    if (t == 0.0)
        return sample (channel, base);
    const auto weights = interpolationWeights (t);
    double sum = 0.0;
    for (int j = 0; j < interpolationTaps; ++j)
        sum += weights[std::size_t (j)] * sample (channel, base - (interpolationHalfWidth - 1) + j);
    return float (sum);
}

std::vector<OutputHistory::Tap> OutputHistory::nonzeroTaps (const std::vector<float>& ir)
{
    std::vector<Tap> taps;
    for (std::size_t k = 0; k < ir.size(); ++k)
        if (ir[k] != 0.0f)
            taps.push_back ({ std::int64_t (k), double (ir[k]) });
    return taps;
}

void OutputHistory::convolveInterpolated (int channel, std::int64_t first, double t, int count,
                                          const std::vector<float>& ir, std::vector<double>& out) const
{
    out.assign (std::size_t (std::max (count, 0)), 0.0);
    if (count < 1)
        return;
    // A room's responses are mostly zeros (a direct sound and a reflection or two): the block's
    // sums take the taps that are not, found once.
    const auto taps = nonzeroTaps (ir);
    if (t == 0.0)
    {
        for (int i = 0; i < count; ++i)
            out[std::size_t (i)] = convolvedAt (channel, first + i, taps);
        return;
    }
    // The whole-frame sums around the block, each used by every output whose interpolation reaches it.
    const auto before = interpolationHalfWidth - 1;
    std::vector<double> whole (std::size_t (count + interpolationTaps - 1));
    for (std::size_t j = 0; j < whole.size(); ++j)
        whole[j] = convolvedAt (channel, first - before + std::int64_t (j), taps);
    const auto weights = interpolationWeights (t);
    for (int i = 0; i < count; ++i)
    {
        double sum = 0.0;
        for (int j = 0; j < interpolationTaps; ++j)
            sum += weights[std::size_t (j)] * whole[std::size_t (i + j)];
        out[std::size_t (i)] = sum;
    }
}

void OutputHistory::convolveResampled (int channel, std::int64_t first, int count, const std::vector<float>& ir,
                                       const std::function<double (std::int64_t)>& heardAt, std::vector<double>& out) const
{
    out.assign (std::size_t (std::max (count, 0)), 0.0);
    if (count < 1)
        return;
    const auto taps = nonzeroTaps (ir);
    // The input frames each tap reaches, first - lag … first - lag + count - 1, as runs in which the
    // reaches that overlap are merged: taken from the longest lag down, each run starts after the last.
    struct Run
    {
        std::int64_t from = 0, to = 0;  // input frames [from, to)
        std::size_t at = 0;             // where heard holds frame from
    };
    std::vector<Run> runs;
    for (auto tap = taps.rbegin(); tap != taps.rend(); ++tap)
    {
        const auto from = first - tap->lag, to = from + count;
        if (! runs.empty() && from <= runs.back().to)
            runs.back().to = std::max (runs.back().to, to);
        else
            runs.push_back ({ from, to, 0 });
    }
    std::vector<float> heard;
    for (auto& run : runs)
    {
        run.at = heard.size();
        for (auto j = run.from; j < run.to; ++j)
            heard.push_back (at (channel, heardAt (j)));
    }
    // Tap by tap in k's order, so that each frame's sum adds its taps in the order a sum per frame would.
    for (const auto& tap : taps)
    {
        const auto from = first - tap.lag;
        const auto run = std::prev (std::upper_bound (runs.begin(), runs.end(), from,
                                                      [] (std::int64_t frame, const Run& r) { return frame < r.from; }));
        const auto* values = heard.data() + run->at + std::size_t (from - run->from);
        for (int i = 0; i < count; ++i)
            out[std::size_t (i)] += tap.weight * double (values[i]);
    }
}

double OutputHistory::convolvedAt (int channel, std::int64_t frame, const std::vector<float>& ir) const
{
    return convolvedAt (channel, frame, nonzeroTaps (ir));
}

double OutputHistory::convolvedAt (int channel, std::int64_t frame, const std::vector<Tap>& taps) const
{
    if (channel < 0 || channel >= int (samples.size()))
        return 0.0;
    const auto& kept = samples[std::size_t (channel)];
    const auto end = storedFrom + std::int64_t (kept.size());
    // Taps whose frame - lag lies in what was kept; the others hear silence. A zero tap adds
    // nothing to the sum, so that leaving it out keeps the sum of every tap in order exact.
    double sum = 0.0;
    for (const auto& tap : taps)
        if (const auto heard = frame - tap.lag; heard >= firstKept && heard < end)
            sum += tap.weight * double (kept[std::size_t (heard - storedFrom)]);
    return sum;
}

void OutputHistory::dropBefore (std::int64_t frame)
{
    if (frame <= firstKept)
        return;
    firstKept = frame;
    // The frames before firstKept are only forgotten; they leave the buffers once they are as
    // many as the frames kept, so that a block's drop costs its own length, not the history's.
    for (auto& kept : samples)
    {
        const auto dead = std::min<std::int64_t> (firstKept - storedFrom, std::int64_t (kept.size()));
        if (dead < std::int64_t (kept.size()) - dead)
            return;
    }
    for (auto& kept : samples)
        kept.erase (kept.begin(), kept.begin() + std::ptrdiff_t (std::min<std::int64_t> (firstKept - storedFrom, std::int64_t (kept.size()))));
    storedFrom = firstKept;
}

double outputFrameHeardAt (std::int64_t inputFrame, int delayFrames, const StreamTimeline& input,
                           const StreamTimeline& output)
{
    // The input frame was captured inputLatency frames before it was delivered; the sound left the speaker
    // delayFrames (input clock) earlier; the speaker played output frame m one block plus outputLatency after
    // its stream's frame m. Kept in frames, so that one clock maps integers onto integers exactly.
    const double inputFramesBack = double (inputFrame - input.inputLatency - delayFrames);
    const double ratio = output.frameRate / input.frameRate;
    const double offset = (input.startSeconds - output.startSeconds) * output.frameRate;
    return inputFramesBack * ratio + offset - double (output.blockSize + output.outputLatency);
}

int roundTripFrames (int delayFrames, int outputLatency, int inputLatency, int outputBlockSize)
{
    return delayFrames + outputLatency + inputLatency + outputBlockSize;
}
} // namespace RezovErizo::Platform::Audio
