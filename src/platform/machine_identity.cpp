/*
 * Reads the machine's identifier from a list of files and the account's names from the password
 * database, and joins the identifier with the effective user id. Both sources can be replaced
 * through settings held in one mutex-guarded object. Readers copy a setting under the lock and do
 * the file reading or lookup after releasing it. Nothing is cached, so each call sees the present
 * settings and files.
 */
#include "platform/machine_identity.h"

#include <cerrno>
#include <mutex>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace RezovErizo::Platform
{
namespace
{
juce::Array<juce::File> defaultMachineIdFiles()
{
    return { juce::File ("/etc/machine-id"), juce::File ("/var/lib/dbus/machine-id") };
}

struct Seams
{
    std::mutex mutex;
    juce::Array<juce::File> machineIdFiles = defaultMachineIdFiles();
    std::function<std::optional<AccountEntry>()> accountLookup;
};

Seams& seams()
{
    static Seams instance;
    return instance;
}

std::optional<AccountEntry> lookUpEffectiveUser()
{
    auto bufferSize = ::sysconf (_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; the loop below grows whatever size is chosen here.
    std::vector<char> buffer (static_cast<std::size_t> (bufferSize > 0 ? bufferSize : 16384));

    for (;;)
    {
        passwd entry {};
        passwd* found = nullptr;
        const auto status = ::getpwuid_r (::geteuid(), &entry, buffer.data(), buffer.size(), &found);

        // The entry did not fit. From 16384 the buffer doubles up to 1048576 bytes; ERANGE at that
        // size falls through to the failure return, so the loop ends.
        if (status == ERANGE && buffer.size() < (1u << 20))
        {
            buffer.resize (buffer.size() * 2);
            continue;
        }

        if (status != 0 || found == nullptr)
            return std::nullopt;

        // The entry's pointers lead into buffer, which dies with this call, so the texts are
        // copied out.
        return AccountEntry { juce::String::fromUTF8 (entry.pw_name != nullptr ? entry.pw_name : ""),
                              juce::String::fromUTF8 (entry.pw_gecos != nullptr ? entry.pw_gecos : "") };
    }
}

std::optional<AccountEntry> currentAccount()
{
    std::function<std::optional<AccountEntry>()> lookup;
    {
        std::lock_guard<std::mutex> guard (seams().mutex);
        // Copied so that the lookup runs without the lock and may itself call setAccountLookup
        // without a deadlock.
        lookup = seams().accountLookup;
    }
    return lookup ? lookup() : lookUpEffectiveUser();
}
} // namespace

juce::String platformUuid()
{
    juce::Array<juce::File> files;
    {
        std::lock_guard<std::mutex> guard (seams().mutex);
        files = seams().machineIdFiles;
    }

    for (const auto& file : files)
    {
        if (! file.existsAsFile())
            continue;

        // An empty file gives no lines; indexing then yields an empty string and the next file is
        // tried.
        auto firstLine = juce::StringArray::fromLines (file.loadFileAsString())[0].trim();

        if (firstLine.isNotEmpty())
            return firstLine;
    }

    return {};
}

juce::String machineIdentity()
{
    const auto uuid = platformUuid();
    return uuid.isEmpty() ? juce::String() : uuid + ":" + juce::String (static_cast<juce::uint64> (::geteuid()));
}

juce::String userName()
{
    if (auto entry = currentAccount())
        return entry->name;
    return {};
}

juce::String fullUserName()
{
    if (auto entry = currentAccount())
        return entry->gecos.upToFirstOccurrenceOf (",", false, false);
    return {};
}

void setMachineIdFiles (const juce::Array<juce::File>& files)
{
    std::lock_guard<std::mutex> guard (seams().mutex);
    seams().machineIdFiles = files.isEmpty() ? defaultMachineIdFiles() : files;
}

void setAccountLookup (std::function<std::optional<AccountEntry>()> lookup)
{
    std::lock_guard<std::mutex> guard (seams().mutex);
    seams().accountLookup = std::move (lookup);
}
} // namespace RezovErizo::Platform
