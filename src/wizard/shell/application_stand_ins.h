#pragma once

#include "wizard/shell/wizard_neighbours.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The objects the application owns that later parts of the wizard make real: each
    holds what the application gives it and keeps the thread it is specified with, so
    that start-up and exit already wait for them as they will. */

/** Telemetry: its thread runs (at the priority its starter gives) and sends nothing;
    submitted events are dropped. submit may be called from any thread. */
class StandInTelemetry final : public WizardTelemetry,
                               private juce::Thread
{
public:
    static constexpr size_t stackBytes = 0x800000;

    StandInTelemetry();
    /** Clears the current instance when it is this one; waits up to 2000 ms for the thread. */
    ~StandInTelemetry() override;

    bool start (juce::Thread::Priority priority) { return startThread (priority); }
    void submit (Event) override {}

private:
    void run() override;
};
} // namespace RezovErizo::Wizard
