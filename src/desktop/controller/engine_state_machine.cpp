/*
 * Runs the controller's periodic work, the ASIO panel's state changes, the orderly quit and the
 * log of the correction's state. A tick first deals with pending saves and holds, then may start
 * the engine or post a restart, and goes on to logging, hints and polling only if it did neither.
 * Restarts for the tap or the microphone pass through tapRestartDueMs and a posted call that
 * checks the need once more. The panel's state matters to starts because attemptStart() refuses
 * while the panel has the audio. Quitting sets shuttingDown first, and the posted call and the
 * panel's restarts check it.
 */
#include "desktop/controller/vasq_controller.h"

#include "common/crash/crash_handler.h"

#include "desktop/audio/engine.h"
#include "desktop/audio/mac_tap_sink.h"
#include "desktop/shell/host_log.h"
#include "plugin/processor/rezoverizo_processor.h"

#include <cmath>

namespace velko::vasq
{
void VasqController::timerCallback()
{
    // The slower jobs below are paced by this count, every 2, 4, 60, 120 or 600 ticks. A tick that
    // returns early skips its turn, and the job waits for the next multiple.
    ++tickCount;
    const auto nowMs = now();
    // A library that put its signal handlers over the crash reporter's since the last tick
    // (an OpenCL driver's compiler, at a kernel's build) gives them back.
    RezovErizo::CrashHandler::reclaimSignals();

    // A default the user chose while the tap played on (the output it plays on: no rebuild) is
    // the default the tap now replaces, and the one the settings remember.
    if (engine.refreshPreviousDefaultSink() && engine.state().previousDefaultSink != settings.previousDefaultSink)
    {
        settings.previousDefaultSink = engine.state().previousDefaultSink;
        saveSettings (false);
    }

    // 2. The System Audio Recording prompt left unanswered for five minutes is reported once.
    if (tapWaitStartedMs != 0 && ! tapStuckReported && (juce::int32) (nowMs - tapWaitStartedMs) >= (juce::int32) tapStuckAfterMs
        && engine.state().tapPermission == Engine::TapPermission::unanswered && telemetry != nullptr)
    {
        // Set before the report and not cleared here, so later ticks with the prompt still
        // unanswered stay quiet.
        tapStuckReported = true;
        telemetry->noteFailure ("tap_permission_stuck", "unanswered");
    }

    if (saveSettingsPending)
    {
        // Cleared before the save, so that a request raised while saving is kept for the next
        // tick.
        saveSettingsPending = false;
        saveSettings (false);
    }

    if (asioPanelState == AsioPanelState::panelReturned || asioPanelState == AsioPanelState::otherWindowInFront)
        asioPanelEvent (4, "Vasq is in front again");

    // 5. The lease watch (no insert removal waits on this platform).
    if (wizardHold != nullptr)
        wizardHold->watchLease();

    const bool held = wizardHold != nullptr && wizardHold->devicesHeld();
    if (held && tapRestartDueMs != 0)
    {
        // A start would be refused while the devices are held. The restart is handed to the hold
        // as owed, and the deadline is cleared so the step further down does not fire.
        tapRestartDueMs = 0;
        wizardHold->holdRestart (WizardHold::tapNeedRestart);
    }
    // These are the two states in which attemptStart() returns at once. Without this check a
    // failed sink would lead to a futile call and an early return on every tick, and the hints and
    // polling below would never run.
    const bool panelBusy = asioPanelState == AsioPanelState::waitingForPanelCall || asioPanelState == AsioPanelState::panelReturned;

    if (engine.state().running)
    {
        if (! insertActionRunning && ! held && ! panelBusy && rebuildAsked())
        {
            HostLog::log ("engine", "restart: a sink or source asked for a rebuild (device gone, format change or APO re-lock)");
            attemptStart();
            return;
        }
    }
    else if (retryPending && ! held && ! panelBusy && ! insertActionRunning && due (nextAttemptMs, nowMs))
    {
        attemptStart();
        return;
    }

    if (tapRestartDueMs != 0 && due (tapRestartDueMs, nowMs))
    {
        // Cleared before the call is posted, so the next tick does not post a second one for the
        // same deadline.
        tapRestartDueMs = 0;
        tapRestartPosted = true;
        if (onStateChanged)
            onStateChanged();
        juce::MessageManager::callAsync ([this, weak = std::weak_ptr<int> (aliveToken)] {
            // The token is tested first because the controller may be gone by the time the call
            // runs; only with the token alive may a member such as shuttingDown be read.
            if (weak.lock() == nullptr || shuttingDown)
                return;
            // Asked again because the routing or the permission may have changed since the
            // deadline was set; if the need is gone, the engine plays on undisturbed.
            if (updateTapNeed())
            {
                HostLog::log ("engine", "restart: the system-audio tap need changed, or a held hardware input can go in");
                attemptStart();
            }
            tapRestartPosted = false;
            if (onStateChanged)
                onStateChanged();
        });
        return;
    }

    // 11. The ASIO output watch applies only to the asioOutput mode, which this platform lacks.

    if (tickCount % 2 == 0 && HostLog::hasDestination())
    {
        juce::String line;
        if (const auto* keepAlive = engine.getKeepAlive(); keepAlive == nullptr)
            line = "no APO sink";
        else
        {
            const auto s = keepAlive->status();
            line << "keepAlive=" << (s.active ? "open" : "closed") << (s.wanted ? " (wanted)" : " (not wanted)");
            if (s.problem.isNotEmpty())
                line << " why=\"" << s.problem << "\"";
        }
        if (line != lastKeepAliveLine)
        {
            lastKeepAliveLine = line;
            HostLog::log ("apo", line);
        }
    }

    // The tap's streams: how they run, and every dropout they counted.
    if (HostLog::hasDestination())
        tapStreamLog.poll (engine.state().running ? dynamic_cast<const MacTapSink*> (engine.state().sink) : nullptr);

    // The latency the host adds, as the window shows it, logged when it moved by a millisecond.
    if (tickCount % 2 == 0 && HostLog::hasDestination())
    {
        if (engine.state().running)
        {
            const auto status = engine.statusVar();
            const auto correction = (double) status.getProperty ("loaderLatencyMs", 0.0);
            // The page's latency includes the correction's share, which is taken off here: 32 ms
            // in all with 20 ms from the loader leaves 12 ms for the host.
            const auto added = (double) status.getProperty ("latencyMs", 0.0) - correction;
            // While the engine is stopped the last value is put at -1, so the first reading of a
            // new run, even 0 ms, differs by at least 1 and is logged.
            if (std::abs (added - lastLoggedLatencyMs) >= 1.0)
            {
                lastLoggedLatencyMs = added;
                HostLog::log ("engine", "latency: the host adds " + juce::String (added, 1) + " ms, the correction "
                                            + juce::String (correction, 1) + " ms more");
            }
        }
        else
            lastLoggedLatencyMs = -1.0;
    }

    watchCorrection();
    // Has to run regularly, since it adds up the tap's silent time from one call to the next.
    permissionHint();
    if (tapRestartDueMs == 0)
        permissionSettleCheck();
    if (onStateChanged)
        onStateChanged();

    if (settings.systemAudio.mode == SystemAudioMode::windowsApoInsert || settings.systemAudio.mode == SystemAudioMode::asioOutput)
    {
        const auto state = insertStatusVar.getProperty ("state", {}).toString();
        // On this platform insertStatus() stores "notApplied", which is neither of the two calm
        // states, so the short period of 4 ticks applies.
        const int period = (state == "healthy" || state == "idle") && tickCount >= insertFastPollUntilTick ? 60 : 4;
        if (tickCount % period == 0)
            insertStatus();
    }

    if (tickCount % 120 == 0 && loader.getProcessor() != nullptr && loader.ready)
    {
        const auto state = loader.stateBase64();
        // An empty state is ignored, so a loader that returns nothing does not wipe the stored
        // one.
        if (state.isNotEmpty() && state != lastLoaderState)
        {
            lastLoaderState = state;
            settings.loaderState = state;
            saveSettings (false);
        }
    }

    if (tickCount % 600 == 0)
        maybeCheckForUpdates (false);
}

void VasqController::maybeCheckForUpdates (bool force)
{
    updateChecks.maybeCheckForUpdates (force, selfTestMode, settings.checkForUpdates.enabled,
                                       settings.checkForUpdates.lastCheckEpoch);
}

// Call it after a change, with the values from before it; an event that changed neither value
// leaves no log line. The retry flag is looked at before the plain states, so it decides the
// wording when set.
void VasqController::logAsioChange (AsioPanelState beforeState, bool beforeFlag)
{
    if (beforeState == asioPanelState && beforeFlag == asioPanelRetriesStart)
        return;
    juce::String text;
    if (asioPanelRetriesStart && asioPanelState == AsioPanelState::otherWindowInFront)
        text = "another window is in front (Vasq's return retries the start)";
    else if (asioPanelRetriesStart)
        text = "another window is in front (Vasq's return ends the release)";
    else if (asioPanelState == AsioPanelState::panelReturned)
        text = "the panel call returned; audio stays released";
    else if (asioPanelState == AsioPanelState::waitingForPanelCall)
        text = "waiting for the panel call";
    else
        text = "back to normal";
    HostLog::log ("engine", "ASIO control panel: " + text);
    if (onStateChanged)
        onStateChanged();
}

// Moves the panel state by event number. Events 4 and 5 act alike, as do 7 and 8; a pair of event
// and state not handled below returns without a change or a log line.
void VasqController::asioPanelEvent (int event, const juce::String& why)
{
    const auto beforeState = asioPanelState;
    const auto beforeFlag = asioPanelRetriesStart;
    const bool quitting = shuttingDown || juce::MessageManager::getInstance()->hasStopMessageBeenSent();
    using S = AsioPanelState;

    if ((event == 4 || event == 5) && asioPanelState == S::otherWindowInFront && asioPanelRetriesStart)
    {
        // The timer sends event 4 on every tick in this state, so the flag must be cleared before
        // the restart, or each tick would start the engine again. The state itself stays until a
        // successful start sets it to normal.
        asioPanelRetriesStart = false;
        HostLog::log ("engine", "ASIO control panel: retrying the start (" + why + ")");
        if (! quitting)
        {
            // The wait after a new failure begins again with the first delay of the table.
            backoffStep = 0;
            slowPollStep = 2;
            restartNow (true);
        }
        if (onStateChanged)
            onStateChanged();
        return;
    }
    if (((event == 4 || event == 5) && asioPanelState == S::panelReturned && (! windowShown || asioPanelRetriesStart))
        || ((event == 7 || event == 8) && asioPanelState == S::panelReturned))
    {
        // The state must leave panelReturned before the release ends, because attemptStart()
        // refuses in that state and the restart would come to nothing. A successful start then
        // makes it normal.
        asioPanelState = S::otherWindowInFront;
        asioPanelRetriesStart = false;
        endAsioPanelRelease (why, true);
        return;
    }
    // Only noted while the panel call is still out. If the flag is still set when the state is
    // panelReturned, event 4 or 5 ends the release even with the window shown.
    if (event == 9 && asioPanelState == S::waitingForPanelCall)
        asioPanelRetriesStart = true;
    else if (event == 9 && asioPanelState == S::panelReturned)
    {
        asioPanelState = S::normal;
        asioPanelRetriesStart = false;
        endAsioPanelRelease (why, true);
        return;
    }
    else if ((event == 9 || event == 10) && asioPanelState == S::otherWindowInFront)
    {
        // Back to normal without a restart, unlike the case above, where the audio was still
        // released.
        asioPanelState = S::normal;
        asioPanelRetriesStart = false;
    }
    else if (event == 11)
    {
        asioPanelState = S::normal;
        asioPanelRetriesStart = false;
    }
    else
        return;
    logAsioChange (beforeState, beforeFlag);
}

void VasqController::endAsioPanelRelease (const juce::String& why, bool restart)
{
    HostLog::log ("engine", "ASIO control panel release ended: " + why);
    if (! restart)
        return;
    if (! shuttingDown && ! juce::MessageManager::getInstance()->hasStopMessageBeenSent())
    {
        backoffStep = 0;
        slowPollStep = 2;
        // During an insert action this only records that a restart is owed.
        restartNow (true);
    }
    if (onStateChanged)
        onStateChanged();
}

// Runs once, and does nothing if the controller was never started. The order matters: sources of
// new starts are shut off first, then the engine is released, then the loader, and the settings
// are saved last.
void VasqController::shutdownController()
{
    if (! started || shuttingDown)
        return;
    shuttingDown = true;
    stopTimer();
    loader.callback = nullptr;
    asioPanelState = AsioPanelState::normal;
    asioPanelRetriesStart = false;
    if (wizardHold != nullptr)
    {
        wizardHold->holdRestart (WizardHold::quit);
        wizardHold->shuttingDown = true;
    }
    if (midi != nullptr)
    {
        // Stopped before its settings are read, so that they are final. The comparison is by JSON
        // text, since two var objects would otherwise be compared by identity.
        midi->stop();
        const auto midiObject = midi->toSettingsVar();
        if (midiObject.isObject() && juce::JSON::toString (midiObject, true) != juce::JSON::toString (settings.midi, true))
            settings.midi = midiObject;
    }
    HostLog::log ("engine", "stop: quit");
    engine.release();
    loader.editor.reset();
    if (loader.ready && loader.getProcessor() != nullptr)
    {
        // Read before shutdown(), while the processor is still there to give it.
        const auto state = loader.stateBase64();
        loader.shutdown();
        if (state.isNotEmpty())
            settings.loaderState = state;
    }
    settings.loaderBypass = loader.bypassed();
    // Comes after the engine's release, so that no rate changes under a running stream, and before
    // the final save, which writes the settings even if no rate record was cleared.
    restoreDeviceRates();
    saveSettings (false);
}
} // namespace velko::vasq

