/*
 * Turns a sign-in record into an encrypted file and back. A save builds JSON text, gets a random
 * key from the key functions, encrypts under a fresh nonce and swaps the whole file in one
 * replacement. A load looks at the first bytes: a sealed header settles the format, otherwise
 * older decryptions are tried from newest to oldest until one yields a JSON object. The header
 * names the key's store, so it has to be read before the key can be looked up, and a save reads
 * the old file's header before replacing it.
 */
#include "common/signin/auth_file.h"

#include "common/files/atomic_file_writer.h"
#include "common/files/outside_file.h"
#include "common/signin/auth_file_key.h"
#include "common/signin/auth_file_settings.h"
#include "common/text/strict_json.h"
#include "common/text/strict_utf8.h"
#include "platform/crypto.h"
#include "platform/folders.h"
#include "platform/machine_identity.h"

#include <juce_cryptography/juce_cryptography.h>

#include <cstring>

namespace RezovErizo::Wizard
{
namespace
{
constexpr const char* authFileName = "auth.dat";
/** Far more than a record with its tokens; a larger file is not ours. */
constexpr std::uint64_t maxAuthFileBytes = std::uint64_t { 1 } << 20;

// Members of the file's JSON object, in the order they are written.
constexpr const char* accessTokenKey = "accessToken";
constexpr const char* refreshTokenKey = "refreshToken";
constexpr const char* expiryTimeKey = "expiryTime";
constexpr const char* userEmailKey = "userEmail";
constexpr const char* userNameKey = "userName";

constexpr int platformUuidBufferBytes = 128; // the identifier must fit with its terminating zero
constexpr std::size_t ivBytes = 16;

// The sealed format: magic, format version, key store, then nonce, ciphertext and tag.
constexpr char sealedMagic[] = { 'R', 'Z', 'A', 'U', 'T', 'H' };
constexpr std::uint8_t sealedVersion = 1;
constexpr std::size_t nonceBytes = 12;
constexpr std::size_t tagBytes = 16;

juce::MemoryBlock zeroIv()
{
    // The true zeroes the block. With any other IV, CBC would garble the first 16 bytes of the
    // text and the JSON parse would fail.
    return juce::MemoryBlock (ivBytes, true);
}

// The order of the parts is fixed by files already written. Unlike deriveAuthFileKey, this key
// also depends on the account's full name, so a renamed account can no longer open such a file.
juce::MemoryBlock previousFormatKey()
{
    return Platform::sha256OfUtf8 (readPlatformUuid() + authFileSalts().previous + Platform::fullUserName());
}

// The text form of the first network hardware address that is not all zero, or empty.
juce::String firstHardwareAddressText()
{
    for (const auto& address : juce::MACAddress::getAllAddresses())
        if (! address.isNull())
            return address.toString();
    return {};
}

// Six magic bytes (the array has no terminating zero), the version and the store make the 8 of
// sealedHeaderBytes; a key file's header ends in 1, 2. The same bytes begin the file and are
// authenticated by the cipher, so both uses must stay identical.
juce::MemoryBlock sealedHeader (AuthKeyStore store)
{
    juce::MemoryBlock header (sealedMagic, sizeof (sealedMagic));
    header.append (&sealedVersion, 1);
    const auto storeByte = static_cast<std::uint8_t> (store);
    header.append (&storeByte, 1);
    return header;
}

// The store that the key of the file on disk is in, when it is a sealed file.
std::optional<AuthKeyStore> storeOfCurrentFile()
{
    // A file that is missing or shorter than the header leaves too few bytes here, which
    // sealedAuthFileStore answers with none.
    juce::MemoryBlock start;
    if (juce::FileInputStream in (authFilePath()); in.openedOk())
        in.readIntoMemoryBlock (start, static_cast<ssize_t> (sealedHeaderBytes));
    return sealedAuthFileStore (start);
}

bool readSealedFormat (const juce::MemoryBlock& bytes, StoredAuthData& record)
{
    const auto store = sealedAuthFileStore (bytes);
    if (! store.has_value())
        return false;

    // A key kept from an earlier read may have been replaced since (the key file
    // removed and made anew by another program): then the store is asked again.
    for (const bool fresh : { false, true })
    {
        juce::String text;
        // A stale key fails the tag check and a missing one is null; either starts the second
        // pass. Once the bytes open, the parse result is final, since another key read could not
        // change the text.
        if (const auto key = findAuthKey (*store, fresh); key && openSealedAuthBytes (bytes, *key, text))
            return parseAuthJson (text, record);
    }
    return false;
}

bool readFirstFormat (const juce::File& file, StoredAuthData& record)
{
    juce::String text;
    if (OutsideFile::readText (file, maxAuthFileBytes, text).failed())
        return false;
    text = text.trim();
    const auto dot = text.indexOfChar ('.');

    if (dot < 0)
        return false;

    // The count before the dot sizes the decoded block: a damaged file must not make
    // it larger than the characters after the dot can hold.
    const auto countText = text.substring (0, dot);
    // Each character carries 6 bits: 11 characters after the dot hold 66 bits, so a count of 8
    // passes and 9 is refused.
    const auto maxDecodable = static_cast<juce::int64> (text.length() - dot - 1) * 6 / 8;

    // Twelve digits at most keep the count far inside 64 bits, so the comparison never sees an
    // overflowed number.
    if (countText.isEmpty() || countText.length() > 12 || ! countText.containsOnly ("0123456789")
        || countText.getLargeIntValue() > maxDecodable)
        return false;

    juce::MemoryBlock block;
    block.fromBase64Encoding (text);

    const auto keyText = firstHardwareAddressText() + authFileSalts().first + Platform::fullUserName();
    const juce::BlowFish blowfish (keyText.toRawUTF8(), static_cast<int> (keyText.getNumBytesAsUTF8()));
    blowfish.decrypt (block);

    // Drops zero bytes at the end, so "{}" followed by six zeros has size 2. The size test comes
    // first, because an empty or all-zero block would otherwise be read before its start.
    auto size = block.getSize();
    const auto* bytes = static_cast<const char*> (block.getData());
    while (size > 0 && bytes[size - 1] == 0)
        --size;

    return parseAuthJson (strictUtf8UpToZero (bytes, size), record);
}
} // namespace

juce::File authFilePath()
{
    return Platform::namedFolder (Platform::NamedFolder::UserLibrary).getChildFile (authFileName);
}

bool authFileExists()
{
    const auto file = authFilePath();
    return file.exists() && ! file.isDirectory();
}

juce::String authJsonText (const StoredAuthData& record)
{
    // The var takes over the released object and frees it by reference count; the unique_ptr must
    // not keep it as well.
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty (accessTokenKey, record.accessToken);
    object->setProperty (refreshTokenKey, record.refreshToken);
    object->setProperty (expiryTimeKey, record.expiryTime);
    object->setProperty (userEmailKey, record.userEmail);
    object->setProperty (userNameKey, record.userName);
    return juce::JSON::toString (juce::var (object.release()));
}

namespace
{
// Written as an integer; a real saturates (JUCE's conversion of one beyond the
// 64-bit range is undefined), and anything else counts as no expiry time.
juce::int64 expiryTimeOf (const juce::var& value)
{
    // The limit 9.0e18 lies below the 64-bit maximum of about 9.22e18, so 1e300 becomes 9.0e18;
    // 12.9 becomes 12, and the text "12" gives 0.
    if (value.isDouble())
        return static_cast<juce::int64> (juce::jlimit (-9.0e18, 9.0e18, static_cast<double> (value)));
    return value.isInt() || value.isInt64() ? static_cast<juce::int64> (value) : 0;
}
} // namespace

bool parseAuthJson (const juce::String& text, StoredAuthData& record)
{
    const auto parsed = parseStrictJsonOrVoid (text);

    // JUCE's arrays count as objects too; only a JSON object has a DynamicObject.
    if (parsed.getDynamicObject() == nullptr)
        return false;

    // The file holds no measurement flags, so a reused record must not carry over those of an
    // earlier load.
    record.hasMeasurementsKnown = false;
    record.hasMeasurements = false;
    record.accessToken = parsed.getProperty (accessTokenKey, {}).toString();
    record.refreshToken = parsed.getProperty (refreshTokenKey, {}).toString();
    record.expiryTime = expiryTimeOf (parsed.getProperty (expiryTimeKey, 0));
    record.userEmail = parsed.getProperty (userEmailKey, {}).toString();
    record.userName = parsed.getProperty (userNameKey, {}).toString();
    return true;
}

bool saveAuthFile (const StoredAuthData& record)
{
    const auto file = authFilePath();

    if (! AtomicFileWriter::ensurePrivateFolder (file.getParentDirectory()))
        return false;

    // Passing the current file's store makes a rewrite prefer it: a file that names the key file
    // stays with it even when a Secret Service is now offered.
    const auto key = authKeyForSaving (storeOfCurrentFile());
    // The key outlives many saves, so each needs its own nonce: GCM loses both secrecy and
    // authenticity when a nonce repeats under one key.
    juce::MemoryBlock nonce (nonceBytes);
    if (! key.has_value() || ! Platform::secureRandomBytes (nonce.getData(), nonce.getSize()))
        return false;

    const auto text = authJsonText (record);
    const auto header = sealedHeader (key->store);
    juce::MemoryBlock sealed;

    if (! Platform::aesGcmEncrypt (juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()), key->bytes, nonce,
                                   header, sealed))
        return false;

