#include "common/files/atomic_file_writer.h"

#include "platform/crypto.h"
#include "platform/folders.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
constexpr mode_t folderMode = 0700;
constexpr std::size_t nameRandomBytes = 8;
constexpr const char* temporarySuffix = ".tmp";
constexpr int nameAttempts = 4;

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

        bytes += written;
        size -= static_cast<std::size_t> (written);
    }

    return true;
}

juce::File temporarySibling (const juce::File& target)
{
    unsigned char random[nameRandomBytes] {};

    if (! Platform::secureRandomBytes (random, sizeof (random)))
        juce::Random::getSystemRandom().fillBitsRandomly (random, sizeof (random));

    return target.getSiblingFile ("." + target.getFileName() + "."
                                  + juce::String::toHexString (random, static_cast<int> (sizeof (random)), 0) + temporarySuffix);
}

bool isHexText (const juce::String& text, int minLength, int maxLength)
{
    return text.length() >= minLength && text.length() <= maxLength && text.containsOnly ("0123456789abcdef");
}

bool isOurTemporaryName (const juce::String& name, const juce::File& target)
{
    const auto prefix = "." + target.getFileName() + ".";
    return name.startsWith (prefix) && name.endsWith (temporarySuffix)
           && isHexText (name.substring (prefix.length(), name.length() - juce::String (temporarySuffix).length()),
                         static_cast<int> (2 * nameRandomBytes), static_cast<int> (2 * nameRandomBytes));
}

// juce::TemporaryFile's hidden name for the target: the hexadecimal text of a random
// int, perhaps followed by the digits JUCE adds when that name was taken.
bool isJuceTemporaryName (const juce::String& name, const juce::File& target)
{
    const auto prefix = "." + target.getFileNameWithoutExtension() + "_temp";
    const auto extension = target.getFileExtension();
    return name.startsWith (prefix) && name.endsWith (extension)
           && isHexText (name.substring (prefix.length(), name.length() - extension.length()), 1, 12);
}

bool syncFolder (const juce::File& folder)
{
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync (fd) == 0;
    ::close (fd);
    return synced;
}

// A new temporary file for the target, created and locked by this writer. A stray
// file remover that locked it first (between its creation and the lock) has removed
// it: then another name is tried.
int createLockedTemporary (const juce::File& target, mode_t mode, juce::File& temporary)
{
    for (int attempt = 0; attempt < nameAttempts; ++attempt)
    {
        temporary = temporarySibling (target);
        const int fd = ::open (temporary.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               mode);
        if (fd < 0)
        {
            if (errno == EEXIST)
                continue;
            return -1;
        }

        struct stat info {};
        if (::flock (fd, LOCK_EX) == 0 && ::fstat (fd, &info) == 0 && info.st_nlink > 0)
            return fd;

        ::close (fd);
    }
    return -1;
}

