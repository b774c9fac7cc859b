#pragma once

#include "wizard/resume/arrivals_hydration.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the hydration of a stored arrivals layout (StoredArrivalsHydration) reaches of the
    rest of the wizard: the page, the log, the service's address, the flow's measurement and
    the session's arrivals lists with their upload gate. The page controller implements it.
    Every member is called on the message thread only. */
class ArrivalsHydrationHost
{
public:
    virtual ~ArrivalsHydrationHost() = default;

    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    virtual void log (int level, const juce::String& message) = 0;
    /** The service's base address: the upload manager's, else the setting. */
    virtual juce::String serviceBaseAddress() const = 0;
    /** The measurement the resume or fork flow opened; empty for a fresh one. */
    virtual juce::String flowMeasurementId() const = 0;
    /** The upload gate of the session's arrivals.json (also known as arrivalsKnown). */
    virtual bool arrivalsReady() const = 0;
    /** Opens the gate; with writeSidecar the session's arrivals.json is written (and
        queued) too. */
    virtual void openArrivalsGate (bool writeSidecar) = 0;
    /** Merges a downloaded layout into the session's geo rows and position entries. */
    virtual MergedArrivals mergeStoredLayout (const juce::var& layout) = 0;
};
} // namespace RezovErizo::Wizard