    // openSealedAuthBytes cuts the file at these same offsets: 100 bytes of JSON give 8 + 12 + 100
    // + 16 = 136 bytes.
    auto bytes = header;
    bytes.append (nonce.getData(), nonce.getSize());
    bytes.append (sealed.getData(), sealed.getSize());
    return AtomicFileWriter::replaceContent (file, bytes.getData(), bytes.getSize(), AtomicFileWriter::Access::ownerOnly);
}

bool loadAuthFile (StoredAuthData& record)
{
    const auto file = authFilePath();

    if (authFileExists())
    {
        juce::MemoryBlock bytes;

        if (OutsideFile::readAll (file, maxAuthFileBytes, bytes).wasOk() && bytes.getSize() > 0)
        {
            // A sealed header ends the search: if the key is missing or the tag fails, no older
            // format is tried.
            if (sealedAuthFileStore (bytes).has_value())
                return readSealedFormat (bytes, record);

            // The machine-bound format is rewritten sealed by the next save.
            juce::String text;

            // CBC has no tag, so a wrong key can decrypt without an error; the JSON parse is the
            // second test before a format is accepted.
            if (decryptAuthBytes (bytes, deriveAuthFileKey(), text) && parseAuthJson (text, record))
                return true;

            juce::String previousText;

            if (decryptAuthBytes (bytes, previousFormatKey(), previousText) && parseAuthJson (previousText, record))
            {
                saveAuthFile (record);
                return true;
            }
        }
    }

    // Also reached when the file could not be read above or was empty.
    if (authFileExists() && readFirstFormat (file, record))
    {
        saveAuthFile (record);
        return true;
    }

    return false;
}

