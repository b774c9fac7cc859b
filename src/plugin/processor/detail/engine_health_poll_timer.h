#pragma once

#include "plugin/processor/processor_core.h"


/** Runs the processor's engine health poll every kEngineHealthPollMs. Message thread;
    reaches the processor only through its weak reference, and counts each tick as an
    in-flight task so that teardown waits for a tick that is running on the message
    thread while the processor is destroyed on another. The tick touches no member of
    the timer once the poll has started, so the timer may be destroyed meanwhile. */
class RezovErizo::ProcessorCore::EngineHealthPollTimer final : public juce::Timer
{
public:
    explicit EngineHealthPollTimer (ProcessorCore& owner) : processor (&owner) {}

    ~EngineHealthPollTimer() override
    {
        processor = nullptr;
        stopTimer();
    }

    void timerCallback() override
    {
        auto* p = processor.get();
        if (p != nullptr)
            p->runEngineHealthTick();
    }

private:
    juce::WeakReference<ProcessorCore> processor;
};
