#pragma once

#include "wizard/shell/wizard_neighbours.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The objects the application owns that later parts of the wizard make real: each
    holds what the application gives it and keeps the thread it is specified with, so
    that start-up and exit already wait for them as they will. */

/** The sweep signals: nothing but the logger yet. */
class StandInSweepResources final : public SweepResourceManager
{
public:
    explicit StandInSweepResources (WizardDebugLogger* logger) : logger (logger) {}

    WizardDebugLogger* const logger;
};
} // namespace RezovErizo::Wizard
