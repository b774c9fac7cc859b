/*
 * Checks the life of an EnginePrefs object: it loads the file when built, takes changes in memory
 * through setCell and setRememberLocally, and merges them into the file on write, on reload or at
 * its end. Several instances and processes share one file, so a write first reads what is there
 * now and puts only its own changes on top. A file that cannot be read blocks writing and is left
 * as it is, while the changes stay in memory. write, reload and setRememberLocally are called with
 * the object's lock held; setCell is called without it.
 */
#include "common/crash/crash_folders.h"
#include "common/named_lock/named_file_lock.h"
#include "plugin/engine_mode/engine_prefs.h"
#include "support/helper_process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <sys/stat.h>

using RezovErizo::EngineCell;
using RezovErizo::EngineCellKey;
using RezovErizo::EngineKind;
using RezovErizo::EnginePrefs;
using RezovErizo::NamedFileLock;
using RezovErizo::Testing::HelperProcess;
using RezovErizo::Testing::TempHome;

namespace
{
// Keeps a write short when another process holds the file lock, as the test with the lock holder
// waits for this to run out.
constexpr int shortLockWaitMs = 50;

// Only q is set here and not the target. setCell works out the target for the cell's rate and
// block, such as 8 ms for q 3 at 48000/128.
EngineCell gpuCell (const char* device, std::int32_t q = 0)
{
    EngineCell cell;
    cell.engine = EngineKind::gpu;
    cell.device = device;
    cell.q = q;
    return cell;
}

// A new cell is already the CPU engine on the device "cpu", the same as a stored cell that names
// just these two.
EngineCell cpuCell()
{
    return {};
}

class EnginePrefsTest : public ::testing::Test
{
protected:
    juce::File prefsFile() const { return EnginePrefs::defaultFile(); }

    // Has to come before makePrefs when a test wants the text to be loaded at the start, as the
    // constructor reads the file. Written later, the text plays the part of a change made by
    // someone else.
    void writeFile (const juce::String& text)
    {
        prefsFile().getParentDirectory().createDirectory();
        ASSERT_TRUE (prefsFile().replaceWithText (text, false, false, "\r\n"));
    }

    // Reads the file as plain JSON and not through EnginePrefs, so the tests also see members and
    // spellings that the parser skips.
    juce::var readRoot() const { return juce::JSON::parse (prefsFile().loadFileAsString()); }

    // Gives the names in the order of the file, which JUCE objects keep. The comparisons below
    // therefore check the order of members as well; anything but an object gives an empty list.
    static juce::StringArray keysOf (const juce::var& object)
    {
        juce::StringArray keys;
        if (auto* o = object.getDynamicObject())
            for (const auto& member : o->getProperties())
                keys.add (member.name.toString());
        return keys;
    }

    std::unique_ptr<EnginePrefs> makePrefs (EnginePrefs::LogSink sink = {})
    {
        return std::make_unique<EnginePrefs> (prefsFile(), std::move (sink), shortLockWaitMs);
    }

    // Takes the lock that write expects its caller to hold. It is a plain std::mutex, so a test
    // that already holds it has to call prefs.write() itself, as a second lock on the same thread
    // would never be obtained.
    static bool write (EnginePrefs& prefs)
    {
        const std::lock_guard<std::mutex> guard (prefs.getLock());
        return prefs.write();
    }

    static void reload (EnginePrefs& prefs)
    {
        const std::lock_guard<std::mutex> guard (prefs.getLock());
        prefs.reload();
    }

    TempHome home;
};
} // namespace

