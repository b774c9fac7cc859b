/*
 * Lets a test drive time by hand and read the outcome as plain data. The log is shared by the
 * whole process, so a test calls resetLog before the steps whose lines it wants to count. It then
 * calls tick where a real timer would have fired and compares the log lines and the loader's
 * public counters. Volume lives in a real JUCE parameter, so it goes through the real range
 * mapping, while bypass, dim and mute are bare flags.
 */
#pragma once

// What the MIDI tests share: the host log's "midi" lines, a scripted retry clock and a
// stand-in loader with a "volume" parameter (0.0001..4.0, skew 0.3), gesture counts, mute and
// gain limit, and a log of recalled snapshot slots.

#include "desktop/midi/loader_targets.h"
#include "desktop/midi/midi_control.h"
#include "desktop/shell/host_log.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace velko::vasq::testing
{
/** The messages of the "midi" lines logged since the ring was reset, in order. */
inline juce::StringArray midiLines()
{
    juce::StringArray lines;
    // Lines and category names come from one snapshot, so the indices belong to the list they are
    // looked up in. The bounds check below skips a line whose category is not in it.
    const auto ring = HostLog::ringSnapshot();
    for (const auto& l : ring.lines)
        if (l.categoryIndex < ring.categories.size() && ring.categories[l.categoryIndex] == "midi")
            lines.add (l.message);
    return lines;
}

inline void resetLog()
{
    HostLog::resetForTests();
    HostLog::setRingCapacity (4000);
}

// Counts whole-message matches, so a line that merely contains the text does not count.
inline int countLines (const juce::String& text)
{
    int n = 0;
    for (const auto& l : midiLines())
        n += l == text ? 1 : 0;
    return n;
}

class ManualRetryClock final : public MidiControl::RetryClock
{
public:
    void start (int periodMs) override
    {
        running = true;
        period = periodMs;
    }
    void stop() override { running = false; }
    bool isRunning() const override { return running; }
    // Runs the callback on the caller's thread before returning, and does nothing while stopped,
    // as a stopped timer would.
    void tick()
    {
        if (running && onTick)
            onTick();
    }

    bool running = false;
    int period = 0;
};

class FakeLoader final : public juce::AudioProcessor, public LoaderTargets
{
public:
    FakeLoader()
    {
        auto v = std::make_unique<juce::AudioParameterFloat> (juce::ParameterID { "volume", 1 }, "Volume",
                                                              juce::NormalisableRange<float> (0.0001f, 4.0f, 0.0f, 0.3f), 1.0f);
        // The plain pointer is taken before release hands the parameter to the processor, which
        // deletes it. This class must not.
        volume = v.get();
        addParameter (v.release());
    }

    // LoaderTargets
    bool gainLimitOn() const override { return gainLimit; }
    bool bypassOn() const override { return bypass; }
    bool dimOn() const override { return dim; }
    bool muted() const override { return mute; }
    // With the limit on, 2.0 is stored as 1.0. The gesture is counted even when the value does not
    // change.
    void setVolumeWithGesture (float gain) override
    {
        if (gainLimit && gain > 1.0f)
            gain = 1.0f;
        volume->beginChangeGesture();
        volume->setValueNotifyingHost (volume->convertTo0to1 (gain));
        volume->endChangeGesture();
        ++volumeGestures;
    }
    void setBypassWithGesture (bool on) override
    {
        bypass = on;
        ++bypassGestures;
    }
    void setDimWithGesture (bool on) override
    {
        dim = on;
        ++dimGestures;
    }
    void setMuteAndPublish (bool on) override
    {
        mute = on;
        ++muteChanges;
    }
    void snapshotBeginRecallAs (int slot, bool fromLinked) override
    {
        recalls.push_back (slot);
        // Stays true once any recall came from a linked instance, whatever later recalls pass.
        recallFromLinked = recallFromLinked || fromLinked;
    }

    float gain() const { return volume->get(); }
    // Moves the parameter without a gesture, a count or the gain limit, so a test can change the
    // volume as if from elsewhere.
    void setGain (float g) { volume->setValueNotifyingHost (volume->convertTo0to1 (g)); }

    // juce::AudioProcessor
    const juce::String getName() const override { return "fake loader"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    juce::AudioParameterFloat* volume = nullptr;
    bool gainLimit = false, bypass = false, dim = false, mute = false, recallFromLinked = false;
    int volumeGestures = 0, bypassGestures = 0, dimGestures = 0, muteChanges = 0;
    std::vector<int> recalls;
};
} // namespace velko::vasq::testing
