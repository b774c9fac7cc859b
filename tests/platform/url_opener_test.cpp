#include "platform/url_opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace RezovErizo::Platform
{
namespace
{
// Puts a stand-in xdg-open first on PATH that writes its arguments, one per line,
// into a file; restores PATH afterwards.
class UrlOpenerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("rezoverizo-opener-" + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()));
        ASSERT_TRUE (folder.createDirectory());
        record = folder.getChildFile ("arguments.txt");
        marker = folder.getChildFile ("shell-ran");

        const auto script = folder.getChildFile ("xdg-open");
        ASSERT_TRUE (script.replaceWithText ("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + record.getFullPathName()
                                             + ".part\"\nmv \"" + record.getFullPathName() + ".part\" \""
                                             + record.getFullPathName() + "\"\n",
                                             false, false, "\n"));
        ASSERT_TRUE (script.setExecutePermission (true));

        if (const char* path = std::getenv ("PATH"))
            savedPath = path;
        ::setenv ("PATH", (folder.getFullPathName() + ":" + juce::String (savedPath)).toRawUTF8(), 1);
    }

    void TearDown() override
    {
        ::setenv ("PATH", savedPath.c_str(), 1);
        setUrlOpenerForTesting ({});
        folder.deleteRecursively();
    }

    juce::StringArray recordedArguments()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        while (! record.existsAsFile() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        juce::StringArray lines;
        lines.addLines (record.loadFileAsString().trimEnd());
        return lines;
    }

    juce::File folder, record, marker;
    std::string savedPath;
};

TEST_F (UrlOpenerTest, PassesTheAddressAsOneArgumentWithoutAShell)
{
    const juce::String url = "https://rezoverizo.com/a;touch${IFS}" + marker.getFullPathName() + "$(touch "
                             + marker.getFullPathName() + ")&b=`id` 'x'";

    ASSERT_TRUE (openUrlExternally (url));
    EXPECT_EQ (recordedArguments(), juce::StringArray ("1", url));
    EXPECT_FALSE (marker.exists()) << "nothing in the address was run";
}

TEST_F (UrlOpenerTest, RefusesAddressesThatWouldReadAsOptions)
{
    EXPECT_FALSE (openUrlExternally ("--help"));
    EXPECT_FALSE (openUrlExternally (""));
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_FALSE (record.exists());
}

TEST_F (UrlOpenerTest, TestsCanRecordInsteadOfOpening)
{
    juce::StringArray opened;
    setUrlOpenerForTesting ([&opened] (const juce::String& url) {
        opened.add (url);
        return true;
    });

    EXPECT_TRUE (openUrlExternally ("mailto:support@rezoverizo.com"));
    EXPECT_EQ (opened, juce::StringArray ("mailto:support@rezoverizo.com"));
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_FALSE (record.exists()) << "the recording seam opens nothing";
}
} // namespace
} // namespace RezovErizo::Platform
