#include "platform/runtime_folder.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
namespace
{
/** Makes the folder (0700) unless it exists, then accepts it only as a real folder of
    this user that nobody else may enter. */
bool ensurePrivateFolder (const std::string& path)
{
    if (::mkdir (path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;

    struct stat info
    {};
    if (::lstat (path.c_str(), &info) != 0 || ! S_ISDIR (info.st_mode) || info.st_uid != ::geteuid())
        return false;
    if ((info.st_mode & 0077) != 0 && ::chmod (path.c_str(), 0700) != 0)
        return false;
    return true;
}

std::string withoutTrailingSlashes (std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}
} // namespace

std::string runtimeFolderPath()
{
    std::string path;
    if (const char* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
    {
        path = withoutTrailingSlashes (runtime) + "/rezoverizo";
    }
    else
    {
        const char* tmp = std::getenv ("TMPDIR");
        const std::string base = tmp != nullptr && tmp[0] == '/' ? withoutTrailingSlashes (tmp) : std::string ("/tmp");
        path = base + "/rezoverizo-" + std::to_string (::geteuid());
    }
    return ensurePrivateFolder (path) ? path : std::string();
}

std::string runtimeSubfolderPath (const char* name)
{
    const auto runtime = runtimeFolderPath();
    if (runtime.empty() || name == nullptr || name[0] == '\0' || std::string (name).find ('/') != std::string::npos)
        return {};
    const auto path = runtime + "/" + name;
    return ensurePrivateFolder (path) ? path : std::string();
}
} // namespace RezovErizo::Platform
