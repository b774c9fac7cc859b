/*
 * Lets the session rate information work against a narrow host interface instead of the controller
 * itself. The host stores no state of its own: each call goes straight to the controller or to one
 * of its parts, so the answers are as current as theirs.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/device_selection/lost_device_reopen.h"

#include "wizard/device_selection/session_rate_info.h"
#include "wizard/clock/clock_gate_run.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/timing_references.h"

namespace RezovErizo::Wizard
{
// What the session rate's state and information reach of the controller. Message thread.

namespace
{
// In milliseconds, about 30 polls a second (1000 / 33).
constexpr int ratePollPeriodMs = 33;
}

struct WebWizardController::Parts::SessionRateHost final : SessionRateInfoHost
{
    explicit SessionRateHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    int currentPage() const override { return owner.getCurrentPage(); }
    int sessionRateHz() const override { return owner.effectiveSessionRate(); }
    bool reopenNeedsUser() const override { return owner.parts->lostDeviceReopen->needsUser(); }
    bool readTimingReference (double& value, juce::String& mode) const override
    {
        return owner.sessionTiming->readTimingReference (value, mode);
    }
    bool canMeasureStartOffset() const override { return owner.parts->timingReferences->canMeasureStartOffset (nullptr); }
    juce::var leftTimingReferenceState() const override
    {
        juce::var state;
        owner.parts->timingReferences->buildLeftTimingRefState (state);
        return state;
    }
    void refreshClockGateVerdict() override { owner.parts->clockGate->refreshVerdict(); }
    void reportResyncOpenFailure (const juce::String& error) override
    {
        // The context is fixed here, so a failure reported through this host is always filed under
        // the Sample Rate Check.
        owner.parts->clockGate->reportResyncOpenFailure (error, ClockGateContext::SampleRateCheck);
    }
    std::vector<double> commonSampleRates (bool& noCommonRate, bool& ratesKnown) override
    {
        return owner.commonSampleRates (noCommonRate, ratesKnown);
    }
    void keepRatePollRunning() override
    {
        // Starting a running JUCE timer resets its countdown, so calls arriving faster than every
        // 33 ms could hold the poll off indefinitely. A timer that already runs keeps its period.
        if (! owner.isTimerRunning())
            owner.startTimer (ratePollPeriodMs);
    }

    // Not owned; the controller has to outlive the host.
    WebWizardController& owner;
};

std::unique_ptr<SessionRateInfoHost> WebWizardController::Parts::makeSessionRateHost (WebWizardController& owner)
{
    return std::make_unique<SessionRateHost> (owner);
}

} // namespace RezovErizo::Wizard
