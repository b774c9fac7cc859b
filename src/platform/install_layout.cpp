#include "platform/install_layout.h"

#include "platform/folder_paths.h"

#include <climits>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo::Platform::InstallLayout
{
namespace
{
std::string parentOf (const std::string& path)
{
    const auto slash = path.find_last_of ('/');
    if (slash == std::string::npos || slash == 0)
        return slash == 0 ? "/" : std::string();
    return path.substr (0, slash);
}

/** An address inside this module: internal linkage, so that no other module's copy of
    this code (the program's, or another plug-in's) can stand in for it. */
const char moduleMark = 0;

std::string nameOf (const std::string& path) { return path.substr (path.find_last_of ('/') + 1); }

/** folder without its trailing "/suffix" when it ends so (and something is left). */
bool strip (const std::string& folder, const std::string& suffix, std::string& prefix)
{
    const std::string tail = "/" + suffix;
    if (folder.size() <= tail.size() || folder.compare (folder.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    prefix = folder.substr (0, folder.size() - tail.size());
    return true;
}
/** The path when it is a regular file the user may run; empty otherwise. */
std::string runnable (const std::string& path)
{
    struct stat status {};
    if (::stat (path.c_str(), &status) != 0 || ! S_ISREG (status.st_mode) || ::access (path.c_str(), X_OK) != 0)
        return {};
    return path;
}
} // namespace

std::string prefixOf (const std::string& modulePath, const std::string& home)
{
    if (modulePath.empty() || modulePath[0] != '/')
        return {};
    const auto folder = parentOf (modulePath);
    std::string prefix;
    if (strip (folder, "bin", prefix) || strip (folder, "libexec/rezoverizo", prefix))
        return prefix;
    // A plug-in: its bundle folder, then the folder of bundles.
    if (! nameOf (folder).ends_with (".lv2"))
        return {};
    const auto bundles = parentOf (folder);
    if (strip (bundles, "lib/lv2", prefix))
        return prefix;
    if (! home.empty() && home != "/" && bundles == home + "/.lv2")
        return home + "/.local";
    return {};
}

std::string runningModulePath()
{
    Dl_info info {};
    if (::dladdr (&moduleMark, &info) != 0 && info.dli_fname != nullptr
        && info.dli_fname[0] == '/')
        return info.dli_fname;
    // The main program is named as it was started, which may be relative.
    char path[PATH_MAX];
    const auto length = ::readlink ("/proc/self/exe", path, sizeof (path) - 1);
    if (length <= 0)
        return {};
    return std::string (path, static_cast<std::size_t> (length));
}

std::string installedProgram (const char* relativePath)
{
    const auto prefix = prefixOf (runningModulePath(), homeFolderPath());
    return prefix.empty() ? std::string() : runnable (prefix + "/" + relativePath);
}

std::string buildFolderOf (const std::string& modulePath)
{
    if (modulePath.empty() || modulePath[0] != '/')
        return {};
    auto folder = parentOf (modulePath);
    for (int level = 0; level < 8 && folder.size() > 1; ++level, folder = parentOf (folder))
    {
        struct stat status {};
        if (::stat ((folder + "/CMakeCache.txt").c_str(), &status) == 0 && S_ISREG (status.st_mode))
            return folder;
    }
    return {};
}

std::string builtProgram (const char* relativePath)
{
    const auto module = runningModulePath();
    if (! prefixOf (module, homeFolderPath()).empty())
        return {};
    const auto folder = buildFolderOf (module);
    return folder.empty() ? std::string() : runnable (folder + "/" + relativePath);
}
} // namespace RezovErizo::Platform::InstallLayout
