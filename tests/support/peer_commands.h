#pragma once

#include <functional>
#include <istream>
#include <map>
#include <ostream>
#include <string>

namespace RezovErizo::Testing
{
/** One command of a peer program: reads its arguments from the rest of its line and
    writes its one-line answer (without the line end). */
using PeerCommand = std::function<void (std::istream& arguments, std::ostream& answer)>;
using PeerCommands = std::map<std::string, PeerCommand>;

/** Where a peer's command lines come from: fills the next line, false at the end of
    the input. */
using PeerLineReader = std::function<bool (std::string& line)>;

/** The next line of standard input. */
bool readStandardInputLine (std::string& line);

/** The command loop of the peer programs that tests start (HelperProcess): writes
    readyLine, then for every command line the answer of the command its first word
    names ("unknown" for any other), each on a line of its own and flushed at once.
    Ends at "quit" or at the end of the input. Runs on the calling thread. */
void runPeerCommands (const std::string& readyLine, const PeerCommands& commands,
                      const PeerLineReader& readLine = readStandardInputLine);
} // namespace RezovErizo::Testing
