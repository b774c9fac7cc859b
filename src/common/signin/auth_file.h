#pragma once

#include "common/signin/stored_auth_data.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The sign-in file auth.dat, shared by every program that signs in.

    Current format (the only one written): the AES-256-CBC ciphertext (PKCS#7, zero
    IV, no header) of the record's JSON text, keyed by SHA-256 of the machine id and
    the current salt, so the file reads only on the machine that wrote it. Two older
    formats are read and rewritten at once in the current one: the same cipher keyed
    with the previous salt and the account's full name, and a JUCE Blowfish text
    keyed by the first network address, the first salt and the full name.

    The file and its temporary file are mode 0600 from creation, in a 0700 folder,
    and every save replaces the file through a rename (AtomicFileWriter). The functions hold no state
    and take no lock; callers serialise them. A missing, foreign or damaged file is a
    false result, never an error. */

/** ~/Library/RezovErizo/auth.dat on macOS; here the UserLibrary folder's auth.dat.
    Nothing is created. */
juce::File authFilePath();

/** True when authFilePath() names an existing entry that is not a folder. */
bool authFileExists();

/** Writes the record in the current format; true when the file was replaced. */
bool saveAuthFile (const StoredAuthData& record);

/** Reads the current, else the previous, else the first format; an older file that
    reads is rewritten in the current format (the read succeeds even when that
    write fails). */
bool loadAuthFile (StoredAuthData& record);

/** Deletes the file when it exists and is not a folder (sign-out), and the
    temporary files that saves of it left when they died mid-write. */
void deleteAuthFile();

/** Removes the temporary files of saves that died mid-write (each holds a copy of
    the tokens); saves still running in any process are left alone. Returns how
    many were removed. The authentication service calls it at start. */
int removeStrayAuthFiles();

/** The 32-byte key of the current format. */
juce::MemoryBlock deriveAuthFileKey();

/** The machine identifier the keys bind to; empty when there is none. */
juce::String readPlatformUuid();

/** AES-CBC decryption of the current and previous formats. On success `text` is the
    plain text (empty when nothing came out or it starts with a zero byte); on
    failure it is unchanged. */
bool decryptAuthBytes (const juce::MemoryBlock& data, const juce::MemoryBlock& key, juce::String& text);

/** The file's JSON text to a record; false, with the record untouched, unless the
    text is a JSON object. Missing members read as empty texts or 0. */
bool parseAuthJson (const juce::String& text, StoredAuthData& record);

/** The record's JSON text as the file holds it (the writer beside parseAuthJson). */
juce::String authJsonText (const StoredAuthData& record);

/** ~/Library/Application Support/RezovErizo on macOS; here the ApplicationSupport
    folder. Nothing is created. */
juce::File sharedAppSupportFolder();
} // namespace RezovErizo::Wizard
