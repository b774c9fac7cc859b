#pragma once

#include "wizard/audio/capture/sweep_profile_tables.h"
#include "wizard/capture_processing/single_take_judge.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace RezovErizo::Wizard
{
/** The sweeps a channel gets per listening position in single-take sessions. */
inline constexpr int singleTakeSweepCap = 3;

/** The single-take sweep profile of a rounded device rate (the single-sweep table's row);
    null when the rate has none. Also known as singleTakeSweepProfile. */
inline const MultiTakeProfile* singleTakeSweepProfile (std::int32_t rate) noexcept
{
    return singleSweepProfileForRate (rate);
}

/** The sweep-noise judge of one recorded single take (channel 0 of `recording`) at the
    rounded rate, with the profile's reference sweep, made once per profile for the life of
    the process. No profile or an empty recording: "not-judged". Any thread. */
SweepNoiseResult judgeSingleTakeRecording (const juce::AudioBuffer<float>& recording, std::int32_t rate,
                                           const MultiTakeProfile* profile, const DspCancelToken& token);

/** "sweep-noise ch <c> sweep <i>/3 PASS (supported=.. computed=.. locked=.. why=..)",
    without the component prefix. */
juce::String sweepNoisePassLine (int channel, int sweep, const SweepNoiseResult& result);

/** "sweep-noise ch <c> sweep <i>/3 FAIL why=.. lag=.. cmax=[..] ffrac=[..]", without the
    component prefix. */
juce::String sweepNoiseFailLine (int channel, int sweep, const SweepNoiseResult& result);
} // namespace RezovErizo::Wizard
