/*
 * Builds the controller, brings its parts up in a fixed order and answers the callbacks of the
 * engine, the device watcher, MIDI and the update check. startup() loads the settings first,
 * because the loader, the engine and MIDI are set up from them, and starts the tick last. The
 * callbacks mostly record what is due, in nextAttemptMs or tapRestartDueMs, instead of restarting
 * the engine themselves; only a returned user output restarts it at once. Changes to the settings
 * reach the disk through saveSettings, which skips text it has already written. Once shuttingDown
 * is set, the device, permission and rate callbacks return without doing anything.
 */
#include "desktop/controller/vasq_controller.h"

#include "common/wizard_channel/wizard_channel_names.h"
#include "desktop/audio/engine.h"
#include "desktop/shell/host_log.h"
#include "desktop/shell/login_agent.h"
#include "desktop/wizard_hold/wizard_lease_probe.h"
#include "platform/folder_paths.h"
#include "plugin/processor/rezoverizo_processor.h"

#include <cmath>

#include <unistd.h>

namespace velko::vasq
{
namespace
{
// The prefixes of the ids matter: applySettingsChange clears rows by "hw:" and "sys:" when the
// device behind them changes, so a row with another prefix would keep its routing.
std::vector<RoutingMatrix::Row> inputRows()
{
    return { { "sys:0", "System L", "sys" }, { "sys:1", "System R", "sys" }, { "hw:0", "Input 1", "hw" },
             { "hw:1", "Input 2", "hw" } };
}

std::vector<RoutingMatrix::Row> outputRows()
{
    return { { "sys:0", "Engine L", "sys" }, { "sys:1", "Engine R", "sys" } };
}

// Used for the startup timings only; retry and restart times come from now(), which tests can
// replace through clockMs.
double monotonicNowMs() { return juce::Time::getMillisecondCounterHiRes(); }
} // namespace

// The settings are fresh defaults until startup() reads the file. engine refers to *ownedEngine,
// which works because ownedEngine is declared first and members are initialised in the order of
// their declaration.
VasqController::VasqController (const juce::File& file)
    : settingsFile (file), settings (Settings::fresh()), inputMatrix (inputRows(), 2), outputMatrix (outputRows(), 2),
      ownedEngine (std::make_unique<Engine>()), engine (*ownedEngine), midi (std::make_unique<MidiControl>()), executable (juce::File ("/proc/self/exe").getLinkedTarget()),
      ownPid ((std::int32_t) ::getpid())
{
    deviceWatcher.onChange = [this] { deviceListChanged(); };
    // The engine is handed plain addresses of members. They are declared before ownedEngine and
    // therefore destroyed after it, so moving the declarations could leave the engine with
    // dangling pointers.
    engine.attach (&inputMatrix, &outputMatrix, &loader);
    engine.onDeviceRatesChanged = [this] { deviceRatesRecorded(); };
    engine.onTapPermission = [this] { tapPermissionSettled(); };
    engine.onMicrophonePermission = [this] (bool granted) { microphonePermission (granted); };
    midi->onChange = [this] {
        if (! shuttingDown && onStateChanged)
            onStateChanged();
    };
    midi->persist = [this] (const juce::var& object) { midiPersist (object); };
    updateChecks.onFinished = [this] (const UpdateStatus& result) {
        // A failed check leaves the time of the last good one in place, but is still announced so
        // that its error can be shown.
        if (result.error.isEmpty())
        {
            settings.checkForUpdates.lastCheckEpoch = result.checkedEpoch;
            saveSettings (false);
        }
        if (onStateChanged)
            onStateChanged();
    };
}

VasqController::~VasqController()
{
    // Runs first, while the hold, MIDI and the engine still exist. The engine goes later, with the
    // members; resetting aliveToken makes the weak references of posted bodies expire.
    shutdownController();
    wizardHold.reset();
    midi.reset();
    aliveToken.reset();
}

void VasqController::saveSettings (bool userEdit)
{
    // A file this run could neither read nor copy is not saved over until a copy of it exists.
    if (settingsFileKept)
    {
        // Until the copy succeeds, the call ends here: the file, lastSavedText and the recorded
        // save status stay as they are.
        if (! Settings::keepAsideBeforeSave (settingsFile))
            return;
        settingsFileKept = false;
        HostLog::log ("settings", settingsFile.getFullPathName() + " reads again and was copied aside; this run's settings are saved over it");
    }
    // Saved once per change: a save of the text the file already holds from this run writes
    // nothing and counts as done.
    const auto text = Settings::fileText (settings);
    juce::String why;
    const bool saved = text == lastSavedText || Settings::saveTextToFile (text, settingsFile, &why);
    // A failed save forgets the text, so the next call tries to write again even if the settings
    // have not changed since.
    lastSavedText = saved ? text : juce::String();
    recordSettingsSave (saved, userEdit, settingsFile, settingsStatus, settingsDetail);
    // Said when saves begin to fail (not again on every later attempt while they do), and after
    // every user edit that was not saved.
    if (! saved && (userEdit || ! settingsSavesFailing))
        HostLog::log ("settings", "could not write " + settingsFile.getFullPathName() + " (" + why
                                      + "): the settings hold until Tessaly Desktop quits and are not saved");
    // Set after the log line above, which needs the outcome of the previous save to tell a first
    // failure from a repeated one.
    settingsSavesFailing = ! saved;
}

void VasqController::applyKeepAwakeWish()
{
    // An input that is switched off or has no device id withdraws the request, as the engine is
    // then told false.
    engine.setHardwareInputKeepAwake (settings.hwInput.enabled && settings.hwInput.id.isNotEmpty());
}

//==============================================================================
void VasqController::startup()
{
    if (started)
        return;
    started = true;

    settings = Settings::loadFromFile (settingsFile, &settingsStatus, &settingsDetail, &settingsFileKept);
    if (settingsStatus == "corrupt")
        HostLog::log ("settings", settingsFile.getFullPathName() + ": " + settingsDetail);
    if (settings.rowsLeftOut.count > 0)
        HostLog::log ("settings", juce::String (settings.rowsLeftOut.count) + " rows of " + settingsFile.getFullPathName()
                                      + " beyond what an edit makes were left out and will not be saved: "
                                      + settings.rowsLeftOut.message);
    restoreDeviceRates();
    // A self-test skips this because the check can rewrite the user's login agent.
    if (! selfTestMode)
        checkLoginAgent();

    // The loader's callbacks are set before loader.create() below, so that a notice raised during
    // creation already finds its handler.
    loader.processorChanged = [this] { loaderProcessorChanged(); };
    loader.loaderNotice = [this] {
        if (onLoaderNotice)
            onLoaderNotice();
    };
    // The engine's editor changed its size limits with its fullscreen meter view: the window
    // takes them over.
    loader.onMeterFullscreen = [this] {
        if (onEditorLimitsChanged)
            onEditorLimitsChanged();
    };
    loader.parameterTouched = [this] (const char* parameterId) {
        if (parameterId == nullptr || midi == nullptr)
            return;
        // A parameter that is not a MIDI target is ignored, and the previous lastTouched stays.
        if (const auto index = midi::findTarget (juce::String::fromUTF8 (parameterId)))
        {
            midi->lastTouched = *index;
            midi->refreshLater();
        }
    };

    const auto loaderStart = monotonicNowMs();
    if (loader.getProcessor() == nullptr)
        loader.create (settings.loaderState, ! selfTestMode);
    // Has to follow the loader's creation, as it reads the volume parameter from the loader's
    // processor.
    bindMidi();

    const auto devicesStart = monotonicNowMs();
    refreshDeviceList();

    const auto engineStart = monotonicNowMs();
    // Bypass, the enable switch and the power mode are handed over before attemptStart(), so that
    // the first run already begins with them.
    loader.setBypass (settings.loaderBypass);
    engine.setEnabled (settings.enabled);
    const bool performance = settings.powerMode == "performance" && ! selfTestMode;
    engine.setPerformanceReason (performance);
    createWizardHold();
    attemptStart();

    const auto midiStartAt = monotonicNowMs();
    midi->selfTest = selfTestMode;
    // While midiApplying is set, midiPersist does not count a change as the user's edit, so
    // applying the stored MIDI settings is not taken for one. The earlier value is put back
    // instead of a plain false, in case the flag was already set.
    const auto wasApplying = midiApplying;
    midiApplying = true;
    midi->start (settings.midi);
    midiApplying = wasApplying;
    midiStarted = true;
    const auto end = monotonicNowMs();

    const auto ms = [] (double from, double to) { return juce::String (juce::roundToInt (to - from)); };
    startupTimings = "loader " + ms (loaderStart, devicesStart) + " ms, devices " + ms (devicesStart, engineStart)
                     + " ms, engine " + ms (engineStart, midiStartAt) + " ms, midi " + ms (midiStartAt, end) + " ms";
    lastLoaderState = settings.loaderState;

    insertStatus();
    maybeCheckForUpdates (false);
    startTimer (tickPeriodMs);
}

// The agent on disk decides, not the saved setting. If its program exists, it is left alone; if
// the program's path leads nowhere, the agent is rewritten for this executable; if no path can be
// read from it, the setting is only shown as off.
void VasqController::checkLoginAgent()
{
    settings.startOnLogin = loginAgentInstalled();
    const auto program = loginagent::programOf (loginagent::agentFile());
    if (! settings.startOnLogin)
        return;
    if (program.startsWith ("/") || program.startsWith ("~"))
    {
        // The home folder replaces the tilde: "~/apps/host" drops two characters and becomes
        // "apps/host" below home, while "~apps/host" drops one and gives the same result.
        const juce::File target (program.startsWith ("~") ? juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                                                .getChildFile (program.substring (program.startsWith ("~/") ? 2 : 1))
                                                          : juce::File (program));
        if (target.existsAsFile())
            return;
        juce::String error;
        installLoginAgent (executable, error);
        autostartError = error;
        HostLog::log ("autostart", error.isEmpty() ? "LaunchAgent program " + program + " is gone -- rewritten for "
                                                         + executable.getFullPathName()
                                                   : "LaunchAgent rewrite failed: " + error);
        return;
    }
    settings.startOnLogin = false;
    HostLog::log ("autostart", "LaunchAgent present but its program is unreadable -- left alone, shown off");
}

void VasqController::bindMidi()
{
    auto* processor = loader.getProcessor();
    midi->processor = processor;
    midi->volumeParameter = nullptr;
    // These values stand when there is no processor or it has no ranged parameter with the id
    // "volume"; otherwise the loop below replaces them with the parameter's own range.
    midi->volumeStart = 0.0001f;
    midi->volumeEnd = 4.0f;
    midi->volumeSkew = 0.3f;
    if (processor != nullptr)
        for (auto* parameter : processor->getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter); ranged != nullptr && ranged->getParameterID() == "volume")
            {
                const auto& range = ranged->getNormalisableRange();
                midi->volumeParameter = ranged;
                midi->volumeStart = range.start;
                midi->volumeEnd = range.end;
                midi->volumeSkew = range.skew;
                break;
            }
    midi->resetRunState();
}

