/*
 * Keeps a chain of pair reopens from going round in circles. Steps posted to the message loop
 * carry the generation they were posted under, so raising it cancels them. Rates asked for or
 * reopened at are remembered, and the two functions that pick a rate pass over those they are
 * given as tried, until forgetRates() empties the lists.
 */
#include "wizard/device_selection/pair_reopen_chain.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr double sameRateHz = 1.0;
constexpr std::array<long, 6> standardRates { 44100, 48000, 88200, 96000, 176400, 192000 };

// Within 1 Hz counts as the same rate: 44100.6 matches 44100, 44101.5 does not.
bool holdsRate (const std::vector<double>& rates, double rateHz)
{
    return std::any_of (rates.begin(), rates.end(), [rateHz] (double tried) { return std::abs (tried - rateHz) <= sameRateHz; });
}
} // namespace

void PairReopenChain::noteTriedRate (double hz)
{
    // An infinite rate would never match itself (infinity minus infinity is NaN) and would be
    // added again on each call, hence the finiteness test.
    if (hz > 0.0 && std::isfinite (hz) && ! holdsRate (triedWantedRates, hz))
        triedWantedRates.push_back (hz);
}

void PairReopenChain::forgetRates()
{
    triedWantedRates.clear();
    triedOutputRates.clear();
}

void PairReopenChain::moveOn()
{
    // Raising the number is all the cancelling there is: a step posted at generation 4 finds 5 and
    // returns.
    ++generation;
    climbCount = 0;
}

void PairReopenChain::post (std::function<void()> step)
{
    jassert (step != nullptr);
    std::weak_ptr<int> alive = livenessToken;
    // The chain lives as long as its token: a step that finds the token alive may read it.
    juce::MessageManager::callAsync ([this, alive, posted = generation, step = std::move (step)] {
        if (alive.expired() || generation != posted)
            return;
        step();
    });
}

double noteStandardRateAttempt (PairReopenChain& chain, double inputRateHz, double outputRateHz, double sessionRateHz,
                                double wantedRateHz)
{
    if (! (inputRateHz > 0.0 && outputRateHz > 0.0) || ! std::isfinite (inputRateHz) || ! std::isfinite (outputRateHz)
        || std::abs (inputRateHz - outputRateHz) > sameRateHz || sessionRateHz > 0.0)
        return 0.0;
    if (std::find (standardRates.begin(), standardRates.end(), std::lround (outputRateHz)) == standardRates.end())
        return 0.0;
    if (holdsRate (chain.triedWantedRates, outputRateHz) || holdsRate (chain.triedOutputRates, outputRateHz))
        return 0.0;
    // The lists change only here, past every test, so a result of 0 leaves the chain as it was.
    chain.noteTriedRate (wantedRateHz);
    chain.triedOutputRates.push_back (outputRateHz);
    return outputRateHz;
}

double suggestSwitchRate (const std::vector<double>& commonRates, const std::vector<double>& triedRates, double inputHz,
                          double outputHz, double attemptedHz)
{
    const auto near = [] (double a, double b) { return std::abs (a - b) <= sameRateHz; };
    if (attemptedHz > 0.0)
    {
        // Zeroing the rate makes qualifies() turn this side down.
        if (inputHz > 0.0 && near (inputHz, attemptedHz))
            inputHz = 0.0;
        if (outputHz > 0.0 && near (outputHz, attemptedHz))
            outputHz = 0.0;
    }
    if (commonRates.empty())
        return 0.0;
    const auto tried = [&] (double rate) {
        return std::any_of (triedRates.begin(), triedRates.end(), [&] (double t) { return t > 0.0 && near (t, rate); });
    };
    const auto qualifies = [&] (double rate) {
        return rate > 0.0 && ! tried (rate)
               && std::any_of (commonRates.begin(), commonRates.end(), [&] (double c) { return c > 0.0 && near (c, rate); });
    };
    if (qualifies (inputHz))
        return inputHz;
    if (qualifies (outputHz))
        return outputHz;
    // The first fitting entry wins, so the lowest rate comes out only if the list ascends. Common
    // rates 44100, 48000 and 96000, attempted 96000, tried 44100, input at 96000 and output at
    // 44100 give 48000.
    for (const double rate : commonRates)
        if (! (attemptedHz > 0.0 && near (rate, attemptedHz)) && ! tried (rate))
            return rate;
    return 0.0;
}
} // namespace RezovErizo::Wizard
