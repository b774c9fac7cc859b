/*
 * Swaps the process's home and XDG environment for a throwaway folder tree on construction and
 * puts it back on destruction. The environment belongs to the whole process, so nested objects
 * must be destroyed in reverse order of construction.
 */
#include "support/temp_home.h"

#include <cstdlib>

namespace RezovErizo::Testing
{
namespace
{
// Each variable the constructor changes must be listed here, or its old value is never restored.
const char* const variables[] = { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",
                                  "XDG_CONFIG_DIRS", "DBUS_SESSION_BUS_ADDRESS" };
}

TempHome::TempHome()
{
    root = juce::File::getSpecialLocation (juce::File::tempDirectory)
               .getChildFile ("rezoverizo-home-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
    root.createDirectory();

    // Runs before the first setenv; later it would record the temporary paths as the old values.
    for (auto* name : variables)
    {
        // A variable set to an empty string is non-null, so it comes back empty, not unset.
        if (const char* value = std::getenv (name))
            saved.set (name, value);
        else
            unset.add (name);
    }

    ::setenv ("HOME", root.getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_CONFIG_HOME", root.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_DATA_HOME", root.getChildFile (".local/share").getFullPathName().toRawUTF8(), 1);
    ::setenv ("XDG_CACHE_HOME", root.getChildFile (".cache").getFullPathName().toRawUTF8(), 1);
    // Unlike the other folders, which are only named, this one is created here.
    auto runtime = root.getChildFile ("run");
    runtime.createDirectory();
    runtime.setExecutePermission (true);
    ::setenv ("XDG_RUNTIME_DIR", runtime.getFullPathName().toRawUTF8(), 1);
    // The machine-wide folder too, so that no test reads the machine's own settings.
    ::setenv ("XDG_CONFIG_DIRS", root.getChildFile ("etc/xdg").getFullPathName().toRawUTF8(), 1);
    // No session bus: nothing reaches the user's own Secret Service.
    ::unsetenv ("DBUS_SESSION_BUS_ADDRESS");
}

TempHome::~TempHome()
{
    for (auto& name : saved.getAllKeys())
        ::setenv (name.toRawUTF8(), saved[name].toRawUTF8(), 1);
    for (auto& name : unset)
        ::unsetenv (name.toRawUTF8());
    root.deleteRecursively();
}
} // namespace RezovErizo::Testing
