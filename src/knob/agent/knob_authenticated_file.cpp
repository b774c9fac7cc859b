/*
 * Keeps one line of text per file with a keyed MAC under it, and hands the line back only when the
 * MAC still matches. Writing and reading both go through computeStoreMac, which derives a key from
 * the cached machine identity and the label's own info bytes, so a file written under one label
 * does not verify under the other. A write fills a temporary file, syncs it and renames it over
 * the target; a read splits the bytes into non-blank lines and recomputes the first one's MAC. The
 * only state shared between calls is the identity cache, behind its own mutex.
 */
#include "knob/agent/knob_authenticated_file.h"

#include "common/files/outside_file.h"
#include "knob/agent/knob_keyed_hash.h"
#include "platform/crypto.h"
#include "platform/machine_identity.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace RezovErizo
{
namespace
{
constexpr std::uint64_t maxFileBytes = 64 * 1024;

// The labels are kept masked, so that the program's bytes do not show them as text.
constexpr uint8_t labelMask = 0x5A;
constexpr uint8_t maskedSalt[10] = { 0x11, 0x34, 0x35, 0x38, 0x09, 0x2e, 0x35, 0x28, 0x3f, 0x6b };
constexpr uint8_t maskedPairingInfo[21] = { 0x08, 0x3f, 0x20, 0x35, 0x2c, 0x1f, 0x28, 0x33, 0x20, 0x35, 0x7a,
                                            0x2a, 0x3b, 0x33, 0x28, 0x33, 0x34, 0x3d, 0x7a, 0x2c, 0x6b };
constexpr uint8_t maskedHostInfo[20] = { 0x08, 0x3f, 0x20, 0x35, 0x2c, 0x1f, 0x28, 0x33, 0x20, 0x35,
                                         0x7a, 0x32, 0x35, 0x29, 0x2e, 0x77, 0x33, 0x3e, 0x7a, 0x6b };

// XOR with the same mask undoes itself, so one pass restores a label. The result has no
// terminating zero: callers must pass its size().
template <size_t N>
std::array<uint8_t, N> unmask (const uint8_t (&masked)[N])
{
    std::array<uint8_t, N> out {};
    for (size_t i = 0; i < N; ++i)
        out[i] = static_cast<uint8_t> (masked[i] ^ labelMask);
    return out;
}

struct IdentityCache
{
    std::mutex lock;
    // Unset means not read yet. An empty text is a finished read that found no identity; it is
    // kept too, and not tried again until forgetCachedMachineIdentity.
    std::optional<std::string> text;
};

IdentityCache& identityCache()
{
    static IdentityCache cache;
    return cache;
}

// The lock is held across the first read, so two first callers cause one read; the text is
// returned as a copy, since the cache may be reset once the lock is released.
std::string machineIdentityText()
{
    auto& cache = identityCache();
    std::lock_guard<std::mutex> hold (cache.lock);
    if (! cache.text.has_value())
        cache.text = Platform::machineIdentity().toStdString();
    return *cache.text;
}

bool isBlank (const std::string& line)
{
    return line.find_first_not_of (" \t\f\v") == std::string::npos;
}

// For "  ab ", first is 2 and the last kept position 3, so the length is 3 - 2 + 1 = 2.
std::string trimmed (const std::string& line)
{
    const auto first = line.find_first_not_of (" \t\f\v");
    if (first == std::string::npos)
        return {};
    return line.substr (first, line.find_last_not_of (" \t\f\v") - first + 1);
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. An interrupted
// call is repeated; a result of zero counts as failure, or the loop could spin without progress.
bool writeAll (int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto wrote = ::write (fd, data, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        data += wrote;
        size -= static_cast<size_t> (wrote);
    }
    return true;
}

// Best effort: the rename has already happened by now, so a folder that cannot be opened or synced
// does not turn the write into a failure.
void syncFolder (const juce::File& folder)
{
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        ::fsync (fd);
        ::close (fd);
    }
}
} // namespace

AuthenticatedRead::~AuthenticatedRead() { wipeText (content); }

void wipeText (std::string& text) noexcept
{
    // The overwrite must come before clear(), which sets the size to zero and would leave no bytes
    // to wipe.
    if (! text.empty())
        Platform::wipe (text.data(), text.size());
    text.clear();
}

void forgetCachedMachineIdentity()
{
    auto& cache = identityCache();
    std::lock_guard<std::mutex> hold (cache.lock);
    cache.text.reset();
}

std::string computeStoreMac (const std::string& content, KnobFileLabel label)
{
    const auto identity = machineIdentityText();
    // Without this, every computer that lacks an identity would derive the same key.
    if (identity.empty())
        return {};

    const auto salt = unmask (maskedSalt);
    std::array<uint8_t, 32> key {};
    bool derived = false;
    // The two info arrays differ in length (21 and 20 bytes) and so in type, which is why the
    // derivation stands once per branch.
    if (label == KnobFileLabel::pairing)
    {
        const auto info = unmask (maskedPairingInfo);
        derived = hkdfSha256 (reinterpret_cast<const uint8_t*> (identity.data()), identity.size(), salt.data(), salt.size(),
                              info.data(), info.size(), key.data(), key.size());
    }
    else
    {
        const auto info = unmask (maskedHostInfo);
        derived = hkdfSha256 (reinterpret_cast<const uint8_t*> (identity.data()), identity.size(), salt.data(), salt.size(),
                              info.data(), info.size(), key.data(), key.size());
    }
    if (! derived)
        return {};

    std::array<uint8_t, 32> mac {};
    hmacSha256 (key.data(), key.size(), reinterpret_cast<const uint8_t*> (content.data()), content.size(), mac.data());
    Platform::wipe (key.data(), key.size());

    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve (64);
    for (auto b : mac)
    {
        // High half first: 0xa7 gives digits[10] and digits[7], "a7".
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Content must be one non-blank line. With a line break inside it, or with nothing in it, the file
// would not come back as exactly two lines, and reading it would fail.
bool writeAuthenticatedFile (const juce::File& path, const std::string& content, KnobFileLabel label)
{
    // Computed before the disk is touched, so a missing identity leaves no temporary file behind.
    const auto mac = computeStoreMac (content, label);
    if (mac.empty())
        return false;

    const juce::File tmp (path.getFullPathName() + ".tmp");
    if (tmp.exists() && ! tmp.deleteFile())
        return false;

    const auto tmpPath = tmp.getFullPathName();
    // O_EXCL makes the open fail if the name has been taken again since the delete, so the bytes
    // go only into a file created here. The umask can narrow the mode given here; fchmod below
    // sets it exactly.
    const int fd = ::open (tmpPath.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;

    std::string bytes;
    // Room for everything and the two line breaks at once, so that growing the string leaves no
    // copy of the content in freed memory.
    bytes.reserve (content.size() + mac.size() + 2);
    bytes.append (content).append ("\n").append (mac).append ("\n");
    // A power cut after the rename must find the new bytes on disk, not an empty file.
    const bool written = ::fchmod (fd, 0600) == 0 && writeAll (fd, bytes.data(), bytes.size()) && ::fsync (fd) == 0;
    wipeText (bytes);
    const bool closed = ::close (fd) == 0;
    // The rename replaces the target in one step: another reader finds either the old file or the
    // complete new one.
    if (! written || ! closed || ::rename (tmpPath.toRawUTF8(), path.getFullPathName().toRawUTF8()) != 0)
    {
        tmp.deleteFile();
        return false;
    }
    syncFolder (path.getParentDirectory()); // makes the rename itself durable
    return true;
}

AuthenticatedRead readAuthenticatedFile (const juce::File& path, KnobFileLabel label)
{
    AuthenticatedRead result;
    if (path == juce::File() || ! path.exists() || path.isDirectory())
        return result;
    result.present = true;

    juce::MemoryBlock block;
    const bool read = OutsideFile::readAll (path, maxFileBytes, block).wasOk();
    std::string text (static_cast<const char*> (block.getData()), block.getSize());
    Platform::wipe (block.getData(), block.getSize());
    if (! read)
    {
        wipeText (text);
        return result;
    }

    std::vector<std::string> lines;
    size_t start = 0;
    // Runs one step past the last byte, so a final line without a line break is closed too: in
    // "ab\ncd", i = 2 ends "ab" and i = 5, the size, ends "cd".
    for (size_t i = 0; i <= text.size(); ++i)
    {
        if (i < text.size() && text[i] != '\n' && text[i] != '\r')
            continue;
        std::string line = text.substr (start, i - start);
        if (! isBlank (line))
            lines.push_back (std::move (line));
        if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    wipeText (text);

    if (lines.size() == 2)
    {
        const auto stored = trimmed (lines[1]);
        // The first line is hashed as it stands, spaces included; only the stored MAC is trimmed.
        const auto expected = computeStoreMac (lines[0], label);
        // An empty expected MAC means no key could be derived, and must not match an empty text.
        // The sizes are compared first because the comparison takes a single length for both
        // sides.
        if (! expected.empty() && expected.size() == stored.size()
            && Platform::constantTimeEqual (expected.data(), stored.data(), expected.size()))
        {
            result.ok = true;
            result.content = lines[0];
        }
    }
    for (auto& line : lines)
        wipeText (line);
    return result;
}
} // namespace RezovErizo
