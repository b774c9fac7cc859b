// Helper process of the calibration update tests: a plug-in instance in another
// process that works on the user's pending update record through the same steps.
//
//   own <job id> <age ms>   writes a record this process owns, its heartbeat that old;
//                           answers "owned" or "failed"
//   beat                    this process's heartbeat; answers "beaten" or
//                           "foreign <job id or ->"
//   clear                   deletes the record; answers "cleared"
//   quit                    ends the process

#include "plugin/cloud/account_identity.h"
#include "plugin/cloud/pending_calibration_update.h"
#include "support/peer_commands.h"

#include <unistd.h>

int main()
{
    using namespace RezovErizo;
    const UpdateOwner me { makeInstanceNonce(), static_cast<juce::int64> (::getpid()) };

    Testing::runPeerCommands (
        "ready",
        { { "own", [&] (std::istream& words, std::ostream& answer) {
               std::string jobId;
               long long ageMs = 0;
               words >> jobId >> ageMs;
               const auto now = juce::Time::currentTimeMillis();
               PendingCalibrationUpdate record;
               record.jobId = jobId;
               record.calibrationId = "cal-of-peer";
               record.userId = 4711;
               record.createdAt = now / 1000;
               record.ownerPid = me.pid;
               record.ownerNonce = me.nonce;
               record.heartbeatMs = now - ageMs;
               answer << (PendingCalibrationUpdateSteps::create (record) ? "owned" : "failed");
           } },
          { "beat", [&] (std::istream&, std::ostream& answer) {
               const auto found = PendingCalibrationUpdateSteps::beat (me, juce::Time::currentTimeMillis());
               if (! found)
                   answer << "beaten";
               else
                   answer << "foreign " << (found->valid ? found->jobId.toStdString() : std::string ("-"));
           } },
          { "clear", [&] (std::istream&, std::ostream& answer) {
               PendingCalibrationUpdateSteps::clear (PendingCalibrationUpdateSteps::lockWaitMs);
               answer << "cleared";
           } } });
    return 0;
}
