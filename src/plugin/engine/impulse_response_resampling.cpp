/*
 * Converts impulse responses between sample rates and trims their silent ends. Before a conversion
 * it sends a unit impulse through the same kind of filter to learn how far output spreads to
 * either side. That spread sets the output length and, for minimum phase, how many leading samples
 * are dropped; the mode chooser weighs the same figure against a latency budget. Results are
 * cached per rate pair for the life of the process. The spread lock is taken before the latency
 * lock, and that order must stay.
 */
#include "plugin/engine/impulse_response_resampling.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <numeric>
#include <tuple>

namespace RezovErizo
{
namespace
{
    // Pieces of silence that may go by without output before a run gives up.
    constexpr int kMaxSilentPieces = 1 << 16;

    Platform::Resampler::Phase phaseFor (int mode) noexcept
    {
        return mode == kLinearPhaseConversion ? Platform::Resampler::Phase::linear : Platform::Resampler::Phase::minimum;
    }

    // Refuses rates that are not finite, zero, negative or more than 64 times apart. 8000 to
    // 512000 is a ratio of 64 and passes; 8000 to 520000 gives 65 and fails. Callers then fall
    // back to a copy, a zero spread or a latency of 1.
    bool convertible (double sourceRate, double destinationRate) noexcept
    {
        if (! std::isfinite (sourceRate) || ! std::isfinite (destinationRate) || sourceRate <= 0.0 || destinationRate <= 0.0)
            return false;
        const double ratio = destinationRate / sourceRate;
        return ratio <= kMaxConversionRatio && ratio >= 1.0 / kMaxConversionRatio;
    }

    /** Nearest whole number, halves away from zero. */
    long long roundHalfAway (double value) noexcept
    {
        return std::llround (value);
    }

    // The tolerance lets a rate that is off by rounding error count as whole, while 44100.5 does
    // not.
    bool isWholeNumber (double value) noexcept
    {
        return std::abs (value - std::round (value)) <= 1e-6;
    }

    // Feeds the input in pieces no longer than the resampler accepts, then zeros to push out what
    // the filter still holds, until the output is full. Float and double callers share this body;
    // the resampler itself is fed doubles.
    template <typename Sample>
    void runResamplerImpl (Platform::Resampler& resampler, const Sample* input, int inputCount, Sample* output, int outputCount)
    {
        if (output == nullptr || outputCount <= 0)
        {
            // Clears even when nothing is to be written, so that a later run does not start with
            // samples from an earlier one.
            resampler.clear();
            return;
        }
        // Zeroed first, so that an invalid resampler or an early give-up leaves silence in the
        // unfilled part.
        std::fill (output, output + outputCount, Sample (0));
        if (! resampler.isValid())
            return;

        const int pieceLength = resampler.maxInputLength();
        std::vector<double> piece (static_cast<std::size_t> (pieceLength), 0.0);
        const std::vector<double> silence (static_cast<std::size_t> (pieceLength), 0.0);

        int fed = 0, collected = 0, silentPieces = 0;
        // A null input or a negative count means no real samples: the run then feeds silence
        // alone.
        const int available = input != nullptr ? std::max (0, inputCount) : 0;
        while (collected < outputCount)
        {
            const double* chunk = silence.data();
            int length = pieceLength;
            if (fed < available)
            {
                length = std::min (pieceLength, available - fed);
                std::copy (input + fed, input + fed + length, piece.begin());
                chunk = piece.data();
                fed += length;
            }

            double* produced = nullptr;
            const int got = resampler.process (chunk, length, produced);
            // A piece may yield more than is still wanted. With 1000 wanted, 990 collected and 64
            // produced, 10 are taken and the rest is dropped.
            const int take = std::min (got, outputCount - collected);
            for (int i = 0; i < take; ++i)
                output[collected + i] = static_cast<Sample> (produced[i]);
            collected += take;

            // Counts silent pieces in a row that gave no output; real input or any output sets it
            // back to zero. Without this limit a resampler that yields nothing would keep the loop
            // running forever.
            silentPieces = (got == 0 && chunk == silence.data()) ? silentPieces + 1 : 0;
            if (silentPieces > kMaxSilentPieces)
                break;
        }
        resampler.clear();
    }

    // Adds up magnitudes from the end backwards and cuts while the sum stays within the limit.
    // With a norm of 1 the limit is 1e-7: of three last samples of 4e-8, two go (8e-8 in sum) and
    // the third stays, since it would bring the sum to 1.2e-7. At least one sample is left.
    void trimSilentEnd (std::vector<float>& samples)
    {
        double energy = 0.0;
        for (const float v : samples)
            energy += static_cast<double> (v) * static_cast<double> (v);
        const double norm = std::sqrt (energy);
        // The negated test also catches a NaN norm.
        if (! (norm > 0.0))
        {
            samples.assign (1, 0.0f);
            return;
        }
        const double limit = kTrimThreshold * norm;
        double removed = 0.0;
        std::size_t keep = samples.size();
        while (keep > 1)
        {
            const double next = removed + std::abs (static_cast<double> (samples[keep - 1]));
            if (next > limit)
                break;
            removed = next;
            --keep;
        }
        samples.resize (keep);
    }

