/*
 * Reads facts about the account and the machine from the C library and /proc, one independent
 * function per fact. No function keeps state between calls, and a failed read gives an empty
 * string, so callers have just emptiness to test for.
 */
#include "platform/account_facts.h"

#include <sys/utsname.h>

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace RezovErizo::Platform
{
juce::String accountHomeFolder()
{
    // getpwuid_r stores the strings that entry points to in this buffer, so it must live until
    // pw_dir has been copied into the returned string.
    std::vector<char> buffer (16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r (::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
        && found->pw_dir != nullptr && found->pw_dir[0] != 0)
        return juce::String::fromUTF8 (found->pw_dir);
    if (const char* home = ::getenv ("HOME"))
        return juce::String::fromUTF8 (home);
    return {};
}

juce::String hostName()
{
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
    // it off.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname (name, sizeof (name) - 1) != 0)
        return {};
    return juce::String::fromUTF8 (name);
}

juce::String cpuModelNameOfCpuInfo (const juce::String& cpuInfoText)
{
    for (const auto& line : juce::StringArray::fromLines (cpuInfoText))
        if (line.upToFirstOccurrenceOf (":", false, false).trim() == "model name")
            return line.fromFirstOccurrenceOf (":", false, false).trim();
    return {};
}

juce::String cpuBrandString()
{
    // /proc files report a size of 0: read them as a stream, bounded.
    juce::FileInputStream in (juce::File ("/proc/cpuinfo"));
    if (! in.openedOk())
        return {};
    juce::MemoryBlock bytes;
    in.readIntoMemoryBlock (bytes, 1 << 20);
    return cpuModelNameOfCpuInfo (bytes.toString());
}

juce::String machineArchitecture()
{
    utsname names {};
    if (::uname (&names) != 0)
        return {};
    return juce::String (names.machine);
}
} // namespace RezovErizo::Platform
