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
#include "support/peer_commands.h"
#include "support/wait_until.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cmath>
#include <future>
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
    RezovErizo::Testing::runPeerCommands ("ready", {
            { "sync",
              [&] (std::istream& words, std::ostream& answer) {
                  int on = 0;
                  words >> on;
                  onMessageThread ([&] {
                      RezovErizo::LinkedPublish publish;
                      publish.kind = RezovErizo::LinkedField::SyncOn;
                      publish.syncOn = on != 0;
                      processor->core().position.snapshotStore->publishLinked (publish, nullptr);
                  });
                  answer << "ok";
              } },
            { "volume",
              [&] (std::istream& words, std::ostream& answer) {
                  float gain = 1.0f;
                  words >> gain;
                  onMessageThread ([&] {
                      const RezovErizo::LinkedUserEditScope scope;
                      processor->core().setVolumeGain (gain);
                  });
                  answer << "ok";
              } },
            { "mute",
              [&] (std::istream& words, std::ostream& answer) {
                  int on = 0;
                  words >> on;
                  onMessageThread ([&] {
                      const RezovErizo::LinkedUserEditScope scope;
                      processor->core().controls.muted.store (on != 0);
                      processor->core().linked.publishLinked (RezovErizo::LinkedField::Mute, 0);
                  });
                  answer << "ok";
              } },
            { "wait-volume",
              [&] (std::istream& words, std::ostream& answer) {
                  float gain = 1.0f;
                  int ms = 0;
                  words >> gain >> ms;
                  const bool seen = waitUntil ([&] { return std::abs (processor->core().hostParams.volumeParam->get() - gain) < 1.0e-4f; }, ms);
                  answer << (seen ? "seen" : "timeout");
              } },
            { "wait-mute",
              [&] (std::istream& words, std::ostream& answer) {
                  int on = 0, ms = 0;
                  words >> on >> ms;
                  const bool seen = waitUntil ([&] { return processor->core().controls.muted.load() == (on != 0); }, ms);
                  answer << (seen ? "seen" : "timeout");
              } },
            { "eq",
              [&] (std::istream& words, std::ostream& answer) {
                  double db = 0.0;
                  words >> db;
                  onMessageThread ([&] {
                      const RezovErizo::LinkedUserEditScope scope;
                      processor->core().calibration.userEq.setStateJsonIfChanged (eqWithMasterDb (db), false);
                      processor->core().linked.publishLinked (RezovErizo::LinkedField::UserEq, 0);
                  });
                  answer << "ok";
              } },
            { "wait-eq",
              [&] (std::istream& words, std::ostream& answer) {
                  double db = 0.0;
                  int ms = 0;
                  words >> db >> ms;
                  const bool seen = waitUntil ([&] { return masterDbOf (processor->core().calibration.userEq.getStateJson()) == db; }, ms);
                  answer << (seen ? "seen" : "timeout");
              } },
            { "wait-path",
              [&] (std::istream& words, std::ostream& answer) {
                  std::string path;
                  int ms = 0;
                  words >> path >> ms;
                  const bool seen = waitUntil ([&] { return processor->core().calibration.configManager.getStateSnapshot().configPath == juce::String (path); }, ms);
                  answer << (seen ? "seen" : "timeout");
              } },
        });

    onMessageThread ([&processor] {
        delete processor;
        processor = nullptr;
    });
    juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    messageThread.join();
    return 0;
}