TEST_F (EnginePrefsTest, TheFirstChangeCreatesTheFileInItsWrittenForm)
{
    auto prefs = makePrefs();
    EXPECT_FALSE (prefs->getLastLoad().existed);
    EXPECT_TRUE (prefs->getRemember());

    auto cell = gpuCell ("00000000000000a1", 3);
    cell.deviceName = "Card";
    cell.deviceLocation = "slot:3";
    cell.hybridMode = 2;
    prefs->setCell ({ 48000, 128 }, cell);
    ASSERT_TRUE (write (*prefs));

    const auto text = prefsFile().loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n"));
    // With the CR LF pairs taken out, a line feed that is left would be one written without its
    // CR.
    EXPECT_EQ (text.replace ("\r\n", "").indexOfChar ('\n'), -1) << "every line end is CR LF";
    EXPECT_GT (juce::StringArray::fromLines (text).size(), 5) << "multi-line";
    struct stat info
    {};
    ASSERT_EQ (::stat (prefsFile().getFullPathName().toRawUTF8(), &info), 0);
    // The mask drops the file type bits and keeps the permissions together with the set-id and
    // sticky bits, so none of those may be set either.
    EXPECT_EQ (info.st_mode & 07777, 0600u) << "the user's own state";

    const auto root = readRoot();
    EXPECT_EQ (keysOf (root), (juce::StringArray { "version", "remember", "clockKeepAlive", "cells" }));
    EXPECT_EQ ((int) root["version"], 1);
    EXPECT_EQ (keysOf (root["cells"]), (juce::StringArray { "48000/128" }));

    const auto written = root["cells"]["48000/128"];
    EXPECT_EQ (keysOf (written),
               (juce::StringArray { "engine", "device", "q", "targetMs", "hybridMode", "deviceName", "deviceLocation" }));
    EXPECT_EQ (written["engine"].toString(), "gpu");
    EXPECT_EQ ((int) written["q"], 3);
    // The cell was given only q 3, and 3 * 128 * 1000 / 48000 = 8 ms was filled in when it was
    // stored.
    EXPECT_NEAR ((double) written["targetMs"], 8.0, 1e-9);

    auto other = makePrefs();
    ASSERT_TRUE (other->findCell ({ 48000, 128 }).has_value());
    EXPECT_EQ (*other->findCell ({ 48000, 128 }), *prefs->findCell ({ 48000, 128 }));
}

// The location is empty here, so the name is left out too. The parser follows the same rule and
// drops both when one of them is too long.
TEST_F (EnginePrefsTest, NamesAndLocationsAreWrittenOnlyTogether)
{
    auto prefs = makePrefs();
    auto cell = gpuCell ("00000000000000a1");
    cell.deviceName = "Card";
    prefs->setCell ({ 48000, 64 }, cell);
    ASSERT_TRUE (write (*prefs));

    EXPECT_EQ (keysOf (readRoot()["cells"]["48000/64"]), (juce::StringArray { "engine", "device", "q", "targetMs", "hybridMode" }));
}

// The change still counts in memory, so the running instance uses it. The refused write ends the
// pending state, so no flush comes due for it, but hasUnsavedChanges stays true because the file
// does not have the cell.
TEST_F (EnginePrefsTest, AFileOfANewerVersionIsNeverOverwritten)
{
    const juce::String newer = "{\"version\": 2, \"cells\": {\"48000/64\": {\"engine\": \"quantum\"}}}";
    writeFile (newer);
    const auto before = prefsFile().loadFileAsString();

    auto prefs = makePrefs();
    EXPECT_TRUE (prefs->getLastLoad().futureVersion);
    EXPECT_EQ (prefs->getLastError(), "future schema version 2");

    prefs->setCell ({ 48000, 64 }, gpuCell ("00000000000000a1"));
    EXPECT_TRUE (prefs->isWritePending());
    EXPECT_FALSE (write (*prefs));
    EXPECT_FALSE (prefs->isWritePending());
    EXPECT_TRUE (prefs->hasUnsavedChanges());
    EXPECT_TRUE (prefs->findCell ({ 48000, 64 }).has_value());
    EXPECT_EQ (prefsFile().loadFileAsString(), before);

    prefs.reset(); // the final write is refused too
    EXPECT_EQ (prefsFile().loadFileAsString(), before);
}

