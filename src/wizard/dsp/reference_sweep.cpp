/*
 * Builds the time-domain sweep that recorded takes are correlated with, and the pair of spectra
 * that turns a take into an impulse response. A request for spectra goes through one process-wide
 * cache under its mutex: a new key creates an empty entry, looks up the profile and fills the
 * entry only when every step of the build succeeds. An entry left empty is the lasting mark of a
 * key that failed.
 */
#include "wizard/dsp/reference_sweep.h"

#include "wizard/audio/capture/profile_sweep.h"
#include "wizard/dsp/dsp_constants.h"
#include "wizard/dsp/fractional_delay.h"
#include "wizard/dsp/signal_statistics.h"
#include "wizard/dsp/take_profile.h"

#include <cmath>
#include <map>
#include <mutex>
#include <tuple>

namespace RezovErizo::Wizard
{

namespace
{
constexpr double kSweepPeak = 0.3535533905932738;
constexpr double kTwoPi = 6.283185307179586;

// The played sweep evaluated in double precision, so the inverse filter carries no
// single-precision rounding of its own.
std::vector<double> sweepInDoublePrecision (const MultiTakeProfile& profile)
{
    const int n = profile.sweepSamples;
    const double r = profile.rate;
    // Seconds in which the frequency grows by a factor e: f1 * exp (t / rateConstant) reaches f2
    // at t = n / r.
    const double rateConstant = (n / r) / std::log (profile.f2 / profile.f1);
    const double k = (kTwoPi * profile.f1) * rateConstant;
    std::vector<double> x (static_cast<std::size_t> (n));
    for (int i = 0; i < n; ++i)
        x[static_cast<std::size_t> (i)] = kSweepPeak * std::sin (std::fmod (k * std::exp (i / r / rateConstant), kTwoPi));

    // Half-cosine fade over the last thousandth of the sweep, from 1 down to 0 at the final
    // sample. For 48000 samples that is 48; below 2000 samples there is none, and fade > 1 also
    // keeps the divisor fade - 1 from being zero.
    const int fade = static_cast<int> (0.001 * n);
    if (fade > 1)
        for (int i = 0; i < fade; ++i)
            x[static_cast<std::size_t> (n - fade + i)] *= 0.5 * (1.0 + std::cos (kPi * i / (fade - 1)));
    return x;
}

void buildSpectra (ReferenceSweepSpectra& entry, const MultiTakeProfile& profile, int fftSize, double lowCutHz)
{
    const auto n = static_cast<std::size_t> (fftSize);
    const int sweepLength = profile.sweepSamples;
    const auto start = static_cast<std::size_t> (profile.startSilence);
    // The sweep has to fit behind the start silence, or the writes below would run past the
    // buffer. Returning here, as at the later checks, leaves both spectra empty.
    if (start + static_cast<std::size_t> (sweepLength) > n)
        return;

    const double r = profile.rate;
    const double rateConstant = (sweepLength / r) / std::log (profile.f2 / profile.f1);
    const auto x = sweepInDoublePrecision (profile);

    ComplexBuffer sweep (n);
    for (int i = 0; i < sweepLength; ++i)
        sweep[start + static_cast<std::size_t> (i)] = { x[static_cast<std::size_t> (i)], 0.0 };
    fftInPlace (sweep, false);

    // Time-reversed sweep, weighted from f1/f2 at its low end to 1 at its high end (+6 dB
    // per octave), so that G*X is flat.
    ComplexBuffer inverse (n);
    for (int i = 0; i < sweepLength; ++i)
    {
        const int k = sweepLength - 1 - i;
        inverse[static_cast<std::size_t> (i)] = { std::exp (k / r / rateConstant) * profile.f1 / profile.f2 * x[static_cast<std::size_t> (k)], 0.0 };
    }
    fftInPlace (inverse, false);
    // Sweep and reversed sweep line up at index start + sweepLength - 1, so advancing by that
    // amount puts the peak at 0: with 200 and 1000 samples, 1199 moves to 0.
    advanceSpectrum (inverse, static_cast<double> (sweepLength) + static_cast<double> (start) - 1.0);

    limitSpectrumBand (sweep, profile.rate, lowCutHz);
    const auto band = limitSpectrumBand (inverse, profile.rate, lowCutHz);
    // The first test keeps the unsigned difference from wrapping when the low cut lies above the
    // upper limit.
    if (band.hi <= band.lo || band.hi - band.lo <= 7)
        return;

    std::vector<double> products;
    products.reserve (band.hi - band.lo);
    for (std::size_t k = band.lo; k < band.hi; ++k)
        products.push_back (std::abs (inverse[k] * sweep[k]));
    const double scale = lowerMedianInPlace (products);
    if (! (scale > 0.0) || ! std::isfinite (scale))
        return;
    // Only the inverse is scaled, so the sweep spectrum keeps the played level.
    for (auto& g : inverse)
        g /= scale;

    entry.inverse = std::move (inverse);
    entry.sweep = std::move (sweep);
}

struct SpectraKey
{
    int rate, totalSamples, fftSize;
    double lowCutHz;

