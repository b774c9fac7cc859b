/*
 * Passes a re-measure shadow's requests on to the controller and its parts, so that the shadow
 * depends only on its host interface. The parts are looked up through the controller at the time
 * of a call, and nothing is cached here.
 */
#include "wizard/shell/controller_parts.h"

#include "wizard/capture_flow/geo_row_remeasure_shadow.h"
#include "wizard/session_files/session_files.h"
#include "wizard/device_selection/stream_watch.h"

namespace RezovErizo::Wizard
{
// What a nearfield row's re-measure shadow reaches of the controller. Message thread.

struct WebWizardController::Parts::RemeasureShadowHost final : GeoRowRemeasureShadowHost
{
    explicit RemeasureShadowHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    int streamEpoch() const override { return owner.parts->streamWatch->streamEpoch(); }
    juce::File geoFolder() override { return owner.parts->sessionFiles->getSessionSubfolder ("Geo"); }
    void removeOfflineRows (const juce::String& localPath) override { owner.parts->sessionFiles->removeOfflineRows (localPath); }
    void writeArrivalsSidecar() override { owner.parts->sessionFiles->writeArrivalsSidecar (false); }

    // Borrowed, not owned: the controller has to outlive this host.
    WebWizardController& owner;
};

// The complete host type exists only in this file, so it is built here and handed out as its
// interface.
std::unique_ptr<GeoRowRemeasureShadowHost> WebWizardController::Parts::makeRemeasureShadowHost (WebWizardController& owner)
{
    return std::make_unique<RemeasureShadowHost> (owner);
}

} // namespace RezovErizo::Wizard
