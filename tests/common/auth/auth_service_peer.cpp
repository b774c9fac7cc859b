// Helper process of the cross-process sign-in tests: one program's authentication
// service on its own message thread, driven by commands on standard input, one
// answer line per command on standard output. It uses the HOME and XDG folders
// and the service address of the environment it was started with.
//
//   start                                          constructs the service (its timer is
//                                                  not started: the test ticks it)
//   offset <seconds>                               moves this process's wall clock
//   signin <email> <access> <refresh> <secondsLeft> hands over a sign-in (adoptSignIn)
//   signout                                        signOut
//   tick                                           one timer callback
//   refresh <force 0|1>                            refreshTokenIfNeeded on a worker thread
//   refresh-main <force 0|1>                       the same on the message thread
//   state                                          the state line
//   logs                                           "log <level> <text>" per log line, then "end"
//
// State lines read "<verb> signedIn=<0|1> email=<e> token=<access> changes=<n>",
// refresh answers add " result=<0|1>". Answers that follow a change are posted
// through the message loop, so the listener has heard of the change by then.

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using RezovErizo::Wizard::AuthenticationService;
using RezovErizo::Wizard::StoredAuthData;
using RezovErizo::Wizard::WizardDebugLogger;

struct CountingListener : juce::ChangeListener
{
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++changes; }
    std::atomic<int> changes { 0 };
};

class Peer
{
public:
    Peer()
    {
        AuthenticationService::setClocksForTesting (
            [this] { return juce::Time::currentTimeMillis() + offsetMs.load(); }, {});
    }

    ~Peer()
    {
        for (auto& worker : workers)
            worker.join();
        if (service != nullptr)
            service->removeChangeListener (&listener);
        service.reset();
    }

    void answer (const std::string& line)
    {
        std::lock_guard<std::mutex> guard (outputMutex);
        std::cout << line << std::endl;
    }

    // Answers once every message posted before has been delivered.
    void answerLater (std::string line)
    {
        juce::MessageManager::callAsync ([this, line] { answer (line); });
    }

    std::string state (const std::string& verb) const
    {
        if (service == nullptr)
            return verb + " signedIn=0 email= token= changes=0";

        const auto record = service->getSignInRecord();
        return verb + " signedIn=" + (service->isSignedIn() ? "1" : "0") + " email=" + record.userEmail.toStdString()
               + " token=" + record.accessToken.toStdString() + " changes=" + std::to_string (listener.changes.load());
    }

    void handle (const std::string& line)
    {
        std::istringstream words (line);
        std::string command;
        words >> command;

        if (command == "start")
        {
            service = std::make_unique<AuthenticationService>();
            service->addChangeListener (&listener);
            answer (state ("started"));
        }
        else if (command == "offset")
        {
            long long seconds = 0;
            words >> seconds;
            offsetMs = seconds * 1000;
            answer ("ok");
        }
        else if (command == "signin")
        {
            std::string email, access, refresh;
            long long secondsLeft = 0;
            words >> email >> access >> refresh >> secondsLeft;

            StoredAuthData record;
            record.userEmail = email;
            record.userName = email;
            record.accessToken = access;
            record.refreshToken = refresh;
            record.expiryTime = (juce::Time::currentTimeMillis() + offsetMs.load()) / 1000 + secondsLeft;
            service->adoptSignIn (record);
            answerLater (state ("signedin"));
        }
        else if (command == "signout")
        {
            service->signOut();
            juce::MessageManager::callAsync ([this] { answerLater (state ("signedout")); });
        }
        else if (command == "tick")
        {
            service->timerCallback();
            juce::MessageManager::callAsync ([this] { answerLater (state ("ticked")); });
        }
        else if (command == "refresh" || command == "refresh-main")
        {
            int force = 0;
            words >> force;

            if (command == "refresh-main")
            {
                const bool result = service->refreshTokenIfNeeded (&logger, force != 0);
                answerLater (state ("refreshed") + " result=" + (result ? "1" : "0"));
                return;
            }

            workers.emplace_back ([this, force] {
                const bool result = service->refreshTokenIfNeeded (&logger, force != 0);
                juce::MessageManager::callAsync (
                    [this, result] { answerLater (state ("refreshed") + " result=" + (result ? "1" : "0")); });
            });
        }
        else if (command == "state")
        {
            answer (state ("state"));
        }
        else if (command == "logs")
        {
            for (const auto& entry : logger.snapshot().lines)
                answer ("log " + std::to_string (entry.level) + " " + entry.message.toStdString());
            answer ("end");
        }
        else
        {
            answer ("unknown");
        }
    }

private:
    std::atomic<long long> offsetMs { 0 };
    WizardDebugLogger logger;
    CountingListener listener;
    std::unique_ptr<AuthenticationService> service;
    std::vector<std::thread> workers;
    std::mutex outputMutex;
};
} // namespace

int main()
{
    juce::ScopedJuceInitialiser_GUI juce; // this thread is the message thread
    auto* messages = juce::MessageManager::getInstance();

    {
        Peer peer;

        // Commands are read off the message thread and handled on it, in order.
        std::thread reader ([&peer, messages] {
            std::string line;
            while (std::getline (std::cin, line))
                juce::MessageManager::callAsync ([&peer, line] { peer.handle (line); });
            juce::MessageManager::callAsync ([messages] { messages->stopDispatchLoop(); });
        });

        peer.answer ("ready");
        messages->runDispatchLoop();
        reader.join();
    }
    return 0;
}
