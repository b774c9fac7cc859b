/*
 * Keeps one trim in dB per slot from measured levels, and derives how wide the membership ramp
 * must be for that feedback to settle. A pass averages the stored gain rows over each slot's
 * delayed window, takes that gain out of the measured level, steps the trims toward a target and
 * appends a row. Call reset first, then update; adoptAppliedGainsDb may then rewrite the row just
 * added, and prune shortens the history. times and gains run in parallel and must change together.
 * The free functions at the end model the same loop as delay taps and turn its gain limit into a
 * width.
 */
#include "wizard/localization/localization_gain_law.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
// Lies so far back that a window reaching well before time 0 still falls on a unity row. The
// overlap is clipped to the window, so the huge span never enters the average.
constexpr std::int64_t historySentinel = -(std::int64_t { 1 } << 62);
constexpr double infinity = std::numeric_limits<double>::infinity();

[[noreturn]] void preconditionFailed (const char* text)
{
    std::fprintf (stderr, "LocalizationGainLaw precondition failed: %s\n", text);
    std::fflush (stderr);
    std::abort();
}

void require (bool condition, const char* text)
{
    if (! condition)
        preconditionFailed (text);
}

double smootherstep (double u)
{
    // The negated comparison sends NaN to 0 as well.
    if (! (u > 0.0))
        return 0.0;
    if (u >= 1.0)
        return 1.0;
    return u * u * u * (u * (6.0 * u - 15.0) + 10.0);
}

double smootherstepSlope (double m)
{
    return 30.0 * m * m * (1.0 - m) * (1.0 - m);
}

// The floors keep log10 finite at zero: a gain of 0 reads as -240 dB, a level of 0 as -600 dB.
double gainToDb (double gain) { return 20.0 * std::log10 (std::max (gain, 1e-12)); }
double levelToDb (double level) { return 20.0 * std::log10 (std::max (level, 1e-30)); }
double dbToGain (double db) { return std::pow (10.0, db / 20.0); }

/** Hard or (temperature > 0) log-sum-exp maximum of finite values around their maximum. */
double softMaximum (const std::vector<double>& values, double temperature)
{
    const double top = *std::max_element (values.begin(), values.end());
    if (! (temperature > 0.0))
        return top;
    // With top taken out, each exponent is at or below 0 and exp cannot overflow. Two equal values
    // at temperature 1 give top + ln 2, about 0.69 higher.
    double sum = 0.0;
    for (double v : values)
        sum += std::exp ((v - top) / temperature);
    return top + temperature * std::log (sum);
}

/** Hard or (temperature > 0) soft minimum: the log of the mean, so that equal values give
    that value. */
double softMinimum (const std::vector<double>& values, double temperature)
{
    const double bottom = *std::min_element (values.begin(), values.end());
    if (! (temperature > 0.0))
        return bottom;
    double sum = 0.0;
    for (double v : values)
        sum += std::exp (-(v - bottom) / temperature);
    return bottom - temperature * std::log (sum / static_cast<double> (values.size()));
}
} // namespace

void LocalizationGainLaw::reset (int numSlots, int hopSamples)
{
    require (numSlots > 0, "reset: numSlots must be positive");
    require (hopSamples > 0, "reset: hopSamples must be positive (it seeds the history)");
    require (cfg.windowLengthSamples > 0, "reset: Config::windowLengthSamples must be positive");

    slots = numSlots;
    const auto k = static_cast<std::size_t> (numSlots);
    trims.assign (k, 0.0);
    seenDb.assign (k, 0.0);
    correctedDb.assign (k, 0.0);

    // Enough rows of unity before time 0 that the first windows see the gains start ran with.
    const std::int64_t rows = (cfg.windowLengthSamples + hopSamples - 1) / hopSamples;
    // A window of 4800 and a hop of 1920 give rows = 6719 / 1920 = 3, so times becomes the
    // sentinel, -5760, -3840 and -1920, with one gain row for each.
    times.clear();
    gains.clear();
    times.push_back (historySentinel);
    for (std::int64_t n = rows; n >= 1; --n)
        times.push_back (-n * hopSamples);
    gains.assign (times.size(), std::vector<double> (k, 1.0));

    resetDone = true;
    updated = false;
}

