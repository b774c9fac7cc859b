// Helper process of the update-check tests: a plug-in instance in another process that
// reports a release check on command.
//
//   report <version> <atMs>   waits until the wall clock reaches atMs (so that two
//                             peers report at the same moment), reports the version as
//                             checked then; answers the outcome: "recorded", "kept",
//                             "no-lock", "not-written" or "nothing"
//   quit                      ends the process

#include "plugin/ui/update_check_record.h"
#include "support/peer_commands.h"

#include <string>

namespace
{
const char* outcomeWord (RezovErizo::UpdateCheckReportOutcome outcome)
{
    using Outcome = RezovErizo::UpdateCheckReportOutcome;
    switch (outcome)
    {
        case Outcome::recorded: return "recorded";
        case Outcome::keptFresh: return "kept";
        case Outcome::lockNotGranted: return "no-lock";
        case Outcome::notWritten: return "not-written";
        case Outcome::nothingToReport: return "nothing";
    }
    return "?";
}
} // namespace

int main()
{
    RezovErizo::Testing::runPeerCommands (
        "ready", { { "report", [] (std::istream& words, std::ostream& answer) {
                        std::string version;
                        long long atMs = 0;
                        words >> version >> atMs;
                        while (juce::Time::currentTimeMillis() < atMs)
                            juce::Thread::sleep (1);
                        answer << outcomeWord (RezovErizo::reportUpdateCheck (juce::String (version), atMs));
                    } } });
    return 0;
}
