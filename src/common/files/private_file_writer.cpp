/*
 * Replaces a file by filling a temporary file beside it and renaming that over the target; sharing
 * the folder keeps the rename within one file system. A failure after the temporary file was
 * created unlinks it again. One observer, shared by the whole process and guarded by a mutex, is
 * called between creation and the first byte. The folder is prepared by a separate call, which
 * replaceContent does not make itself.
 */
#include "common/files/private_file_writer.h"

#include "platform/crypto.h"
#include "platform/folders.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
constexpr mode_t folderMode = 0700;
constexpr mode_t fileMode = 0600;
constexpr std::size_t nameRandomBytes = 8;

struct Observer
{
    std::mutex mutex;
    std::function<void (const juce::File&)> observer;
};

Observer& observer()
{
    static Observer instance;
    return instance;
}

// The function is copied under the lock but called outside it, so an observer may replace or
// remove itself without deadlock. A call already under way can still finish after the removal.
void notifyObserver (const juce::File& temporary)
{
    std::function<void (const juce::File&)> copy;
    {
        std::lock_guard<std::mutex> guard (observer().mutex);
        copy = observer().observer;
    }
    if (copy)
        copy (temporary);
}

bool writeAll (int fd, const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const char*> (data);

    while (size > 0)
    {
        const auto written = ::write (fd, bytes, size);

        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }

        // A write may take only part of the bytes: if 4 of 10 are accepted, the next round starts
        // at the fifth with 6 left.
        bytes += written;
        size -= static_cast<std::size_t> (written);
    }

    return true;
}

// Eight random bytes give 16 hexadecimal digits. A name that is already taken is not reused:
// O_EXCL makes the open in replaceContent fail.
juce::File temporarySibling (const juce::File& target)
{
    unsigned char random[nameRandomBytes] {};

    if (! Platform::secureRandomBytes (random, sizeof (random)))
        juce::Random::getSystemRandom().fillBitsRandomly (random, sizeof (random));

    return target.getSiblingFile ("." + target.getFileName() + "."
                                  + juce::String::toHexString (random, static_cast<int> (sizeof (random)), 0) + ".tmp");
}
} // namespace

bool PrivateFileWriter::ensurePrivateFolder (const juce::File& folder)
{
    if (! folder.isDirectory())
    {
        if (! Platform::ensureFolderExists (folder.getParentDirectory()))
            return false;

        // Created 0700 at once; another process creating it at the same moment is harmless.
        if (::mkdir (folder.getFullPathName().toRawUTF8(), folderMode) != 0 && errno != EEXIST)
            return false;
    }

    struct stat info {};
    // Also settles what EEXIST left open, as the name may belong to a plain file. lstat does not
    // follow a link at the name, so a link to a folder is refused too.
    if (::lstat (folder.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISDIR (info.st_mode))
        return false;

    if ((info.st_mode & 07777) != folderMode)
        ::chmod (folder.getFullPathName().toRawUTF8(), folderMode);

    return true;
}

bool PrivateFileWriter::replaceContent (const juce::File& target, const void* data, std::size_t size)
{
    const auto temporary = temporarySibling (target);
    const auto temporaryPath = temporary.getFullPathName();

    const int fd = ::open (temporaryPath.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode);

    if (fd < 0)
        return false;

    notifyObserver (temporary);

    // The umask can only narrow the mode; make it exactly owner read and write.
    bool ok = ::fchmod (fd, fileMode) == 0 && writeAll (fd, data, size) && ::fsync (fd) == 0;
    // close stands first so that it runs even when an earlier step failed; its own error also
    // prevents the rename.
    ok = (::close (fd) == 0) && ok;

    if (ok && ::rename (temporaryPath.toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0)
        return true;

    ::unlink (temporaryPath.toRawUTF8());
    return false;
}

void PrivateFileWriter::setTemporaryFileObserver (std::function<void (const juce::File&)> observerFunction)
{
    std::lock_guard<std::mutex> guard (observer().mutex);
    observer().observer = std::move (observerFunction);
}
} // namespace RezovErizo