void LocalizationGainLaw::update (const std::vector<SlotInput>& inputs,
                                  const std::vector<std::int64_t>& delaySamples,
                                  std::int64_t now,
                                  bool resultsValid)
{
    require (resetDone, "update: called before reset()");
    const auto k = static_cast<std::size_t> (slots);
    require (inputs.size() == k, "update: input vector is not K long");
    require (delaySamples.size() == k, "update: delay vector is not K long");
    for (const auto& in : inputs)
    {
        require (in.weight >= 0.0 && in.weight <= 1.0, "update: SlotInput::weight is outside [0, 1]");
        require (! in.live || in.weight > 0.0, "update: SlotInput::live is set on a slot whose weight is 0");
    }

    // Must run before the step: with appliedModel 1 it copies the trims, which have to be those
    // from before this pass.
    computeAppliedDbSeen (delaySamples, now);
    // A level of 0.1 is -20 dB; if its window saw -6 dB of gain, the slot would arrive at -14 dB
    // untrimmed.
    for (std::size_t s = 0; s < k; ++s)
        correctedDb[s] = levelToDb (inputs[s].level) - seenDb[s];

    stepTowardTargets (inputs);

    // Scaling pulls a negative trim toward unity gain: with leak 0.01, -10 dB becomes -9.9 dB.
    // Slots that are not live leak too.
    if (cfg.leak > 0.0 && resultsValid)
        for (auto& t : trims)
            t *= 1.0 - cfg.leak;
    for (auto& t : trims)
        t = std::clamp (t, cfg.floorDb, 0.0);

    std::vector<double> row (k);
    for (std::size_t s = 0; s < k; ++s)
        row[s] = dbToGain (trims[s]);
    // now must not precede the last row's time, because the overlap sums and prune's binary search
    // rely on ascending times.
    times.push_back (now);
    gains.push_back (std::move (row));
    updated = true;
}

void LocalizationGainLaw::computeAppliedDbSeen (const std::vector<std::int64_t>& delaySamples, std::int64_t now)
{
    const auto k = static_cast<std::size_t> (slots);
    if (cfg.appliedModel == 1)
    {
        seenDb = trims;
        return;
    }
    if (times.empty())
    {
        seenDb.assign (k, gainToDb (0.0));
        return;
    }
    const auto windowLength = static_cast<double> (cfg.windowLengthSamples);
    // The average is over linear gains, not dB: half a window at 1 and half at 0.5 give 0.75,
    // about -2.5 dB.
    for (std::size_t s = 0; s < k; ++s)
    {
        const std::int64_t windowEnd = now - delaySamples[s];
        const std::int64_t windowStart = windowEnd - cfg.windowLengthSamples;
        double average = 0.0;
        for (std::size_t j = 0; j < times.size(); ++j)
        {
            // Rows are clipped to the window, so their shares add up to 1 as long as the oldest
            // row starts before it.
            const std::int64_t rowStart = std::max (times[j], windowStart);
            const std::int64_t rowEnd = j + 1 < times.size() ? std::min (times[j + 1], windowEnd) : windowEnd;
            if (rowEnd > rowStart)
                average += static_cast<double> (rowEnd - rowStart) / windowLength * gains[j][s];
        }
        seenDb[s] = gainToDb (average);
    }
}

void LocalizationGainLaw::stepTowardTargets (const std::vector<SlotInput>& inputs)
{
    if (cfg.targetMode == 2)
    {
        stepTowardBlendedLevel (inputs);
        return;
    }

    double quietestLive = infinity;
    for (std::size_t s = 0; s < inputs.size(); ++s)
        if (inputs[s].live)
            quietestLive = std::min (quietestLive, correctedDb[s]);

    // correctedDb plus trim is the slot's level at its present trim, so the error is the target
    // minus both. With a quietest level of -50, a slot at -40 and a trim of -4, it is -6 dB.
    for (std::size_t s = 0; s < inputs.size(); ++s)
    {
        if (! inputs[s].live)
            continue;
        if (cfg.targetMode == 1)
        {
            if (std::isfinite (inputs[s].referenceDb))
                applyStep (s, inputs[s].referenceDb - correctedDb[s] - trims[s], 1.0);
        }
        else
        {
            applyStep (s, quietestLive - correctedDb[s] - trims[s], 1.0);
        }
    }
}

