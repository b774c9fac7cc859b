/*
 * Opens a file once and judges its type and size on that same descriptor, so what was checked is
 * also what is read. The constructor leaves either a failure in openStatus or the size in bytes,
 * and readAt returns -1 without reading once the status has failed. The whole-file readers compare
 * the size with the caller's limit before they allocate, then read that many bytes and probe one
 * byte further. The text and JSON readers drop a leading byte-order mark before the strict decoder
 * or parser sees the data.
 */
#include "common/files/outside_file.h"

#include "common/text/strict_json.h"
#include "common/text/strict_utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
/** Asks the kernel to back a large, still untouched buffer with large pages: a file of
    hundreds of megabytes is then read in far fewer page faults. Only a hint; smaller
    buffers are left alone. */
void preferLargePages (void* data, std::size_t size) noexcept
{
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t largePage = std::uintptr_t { 2 } << 20;
    if (data == nullptr || size < 4 * largePage)
        return;
    // Rounds the start up and the end down to 2 MiB, so only whole large pages inside the buffer
    // are advised: 9 MiB starting at address 1 MiB gives the range from 2 to 10 MiB.
    const auto start = (reinterpret_cast<std::uintptr_t> (data) + largePage - 1) & ~(largePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t> (data) + size) & ~(largePage - 1);
    if (end > start)
        ::madvise (reinterpret_cast<void*> (start), end - start, MADV_HUGEPAGE);
#else
    (void) data;
    (void) size;
#endif
}
} // namespace

OutsideFile::OutsideFile (const juce::File& file) : OutsideFile (file, Links::follow) {}

OutsideFile::OutsideFile (const juce::File& file, Links links) : path (file.getFullPathName())
{
    if (path.isEmpty())
    {
        openStatus = juce::Result::fail ("no file named");
        return;
    }

    // O_NONBLOCK lets the open of a FIFO without a writer return, so that fstat below can turn it
    // down. O_NOFOLLOW concerns only the last part of the path; links among the parent folders are
    // still followed.
    fd = ::open (path.toRawUTF8(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0));
    // Only with O_NOFOLLOW does ELOOP mean that the name itself may be a link. When links are
    // followed it means too many of them, and the general message below reports that.
    if (fd < 0 && errno == ELOOP && links == Links::refuse)
    {
        openStatus = juce::Result::fail (path + " is a symbolic link");
        return;
    }
    if (fd < 0)
    {
        openStatus = juce::Result::fail ("cannot open " + path + ": " + juce::String (std::strerror (errno)));
        return;
    }

    struct stat info {};
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode))
    {
        // The descriptor stays open on this path; the destructor closes it, and the failed status
        // keeps readAt from using it.
        openStatus = juce::Result::fail (path + " is not a regular file");
        return;
    }
    bytes = (std::uint64_t) info.st_size;
}

OutsideFile::~OutsideFile()
{
    if (fd >= 0)
        ::close (fd);
}

std::int64_t readInPieces (int fd, std::uint64_t offset, void* into, std::size_t wanted)
{
    std::size_t got = 0;
    while (got < wanted)
    {
        // With pieces of 256 KiB, a request for 600 KiB becomes reads of 256, 256 and 88 KiB. A
        // short read just moves got forward, and the loop asks for the rest.
        const auto piece = std::min (wanted - got, largestRead);
        const auto n = ::pread (fd, static_cast<char*> (into) + got, piece, (off_t) (offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        // An error drops the count of earlier pieces, so after -1 the buffer may already be partly
        // overwritten.
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += (std::size_t) n;
    }
    return (std::int64_t) got;
}

std::int64_t OutsideFile::readAt (std::uint64_t offset, void* into, std::size_t wanted) const
{
    if (openStatus.failed())
        return -1;
    return readInPieces (fd, offset, into, wanted);
}

juce::Result OutsideFile::readAll (const juce::File& file, std::uint64_t maxBytes, juce::MemoryBlock& bytes)
{
    bytes.reset();
    const OutsideFile in (file);
    if (in.status().failed())
        return in.status();
    if (in.size() > maxBytes)
        return juce::Result::fail (in.path + " is larger than " + juce::String ((juce::int64) maxBytes) + " bytes");

    bytes.setSize ((std::size_t) in.size());
    // Must come before the read: setSize does not zero the new memory, so its pages are still
    // untouched and can be backed by large ones.
    preferLargePages (bytes.getData(), bytes.getSize());
    char probe = 0;
    // The first test catches a file that shrank (100 bytes cut to 60 give 60, not 100); the probe
    // at the old end catches one that grew, since it then returns 1 instead of 0. An empty file
    // needs only the probe.
    if (in.readAt (0, bytes.getData(), bytes.getSize()) != (std::int64_t) in.size() || in.readAt (in.size(), &probe, 1) != 0)
    {
        bytes.reset();
        return juce::Result::fail (in.path + " could not be read completely");
    }
    return juce::Result::ok();
}

juce::Result OutsideFile::readStart (const juce::File& file, std::size_t wanted, juce::MemoryBlock& bytes)
{
    bytes.reset();
    const OutsideFile in (file);
    if (in.status().failed())
        return in.status();

    // The allocation follows wanted, not the file's size, so no limit is needed; the block is cut
    // to the count actually read afterwards.
    bytes.setSize (wanted);
    const auto got = in.readAt (0, bytes.getData(), wanted);
    if (got < 0)
    {
        bytes.reset();
        return juce::Result::fail (in.path + " could not be read");
    }
    bytes.setSize ((std::size_t) got);
    return juce::Result::ok();
}

juce::Result OutsideFile::readText (const juce::File& file, std::uint64_t maxBytes, juce::String& text)
{
    juce::MemoryBlock bytes;
    if (auto read = readAll (file, maxBytes, bytes); read.failed())
        return read;

    const auto* data = static_cast<const std::uint8_t*> (bytes.getData());
    std::size_t size = bytes.getSize();
    // The length test comes first so that a file of one or two bytes is never indexed past its
    // end. The mark still counts towards maxBytes, which was checked on the raw size.
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
    {
        data += 3;
        size -= 3;
    }

    juce::String decoded;
    if (auto check = decodeStrictUtf8 (data, size, decoded); check.failed())
        return juce::Result::fail (file.getFullPathName() + ": " + check.getErrorMessage());
    text = decoded;
    return juce::Result::ok();
}
juce::Result OutsideFile::readJson (const juce::File& file, std::uint64_t maxBytes, juce::var& value, Links links)
{
    // Opens the file itself instead of going through readAll, which always follows links, so that
    // the caller's choice reaches the open.
    const OutsideFile in (file, links);
    if (in.status().failed())
        return in.status();
    if (in.size() > maxBytes)
        return juce::Result::fail (in.path + " is larger than " + juce::String ((juce::int64) maxBytes) + " bytes");

    juce::MemoryBlock bytes ((std::size_t) in.size());
    char probe = 0;
    if (in.readAt (0, bytes.getData(), bytes.getSize()) != (std::int64_t) in.size() || in.readAt (in.size(), &probe, 1) != 0)
        return juce::Result::fail (in.path + " could not be read completely");

    const auto* data = static_cast<const std::uint8_t*> (bytes.getData());
    std::size_t size = bytes.getSize();
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
    {
        data += 3;
        size -= 3;
    }
    juce::var parsed;
    if (auto check = parseStrictJson (data, size, parsed, (std::size_t) maxBytes); check.failed())
        return juce::Result::fail (in.path + ": " + check.getErrorMessage());
    value = parsed;
    return juce::Result::ok();
}
} // namespace RezovErizo
