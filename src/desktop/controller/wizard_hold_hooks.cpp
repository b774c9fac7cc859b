// The controller's side of the wizard hold: the hooks through which the hold stops and restarts
// the engine, probes the wizard's lease, logs and posts back to the message thread, and the
// application's gate in front of the hold's request handler. All of it runs on the message
// thread; the engine is reached only through its stop and the controller's own restart.

#include "desktop/controller/wizard_hold_hooks.h"

#include "common/wizard_channel/wizard_channel_names.h"
#include "desktop/audio/engine.h"
#include "desktop/controller/vasq_controller.h"
#include "desktop/shell/host_log.h"
#include "desktop/wizard_hold/wizard_lease_probe.h"
#include "platform/folders.h"

namespace velko::vasq
{
WizardHold::Hooks VasqController::makeHoldHooks()
{
    WizardHold::Hooks hooks;
    hooks.releaseFacts = [this] {
        // What ran is noted first; the stop clears the engine's records.
        ReleaseFacts facts;
        facts.engineWasRunning = engine.state().running;
        facts.mode = systemAudioModeName (settings.systemAudio.mode);
        facts.sinkType = settings.sink.type;
        if (engine.state().running)
        {
            facts.sinkKey = engine.state().sinkKey;
            const auto status = engine.statusVar();
            facts.sinkLabel = status.getProperty ("sinkLabel", {}).toString();
            if (const auto* sources = status.getProperty ("sources", {}).getArray())
                for (const auto& source : *sources)
                    facts.sourceLabels.add (source.getProperty ("label", {}).toString());
        }
        const auto* keepAlive = engine.getKeepAlive();
        facts.keepAliveExisted = keepAlive != nullptr;
        facts.keepAliveWasOpen = keepAlive != nullptr && keepAlive->status().active;
        facts.tapWasActive = engine.state().tapActive;
        // The system output the tap's virtual sink replaced as the default; the stop gives it back.
        const juce::String replacedDefault = engine.state().tapActive ? engine.state().previousDefaultSink : juce::String();
        const auto rateOf = [] (const Settings::RateRecord& r) { return ReleaseFacts::Rate { r.uid, r.originalRate, r.setRate, 0.0 }; };
        facts.outputRate = rateOf (settings.macOutputRate);
        facts.inputRate = rateOf (settings.macInputRate);

        // No start work may outlive the release: the next start comes with the hold's end.
        retryPending = false;
        tapRestartDueMs = 0;
        tapRestartPosted = false;
        restartOwed = false;
        restartOwedForAsio = false;

        HostLog::log ("engine", "stop: released for the Ondrel (sink, sources, keep-alive, shuttle, tap / aggregate, PipeWire node)");
        engine.release();
        // The tap's teardown makes the replaced output the default again before the stop returns;
        // the layer's own view of the default follows the server's change event later, so it is
        // not asked here.
        if (replacedDefault.isNotEmpty() && ! engine.state().running)
        {
            facts.defaultOutputRestored = true;
            facts.restoredDefaultOutput = replacedDefault;
        }
        restoreDeviceRates();
        for (auto* rate : { &facts.outputRate, &facts.inputRate })
            if (rate->uid.isNotEmpty())
                rate->rateNow = mac::nominalRate (mac::deviceIdForUid (rate->uid));

        insertStatus();
        if (onStateChanged)
            onStateChanged();
        return facts;
    };
    // removeInserts stays empty: the audio-effect insert exists on Windows only, and
    // insertRemovalSupported below refuses a release that asks for it.
    hooks.putBackInserts = [] (const juce::StringArray&) {};
    hooks.restart = [this] {
        const auto* messages = juce::MessageManager::getInstanceWithoutCreating();
        if (shuttingDown || ! started || messages == nullptr || messages->hasStopMessageBeenSent())
            return;
        engine.clearTapGaveUp();
        HostLog::log ("engine", "restart: the Ondrel's hold ended");
        holdLogged = false;
        backoffStep = 0;
        nextAttemptMs = now();
        restartNow (true);
        insertStatus();
        if (onStateChanged)
            onStateChanged();
    };
    hooks.runLater = [weak = std::weak_ptr<int> (aliveToken)] (std::function<void()> body) {
        if (juce::MessageManager::getInstanceWithoutCreating() == nullptr)
            return;
        juce::MessageManager::callAsync ([weak, body = std::move (body)] {
            if (weak.lock() != nullptr && body)
                body();
        });
    };
    hooks.insertsToRemove = [] { return juce::StringArray(); };
    hooks.insertActionBusy = [this] { return insertActionRunning || asioProbeDriver.isNotEmpty() || asioPanelState == AsioPanelState::waitingForPanelCall; };
    hooks.engineRunning = [this] { return engine.state().running; };
    hooks.probeLease = [this, tag = wizardTestTag] {
        if (leaseProbe)
            return leaseProbe();
        // The shared folder both programs use (the wizard's sharedAppSupportFolder).
        const auto folder = leaseFolder != juce::File()
                              ? leaseFolder
                              : RezovErizo::Platform::namedFolder (RezovErizo::Platform::NamedFolder::ApplicationSupport);
        return probeWizardLease (wizardLeaseFile (folder, tag));
    };
    hooks.stateChanged = [this] {
        if (onStateChanged)
            onStateChanged();
    };
    hooks.log = [] (const juce::String& line) { HostLog::log ("wizard", line); };
    hooks.insertRemovalSupported = false;
    // The login name made safe the way the wizard makes it, so a "first.last" still matches.
    hooks.leaseName = RezovErizo::leaseLockName (wizardTestTag);
    return hooks;
}

void VasqController::createWizardHold()
{
    wizardHold = std::make_unique<WizardHold> (settingsFile.getSiblingFile ("wizard_hold.json"), makeHoldHooks());
    wizardHold->loadHoldFile();
}

void answerWizardRequest (VasqController* controller, const juce::String& requestLine, const wizardchannel::ReplyFn& reply)
{
    const auto refuse = [&] (const char* text) {
        if (reply)
            reply (WizardReply::refusal (requestLine, text));
    };
    if (controller == nullptr || controller->shuttingDown)
        return refuse ("Tessaly Desktop is quitting");
    if (controller->wizardHold == nullptr)
        return refuse ("Tessaly Desktop is starting");
    controller->wizardHold->handleRequest (requestLine, reply);
}
} // namespace velko::vasq
