#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <vector>

namespace velko::vasq
{
/** The --selftest recorder: once a second it takes the host's page state, keeps one sample of
    the engine and the window, and writes the whole report again, so that a host that dies
    mid-run still leaves the samples so far. After the last tick it writes the report once more
    and calls onDone (the application quits). It also keeps the page's latest readiness report
    and the highest meter peak per input row.

    Threads: the message thread only (timer, the window's observers, the state). */
class SelfTest final : private juce::Timer
{
public:
    static constexpr int periodMs = 1000;

    SelfTest (std::function<juce::var()> state, int seconds, juce::File reportFile, std::function<void()> onDone);
    ~SelfTest() override;

    /** The page called pageReady with value. */
    void pageReadyReported (const juce::var& value);
    /** The window pushed a meter object ({"peaks": [...]}) to the page. */
    void meterReported (const juce::var& meters);

    /** The report object as it would be written now. */
    juce::var report() const;
    int ticksDone() const noexcept { return ticks; }

    /** Writes a report object as multi-line JSON with CR LF line ends through a checked
        temporary file and a rename; false (the old file kept) when it could not be written. */
    static bool writeReport (const juce::File& file, const juce::var& report);
    /** The report of a self-test refused beside a live host: {"build", "refused"}. */
    static juce::var refusalReport (const juce::String& reason);

private:
    void timerCallback() override;
    juce::uint32 sinceStart() const;

    std::function<juce::var()> state;
    int seconds;
    int ticks = 0;
    juce::File reportFile;
    std::function<void()> onDone;
    juce::uint32 startMs;
    int pageReadyAtMs = -1;
    int meterFrames = 0;
    std::vector<double> meterMaxPerRow;
    juce::var pageReady;
    juce::Array<juce::var> samples;
};
} // namespace velko::vasq
