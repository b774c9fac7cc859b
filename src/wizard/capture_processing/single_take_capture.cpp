/*
 * Judges one recorded take against its profile's reference sweep and turns the result into log
 * text. The recording's channel 0 goes to judgeSweepNoise together with a sweep taken from a
 * process-wide cache, so a profile's sweep is made at its first use and reused afterwards. The two
 * line builders only format a finished result and decide nothing themselves.
 */
#include "wizard/capture_processing/single_take_capture.h"

#include "wizard/dsp/reference_sweep.h"
#include "wizard/dsp/single_take_cache.h"

namespace RezovErizo::Wizard
{
namespace
{
// Profiles are rows of a static table: their address names them.
KeyedOnceCache<const MultiTakeProfile*, std::vector<double>>& referenceSweepCache()
{
    // The key is the pointer, not the profile's content: an equal profile at another address gets
    // its own entry.
    static KeyedOnceCache<const MultiTakeProfile*, std::vector<double>> cache;
    return cache;
}

const char* flag (bool value)
{
    return value ? "1" : "0";
}
} // namespace

SweepNoiseResult judgeSingleTakeRecording (const juce::AudioBuffer<float>& recording, std::int32_t rate,
                                           const MultiTakeProfile* profile, const DspCancelToken& token)
{
    // Must stay ahead of the cache lookup, whose lambda dereferences the profile.
    if (profile == nullptr || recording.getNumChannels() < 1 || recording.getNumSamples() < 1)
        return {};
    const auto reference = referenceSweepCache().findOrCompute (profile, [profile] { return makeReferenceSweep (*profile); });
    return judgeSweepNoise (recording.getReadPointer (0), recording.getNumSamples(), rate, profile, *reference, token);
}

juce::String sweepNoisePassLine (int channel, int sweep, const SweepNoiseResult& r)
{
    // An empty why means every limit was met; a take without a lock prints its own reason here,
    // such as why=nolock.
    const juce::String why = *r.why == '\0' ? "pass" : r.why;
    return "sweep-noise ch " + juce::String (channel) + " sweep " + juce::String (sweep) + "/" + juce::String (singleTakeSweepCap)
           + " PASS (supported=" + flag (r.supported) + " computed=" + flag (r.computed) + " locked=" + flag (r.locked)
           + " why=" + why + ")";
}

juce::String sweepNoiseFailLine (int channel, int sweep, const SweepNoiseResult& r)
{
    juce::StringArray cmax, ffrac;
    for (const auto value : r.cmax)
        cmax.add (juce::String (value));
    for (const auto value : r.ffrac)
        ffrac.add (juce::String (value, 4));
    return "sweep-noise ch " + juce::String (channel) + " sweep " + juce::String (sweep) + "/" + juce::String (singleTakeSweepCap)
           + " FAIL why=" + r.why + " lag=" + juce::String (r.lag) + " cmax=[" + cmax.joinIntoString (",") + "] ffrac=["
           + ffrac.joinIntoString (",") + "]";
}
} // namespace RezovErizo::Wizard
