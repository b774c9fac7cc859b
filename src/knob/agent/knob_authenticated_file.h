#pragma once

#include <juce_core/juce_core.h>

#include <string>

namespace RezovErizo
{
/** The knob helper's authenticated files: one content line, "\n", the MAC as 64
    lowercase hexadecimal digits, "\n". The MAC is HMAC-SHA-256 over the content under a
    file key derived by HKDF-SHA-256 from this computer's machine identity (read once per
    process) with a fixed salt and a per-file label, so a file copied to another
    computer or account, edited or torn fails verification. Contents hold pairing keys:
    every copy this code makes is wiped before it is freed.

    Free functions; the engine thread calls them (the identity cache has its own lock). */
enum class KnobFileLabel
{
    pairing, // pairing.dat
    hostId,  // host_id.dat
};

/** The 64-digit MAC of content, or empty when the key cannot be derived (no machine
    identity). */
std::string computeStoreMac (const std::string& content, KnobFileLabel label);

/** Writes the file through path + ".tmp" (deleted first; a tmp that cannot be deleted
    fails the write), mode 0600, synced before it is renamed over path, and the folder
    synced after. False, with path untouched, on any failure. */
bool writeAuthenticatedFile (const juce::File& path, const std::string& content, KnobFileLabel label);

struct AuthenticatedRead
{
    bool ok = false;
    std::string content;
    /** The path names an existing file that is not a folder. */
    bool present = false;

    AuthenticatedRead() = default;
    AuthenticatedRead (const AuthenticatedRead&) = delete;
    AuthenticatedRead& operator= (const AuthenticatedRead&) = delete;
    AuthenticatedRead (AuthenticatedRead&&) = default;
    ~AuthenticatedRead();
};

/** Reads and verifies a file (at most 64 KiB): ok with the content line when it holds
    exactly two non-blank lines and the second, trimmed, is the first's MAC (compared in
    constant time). */
AuthenticatedRead readAuthenticatedFile (const juce::File& path, KnobFileLabel label);

/** Forgets the machine identity read so far, so that the next MAC reads it again. For
    tests that stand in another machine. */
void forgetCachedMachineIdentity();

/** Overwrites a text's bytes with zeros (it held keys). */
void wipeText (std::string& text) noexcept;
} // namespace RezovErizo
