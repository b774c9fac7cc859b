/*
 * Runs a telemetry thread that only sleeps until the destructor tells it to exit and wakes it.
 */
#include "wizard/shell/application_stand_ins.h"

namespace RezovErizo::Wizard
{
StandInTelemetry::StandInTelemetry() : juce::Thread ("Velko Wizard Telemetry", stackBytes)
{
}

StandInTelemetry::~StandInTelemetry()
{
    WizardTelemetry* self = this;
    // Clears the slot only if it still holds this object, so another registered instance stays; a
    // failed exchange overwrites self, hence the local copy.
    current.compare_exchange_strong (self, nullptr);
    signalThreadShouldExit();
    notify();
    stopThread (2000);
}

void StandInTelemetry::run()
{
    while (! threadShouldExit())
        wait (-1);
}
} // namespace RezovErizo::Wizard