// A reload that succeeds lifts the block and lays the kept change over the cells of the file,
// which gives two cells. It writes nothing by itself; the next write does, with the file's own
// cell first and the new one after it.
TEST_F (EnginePrefsTest, ChangesKeptWhileBlockedAreWrittenOnceTheFileReadsAgain)
{
    writeFile ("   ");
    auto prefs = makePrefs();
    EXPECT_EQ (prefs->getLastError(), "existed but read empty");
    EXPECT_TRUE (prefs->isWriteBlocked());

    prefs->setCell ({ 44100, 256 }, cpuCell());
    EXPECT_FALSE (write (*prefs));
    EXPECT_EQ (prefsFile().loadFileAsString(), "   ");

    writeFile ("{\"version\": 1, \"cells\": {\"96000/32\": {\"engine\": \"cpu\", \"device\": \"cpu\"}}}");
    reload (*prefs);
    EXPECT_FALSE (prefs->isWriteBlocked());
    EXPECT_EQ (prefs->getCells().size(), 2u);
    EXPECT_TRUE (write (*prefs));
    EXPECT_EQ (keysOf (readRoot()["cells"]), (juce::StringArray { "96000/32", "44100/256" }));
}

// The file did not exist when the object was built, so nothing was blocked then. Only the reading
// done within write can find the newer version, and without it the other program's file would be
// lost.
TEST_F (EnginePrefsTest, AFileThatTurnsUnreadableBeforeTheWriteIsLeftAlone)
{
    auto prefs = makePrefs();
    prefs->setCell ({ 48000, 64 }, cpuCell());
    writeFile ("{\"version\": 3}");

    EXPECT_FALSE (write (*prefs));
    EXPECT_TRUE (prefs->isWriteBlocked());
    EXPECT_EQ (prefs->getLastError(), "future schema version 3");
    EXPECT_FALSE (prefs->isWritePending());
    EXPECT_EQ (prefsFile().loadFileAsString(), "{\"version\": 3}");
}

// Members that are not known, cells that cannot be read and the order of the file all survive a
// write. The keep-alive is stored only while remember is on: it goes when remember is turned off,
// and its value stays in memory.
TEST_F (EnginePrefsTest, WritingKeepsWhatItDoesNotKnowAndDropsTheFullscreenGuard)
{
    writeFile (R"({"zeta": [1, 2], "version": 1, "fullscreenGuard": true, "remember": true, "clockKeepAlive": true,)"
               R"( "cells": {"48000/64/1": {"engine": "cpu"}, "44100/512": {"engine": "cpu", "device": "cpu", "note": "x"}},)"
               R"( "alpha": "kept"})");
    auto prefs = makePrefs();
    EXPECT_TRUE (prefs->getClockKeepAlive());
    EXPECT_EQ (prefs->getLastLoad().cellsRejected, 1);

    {
        const std::lock_guard<std::mutex> guard (prefs->getLock());
        prefs->setRememberLocally (false);
    }
    prefs->setCell ({ 48000, 128 }, cpuCell());
    ASSERT_TRUE (write (*prefs));

    const auto root = readRoot();
    EXPECT_EQ (keysOf (root), (juce::StringArray { "zeta", "version", "remember", "cells", "alpha" }));
    EXPECT_FALSE ((bool) root["remember"]);
    EXPECT_EQ (root["alpha"].toString(), "kept");
    EXPECT_EQ (keysOf (root["cells"]), (juce::StringArray { "48000/64/1", "44100/512", "48000/128" }));
    EXPECT_EQ (root["cells"]["44100/512"]["note"].toString(), "x") << "a cell not changed here stays as it was";

    {
        const std::lock_guard<std::mutex> guard (prefs->getLock());
        prefs->setRememberLocally (true);
    }
    ASSERT_TRUE (write (*prefs));
    // The keep-alive now comes last, because it was removed by the write before and is added again
    // as a new member.
    EXPECT_EQ (keysOf (readRoot()), (juce::StringArray { "zeta", "version", "remember", "cells", "alpha", "clockKeepAlive" }));
}

