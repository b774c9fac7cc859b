#pragma once

// The layout of the knob's firmware file `velko_knob_fw.qkfw`, shared by the helper that
// checks and sends it, the knob that installs it and the fixture script in tests/support
// (which reads these lines: keep every constant on one line of the form
// "inline constexpr <type> <name> = <value>;").
//
//   [0, imageBytes)          an ESP-IDF application image, as Espressif's tools write it:
//                            byte 0 is the image magic 0xE9; the first segment starts at
//                            0x20 with the application descriptor (esp_app_desc_t), whose
//                            magic word 0xABCD5432 (little-endian) comes first and whose
//                            version string (32 bytes, zero-terminated) is at 0x30. The
//                            version must be a release "a.b.N" (decimal parts); N is the
//                            build number the helper offers.
//   [imageBytes, +4)         the trailer magic "QKS1"
//   [imageBytes + 4]         the id of the key that signed the file
//   [imageBytes + 5, +3)     three zero bytes
//   [imageBytes + 8, +64)    an Ed25519 signature (RFC 8032) over every byte before it
//
// The offer names the file by the first 16 bytes of the SHA-256 of the whole file.

#include <cstddef>
#include <cstdint>

namespace RezovErizo::KnobHost::FirmwareLayout
{
inline constexpr uint8_t imageMagic = 0xE9;
inline constexpr size_t descriptorOffset = 0x20;
inline constexpr uint32_t descriptorMagic = 0xABCD5432;
inline constexpr size_t versionOffset = 0x30;
inline constexpr size_t versionBytes = 32;
inline constexpr size_t descriptorBytes = 256;

inline constexpr uint32_t trailerMagic = 0x31534B51; // "QKS1" as little-endian bytes
inline constexpr size_t trailerBytes = 72;
inline constexpr size_t trailerKeyIdOffset = 4;
inline constexpr size_t trailerSignatureOffset = 8;
inline constexpr size_t signatureBytes = 64;

/** The largest application image the knob's update slot takes (without the trailer). */
inline constexpr size_t appSlotBytes = 0x500000;
/** The file sizes the helper reads at all; the four bytes above a full slot and its
    trailer are read so that a slightly oversized image is named as such. */
inline constexpr size_t smallestFileBytes = 1;
inline constexpr size_t largestFileBytes = 5242956;
/** A file shorter than this cannot hold one image byte and the trailer. */
inline constexpr size_t shortestImageFileBytes = trailerBytes + 1;

/** Key ids: the release key (from the release settings) and, in test builds only, the
    test key whose private half the test fixtures make. */
inline constexpr uint8_t releaseKeyId = 1;
inline constexpr uint8_t testKeyId = 0xE7;
} // namespace RezovErizo::KnobHost::FirmwareLayout
