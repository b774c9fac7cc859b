/*
 * Each line is split once: its first word picks the command and the unread rest of the stream
 * becomes that command's arguments, while the answer is collected apart and printed only after the
 * command returns.
 */
#include "support/peer_commands.h"

#include <iostream>
#include <sstream>

namespace RezovErizo::Testing
{
bool readStandardInputLine (std::string& line)
{
    return static_cast<bool> (std::getline (std::cin, line));
}

void runPeerCommands (const std::string& readyLine, const PeerCommands& commands, const PeerLineReader& readLine)
{
    std::cout << readyLine << std::endl;

    std::string line;
    while (readLine (line))
    {
        std::istringstream words (line);
        std::string name;
        // A blank line leaves name empty and is looked up like any other word.
        words >> name;
        if (name == "quit")
            break;

        std::ostringstream answer;
        if (const auto command = commands.find (name); command != commands.end())
            command->second (words, answer);
        else
            answer << "unknown";
        std::cout << answer.str() << std::endl;
    }
}
} // namespace RezovErizo::Testing
