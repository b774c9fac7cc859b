/*
 * Adapts the controller to the interface through which imported positions are rebuilt. Logging,
 * page events and service access are forwarded, while recorded positions and arrivals are handed
 * out by reference, so changes the rebuild makes land in the session's own lists. The factory at
 * the end returns the adapter as its interface, which keeps the concrete type inside the
 * implementation.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/listening/listening_capture.h"
#include "wizard/upload/measurement_uploads.h"

#include "wizard/resume/imported_positions_rebuild.h"
#include "wizard/session_files/session_files.h"
#include "wizard/resume/stored_arrivals_hydration.h"

namespace RezovErizo::Wizard
{
// What the rebuild of a resumed measurement's imported positions reaches of the controller.
// Message thread.

struct WebWizardController::Parts::ImportedPositionsHost final : ImportedPositionsRebuildHost
{
    explicit ImportedPositionsHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    juce::String serviceBaseAddress() const override { return owner.serviceBaseAddress(); }
    juce::String signInToken() override { return owner.signInTokenOrEmpty(); }
    juce::Array<RecordedPosition>& recordedPositions() override { return owner.listeningCapture->recordedPositions(); }
    void setPositionNumbering (int positionCount, int lastStableId) override
    {
        owner.listeningCapture->setPositionNumbering (positionCount, lastStableId);
    }
    juce::Array<juce::var>& positionArrivals() override { return owner.parts->sessionFiles->state().positionArrivals; }
    void keepUploadGridPast (int ordinal) override { owner.measurementUploads->keepGridPast (ordinal); }
    // Each ready flag is lowered before its load starts, so a true left from earlier data cannot
    // pass for the sidecar now requested, and a flag the load raises is not overwritten.
    void hydrateStoredSidecars (const juce::String& measurementId) override
    {
        owner.parts->sessionFiles->state().envelopesReady = false;
        owner.parts->sessionFiles->hydrateEnvelopeSidecar (measurementId);
        owner.parts->sessionFiles->state().arrivalsReady = false;
        owner.parts->arrivals->hydrate (measurementId, true);
    }

    // Not owned: the controller has to outlive this host, since the calls above go through the
    // reference.
    WebWizardController& owner;
};

std::unique_ptr<ImportedPositionsRebuildHost> WebWizardController::Parts::makeImportedPositionsHost (WebWizardController& owner)
{
    return std::make_unique<ImportedPositionsHost> (owner);
}

} // namespace RezovErizo::Wizard