    bool operator< (const SpectraKey& other) const
    {
        return std::tie (rate, totalSamples, fftSize, lowCutHz) < std::tie (other.rate, other.totalSamples, other.fftSize, other.lowCutHz);
    }
};

// std::map never moves its elements, so handed-out pointers stay valid.
struct SpectraCache
{
    std::mutex lock;
    std::map<SpectraKey, ReferenceSweepSpectra> entries;
};

SpectraCache& spectraCache()
{
    static SpectraCache cache;
    return cache;
}
} // namespace

std::vector<double> makeReferenceSweep (const MultiTakeProfile& profile)
{
    std::vector<double> take (static_cast<std::size_t> (std::max (0, profile.totalSamples)), 0.0);
    const auto sweep = generateSweepFromProfile (profile);
    const auto start = static_cast<std::size_t> (std::max (0, profile.startSilence));
    for (std::size_t i = 0; i < sweep.size() && start + i < take.size(); ++i)
        take[start + i] = static_cast<double> (sweep[i]);
    return take;
}

SpectrumBand limitSpectrumBand (ComplexBuffer& spectrum, int rate, double lowCutHz)
{
    const std::size_t n = spectrum.size();
    SpectrumBand band;
    // For n = 65536, a rate of 48000 and an 18 Hz cut, hi is 31129 and lo is 25 (24.576 rounded
    // up), so bins 0 to 24, the mirrors of 1 to 24, and 31129 to 34407 are cleared.
    band.hi = static_cast<std::size_t> (std::trunc (static_cast<double> (n / 2) * 0.95));
    if (n >= 2 * band.hi)
        for (std::size_t k = band.hi; k <= n - band.hi && k < n; ++k)
            spectrum[k] = {};

    if (lowCutHz > 0.0 && rate > 0)
        band.lo = static_cast<std::size_t> (std::ceil (static_cast<double> (n) * lowCutHz / rate));
    if (band.lo > 0 && n > 0)
    {
        spectrum[0] = {};
        for (std::size_t k = 1; k <= std::min (n / 2, band.lo - 1); ++k)
        {
            spectrum[k] = {};
            spectrum[n - k] = {};
        }
    }
    return band;
}

const ReferenceSweepSpectra* cachedInverseSweepSpectrum (int rate, int totalSamples, int fftSize, double lowCutHz)
{
    if (std::isnan (lowCutHz))
        return nullptr; // no key: NaN would break the map's ordering
    auto& cache = spectraCache();
    const std::lock_guard<std::mutex> guard (cache.lock);
    // try_emplace stores the empty entry before the build, so a key that fails is found next time
    // with inserted false and is not tried again.
    const auto [position, inserted] = cache.entries.try_emplace (SpectraKey { rate, totalSamples, fftSize, lowCutHz });
    auto& entry = position->second;
    if (inserted && fftSize > 0)
        if (const auto* profile = multiTakeProfileForTake (rate, totalSamples))
            buildSpectra (entry, *profile, fftSize, lowCutHz);
    return entry.inverse.empty() ? nullptr : &entry;
}

} // namespace RezovErizo::Wizard
