// Helper process of the crash upload tests: another program that uploads the pending
// reports of the same temporary home.
//
//   upload <token> <e-mail>   runs one upload as the wizard would; answers "done"
//   quit                      ends the process

#include "common/crash/crash_upload.h"
#include "support/peer_commands.h"

#include <string>

int main()
{
    RezovErizo::Testing::runPeerCommands (
        "ready", { { "upload", [] (std::istream& words, std::ostream& answer) {
                        std::string token, email;
                        words >> token >> email;
                        RezovErizo::uploadPendingCrashReports (false, token, email, "Wizard 1.0.0341");
                        answer << "done";
                    } } });
    return 0;
}
