/*
 * Passes the page's start and stop calls to live localization, and gives live localization the
 * host through which it reaches back into the controller. The two directions meet only in the
 * parts: the page functions call liveLocate, while the host forwards pushes, logs, telemetry and
 * polling to whichever member does the work. The host keeps just a reference to the controller, so
 * it must not outlive it.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/device_selection/device_state_telemetry.h"

#include "wizard/localization/live_localization.h"
#include "wizard/session_files/session_files.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/device_selection/stream_watch.h"

namespace RezovErizo::Wizard
{
// The page's calls of live localization, which liveLocate answers, and what live localization
// reaches of the controller. Message thread.

void WebWizardController::nativeStartLocalization (const juce::Array<juce::var>& args,
                                                   juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    // The page may call without an argument; a void var then stands for the options, so liveLocate
    // has to accept one.
    parts->liveLocate->start (args.isEmpty() ? juce::var() : args[0]);
    // Answered with an empty value whatever came of the start, so the page cannot learn the
    // outcome from this reply.
    completion (juce::var());
}

void WebWizardController::nativeStopLocalization (const juce::Array<juce::var>&,
                                                  juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    parts->liveLocate->stop();
    completion (juce::var());
}

struct WebWizardController::Parts::LocalizationHost final : LiveLocalizationHost
{
    explicit LocalizationHost (WebWizardController& controller) : owner (controller) {}

    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    void pushToPage (const juce::String& event) override { owner.pushToJS (event); }
    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void sendDeviceStateTelemetry (const juce::String& event, const juce::String& phase, const juce::String& detail,
                                   const juce::var& extra, bool withSides) override
    {
        owner.parts->deviceTelemetry->send (event, phase, detail, extra, withSides);
    }
    // Shares the controller's one timer. Starting a JUCE timer that already runs restarts its
    // count, so the next tick comes a full interval from now.
    void startPoll() override { owner.startTimer (pollIntervalMs); }
    void endGeoTestSweep (const juce::String& reason) override { owner.parts->streamWatch->finishTestSweep (reason, true, true); }
    bool isTwoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    // A reference into the session files' state, not a copy: a caller that needs the arrivals as
    // they were must copy them.
    const juce::Array<juce::var>& geoArrivals() const override { return owner.parts->sessionFiles->state().geoArrivals; }
    float headroomGain() const override { return owner.capture.headroomGain; }
    LoopbackController* loopback() override { return owner.loopbackController.get(); }
    std::int64_t loopbackArmingPosition() override { return owner.loopbackPairMap.armingPosition(); }
    // Ownership stays with the controller; the pointer is empty while no localizer exists, so
    // callers check it and fetch it anew rather than keep it.
    LocalizationController* localizer() override { return owner.localizationController.get(); }

    WebWizardController& owner;
};

std::unique_ptr<LiveLocalizationHost> WebWizardController::Parts::makeLocalizationHost (WebWizardController& owner)
{
    return std::make_unique<LocalizationHost> (owner);
}
} // namespace RezovErizo::Wizard