    std::mutex& spreadCacheMutex()
    {
        static std::mutex mutex;
        return mutex;
    }

    // Hold spreadCacheMutex() for as long as the returned reference is in use.
    std::map<std::tuple<double, double, int>, std::uint64_t>& spreadCache()
    {
        static std::map<std::tuple<double, double, int>, std::uint64_t> cache;
        return cache;
    }
} // namespace

void runResampler (Platform::Resampler& resampler, const float* input, int inputCount, float* output, int outputCount)
{
    runResamplerImpl (resampler, input, inputCount, output, outputCount);
}

void runResampler (Platform::Resampler& resampler, const double* input, int inputCount, double* output, int outputCount)
{
    runResamplerImpl (resampler, input, inputCount, output, outputCount);
}

int resamplerInputLatency (int mode, double sourceRate, double destinationRate)
{
    if (! convertible (sourceRate, destinationRate))
        return 1;

    // Asking means building two converters; a build asks once per impulse response.
    static std::mutex cacheMutex;
    static std::map<std::tuple<double, double, bool>, int> cache;
    // Keyed by phase rather than by mode, so modes other than kLinearPhaseConversion share one
    // entry.
    const auto key = std::make_tuple (sourceRate, destinationRate, mode == kLinearPhaseConversion);
    // Held while the converter is built, so two threads do not measure the same pair.
    // measureResamplerSpread() arrives here with the spread mutex locked, so nothing under this
    // lock may call back into it.
    const std::lock_guard<std::mutex> lock (cacheMutex);
    if (const auto found = cache.find (key); found != cache.end())
        return found->second;

    Platform::Resampler resampler (sourceRate, destinationRate, 1, phaseFor (mode));
    long long latency = std::max (1, resampler.inputLengthBeforeFirstOutput());

    if (isWholeNumber (sourceRate) && isWholeNumber (destinationRate))
    {
        const auto s = static_cast<long long> (std::round (sourceRate));
        const auto d = static_cast<long long> (std::round (destinationRate));
        // A run of step source samples spans a whole number of destination samples, so a multiple
        // of it lands exactly on an output sample. For 44100 to 48000 the divisor is 300 and step
        // is 147: a latency of 200 becomes 294, which is 320 output samples.
        const auto step = s / std::gcd (s, d);
        latency = (latency + step - 1) / step * step;
    }
    cache.emplace (key, static_cast<int> (latency));
    return static_cast<int> (latency);
}

ImpulseResponseConversion chooseImpulseResponseConversion (double calibrationRate, double hostRate, double pdcMs)
{
    ImpulseResponseConversion conversion;
    // The negated tests send NaN rates this way too, with linear phase and zero latency.
    if (! (calibrationRate > 0.0) || ! (hostRate > 0.0) || std::abs (calibrationRate - hostRate) < kEqualRateTolerance)
        return conversion;
    const double standardLatency = spreadPre (measureResamplerSpread (kLinearPhaseConversion, calibrationRate, hostRate)) / hostRate;
    // Both sides are in seconds. A pre spread of 480 samples at 48000 Hz is 10 ms: a budget of 12
    // keeps linear phase, while 5 picks minimum phase, as does a NaN budget.
    if (! (pdcMs * 0.001 >= standardLatency))
    {
        conversion.mode = kMinimumPhaseConversion;
        conversion.latencySamples = static_cast<std::int32_t> (spreadPre (measureResamplerSpread (kMinimumPhaseConversion, calibrationRate, hostRate)));
    }
    return conversion;
}

std::uint64_t measureResamplerSpread (int mode, double sourceRate, double destinationRate)
{
    // Held through the whole measurement, so other callers wait for the result instead of
    // measuring again.
    const std::lock_guard<std::mutex> lock (spreadCacheMutex());
    const auto key = std::make_tuple (sourceRate, destinationRate, mode);
    auto& cache = spreadCache();
    if (const auto found = cache.find (key); found != cache.end())
        return found->second;

    std::uint64_t spread = 0;
    if (convertible (sourceRate, destinationRate))
    {
        const int latency = resamplerInputLatency (mode, sourceRate, destinationRate);
        // The impulse sits in the middle with latency zeros on both sides, which leaves room for
        // ringing before and after it.
        const int inputLength = 2 * latency + 1;
        std::vector<double> impulse (static_cast<std::size_t> (inputLength), 0.0);
        impulse[static_cast<std::size_t> (latency)] = 1.0;

        const double ratio = destinationRate / sourceRate;
        const auto n = static_cast<int> (std::max (1LL, roundHalfAway (inputLength * ratio)));
        std::vector<double> y (static_cast<std::size_t> (n), 0.0);
        Platform::Resampler resampler (sourceRate, destinationRate, inputLength, phaseFor (mode));
        runResampler (resampler, impulse.data(), inputLength, y.data(), n);

        double energy = 0.0;
        for (const double v : y)
            energy += v * v;
        const double threshold = kSpreadThreshold * std::sqrt (energy);
        // The output index where the impulse is expected. At ratio 2 with a latency of 100, the
        // input is 201 long, n is 402 and centre is 200. The cap at n - 1 keeps it a valid index
        // after rounding.
        const auto centre = static_cast<int> (std::min<long long> (n - 1, roundHalfAway (latency * ratio)));

        int first = centre < 1 ? 0 : centre;
        double sum = 0.0;
        // Walks inward from the start until the summed magnitudes pass the threshold; that index
        // is the edge. If they never do, first stays at centre and the pre spread is 0.
        for (int j = 0; j < centre; ++j)
        {
            sum += std::abs (y[static_cast<std::size_t> (j)]);
            if (sum > threshold)
            {
                first = j;
                break;
            }
        }

        int last = std::min (n - 1, centre);
        sum = 0.0;
        for (int i = n - 1; i > centre; --i)
        {
            sum += std::abs (y[static_cast<std::size_t> (i)]);
            if (sum > threshold)
            {
                last = i;
                break;
            }
        }

        // With centre 200, first 188 and last 230, pre is 12 and post is 30.
        spread = packSpread (static_cast<std::uint32_t> (std::max (0, centre - first)),
                             static_cast<std::uint32_t> (std::max (0, last - centre)));
    }
    cache.emplace (key, spread);
    return spread;
}

void resampleImpulseResponse (const std::vector<float>& input, int mode, std::vector<float>& output,
                              double sourceRate, double destinationRate)
{
    if (input.empty())
    {
        output.assign (1, 1.0f);
    }
    else if (std::abs (sourceRate - destinationRate) < kEqualRateTolerance || ! convertible (sourceRate, destinationRate))
    {
        output = input;
    }
    else
    {
        const double ratio = destinationRate / sourceRate;
        const auto spread = measureResamplerSpread (mode, sourceRate, destinationRate);
        const auto inputLength = static_cast<int> (input.size());
        // Leaves room for ringing after the last tap. 1000 taps at ratio 2 with a post spread of
        // 30 need 2030 samples; minimum phase with a pre spread of 5 needs 2035.
        long long length = std::max (1LL, roundHalfAway (static_cast<double> (input.size()) * ratio)) + spreadPost (spread);
        if (mode != kLinearPhaseConversion)
            length += spreadPre (spread);
        output.assign (static_cast<std::size_t> (length), 0.0f);

        if (mode == kLinearPhaseConversion)
        {
            Platform::Resampler resampler (sourceRate, destinationRate, inputLength, Platform::Resampler::Phase::linear);
            runResampler (resampler, input.data(), inputLength, output.data(), static_cast<int> (length));
        }
        else
        {
            // Leading silence gives the minimum-phase filter room for its pre spread, which is
            // kept: the output starts pre samples before the input's first instant.
            const int latency = resamplerInputLatency (kMinimumPhaseConversion, sourceRate, destinationRate);
            const auto minimumSpread = measureResamplerSpread (kMinimumPhaseConversion, sourceRate, destinationRate);
            std::vector<float> padded (static_cast<std::size_t> (latency), 0.0f);
            padded.insert (padded.end(), input.begin(), input.end());
            // The input's first instant comes out at round(latency * ratio), and the copy starts
            // pre samples before it. Latency 100, ratio 2 and pre 5 give a skip of 195, so that
            // instant lands at output[5].
            const auto skip = std::max (0LL, roundHalfAway (latency * ratio) - static_cast<long long> (spreadPre (minimumSpread)));

            std::vector<float> collected (static_cast<std::size_t> (skip + length), 0.0f);
            Platform::Resampler resampler (sourceRate, destinationRate, static_cast<int> (padded.size()), Platform::Resampler::Phase::minimum);
            runResampler (resampler, padded.data(), static_cast<int> (padded.size()), collected.data(), static_cast<int> (collected.size()));
            std::copy (collected.begin() + skip, collected.end(), output.begin());
        }

        // A higher rate spreads the same response over more taps and would raise their sum. From
        // 48000 to 96000 the count doubles, so the values are halved.
        const auto gain = static_cast<float> (sourceRate / destinationRate);
        for (auto& v : output)
            v *= gain;
    }

    // Copied responses are trimmed too, so even at equal rates the result can be shorter than the
    // input.
    trimSilentEnd (output);
}
} // namespace RezovErizo
