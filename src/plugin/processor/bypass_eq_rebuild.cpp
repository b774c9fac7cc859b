// The bypass EQ: the bypass path plays the uncorrected signal, which the user input EQ
// does not reach; its loudness-weighted level is carried over as one gain per channel.
// Never on the audio thread: the engine publishes the new gains with an atomic pointer
// store and reclaims the vector they replace once the audio thread has left it.

#include "plugin/processor/configuration_apply_chain.h"

#include "plugin/processor/bypass_eq_factors.h"
#include "plugin/processor/calibration_core.h"
#include "plugin/processor/detail/debounce_timer.h"

using RezovErizo::ConfigurationApplyChain;

void ConfigurationApplyChain::rebuildBypassEq()
{
    const double rate = calibration.hostSampleRate.load();
    if (! calibration.configManager.isConfigurationLoaded.load() || ! (rate > 0.0))
        return;
    const auto base = std::atomic_load (&calibration.engine.baseBypassGains);
    const int count = base != nullptr ? static_cast<int> (base->size()) : 0;
    if (count == 0)
        return;

    std::vector<float> factors;
    if (const auto snapshot = calibration.userEq.getSnapshot())
    {
        const double eqRate = calibration.userEq.getSampleRate();
        const double fs = eqRate > 0.0 ? eqRate : rate;
        factors = RezovErizo::BypassEq::channelFactors (*snapshot, fs, count);
    }

    const auto current = std::atomic_load (&calibration.engine.baseBypassGains);
    if (current == nullptr)
        return;
    auto gains = std::make_shared<std::vector<float>> (*current);
    for (std::size_t i = 0; i < factors.size() && i < gains->size(); ++i)
        (*gains)[i] *= factors[i];
    calibration.engine.setEffectiveBypassGains (std::move (gains));

    const std::lock_guard<std::mutex> lock (bypassEqMutex);
    bypassEqRecord.valid = true;
}

void ConfigurationApplyChain::userEqChanged()
{
    if (bypassEqDebounceTimer != nullptr)
        bypassEqDebounceTimer->restart (kBypassEqDebounceMs);
}

void ConfigurationApplyChain::resetBypassEqRecord (double sampleRate, int channels)
{
    const std::lock_guard<std::mutex> lock (bypassEqMutex);
    bypassEqRecord.sampleRate = sampleRate;
    bypassEqRecord.channels = channels;
    bypassEqRecord.valid = false;
}

void ConfigurationApplyChain::invalidateBypassEqRecord()
{
    const std::lock_guard<std::mutex> lock (bypassEqMutex);
    bypassEqRecord.valid = false;
}

void ConfigurationApplyChain::stopBypassEqDebounce()
{
    bypassEqDebounceTimer.reset();
}
