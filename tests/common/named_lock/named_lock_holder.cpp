// Helper process of the named-lock tests: takes and releases named locks on
// command, so tests can hold a lock in another process (and kill it).
//
//   acquire <name> <timeoutMs> <fileOnly 0|1>   answers "held" or "not-held"
//   release                                     answers "released"
//   quit                                        ends the process

#include "common/named_lock/named_file_lock.h"

#include <iostream>
#include <memory>
#include <sstream>
#include <string>

int main()
{
    std::unique_ptr<RezovErizo::NamedFileLock> lock;
    std::cout << "ready" << std::endl;

    std::string line;
    while (std::getline (std::cin, line))
    {
        std::istringstream words (line);
        std::string command;
        words >> command;

        if (command == "acquire")
        {
            std::string name;
            int timeoutMs = 0, fileOnly = 0;
            words >> name >> timeoutMs >> fileOnly;
            lock.reset();
            lock = std::make_unique<RezovErizo::NamedFileLock> (juce::String (name), timeoutMs, fileOnly != 0);
            std::cout << (lock->isHeld() ? "held" : "not-held") << std::endl;
        }
        else if (command == "release")
        {
            lock.reset();
            std::cout << "released" << std::endl;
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
