// VasqController::setSettings, applyRowEdit (the common path of the row commands) and the follow-up of every accepted settings change: start at
// login, the save, the restart decision, matrix rows that no longer apply, the enable switch,
// the power mode and the update check, then the state announcement.

#include "desktop/controller/vasq_controller.h"

#include "desktop/audio/engine.h"
#include "desktop/shell/host_log.h"
#include "desktop/shell/login_agent.h"

namespace velko::vasq
{
namespace
{
// Keys whose change can restart the engine in applySettingsChange. A key that is not listed, such
// as "enabled" or "powerMode", is applied there without a restart.
const juce::StringArray& restartKeys()
{
    static const juce::StringArray keys { "sink", "preferredSampleRate", "preferredPeriodFrames",
                                          "outputRingPeriods", "hwInput", "systemAudio" };
    return keys;
}

juce::var rowEditAnswer (bool ok, const juce::String& reason)
{
    auto answer = juce::var (new juce::DynamicObject());
    answer.getDynamicObject()->setProperty ("ok", ok);
    answer.getDynamicObject()->setProperty ("reason", reason);
    return answer;
}

bool isWindowsMode (SystemAudioMode mode)
{
    return mode == SystemAudioMode::windowsApoInsert || mode == SystemAudioMode::asioOutput;
}
} // namespace

// Has to run before an edit writes to settings, as the members are copies of the old values. They
// are filled by position, and the first three are all strings, so swapping two of them would still
// compile.
VasqController::RoutingBefore VasqController::captureRoutingBefore() const
{
    return { settings.hwInput.id, settings.systemAudio.captureDeviceId, settings.systemAudio.audioInDeviceId,
             settings.systemAudio.mode, settings.lastChoices.inputs };
}

// Apart from the self-test refusal, which turns the whole call away, accepted edits are applied
// even when other keys of the same call are refused. The answer is the state after the edit, with
// a "refused" text added if anything was turned away.
juce::var VasqController::setSettings (const juce::var& edits)
{
    const auto answerWithRefusal = [this] (const juce::String& refused) {
        auto state = getState();
        state.getDynamicObject()->setProperty ("refused", refused);
        return state;
    };

    // The edits are tried on a copy first, so a refusal leaves the live settings untouched.
    // "startOnLogin" is refused by its mere presence, even with the value it already has, while
    // Performance mode is refused only when it would be switched on.
    if (selfTestMode && edits.isObject())
    {
        auto copy = settings;
        Settings::applyEdits (copy, edits);
        const bool turnsPerformanceOn = settings.powerMode != "performance" && copy.powerMode == "performance";
        if (edits.hasProperty ("startOnLogin") || copy.systemAudio.mode != settings.systemAudio.mode || turnsPerformanceOn)
            return answerWithRefusal (selfTestRefusal);
    }

    // The routing belongs to the row commands.
    juce::var filtered = edits;
    juce::StringArray refused;
    if (auto* in = edits.getDynamicObject())
    {
        static const juce::StringArray rowKeys { "inputs", "outputs", "lastChoices", "sink", "systemAudio", "hwInput" };
        // Owned by filtered from the next line on. For an edit with "enabled" and "sink", this
        // object receives only "enabled" and the answer begins with "sink is changed with".
        auto* out = new juce::DynamicObject();
        filtered = juce::var (out);
        for (const auto& property : in->getProperties())
            if (rowKeys.contains (property.name.toString()))
                refused.add (property.name.toString());
            else
                out->setProperty (property.name, property.value);
    }

    const auto before = captureRoutingBefore();
    const auto changed = Settings::applyEdits (settings, filtered);
    // With no changed key there is no save, no restart and no announcement; the caller still gets
    // the state.
    if (! changed.isEmpty())
        applySettingsChange (changed, before, false);

    if (refused.isEmpty())
        return getState();
    return answerWithRefusal (refused.joinIntoString (", ") + (refused.size() == 1 ? " is" : " are")
                              + " changed with addInput / setInput / removeInput / setOutput, not setSettings.");
}

// In a self-test the edit runs twice, first on a copy and then on the live settings, so it must
// work only on the Settings it is handed and have no other effect.
juce::var VasqController::applyRowEdit (const RowEditFn& edit)
{
    if (selfTestMode)
    {
        auto copy = settings;
        if (edit (copy).ok != 0 && copy.systemAudio.mode != settings.systemAudio.mode)
            return rowEditAnswer (false, "Not in a self-test: this change would switch the system audio mode.");
    }

    const auto before = captureRoutingBefore();
    const auto result = edit (settings);
    // Nothing here rolls the settings back, so an edit that answers ok == 0 has to leave them as
    // it found them.
    if (result.ok == 0)
        return rowEditAnswer (false, result.message);
    if (! result.changedKeys.isEmpty())
    {
        // A source row that still needs a device takes no part in the routing: editing it
        // alone restarts nothing.
        bool rowFollowsDefault = false;
        // The row is looked up after the edit. A row that was just removed is not found, so the
        // flag stays false and the usual restart rule applies.
        if (result.rowId.isNotEmpty())
            for (const auto& row : settings.inputs)
                if (row.id == result.rowId)
                {
                    rowFollowsDefault = row.needsDevice;
                    break;
                }
        applySettingsChange (result.changedKeys, before, rowFollowsDefault);
    }
    return rowEditAnswer (true, {});
}

void VasqController::applySettingsChange (const juce::StringArray& changed, const RoutingBefore& before,
                                          bool rowFollowsDefault)
{
    const bool hwChangeMatters = Settings::hardwareInputChangeMatters (before.hwInputId, before.inputChoices, settings.hwInput.id);
    // settings already hold the new values here, and before holds the old ones. Emptying the
    // capture device id does not count as a change, so it clears no "sys:" rows further down.
    const bool captureChanged = settings.systemAudio.captureDeviceId.isNotEmpty()
                             && settings.systemAudio.captureDeviceId != before.captureDeviceId;

    if (changed.contains ("startOnLogin"))
    {
        autostartError.clear();
        if (settings.startOnLogin)
            installLoginAgent (executable, autostartError);
        else
            removeLoginAgent (autostartError);
        // The agent's real state replaces the wish: a failed install shows as off, a failed
        // removal as on. This comes before the save so that the file stores what is in effect.
        settings.startOnLogin = loginAgentInstalled();
    }

    saveSettings (true);

    bool touchesRestartKey = false;
    for (const auto& key : changed)
        touchesRestartKey = touchesRestartKey || restartKeys().contains (key);
    // For example, a row edit that reports only "systemAudio" for a row with needsDevice set
    // restarts nothing, as long as the mode and the hardware input id stay as they were.
    const bool rowNeedsNoRestart = settings.systemAudio.mode == before.mode && rowFollowsDefault
                                && settings.hwInput.id == before.hwInputId && ! changed.contains ("sink");
    if (touchesRestartKey && ! rowNeedsNoRestart)
    {
        if (wizardHold != nullptr)
            wizardHold->holdRestart (WizardHold::settingsChange);
        if (changed.contains ("systemAudio"))
            refreshDeviceList();
        // The change starts the retry schedule over, at the values the controller is built with.
        // In retryDelaysMs, step 0 is 1000 ms and step 2 is 5000 ms.
        backoffStep = 0;
        slowPollStep = 2;
        engine.clearTapGaveUp();
        engine.resetTapPermissionIfUnanswered();
        // While the panel call is still out, the state stays and only a retry is noted. The other
        // panel states end here; endAsioPanelRelease gets false because restartNow follows below.
        switch (asioPanelState)
        {
            case AsioPanelState::waitingForPanelCall:
                asioPanelRetriesStart = true;
                break;
            case AsioPanelState::panelReturned:
                asioPanelState = AsioPanelState::normal;
                asioPanelRetriesStart = false;
                endAsioPanelRelease ("a settings change restarts the engine", false);
                break;
            case AsioPanelState::otherWindowInFront:
                asioPanelState = AsioPanelState::normal;
                asioPanelRetriesStart = false;
                break;
            case AsioPanelState::normal:
                break;
        }
        restartNow (changed.contains ("sink") || changed.contains ("systemAudio"));
        insertStatus();

        // The insert follow-up: the audio-effect insert exists on Windows only.
        const auto mode = settings.systemAudio.mode;
        if (! isWindowsMode (mode) && heldSelection)
        {
            heldSelection = false;
            HostLog::log ("autoinstall", "held selection dropped: the mode is no longer the APO insert");
        }

        bool cleared = false;
        if (hwChangeMatters)
            cleared = inputMatrix.clearRowsWithPrefix ("hw:") > 0;
        // The engine state is read after restartNow, so the mode is the one in effect after the
        // restart, not the one before the edit.
        if (captureChanged && engine.state().running && engine.state().mode == systemAudioModeName (SystemAudioMode::captureDevice))
        {
            inputMatrix.clearRowsWithPrefix ("sys:");
            cleared = true;
        }
        if (cleared && engine.state().running)
        {
            // The save further up ran before any row was cleared, so the matrix is stored under
            // the running sink's key and saved once more.
            Settings::setMatrixFor (settings, engine.state().sinkKey, inputMatrix.toSettingsVar());
            saveSettings (true);
            engine.setHardwareInputKeepAwake (settings.hwInput.enabled && settings.hwInput.id.isNotEmpty());
            tapRestartDueMs = updateTapNeed() ? now() + 500 : 0;
        }
    }

    if (changed.contains ("enabled"))
    {
        engine.setEnabled (settings.enabled);
        HostLog::log ("engine", settings.enabled ? "Vasq enabled" : "Vasq disabled (system audio straight through)");
    }
    if (changed.contains ("powerMode"))
    {
        performanceActive = ! selfTestMode && settings.powerMode == "performance";
        // Switching off reaches the engine whether or not it runs; switching on is passed along
        // here only while it runs.
        if (engine.state().running || ! performanceActive)
            engine.setPerformanceReason (performanceActive);
        HostLog::log ("engine", "power mode: " + settings.powerMode);
        insertStatus();
        // 20 ticks of 500 ms, so about 10 seconds.
        insertFastPollUntilTick = tickCount + 20;
    }
    if (changed.contains ("checkForUpdates") && settings.checkForUpdates.enabled)
        maybeCheckForUpdates (false);
    // Comes last so that the listener sees the state after the save, the restart and the cleared
    // rows.
    if (onStateChanged)
        onStateChanged();
}
} // namespace velko::vasq
