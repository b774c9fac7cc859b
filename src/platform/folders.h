#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Platform
{
/** The per-user folders that the programs share. On macOS these are
    ~/Library/Application Support/RezovErizo, ~/Library/RezovErizo and
    ~/Documents/RezovErizo/Calibrations, with the machine-wide
    /Library/Application Support/RezovErizo beside them; this maps each to its Linux place:

    - ApplicationSupport: $XDG_CONFIG_HOME (default ~/.config) / RezovErizo
    - UserLibrary:        $XDG_DATA_HOME (default ~/.local/share) / RezovErizo
    - Calibrations:       the XDG documents folder (default ~/Documents) / RezovErizo / Calibrations
    - MachineWide:        the first entry of $XDG_CONFIG_DIRS (default /etc/xdg) / RezovErizo;
                          an administrator's, only ever read

    and one that macOS keeps in the shared temporary folder, which on Linux is shared by
    every user: large per-user temporary files (capture sessions, bundle ingest) go to

    - Cache:              $XDG_CACHE_HOME (default ~/.cache) / RezovErizo

    (made private with makePrivateFolder, private_folders.h, before use).

    The folders are not created here; writers create them when they first write. */
enum class NamedFolder
{
    ApplicationSupport,
    UserLibrary,
    Calibrations,
    MachineWide,
    Cache,
};

juce::File namedFolder (NamedFolder which);

/** Creates a folder and any missing parents (new folders get the given mode,
    less the umask). Unlike juce::File::createDirectory it tolerates another
    process creating the same folders at the same moment: a folder that appears
    meanwhile counts as made. True when the folder exists afterwards. */
bool ensureFolderExists (const juce::File& folder, int mode = 0755);
} // namespace RezovErizo::Platform