void LocalizationGainLaw::stepTowardBlendedLevel (const std::vector<SlotInput>& inputs)
{
    // Levels are compared relative to each slot's code power (b), so that codes of
    // different band power count alike. The common level is the quietest slot once
    // every slot is blended toward the loudest by its lack of membership, but never
    // below the lowest reference.
    const double temperature = cfg.softness;
    // Slots without a reference or code power are left out. Slots that are not live still take
    // part, blended by their weight.
    std::vector<std::size_t> rated;
    double lowestReference = infinity;
    double membership = 0.0;
    std::vector<double> relative;
    for (std::size_t s = 0; s < inputs.size(); ++s)
    {
        if (! std::isfinite (inputs[s].referenceDb) || ! std::isfinite (inputs[s].codePowerDb))
            continue;
        rated.push_back (s);
        lowestReference = std::min (lowestReference, inputs[s].referenceDb - inputs[s].codePowerDb);
        membership += inputs[s].weight;
        const double b = correctedDb[s] - inputs[s].codePowerDb;
        if (std::isfinite (b))
            relative.push_back (b);
    }
    if (rated.empty())
        return;

    double commonLevel = lowestReference;
    if (! relative.empty())
    {
        const double loudest = softMaximum (relative, temperature);
        std::vector<double> blended;
        for (std::size_t s : rated)
        {
            const double b = correctedDb[s] - inputs[s].codePowerDb;
            // Weight 0.25, b = -40 and loudest = -20 give -10 - 15 = -25. At weight 0 the slot
            // takes the loudest level, so an undetected slot cannot pull the hard minimum down.
            if (std::isfinite (b))
                blended.push_back (inputs[s].weight * b + (1.0 - inputs[s].weight) * loudest);
        }
        commonLevel = softMaximum ({ lowestReference, softMinimum (blended, temperature) }, temperature);
    }

    for (std::size_t s : rated)
    {
        if (! inputs[s].live)
            continue;
        const double ownLevel = inputs[s].referenceDb - inputs[s].codePowerDb;
        // Only the other slots' membership counts. A slot alone gets share 0 and aims at its own
        // reference; one other full member gives 1, the common level; one other at 0.5 gives 0.5.
        const double share = smootherstep (membership - inputs[s].weight);
        const double target = share * commonLevel + (1.0 - share) * ownLevel;
        // The weight scales the step after its limits, so a half member moves by at most half of
        // maxDownStepDb or maxUpStepDb.
        applyStep (s, target - (correctedDb[s] - inputs[s].codePowerDb) - trims[s], inputs[s].weight);
    }
}

void LocalizationGainLaw::applyStep (std::size_t slot, double errorDb, double multiplier)
{
    // With the defaults an error of -2 dB steps by -0.7, -6 would give -2.1 but is capped at -1,
    // and +6 gives 0.48 capped at 0.25.
    const double step = errorDb < 0.0 ? std::max (errorDb * cfg.downGain, -cfg.maxDownStepDb)
                                      : std::min (errorDb * cfg.upGain, cfg.maxUpStepDb);
    trims[slot] += multiplier * step;
}

// The next step starts from the adopted trims. The backoff enters only the history, so later
// measurements have it taken out without it becoming part of a trim. Applied -6 and backoff -3
// store a gain of 10^(-9 / 20), about 0.355.
void LocalizationGainLaw::adoptAppliedGainsDb (const std::vector<double>& appliedDb, std::int64_t eventTime, double backoffDb)
{
    require (resetDone, "adoptAppliedGainsDb: called before reset()");
    require (appliedDb.size() == static_cast<std::size_t> (slots), "adoptAppliedGainsDb: applied vector is not K long");
    require (updated, "adoptAppliedGainsDb: called before any update()");
    require (times.size() >= 2, "adoptAppliedGainsDb: no seed history to order against");
    // The newest row is restamped below, so the one before it sets the limit; an earlier time
    // would break the ascending order.
    require (eventTime >= times[times.size() - 2], "adoptAppliedGainsDb: event time is not monotone");

    trims = appliedDb;
    auto& newest = gains.back();
    for (std::size_t s = 0; s < newest.size(); ++s)
        newest[s] = dbToGain (appliedDb[s] + backoffDb);
    times.back() = eventTime;
}

