// Helper process of the engine preferences tests: an engine instance in another
// process that changes cells of the shared file on command.
//
//   cells <rate> <count>   stores cells <rate>/1 ... <rate>/<count>, writing after
//                          each; answers "done <failed writes>"
//   quit                   ends the process

#include "plugin/engine_mode/engine_prefs.h"

#include <iostream>
#include <sstream>
#include <string>

int main()
{
    RezovErizo::EnginePrefs prefs;
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline (std::cin, line))
    {
        std::istringstream words (line);
        std::string command;
        words >> command;

        if (command == "cells")
        {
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
            std::cout << "done " << failed << std::endl;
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
    return 0;
}
