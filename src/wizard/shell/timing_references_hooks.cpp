#include "wizard/shell/web_wizard_controller.h"

#include "wizard/shell/loopback_engine_setup.h"
#include "wizard/shell/session_timing.h"
#include "wizard/shell/timing_references.h"

namespace RezovErizo::Wizard
{
// What the timing references reach of the controller, and the controller's forwards to them for
// the areas that read the Left reference, record or invalidate it, or move captures by the
// cross-session offset. Message thread.

struct WebWizardController::TimingReferencesHostImpl final : TimingReferencesHost
{
    explicit TimingReferencesHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    LoopbackController* loopback() const override { return owner.loopbackController.get(); }
    bool hasSessionCaptures() const override { return owner.hasSessionCaptures(); }
    bool multiTakeSession() const override { return owner.capture.multiTakeSessionMode; }
    bool isTwoDevicePair() const override { return owner.isTwoDevicePair(); }
    void pushSessionRateState (bool force) override { owner.pushSessionRateState (force); }
    void stopTimerIfIdle() override { owner.stopTimerIfIdle(); }

    WebWizardController& owner;
};

std::unique_ptr<TimingReferencesHost> WebWizardController::makeTimingReferencesHost()
{
    return std::make_unique<TimingReferencesHostImpl> (*this);
}

bool WebWizardController::hasSessionCaptures() const
{
    return capture.recordedPositionCount > 0 || capture.recordedGeoCaptureCount > 0;
}

bool WebWizardController::readTimingReference (double& value, juce::String& mode) const
{
    return sessionTiming->readTimingReference (value, mode);
}

bool WebWizardController::canMeasureStartOffset (bool* offerable) const
{
    return timingReferences->canMeasureStartOffset (offerable);
}

void WebWizardController::buildLeftTimingRefState (juce::var& out) const { timingReferences->buildLeftTimingRefState (out); }

int WebWizardController::leftTimingReferenceChannel() const { return timingReferences->leftTimingReferenceChannel(); }

int WebWizardController::findLeftOutputChannel() const { return timingReferences->findLeftOutputChannel(); }

void WebWizardController::recordCanonicalLeftReference() { timingReferences->recordCanonicalLeftReference(); }

void WebWizardController::clearCrossSessionOffset() { sessionTiming->clearCrossSessionOffset(); }

void WebWizardController::dropLeftReferenceAndCrossSessionOffset() { timingReferences->dropLeftReferenceAndCrossSessionOffset(); }

void WebWizardController::invalidateLeftTimingReference (const juce::String& reason)
{
    timingReferences->invalidateLeftTimingReference (reason);
}

void WebWizardController::applyCrossSessionOffset() { timingReferences->applyCrossSessionOffset(); }

void WebWizardController::advanceCaptureOntoCanonicalTimeline (juce::AudioBuffer<float>& buffer, const char* kind)
{
    timingReferences->advanceCaptureOntoCanonicalTimeline (buffer, kind);
}

void WebWizardController::runLoopbackStopRecovery (bool finalAttempt) { loopbackEngine->runStopRecovery (finalAttempt); }
} // namespace RezovErizo::Wizard
