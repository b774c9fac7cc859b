#include "platform/audio/simulated/simulated_room.h"

#include <array>
#include <cmath>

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
    const auto c = lagrangeWeights (t);
    return float (c[0] * sample (channel, base - 1) + c[1] * sample (channel, base) + c[2] * sample (channel, base + 1)
                  + c[3] * sample (channel, base + 2));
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
    // The whole-frame sums at first - 1 … first + count + 1, each used by four neighbouring outputs.
    std::vector<double> whole (std::size_t (count + 3));
    for (int j = 0; j < count + 3; ++j)
        whole[std::size_t (j)] = convolvedAt (channel, first - 1 + j, taps);
    const auto c = lagrangeWeights (t);
    for (int i = 0; i < count; ++i)
        out[std::size_t (i)] = c[0] * whole[std::size_t (i)] + c[1] * whole[std::size_t (i + 1)]
                               + c[2] * whole[std::size_t (i + 2)] + c[3] * whole[std::size_t (i + 3)];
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
