#pragma once

#include "wizard/dsp/multi_take_combine.h"
#include "wizard/dsp/multi_take_processor.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace RezovErizo::Wizard
{

class WizardDebugLogger;

// The takes of a loudspeaker's first capture in a multi-take listening position: its sweep
// played this many times, one after the other, in one capture.
inline constexpr int multiTakeFirstCaptureTakes = 2;

// The operations of a multi-take capture set. They run in capture processing's DSP
// job (one thread), never concurrently on one set.

// Starts the set afresh: no takes, integrity records, counters or ratio (ratio 1.0),
// with the capture's rate, period and start-silence lengths, the clock-check and
// subwoofer flags and the played band (0 and 0 for listening captures).
void multiTakeBeginSet (MultiTakeProcessor& set, int sampleRate, int periodSamples, int startSilenceSamples,
                        bool clockCheck, bool subPlay, double bandLowHz, double bandHighHz);

// Takes one two-stream capture (channel 0) with its align record and its own copy of
// the integrity record, which the set keeps: decides the ratio unless the capture
// engine already did, resamples the capture along the anchors onto the nominal
// timeline and appends every period that is not excluded. False, with the set
// unchanged, for a malformed capture: no period, no take, no anchor or a first anchor
// not at 0, no samples or channel, or an anchor position or decided ratio that is not
// finite.
bool multiTakeAlignTake (MultiTakeProcessor& set, const juce::AudioBuffer<float>& buffer,
                         const MultiTakeProcessor::CaptureAlign& align, MultiTakeProcessor::CaptureIntegrity integrity);

// Takes one plain capture (channel 0) of a whole number of periods. In clock-check mode
// its ratio is estimated from its first two periods; takes that came before any ratio
// was known are resampled once one is. False, set unchanged, when the length is not a
// positive multiple of the period or there is no channel.
bool multiTakeAddTake (MultiTakeProcessor& set, const juce::AudioBuffer<float>& buffer);

// Combines the set's takes (the cluster-bar history only for plain, same-clock sets)
// and returns the result with a copy of the set's integrity records; records the take
// count at which the lanes were fed.
MultiTakeCombineResult multiTakeCombine (MultiTakeProcessor& set, WizardDebugLogger* logger,
                                         ClusterBarHistory* clusterBarHistory, TakeLaneSet* lanes);

} // namespace RezovErizo::Wizard
