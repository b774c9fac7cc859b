#include "platform/url_opener.h"

#include "stand_in_programs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace RezovErizo::Platform
{
namespace
{
// Puts a stand-in xdg-open first on PATH.
class UrlOpenerTest : public StandInProgramsTest
{
protected:
    UrlOpenerTest() : StandInProgramsTest ("rezoverizo-opener-", true) {}

    void SetUp() override
    {
        StandInProgramsTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function, so it has to be asked
        // for here.
        if (HasFatalFailure())
            return;
        record = recordOf ("xdg-open");
        marker = folder.getChildFile ("shell-ran");
        install ("xdg-open");
    }

    void TearDown() override
    {
        setUrlOpenerForTesting ({});
        StandInProgramsTest::TearDown();
    }

    juce::StringArray recordedArguments() const { return argumentsOf ("xdg-open"); }

    juce::File record, marker;
};

TEST_F (UrlOpenerTest, PassesTheAddressAsOneArgumentWithoutAShell)
{
    // A shell would run touch at the semicolon or inside $( ) and so create the marker; ${IFS}
    // gives it a blank without one in the text.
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
    // Gives a program started by mistake time to write its record.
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
