#include "common/crash/crash_folders.h"

#include "platform/folders.h"

#include <sys/stat.h>
#include <functional>
#include <mutex>

namespace RezovErizo
{
namespace
{
using NamePredicate = std::function<bool (const juce::String&)>;

juce::Array<juce::File> childFiles (const juce::File& folder)
{
    return folder.findChildFiles (juce::File::findFiles, false, "*", juce::File::FollowSymlinks::no);
}

bool isEmptyFolder (const juce::File& folder)
{
    return folder.isDirectory()
        && folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no).isEmpty();
}

/** Moves the files of `from` that the predicate accepts into `to`, never over an
    existing file or folder of the same name. */
void moveChildFiles (const juce::File& from, const juce::File& to, const NamePredicate& accept)
{
    if (! from.isDirectory())
        return;

    for (const auto& file : childFiles (from))
    {
        const auto name = file.getFileName();
        if (! accept (name))
            continue;

        const auto target = to.getChildFile (name);
        if (target.exists())
            continue;

        file.moveFileTo (target);
    }
}

bool isReportOrNoteName (const juce::String& name)
{
    return name.startsWith (CrashFolderNames::reportPrefix);
}

/** An earlier log of the host folder. Its settings, socket and hold files never end in
    ".log"; "host.log" is the log it writes now. */
bool isEarlierHostLogName (const juce::String& name)
{
    return name.endsWith (".log") && name != "host.log";
}
} // namespace

void migrateFolderContents (const juce::File& target, const juce::File& old)
{
    moveChildFiles (old, target, [] (const juce::String&) { return true; });
}

CrashFolderSet CrashFolderSet::forCurrentUser()
{
    CrashFolderSet folders;
    folders.shared = Platform::namedFolder (Platform::NamedFolder::ApplicationSupport);
    folders.logs = folders.shared.getChildFile (CrashFolderNames::logs);
    folders.olderLogs = Platform::namedFolder (Platform::NamedFolder::UserLibrary).getChildFile (CrashFolderNames::logs);
    folders.desktopHost = folders.shared.getChildFile (CrashFolderNames::desktopHost);
    folders.machineWide = Platform::namedFolder (Platform::NamedFolder::MachineWide);
    return folders;
}

void moveOlderCrashFiles (const CrashFolderSet& folders)
{
    Platform::ensureFolderExists (folders.logs, 0700);
    ::chmod (folders.logs.getFullPathName().toRawUTF8(), 0700);

    migrateFolderContents (folders.logs, folders.olderLogs);

    if (folders.desktopHost.isDirectory())
    {
        const auto hostConsent = folders.desktopHost.getChildFile (CrashFolderNames::consentFile);
        const auto sharedConsent = folders.shared.getChildFile (CrashFolderNames::consentFile);

        // A folder in the consent file's place counts as no answer; moveFileTo
        // removes it only when it is empty, so nothing inside one is ever lost.
        if (hostConsent.existsAsFile() && ! sharedConsent.existsAsFile())
            if (Platform::ensureFolderExists (folders.shared))
                hostConsent.moveFileTo (sharedConsent);

        // The host folder also holds live files (its wizard-channel socket, its
        // settings): only the report and note names of crash reporting move.
        moveChildFiles (folders.desktopHost, folders.logs, [&folders] (const juce::String& name) {
            return isReportOrNoteName (name) || (folders.desktopHostLogs && isEarlierHostLogName (name));
        });

        if (isEmptyFolder (folders.desktopHost))
            folders.desktopHost.deleteFile();
    }

    if (isEmptyFolder (folders.olderLogs))
        folders.olderLogs.deleteFile();
}

juce::File crashLogsFolder()
{
    const auto folders = CrashFolderSet::forCurrentUser();

    static std::once_flag moved;
    std::call_once (moved, [&folders] { moveOlderCrashFiles (folders); });

    // Made again when it went away while the program runs (the user emptied it): the
    // next report must still find its folder.
    if (! folders.logs.isDirectory())
        folders.logs.createDirectory();
    return folders.logs;
}
} // namespace RezovErizo
