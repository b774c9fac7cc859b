#pragma once

#include "platform/launchctl/agent_file.h"

#include <string>

#include <sys/types.h>

namespace RezovErizo::Platform
{
/** The agents the launchd stand-in has loaded for this user, kept as files in one private
    folder (below the runtime folder, so that a new login session starts with none):

    - "<label>.agent": the path of the agent file it was loaded from;
    - "<label>.lock": held (an exclusive flock) by the agent's process for as long as it
      runs, so that one instance runs at a time and a crashed agent frees it;
    - "<label>.pid": the process id of the last start.

    Records are replaced through a temporary file and a rename, so a reader never sees
    half of one. Several launchctl processes may act on the folder at once: the lock
    decides which of them starts an agent. No JUCE; one thread. */
class LoadedAgents
{
public:
    explicit LoadedAgents (std::string folder) : folder (std::move (folder)) {}

    /** The agent file a label was loaded from; empty when it is not loaded. */
    std::string agentPathOf (const std::string& label) const;

    /** Records the agent as loaded from path: 0, EEXIST when it already is, or the errno
        of the failed write. */
    int load (const std::string& label, const std::string& path);

    /** Starts the agent's command unless its process runs: the program found on PATH
        when the name has no slash, standard input and output on /dev/null, in a session
        of its own, holding the lock. 0 when it runs afterwards (started now or before);
        otherwise the errno of the failed lock or spawn. */
    int start (const AgentFile& agent);

    /** Ends the agent's running process: SIGTERM, then SIGKILL once killAfterMs have
        passed, waiting until its lock is free. 0 when none runs afterwards (also when
        none ran); otherwise the errno of the failure (ETIMEDOUT: it outlived SIGKILL). */
    int stop (const std::string& label, int killAfterMs);

    /** Forgets that the agent is loaded (its running process, if any, is not touched):
        0, ENOENT when it was not loaded, or the errno of the failed removal. */
    int unload (const std::string& label);

    /** The process id of the running agent; 0 when none runs. */
    pid_t runningPid (const std::string& label) const;

private:
    std::string pathOf (const std::string& label, const char* suffix) const;
    bool writeRecord (const std::string& path, const std::string& text) const;
    std::string readRecord (const std::string& path) const;

    std::string folder;
};
} // namespace RezovErizo::Platform
