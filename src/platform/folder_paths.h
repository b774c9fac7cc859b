#pragma once

#include <string>

namespace RezovErizo::Platform
{
/** The product's folder inside each per-user base folder. */
inline constexpr const char* productFolderName = "RezovErizo";

/** The shared per-user folders of folders.h as plain absolute paths, for code that links
    no JUCE (the crash handler, which every kind of program carries); namedFolder builds
    its folders from these. Each is an XDG base folder (the variable when it holds an
    absolute path, otherwise its default below the home folder) with "RezovErizo" below:

    - applicationSupportFolderPath: $XDG_CONFIG_HOME (default ~/.config) / RezovErizo
    - userLibraryFolderPath:        $XDG_DATA_HOME (default ~/.local/share) / RezovErizo
    - machineWideFolderPath:        the first entry of $XDG_CONFIG_DIRS when it is an absolute
                                    path (default /etc/xdg) / RezovErizo; needs no home folder
    - cacheFolderPath:              $XDG_CACHE_HOME (default ~/.cache) / RezovErizo

    The home folder is $HOME, else the user database's entry. Empty when the path would
    need a home folder and none is known. Not for signal handlers (they read the
    environment and the user database). */
std::string applicationSupportFolderPath();
/** The home folder: $HOME, else the user database's entry; empty when neither is known. */
std::string homeFolderPath();
std::string userLibraryFolderPath();
std::string machineWideFolderPath();
std::string cacheFolderPath();

/** The XDG autostart folder, $XDG_CONFIG_HOME (default ~/.config) / autostart, where the
    desktop's login-start entries live; the launchd stand-in reads its agent files there
    ("<label>.desktop"). Empty without a home folder. */
std::string autostartFolderPath();
} // namespace RezovErizo::Platform
