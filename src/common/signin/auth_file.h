#pragma once

#include "common/signin/auth_file_key.h"
#include "common/signin/stored_auth_data.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace RezovErizo::Wizard
{
/** The sign-in file auth.dat, shared by every program that signs in.

    Sealed format (the only one written): "RZAUTH", the format version (1), the store
    of the key (AuthKeyStore: 1 the Secret Service, 2 the key file), a random 12-byte
    nonce, then the AES-256-GCM ciphertext of the record's JSON text and its 16-byte
    tag; the first eight bytes are authenticated with the text. The key is the
    user's random key of auth_file_key.h, so a changed or foreign file fails to read
    and nothing about the machine opens it.

    Earlier formats are still read. The machine-bound format that programs wrote
    until now (AES-256-CBC, PKCS#7, zero IV, no header, keyed by SHA-256 of the
    machine id and the current salt) is rewritten sealed by the next save; two older
    ones are rewritten at once: the same cipher keyed with the previous salt and the
    account's full name, and a JUCE Blowfish text keyed by the first network address,
    the first salt and the full name.

    The file and its temporary file are mode 0600 from creation, in a 0700 folder,
    and every save replaces the file through a rename (AtomicFileWriter). The
    functions hold no state besides the kept keys and take no lock but the key's;
    callers serialise them. A missing, foreign or damaged file is a false result,
    never an error. */

/** ~/Library/RezovErizo/auth.dat on macOS; here the UserLibrary folder's auth.dat.
    Nothing is created. */
juce::File authFilePath();

/** True when authFilePath() names an existing entry that is not a folder. */
bool authFileExists();

/** Writes the record in the sealed format; true when the file was replaced. */
bool saveAuthFile (const StoredAuthData& record);

/** Reads the sealed, else the machine-bound, else the previous, else the first
    format; a file in the previous or first format that reads is rewritten sealed at
    once (the read succeeds even when that write fails). */
bool loadAuthFile (StoredAuthData& record);

/** Deletes the file when it exists and is not a folder (sign-out), and the
    temporary files that saves of it left when they died mid-write. */
void deleteAuthFile();

/** Removes the temporary files of saves that died mid-write (each holds a copy of
    the tokens); saves still running in any process are left alone. Returns how
    many were removed. The authentication service calls it at start. */
int removeStrayAuthFiles();

/** The 32-byte key of the machine-bound format (read only). */
juce::MemoryBlock deriveAuthFileKey();

/** The machine identifier the keys bind to; empty when there is none. */
juce::String readPlatformUuid();

/** AES-CBC decryption of the machine-bound and previous formats. On success `text` is the
    plain text (empty when nothing came out or it starts with a zero byte); on
    failure it is unchanged. */
bool decryptAuthBytes (const juce::MemoryBlock& data, const juce::MemoryBlock& key, juce::String& text);

/** The file's JSON text to a record; false, with the record untouched, unless the
    text is a JSON object. Missing members read as empty texts or 0. */
bool parseAuthJson (const juce::String& text, StoredAuthData& record);

/** The record's JSON text as the file holds it (the writer beside parseAuthJson). */
juce::String authJsonText (const StoredAuthData& record);

inline constexpr std::size_t sealedHeaderBytes = 8;

/** The key store a sealed file names; none when the bytes are not a sealed file. */
std::optional<AuthKeyStore> sealedAuthFileStore (const juce::MemoryBlock& data);

/** Opens a sealed file's bytes with the key; false, with `text` unchanged, when the
    bytes are not sealed with that key or were changed in any way. */
bool openSealedAuthBytes (const juce::MemoryBlock& data, const juce::MemoryBlock& key, juce::String& text);

/** ~/Library/Application Support/RezovErizo on macOS; here the ApplicationSupport
    folder. Nothing is created. */
juce::File sharedAppSupportFolder();
} // namespace RezovErizo::Wizard
