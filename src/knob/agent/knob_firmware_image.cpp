// The knob firmware file: where it lives, how it is read (size bounds before and after
// the open), and the checks of its layout, version and signature. No state of its own;
// the engine thread calls it.

#include "knob/agent/knob_firmware_image.h"

#include "knob/agent/knob_crypto.h"
#include "knob/agent/knob_firmware_layout.h"
#include "platform/crypto.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo::KnobHost
{
namespace
{
namespace L = FirmwareLayout;

// Built with fromUTF8 because the three bytes are one non-ASCII character, which juce::String's
// plain char constructor does not decode.
const juce::String dash = juce::String::fromUTF8 ("\xe2\x80\x94");

// Assembles the value byte by byte, so neither the alignment of the pointer nor the host's byte
// order matters: 51 4B 53 31 gives 0x31534B51. The caller makes sure four bytes are there.
uint32_t readU32 (const uint8_t* at) noexcept
{
    return uint32_t (at[0]) | uint32_t (at[1]) << 8 | uint32_t (at[2]) << 16 | uint32_t (at[3]) << 24;
}

bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }

/** The build N of a release version "a.b.N" (decimal parts of 1-9 digits, nothing after
    N but zero bytes); false for any other text. */
bool releaseBuild (const uint8_t* field, uint32_t& build) noexcept
{
    const auto* text = reinterpret_cast<const char*> (field);
    const auto length = static_cast<size_t> (std::find (text, text + L::versionBytes, '\0') - text);
    // std::find returns the end of the field when it meets no zero byte, so a version filling all
    // 32 bytes is refused.
    if (length == L::versionBytes)
        return false; // not terminated inside its field
    uint64_t parts[3] {};
    size_t part = 0, digits = 0;
    for (size_t i = 0; i < length; ++i)
    {
        const char c = text[i];
        if (isDigit (c))
        {
            // Nine digits give at most 999999999, so the narrowing to 32 bits at the end loses
            // nothing.
            if (++digits > 9)
                return false;
            parts[part] = parts[part] * 10 + uint64_t (c - '0');
        }
        else if (c == '.' && digits != 0 && part < 2)
        {
            ++part;
            digits = 0;
        }
        else
            return false;
    }
    // Catches text that stops early, such as "1.2" or "1.2.", and the empty string.
    if (part != 2 || digits == 0)
        return false;
    build = static_cast<uint32_t> (parts[2]);
    return true;
}

juce::String hex (const uint8_t* bytes, size_t size)
{
    return juce::String::toHexString (bytes, static_cast<int> (size), 0).toLowerCase();
}
} // namespace

void sha256Digest (const uint8_t* data, size_t length, uint8_t out[32])
{
    Platform::Sha256Stream stream;
    constexpr size_t piece = 64 * 1024;
    for (size_t at = 0; at < length; at += piece)
        stream.update (data + at, std::min (piece, length - at));
    const auto digest = stream.finish();
    // Cleared first, so that out is fully written even when the digest does not have 32 bytes.
    std::memset (out, 0, 32);
    if (digest.getSize() == 32)
        std::memcpy (out, digest.getData(), 32);
}

int validateFirmwareImage (const uint8_t* bytes, size_t size, uint32_t& build, uint8_t& keyId, Sha256Function sha256,
                           SignatureCheck verify, uint8_t digest[32])
{
    // Must come first: it keeps the subtraction below from wrapping and leaves at least one image
    // byte. A file of 73 bytes has imageBytes 1.
    if (bytes == nullptr || size < L::shortestImageFileBytes)
        return 1;
    const size_t imageBytes = size - L::trailerBytes;
    if (imageBytes > L::appSlotBytes)
        return 2;
    if (bytes[0] != L::imageMagic)
        return 3;
    const auto* trailer = bytes + imageBytes;
    if (readU32 (trailer) != L::trailerMagic || trailer[L::trailerKeyIdOffset + 1] != 0 || trailer[L::trailerKeyIdOffset + 2] != 0
        || trailer[L::trailerKeyIdOffset + 3] != 0)
        return 4;
    // The size test keeps the descriptor, and the version field inside it, within the image and
    // clear of the trailer: 0x20 + 256 means at least 288 image bytes.
    if (imageBytes < L::descriptorOffset + L::descriptorBytes || readU32 (bytes + L::descriptorOffset) != L::descriptorMagic)
        return 5;
    // Kept local until every check has passed, so a refused file leaves build, keyId and digest as
    // the caller set them.
    uint32_t number = 0;
    if (! releaseBuild (bytes + L::versionOffset, number))
        return 6;
    const auto id = trailer[L::trailerKeyIdOffset];
    const auto* key = trustedFirmwareKey (id);
    if (key == nullptr)
        return 7;
    // The signature covers the image and the first 8 trailer bytes, so altering the key id also
    // breaks it. It cannot cover itself: signedBytes is size minus 64.
    const size_t signedBytes = imageBytes + L::trailerSignatureOffset;
    if (verify == nullptr || verify (trailer + L::trailerSignatureOffset, key, bytes, signedBytes) != 0)
        return 8;
    // Unlike the signature, the digest spans the whole file, trailer included. A null function
    // skips it and leaves digest untouched.
    if (sha256 != nullptr)
        sha256 (bytes, size, digest);
    build = number;
    keyId = id;
    return 0;
}

