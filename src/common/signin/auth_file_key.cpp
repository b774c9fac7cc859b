#include "common/signin/auth_file_key.h"

#include "common/files/atomic_file_writer.h"
#include "common/named_lock/named_file_lock.h"
#include "common/signin/auth_file.h"
#include "platform/crypto.h"
#include "platform/secret_service.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace RezovErizo::Wizard
{
namespace
{
constexpr const char* keyFileName = "auth.key";
constexpr const char* secretSchema = "com.rezoverizo.SignInKey";
constexpr const char* secretAttribute = "file";
constexpr const char* secretLabel = "RezovErizo sign-in key";
// A Secret Service that could not be asked, or refused (a prompt to unlock it was
// dismissed), is not asked again for this long: the sign-in file is read every few
// seconds, on the message thread too.
constexpr double secretServiceRestMs = 30000.0;

struct KeptKeys
{
    std::mutex mutex;
    std::optional<juce::MemoryBlock> secretService;
    std::optional<juce::MemoryBlock> keyFile;
    std::optional<double> secretServiceFailedAtMs; // juce::Time::getMillisecondCounterHiRes

    std::optional<juce::MemoryBlock>& of (AuthKeyStore store)
    {
        return store == AuthKeyStore::secretService ? secretService : keyFile;
    }
};

KeptKeys& keptKeys()
{
    static KeptKeys instance;
    return instance;
}

// The item is found by the sign-in file's path, so a second data folder of the same
// user (and every test's own) has a key of its own.
Platform::SecretItem secretItem()
{
    return { secretSchema, secretAttribute, authFilePath().getFullPathName(), secretLabel };
}

enum class Found
{
    key,
    none,       // the store holds no key: one may be made
    unusable,   // the store cannot be reached, or holds something that is no key of ours
};

Found readSecretServiceKey (juce::MemoryBlock& key)
{
    auto& kept = keptKeys();
    const auto now = juce::Time::getMillisecondCounterHiRes();
    {
        std::lock_guard<std::mutex> guard (kept.mutex);
        if (kept.secretServiceFailedAtMs && now - *kept.secretServiceFailedAtMs < secretServiceRestMs)
            return Found::unusable;
    }

    juce::String text;
    switch (Platform::lookupSecret (secretItem(), text))
    {
        case Platform::SecretLookup::absent: return Found::none;
        case Platform::SecretLookup::unavailable:
            if (Platform::sessionOffersSecretService())
            {
                std::lock_guard<std::mutex> guard (kept.mutex);
                kept.secretServiceFailedAtMs = now;
            }
            return Found::unusable;
        case Platform::SecretLookup::found: break;
    }

    juce::MemoryBlock bytes;
    bytes.loadFromHexString (text);
    if (text.length() != static_cast<int> (2 * authKeyBytes) || bytes.getSize() != authKeyBytes)
        return Found::unusable;
    key = std::move (bytes);
    return Found::key;
}

// Only a regular file of this user, exactly one key long; one that others could read
// is made owner-only again.
Found readKeyFile (juce::MemoryBlock& key)
{
    const auto path = authKeyFilePath().getFullPathName();
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Found::none : Found::unusable;

    Found found = Found::unusable;
    struct stat info {};
    juce::MemoryBlock bytes (authKeyBytes);

    if (::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::geteuid()
        && info.st_size == static_cast<off_t> (authKeyBytes)
        && ::read (fd, bytes.getData(), authKeyBytes) == static_cast<ssize_t> (authKeyBytes))
    {
        if ((info.st_mode & 077) != 0)
            ::fchmod (fd, 0600);
        key = std::move (bytes);
        found = Found::key;
    }

    ::close (fd);
    return found;
}

Found readKey (AuthKeyStore store, juce::MemoryBlock& key)
{
    return store == AuthKeyStore::secretService ? readSecretServiceKey (key) : readKeyFile (key);
}

bool writeKey (AuthKeyStore store, const juce::MemoryBlock& key)
{
    if (store == AuthKeyStore::secretService)
        return Platform::storeSecret (secretItem(), juce::String::toHexString (key.getData(), static_cast<int> (key.getSize()), 0));

    return AtomicFileWriter::ensurePrivateFolder (authKeyFilePath().getParentDirectory())
           && AtomicFileWriter::createContent (authKeyFilePath(), key.getData(), key.getSize(),
                                               AtomicFileWriter::Access::ownerOnly);
}

// The store's key, made when it holds none. The named lock keeps another program
// from making a second key at the same moment; the key is read back from the store,
// so what is kept is what every program will find.
std::optional<juce::MemoryBlock> findOrMakeKey (AuthKeyStore store)
{
    if (auto kept = findAuthKey (store, false))
        return kept;

    const NamedFileLock lock (NamedFileLock::authKeyLockName, NamedFileLock::standardWaitMs, false);
    if (! lock.isHeld())
        return std::nullopt;

    juce::MemoryBlock key;
    const auto found = readKey (store, key);

    if (found == Found::unusable)
        return std::nullopt;

    // A write that fails because another maker was first still finds that one's key.
    juce::MemoryBlock made (authKeyBytes);
    if (found == Found::none && Platform::secureRandomBytes (made.getData(), made.getSize()))
        writeKey (store, made);

    return findAuthKey (store, true);
}
} // namespace

juce::File authKeyFilePath()
{
    return authFilePath().getSiblingFile (keyFileName);
}

std::optional<juce::MemoryBlock> findAuthKey (AuthKeyStore store, bool fresh)
{
    auto& kept = keptKeys();
    {
        std::lock_guard<std::mutex> guard (kept.mutex);
        if (! fresh && kept.of (store).has_value())
            return kept.of (store);
    }

    juce::MemoryBlock key;
    if (readKey (store, key) != Found::key)
        return std::nullopt;

    std::lock_guard<std::mutex> guard (kept.mutex);
    kept.of (store) = key;
    return key;
}

std::optional<AuthKey> authKeyForSaving (std::optional<AuthKeyStore> currentFileStore)
{
    std::vector<AuthKeyStore> order;
    if (currentFileStore.has_value())
        order.push_back (*currentFileStore);
    if (Platform::sessionOffersSecretService())
        order.push_back (AuthKeyStore::secretService);
    order.push_back (AuthKeyStore::keyFile);

    for (const auto store : order)
    {
        if (store == AuthKeyStore::secretService && ! Platform::sessionOffersSecretService())
            continue;
        if (auto key = findOrMakeKey (store))
            return AuthKey { store, std::move (*key) };
    }
    return std::nullopt;
}

void forgetKeptAuthKeys()
{
    auto& kept = keptKeys();
    std::lock_guard<std::mutex> guard (kept.mutex);
    kept.secretService.reset();
    kept.keyFile.reset();
    kept.secretServiceFailedAtMs.reset();
}
} // namespace RezovErizo::Wizard
