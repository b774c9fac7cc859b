#include "platform/folder_paths.h"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
namespace
{
std::string withoutTrailingSlashes (std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

std::string homeFolderPath()
{
    if (const char* home = std::getenv ("HOME"); home != nullptr && home[0] != '\0')
        return withoutTrailingSlashes (home);
    if (const passwd* entry = ::getpwuid (::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return withoutTrailingSlashes (entry->pw_dir);
    return {};
}

std::string joined (const std::string& folder, const char* name)
{
    return folder.ends_with ('/') ? folder + name : folder + "/" + name;
}

std::string productFolderIn (const char* variable, const char* defaultBelowHome)
{
    if (const char* value = std::getenv (variable); value != nullptr && value[0] == '/')
        return joined (withoutTrailingSlashes (value), productFolderName);

    const auto home = homeFolderPath();
    if (home.empty())
        return {};
    return joined (joined (home, defaultBelowHome), productFolderName);
}
} // namespace

std::string applicationSupportFolderPath()
{
    return productFolderIn ("XDG_CONFIG_HOME", ".config");
}

std::string userLibraryFolderPath()
{
    return productFolderIn ("XDG_DATA_HOME", ".local/share");
}

std::string cacheFolderPath()
{
    return productFolderIn ("XDG_CACHE_HOME", ".cache");
}
} // namespace RezovErizo::Platform