void LocalizationGainLaw::prune (std::int64_t cutoff)
{
    require (resetDone, "prune: called before reset()");
    // The row before the first one past cutoff is still in force at cutoff and must stay. Times
    // -5760, -3840, -1920 with cutoff -3000 lose only the first.
    const auto after = std::upper_bound (times.begin(), times.end(), cutoff);
    if (after == times.begin())
        return;
    const auto keep = (after - times.begin()) - 1;
    if (keep == 0)
        return;
    times.erase (times.begin(), times.begin() + keep);
    gains.erase (gains.begin(), gains.begin() + keep);
}

double LocalizationGainLaw::membershipWeight (double snrDb, double rampWidthDb)
{
    // An infinite width turns any finite SNR into a ratio of 0, hence weight 0. With a width of 4
    // dB, 2 dB above the threshold gives weight 0.5.
    return smootherstep ((snrDb - detectionThresholdDb) / rampWidthDb);
}

RampLoopTaps rampLoopTaps (std::int64_t windowLengthSamples, double sampleRate, double latencyHops)
{
    constexpr double maxLatencyHops = 64.0;
    constexpr std::int64_t maxTaps = 53;
    if (! (std::isfinite (sampleRate) && sampleRate > 0.0) || windowLengthSamples <= 0
        || ! std::isfinite (latencyHops) || latencyHops < 0.0 || latencyHops > maxLatencyHops)
        return {};
    const long long hop = std::llround (0.04 * sampleRate);
    if (hop <= 0)
        return {};
    const double c = static_cast<double> (windowLengthSamples) / static_cast<double> (hop);
    if (! (std::isfinite (c) && c > 0.0))
        return {};
    const double firstLag = std::floor (latencyHops);
    if (firstLag > 2147483594.0)
        return {};
    // One cell per hop the window touches. With c = 2.5 and a latency of 1.2, firstLag is 1 and
    // count is 4 - 1 = 3; the taps come out as 0.32, 0.4 and 0.28.
    const double count = std::ceil (c + latencyHops) - firstLag;
    if (count < 1.0 || count > static_cast<double> (maxTaps))
        return {};

    RampLoopTaps loop;
    loop.firstLag = static_cast<std::int64_t> (firstLag);
    for (int i = 0; i < static_cast<int> (count); ++i)
    {
        // Cell i holds lags [e + i, e + i + 1); the window covers latency - lag in [-c, 0].
        const double g = latencyHops - (firstLag + i) - 1.0;
        loop.taps.push_back (std::max (std::min (0.0, g + 1.0) - std::max (-c, g), 0.0) / c);
    }
    return loop;
}

// At z = e^jw the root condition gives k = (pole - z) / H(z), which must be real and positive. The
// scan brackets frequencies where it turns real, bisects them and keeps the smallest k. A single
// tap of 1 at lag 0 with pole 0.99 has its limit at w = pi: k = 0.99 + 1 = 1.99.
double loopGainMargin (const RampLoopTaps& loop, double pole)
{
    constexpr double pi = 3.14159265358979323846;
    constexpr double lowest = 1e-9;
    const auto transfer = [&loop] (double w) {
        std::complex<double> h;
        std::complex<double> phase = std::polar (1.0, -w * static_cast<double> (loop.firstLag));
        const std::complex<double> step = std::polar (1.0, -w);
        for (double tap : loop.taps)
        {
            h += tap * phase;
            phase *= step;
        }
        return h;
    };
    // (pole - e^jw) conj(H): real exactly where a real gain k puts a root at e^jw.
    const auto crossing = [&] (double w) { return (pole - std::polar (1.0, w)) * std::conj (transfer (w)); };
    const auto gainAt = [&] (double w) {
        const auto h = transfer (w);
        if (std::abs (h) == 0.0)
            return infinity;
        const double k = ((pole - std::polar (1.0, w)) / h).real();
        return k > 0.0 ? k : infinity;
    };

    double margin = gainAt (pi);
    // The phase turns fastest at the largest lag, so the point count grows with it and that phase
    // moves less than pi / 1000 per step.
    const auto n = 1000 * (loop.firstLag + static_cast<std::int64_t> (loop.taps.size()));
    double previousW = lowest;
    double previous = crossing (previousW).imag();
    for (std::int64_t i = 1; i <= n; ++i)
    {
        const double w = lowest + (pi - lowest) * static_cast<double> (i) / static_cast<double> (n);
        const double value = crossing (w).imag();
        if (previous * value < 0.0)
        {
            double lo = previousW, hi = w, loValue = previous;
            for (int b = 0; b < 60; ++b)
            {
                const double mid = 0.5 * (lo + hi);
                const double midValue = crossing (mid).imag();
                if ((midValue < 0.0) == (loValue < 0.0))
                {
                    lo = mid;
                    loValue = midValue;
                }
                else
                {
                    hi = mid;
                }
            }
            margin = std::min (margin, gainAt (0.5 * (lo + hi)));
        }
        previousW = w;
        previous = value;
    }
    return margin;
}

