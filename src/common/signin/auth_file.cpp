#include "common/signin/auth_file.h"

#include "common/files/atomic_file_writer.h"
#include "common/signin/auth_file_settings.h"
#include "platform/crypto.h"
#include "platform/folders.h"
#include "platform/machine_identity.h"

#include <juce_cryptography/juce_cryptography.h>

namespace RezovErizo::Wizard
{
namespace
{
constexpr const char* authFileName = "auth.dat";

// Members of the file's JSON object, in the order they are written.
constexpr const char* accessTokenKey = "accessToken";
constexpr const char* refreshTokenKey = "refreshToken";
constexpr const char* expiryTimeKey = "expiryTime";
constexpr const char* userEmailKey = "userEmail";
constexpr const char* userNameKey = "userName";

constexpr int platformUuidBufferBytes = 128; // the identifier must fit with its terminating zero
constexpr std::size_t ivBytes = 16;

juce::MemoryBlock zeroIv()
{
    return juce::MemoryBlock (ivBytes, true);
}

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

bool readFirstFormat (const juce::File& file, StoredAuthData& record)
{
    const auto text = file.loadFileAsString().trim();
    const auto dot = text.indexOfChar ('.');

    if (dot < 0)
        return false;

    // The count before the dot sizes the decoded block: a damaged file must not make
    // it larger than the characters after the dot can hold.
    const auto countText = text.substring (0, dot);
    const auto maxDecodable = static_cast<juce::int64> (text.length() - dot - 1) * 6 / 8;

    if (countText.isEmpty() || countText.length() > 12 || ! countText.containsOnly ("0123456789")
        || countText.getLargeIntValue() > maxDecodable)
        return false;

    juce::MemoryBlock block;
    block.fromBase64Encoding (text);

    const auto keyText = firstHardwareAddressText() + authFileSalts().first + Platform::fullUserName();
    const juce::BlowFish blowfish (keyText.toRawUTF8(), static_cast<int> (keyText.getNumBytesAsUTF8()));
    blowfish.decrypt (block);

    auto size = block.getSize();
    const auto* bytes = static_cast<const char*> (block.getData());
    while (size > 0 && bytes[size - 1] == 0)
        --size;

    return parseAuthJson (juce::String::fromUTF8 (bytes, static_cast<int> (size)), record);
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
    auto object = std::make_unique<juce::DynamicObject>();
    object->setProperty (accessTokenKey, record.accessToken);
    object->setProperty (refreshTokenKey, record.refreshToken);
    object->setProperty (expiryTimeKey, record.expiryTime);
    object->setProperty (userEmailKey, record.userEmail);
    object->setProperty (userNameKey, record.userName);
    return juce::JSON::toString (juce::var (object.release()));
}

bool parseAuthJson (const juce::String& text, StoredAuthData& record)
{
    const auto parsed = juce::JSON::parse (text);

    // JUCE's arrays count as objects too; only a JSON object has a DynamicObject.
    if (parsed.getDynamicObject() == nullptr)
        return false;

    record.hasMeasurementsKnown = false;
    record.hasMeasurements = false;
    record.accessToken = parsed.getProperty (accessTokenKey, {}).toString();
    record.refreshToken = parsed.getProperty (refreshTokenKey, {}).toString();
    record.expiryTime = static_cast<juce::int64> (parsed.getProperty (expiryTimeKey, 0));
    record.userEmail = parsed.getProperty (userEmailKey, {}).toString();
    record.userName = parsed.getProperty (userNameKey, {}).toString();
    return true;
}

bool saveAuthFile (const StoredAuthData& record)
{
    const auto file = authFilePath();

    if (! AtomicFileWriter::ensurePrivateFolder (file.getParentDirectory()))
        return false;

    const auto text = authJsonText (record);
    juce::MemoryBlock ciphertext;

    if (! Platform::aesCbcEncrypt (juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8()), deriveAuthFileKey(),
                                   zeroIv(), ciphertext))
        return false;

    return AtomicFileWriter::replaceContent (file, ciphertext.getData(), ciphertext.getSize(),
                                             AtomicFileWriter::Access::ownerOnly);
}

bool loadAuthFile (StoredAuthData& record)
{
    const auto file = authFilePath();

    if (authFileExists())
    {
        juce::MemoryBlock bytes;

        if (file.loadFileAsData (bytes) && bytes.getSize() > 0)
        {
            juce::String text;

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

    removeStrayAuthFiles();
}

int removeStrayAuthFiles()
{
    return AtomicFileWriter::removeStrayTemporaryFiles (authFilePath());
}

juce::MemoryBlock deriveAuthFileKey()
{
    return Platform::sha256OfUtf8 (readPlatformUuid() + authFileSalts().current);
}

juce::String readPlatformUuid()
{
    const auto uuid = Platform::platformUuid();
    return static_cast<int> (uuid.getNumBytesAsUTF8()) < platformUuidBufferBytes ? uuid : juce::String();
}

bool decryptAuthBytes (const juce::MemoryBlock& data, const juce::MemoryBlock& key, juce::String& text)
{
    juce::MemoryBlock plain;

    if (! Platform::aesCbcDecrypt (data, key, zeroIv(), plain))
        return false;

    const auto* bytes = static_cast<const char*> (plain.getData());
    text = plain.isEmpty() || bytes[0] == 0 ? juce::String()
                                            : juce::String::fromUTF8 (bytes, static_cast<int> (plain.getSize()));
    return true;
}

juce::File sharedAppSupportFolder()
{
    return Platform::namedFolder (Platform::NamedFolder::ApplicationSupport);
}
} // namespace RezovErizo::Wizard