// Both objects are built before either one writes, so the second knows nothing of the first one's
// cell. Its write has to pick that cell up from the file, and it then has both in memory too.
TEST_F (EnginePrefsTest, TwoInstancesChangingDifferentCellsKeepBoth)
{
    auto first = makePrefs();
    auto second = makePrefs();

    first->setCell ({ 48000, 64 }, gpuCell ("00000000000000a1"));
    second->setCell ({ 48000, 128 }, gpuCell ("00000000000000b2"));
    ASSERT_TRUE (write (*first));
    ASSERT_TRUE (write (*second));

    EXPECT_EQ (second->getCells().size(), 2u);
    auto reader = makePrefs();
    EXPECT_EQ (reader->findCell ({ 48000, 64 })->device, "00000000000000a1");
    EXPECT_EQ (reader->findCell ({ 48000, 128 })->device, "00000000000000b2");

    first->setCell ({ 48000, 128 }, cpuCell());
    ASSERT_TRUE (write (*first));
    // The second instance has already written its value for this cell, so it is no longer a local
    // change and the file's value takes its place.
    reload (*second);
    EXPECT_EQ (second->findCell ({ 48000, 128 })->engine, EngineKind::cpu) << "for one cell the last writer wins";
}

// The cell 48000/64 is in both places: the unsaved GPU choice stays and the CPU entry of the file
// is passed over.
TEST_F (EnginePrefsTest, AReloadKeepsLocalChangesAndTakesTheRestFromTheFile)
{
    auto prefs = makePrefs();
    prefs->setCell ({ 48000, 64 }, gpuCell ("00000000000000a1"));

    writeFile (R"({"version": 1, "remember": false, "clockKeepAlive": true, "cells": {)"
               R"("48000/64": {"engine": "cpu", "device": "cpu"}, "96000/64": {"engine": "cpu", "device": "cpu"}}})");
    reload (*prefs);

    EXPECT_FALSE (prefs->getRemember());
    EXPECT_FALSE (prefs->getClockKeepAlive()) << "the keep-alive is not taken while settings are not remembered";
    EXPECT_EQ (prefs->findCell ({ 48000, 64 })->engine, EngineKind::gpu);
    EXPECT_TRUE (prefs->findCell ({ 96000, 64 }).has_value());

    {
        const std::lock_guard<std::mutex> guard (prefs->getLock());
        // The file still says false, but the local choice outlasts the reload. With remember on,
        // the same reload now takes the keep-alive from the file.
        prefs->setRememberLocally (true);
        prefs->reload();
        EXPECT_TRUE (prefs->getRemember());
        EXPECT_TRUE (prefs->getClockKeepAlive());
    }
}

// Each of the cells is turned down for its own reason: equal to the stored one, a GPU engine on
// the CPU device, a block of zero, and q 4, which is not an option for 48000/128. Setting remember
// to the value it already has is no change either.
TEST_F (EnginePrefsTest, AnUnchangedOrInvalidCellMakesNoWrite)
{
    writeFile (R"({"version": 1, "cells": {"48000/64": {"engine": "cpu", "device": "cpu"}}})");
    auto prefs = makePrefs();

    prefs->setCell ({ 48000, 64 }, cpuCell());
    EXPECT_FALSE (prefs->isWritePending());
    prefs->setCell ({ 48000, 64 }, gpuCell ("cpu"));
    prefs->setCell ({ 48000, 0 }, cpuCell());
    prefs->setCell ({ 48000, 128 }, gpuCell ("00000000000000a1", 4));
    EXPECT_FALSE (prefs->isWritePending());
    EXPECT_FALSE (prefs->hasUnsavedChanges());

    const std::lock_guard<std::mutex> guard (prefs->getLock());
    prefs->setRememberLocally (true);
    EXPECT_FALSE (prefs->isWritePending());
}

// One block of 512 samples lasts 10.667 ms, which covers the 10 ms asked for, so q is 1.
TEST_F (EnginePrefsTest, AStoredCellIsNormalisedForItsShape)
{
    auto prefs = makePrefs();
    auto cell = gpuCell ("00000000000000a1");
    cell.targetMs = 10.0;
    prefs->setCell ({ 48000, 512 }, cell);
    EXPECT_EQ (prefs->findCell ({ 48000, 512 })->q, 1);
}

