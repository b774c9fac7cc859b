#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

namespace RezovErizo::Wizard
{
/** The key of the tokens in the sign-in file: 32 random bytes made once for the
    user, kept in the desktop session's Secret Service where the session offers one
    (Platform::lookupSecret), otherwise in a key file of its own beside the sign-in
    file, "auth.key": mode 0600, made with a name no other process can take first
    (AtomicFileWriter::createContent), and read only when it is a regular file of
    this user. Nobody who can merely read the sign-in file, or who knows the machine,
    can derive it.

    The sign-in file records which store its key is in, so that every program of the
    user looks in the same place. A key is made under the named lock
    "RezovErizo_auth_key_v1", so two programs starting together never make two.
    Keys read are kept in the process, so the Secret Service is asked once per
    process and not on every poll of the file; one that could not be asked or
    refused is left alone for 30 s. No key ever reaches a log.

    Threads: any; a process-wide mutex guards the kept keys. */
enum class AuthKeyStore : std::uint8_t
{
    secretService = 1,
    keyFile = 2,
};

struct AuthKey
{
    AuthKeyStore store = AuthKeyStore::keyFile;
    juce::MemoryBlock bytes; // 32
};

inline constexpr std::size_t authKeyBytes = 32;

/** ~/Library/RezovErizo/auth.key on macOS; here beside the sign-in file. */
juce::File authKeyFilePath();

/** The key the store holds; none when it holds none or cannot be reached. Never
    makes one. Without `fresh` a key read before in this process is used. */
std::optional<juce::MemoryBlock> findAuthKey (AuthKeyStore store, bool fresh);

/** The key a save uses, made where missing: in the store the current sign-in file
    names (when it can be reached), else in the Secret Service when the session
    offers one, else in the key file. None when no store gives or takes one. */
std::optional<AuthKey> authKeyForSaving (std::optional<AuthKeyStore> currentFileStore);

/** Forgets the keys kept in this process, and a Secret Service's refusal (a test
    stands in for another process). */
void forgetKeptAuthKeys();
} // namespace RezovErizo::Wizard
