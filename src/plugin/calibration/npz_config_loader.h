#pragma once

#include "plugin/calibration/configuration_discovery.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <variant>
#include <vector>

namespace RezovErizo
{
/** One processing stage as a calibration archive describes it. */
struct ProcessorSpec
{
    /** The stage's parameters: a float (delay, gain, and unknown types of the text
        layout), a vector (biquad coefficients b0 b1 b2 a1 a2, impulse-response
        samples, transfer-curve control points) or a text (never produced by an archive). */
    using Params = std::variant<float, std::vector<float>, juce::String>;

    static constexpr const char* delayType = "delay";
    static constexpr const char* gainType = "gain";
    static constexpr const char* biquadType = "biquad";
    static constexpr const char* irType = "ir";
    static constexpr const char* transferFunctionType = "transfer_function";
    static constexpr const char* msUnit = "ms";
    static constexpr const char* samplesUnit = "samples";
    static constexpr std::size_t biquadCoefficientCount = 5;

    /** "delay", "gain", "biquad", "ir" or "transfer_function"; the text layout may carry any other text. */
    juce::String type;
    Params params { 0.0f };
    /** "ms", "samples" or empty: the unit of a delay stage's parameter. */
    juce::String unit;
    /** Set only in slim copies, on an "ir" stage whose samples were dropped. */
    bool irPayloadDropped = false;
};

/** Stages applied first to last. */
using ProcessorChain = std::vector<ProcessorSpec>;

/** What belongs to one input channel. */
struct InputChannelConfig
{
    /** Applied to the input before any route; empty when the archive has none. */
    ProcessorChain inputProcessors;
    /** One chain per output channel this input feeds, in ascending output order. */
    std::map<std::int32_t, ProcessorChain> routes;
    /** Output of the first route (in archive order) with a non-negative output; -1 while there is none. */
    std::int32_t firstOutput = -1;
};

/** The in-memory calibration configuration: everything an archive says about how
    to correct a room, in the form the routing engine is built from.

    Made with std::make_shared and filled by one parse on one thread; from then
    on it is only read and is shared through std::shared_ptr, so any thread may
    read a published configuration. A changed calibration is a new object. */
struct NPZConfigLoader
{
    static constexpr float defaultSampleRate = 44100.0f;
    /** The latency budget when the archive gives no usable one. */
    static constexpr float defaultPdcMs = 10.0f;
    static constexpr std::int32_t loadStatusOk = 0;
    static constexpr std::int32_t loadStatusNeedsNewerProgram = 1;

    /** Sample rate in Hz the filters and impulse responses were designed for. */
    float fs = defaultSampleRate;
    /** The routing structure by 0-based input channel, in ascending order. */
    std::map<std::int32_t, InputChannelConfig> inputs;
    juce::StringArray inputNames;
    juce::StringArray outputNames;
    /** Per input name, 1 for the low-frequency-effects input; empty or as long as inputNames. */
    std::vector<std::uint8_t> inputIsLfe;
    /** Per output, 1 when it feeds a subwoofer. */
    std::vector<std::uint8_t> outputIsSub;
    /** Per output: linear gain, delay and polarity (negative inverts) of the bypass path. */
    std::vector<float> bypassGainFactors;
    std::vector<float> bypassDelaysMs;
    std::vector<float> bypassPolarity;
    juce::String calibrationName;
    /** Why the last parse failed; not meaningful after success. */
    juce::String errorMessage;
    std::int64_t createdAt = 0;
    std::int32_t numGroups = 0;
    std::int32_t formatVersion = 0;
    std::int32_t userId = 0;
    bool hasCreatedAt = false;
    /** Latency compensation budget in ms; set by every parse that gets past reading the archive. */
    float pdcMs = 0.0f;
    float refLoudnessDb = 0.0f;
    bool hasRefLoudness = false;
    juce::String loudnessGroup;
    juce::String measurementId;
    /** A copy without impulse-response samples, made for resident engines. */
    bool slim = false;
    /** The last parse failed because memory ran out. */
    bool outOfMemory = false;
    /** loadStatusOk, or loadStatusNeedsNewerProgram when the file was written for a newer program. */
    std::int32_t loadStatus = loadStatusOk;

    /** Describes a calibration file for lists from its name, size, first bytes,
        recipe header and the few small metadata arrays of its archive, without
        decoding the routing or impulse responses. Results are kept in the
        process-wide ListingMetaCache, so that an unchanged file costs one status
        query next time. Never throws; any thread. */
    static ConfigurationDiscovery::ConfigInfo readListingMeta (const juce::File& file);
};
} // namespace RezovErizo
