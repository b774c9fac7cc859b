#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

// How the calibration library tells calibration files apart: by the uuid of their recipe
// header, else by a fingerprint of their bytes; and the name an imported file gets in the
// calibrations folder. Plain functions; any thread (they read files).

namespace RezovErizo
{
/** Bytes read from each end of a file for its fingerprint. */
constexpr juce::int64 fingerprintSpanBytes = 65536;

/** MD5, as 32 lower-case hexadecimal digits, over the file's size (64-bit little
    endian), its first min(size, 65536) bytes and, when it is larger than that, its last
    65536 bytes. Empty when the file cannot be opened or read in full. */
juce::String calibrationFileFingerprint (const juce::File& file);

/** The same fingerprint of a whole file's bytes held in memory. */
juce::String calibrationBytesFingerprint (const void* data, std::size_t size);

/** The recipe header's "uuid" when it is not empty, else the fingerprint; empty when
    the file cannot be opened. */
juce::String calibrationIdentityKey (const juce::File& file);

/** "calibration_" + prefix + "_" + stamp + ".tessaly-recipe": the stamp is the local
    time formatted "%Y%m%d_%H%M%S"; the prefix the key's first 8 characters (the stamp's
    when the key is empty), less every character a file name cannot hold. */
juce::String importedCalibrationFileName (const juce::String& identityKey, juce::Time localTime);
} // namespace RezovErizo