double deriveRampWidthDb (std::int64_t windowLengthSamples, double sampleRate, double latencyHops)
{
    // The loop's pole and down gain as the law runs them: 1 - leak and Config::downGain.
    constexpr double pole = 0.99;
    // These are constants, not read from a Config, so a change to Config's leak or downGain has to
    // be made here too.
    constexpr double downGain = 0.35;
    constexpr double largestSlopeBound = 0.99 * 1.875; // 1.875 is the smootherstep's steepest slope
    constexpr double goldenRatio = 0.6180339887498949;

    const RampLoopTaps loop = rampLoopTaps (windowLengthSamples, sampleRate, latencyHops);
    if (loop.taps.empty())
        return infinity;

    // The width needed at ramp position m: the loop's gain there (slope over width)
    // must stay below the margin of the loop whose pole the membership has moved.
    const auto widthAt = [&loop] (double m) {
        const double slope = smootherstepSlope (m);
        if (slope == 0.0)
            return 0.0;
        // Membership moves the pole inward: at m = 0.5 it is 0.99 * (1 - 0.35 * 0.5) = 0.81675. A
        // loop without a finite margin asks for no width.
        const double margin = loopGainMargin (loop, pole * (1.0 - downGain * smootherstep (m)));
        if (! (std::isfinite (margin) && margin > 0.0))
            return 0.0;
        return pole * slope / margin;
    };

    int best = 0;
    double bestWidth = -infinity;
    for (int j = 0; j <= 16; ++j)
    {
        const double w = widthAt (j / 16.0);
        if (w > bestWidth)
        {
            bestWidth = w;
            best = j;
        }
    }

    double a = std::max (0.0, (best - 1) / 16.0);
    double b = std::min (1.0, (best + 1) / 16.0);
    double x1 = b - goldenRatio * (b - a), x2 = a + goldenRatio * (b - a);
    double f1 = widthAt (x1), f2 = widthAt (x2);
    // Golden-section search between the best grid point's neighbours. Each step reuses one inner
    // point and so costs one widthAt, itself a full frequency scan; from 1/8 down to 2^-26 takes
    // about 34 steps.
    for (int step = 0; step < 63 && b - a > std::ldexp (1.0, -26); ++step)
    {
        if (f1 < f2)
        {
            a = x1;
            x1 = x2;
            f1 = f2;
            x2 = a + goldenRatio * (b - a);
            f2 = widthAt (x2);
        }
        else
        {
            b = x2;
            x2 = x1;
            f2 = f1;
            x1 = b - goldenRatio * (b - a);
            f1 = widthAt (x1);
        }
    }

    // A second bound pairs the steepest slope with the margin at the unmoved pole: a margin of 0.5
    // would give 1.85625 / 0.5 = 3.71 dB. The larger demand wins.
    const double margin = loopGainMargin (loop, pole);
    const double steepestBound = std::isfinite (margin) && margin > 0.0 ? largestSlopeBound / margin : 0.0;
    return std::max ({ bestWidth, f1, f2, steepestBound });
}
} // namespace RezovErizo::Wizard
