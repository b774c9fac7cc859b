#pragma once

#include "plugin/processor/rezoverizo_processor.h"

/** Rebuilds the engine once, kEngineModeDebounceMs after the last of a burst of engine
    setting changes (starting it again restarts the countdown). Message thread; reaches
    the processor only through its weak reference. */
class RezovErizoProcessor::EngineModeDebounceTimer final : public juce::Timer
{
public:
    explicit EngineModeDebounceTimer (RezovErizoProcessor& owner) : processor (&owner) {}

    ~EngineModeDebounceTimer() override { stopTimer(); }

    void timerCallback() override
    {
        stopTimer();
        if (auto* p = processor.get())
            p->applyEngineModeRebuild();
    }

private:
    juce::WeakReference<RezovErizoProcessor> processor;
};
