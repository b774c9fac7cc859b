#pragma once

#include <set>
#include <string>
#include <sys/types.h>

namespace RezovErizo::Testing
{
/** The test process as the reaper of the orphans below it (PR_SET_CHILD_SUBREAPER): a process
    that a program the test started leaves behind when it ends becomes the test's child, where
    the test sees it, waits for it and ends it. The children the test knows (its servers, its
    players, the program while it runs) are left out by pid. The test's thread only. */
struct Orphans
{
    /** Makes this process a child subreaper; false when the kernel refuses. */
    static bool adopt();

    /** Reaps the children other than own that have ended; true when none of them still runs.
        Those that run are described ("pid (name)") in left. */
    static bool noneRunning (const std::set<pid_t>& own, std::string* left = nullptr);

    /** Kills and reaps every child other than own. */
    static void endAll (const std::set<pid_t>& own);
};
} // namespace RezovErizo::Testing
