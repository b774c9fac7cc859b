#include "platform/audio/simulated/simulated_room.h"

#include <array>
#include <cmath>

namespace RezovErizo::Platform::Audio
{
void OutputHistory::reset (int channels)
{
    samples.assign (std::size_t (std::max (channels, 0)), {});
    firstKept = 0;
}

void OutputHistory::append (std::int64_t firstFrame, const float* const* channels, int channelCount, int frames)
{
    for (std::size_t c = 0; c < samples.size(); ++c)
    {
        auto& kept = samples[c];
        const auto end = firstKept + std::int64_t (kept.size());
        if (firstFrame > end)
            kept.resize (kept.size() + std::size_t (firstFrame - end), 0.0f);
        const auto offset = std::size_t (std::max<std::int64_t> (firstFrame - firstKept, 0));
        if (kept.size() < offset + std::size_t (frames))
            kept.resize (offset + std::size_t (frames), 0.0f);
        const bool has = int (c) < channelCount && channels != nullptr && channels[c] != nullptr;
        for (int i = 0; i < frames; ++i)
            kept[offset + std::size_t (i)] = has ? channels[c][i] : 0.0f;
    }
}

namespace
{
/** The 4-point Lagrange weights of the frames base - 1 … base + 2 at base + t. */
std::array<double, 4> lagrangeWeights (double t)
{
    return { -t * (t - 1) * (t - 2) / 6.0, (t + 1) * (t - 1) * (t - 2) / 2.0, -(t + 1) * t * (t - 2) / 2.0,
             (t + 1) * t * (t - 1) / 6.0 };
}
} // namespace

float OutputHistory::sample (int channel, std::int64_t frame) const
{
    const auto& kept = samples[std::size_t (channel)];
    if (frame < firstKept || frame >= firstKept + std::int64_t (kept.size()))
        return 0.0f;
    return kept[std::size_t (frame - firstKept)];
}

float OutputHistory::at (int channel, double frame) const
{
    if (channel < 0 || channel >= int (samples.size()))
        return 0.0f;
    const auto base = std::int64_t (std::floor (frame));
    const double t = frame - double (base);
    if (t == 0.0)
        return sample (channel, base);
    const auto c = lagrangeWeights (t);
    return float (c[0] * sample (channel, base - 1) + c[1] * sample (channel, base) + c[2] * sample (channel, base + 1)
                  + c[3] * sample (channel, base + 2));
}

void OutputHistory::convolveInterpolated (int channel, std::int64_t first, double t, int count,
                                          const std::vector<float>& ir, std::vector<double>& out) const
{
    out.assign (std::size_t (std::max (count, 0)), 0.0);
    if (count < 1)
        return;
    if (t == 0.0)
    {
        for (int i = 0; i < count; ++i)
            out[std::size_t (i)] = convolvedAt (channel, first + i, ir);
        return;
    }
    // The whole-frame sums at first - 1 … first + count + 1, each used by four neighbouring outputs.
    std::vector<double> whole (std::size_t (count + 3));
    for (int j = 0; j < count + 3; ++j)
        whole[std::size_t (j)] = convolvedAt (channel, first - 1 + j, ir);
    const auto c = lagrangeWeights (t);
    for (int i = 0; i < count; ++i)
        out[std::size_t (i)] = c[0] * whole[std::size_t (i)] + c[1] * whole[std::size_t (i + 1)]
                               + c[2] * whole[std::size_t (i + 2)] + c[3] * whole[std::size_t (i + 3)];
}

double OutputHistory::convolvedAt (int channel, std::int64_t frame, const std::vector<float>& ir) const
{
    if (channel < 0 || channel >= int (samples.size()))
        return 0.0;
    const auto& kept = samples[std::size_t (channel)];
    const auto last = firstKept + std::int64_t (kept.size()) - 1;
    // Taps k whose frame - k lies in what was kept; the others hear silence.
    const auto taps = std::int64_t (ir.size());
    const auto first = std::max<std::int64_t> (0, frame - last);
    const auto end = std::min<std::int64_t> (taps, frame - firstKept + 1);
    double sum = 0.0;
    for (auto k = first; k < end; ++k)
        sum += double (ir[std::size_t (k)]) * double (kept[std::size_t (frame - k - firstKept)]);
    return sum;
}

void OutputHistory::dropBefore (std::int64_t frame)
{
    if (frame <= firstKept)
        return;
    for (auto& kept : samples)
    {
        const auto drop = std::size_t (std::min<std::int64_t> (frame - firstKept, std::int64_t (kept.size())));
        kept.erase (kept.begin(), kept.begin() + std::ptrdiff_t (drop));
    }
    firstKept = frame;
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
