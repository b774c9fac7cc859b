#include "common/text/strict_utf8.h"
#include "platform/os_version.h"
#include "wizard/calibration_jobs/upload_metadata.h"

#include <unistd.h>

namespace RezovErizo::Wizard
{
namespace
{
/** Whether byte b starts a UTF-8 sequence (is not a continuation byte). */
bool startsCharacter (unsigned char b) noexcept
{
    return (b & 0xc0) != 0x80;
}
} // namespace

juce::String cpuModelFromCpuInfo (const juce::MemoryBlock& cpuInfo, int maxBytes)
{
    const auto* bytes = static_cast<const char*> (cpuInfo.getData());
    const auto size = cpuInfo.getSize();
    size_t lineStart = 0;
    while (lineStart < size)
    {
        size_t lineEnd = lineStart;
        while (lineEnd < size && bytes[lineEnd] != '\n')
            ++lineEnd;

        const std::string_view line (bytes + lineStart, lineEnd - lineStart);
        if (line.rfind ("model name", 0) == 0)
        {
            const auto colon = line.find (':');
            if (colon == std::string_view::npos)
                return {};
            auto value = line.substr (colon + 1);
            while (! value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix (1);
            while (! value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
                value.remove_suffix (1);
            // The name is cut as into a 64-byte buffer, but never inside a character.
            auto length = juce::jmin (value.size(), (size_t) juce::jmax (0, maxBytes));
            if (length < value.size())
                while (length > 0 && ! startsCharacter ((unsigned char) value[length]))
                    --length;
            return strictUtf8OrEmpty (value.data(), length);
        }
        lineStart = lineEnd + 1;
    }
    return {};
}

SystemFacts readSystemFacts()
{
    SystemFacts facts;
    facts.osVersion = Platform::operatingSystemVersion();

    // cpuinfo is a few kB per core; a bound keeps a strange one from costing much.
    juce::MemoryBlock cpuInfo;
    if (juce::FileInputStream in (juce::File ("/proc/cpuinfo")); in.openedOk())
        in.readIntoMemoryBlock (cpuInfo, 4 * 1024 * 1024);
    facts.cpu = cpuModelFromCpuInfo (cpuInfo);

    const auto pages = sysconf (_SC_PHYS_PAGES);
    const auto pageSize = sysconf (_SC_PAGESIZE);
    facts.ramBytes = (pages > 0 && pageSize > 0) ? (std::int64_t) pages * (std::int64_t) pageSize : 0;
    return facts;
}
} // namespace RezovErizo::Wizard