void VasqController::loaderProcessorChanged()
{
    // The loader is the source here: its bypass state is copied into the settings in memory, and
    // this call does not save them.
    settings.loaderBypass = loader.bypassed();
    engine.setEnabled (settings.enabled); // the loader's latency may have changed
    if (onStateChanged)
        onStateChanged();
}

//==============================================================================
void VasqController::deviceListChanged()
{
    if (shuttingDown)
        return;
    // Done before the list is compared, so in these modes the insert status is renewed even when
    // the device list turns out to be the same.
    if (settings.systemAudio.mode == SystemAudioMode::windowsApoInsert || settings.systemAudio.mode == SystemAudioMode::asioOutput)
        insertStatus();
    // Taken before refreshDeviceList() replaces the list. The text is compared because juce::var
    // compares objects by identity, so a rebuilt list with equal contents would look changed.
    const auto before = juce::JSON::toString (deviceListVar, true);
    refreshDeviceList();
    if (juce::JSON::toString (deviceListVar, true) == before)
        return;
    HostLog::log ("devices", juce::String ("device list changed (engine ") + (engine.state().running ? "running" : "stopped") + ")");
    if (wizardHold != nullptr)
        wizardHold->holdRestart (WizardHold::deviceChange);
    engine.clearTapGaveUp();
    if (engine.resetTapPermissionIfUnanswered())
    {
        applyKeepAwakeWish();
        // Assigned in both cases: if no tap restart is needed, the 0 also cancels one that was
        // still due.
        tapRestartDueMs = updateTapNeed() ? now() + 500 : 0;
    }
    if (engine.state().running)
    {
        // Running on an output that stood in for the user's while theirs is there again (an
        // output that came and went faster than its notices): back onto theirs now.
        if (auto* sink = engine.state().sink; sink != nullptr && ! sink->hasFailed() && sink->playsBesideTheUsersOutput())
        {
            HostLog::log ("devices", "the user's output is back while the engine plays on another: rebuilding onto it");
            restartNow (false);
            return;
        }
        if (onStateChanged)
            onStateChanged();
        return;
    }
    // With no output device at all, the change may be the next default: look at once. A pending
    // attempt keeps the time its "[retry]" line gave: a change neither shortens a backoff nor puts
    // it off (outputs that come and go faster than the delay would otherwise hold every attempt
    // off for as long as they flap, the user without sound all that time).
    if (! retryPending)
        nextAttemptMs = now() + (engine.state().retryPolicy == Engine::RetryPolicy::everySecond ? missingOutputRetryMs : 1000);
    retryPending = true;
    if (onStateChanged)
        onStateChanged();
}

