/*
 * Derives the key that tells calibration files apart and builds a file name from such a key. The
 * uuid in the header wins; without one, size, head and tail go through a single hashing helper,
 * whether they come from disk or memory, so both routes agree for the same bytes.
 */
#include "plugin/cloud/calibration_file_identity.h"

#include "common/files/outside_file.h"
#include "plugin/calibration/recipe_header.h"

#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>

namespace RezovErizo
{
namespace
{
constexpr int prefixLength = 8;

juce::String fingerprintOf (std::uint64_t size, const void* head, std::size_t headSize, const void* tail, std::size_t tailSize)
{
    // The size goes in first, so files with equal ends but different lengths hash different
    // messages.
    juce::MemoryBlock message;
    const auto sizeBytes = juce::ByteOrder::swapIfBigEndian (static_cast<juce::uint64> (size));
    message.append (&sizeBytes, sizeof (sizeBytes));
    message.append (head, headSize);
    if (tailSize > 0)
        message.append (tail, tailSize);
    return juce::MD5 (message).toHexString();
}

/** Reads count bytes at offset; false when fewer arrive. */
bool readRange (const OutsideFile& file, std::uint64_t offset, std::size_t count, juce::MemoryBlock& into)
{
    // A short read counts as failure, so a file cut while it is read gives no fingerprint instead
    // of one over partial bytes.
    into.setSize (count);
    return file.readAt (offset, into.getData(), count) == static_cast<std::int64_t> (count);
}
} // namespace

juce::String calibrationFileFingerprint (const juce::File& file)
{
    const OutsideFile in (file);
    if (in.status().failed())
        return {};

    const auto size = in.size();
    const auto span = static_cast<std::uint64_t> (fingerprintSpanBytes);
    juce::MemoryBlock head, tail;
    if (! readRange (in, 0, static_cast<std::size_t> (std::min (size, span)), head))
        return {};
    // With 100000 bytes the head is 0 to 65535 and the tail starts at 34464, so the two overlap.
    // At exactly 65536 bytes there is no tail, and the empty block adds nothing.
    if (size > span && ! readRange (in, size - span, static_cast<std::size_t> (span), tail))
        return {};
    return fingerprintOf (size, head.getData(), head.getSize(), tail.getData(), tail.getSize());
}

juce::String calibrationBytesFingerprint (const void* data, std::size_t size)
{
    const auto span = static_cast<std::size_t> (fingerprintSpanBytes);
    const auto* bytes = static_cast<const char*> (data);
    // This must choose the tail as the file version does, or the same bytes would get two
    // fingerprints.
    const auto tailSize = size > span ? span : 0;
    return fingerprintOf (size, bytes, std::min (size, span), bytes + (size - tailSize), tailSize);
}

juce::String calibrationIdentityKey (const juce::File& file)
{
    const auto uuid = readCalibrationFileUuid (file);
    return uuid.isNotEmpty() ? uuid : calibrationFileFingerprint (file);
}

juce::String importedCalibrationFileName (const juce::String& key, juce::Time localTime)
{
    const auto stamp = localTime.formatted ("%Y%m%d_%H%M%S");
    // The key is cut before it is cleaned, so the prefix can end up shorter than 8 characters. For
    // an empty key it is the date part of the stamp.
    const auto prefix = juce::File::createLegalFileName ((key.isNotEmpty() ? key : stamp).substring (0, prefixLength));
    return "calibration_" + prefix + "_" + stamp + ".tessaly-recipe";
}
} // namespace RezovErizo
