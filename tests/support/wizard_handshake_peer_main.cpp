// Peer program of the desktop host's two-process tests: Ondrel's side of the release handshake in
// a process of its own, the real ReleaseHandshakeSession with the wizard's lease (in the shared
// folder) and the test tag given as its argument, against whatever host serves that tag's socket.
// Its main thread is the JUCE message thread; the commands arrive on another thread. Every
// session line also goes to standard error.
//
//   (start)        takes the lease; answers "ready"
//   hold           asks for the hold and waits for the outcome: "ok <hold_id>" or "failed <why>"
//   status         one status call: "held <hold_id> <wizard_pid>" or "free", or the outcome's name
//   restore        the flow exit's restore; answers "sent"
//   recover        the start-up recovery of an owed record; answers "started"
//   logged TEXT    "yes" when a session line so far contains TEXT, else "no"
//   pid            this process's id
//   quit           ends the process (the lease goes with it)
//
//   wizard_handshake_peer TAG

#include "platform/folders.h"
#include "support/peer_commands.h"
#include "wizard/handshake/release_handshake_session.h"

#include <juce_events/juce_events.h>

#include <iostream>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace
{
using namespace RezovErizo;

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

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::String tag = argc > 1 ? juce::String::fromUTF8 (argv[1]) : juce::String();

    std::mutex linesMutex;
    juce::StringArray lines;
    Wizard::ReleaseHandshakeSession session;
    session.logSink = [&] (const juce::String& line) {
        std::cerr << line << std::endl;
        const std::lock_guard<std::mutex> lock (linesMutex);
        lines.add (line);
    };
    session.lease.testTag = tag;
    session.callOptions.testTag = tag;
    session.takeLease (Platform::namedFolder (Platform::NamedFolder::ApplicationSupport));

    std::thread commands ([&] {
        Testing::runPeerCommands (
            "ready",
            {
                { "hold",
                  [&] (std::istream&, std::ostream& answer) {
                      juce::WaitableEvent settled;
                      Wizard::VasqHandshakeSession::Outcome outcome {};
                      onMessageThread ([&] {
                          session.requestHold ([&] (Wizard::VasqHandshakeSession::Outcome o) {
                              outcome = o;
                              settled.signal();
                          });
                      });
                      settled.wait (120000);
                      juce::String holdId;
                      onMessageThread ([&] { holdId = session.heldHoldId; });
                      answer << (outcome.ok ? "ok " + holdId : "failed " + outcome.message);
                  } },
                { "status",
                  [&] (std::istream&, std::ostream& answer) {
                      VasqWizard::CallOptions options;
                      onMessageThread ([&] { options = session.currentCallOptions(); });
                      VasqWizard::WizardRequest request;
                      request.id = Wizard::ReleaseHandshakeSession::nextRequestId();
                      request.op = VasqWizard::WizardRequest::Op::status;
                      const auto result = VasqWizard::call (request, nullptr, VasqWizard::fullCallBudgetMs, options);
                      if (result.outcome != VasqWizard::CallResult::Outcome::replied)
                          answer << VasqWizard::outcomeName (result.outcome);
                      else if (result.reply.held)
                          answer << "held " << result.reply.hold_id << " " << result.reply.wizard_pid;
                      else
                          answer << "free";
                  } },
                { "restore",
                  [&] (std::istream&, std::ostream& answer) {
                      onMessageThread ([&] { session.releaseForFlowExit(); });
                      answer << "sent";
                  } },
                { "recover",
                  [&] (std::istream&, std::ostream& answer) {
                      onMessageThread ([&] { session.startRecovery(); });
                      answer << "started";
                  } },
                { "logged",
                  [&] (std::istream& arguments, std::ostream& answer) {
                      std::string text;
                      std::getline (arguments >> std::ws, text);
                      const std::lock_guard<std::mutex> lock (linesMutex);
                      bool found = false;
                      for (const auto& line : lines)
                          found = found || line.contains (juce::String::fromUTF8 (text.c_str()));
                      answer << (found ? "yes" : "no");
                  } },
                { "pid", [&] (std::istream&, std::ostream& answer) { answer << ::getpid(); } },
            });
        juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    commands.join();
    return 0;
}
