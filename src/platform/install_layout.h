#pragma once

#include <string>

namespace RezovErizo::Platform
{
/** Where the suite's installed programs lie, found from where the running module itself
    was installed (`cmake --install`): the program, or the plug-in's shared object inside
    its LV2 bundle. The install folders below a prefix P are
    - P/bin                 Ondrel ("ondrel")
    - P/libexec/rezoverizo  the launchd stand-in ("launchctl"), Tilmet and its Orskel
    - P/lib/lv2/<B>.lv2     the plug-in bundles; a user install (P = ~/.local) puts them in
                            ~/.lv2 instead, where LV2 hosts look by default.
    A module outside these folders has no prefix. A module in a build folder (a folder above
    it holds the build's CMakeCache.txt) finds the programs of the same build where the build
    puts them instead (builtProgram); elsewhere its callers keep their fixed defaults. No JUCE;
    any thread. */
namespace InstallLayout
{
inline constexpr const char* wizardProgram = "bin/ondrel";
inline constexpr const char* launchctlProgram = "libexec/rezoverizo/launchctl";
/** The launchd stand-in in a build folder. */
inline constexpr const char* builtLaunchctlProgram = "src/platform/launchctl/launchctl";

/** The prefix that a module at modulePath (absolute) was installed into, empty when its
    folder is none of the install folders above. home: the home folder, for ~/.lv2. */
std::string prefixOf (const std::string& modulePath, const std::string& home);

/** The absolute path of the module this code is linked into (the program, or the shared
    object), empty when it cannot be told. */
std::string runningModulePath();

/** prefix/relativePath of the running module's prefix when that is a regular file the
    user may run; empty otherwise. */
std::string installedProgram (const char* relativePath);

/** The nearest folder above the module at modulePath (absolute) that holds a CMakeCache.txt,
    at most eight levels up; empty when there is none. */
std::string buildFolderOf (const std::string& modulePath);

/** buildFolder/relativePath of the running module's build folder when that is a regular file
    the user may run; empty otherwise (an installed module included). */
std::string builtProgram (const char* relativePath);
} // namespace InstallLayout
} // namespace RezovErizo::Platform
