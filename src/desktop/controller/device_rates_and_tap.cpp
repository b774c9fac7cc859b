/*
 * Decides whether the system-audio tap should run, schedules the restart that brings it in or
 * drops it, words the permission hints, and reports devices and insert state to the page. The
 * centre is updateTapNeed(): it tells the engine what the routing wants and returns whether a
 * restart would change anything. Its callers turn a yes into tapRestartDueMs, which
 * timerCallback() acts on. The same timer drives permissionHint() and permissionSettleCheck().
 * Putting device rates back is separate and works from the rate records in the settings.
 */
#include "desktop/controller/vasq_controller.h"

#include "desktop/audio/engine.h"
#include "desktop/audio/mac_tap_sink.h"
#include "desktop/shell/host_log.h"
#include "platform/audio/microphone_permission_service.h"
#include "platform/sound_settings_launcher.h"

#include <cmath>

namespace velko::vasq
{
namespace
{
// The hints send the user to this computer's sound settings program (a setting), not to the
// macOS settings panes the texts were written for.
juce::String unansweredHint()
{
    return "The System Audio Recording dialog was not answered in time. Allow it in "
         + RezovErizo::Platform::soundSettingsProgram()
         + ", then open Privacy Settings from here again or change the output device to retry.";
}

juce::String silentHint()
{
    return "System audio permission may be missing -- allow Tessaly Desktop in " + RezovErizo::Platform::soundSettingsProgram()
         + ".";
}

juce::String microphoneHint()
{
    return "Microphone access is denied for Tessaly Desktop. Allow it in " + RezovErizo::Platform::soundSettingsProgram() + ".";
}

bool microphoneGranted()
{
    return Engine::microphoneStatus() == RezovErizo::Platform::Audio::MicrophoneStatus::authorized;
}

// A permission still undecided is neither granted nor refused, so no microphone hint appears until
// there is a real refusal.
bool microphoneRefused()
{
    const auto status = Engine::microphoneStatus();
    return status == RezovErizo::Platform::Audio::MicrophoneStatus::denied
        || status == RezovErizo::Platform::Audio::MicrophoneStatus::restricted;
}
} // namespace

// The wait can show in two places, the engine's own flag or the tap text among the reasons in
// modeReason; either one is enough.
bool VasqController::engineWaitsForTap() const
{
    return engine.state().waitingForTapPermission || splitReasons (engine.state().modeReason).contains (Engine::waitingForTapText);
}

bool VasqController::tapWanted() const
{
    return engine.state().mode == "macProcessTap" && matrixUsesSystemAudio (inputMatrix.toSettingsVar());
}

// Returns whether a restart would change something and, as a side effect, passes the current wish
// to the engine, so it has to be called again after a routing change. It restarts nothing itself.
bool VasqController::updateTapNeed()
{
    using P = Engine::TapPermission;
    const auto& e = engine.state();
    const bool wanted = tapWanted();
    engine.setTapNeeded (wanted);
    // Needed means wanted, supported and not given up, with a permission that is settled, or
    // unknown without a probe error. While the permission is asking or unanswered this stays
    // false, so no restart is made for a tap that could not open yet.
    bool needed = false;
    if (wanted && mac::processTapsSupported() && ! e.tapGaveUp)
        needed = e.tapPermission == P::settled || (e.tapPermission == P::unknown && e.tapProbeError.isEmpty());

    // Tested before the running check, so a stopped engine reports a mismatch too: needed true
    // with tapActive false gives true either way.
    if (needed != e.tapActive)
        return true;
    if (! e.running)
        return false;
    // A run that waits for the tap is worth restarting once the wait has no point: the tap is no
    // longer wanted, or its permission has left both asking and unanswered.
    if (engineWaitsForTap())
        return ! wanted || (e.tapPermission != P::asking && e.tapPermission != P::unanswered);
    if (e.waitingForMicrophone)
        return microphoneGranted();
    return false;
}

// Schedules one restart when a running engine's wait for a permission is over. A tapRestartDueMs
// of 0 means none is scheduled; with one pending this returns early, so repeated ticks do not push
// the deadline back.
void VasqController::permissionSettleCheck()
{
    using P = Engine::TapPermission;
    const auto& e = engine.state();
    const bool waitsForTap = engineWaitsForTap();
    if (tapRestartDueMs != 0 || ! e.running || ! (e.waitingForMicrophone || waitsForTap))
        return;
    const bool wanted = tapWanted();
    const bool settled = waitsForTap ? (! wanted || (e.tapPermission != P::asking && e.tapPermission != P::unanswered))
                                     : microphoneGranted();
    if (! settled)
        return;
    applyKeepAwakeWish();
    tapRestartDueMs = updateTapNeed() ? now() + 500 : 0;
}

void VasqController::permissionHint()
{
    // Both stay empty when no case below applies, and the engine is then handed empty strings in
    // place of an earlier hint.
    juce::String text, kind;
    if (engine.state().tapNeeded && engine.state().tapPermission == Engine::TapPermission::unanswered)
        text = unansweredHint();
    else if (auto* tap = dynamic_cast<MacTapSink*> (engine.state().sink);
             engine.state().tapActive && tap != nullptr && tap->isRunning() && tap->tapObject().tapId != 0 && ! tap->tapHasSound())
    {
        const auto nowMs = monotonicMs();
        // Seconds since the last check, held to 0..1 so that a long gap between checks does not
        // pass for long silence: 250 ms adds 0.25 s, a gap of 30 s adds 1 s. The first check has
        // no earlier time and adds 0.
        const double dt = tap->lastSilenceCheckMs > 0.0 ? juce::jlimit (0.0, 1.0, (nowMs - tap->lastSilenceCheckMs) / 1000.0) : 0.0;
        tap->lastSilenceCheckMs = nowMs;
        // Silence counts only while another program is playing, since an idle computer is silent
        // with the permission granted too. A pause in that playing stops the count but does not
        // reset it.
        if (mac::anotherClientPlaying (ownPid, tap->tapObject().outputDeviceId))
            tap->silentSeconds += dt;
        if (tap->silentSeconds >= 5.0)
            text = silentHint();
    }
    if (text.isNotEmpty())
        kind = "macSystemAudio";
    else if (engine.state().waitingForMicrophone && microphoneRefused())
    {
        text = microphoneHint();
        kind = "macMicrophone";
    }
    engine.setPermissionHint (text, kind);
}

juce::var VasqController::openSystemAudioSettings()
{
    // The settings program may be missing: the page answers the same, the log says why.
    if (! RezovErizo::Platform::openSoundSettings())
        HostLog::log ("engine", "Open sound settings: could not start " + RezovErizo::Platform::soundSettingsProgram());
    // An unanswered permission is asked again on the next start, which the timer makes when
    // the deadline falls due (not at once: the settings program is still opening).
    if (engine.resetTapPermissionIfUnanswered() && started && ! shuttingDown)
    {
        // The reset stands first in the condition, so it also happens when the engine was not
        // started. It must precede updateTapNeed(), which would otherwise still find the
        // permission unanswered and see no need.
        applyKeepAwakeWish();
        tapRestartDueMs = updateTapNeed() ? now() + 500 : 0;
        HostLog::log ("engine", tapRestartDueMs != 0 ? "Open Privacy Settings -> restart: the System Audio Recording permission is checked again"
                                                     : "Open Privacy Settings: permission reset (no tap wanted, no restart)");
    }
    auto answer = juce::var (new juce::DynamicObject());
    answer.getDynamicObject()->setProperty ("ok", true);
    return answer;
}

juce::var VasqController::insertStatus()
{
    const juce::String reason ("the APO insert is Windows-only");
    const juce::String state ("notApplied");
    heldSelection = false;

    auto* o = new juce::DynamicObject();
    o->setProperty ("applied", false);
    o->setProperty ("healthy", false);
    o->setProperty ("state", state);
    o->setProperty ("repairSuggested", state == "broken");
    o->setProperty ("slotOccupied", false);
    o->setProperty ("occupiedBy", juce::String());
    o->setProperty ("reason", reason);
    o->setProperty ("busy", insertActionRunning);
    o->setProperty ("autoInstall", autoInstallEndpointId.equalsIgnoreCase (insertEndpointId) ? autoInstallText : juce::String());
    o->setProperty ("lastAction", lastInsertAction);
    // Kept as well as returned: timerCallback() reads the state from here to choose how soon to
    // ask again.
    insertStatusVar = juce::var (o);

    if (HostLog::hasDestination())
    {
        const auto line = "state=" + state + " reason=\"" + reason + "\" apoPath=\""
                          + insertStatusVar.getProperty ("apoPath", {}).toString() + "\" endpoint=\""
                          + insertStatusVar.getProperty ("endpointName", {}).toString() + "\"";
        if (line != lastInsertLine)
        {
            lastInsertLine = line;
            HostLog::log ("insert", line);
        }
    }
    return insertStatusVar;
}

juce::var VasqController::deviceEntryVar (const DeviceInfo& device, int channels, bool isDefault)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("id", device.uid);
    o->setProperty ("type", "CoreAudio");
    o->setProperty ("name", device.name);
    o->setProperty ("channels", channels);
    o->setProperty ("isDefault", isDefault);
    return juce::var (o);
}

