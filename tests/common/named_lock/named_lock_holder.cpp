// Helper process of the named-lock tests: takes and releases named locks on
// command, so tests can hold a lock in another process (and kill it).
//
//   acquire <name> <timeoutMs> <fileOnly 0|1>   answers "held" or "not-held"
//   release                                     answers "released"
//   quit                                        ends the process

#include "common/named_lock/named_file_lock.h"
#include "support/peer_commands.h"

#include <memory>
#include <string>

int main()
{
    std::unique_ptr<RezovErizo::NamedFileLock> lock;
    RezovErizo::Testing::runPeerCommands (
        "ready",
        { { "acquire",
            [&] (std::istream& words, std::ostream& answer) {
                std::string name;
                int timeoutMs = 0, fileOnly = 0;
                words >> name >> timeoutMs >> fileOnly;
                lock.reset();
                lock = std::make_unique<RezovErizo::NamedFileLock> (juce::String (name), timeoutMs, fileOnly != 0);
                answer << (lock->isHeld() ? "held" : "not-held");
            } },
          { "release",
            [&] (std::istream&, std::ostream& answer) {
                lock.reset();
                answer << "released";
            } } });
    return 0;
}
