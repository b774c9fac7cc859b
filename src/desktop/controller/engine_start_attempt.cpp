#include "desktop/controller/vasq_controller.h"

#include "desktop/audio/engine.h"
#include "desktop/shell/host_log.h"

namespace velko::vasq
{
bool VasqController::rebuildAsked()
{
    // The failure watch: a sink or source that failed (device gone, stale setup) asks for a new start.
    if (engine.state().sink != nullptr && engine.state().sink->hasFailed())
        return true;
    for (const auto* source : engine.state().sources)
        if (source != nullptr && source->hasFailed())
            return true;
    return false;
}

void VasqController::restartNow (bool forAsio)
{
    if (! insertActionRunning)
    {
        attemptStart();
        return;
    }
    restartOwed = true;
    if (forAsio)
        restartOwedForAsio = true;
    HostLog::log ("engine", "restart held: an insert action is running");
}

void VasqController::attemptStart()
{
    if (asioPanelState == AsioPanelState::waitingForPanelCall || asioPanelState == AsioPanelState::panelReturned)
        return;

    if (wizardHold != nullptr && wizardHold->devicesHeld())
    {
        retryPending = false;
        tapRestartDueMs = 0;
        if (! holdLogged)
            HostLog::log ("engine", juce::String ("start held: the Ondrel holds the audio devices (")
                                        + WizardHold::stateName (wizardHold->getState()) + ")");
        holdLogged = true;
        return;
    }
    holdLogged = false;

    if (asioProbeDriver.isNotEmpty())
    {
        retryPending = true;
        nextAttemptMs = now();
        if (! asioProbeLogged)
            HostLog::log ("engine", "start held: probing ASIO " + asioProbeDriver);
        asioProbeLogged = true;
        return;
    }
    asioProbeLogged = false;
    retryPending = false;
    tapRestartDueMs = 0;

    if (engine.state().running)
    {
        const juce::Identifier reason (rebuildAsked() ? "rebuild" : "change");
        restartsByReason.set (reason, (int) restartsByReason.getWithDefault (reason, 0) + 1);
        if (telemetry != nullptr)
            telemetry->noteRestart();
    }

    ++startAttempts;
    const bool ok = engine.start (settings, [this] (const juce::String& key) { applyStoredMatrices (key); });
    applyKeepAwakeWish();
    if (settings.systemAudio.mode == SystemAudioMode::windowsApoInsert || settings.systemAudio.mode == SystemAudioMode::asioOutput)
        insertStatus();

    // The status object is built only for the start line or a failure's report.
    const bool logging = HostLog::hasDestination();
    const auto status = logging || ! ok ? engine.statusVar() : juce::var();
    if (logging)
    {
        juce::String line;
        // A start that wanted the system audio and runs without it is not called ok.
        line << (! ok ? "start FAILED" : engine.state().wantsTap && ! engine.state().tapActive ? "start without the system-audio tap" : "start ok")
             << " mode=" << engine.state().mode << " sink=\""
             << status.getProperty ("sinkLabel", {}).toString() << "\" type=\"" << settings.sink.type << "\" reason=\""
             << status.getProperty ("modeReason", {}).toString() << "\" error=\""
             << status.getProperty ("error", {}).toString() << "\" waiting="
             << ((bool) status.getProperty ("waiting", false) ? "yes" : "no");
        const auto detail = status.getProperty ("detail", {}).toString();
        if (detail.isNotEmpty())
            line << " detail=\"" << detail << "\"";
        HostLog::log ("engine", line);
    }

    if (ok)
    {
        backoffStep = 0;
        slowPollStep = 2;
        engineStartedMs = std::max<juce::uint32> (now(), 1);
        startFailureReported = false;
        asioPanelError.clear();
        if (asioPanelState == AsioPanelState::otherWindowInFront)
        {
            asioPanelState = AsioPanelState::normal;
            asioPanelRetriesStart = false;
            HostLog::log ("engine", "ASIO control panel: the engine runs again");
        }
        // The settings remember the system default output that the running tap replaced.
        if (engine.state().previousDefaultSink.isNotEmpty() && engine.state().previousDefaultSink != settings.previousDefaultSink)
        {
            settings.previousDefaultSink = engine.state().previousDefaultSink;
            saveSettings (false);
        }
    }
    else
    {
        ++startFailures;
        const auto at = now();
        // The engine's retry policy: backoff retries on the table, none (the same device failure
        // a fourth time in a row, or a loader that refuses the layout) waits for a settings or
        // device change, everySecond (no output device at all) looks again shortly for as long as
        // there is none: the server may name the next default without any change of the device
        // list to wake us.
        if (engine.state().retryPolicy == Engine::RetryPolicy::none)
        {
            retryPending = false;
            HostLog::log ("retry", "none (a settings or device change retries)");
        }
        else if (engine.state().retryPolicy == Engine::RetryPolicy::everySecond)
        {
            nextAttemptMs = at + missingOutputRetryMs;
            retryPending = true;
            HostLog::log ("retry", "no output device: next attempt in " + juce::String ((int) missingOutputRetryMs) + " ms");
        }
        else
        {
            nextAttemptMs = at + retryDelaysMs[juce::jlimit (0, 4, backoffStep)];
            backoffStep = std::min (backoffStep, 3) + 1;
            maxBackoffStep = std::max (maxBackoffStep, backoffStep);
            if (backoffStep == 4 && ! startFailureReported && telemetry != nullptr)
            {
                startFailureReported = true;
                telemetry->noteFailure ("engine_start_failed", status.getProperty ("error", {}).toString());
            }
            retryPending = true;
            HostLog::log ("retry", "backoff: next attempt in " + juce::String ((juce::int64) (juce::int32) (nextAttemptMs - at)) + " ms");
        }
    }
    if (onStateChanged)
        onStateChanged();
}

void VasqController::applyStoredMatrices (const juce::String& routingKey)
{
    const auto stored = Settings::matrixFor (settings, routingKey);
    if (stored.isObject())
        inputMatrix.restoreCells (stored);
    else
        inputMatrix.applyPreset (false, settings.systemAudio.mode == SystemAudioMode::captureDevice);

    // A count in 0..65536 that equals the matrix's after truncation; the matrix's own stored form
    // lists its row ids, so an array of that length counts too.
    const auto isCount = [] (const juce::var& v, int expected) {
        if (v.isArray())
            return v.size() == expected;
        if (! (v.isInt() || v.isInt64() || v.isDouble()))
            return false;
        const auto d = (double) v;
        return d >= 0.0 && d <= 65536.0 && (int) d == expected;
    };
    if (settings.matricesOut.isObject())
    {
        const auto entry = settings.matricesOut.getProperty (routingKey.isEmpty() ? juce::String ("|") : routingKey, {});
        if (entry.isObject() && isCount (entry.getProperty ("rows", {}), outputMatrix.numRows())
            && isCount (entry.getProperty ("cols", {}), outputMatrix.numColumns()))
        {
            outputMatrix.restoreCells (entry);
            return;
        }
    }
    outputMatrix.applyPreset (false, false);
}
} // namespace velko::vasq