void deleteAuthFile()
{
    const auto file = authFilePath();

    if (file != juce::File() && file.exists() && ! file.isDirectory())
        file.deleteFile();

    // Runs even when there was no sign-in file, as a leftover copy can exist without it. The key
    // itself stays in its store for the next sign-in.
    removeStrayAuthFiles();
}

int removeStrayAuthFiles()
{
    return AtomicFileWriter::removeStrayTemporaryFiles (authFilePath())
           + AtomicFileWriter::removeStrayTemporaryFiles (authKeyFilePath());
}

std::optional<AuthKeyStore> sealedAuthFileStore (const juce::MemoryBlock& data)
{
    // The size test guards the reads after it. Another version or an unlisted store, such as 3,
    // gives none, and loadAuthFile then goes on to the older formats.
    if (data.getSize() < sealedHeaderBytes || std::memcmp (data.getData(), sealedMagic, sizeof (sealedMagic)) != 0
        || static_cast<std::uint8_t> (data[sizeof (sealedMagic)]) != sealedVersion)
        return std::nullopt;

    const auto store = static_cast<std::uint8_t> (data[sizeof (sealedMagic) + 1]);
    if (store != static_cast<std::uint8_t> (AuthKeyStore::secretService) && store != static_cast<std::uint8_t> (AuthKeyStore::keyFile))
        return std::nullopt;
    return static_cast<AuthKeyStore> (store);
}

bool openSealedAuthBytes (const juce::MemoryBlock& data, const juce::MemoryBlock& key, juce::String& text)
{
    // At least 8 + 12 + 16 = 36 bytes are needed; with fewer than 20 the unsigned subtraction
    // below would wrap to a huge length.
    if (! sealedAuthFileStore (data).has_value() || data.getSize() < sealedHeaderBytes + nonceBytes + tagBytes)
        return false;

    const auto* bytes = static_cast<const char*> (data.getData());
    const juce::MemoryBlock header (bytes, sealedHeaderBytes);
    const juce::MemoryBlock nonce (bytes + sealedHeaderBytes, nonceBytes);
    const juce::MemoryBlock sealed (bytes + sealedHeaderBytes + nonceBytes, data.getSize() - sealedHeaderBytes - nonceBytes);
    juce::MemoryBlock plain;

    if (! Platform::aesGcmDecrypt (sealed, key, nonce, header, plain))
        return false;

    text = juce::String::fromUTF8 (static_cast<const char*> (plain.getData()), static_cast<int> (plain.getSize()));
    return true;
}

juce::MemoryBlock deriveAuthFileKey()
{
    return Platform::sha256OfUtf8 (readPlatformUuid() + authFileSalts().current);
}

juce::String readPlatformUuid()
{
    const auto uuid = Platform::platformUuid();
    // An identifier of 127 bytes is returned whole, while one of 128 counts as none rather than
    // being cut short.
    return static_cast<int> (uuid.getNumBytesAsUTF8()) < platformUuidBufferBytes ? uuid : juce::String();
}

bool decryptAuthBytes (const juce::MemoryBlock& data, const juce::MemoryBlock& key, juce::String& text)
{
    juce::MemoryBlock plain;

    if (! Platform::aesCbcDecrypt (data, key, zeroIv(), plain))
        return false;

    text = strictUtf8UpToZero (plain.getData(), plain.getSize());
    return true;
}

juce::File sharedAppSupportFolder()
{
    return Platform::namedFolder (Platform::NamedFolder::ApplicationSupport);
}
} // namespace RezovErizo::Wizard
