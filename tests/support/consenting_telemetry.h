#pragma once

#include "wizard/telemetry/wizard_telemetry.h"

#include <memory>

namespace RezovErizo::Testing
{
/** The process's telemetry for a test: consent given, a sign-in valid for an hour, the
    thread not started (queued events stay queued), installed as the current instance
    for the object's lifetime. */
struct ConsentingTelemetry
{
    explicit ConsentingTelemetry (Wizard::WizardDebugLogger* logger = nullptr)
    {
        auto sources = Wizard::WizardTelemetry::processSources ([] { return juce::Time::currentTimeMillis() + 3'600'000; });
        sources.hasConsent = [] { return true; };
        telemetry = std::make_unique<Wizard::WizardTelemetry> (std::move (sources), Wizard::WizardTelemetry::Facts {}, logger);
        Wizard::WizardTelemetry::current.store (telemetry.get());
    }

    ~ConsentingTelemetry() { telemetry.reset(); }

    std::vector<Wizard::WizardTelemetry::Event> queued() const { return telemetry->queuedEvents(); }

    std::unique_ptr<Wizard::WizardTelemetry> telemetry;
};
} // namespace RezovErizo::Testing
