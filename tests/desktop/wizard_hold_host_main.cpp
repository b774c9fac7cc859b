// Helper process of the two-process wizard hold test: the desktop host's side of the wizard
// channel in a process of its own, the real WizardChannelPosix on the user's wizard socket with
// the real WizardHold behind it (stamp beside settings.json, lease probed in the shared folder).
// Its main thread is the JUCE message thread; the commands arrive on another thread.
//
//   (start)     answers "ready", or "failed: " + the channel's error
//   state       the hold's state word ("free", "held", ...)
//   stamp       "present" or "absent": whether wizard_hold.json exists
//   restarts    how many engine restarts the hold asked for
//   quit        stops the channel and ends the process
//
// Log lines of the hold and the channel go to standard error.

#include "common/wizard_channel/wizard_channel_names.h"
#include "desktop/settings/settings.h"
#include "desktop/wizard_hold/wizard_channel_posix.h"
#include "desktop/wizard_hold/wizard_hold.h"
#include "platform/folders.h"
#include "support/peer_commands.h"

#include <juce_events/juce_events.h>

#include <iostream>
#include <thread>

namespace
{
using namespace velko::vasq;

void logLine (const juce::String& line)
{
    std::cerr << line << std::endl;
}

/** Runs fn on the message thread and waits for it. */
void onMessageThread (const std::function<void()>& fn)
{
    juce::WaitableEvent done;
    juce::MessageManager::callAsync ([&] {
        fn();
        done.signal();
    });
    done.wait();
}
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto shared = RezovErizo::Platform::namedFolder (RezovErizo::Platform::NamedFolder::ApplicationSupport);
    const auto leaseFile = wizardLeaseFile (shared, {});

    bool engineRunning = true;
    int restarts = 0;
    WizardHold::Hooks hooks;
    hooks.leaseName = RezovErizo::leaseLockName ({});
    hooks.probeLease = [leaseFile] { return probeWizardLease (leaseFile); };
    hooks.engineRunning = [&] { return engineRunning; };
    hooks.insertActionBusy = [] { return false; };
    hooks.restart = [&] {
        ++restarts;
        engineRunning = true;
    };
    hooks.runLater = [] (std::function<void()> fn) { juce::MessageManager::callAsync (std::move (fn)); };
    hooks.clockMs = [] { return juce::Time::getMillisecondCounter(); };
    hooks.stateChanged = [] {};
    hooks.log = logLine;
    hooks.releaseFacts = [&] {
        ReleaseFacts facts;
        facts.engineWasRunning = engineRunning;
        facts.mode = "linuxPipeWire";
        facts.sinkType = "ALSA";
        facts.sinkKey = "ALSA|hw:0";
        facts.sinkLabel = "Speakers";
        facts.sourceLabels = { "Speakers" };
        engineRunning = false;
        return facts;
    };
    WizardHold hold (Settings::defaultFile().getSiblingFile ("wizard_hold.json"), hooks);

    WizardChannelPosix channel ("Vasq wizard socket", logLine);
    juce::String error;
    const bool serving = channel.start (
        RezovErizo::wizardSocketPath ({}),
        [&hold] (const juce::String& line, wizardchannel::ReplyFn reply) { hold.handleRequest (line, reply); }, error);

    std::thread commands ([&] {
        RezovErizo::Testing::runPeerCommands (
            serving ? "ready" : ("failed: " + error).toStdString(),
            {
                { "state",
                  [&] (std::istream&, std::ostream& answer) {
                      const char* word = "";
                      onMessageThread ([&] { word = WizardHold::stateName (hold.getState()); });
                      answer << word;
                  } },
                { "stamp",
                  [&] (std::istream&, std::ostream& answer) {
                      bool present = false;
                      onMessageThread ([&] { present = hold.getHoldFile().existsAsFile(); });
                      answer << (present ? "present" : "absent");
                  } },
                { "restarts",
                  [&] (std::istream&, std::ostream& answer) {
                      int count = 0;
                      onMessageThread ([&] { count = restarts; });
                      answer << count;
                  } },
            });
        juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    commands.join();
    channel.stop();
    return serving ? 0 : 1;
}
