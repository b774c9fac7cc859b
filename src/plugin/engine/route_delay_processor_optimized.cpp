/*
 * Delays a mono buffer in place through a power-of-two ring. The constructor keeps the configured
 * delay, prepare turns it into whole samples and sizes the ring, and process then writes and reads
 * that ring in pieces, carrying the write position from block to block. A zero delay leaves the
 * audio untouched.
 */
#include "plugin/engine/route_delay_processor_optimized.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace RezovErizo
{
RouteDelayProcessorOptimized::RouteDelayProcessorOptimized (float delayMilliseconds, int delaySamples, const juce::String& delayUnit)
    : delayMs (delayUnit == kUnitMilliseconds ? delayMilliseconds : 0.0f),
      delaySamplesSpecified (delayUnit == kUnitSamples ? delaySamples : 0),
      unit (delayUnit)
{
}

// With any unit but "ms" the sample count is used, which the constructor has set to 0 unless the
// unit is "samples". For example, 10 ms at 48000 Hz gives 480.
int RouteDelayProcessorOptimized::effectiveDelay() const noexcept
{
    double samples = 0.0;
    if (unit == kUnitMilliseconds)
        samples = std::round (static_cast<double> (delayMs) * sampleRate / 1000.0); // halves away from zero
    else
        samples = static_cast<double> (delaySamplesSpecified);

    // Checked before converting: a value out of int range would be undefined behaviour.
    if (! std::isfinite (samples) || samples <= 0.0 || samples > static_cast<double> (kMaxDelaySamples))
        return 0;
    return static_cast<int> (samples);
}

void RouteDelayProcessorOptimized::prepare (double newSampleRate, int newMaxBlockSize)
{
    // Must come before effectiveDelay, which reads the inherited sampleRate.
    AudioProcessorBase::prepare (newSampleRate, newMaxBlockSize);
    delay = effectiveDelay();

    // At least 1, so the ring is always longer than the delay and process can advance.
    const auto block = static_cast<std::size_t> (std::clamp (newMaxBlockSize, 1, kMaxRingBlock));
    const auto needed = static_cast<std::size_t> (delay) + block;
    std::size_t length = 1;
    // A power of two lets indexMask wrap positions. Delay 480 with block 512 needs 992, so the
    // length becomes 1024.
    while (length < needed)
        length <<= 1;

    ringBuffer.assign (length, 0.0f);
    indexMask = static_cast<int> (length - 1);
    writePosition = 0;
    samplesSinceReset = 0;
    prepared = true;
}

void RouteDelayProcessorOptimized::process (float* samples, int numSamples) noexcept
{
    if (delay == 0 || ! prepared || samples == nullptr || numSamples <= 0)
        return;

    // The ring holds the last delay samples plus one piece, so the piece is written first
    // and then read back delay samples late; the ring is zero after prepare and reset, which
    // gives the leading zeros.
    const int length = indexMask + 1;
    // A longer piece would overwrite old samples before they are read. With length 1024 and delay
    // 480 the limit is 544, so a block of 1000 runs as 544 and 456.
    const int maxPiece = length - delay;
    float* ring = ringBuffer.data();

    for (int done = 0; done < numSamples;)
    {
        const int piece = std::min (numSamples - done, maxPiece);

        const int firstWrite = std::min (piece, length - writePosition);
        std::memcpy (ring + writePosition, samples + done, sizeof (float) * static_cast<std::size_t> (firstWrite));
        std::memcpy (ring, samples + done + firstWrite, sizeof (float) * static_cast<std::size_t> (piece - firstWrite));

        // The mask also wraps negative differences: write position 100 minus 480 is -380, which
        // becomes 644 in a ring of 1024.
        const int readPosition = (writePosition - delay) & indexMask;
        const int firstRead = std::min (piece, length - readPosition);
        std::memcpy (samples + done, ring + readPosition, sizeof (float) * static_cast<std::size_t> (firstRead));
        std::memcpy (samples + done + firstRead, ring, sizeof (float) * static_cast<std::size_t> (piece - firstRead));

        writePosition = (writePosition + piece) & indexMask;
        done += piece;
    }
    samplesSinceReset += numSamples;
}

void RouteDelayProcessorOptimized::reset()
{
    // The ring is empty until prepare has run; its size and the delay survive a reset.
    if (! ringBuffer.empty())
        juce::FloatVectorOperations::clear (ringBuffer.data(), static_cast<int> (ringBuffer.size()));
    writePosition = 0;
    samplesSinceReset = 0;
}

double RouteDelayProcessorOptimized::getTailLengthSeconds() const
{
    // The negated comparison also rejects a NaN rate.
    if (delay <= 0 || ! (sampleRate > 0.0))
        return 0.0;
    return static_cast<double> (delay) / sampleRate;
}

juce::String RouteDelayProcessorOptimized::getDescription() const
{
    // Milliseconds show the configured value, samples the effective delay, which is 0 before
    // prepare.
    if (unit == kUnitMilliseconds)
        return "Delay: " + juce::String (delayMs, 1) + "ms";
    return "Delay: " + juce::String (delay) + " samples";
}
} // namespace RezovErizo
