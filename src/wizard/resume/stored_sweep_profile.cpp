#include "wizard/resume/stored_sweep_profile.h"

#include "wizard/resume/stored_meta_values.h"

namespace RezovErizo::Wizard
{
StoredSweepProfile readSweepParamsFromMeta (const juce::var& meta)
{
    StoredSweepProfile stored;
    const auto& params = meta.getProperty ("sweep_params", {});
    if (params.getDynamicObject() == nullptr || params.isArray())
        return stored;
    const auto& multiTake = params.getProperty ("multi_take", {});
    if (multiTake.getDynamicObject() == nullptr || multiTake.isArray())
        return stored;
    stored.multiTake = static_cast<bool> (multiTake.getProperty ("enabled", false));
    if (! stored.multiTake)
        return stored;

    // The rate goes through the same whole-number test as the timing: a stored NaN or
    // 1e300 must not reach an int conversion. Absent or malformed reads as 0.
    int rate = 0;
    readWholeNumberProperty (meta, "sampling_rate", rate);
    stored.samplingRate = rate;

    int values[3] {};
    const char* names[] { "start_silence", "stop_silence", "sweep_length" };
    std::int32_t* fields[] { &stored.startSilence, &stored.stopSilence, &stored.sweepLength };
    for (int i = 0; i < 3; ++i)
    {
        if (! readWholeNumberProperty (params, names[i], values[i]))
            return stored;
        *fields[i] = values[i];
    }
    stored.profileKnown = true;
    stored.profile = multiTakeProfileForStoredSession (stored.samplingRate, stored.startSilence, stored.stopSilence,
                                                       stored.sweepLength);
    return stored;
}
} // namespace RezovErizo::Wizard
