#include "platform/runtime_folder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
namespace
{
/** Makes the folder (0700) unless it exists, then accepts it only as a real folder of
    this user that nobody else may enter. Returns why not, or empty when accepted. */
std::string refusalOfPrivateFolder (const std::string& path)
{
    if (::mkdir (path.c_str(), 0700) != 0 && errno != EEXIST)
        return path + " cannot be made: " + std::strerror (errno);

    struct stat info
    {};
    if (::lstat (path.c_str(), &info) != 0)
        return path + " cannot be read: " + std::strerror (errno);
    if (! S_ISDIR (info.st_mode))
        return path + " is not a folder of this user (a link or a file stands there)";
    if (info.st_uid != ::geteuid())
        return path + " is not a folder of this user (another user owns it)";
    if ((info.st_mode & 0077) != 0 && ::chmod (path.c_str(), 0700) != 0)
        return path + " cannot be made private: " + std::strerror (errno);
    return {};
}

std::string withoutTrailingSlashes (std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string absoluteEnvironmentPath (const char* name)
{
    const char* value = std::getenv (name);
    return value != nullptr && value[0] == '/' ? withoutTrailingSlashes (value) : std::string();
}

std::string homeFolder()
{
    if (auto home = absoluteEnvironmentPath ("HOME"); ! home.empty())
        return home;
    const auto* entry = ::getpwuid (::geteuid());
    return entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/' ? withoutTrailingSlashes (entry->pw_dir)
                                                                                   : std::string();
}

/** $XDG_CACHE_HOME/RezovErizo/run, each level below the cache folder private to this user
    (the cache folder itself is made 0700 when missing). */
std::string homeRuntimeFolder (std::string& whyNot)
{
    auto cache = absoluteEnvironmentPath ("XDG_CACHE_HOME");
    if (cache.empty())
    {
        const auto home = homeFolder();
        if (home.empty())
        {
            whyNot = "there is no home folder";
            return {};
        }
        cache = home + "/.cache";
    }
    if (::mkdir (cache.c_str(), 0700) != 0 && errno != EEXIST)
    {
        whyNot = cache + " cannot be made: " + std::strerror (errno);
        return {};
    }
    for (const auto& path : { cache + "/RezovErizo", cache + "/RezovErizo/run" })
    {
        whyNot = refusalOfPrivateFolder (path);
        if (! whyNot.empty())
            return {};
    }
    return cache + "/RezovErizo/run";
}
} // namespace

std::string runtimeFolderPath (std::string* whyNot)
{
    std::string refusal;
    std::string path;
    if (const auto session = absoluteEnvironmentPath ("XDG_RUNTIME_DIR"); ! session.empty())
    {
        // The session's runtime folder is the user's alone: nobody else can take a name in it.
        path = session + "/rezoverizo";
        refusal = refusalOfPrivateFolder (path);
    }
    else
    {
        auto tmp = absoluteEnvironmentPath ("TMPDIR");
        path = (tmp.empty() ? std::string ("/tmp") : tmp) + "/rezoverizo-" + std::to_string (::geteuid());
        refusal = refusalOfPrivateFolder (path);
        if (! refusal.empty())
        {
            // A shared temporary folder's name can be taken first by another user.
            std::string homeRefusal;
            path = homeRuntimeFolder (homeRefusal);
            if (path.empty())
                refusal += ", and " + homeRefusal;
            else
                refusal.clear();
        }
    }
    if (refusal.empty())
        return path;
    if (whyNot != nullptr)
        *whyNot = refusal;
    return {};
}

std::string runtimeSubfolderPath (const char* name)
{
    const auto runtime = runtimeFolderPath();
    if (runtime.empty() || name == nullptr || name[0] == '\0' || std::string (name).find ('/') != std::string::npos)
        return {};
    const auto path = runtime + "/" + name;
    return refusalOfPrivateFolder (path).empty() ? path : std::string();
}
} // namespace RezovErizo::Platform
