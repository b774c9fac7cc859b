// Helper process of the killed-upload tests: one program's upload manager and sign-in on
// its own message thread, driven by commands on standard input, one answer line per
// command on standard output. It uses the HOME and XDG folders and the service address
// of the environment it was started with.
//
//   signin <email> <access> <refresh>          a sign-in (adoptSignIn) and the manifest owner
//   adopt <measurementId>                      adoptExistingMeasurement
//   queue <path> <positionId> <serverName>     queueUpload (channel "Left")
//   resume-pending                             reads pending-upload.json, adopts its measurement
//                                              and queues every row whose file still exists,
//                                              finished or not, as a resume does without the
//                                              service's file list; answers
//                                              "resumed <id> <rows queued>" or "none"
//   state <positionId>                         "state <queued|uploading|complete|failed>"
//   quit                                       ends the process
//
// Answers are sent through the message loop, so the work of the command is done (and what
// it posted delivered) by then.

#include "common/auth/authentication_service.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/service_settings.h"
#include "wizard/upload/upload_manager.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace
{
using RezovErizo::Wizard::AuthenticationService;
using RezovErizo::Wizard::StoredAuthData;
using RezovErizo::Wizard::UploadManager;
using RezovErizo::Wizard::WizardDebugLogger;

class Peer
{
public:
    Peer()
    {
        UploadManager::Timing timing;
        timing.idleWaitMs = 20;
        timing.retryWaitMs = 20;
        service = std::make_unique<AuthenticationService>();
        manager = std::make_unique<UploadManager> (RezovErizo::Wizard::serverBaseUrl(), service.get(), &logger, nullptr, timing);
    }

    ~Peer()
    {
        manager.reset();
        service.reset();
    }

    void answer (const std::string& line)
    {
        juce::MessageManager::callAsync ([this, line] {
            std::lock_guard<std::mutex> guard (outputMutex);
            std::cout << line << std::endl;
        });
    }

    void handle (const std::string& line)
    {
        std::istringstream words (line);
        std::string command;
        words >> command;
        if (command == "signin")
        {
            std::string email, access, refresh;
            words >> email >> access >> refresh;
            StoredAuthData record;
            record.userEmail = email;
            record.userName = email;
            record.accessToken = access;
            record.refreshToken = refresh;
            record.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
            service->adoptSignIn (record);
            manager->setManifestOwner (UploadManager::userEmailHash (email));
            answer ("signedin");
        }
        else if (command == "adopt")
        {
            std::string id;
            words >> id;
            answer (manager->adoptExistingMeasurement (id) ? "adopted" : "refused");
        }
        else if (command == "queue")
        {
            std::string path, position, server;
            words >> path >> position >> server;
            manager->queueUpload (path, position, "Left", server);
            answer ("queued");
        }
        else if (command == "resume-pending")
        {
            UploadManager::PendingUploadManifest pending;
            if (! manager->readPendingUploadManifest (pending) || ! manager->adoptExistingMeasurement (pending.measurementId))
            {
                answer ("none");
                return;
            }
            int queued = 0;
            for (const auto& row : pending.files)
                if (juce::File (row.localPath).existsAsFile())
                {
                    manager->queueUpload (row.localPath, row.positionId, row.channelName, row.serverBasename);
                    ++queued;
                }
            answer ("resumed " + pending.measurementId.toStdString() + " " + std::to_string (queued));
        }
        else if (command == "state")
        {
            std::string position;
            words >> position;
            static const char* const names[] = { "queued", "uploading", "complete", "failed" };
            answer (std::string ("state ") + names[manager->getUploadProgress (position).state]);
        }
        else
        {
            answer ("unknown");
        }
    }

private:
    WizardDebugLogger logger;
    std::unique_ptr<AuthenticationService> service;
    std::unique_ptr<UploadManager> manager;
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
            while (std::getline (std::cin, line) && line != "quit")
                juce::MessageManager::callAsync ([&peer, line] { peer.handle (line); });
            juce::MessageManager::callAsync ([messages] { messages->stopDispatchLoop(); });
        });
        std::cout << "ready" << std::endl;
        messages->runDispatchLoop();
        reader.join();
    }
    return 0;
}
