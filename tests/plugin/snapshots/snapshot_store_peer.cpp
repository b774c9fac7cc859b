// Helper process of the snapshot store tests: one store on a folder given on
// the command line, driven by commands on standard input (one answer line each).
//
//   save <slot> <name>        queue a save of a non-empty slot       -> ok
//   rename <slot> <name>      applySlotEdit with a rename            -> ok | refused
//   clear <slot>              queue a clear of the slot              -> ok
//   flush                     write everything queued now            -> written <edits 0|1> <linked 0|1>
//   slot <slot>               the slot as this process sees it       -> slot <empty 0|1> <name>
//   wait-name <slot> <name> <ms>   until this process sees the name  -> seen | timeout
//   sync <0|1>                publish a sync record                  -> ok
//   volume <dB>               publish a volume change                -> ok
//   wait-volume <dB> <ms>     until the linked volume is that value  -> seen | timeout
//   deliveries                what the listener heard                -> deliveries <slots> <settings> <linked>
//   quit
//
// Arguments: <folder> [fast]. "fast" shortens the store's delays as the tests do,
// but keeps the production lock wait: two peers flushing at once on a loaded
// machine can hold the lock longer than the tests' short wait.

#include "plugin/snapshots/shared_snapshot_store.h"
#include "store_test_support.h"
#include "support/peer_commands.h"

#include <cmath>
#include <string>

#include <poll.h>
#include <unistd.h>

using namespace RezovErizo;

namespace
{
// A line from standard input, running deliveries while waiting for it.
bool readCommand (std::string& line, Testing::DeliveryQueue& deliveries)
{
    static std::string buffered;
    for (;;)
    {
        if (const auto end = buffered.find ('\n'); end != std::string::npos)
        {
            line = buffered.substr (0, end);
            buffered.erase (0, end + 1);
            return true;
        }

        deliveries.runPending();
        pollfd p { 0, POLLIN, 0 };
        if (::poll (&p, 1, 5) <= 0)
            continue;

        char chunk[1024];
        const auto got = ::read (0, chunk, sizeof (chunk));
        if (got <= 0)
            return false;
        buffered.append (chunk, (size_t) got);
    }
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
        return 2;

    const juce::File folder (juce::String::fromUTF8 (argv[1]));
    const bool fast = argc > 2 && std::string (argv[2]) == "fast";

    Testing::DeliveryQueue deliveries;
    Testing::RecordingListener listener;
    auto timings = SnapshotStoreTimings {};
    if (fast)
    {
        timings = Testing::fastTimings();
        timings.lockWaitMs = NamedFileLock::standardWaitMs;
    }
    auto store = std::make_unique<SharedSnapshotStore> (folder, deliveries.poster(), true, timings);
    store->addListener (&listener);
    Testing::runPeerCommands (
        "ready " + store->getWriterNonce().toStdString(),
        {
            { "save",
              [&] (std::istream& words, std::ostream& answer) {
                  int slot = 0;
                  std::string name;
                  words >> slot >> name;
                  store->enqueueEdit (Testing::saveEdit (slot, name));
                  answer << "ok";
              } },
            { "rename",
              [&] (std::istream& words, std::ostream& answer) {
                  int slot = 0;
                  std::string name;
                  words >> slot >> name;
                  answer << (store->applySlotEdit (Testing::renameEdit (slot, name)) ? "ok" : "refused");
              } },
            { "clear",
              [&] (std::istream& words, std::ostream& answer) {
                  int slot = 0;
                  words >> slot;
                  store->enqueueEdit (Testing::clearEdit (slot));
                  answer << "ok";
              } },
            { "flush",
              [&] (std::istream&, std::ostream& answer) {
                  bool edits = true, linked = true;
                  store->flush (edits, linked);
                  answer << "written " << edits << " " << linked;
              } },
            { "slot",
              [&] (std::istream& words, std::ostream& answer) {
                  int slot = 0;
                  words >> slot;
                  const auto s = store->getSlot (slot);
                  answer << "slot " << s.empty << " " << s.name;
              } },
            { "wait-name",
              [&] (std::istream& words, std::ostream& answer) {
                  int slot = 0, ms = 0;
                  std::string name;
                  words >> slot >> name >> ms;
                  const bool seen = deliveries.runUntil ([&] { return store->getSlot (slot).name == juce::String (name); }, ms);
                  answer << (seen ? "seen" : "timeout");
              } },
            { "sync",
              [&] (std::istream& words, std::ostream& answer) {
                  int on = 0;
                  words >> on;
                  LinkedPublish publish;
                  publish.kind = LinkedField::SyncOn;
                  publish.syncOn = on != 0;
                  store->publishLinked (publish, &listener);
                  answer << "ok";
              } },
            { "volume",
              [&] (std::istream& words, std::ostream& answer) {
                  double db = 0;
                  words >> db;
                  LinkedPublish publish;
                  publish.kind = LinkedField::VolumeDb;
                  publish.state.volumeDb = db;
                  store->publishLinked (publish, &listener);
                  answer << "ok";
              } },
            { "wait-volume",
              [&] (std::istream& words, std::ostream& answer) {
                  double db = 0;
                  int ms = 0;
                  words >> db >> ms;
                  const bool seen = deliveries.runUntil ([&] { return std::abs (store->getLinkedState().volumeDb - db) < 1.0e-9; }, ms);
                  answer << (seen ? "seen" : "timeout");
              } },
            { "deliveries",
              [&] (std::istream&, std::ostream& answer) {
                  deliveries.runPending();
                  answer << "deliveries " << listener.slotDeliveries << " " << listener.settingsDeliveries << " "
                         << listener.linkedDeliveries;
              } },
        },
        [&deliveries] (std::string& line) { return readCommand (line, deliveries); });

    store->removeListener (&listener);
    store.reset();
    return 0;
}
