// Helper process of the engine preferences tests: an engine instance in another
// process that changes cells of the shared file on command.
//
//   cells <rate> <count>   stores cells <rate>/1 ... <rate>/<count>, writing after
//                          each; answers "done <failed writes>"
//   quit                   ends the process

#include "plugin/engine_mode/engine_prefs.h"
#include "support/peer_commands.h"

int main()
{
    RezovErizo::EnginePrefs prefs;
    RezovErizo::Testing::runPeerCommands (
        "ready",
        { { "cells", [&] (std::istream& words, std::ostream& answer) {
               int rate = 0, count = 0, failed = 0;
               words >> rate >> count;
               for (int block = 1; block <= count; ++block)
               {
                   RezovErizo::EngineCell cell;
                   cell.engine = RezovErizo::EngineKind::gpu;
                   cell.device = juce::String::toHexString ((juce::int64) (rate + block)).paddedLeft ('0', 16);
                   prefs.setCell ({ rate, block }, cell);

                   const std::lock_guard<std::mutex> guard (prefs.getLock());
                   failed += prefs.write() ? 0 : 1;
               }
               answer << "done " << failed;
           } } });
    return 0;
}
