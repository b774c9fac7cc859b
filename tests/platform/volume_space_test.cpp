/*
 * Compares the free space reported for a volume with what Python's statvfs gives, then checks the
 * answer for an entry that cannot be queried and the replacement used by tests.
 */
#include "platform/volume_space.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace RezovErizo::Platform
{
namespace
{
// Gives -2 when Python cannot be started and 0 when its output is no number; the caller's check
// for a value above 0 stops on both.
std::int64_t pythonFreeBytes (const juce::File& folder)
{
    juce::ChildProcess python;
    const juce::StringArray args { "/usr/bin/python3", "-c",
                                   "import os,sys; s=os.statvfs(sys.argv[1]); print(s.f_bavail*s.f_frsize)",
                                   folder.getFullPathName() };
    if (! python.start (args))
        return -2;
    const auto output = python.readAllProcessOutput();
    python.waitForProcessToFinish (60000);
    return output.trim().getLargeIntValue();
}

TEST (VolumeSpace, AgreesWithStatvfsForAFolderAndForEntriesNotCreatedYet)
{
    const auto temp = juce::File::getSpecialLocation (juce::File::tempDirectory);
    const auto reference = pythonFreeBytes (temp);
    ASSERT_GT (reference, 0);

    // Other programs write to the volume meanwhile: agreement within 256 MiB is enough to
    // show the units (blocks of f_frsize, the user's share) are right.
    constexpr std::int64_t slack = std::int64_t { 256 } << 20;
    // The second entry does not exist, nor do its parents, yet it must give the figure of the
    // volume it would be created on.
    for (const auto& entry : { temp, temp.getChildFile ("not-yet/deeper/still") })
    {
        SCOPED_TRACE (entry.getFullPathName().toStdString());
        const auto free = freeBytesOnVolume (entry);
        EXPECT_GE (free, 0);
        EXPECT_LT (std::llabs (free - reference), slack);
    }
}

TEST (VolumeSpace, AnEntryThatCannotBeQueriedIsUnknownNotFull)
{
    // 0 would mean a full volume, so unknown needs a value of its own.
    EXPECT_EQ (freeBytesOnVolume (juce::File()), -1);
}

TEST (VolumeSpace, TestsCanReplaceTheQuery)
{
    const auto folder = juce::File ("/some/where");
    setVolumeSpaceForTesting ([&] (const juce::File& asked) { return asked == folder ? 1234 : 0; });
    EXPECT_EQ (freeBytesOnVolume (folder), 1234);
    // An empty function brings the real query back, also for tests that run later in this process.
    setVolumeSpaceForTesting ({});
    EXPECT_NE (freeBytesOnVolume (juce::File::getSpecialLocation (juce::File::tempDirectory)), 1234);
}
} // namespace
} // namespace RezovErizo::Platform