TEST_F (EnginePrefsTest, AFlushIsDueThreeHundredMsAfterTheFirstUnsavedChange)
{
    auto prefs = makePrefs();
    // With nothing pending, no time is late enough for a flush.
    EXPECT_FALSE (prefs->isFlushDue (1 << 30));

    prefs->setCell ({ 48000, 64 }, cpuCell());
    const auto since = prefs->getPendingSinceMs();
    prefs->setCell ({ 48000, 128 }, cpuCell());
    // The second change does not restart the wait. Otherwise a steady run of changes could put off
    // the write without end.
    EXPECT_EQ (prefs->getPendingSinceMs(), since);
    EXPECT_FALSE (prefs->isFlushDue (since + EnginePrefs::flushDelayMs - 1));
    EXPECT_TRUE (prefs->isFlushDue (since + EnginePrefs::flushDelayMs));

    ASSERT_TRUE (write (*prefs));
    EXPECT_FALSE (prefs->isWritePending());
    EXPECT_FALSE (prefs->isFlushDue (since + 10 * EnginePrefs::flushDelayMs));
}

// Unlike a blocked file, a lock that is not obtained leaves the write pending, so a later attempt
// can succeed without a new change. The file must not appear in between, since nothing may be
// written without the lock.
TEST_F (EnginePrefsTest, ALockHeldElsewherePostponesTheWrite)
{
    HelperProcess holder (ENGINE_PREFS_LOCK_HOLDER);
    ASSERT_EQ (holder.readLine (10000), "ready");
    ASSERT_EQ (holder.request (juce::String ("acquire ") + NamedFileLock::enginePrefsLockName + " 0 0"), "held");

    auto prefs = makePrefs();
    prefs->setCell ({ 48000, 64 }, cpuCell());
    EXPECT_FALSE (write (*prefs));
    EXPECT_EQ (prefs->getLastWriteFailure(), "the preferences lock was not obtained");
    EXPECT_TRUE (prefs->isWritePending());
    EXPECT_FALSE (prefsFile().exists());

    ASSERT_EQ (holder.request ("release"), "released");
    EXPECT_TRUE (write (*prefs));
    EXPECT_TRUE (prefsFile().existsAsFile());
    holder.send ("quit");
    holder.finish();
}

// Both names mean the same cell, and on loading the later member wins. If "048000/64" stayed
// behind the changed entry, the next load would bring the old CPU choice back.
TEST_F (EnginePrefsTest, AnotherSpellingOfAChangedCellIsReplaced)
{
    writeFile (R"({"version": 1, "cells": {"48000/64": {"engine": "cpu", "device": "cpu"},)"
               R"( "048000/64": {"engine": "cpu", "device": "cpu"}}})");
    auto prefs = makePrefs();
    prefs->setCell ({ 48000, 64 }, gpuCell ("00000000000000a1"));
    ASSERT_TRUE (write (*prefs));

    EXPECT_EQ (keysOf (readRoot()["cells"]), (juce::StringArray { "48000/64" }));
    EXPECT_EQ (makePrefs()->findCell ({ 48000, 64 })->engine, EngineKind::gpu);
}

// There is no call to write here: a choice made just before the object goes must not wait for a
// flush that never comes.
TEST_F (EnginePrefsTest, TheDestructorWritesWhatIsPending)
{
    auto prefs = makePrefs();
    prefs->setCell ({ 48000, 64 }, gpuCell ("00000000000000a1"));
    prefs.reset();
    EXPECT_EQ (makePrefs()->findCell ({ 48000, 64 })->device, "00000000000000a1");
}

