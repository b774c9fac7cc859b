#include "platform/os_version.h"

#include <gtest/gtest.h>

using RezovErizo::Platform::versionIdOfOsRelease;

TEST (OsVersion, VersionIdIsTheFieldWithoutItsQuotes)
{
    struct Case
    {
        const char* text;
        const char* version;
    };
    for (const auto& c : { Case { "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n", "12" },
                           Case { "VERSION_ID=24.04", "24.04" }, Case { "VERSION_ID='3.19'\r\n", "3.19" },
                           Case { "VERSION=\"12 (bookworm)\"\n", "" }, Case { "VERSION_ID=\"\"\n", "" },
                           Case { "VERSION_ID=1\nVERSION_ID=2\n", "2" }, Case { "XVERSION_ID=9\n", "" } })
        EXPECT_EQ (versionIdOfOsRelease (c.text), juce::String (c.version)) << c.text;
}
