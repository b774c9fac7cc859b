#pragma once

#include "plugin/snapshots/host_param_mode.h"

#include <array>
#include <atomic>

namespace RezovErizo
{
/** The settings the audio thread reads once per block, written by the page, the knob,
    the linked state, the saved state and the load flow. Every field is one atomic word
    the audio thread reads without a lock; a change reaches the next block. */
struct AudioControls
{
    /** Channels with meters and mute/solo flags, on each side. */
    static constexpr int kChannels = 128;
    static constexpr float kInitialDimGain = 0.031623f; // -30 dB

    /** The "bypass" parameter as the last block (or a restore) saw it. */
    std::atomic<bool> bypassState { false };
    std::atomic<bool> gainLimit { true };
    std::atomic<bool> muted { false };
    std::atomic<bool> autoBypassRendering { true };
    /** A calibration is on its way: the output stays silent for a grace time meanwhile. */
    std::atomic<bool> awaitingCalibrationLoad { false };
    /** True while a session restore runs: snapshot parameters only record their values. */
    std::atomic<bool> restoreInProgress { false };
    std::atomic<HostParamMode> hostParamMode { HostParamMode::discrete };

    /** Input and output mute and solo flags, one per channel. */
    std::array<std::atomic<bool>, kChannels> inputMuteFlags {};
    std::array<std::atomic<bool>, kChannels> inputSoloFlags {};
    std::array<std::atomic<bool>, kChannels> outputMuteFlags {};
    std::array<std::atomic<bool>, kChannels> outputSoloFlags {};

    /** The linear gain of the dim. */
    std::atomic<float> dimGain { kInitialDimGain };
};
} // namespace RezovErizo
