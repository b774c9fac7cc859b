/*
 * Finds this process's children by scanning /proc, then reaps or kills those the caller does not
 * list as its own. After adopt, orphaned descendants are reparented to this process, so the same
 * scan finds them too; adopt must therefore come before they lose their parent.
 */
#include "support/orphans.h"

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace RezovErizo::Testing
{
namespace
{
/** Visits this process's children but own: pid, state letter, "pid (name)". */
template <typename Visit>
void eachChild (const std::set<pid_t>& own, Visit&& visit)
{
    auto* proc = ::opendir ("/proc");
    if (proc == nullptr)
        return;
    while (auto* entry = ::readdir (proc))
    {
        // Names that are not numbers, such as "self", become 0 and are skipped.
        const pid_t pid = (pid_t) std::atoi (entry->d_name);
        if (pid <= 0 || own.count (pid) != 0)
            continue;
        std::ifstream statFile ("/proc/" + std::string (entry->d_name) + "/stat");
        std::string stat;
        std::getline (statFile, stat);
        // A process name may itself contain spaces or parentheses, so only the last one ends it:
        // in "42 (a) b) S 7" the state S starts two characters after it.
        const auto close = stat.rfind (')');
        if (close == std::string::npos || close + 2 >= stat.size())
            continue;
        char state = 0;
        int parent = 0;
        std::istringstream (stat.substr (close + 2)) >> state >> parent;
        if (parent == ::getpid())
            visit (pid, state, stat.substr (0, close + 1));
    }
    ::closedir (proc);
}
} // namespace

bool Orphans::adopt()
{
    return ::prctl (PR_SET_CHILD_SUBREAPER, 1) == 0;
}

bool Orphans::noneRunning (const std::set<pid_t>& own, std::string* left)
{
    bool none = true;
    eachChild (own, [&] (pid_t pid, char state, const std::string& name) {
        // An ended child stays a zombie until waited for; it is reaped here and not counted as
        // running.
        if (state == 'Z')
        {
            ::waitpid (pid, nullptr, 0);
            return;
        }
        none = false;
        // Names are appended to what left already holds, so pass an empty string for a fresh list.
        if (left != nullptr)
            *left += (left->empty() ? "" : ", ") + name;
    });
    return none;
}

void Orphans::endAll (const std::set<pid_t>& own)
{
    eachChild (own, [] (pid_t pid, char, const std::string&) {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
    });
}
} // namespace RezovErizo::Testing
