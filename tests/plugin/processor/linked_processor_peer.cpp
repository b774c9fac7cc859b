// Helper process of the linked-state tests: one processor of its own in this process,
// joined to the snapshot store of the inherited home, driven by commands on standard
// input (one answer line each). User changes run on this process's message thread
// inside a user action, as the page's functions do.
//
//   sync <0|1>                 switch linking on or off in the store        -> ok
//   volume <gain>              the user sets the volume                     -> ok
//   mute <0|1>                 the user switches mute                       -> ok
//   wait-volume <gain> <ms>    until the volume parameter holds that gain   -> seen | timeout
//   wait-mute <0|1> <ms>       until mute is that                           -> seen | timeout
//   eq <masterDb>              the user sets the EQ's master gain           -> ok
//   wait-eq <masterDb> <ms>    until the EQ's master gain is that           -> seen | timeout
//   wait-path <path> <ms>      until that calibration file is loaded        -> seen | timeout
//   quit

#include "plugin/processor/rezoverizo_processor.h"
#include "support/wait_until.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cmath>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

namespace
{
using RezovErizo::Testing::waitUntil;

void onMessageThread (const std::function<void()>& fn)
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    if (juce::MessageManager::callAsync ([&fn, done] {
            fn();
            done->set_value();
        }))
        finished.wait();
}

juce::String eqWithMasterDb (double db)
{
    return "{\"all\": {\"bands\": [], \"masterDb\": " + juce::String (db) + ", \"safeHeadroom\": false}, \"tabs\": []}";
}

double masterDbOf (const juce::String& eqJson)
{
    return juce::JSON::parse (eqJson).getProperty ("all", {}).getProperty ("masterDb", -1000.0);
}

} // namespace

int main()
{
    std::promise<void> started;
    auto ready = started.get_future();
    std::thread messageThread ([&started] {
        juce::ScopedJuceInitialiser_GUI initialiser;
        started.set_value();
        juce::MessageManager::getInstance()->runDispatchLoop();
    });
    ready.wait();

    RezovErizoProcessor* processor = nullptr;
    onMessageThread ([&processor] { processor = new RezovErizoProcessor (RezovErizo::ChannelVariant::plain); });
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline (std::cin, line))
    {
        std::istringstream words (line);
        std::string command;
        words >> command;

        if (command == "sync")
        {
            int on = 0;
            words >> on;
            onMessageThread ([&] {
                RezovErizo::LinkedPublish publish;
                publish.kind = RezovErizo::LinkedField::SyncOn;
                publish.syncOn = on != 0;
                processor->core().snapshotStore->publishLinked (publish, nullptr);
            });
            std::cout << "ok" << std::endl;
        }
        else if (command == "volume")
        {
            float gain = 1.0f;
            words >> gain;
            onMessageThread ([&] {
                const RezovErizo::LinkedUserEditScope scope;
                processor->core().setVolumeGain (gain);
            });
            std::cout << "ok" << std::endl;
        }
        else if (command == "mute")
        {
            int on = 0;
            words >> on;
            onMessageThread ([&] {
                const RezovErizo::LinkedUserEditScope scope;
                processor->core().controls.muted.store (on != 0);
                processor->core().linked.publishLinked (RezovErizo::LinkedField::Mute, 0);
            });
            std::cout << "ok" << std::endl;
        }
        else if (command == "wait-volume")
        {
            float gain = 1.0f;
            int ms = 0;
            words >> gain >> ms;
            const bool seen = waitUntil ([&] { return std::abs (processor->core().hostParams.volumeParam->get() - gain) < 1.0e-4f; }, ms);
            std::cout << (seen ? "seen" : "timeout") << std::endl;
        }
        else if (command == "wait-mute")
        {
            int on = 0, ms = 0;
            words >> on >> ms;
            const bool seen = waitUntil ([&] { return processor->core().controls.muted.load() == (on != 0); }, ms);
            std::cout << (seen ? "seen" : "timeout") << std::endl;
        }
        else if (command == "eq")
        {
            double db = 0.0;
            words >> db;
            onMessageThread ([&] {
                const RezovErizo::LinkedUserEditScope scope;
                processor->core().calibration.userEq.setStateJsonIfChanged (eqWithMasterDb (db), false);
                processor->core().linked.publishLinked (RezovErizo::LinkedField::UserEq, 0);
            });
            std::cout << "ok" << std::endl;
        }
        else if (command == "wait-eq")
        {
            double db = 0.0;
            int ms = 0;
            words >> db >> ms;
            const bool seen = waitUntil ([&] { return masterDbOf (processor->core().calibration.userEq.getStateJson()) == db; }, ms);
            std::cout << (seen ? "seen" : "timeout") << std::endl;
        }
        else if (command == "wait-path")
        {
            std::string path;
            int ms = 0;
            words >> path >> ms;
            const bool seen = waitUntil ([&] { return processor->core().calibration.configManager.getStateSnapshot().configPath == juce::String (path); }, ms);
            std::cout << (seen ? "seen" : "timeout") << std::endl;
        }
        else if (command == "quit")
        {
            break;
        }
        else
        {
            std::cout << "unknown" << std::endl;
        }
    }

    onMessageThread ([&processor] {
        delete processor;
        processor = nullptr;
    });
    juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    messageThread.join();
    return 0;
}