// Removes the file when no writer holds it and the name still leads to the file
// that was checked (a regular file of this user).
bool removeIfAbandoned (const juce::File& file, bool checkLock)
{
    const auto path = file.getFullPathName();
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;

    bool removed = false;
    struct stat opened {};
    struct stat named {};

    if (::fstat (fd, &opened) == 0 && S_ISREG (opened.st_mode) && opened.st_uid == ::geteuid()
        && (! checkLock || ::flock (fd, LOCK_EX | LOCK_NB) == 0)
        && ::lstat (path.toRawUTF8(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
        removed = ::unlink (path.toRawUTF8()) == 0;

    ::close (fd);
    return removed;
}

// Writes the bytes into a new temporary file and puts it at the target's name:
// by rename (replacing) or by link (only where the name is free).
bool writeThroughTemporary (const juce::File& target, const void* data, std::size_t size,
                            AtomicFileWriter::Access access, bool replace)
{
    const bool ownerOnly = access == AtomicFileWriter::Access::ownerOnly;
    const mode_t mode = ownerOnly ? 0600 : 0644;
    juce::File temporary;
    const int fd = createLockedTemporary (target, mode, temporary);

    if (fd < 0)
        return false;

    notifyObserver (temporary);

    // The umask can only narrow the mode; a secret's file is made exactly owner read and write.
    bool ok = (! ownerOnly || ::fchmod (fd, mode) == 0) && writeAll (fd, data, size) && ::fsync (fd) == 0;

    // Put in place while still locked, so that no remover takes it for a dead writer's.
    const auto from = temporary.getFullPathName();
    const auto to = target.getFullPathName();
    ok = ok && (replace ? ::rename (from.toRawUTF8(), to.toRawUTF8()) : ::link (from.toRawUTF8(), to.toRawUTF8())) == 0;
    const int failure = ok ? 0 : errno; // what the caller may tell the user
    if (! ok || ! replace)
        ::unlink (from.toRawUTF8());

    ::close (fd);

    if (ok)
        syncFolder (target.getParentDirectory());
    errno = failure;
    return ok;
}
} // namespace

bool AtomicFileWriter::ensurePrivateFolder (const juce::File& folder)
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
    if (::lstat (folder.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISDIR (info.st_mode))
        return false;

    if ((info.st_mode & 07777) != folderMode)
        ::chmod (folder.getFullPathName().toRawUTF8(), folderMode);

    return true;
}

bool AtomicFileWriter::replaceContent (const juce::File& target, const void* data, std::size_t size, Access access)
{
    return writeThroughTemporary (target, data, size, access, true);
}

bool AtomicFileWriter::replaceContentThroughLink (const juce::File& target, const void* data, std::size_t size,
                                                  Access access, juce::String* why)
{
    const auto say = [why] (const juce::String& text) {
        if (why != nullptr)
            *why = text;
        return false;
    };
    // Follows the links at the name to the file they end at, as the kernel would (a relative
    // link from its own folder), with the kernel's bound on their number.
    constexpr int maxLinks = 40;
    auto file = target;
    for (int links = 0;; ++links)
    {
        struct stat info {};
        const auto path = file.getFullPathName();
        if (::lstat (path.toRawUTF8(), &info) != 0)
        {
            if (errno != ENOENT)
                return say (path + " cannot be looked at: " + juce::String (std::strerror (errno)));
            if (! file.getParentDirectory().isDirectory())
                return say ("the folder of " + path + " does not exist"
                            + (file == target ? juce::String() : ", so the link " + target.getFullPathName() + " leads nowhere"));
            break; // a new file (the end of a dangling link, or none yet)
        }
        if (S_ISREG (info.st_mode))
            break;
        if (! S_ISLNK (info.st_mode))
            return say (path + (S_ISDIR (info.st_mode) ? " is a folder" : " is not a regular file")
                        + " where the file must be; it is left as it is");
        if (links == maxLinks)
            return say (target.getFullPathName() + " leads through too many symbolic links");
        char buffer[PATH_MAX];
        const auto length = ::readlink (path.toRawUTF8(), buffer, sizeof (buffer) - 1);
        if (length <= 0)
            return say ("the symbolic link " + path + " cannot be read: " + juce::String (std::strerror (errno)));
        const auto pointed = juce::String::fromUTF8 (buffer, (int) length);
        file = pointed.startsWithChar ('/') ? juce::File (pointed) : file.getParentDirectory().getChildFile (pointed);
    }
    if (! writeThroughTemporary (file, data, size, access, true))
        return say ("writing " + file.getFullPathName() + " failed: " + juce::String (std::strerror (errno)));
    return true;
}

bool AtomicFileWriter::createContent (const juce::File& target, const void* data, std::size_t size, Access access)
{
    return writeThroughTemporary (target, data, size, access, false);
}

int AtomicFileWriter::removeStrayTemporaryFiles (const juce::File& target, bool includeJuceNaming)
{
    const auto folder = target.getParentDirectory();
    int removed = 0;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, ".*", juce::File::findFiles))
    {
        const auto file = entry.getFile();
        const auto name = file.getFileName();

        if (isOurTemporaryName (name, target))
            removed += removeIfAbandoned (file, true) ? 1 : 0;
        else if (includeJuceNaming && isJuceTemporaryName (name, target))
            removed += removeIfAbandoned (file, false) ? 1 : 0;
    }

    if (removed > 0)
        syncFolder (folder);
    return removed;
}

void AtomicFileWriter::setTemporaryFileObserver (std::function<void (const juce::File&)> observerFunction)
{
    std::lock_guard<std::mutex> guard (observer().mutex);
    observer().observer = std::move (observerFunction);
}
} // namespace RezovErizo
