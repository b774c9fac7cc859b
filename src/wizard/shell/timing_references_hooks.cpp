#include "wizard/shell/controller_parts.h"

#include "wizard/clock/loopback_engine_setup.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/timing_reference_state.h"
#include "wizard/clock/timing_references.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/geometry/geo_manifest.h"
#include "wizard/session_files/session_files.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
// What the timing references reach of the controller, and whether the session has captures.
// Message thread.

struct WebWizardController::Parts::TimingReferencesHostImpl final : TimingReferencesHost
{
    explicit TimingReferencesHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    LoopbackController* loopback() const override { return owner.loopbackController.get(); }
    bool hasSessionCaptures() const override { return owner.hasSessionCaptures(); }
    bool nearfieldCapturesOnEpoch (const juce::String& epochKey) const override
    {
        const auto& captures = owner.parts->sessionFiles->state().geoCaptures;
        // A capture whose processing left no clock record has nothing to compare.
        return std::all_of (captures.begin(), captures.end(), [&] (const GeoCapture& capture) {
            return ! capture.multiTakeInfo["clock_map"].isArray() || captureClockMapHasEpoch (capture.multiTakeInfo, epochKey);
        });
    }
    bool multiTakeSession() const override { return owner.capture.multiTakeSessionMode; }
    bool isTwoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    void pushSessionRateState (bool force) override { owner.parts->sessionRate->pushSessionRateState (force); }
    void stopTimerIfIdle() override { owner.stopTimerIfIdle(); }

    WebWizardController& owner;
};

std::unique_ptr<TimingReferencesHost> WebWizardController::Parts::makeTimingReferencesHost (WebWizardController& owner)
{
    return std::make_unique<TimingReferencesHostImpl> (owner);
}

bool WebWizardController::hasSessionCaptures() const
{
    // A nearfield row counts as much as a listening position: its captures lie on the stream
    // and under the timing reference they were recorded with.
    return capture.recordedPositionCount > 0 || capture.recordedGeoCaptureCount > 0
           || ! parts->sessionFiles->state().geoCaptures.isEmpty();
}

} // namespace RezovErizo::Wizard
