#pragma once

#include "platform/priority_inheriting_mutex.h"
#include "wizard/audio/monitor/localization_feed.h"
#include "wizard/dsp/fft.h"
#include "wizard/localization/probe_codes.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace RezovErizo::Wizard
{
/** How a localization run's probes play: the scheme, the period, the band, the common
    level and the output channel of each slot (one loudspeaker each). */
struct ProbeConfiguration
{
    bool zadoffChu = false;   // true: one Zadoff-Chu code per slot, all slots at once; false: one cyclic code, slots shifted
    int periodOrder = 14;     // the period is 2^periodOrder samples
    double bandLowHz = 500.0;
    double bandHighHz = 8000.0; // not positive: 0.45 x the sample rate
    float amplitude = 0.35f;    // stored clamped to [0, 1]
    std::vector<int> slotChannels; // output channel per slot; at most maxSlots
    std::vector<int> slotOffsets;  // cyclic: extra shift per slot in samples, subtracted; missing entries are 0
};

/** The source that plays the localization probes: every slot plays its code (or its share
    of the shared cyclic code) on its output channel, scaled by slot gain x amplitude x a
    50 ms linear fade x a slewed master gain.

    Threads: getNextAudioBlock and stampPlayAnchor run on the audio thread; configure,
    prepareToPlay, releaseResources, startProbes, fadeOutProbes and getEffectiveBand on
    the message thread. All of them take `lock`, a recursive priority-inheriting mutex, so
    a configuration never interleaves with a block and the audio thread waits at most for
    one short configuration step. The slot gains and the master target (written by the
    analysis thread) are single relaxed atomic stores read once per block; the play state,
    the play anchor and the applied master gain are atomics readable from any thread.
    The code accessors are for the message thread, between configurations.

    The render allocates nothing and keeps its active slots in fixed arrays. */
class LocalizationSignalSource final : public juce::AudioSource, public ProbePlayAnchor
{
public:
    static constexpr int maxSlots = 64;
    static constexpr int minPeriodOrder = 8;
    static constexpr int maxPeriodOrder = 20;
    static constexpr double fadeSeconds = 0.05;

    enum PlayState
    {
        silent = 0,
        fadingIn = 1,
        playing = 2,
        fadingOut = 3
    };

    LocalizationSignalSource();
    ~LocalizationSignalSource() override;

    /** Takes a run's configuration and rebuilds the codes for the current rate. Refused
        (false, nothing changed) for more than maxSlots slots or a period order outside
        [minPeriodOrder, maxPeriodOrder]. */
    bool configure (const ProbeConfiguration& configuration);

    /** Stores the rate, resets the fade, phase, play state and master gains, and rebuilds
        the codes. The block size is not used. */
    void prepareToPlay (int samplesPerBlockExpected, double sampleRate) override;
    /** Silent, phase 0, master gains 1. */
    void releaseResources() override;
    void getNextAudioBlock (const juce::AudioSourceChannelInfo& info) override;

    /** Fades in: from silence at phase 0; from a fade-out, from the envelope where it is. */
    void startProbes();
    /** Fades out from fading in or playing; silence stays silence. */
    void fadeOutProbes();

    /** The band the codes use at the current rate. */
    ProbeBandHz getEffectiveBand() const;

    void setSlotGain (int slot, float gain);
    float getSlotGain (int slot) const;
    /** Sets the 64 slot gains and the master target to 1. */
    void resetGains();
    void setMasterGainTarget (float gain) { masterGainTarget.store (gain, std::memory_order_relaxed); }
    float getMasterGainApplied() const { return masterGainApplied.load (std::memory_order_relaxed); }

    int getPlayState() const { return playState.load(); }

    /** Records where the probe period starts in the output stream: (position - phase)
        mod L when the probes sound, else marks the anchor invalid. The device layer
        calls it once per block with the main stream's running position. */
    void stampPlayAnchor (std::int64_t mainStreamPosition) override;
    std::int64_t getPlayAnchor() const { return playAnchor.load(); }
    bool isPlayAnchorValid() const { return playAnchorValid.load(); }

    int getPeriodSamples() const { return periodSamples; }
    int getPeriodOrder() const { return periodOrder; }
    bool usesZadoffChu() const { return zadoffChu; }
    int getSlotCount() const { return slotChannels.size(); }
    int getSlotStride() const { return slotStride; }
    std::int64_t getPhase() const;

    const std::vector<float>& getSharedCode() const { return sharedCode; }
    const std::vector<std::vector<float>>& getSlotCodes() const { return slotCodes; }
    const std::vector<double>& getCodeBandPower() const { return codeBandPower; }
    const std::vector<float>& getCodePeak() const { return codePeak; }

private:
    /** Recomputes the codes, their band powers and peaks; `lock` is held. */
    void rebuildCodes();
    void resetMasterGains();
    /** The synthesis FFT exists only when 2^periodOrder is the period. */
    bool hasFftForPeriod() const { return periodOrder >= 1 && periodOrder < 31 && (1 << periodOrder) == periodSamples; }

    mutable Platform::PriorityInheritingMutex lock; // guards everything below but the atomics

    int periodSamples = 16384;  // L: every code is L samples and repeats seamlessly
    int periodOrder = 14;       // log2 L
    double sampleRate = 0.0;    // set only by prepareToPlay
    double bandLowHz = 500.0;   // requested band
    double bandHighHz = 8000.0; // not positive: 0.45 fs
    float amplitude = 0.35f;    // common output scale, [0, 1]
    bool zadoffChu = false;     // scheme: Zadoff-Chu per slot, else cyclic

    std::array<std::atomic<float>, maxSlots> slotGains;   // per-slot linear gain (gain law)
    std::atomic<float> masterGainTarget { 1.0f };         // excitation level asked by the clip backoff
    float masterGainCurrent = 1.0f;                        // slewed master gain, per sample
    std::atomic<float> masterGainApplied { 1.0f };        // masterGainCurrent at the end of the last block

    std::vector<float> sharedCode;              // cyclic scheme's code
    std::vector<std::vector<float>> slotCodes;  // Zadoff-Chu: one code per slot
    std::vector<double> codeBandPower;          // per code: mean |X|^2 over its bins
    std::vector<float> codePeak;                // per code: peak before normalisation
    ComplexBuffer spectrumScratch;              // synthesis and band-power transforms

    juce::Array<int> slotChannels; // output channel per slot; its size is the slot count K
    std::vector<int> slotOffsets;  // cyclic: per-slot shift subtracted from k x stride
    int slotStride = 0;            // L / K as configured

    std::atomic<std::int64_t> playAnchor { 0 }; // period origin in output-stream samples
    std::atomic<bool> playAnchorValid { false };
    std::int64_t phase = 0;        // position in the period of the next sample, [0, L)
    float fadeGain = 0.0f;         // fade envelope, 0..1
    float fadeStep = 0.0f;         // envelope step per sample: a 50 ms ramp; 0 without a rate
    std::atomic<int> playState { silent };
};
} // namespace RezovErizo::Wizard