namespace velko::vasq
{
void VasqController::watchCorrection()
{
    auto* processor = loader.getProcessor();
    if (processor == nullptr)
        return;
    // A calibration whose values made neutral stages is named once, when it becomes current.
    const auto configuration = processor->core().calibration.configManager.getCurrentConfiguration();
    if (configuration.get() != lastConfiguration)
    {
        lastConfiguration = configuration.get();
        if (processor->core().calibration.configManager.isConfigurationLoaded.load())
        {
            juce::String path;
            {
                // The lock covers only the copy of the path; the log is written after it is given
                // up.
                const std::lock_guard<std::mutex> lock (processor->core().calibration.configManager.stateMutex);
                path = processor->core().calibration.configManager.configPath;
            }
            for (const auto& line : CorrectionStatus::neutralStages (*configuration))
                HostLog::log ("correction", "calibration " + juce::File (path).getFileName() + ": " + line);
        }
    }
    // Silent or playing, while the engine runs: every change of it in the log, in the page's words.
    if (! engine.state().running)
        return;
    const auto status = loader.correctionStatus (settings.enabled);
    // Once the correction plays, an earlier failure no longer applies.
    if (status.state == CorrectionStatus::State::plays)
        loader.lastFailure = {};
    const auto line = status.state == CorrectionStatus::State::notHosted ? juce::String ("the correction is off: the sound passes uncorrected")
                                                                         : status.text;
    // This runs on most ticks, so only a changed sentence is logged.
    if (line != lastCorrectionLine)
    {
        lastCorrectionLine = line;
        HostLog::log ("correction", line + (status.file.isNotEmpty() ? " [" + status.file + "]" : juce::String()));
    }
}
} // namespace velko::vasq