juce::String firmwareValidationText (int code)
{
    // The numbers are the return values of validateFirmwareImage; change both together.
    switch (code)
    {
        case 0: return "valid";
        case 1: return "too short to be an image";
        case 2: return "larger than an app slot";
        case 3: return "not an esp-idf image (first byte is not 0xE9)";
        case 4: return "its signed trailer does not parse";
        case 5: return "no app descriptor at 0x20";
        case 6: return "its version is not a release \"a.b.N\"";
        case 7: return "it is signed under a keyid no knob trusts";
        case 8: return "its signature does not verify (a damaged or foreign file)";
        default: return "unknown";
    }
}

FirmwareFileFacts firmwareFileFacts (const juce::String& path)
{
    struct stat info {};
    if (::stat (path.toRawUTF8(), &info) != 0 || S_ISDIR (info.st_mode))
        return {};
    // Whole milliseconds: 5 s and 250000000 ns become 5250.
    return { true, static_cast<int64_t> (info.st_size),
             int64_t (info.st_mtim.tv_sec) * 1000 + int64_t (info.st_mtim.tv_nsec) / 1000000 };
}

juce::String firmwareImagePathFor (const juce::String& executable)
{
    const juce::File program (executable);
    // In a bundle, ".../Contents/MacOS/app" goes up two levels to Contents, then down into
    // Resources.
    if (executable.contains ("/Contents/MacOS/"))
        return program.getParentDirectory().getParentDirectory().getChildFile ("Resources").getChildFile ("velko_knob_fw.qkfw").getFullPathName();
    return program.getSiblingFile ("velko_knob_fw.qkfw").getFullPathName();
}

juce::String firmwareImagePath()
{
    return firmwareImagePathFor (juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName());
}

std::shared_ptr<const FirmwareImage> loadFirmwareImageFile (const juce::String& path, FirmwareFileFacts& facts,
                                                            const std::function<void (const juce::String&)>& trace)
{
    const auto say = [&] (const juce::String& line) {
        // Calling an empty std::function would throw, so a caller may pass none.
        if (trace)
            trace (line);
    };
    // Set before any return, so the caller gets the facts for a refused or absent file too.
    facts = firmwareFileFacts (path);
    if (! facts.present)
    {
        say ("knob: firmware: no image at " + path + " " + dash + " nothing will be offered");
        return nullptr;
    }
    const auto impossible = [&] (int64_t size) {
        say ("knob: firmware: " + path + " has an impossible size (" + juce::String (size) + " bytes) " + dash + " not offered");
    };
    // Only the range 1 to 5242956 passes; a 10-byte file goes on and is refused later with code 1.
    if (facts.size < int64_t (L::smallestFileBytes) || facts.size > int64_t (L::largestFileBytes))
    {
        impossible (facts.size);
        return nullptr;
    }

    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC);
    const auto couldNotRead = [&] {
        say ("knob: firmware: could not read " + path + " " + dash + " not offered");
        return nullptr;
    };
    if (fd < 0)
        return couldNotRead();
    // Closes the descriptor on every return below. It is created after the check for a failed
    // open, so it never holds a negative one.
    struct Closer
    {
        int fd;
        ~Closer() { ::close (fd); }
    } closer { fd };

    // The file may have been replaced between the stat and the open: the bound holds for
    // the file actually opened, before a buffer of its size is made.
    struct stat opened {};
    if (::fstat (fd, &opened) != 0)
        return couldNotRead();
    if (opened.st_size < off_t (L::smallestFileBytes) || opened.st_size > off_t (L::largestFileBytes))
    {
        impossible (static_cast<int64_t> (opened.st_size));
        return nullptr;
    }

    auto image = std::make_shared<FirmwareImage>();
    // Sized from the first stat, not from the open file; if the two differ, the short read or the
    // extra byte below reveals it.
    image->bytes.assign (static_cast<size_t> (facts.size), 0);
    size_t got = 0;
    while (got < image->bytes.size())
    {
        // One read may deliver less than asked, so the loop continues from got. An interrupted
        // call is retried; end of file or another error ends the loop.
        const auto n = ::read (fd, image->bytes.data() + got, image->bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t> (n);
    }
    uint8_t extra = 0;
    // The one-byte read must report end of file. With 1000 bytes noted and 1200 in the file, the
    // loop fills 1000, this read returns 1 and the file is refused.
    if (got != image->bytes.size() || ::read (fd, &extra, 1) != 0)
        return couldNotRead();

    // Compares size and modification time with those noted before the open, which also catches a
    // replacement of equal size but different time.
    if (firmwareFileFacts (path) != facts)
    {
        say ("knob: firmware: " + path + " changed while it was being read " + dash
             + " not offered; it is read again at the next evaluation");
        return nullptr;
    }

    uint8_t digest[32] {};
    const int code = validateFirmwareImage (image->bytes.data(), image->bytes.size(), image->build, image->keyId, sha256Digest,
                                            ed25519Verify, digest);
    if (code != 0)
    {
        say ("knob: firmware: " + path + " refused " + dash + " " + firmwareValidationText (code));
        return nullptr;
    }
    // Copies only the first 16 of the 32 bytes, the size of the image's digest; the trace line
    // shows the first 8.
    std::memcpy (image->digest.data(), digest, image->digest.size());
    say ("knob: firmware: offering build " + juce::String (image->build) + " (" + juce::String (facts.size) + " bytes, keyid "
         + juce::String (int (image->keyId)) + ", sha256 " + hex (digest, 8) + "...) from " + path);
    return image;
}
} // namespace RezovErizo::KnobHost