void VasqController::deviceRatesRecorded()
{
    if (shuttingDown)
        return;
    struct Found
    {
        juce::String uid;
        double found = 0.0, set = 0.0;
    };
    // Merges one engine report into a stored record and returns whether a save is needed. For a
    // device already on record the first original rate is kept: if it went from 44100 to 48000 and
    // is later reported as going from 48000 to 96000, the record holds 44100 as original and 96000
    // as set.
    const auto take = [] (Settings::RateRecord& record, const Found& found) {
        if (found.uid.isEmpty())
            return false;
        if (record.uid == found.uid && record.originalRate > 0.0)
        {
            if (record.setRate == found.set) // a NaN on either side compares unequal
                return false;
            record.setRate = found.set;
            return true;
        }
        // Another device, or a record without a valid original rate, is replaced as a whole, so
        // one device is remembered per direction.
        record = { found.uid, found.found, found.set };
        return true;
    };
    const auto& e = engine.state();
    // Both calls run before the test below. Written directly into the || they would let a changed
    // output skip the input's record.
    const bool outChanged = take (settings.macOutputRate, { e.changedOutputUid, e.oldOutputRate, e.newOutputRate });
    const bool inChanged = take (settings.macInputRate, { e.changedInputUid, e.oldInputRate, e.newInputRate });
    if (outChanged || inChanged)
        saveSettings (false);
}

