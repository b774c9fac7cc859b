/*
 * Compares the processor features the program detects with the flags Linux lists in /proc/cpuinfo,
 * and checks that repeated calls return the same object.
 */
#include "platform/cpu_features.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

using RezovErizo::Platform::cpuFeatures;

namespace
{
// Returns the words of the first flags line, or an empty set if the file cannot be opened or has
// no such line.
std::set<std::string> cpuinfoFlags()
{
    std::ifstream cpuinfo ("/proc/cpuinfo");
    std::string line;
    while (std::getline (cpuinfo, line))
    {
        // Searching backwards from position 0 matches only at the start of the line, so a "vmx
        // flags" line is passed over.
        if (line.rfind ("flags", 0) == 0)
        {
            std::istringstream words (line.substr (line.find (':') + 1));
            std::set<std::string> flags;
            for (std::string word; words >> word;)
                flags.insert (word);
            return flags;
        }
    }
    return {};
}

TEST (CpuFeatures, AgreeWithWhatTheKernelReports)
{
    const auto flags = cpuinfoFlags();
    if (flags.empty())
        GTEST_SKIP() << "no flags line in /proc/cpuinfo";
    const auto& features = cpuFeatures();
    // The kernel lists a flag only when it also saves that extension's registers.
    EXPECT_EQ (features.sse2, flags.count ("sse2") == 1);
    // The set holds whole words, so "avx2" in the list does not count as "avx".
    EXPECT_EQ (features.avx, flags.count ("avx") == 1);
    EXPECT_EQ (features.fma, flags.count ("fma") == 1);
    EXPECT_EQ (features.avx2, flags.count ("avx2") == 1);
    EXPECT_EQ (features.avx512f, flags.count ("avx512f") == 1);
}

TEST (CpuFeatures, AreQueriedOnceAndStayTheSame)
{
    // Comparing addresses shows that both calls refer to one object, not to two equal ones.
    EXPECT_EQ (&cpuFeatures(), &cpuFeatures());
#if defined(__x86_64__)
    EXPECT_TRUE (cpuFeatures().sse2) << "every x86-64 processor has SSE2";
#endif
}
} // namespace
