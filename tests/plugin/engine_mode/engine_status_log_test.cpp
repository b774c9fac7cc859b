/*
 * Checks the text of an engine status line and how lines reach the log file. The formatter puts
 * the requested engine beside the one that is active, and the appender writes finished lines below
 * a folder it creates when needed. Failing to create that folder must not disturb the caller.
 */
#include "plugin/engine_mode/engine_status_log.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using RezovErizo::EngineCell;
using RezovErizo::EngineKind;

TEST (EngineStatusLogTest, FormatsTheStatusLine)
{
    EngineCell request;
    request.engine = EngineKind::hybrid;
    request.device = "00000000000000a1";
    request.q = 3;

    EXPECT_EQ (RezovErizo::formatEngineStatusLine ("", "engine_out_of_vram", request, EngineKind::gpu, { 48000, 64 }),
               " engine-status reason=engine_out_of_vram engine=hybrid active=gpu device=00000000000000a1 q=3 fs=48000 block=64\r\n");

    // Odd values are printed as they are, so a negative q or block stays visible in the log. An
    // empty reason keeps its key.
    request.engine = EngineKind::cpu;
    request.device = "cpu";
    request.q = -2;
    EXPECT_EQ (RezovErizo::formatEngineStatusLine ("T", "", request, EngineKind::cpu, { 0, -1 }),
               "T engine-status reason= engine=cpu active=cpu device=cpu q=-2 fs=0 block=-1\r\n");
    EXPECT_EQ (RezovErizo::formatEngineStatusLine ("T", "r", request, EngineKind::hybrid, { 44100, 512 }).fromFirstOccurrenceOf ("active=", false, false)
                   .upToFirstOccurrenceOf (" ", false, false),
               "hybrid");
}

// Both missing folder levels are created by the first call. A line ending in LF is stored with CR
// LF, and one that already has CR LF does not get a second CR.
TEST (EngineStatusLogTest, AppendsLinesWithCrLfAndCreatesTheFolder)
{
    const RezovErizo::Testing::TempHome home;
    const auto folder = home.home().getChildFile ("Logs/deeper");

    RezovErizo::appendEngineMissLog (folder, "first\r\n");
    RezovErizo::appendEngineMissLog (folder, "second\n");

    EXPECT_EQ (folder.getChildFile ("engine_misses.log").loadFileAsString(), "first\r\nsecond\r\n");
}

TEST (EngineStatusLogTest, AFolderThatCannotBeMadeIsIgnored)
{
    const RezovErizo::Testing::TempHome home;
    // A regular file stands where the parent folder would be, so creating the folder fails
    // whatever rights the user has.
    const auto blocker = home.home().getChildFile ("file");
    ASSERT_TRUE (blocker.replaceWithText ("x"));

    RezovErizo::appendEngineMissLog (blocker.getChildFile ("Logs"), "line\r\n");
    EXPECT_EQ (blocker.loadFileAsString(), "x");
}
