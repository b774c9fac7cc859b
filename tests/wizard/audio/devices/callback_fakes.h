/*
 * The two fakes count the calls they get, keep part of the arguments and fill the outputs with a
 * fixed level, so a test can tell from the samples which target wrote them: 0.5 by default for
 * RecordingTarget, 0.75 for FakeMeasurementProcessor. A test sets the switches first, runs blocks
 * through the callback, then reads the counters. Counters and stream positions are atomic, while
 * SeenBlock and the bool switches are plain fields, to be touched while no other thread is inside
 * a call.
 */
#pragma once

// Targets of the master audio callback that record what reached them. They allocate and
// lock nothing in their block calls, so a real-time check of the callback sees only its own
// doing.

#include "wizard/audio/devices/master_audio_callback.h"

#include <atomic>
#include <stdexcept>

namespace RezovErizo::Testing
{
/** A block as one target saw it. */
struct SeenBlock
{
    // The count adds up over blocks, while the other fields describe the latest one; -1 channels
    // means that no block has arrived yet.
    int calls = 0;
    bool hadInputs = false;
    bool hadOutputs = false;
    int numInputs = -1;
    int numOutputs = -1;
    float firstInput = 0.0f;
};

/** A monitor or playback callback: fills every output channel with its value. */
class RecordingTarget final : public juce::AudioIODeviceCallback
{
public:
    explicit RecordingTarget (float valueToWrite = 0.5f) : value (valueToWrite) {}

    void audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs, float* const* outputs,
                                           int numOutputs, int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        seen.calls += 1;
        seen.hadInputs = inputs != nullptr;
        seen.hadOutputs = outputs != nullptr;
        seen.numInputs = numInputs;
        seen.numOutputs = numOutputs;
        // Without a first input channel firstInput keeps the value of an earlier block, so read it
        // together with hadInputs and numInputs.
        if (inputs != nullptr && numInputs > 0 && inputs[0] != nullptr)
            seen.firstInput = inputs[0][0];
        for (int c = 0; outputs != nullptr && c < numOutputs; ++c)
            juce::FloatVectorOperations::fill (outputs[c], value, numSamples);
        // Thrown after recording and filling, so a failing block still counts and its samples are
        // already in the outputs.
        if (throwInBlocks)
            throw std::runtime_error ("target failed");
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override
    {
        ++starts;
        if (throwInNotifications)
            throw std::runtime_error ("start failed");
    }
    void audioDeviceStopped() override { ++stops; }
    void audioDeviceError (const juce::String&) override
    {
        ++errors;
        // An int is not a std::exception, so it takes a catch-all handler to stop this one.
        if (throwInNotifications)
            throw 7;
    }

    const float value;
    SeenBlock seen;
    bool throwInBlocks = false;
    bool throwInNotifications = false;
    std::atomic<int> starts { 0 }, stops { 0 }, errors { 0 };
};

/** The measurement processor's two halves and its whole-block call. */
class FakeMeasurementProcessor final : public Wizard::IMeasurementStreamTarget
{
public:
    void setBlockStreamPosition (std::int64_t position) noexcept override { blockStreamPosition = position; }
    void renderOutputStream (float* const* outputs, int numOutputs, int numSamples, std::int64_t streamPosition) override
    {
        ++renders;
        lastRenderPosition = streamPosition;
        for (int c = 0; c < numOutputs; ++c)
            juce::FloatVectorOperations::fill (outputs[c], 0.75f, numSamples);
    }
    // The caller must bring at least one input channel holding one sample; the channel and sample
    // counts are ignored.
    void captureInputStream (const float* const* inputs, int, int, std::int64_t streamPosition) override
    {
        ++captures;
        lastCapturePosition = streamPosition;
        firstCaptured = inputs[0][0];
    }
    bool isRecordingSoundingSweep() const noexcept override { return recordingSweep; }
    bool isMeasuring() const noexcept override { return measuring; }

    void audioDeviceIOCallbackWithContext (const float* const*, int, float* const* outputs, int numOutputs,
                                           int numSamples, const juce::AudioIODeviceCallbackContext&) override
    {
        ++wholeBlocks;
        // The whole-block call carries no position, so the one set before it is copied here; -1
        // means that the block ran before any setBlockStreamPosition.
        positionOfWholeBlock = blockStreamPosition.load();
        for (int c = 0; c < numOutputs; ++c)
            juce::FloatVectorOperations::fill (outputs[c], 0.75f, numSamples);
    }
    void audioDeviceAboutToStart (juce::AudioIODevice*) override { ++starts; }
    void audioDeviceStopped() override { ++stops; }
    void audioDeviceError (const juce::String&) override { ++errors; }

    std::atomic<std::int64_t> blockStreamPosition { -1 }, positionOfWholeBlock { -1 };
    std::atomic<std::int64_t> lastRenderPosition { -1 }, lastCapturePosition { -1 };
    std::atomic<int> wholeBlocks { 0 }, renders { 0 }, captures { 0 }, starts { 0 }, stops { 0 }, errors { 0 };
    std::atomic<float> firstCaptured { 0.0f };
    bool recordingSweep = false;
    bool measuring = false;
};
} // namespace RezovErizo::Testing
