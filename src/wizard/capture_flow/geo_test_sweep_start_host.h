#pragma once

#include "wizard/audio/capture/geo_test_sweep_source.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace RezovErizo::Wizard
{
/** What the geometry test sweep's start (GeoTestSweepStart) reaches of the rest of the wizard:
    the log, the device and the measurement engine, what else is playing or being measured, the
    levels the next geometry row would give, the generated sweeps, the stream watch's playback of
    the test sweep and the poll timer. The page controller implements it. Every member is called
    on the message thread only. */
class GeoTestSweepStartHost
{
public:
    virtual ~GeoTestSweepStartHost() = default;

    virtual void log (int level, const juce::String& message) = 0;

    /** The device a test sweep would play on. */
    struct Device
    {
        bool measurementEngine = false; // the measurement manager exists
        bool running = false;           // a device is open and playing
        double rateHz = 0.0;
        int activeOutputs = 0;          // one above the highest active output
    };
    virtual Device device() const = 0;

    /** What would share the device with a test sweep. */
    struct Activity
    {
        bool measuring = false;            // a nearfield row, a listening position or the engine's measurement
        bool speakerRemovalSaving = false;
        bool sensitivityTest = false;
        bool liveLocate = false;
    };
    virtual Activity activity() const = 0;

    /** The speaker table's enabled and sub flags, one per row. */
    virtual std::vector<bool> enabledSpeakers() const = 0;
    virtual std::vector<bool> subSpeakers() const = 0;

    /** The levels the next geometry row would give its plays. */
    struct Levels
    {
        float headroomGain = 0.1f;
        int lastRowParkedChannel = -1;
        std::vector<float> lastRowSuggestedTrimDb;
        bool startOffsetCaptureActive = false;
        float startOffsetLevelDb = 0.0f;
    };
    virtual Levels levels() const = 0;

    /** The generated test sweep (sub or HF) at rateHz as one channel, silences included; false when
        it cannot be generated. */
    virtual bool renderSweep (bool subSweep, double rateHz, juce::AudioBuffer<float>& out) = 0;

    /** Ends a running test sweep (logged with reason; the page told when notifyPage). */
    virtual void finishTestSweep (const juce::String& reason, bool stopped, bool notifyPage) = 0;
    /** Loads the stream watch's test sweep source, which is out of the mixer. */
    virtual void loadTestSweep (const juce::AudioBuffer<float>& hfSweep, const juce::AudioBuffer<float>& subSweep,
                                const std::vector<GeoTestSweepSource::Play>& plays) = 0;
    /** The test tone goes and the engine returns to monitoring. */
    virtual void silenceForTestSweep() = 0;
    /** The stream watch counts the sweep from now at rateHz and the source joins the mixer. */
    virtual void playTestSweep (double rateHz) = 0;
    /** The poll runs at this period and the test sweep's watchdog takes its first look. */
    virtual void watchTestSweep (int periodMs) = 0;
};
} // namespace RezovErizo::Wizard
