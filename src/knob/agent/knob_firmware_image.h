#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace RezovErizo::KnobHost
{
/** The knob firmware the helper offers: the whole file as read, its build number, the
    first 16 bytes of the file's SHA-256 and the signing key's id. Immutable once made;
    the engine holds the current one and a transferring session its own reference. */
struct FirmwareImage
{
    std::vector<uint8_t> bytes;
    uint32_t build = 0;
    std::array<uint8_t, 16> digest {};
    uint8_t keyId = 0;
};

using Sha256Function = void (*) (const uint8_t* data, size_t length, uint8_t out[32]);
using SignatureCheck = int (*) (const uint8_t signature[64], const uint8_t publicKey[32], const uint8_t* message,
                                size_t messageLength);

/** SHA-256 of a buffer, streamed through the platform's digest in pieces. */
void sha256Digest (const uint8_t* data, size_t length, uint8_t out[32]);

/** The public key trusted under a key id (32 bytes), null for an id no knob trusts. The
    table is fixed when the helper is built: the release key, and the test key in test
    builds. */
const uint8_t* trustedFirmwareKey (uint8_t keyId) noexcept;

/** Checks a firmware file against the layout of knob_firmware_layout.h: 0 when valid
    (build, key id and the file's digest written), else 1-8 (firmwareValidationText).
    The signature is checked last, so a damaged file costs no verification. */
int validateFirmwareImage (const uint8_t* bytes, size_t size, uint32_t& build, uint8_t& keyId, Sha256Function sha256,
                           SignatureCheck verify, uint8_t digest[32]);
juce::String firmwareValidationText (int code);

/** What the helper noted of the firmware file: whether it exists (and is not a
    folder), its size and its modification time in milliseconds. */
struct FirmwareFileFacts
{
    bool present = false;
    int64_t size = 0;
    int64_t modifiedMs = 0;
    bool operator== (const FirmwareFileFacts&) const = default;
};
FirmwareFileFacts firmwareFileFacts (const juce::String& path);

/** `velko_knob_fw.qkfw` in the application bundle's Resources folder when the executable
    runs from a bundle ("/Contents/MacOS/" in its path), else next to the executable. */
juce::String firmwareImagePath();
juce::String firmwareImagePathFor (const juce::String& executable);

/** Loads and checks the file at path: facts receives what was noted before the read, the
    trace one "knob: firmware: ..." line for every outcome. Null unless the image is valid.
    The size bound is checked before anything is read, and again on the open file. */
std::shared_ptr<const FirmwareImage> loadFirmwareImageFile (const juce::String& path, FirmwareFileFacts& facts,
                                                            const std::function<void (const juce::String&)>& trace);
} // namespace RezovErizo::KnobHost