void VasqController::refreshDeviceList()
{
    const auto defaultOut = mac::defaultOutputDevice();
    const auto defaultIn = mac::defaultInputDevice();
    juce::Array<juce::var> outputs, inputs;
    // A device with channels in both directions goes into both lists, one without channels into
    // neither.
    for (const auto id : mac::allDevices())
    {
        const DeviceInfo info { mac::stringProperty (id, mac::Selector::deviceUid), mac::stringProperty (id, mac::Selector::name) };
        if (mac::isPrivateAggregate (info.uid))
            continue;
        if (const auto out = mac::channelCount (id, mac::Scope::output); out > 0)
            outputs.add (deviceEntryVar (info, out, id == defaultOut));
        if (const auto in = mac::channelCount (id, mac::Scope::input); in > 0)
            inputs.add (deviceEntryVar (info, in, id == defaultIn));
    }
    auto* o = new juce::DynamicObject();
    o->setProperty ("outputs", outputs);
    o->setProperty ("inputs", inputs);
    deviceListVar = juce::var (o);
}

// Puts back the sample rates noted in the two records. A record stays until its rate is confirmed
// or no longer matters, so a failed try can be repeated by a later call.
void VasqController::restoreDeviceRates()
{
    bool cleared = false;
    const auto clear = [&] (Settings::RateRecord& record) {
        record = {};
        cleared = true;
    };
    for (auto* record : { &settings.macOutputRate, &settings.macInputRate })
    {
        if (record->uid.isEmpty())
            continue;
        // The negated comparison catches NaN along with zero and negative values.
        if (! (record->originalRate > 0.0))
        {
            clear (*record);
            continue;
        }
        const auto id = mac::deviceIdForUid (record->uid);
        const auto current = id != 0 ? mac::nominalRate (id) : 0.0;
        if (id == 0 || ! (current > 0.0))
            continue; // unplugged or unreadable: tried again later
        // With an original rate of 44100 and a set rate of 48000, a current 44100 needs nothing,
        // 96000 is left alone, and only 48000 goes on to be changed back.
        if (std::abs (current - record->originalRate) <= 0.5 || std::abs (current - record->setRate) > 0.5)
        {
            clear (*record); // already back, or changed by someone else since
            continue;
        }
        mac::setDeviceRate (record->uid, record->originalRate);
        // Success is judged by reading the rate again; without a match the record is kept.
        const auto after = mac::nominalRate (mac::deviceIdForUid (record->uid));
        if (std::abs (after - record->originalRate) <= 0.5)
            clear (*record);
        else
            HostLog::log ("devices", "could not put back " + juce::String (record->originalRate) + " Hz on " + record->uid
                                         + " (kept for a later try)");
    }
    if (cleared)
        saveSettings (false);
}
} // namespace velko::vasq
