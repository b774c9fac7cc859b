#pragma once

#include "common/crash/crash_folder_names.h"

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** Where older versions kept what now lives in the Logs folder. */
struct CrashFolderSet
{
    juce::File shared;       // the shared application-support folder
    juce::File logs;         // shared / Logs
    juce::File olderLogs;    // the user-library folder / Logs
    juce::File desktopHost;  // shared / Vasq
    juce::File machineWide;  // the administrator's folder, read only

    /** The folders of this user. */
    static CrashFolderSet forCurrentUser();
};

/** The shared Logs folder. The first call in a process creates it and moves the
    files of the older locations into their current places (moveOlderCrashFiles);
    every call makes it again when it is missing and returns it. Any thread. */
juce::File crashLogsFolder();

/** The one-time move behind crashLogsFolder, on the given folders:
    - creates the Logs folder;
    - moves every file directly in the older logs folder into it, unless a file
      of that name is there already;
    - moves the desktop host's consent file into the shared folder when that has
      none, and its older report and note files ("RezovErizo_*") into the Logs
      folder, leaving its live files alone; deletes the host folder once empty;
    - deletes the older logs folder once empty.
    A file that cannot be moved stays where it is; nothing is reported. */
void moveOlderCrashFiles (const CrashFolderSet& folders);
} // namespace RezovErizo
