#include "wizard/shell/controller_parts.h"

#include "wizard/shell/loopback_engine_setup.h"
#include "wizard/shell/session_timing.h"
#include "wizard/shell/timing_references.h"

namespace RezovErizo::Wizard
{
// What the timing references reach of the controller, and the controller's forwards to them for
// the areas that read the Left reference, record or invalidate it, or move captures by the
// cross-session offset. Message thread.

struct WebWizardController::Parts::TimingReferencesHostImpl final : TimingReferencesHost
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

std::unique_ptr<TimingReferencesHost> WebWizardController::Parts::makeTimingReferencesHost (WebWizardController& owner)
{
    return std::make_unique<TimingReferencesHostImpl> (owner);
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
    return parts->timingReferences->canMeasureStartOffset (offerable);
}

void WebWizardController::buildLeftTimingRefState (juce::var& out) const { parts->timingReferences->buildLeftTimingRefState (out); }

int WebWizardController::leftTimingReferenceChannel() const { return parts->timingReferences->leftTimingReferenceChannel(); }

int WebWizardController::findLeftOutputChannel() const { return parts->timingReferences->findLeftOutputChannel(); }

void WebWizardController::recordCanonicalLeftReference() { parts->timingReferences->recordCanonicalLeftReference(); }

void WebWizardController::clearCrossSessionOffset() { sessionTiming->clearCrossSessionOffset(); }

void WebWizardController::dropLeftReferenceAndCrossSessionOffset() { parts->timingReferences->dropLeftReferenceAndCrossSessionOffset(); }

void WebWizardController::invalidateLeftTimingReference (const juce::String& reason)
{
    parts->timingReferences->invalidateLeftTimingReference (reason);
}

void WebWizardController::applyCrossSessionOffset() { parts->timingReferences->applyCrossSessionOffset(); }

void WebWizardController::advanceCaptureOntoCanonicalTimeline (juce::AudioBuffer<float>& buffer, const char* kind)
{
    parts->timingReferences->advanceCaptureOntoCanonicalTimeline (buffer, kind);
}

void WebWizardController::runLoopbackStopRecovery (bool finalAttempt) { parts->loopbackEngine->runStopRecovery (finalAttempt); }
} // namespace RezovErizo::Wizard
