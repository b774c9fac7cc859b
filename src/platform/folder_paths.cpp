/*
 * Works out the product's per-user and machine-wide folders from the environment, as text only: no
 * folder is created or checked for existence. Nothing is cached, so each call sees the variables
 * as they are then. An unknown home folder travels up as an empty string.
 */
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
    // The size check keeps the root folder: "/data//" becomes "/data", but "/" stays "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}
} // namespace

std::string homeFolderPath()
{
    if (const char* home = std::getenv ("HOME"); home != nullptr && home[0] != '\0')
        return withoutTrailingSlashes (home);
    // The entry lies in storage that later user database calls may overwrite, so its path is
    // copied into a string at once.
    if (const passwd* entry = ::getpwuid (::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return withoutTrailingSlashes (entry->pw_dir);
    return {};
}

namespace
{
std::string joined (const std::string& folder, const char* name)
{
    // Only the root still ends in a slash here, and "/" with "autostart" gives "/autostart", not
    // "//autostart".
    return folder.ends_with ('/') ? folder + name : folder + "/" + name;
}

/** The XDG base folder of the variable, or its default below the home folder. */
std::string baseFolder (const char* variable, const char* defaultBelowHome)
{
    if (const char* value = std::getenv (variable); value != nullptr && value[0] == '/')
        return withoutTrailingSlashes (value);

    const auto home = homeFolderPath();
    return home.empty() ? std::string() : joined (home, defaultBelowHome);
}

std::string productFolderIn (const char* variable, const char* defaultBelowHome)
{
    const auto base = baseFolder (variable, defaultBelowHome);
    return base.empty() ? std::string() : joined (base, productFolderName);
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

std::string autostartFolderPath()
{
    const auto base = baseFolder ("XDG_CONFIG_HOME", ".config");
    return base.empty() ? std::string() : joined (base, "autostart");
}

std::string machineWideFolderPath()
{
    std::string first;
    // "/etc/a:/etc/b" gives "/etc/a". Without a colon find returns npos and substr takes the whole
    // value. For ":/etc/b" the first entry is empty, and the later one is not tried.
    if (const char* value = std::getenv ("XDG_CONFIG_DIRS"); value != nullptr)
        first = std::string (value).substr (0, std::string (value).find (':'));

    // An empty or relative entry is not a usable base folder: the default stands then.
    if (first.empty() || first[0] != '/')
        first = "/etc/xdg";
    return joined (withoutTrailingSlashes (first), productFolderName);
}

std::string cacheFolderPath()
{
    return productFolderIn ("XDG_CACHE_HOME", ".cache");
}
} // namespace RezovErizo::Platform
