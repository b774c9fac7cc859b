#include "common/crash/crash_upload_claim.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
const char* pathOf (const juce::File& file)
{
    return file.getFullPathName().toRawUTF8();
}

bool nameExists (const juce::File& file)
{
    struct stat info {};
    return ::lstat (pathOf (file), &info) == 0;
}

/** An open descriptor, closed (and so unlocked) at the end of its scope. */
struct OpenFile
{
    explicit OpenFile (const juce::File& file) : fd (::open (pathOf (file), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)) {}
    ~OpenFile()
    {
        if (fd >= 0)
            ::close (fd);
    }
    OpenFile (const OpenFile&) = delete;
    OpenFile& operator= (const OpenFile&) = delete;

    const int fd;
};

bool linkNotSupported (int error) noexcept
{
    return error == EPERM || error == EXDEV || error == EMLINK || error == ENOTSUP || error == EOPNOTSUPP;
}

/** Renames without ever replacing the target: a hard link and the removal of the old
    name, or, where the file system has no hard links, a rename that refuses an existing
    target. */
bool renameWithoutReplacing (const juce::File& source, const juce::File& target)
{
    if (::link (pathOf (source), pathOf (target)) == 0)
    {
        if (::unlink (pathOf (source)) == 0)
            return true;
        // Both names now lead to the file: the target's goes again so that it stays unclaimed.
        ::unlink (pathOf (target));
        return false;
    }
    if (! linkNotSupported (errno) || nameExists (target))
        return false;

    if (::renameat2 (AT_FDCWD, pathOf (source), AT_FDCWD, pathOf (target), RENAME_NOREPLACE) == 0)
        return true;
    // File systems without RENAME_NOREPLACE: the check above is the best there is.
    return errno == EINVAL && ::rename (pathOf (source), pathOf (target)) == 0;
}

bool isDigits (const juce::String& text, int start, int count)
{
    for (int i = start; i < start + count; ++i)
        if (! juce::CharacterFunctions::isDigit (text[i]))
            return false;
    return true;
}

/** nnnn-nn-nn (the date) or nn-nn-nn (the time). */
bool hasShape (const juce::String& text, std::initializer_list<int> groups)
{
    int at = 0;
    for (const int digits : groups)
    {
        if (at > 0 && text[at++] != '-')
            return false;
        if (! isDigits (text, at, digits))
            return false;
        at += digits;
    }
    return at == text.length();
}

juce::StringArray underscoreTokens (const juce::String& text)
{
    juce::StringArray tokens;
    tokens.addTokens (text, "_", {});
    return tokens;
}
} // namespace

std::optional<juce::int64> modificationTimeOf (const juce::File& file)
{
    struct stat info {};
    if (::lstat (pathOf (file), &info) != 0)
        return std::nullopt;
    return static_cast<juce::int64> (info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
}

bool setModificationTime (const juce::File& file, juce::int64 ms)
{
    struct timespec times[2] {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t> (ms / 1000);
    times[1].tv_nsec = static_cast<long> ((ms % 1000) * 1000000);
    return ::utimensat (AT_FDCWD, pathOf (file), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool claimFileForUpload (const juce::File& source, const juce::File& target, std::optional<juce::int64> claimTimeMs,
                         juce::int64* savedModificationMs)
{
    if (! claimTimeMs.has_value())
        return renameWithoutReplacing (source, target);

    const OpenFile open (source);
    if (open.fd < 0)
        return false;
    if (::flock (open.fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return false;
    if (nameExists (target))
        return false;

    const auto saved = modificationTimeOf (source).value_or (0);
    if (savedModificationMs != nullptr)
        *savedModificationMs = saved;

    const bool stamped = setModificationTime (source, *claimTimeMs);
    if (renameWithoutReplacing (source, target))
        return true;

    // The file is back under its own name only when it is still there and nobody else
    // took the target meanwhile; otherwise its time is someone else's now.
    if (stamped && saved != 0 && nameExists (source) && ! nameExists (target))
        setModificationTime (source, saved);
    return false;
}

void finishUploadClaim (const juce::File& claimed, const juce::File& finalFile, juce::int64 savedModificationMs)
{
    bool moved = false;
    {
        const OpenFile open (claimed);
        if (open.fd >= 0)
            ::flock (open.fd, LOCK_EX);
        moved = ::rename (pathOf (claimed), pathOf (finalFile)) == 0;
    }
    if (savedModificationMs != 0)
        setModificationTime (moved ? finalFile : claimed, savedModificationMs);
}

juce::String reportTimestampOfName (const juce::String& fileName)
{
    const auto withoutExtension = fileName.containsChar ('.') ? fileName.upToLastOccurrenceOf (".", false, false) : fileName;
    const auto tokens = underscoreTokens (withoutExtension);
    return tokens.size() >= 4 ? tokens[2] + "_" + tokens[3] : juce::String();
}

juce::String parseCrashReportTimestamp (const juce::File& file)
{
    const auto tokens = underscoreTokens (file.getFileName());
    if (tokens.size() >= 4)
    {
        const auto date = tokens[2];
        const auto time = tokens[3].substring (0, 8);
        if (hasShape (date, { 4, 2, 2 }) && hasShape (time, { 2, 2, 2 }))
            return date + "_" + time;
    }
    return juce::Time (modificationTimeOf (file).value_or (0)).formatted ("%Y-%m-%d_%H-%M-%S");
}

bool compareReportFiles (const juce::File& a, const juce::File& b)
{
    const auto keyA = parseCrashReportTimestamp (a);
    const auto keyB = parseCrashReportTimestamp (b);
    if (keyA != keyB)
        return keyA < keyB;
    return a.getFileName() < b.getFileName();
}
} // namespace RezovErizo
