/*
 * Asks statvfs how many bytes an unprivileged user may still write to a volume, through a query
 * that can be replaced. freeBytesOnVolume copies the replacement under queryLock and runs the
 * query after releasing it, so a slow volume does not block other callers.
 */
#include "platform/volume_space.h"

#include <sys/statvfs.h>

#include <limits>
#include <mutex>

namespace RezovErizo::Platform
{
namespace
{
std::mutex queryLock;
std::function<std::int64_t (const juce::File&)> replacement;

std::int64_t statvfsFreeBytes (const juce::File& entry)
{
    auto folder = entry;
    // Climb to the nearest entry that exists; the root always does.
    while (! folder.exists() && folder.getParentDirectory() != folder)
        folder = folder.getParentDirectory();

    struct statvfs info
    {};
    if (::statvfs (folder.getFullPathName().toRawUTF8(), &info) != 0)
        return -1;
    // f_bavail counts in units of f_frsize; f_bsize steps in when that is zero.
    const auto blockSize = static_cast<unsigned long long> (info.f_frsize != 0 ? info.f_frsize : info.f_bsize);
    const auto blocks = static_cast<unsigned long long> (info.f_bavail);
    constexpr auto largest = static_cast<unsigned long long> (std::numeric_limits<std::int64_t>::max());
    // Dividing first keeps the product from wrapping: with 4096-byte blocks, counts above
    // 2251799813685247 are reported as the largest int64.
    if (blockSize != 0 && blocks > largest / blockSize)
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t> (blocks * blockSize);
}
} // namespace

std::int64_t freeBytesOnVolume (const juce::File& entry)
{
    std::function<std::int64_t (const juce::File&)> query;
    {
        const std::lock_guard<std::mutex> hold (queryLock);
        query = replacement;
    }
    return query ? query (entry) : statvfsFreeBytes (entry);
}

void setVolumeSpaceForTesting (std::function<std::int64_t (const juce::File&)> query)
{
    const std::lock_guard<std::mutex> hold (queryLock);
    replacement = std::move (query);
}
} // namespace RezovErizo::Platform
