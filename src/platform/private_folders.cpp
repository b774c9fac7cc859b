/*
 * Creates, checks and empties folders through calls that refuse to follow a symbolic link in the
 * last path component. Creation ends with a check on an open descriptor, and deletion tries a
 * plain unlink first, descending only when the entry may be a folder. Both rely on errno straight
 * after the failing call, so nothing may come between a call and its test.
 */
#include "platform/private_folders.h"

#include "platform/folders.h"

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
namespace
{
constexpr mode_t privateMode = 0700;

bool isOwnedDirectory (const struct stat& status)
{
    return S_ISDIR (status.st_mode) && status.st_uid == ::geteuid();
}

/** Empties the folder open as folderFd (which this takes over), descending through
    descriptors opened relative to their parent with O_NOFOLLOW, so that a link
    swapped in between two steps is removed, not followed. */
bool emptyFolder (int folderFd)
{
    // On success the stream owns folderFd, and closedir closes it too, so the descriptor stays
    // usable for unlinkat throughout the loop.
    DIR* folder = ::fdopendir (folderFd);
    if (folder == nullptr)
    {
        ::close (folderFd);
        return false;
    }

    bool emptied = true;
    while (const dirent* entry = ::readdir (folder))
    {
        const char* name = entry->d_name;
        if ((name[0] == '.' && name[1] == '\0') || (name[0] == '.' && name[1] == '.' && name[2] == '\0'))
            continue;

        if (::unlinkat (folderFd, name, 0) == 0 || errno == ENOENT)
            continue;
        // Linux reports a folder as EISDIR, POSIX as EPERM. Other errors mark the result but let
        // the loop remove what it still can.
        if (errno != EISDIR && errno != EPERM)
        {
            emptied = false;
            continue;
        }

        const int childFd = ::openat (folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // The order matters: a folder can be removed only once it is empty, and the recursive call
        // closes childFd itself.
        if (childFd < 0 || ! emptyFolder (childFd) || ::unlinkat (folderFd, name, AT_REMOVEDIR) != 0)
            emptied = false;
    }
    ::closedir (folder);
    return emptied;
}
} // namespace

bool makePrivateFolder (const juce::File& folder)
{
    const auto path = folder.getFullPathName();
    if (path.isEmpty())
        return false;

    const auto parent = folder.getParentDirectory();
    if (parent != folder && ! ensureFolderExists (parent, privateMode))
        return false;
    // An existing entry passes here whatever it is; the open and fstat below decide whether it is
    // acceptable.
    if (::mkdir (path.toRawUTF8(), privateMode) != 0 && errno != EEXIST)
        return false;

    // Checked and tightened through one descriptor, so a link put in its place after
    // mkdir is refused rather than followed.
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    bool made = ::fstat (fd, &status) == 0 && isOwnedDirectory (status);
    // The mask includes the setuid, setgid and sticky bits, so 02700 is reset to 0700 just as 0755
    // is.
    if (made && (status.st_mode & 07777) != privateMode)
        made = ::fchmod (fd, privateMode) == 0;
    ::close (fd);
    return made;
}

bool isOwnedRealFolder (const juce::File& folder)
{
    struct stat status {};
    return ::lstat (folder.getFullPathName().toRawUTF8(), &status) == 0 && isOwnedDirectory (status);
}

std::optional<juce::int64> entryModificationTimeMs (const juce::File& entry)
{
    struct stat status {};
    if (::lstat (entry.getFullPathName().toRawUTF8(), &status) != 0)
        return std::nullopt;
    // Nanoseconds are cut, not rounded: 5 s and 250999999 ns give 5250.
    return static_cast<juce::int64> (status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
}

bool deleteWithoutFollowingLinks (const juce::File& entry)
{
    const auto path = entry.getFullPathName();
    if (path.isEmpty())
        return false;
    if (::unlink (path.toRawUTF8()) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
        return false;

    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool emptied = emptyFolder (fd);
    // rmdir is tried even after a partial failure, and success needs both results.
    return (::rmdir (path.toRawUTF8()) == 0 || errno == ENOENT) && emptied;
}
} // namespace RezovErizo::Platform
