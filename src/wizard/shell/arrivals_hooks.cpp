/*
 * Connects the page and the arrivals hydration in both directions. Page calls come in as native
 * functions, which adjust the envelope flags in the session files' state where needed and pass the
 * rest to the arrivals part. The hydration reaches back through ArrivalsHost for logging, page
 * events, the flow's measurement id and the shared arrivals state. Each page call completes with a
 * void value, so the reply says that the request was taken, not how it came out.
 */
#include "wizard/shell/controller_parts.h"

#include "common/network/service_settings.h"
#include "wizard/resume/resume_flow.h"
#include "wizard/session_files/session_files.h"
#include "wizard/resume/stored_arrivals_hydration.h"

namespace RezovErizo::Wizard
{
// The page calls about a stored measurement's arrivals layout (arrivals answers them, with
// the envelope re-ask's flags kept here) and what the hydration reaches of the controller.
// Message thread.

namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

juce::String firstArgument (const juce::Array<juce::var>& args) { return args.isEmpty() ? juce::String() : args[0].toString(); }
} // namespace

juce::String WebWizardController::serviceBaseAddress() const
{
    // serverBaseUrl() answers when there is no upload manager, so the hosts that forward to this
    // method need no check of their own.
    return uploadManager != nullptr ? uploadManager->getServiceBaseUrl() : serverBaseUrl();
}

void WebWizardController::nativeRetryArrivalsHydrate (const juce::Array<juce::var>& args, Completion completion)
{
    const auto& envelopes = parts->sessionFiles->state().envelopeLatchedMeasurementId;
    // The suspension is lifted only for a retry that names no measurement, and only if the latched
    // envelope id is the flow's. With "m1" latched and "m1" in the flow, an empty argument list
    // lifts it; passing "m1" as an argument, or a flow on "m2", leaves it. The isNotEmpty test
    // matters because two empty ids would compare equal.
    if (args.isEmpty() && envelopes.isNotEmpty() && envelopes == parts->resumeFlow->context().newMeasurementId)
        parts->sessionFiles->state().envelopeReaskSuspended = false;
    // Runs whichever way the test above went; with no argument the part receives an empty id.
    parts->arrivals->reask (firstArgument (args));
    completion (juce::var());
}

void WebWizardController::nativeCancelArrivalsHydrate (const juce::Array<juce::var>&, Completion completion)
{
    parts->arrivals->cancel();
    // The envelope side is ended by hand next to the arrivals cancel: the generation moves on, the
    // in-flight flag drops, and the suspension is set, which nativeRetryArrivalsHydrate can lift
    // again.
    ++parts->sessionFiles->state().envelopeHydrateGeneration;
    parts->sessionFiles->state().envelopeReaskInFlight = false;
    parts->sessionFiles->state().envelopeReaskSuspended = true;
    completion (juce::var());
}

void WebWizardController::nativeArrivalsLayoutUnavailable (const juce::Array<juce::var>& args, Completion completion)
{
    parts->arrivals->layoutUnavailable (firstArgument (args));
    completion (juce::var());
}

struct WebWizardController::Parts::ArrivalsHost final : ArrivalsHydrationHost
{
    explicit ArrivalsHost (WebWizardController& controller) : owner (controller) {}
    void pushToPage (const juce::String& event, const juce::var& payload) override;
    void log (int level, const juce::String& message) override;
    juce::String serviceBaseAddress() const override;
    juce::String flowMeasurementId() const override;
    bool arrivalsReady() const override;
    void openArrivalsGate (bool writeSidecar) override;
    MergedArrivals mergeStoredLayout (const juce::var& layout) override;
    WebWizardController& owner;
};

std::unique_ptr<ArrivalsHydrationHost> WebWizardController::Parts::makeArrivalsHost (WebWizardController& owner) { return std::make_unique<ArrivalsHost> (owner); }

// What the arrivals layout's hydration reaches of the controller.
void WebWizardController::Parts::ArrivalsHost::pushToPage (const juce::String& event, const juce::var& payload)
{
    owner.pushToJS (event, payload);
}

void WebWizardController::Parts::ArrivalsHost::log (int level, const juce::String& message) { owner.log (level, message); }
juce::String WebWizardController::Parts::ArrivalsHost::serviceBaseAddress() const { return owner.serviceBaseAddress(); }
juce::String WebWizardController::Parts::ArrivalsHost::flowMeasurementId() const { return owner.parts->resumeFlow->context().newMeasurementId; }
bool WebWizardController::Parts::ArrivalsHost::arrivalsReady() const { return owner.parts->sessionFiles->state().arrivalsReady; }

void WebWizardController::Parts::ArrivalsHost::openArrivalsGate (bool writeSidecar)
{
    // The gate opens before the sidecar is written, so arrivalsReady() already answers true while
    // the write runs. With writeSidecar false the gate still opens and nothing is written here.
    owner.parts->sessionFiles->state().arrivalsReady = true;
    if (writeSidecar)
        owner.parts->sessionFiles->writeArrivalsSidecar (false);
}

MergedArrivals WebWizardController::Parts::ArrivalsHost::mergeStoredLayout (const juce::var& layout)
{
    // Both arrival sets are taken straight from the session files' state, the same state that
    // holds the ready flag; the host keeps no copy to fall out of step.
    return mergeArrivalsLayout (layout, owner.parts->sessionFiles->state().geoArrivals, owner.parts->sessionFiles->state().positionArrivals);
}
} // namespace RezovErizo::Wizard