TEST_F (EnginePrefsTest, AFailedFinalWriteIsLoggedAndTheProcessGoesOn)
{
    // A file where the folder should be: the preferences cannot be written at all.
    const auto blocker = home.home().getChildFile ("not-a-folder");
    ASSERT_TRUE (blocker.replaceWithText ("x"));
    const auto unwritable = blocker.getChildFile (EnginePrefs::fileName);

    // Declared outside the block because the sink adds to it from the destructor of prefs.
    std::vector<juce::String> logged;
    {
        EnginePrefs prefs (unwritable, [&] (const juce::String& line) { logged.push_back (line); }, shortLockWaitMs);
        prefs.setCell ({ 48000, 64 }, cpuCell());
        // The guard is declared after prefs and so is released before prefs is destroyed. In the
        // other order the object would go while its lock is still held.
        const std::lock_guard<std::mutex> guard (prefs.getLock());
        EXPECT_FALSE (prefs.write());
        EXPECT_EQ (prefs.getLastWriteFailure(), "the file could not be replaced");
        EXPECT_TRUE (prefs.hasUnsavedChanges());
        EXPECT_TRUE (prefs.isWritePending());
    }
    // Two writes failed, the one above and the one in the destructor, but there is a single line.
    // The first failure is only reported through the return value and getLastWriteFailure.
    ASSERT_EQ (logged.size(), 1u);
    EXPECT_TRUE (logged[0].contains (" engine-prefs write failed: the file could not be replaced")) << logged[0];
    EXPECT_TRUE (logged[0].endsWith ("\r\n"));

    {
        EnginePrefs prefs (unwritable);
        prefs.setCell ({ 48000, 64 }, cpuCell());
    }
    const auto log = RezovErizo::crashLogsFolder().getChildFile ("engine_misses.log");
    EXPECT_TRUE (log.loadFileAsString().contains ("engine-prefs write failed")) << "the default sink logs to the engine log";

    // A sink that throws is contained as well.
    {
        // The sink is called from a destructor, and an exception that left it would end the
        // process through std::terminate. Reaching the line after this block is the check.
        EnginePrefs prefs (unwritable, [] (const juce::String&) { throw std::runtime_error ("log full"); }, shortLockWaitMs);
        prefs.setCell ({ 48000, 64 }, cpuCell());
    }
    SUCCEED();
}

// Building and destroying an object without a change must not create the file.
TEST_F (EnginePrefsTest, NothingIsLoggedWhenNothingWasPending)
{
    std::vector<juce::String> logged;
    {
        EnginePrefs prefs (prefsFile(), [&] (const juce::String& line) { logged.push_back (line); }, shortLockWaitMs);
    }
    EXPECT_TRUE (logged.empty());
    EXPECT_FALSE (prefsFile().exists());
}

// Each process writes after each cell, so up to 50 writes can interleave on one file. If one
// process wrote its own cells without merging, or read before it had the lock, cells of the other
// would be missing from the count at the end.
TEST_F (EnginePrefsTest, TwoProcessesWritingDifferentCellsKeepAll)
{
    constexpr int cellsEach = 25;
    HelperProcess first (ENGINE_PREFS_PEER);
    HelperProcess second (ENGINE_PREFS_PEER);
    ASSERT_EQ (first.readLine (10000), "ready");
    ASSERT_EQ (second.readLine (10000), "ready");

    // Both commands go out before either answer is read, so that the two processes work at the
    // same time. The answer "done 0" also means that neither gave up waiting for the lock.
    ASSERT_TRUE (first.send ("cells 44100 " + juce::String (cellsEach)));
    ASSERT_TRUE (second.send ("cells 48000 " + juce::String (cellsEach)));
    EXPECT_EQ (first.readLine (60000), "done 0");
    EXPECT_EQ (second.readLine (60000), "done 0");
    first.send ("quit");
    second.send ("quit");
    EXPECT_EQ (first.finish(), 0) << first.errorOutput();
    EXPECT_EQ (second.finish(), 0) << second.errorOutput();

    const auto read = EnginePrefs::parse (prefsFile());
    ASSERT_FALSE (read.status.failed) << read.error;
    EXPECT_EQ (read.values.cells.size(), (size_t) (2 * cellsEach));
    for (int block = 1; block <= cellsEach; ++block)
    {
        EXPECT_EQ (read.values.cells.count ({ 44100, block }), 1u) << block;
        EXPECT_EQ (read.values.cells.count ({ 48000, block }), 1u) << block;
    }
}
