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
    /** Also move the host folder's earlier log files (names ending ".log") into the Logs
        folder; the host's live log "host.log" stays. The knob helper asks for it. */
    bool desktopHostLogs = false;

    /** The folders of this user. */
    static CrashFolderSet forCurrentUser();
};

/** The shared Logs folder. The first call in a process creates it and moves the
    files of the older locations into their current places (moveOlderCrashFiles);
    every call makes it again when it is missing and returns it. Any thread. */
juce::File crashLogsFolder();

/** Moves every file directly in old (hidden ones included; no folders, no recursion)
    into target under the same name, unless an entry of that name is there already (the
    file then stays). Nothing is reported; a file that cannot be moved stays. */
void migrateFolderContents (const juce::File& target, const juce::File& old);

/** The one-time move behind crashLogsFolder, on the given folders:
    - creates the Logs folder;
    - moves every file directly in the older logs folder into it, unless a file
      of that name is there already;
    - moves the desktop host's consent file into the shared folder when that has
      none, and its older report and note files ("RezovErizo_*") into the Logs
      folder (with desktopHostLogs its earlier ".log" files too), leaving its live files
      alone; deletes the host folder once empty;
    - deletes the older logs folder once empty.
    A file that cannot be moved stays where it is; nothing is reported. */
void moveOlderCrashFiles (const CrashFolderSet& folders);
} // namespace RezovErizo