void VasqController::tapPermissionSettled()
{
    if (shuttingDown)
        return;
    switch (engine.state().tapPermission)
    {
        case Engine::TapPermission::settled:
        {
            tapWaitStartedMs = 0;
            tapStuckReported = false;
            applyKeepAwakeWish();
            const bool restart = updateTapNeed();
            tapRestartDueMs = restart ? now() + 500 : 0;
            HostLog::log ("engine", restart ? "tap permission settled -> restart"
                                            : "tap permission settled (no restart: no tap wanted, or it runs already)");
            break;
        }
        case Engine::TapPermission::unanswered:
            // Zero stands for "not waiting", so a clock reading of 0 is stored as 1. Repeated
            // reports keep the first time: one at 5000 and another at 9000 leave 5000.
            if (tapWaitStartedMs == 0)
                tapWaitStartedMs = std::max<juce::uint32> (now(), 1);
            HostLog::log ("engine", "tap permission unanswered");
            break;
        // These states change nothing here: no restart is scheduled, and a wait that has begun
        // keeps its start time.
        case Engine::TapPermission::unknown:
        case Engine::TapPermission::asking:
        default:
            HostLog::log ("engine", "tap permission unknown (the check failed before it ran; a user path or a failed start's retry asks again)");
            break;
    }
    if (onStateChanged)
        onStateChanged();
}

void VasqController::microphonePermission (bool granted)
{
    if (shuttingDown)
        return;
    applyKeepAwakeWish();
    // Decided by updateTapNeed() and not by the answer itself, so a refusal runs through the same
    // steps; only a granted permission is logged.
    const bool restart = updateTapNeed();
    tapRestartDueMs = restart ? now() + 500 : 0;
    if (granted)
        HostLog::log ("engine", restart ? "microphone permission granted -> restart" : "microphone permission granted (no restart)");
    if (onStateChanged)
        onStateChanged();
}

void VasqController::midiPersist (const juce::var& object)
{
    bool userEdit = false;
    // Counts as the user's edit if midiEdited is raised or the mappings differ from the stored
    // ones. An object that differs only outside "mappings" is saved as an automatic change. The
    // comparison has to come before settings.midi is overwritten below.
    if (! midiApplying)
        userEdit = midiEdited
                   || juce::JSON::toString (object.getProperty ("mappings", {}), true)
                          != juce::JSON::toString (settings.midi.getProperty ("mappings", {}), true);
    settings.midi = object;
    // During shutdown the object is still kept in the settings, but this call does not write the
    // file.
    if (! shuttingDown)
        saveSettings (userEdit);
}
} // namespace velko::vasq
