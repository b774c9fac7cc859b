/*
 * Runs a FolderWatcher on a real directory in a temporary home and checks which entry names it
 * reports and when it says it has stopped. The watcher's callbacks write into a WatcherLog under a
 * mutex, and the test thread waits on the log's condition variable with a time limit. The log can
 * also hold the watcher thread inside one callback, which the overflow test uses to let events
 * pile up. A callback keeps a pointer to its log, so a log has to outlive the watcher that reports
 * to it.
 */
#include "platform/folder_watcher.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using RezovErizo::Platform::FolderWatcher;

namespace
{
// Collects what a watcher reports, and lets a test wait for it.
class WatcherLog
{
public:
    FolderWatcher::ChangeCallback changes()
    {
        return [this] (const juce::String& name) {
            std::unique_lock<std::mutex> lock (mutex);
            changed.add (name);
            if (blockNext)
            {
                // Cleared before waiting, so one call of blockNextCallback holds exactly one
                // callback and the ones after it pass.
                blockNext = false;
                blocked = true;
                wake.notify_all();
                // Waiting releases the mutex, so the test thread can still read the log and call
                // unblock while the watcher thread stands here.
                wake.wait (lock, [this] { return ! blocked; });
            }
            wake.notify_all();
        };
    }

    FolderWatcher::StoppedCallback stopped()
    {
        return [this] {
            const std::lock_guard<std::mutex> lock (mutex);
            ++stoppedCount;
            stoppedOnOtherThread = std::this_thread::get_id() != ownerThread;
            wake.notify_all();
        };
    }

    // The condition is evaluated with the mutex held, so it must use its two arguments and not
    // call names() or stops(), which would lock the same mutex again. If it already holds, the
    // wait returns at once; on timeout the result is its last value.
    bool waitFor (std::function<bool (const juce::StringArray&, int)> done, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return wake.wait_for (lock, std::chrono::milliseconds (timeoutMs), [&] { return done (changed, stoppedCount); });
    }

    bool waitForName (const juce::String& name) { return waitFor ([&] (auto& names, int) { return names.contains (name); }); }

    // Has to be called before the change that is meant to be held, because the flag is read when a
    // callback arrives.
    void blockNextCallback() { const std::lock_guard<std::mutex> lock (mutex); blockNext = true; }
    bool waitUntilBlocked() { std::unique_lock<std::mutex> lock (mutex); return wake.wait_for (lock, std::chrono::seconds (5), [this] { return blocked; }); }
    void unblock() { const std::lock_guard<std::mutex> lock (mutex); blocked = false; wake.notify_all(); }

    juce::StringArray names() { const std::lock_guard<std::mutex> lock (mutex); return changed; }
    int stops() { const std::lock_guard<std::mutex> lock (mutex); return stoppedCount; }
    bool stoppedElsewhere() { const std::lock_guard<std::mutex> lock (mutex); return stoppedOnOtherThread; }

private:
    std::mutex mutex;
    std::condition_variable wake;
    juce::StringArray changed;
    int stoppedCount = 0;
    bool stoppedOnOtherThread = false;
    bool blockNext = false, blocked = false;
    // The thread that constructs the log, here the test's own, against which stopped() compares
    // its caller.
    std::thread::id ownerThread = std::this_thread::get_id();
};

class FolderWatcherTest : public ::testing::Test
{
protected:
    // The folder must exist before a test calls start(), which fails on a missing one.
    FolderWatcherTest() { folder.createDirectory(); }

    // Declared before the folder because the folder's path is computed from it during
    // construction.
    RezovErizo::Testing::TempHome home;
    juce::File folder = home.home().getChildFile ("store");
    WatcherLog log;
};
} // namespace

TEST_F (FolderWatcherTest, ReportsCreatedWrittenMovedAndDeletedEntriesByName)
{
    FolderWatcher watcher (folder, log.changes(), log.stopped());
    ASSERT_TRUE (watcher.start());
    EXPECT_TRUE (watcher.isWatching());

    // JUCE writes the text to a temporary file and renames it onto the target, so this exercises a
    // move within the folder and not a plain write.
    ASSERT_TRUE (folder.getChildFile ("written.json").replaceWithText ("{}"));
    EXPECT_TRUE (log.waitForName ("written.json")) << "moved in over the target";

    const auto outside = home.home().getChildFile ("outside.txt");
    ASSERT_TRUE (outside.replaceWithText ("x"));
    ASSERT_TRUE (outside.moveFileTo (folder.getChildFile ("moved-in.txt")));
    EXPECT_TRUE (log.waitForName ("moved-in.txt"));

    {
        // The stream's scope ends before the wait, so the file has been flushed and closed by
        // then.
        juce::FileOutputStream out (folder.getChildFile ("in-place.txt"));
        out.writeText ("abc", false, false, nullptr);
    }
    EXPECT_TRUE (log.waitFor ([] (auto& names, int) { return names.indexOf ("in-place.txt") >= 0 && names.size() >= 2; }));

    ASSERT_TRUE (folder.getChildFile ("moved-in.txt").deleteFile());
    // The log keeps duplicates, and the move has already put this name in once. Looking for the
    // name alone would succeed without the deletion, so two occurrences are required.
    EXPECT_TRUE (log.waitFor ([] (auto& names, int) {
        int seen = 0;
        for (auto& n : names)
            seen += n == "moved-in.txt" ? 1 : 0;
        return seen >= 2; // moved in, then deleted
    }));

    watcher.stop();
    EXPECT_FALSE (watcher.isWatching());
    EXPECT_EQ (log.stops(), 0) << "a requested stop is not a failure";
}

// Any process of the user can put an entry into a watched folder; a name that is not
// UTF-8 (JUCE's decoder reads past a malformed end) is reported without its name.
TEST_F (FolderWatcherTest, EntriesNamedBeyondAsciiAreReportedWithoutTheirName)
{
    FolderWatcher watcher (folder, log.changes(), log.stopped());
    ASSERT_TRUE (watcher.start());

    const auto path = folder.getFullPathName() + "/";
    // The last byte opens a two-byte UTF-8 sequence that nothing completes. The name is joined as
    // raw bytes and passed to open() directly, so no juce::String has to carry it.
    const std::string name = std::string (path.toRawUTF8()) + "snap\xd1";
    const int fd = ::open (name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE (fd, 0);
    ::close (fd);
    EXPECT_TRUE (log.waitForName (""));
    for (const auto& reported : log.names())
        EXPECT_TRUE (reported.isEmpty() || reported.containsOnly ("abcdefghijklmnopqrstuvwxyz.")) << reported;
}

TEST_F (FolderWatcherTest, StopEndsPromptlyAndNothingIsReportedAfterIt)
{
    FolderWatcher watcher (folder, log.changes(), log.stopped());
    ASSERT_TRUE (watcher.start());
    watcher.stop();
    // A repeated stop has to be harmless and must not count as a failure either.
    watcher.stop();

    const auto before = log.names().size();
    ASSERT_TRUE (folder.getChildFile ("late.txt").replaceWithText ("x"));
    // The absence of a report cannot be waited for, so a late one is given a short time to show
    // up.
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_EQ (log.names().size(), before);
    EXPECT_EQ (log.stops(), 0);
}

TEST_F (FolderWatcherTest, FolderThatCannotBeWatchedDoesNotStart)
{
    const auto plainFile = home.home().getChildFile ("plain.txt");
    ASSERT_TRUE (plainFile.replaceWithText ("x"));

    // One target does not exist and the other is a regular file; for both, start() returns false
    // and the stopped callback stays silent.
    for (const auto& target : { home.home().getChildFile ("missing"), plainFile })
    {
        FolderWatcher watcher (target, log.changes(), log.stopped());
        EXPECT_FALSE (watcher.start());
        EXPECT_FALSE (watcher.isWatching());
    }
    EXPECT_EQ (log.stops(), 0);
}

TEST_F (FolderWatcherTest, FolderDeletedOrMovedAwayStopsTheWatcherOnce)
{
    for (bool move : { false, true })
    {
        // The previous round deleted the folder, so it is made anew for the move.
        folder.createDirectory();
        // A log per round keeps the stop count from carrying over, and its place before the
        // watcher makes it outlive the watcher.
        WatcherLog localLog;
        FolderWatcher watcher (folder, localLog.changes(), localLog.stopped());
        ASSERT_TRUE (watcher.start());

        if (move)
            ASSERT_TRUE (folder.moveFileTo (home.home().getChildFile ("moved-away")));
        else
            ASSERT_TRUE (folder.deleteRecursively());

        EXPECT_TRUE (localLog.waitFor ([] (auto&, int stops) { return stops > 0; })) << (move ? "moved" : "deleted");
        // Stopping a watcher that has already ended by itself must not report a second stop.
        watcher.stop();
        EXPECT_EQ (localLog.stops(), 1);
        EXPECT_TRUE (localLog.stoppedElsewhere()) << "reported on the watcher thread";
        EXPECT_FALSE (watcher.isWatching());
    }
}

TEST_F (FolderWatcherTest, QueueOverflowIsReportedAsAChangeWithoutName)
{
    const auto limitText = juce::File ("/proc/sys/fs/inotify/max_queued_events").loadFileAsString().trim();
    // An unreadable file gives empty text and so 0, which skips the test.
    const int limit = limitText.getIntValue();
    if (limit <= 0 || limit > 70000)
        GTEST_SKIP() << "inotify queue limit " << limitText << " is too large to overflow here";

    FolderWatcher watcher (folder, log.changes(), log.stopped());
    ASSERT_TRUE (watcher.start());

    // Hold the watcher thread in its first callback while more events arrive
    // than the kernel queue can keep.
    log.blockNextCallback();
    ASSERT_TRUE (folder.getChildFile ("first").create());
    ASSERT_TRUE (log.waitUntilBlocked());

    // The held thread takes nothing from the queue meanwhile. With a limit of 16384 this creates
    // 16448 files, 64 more than the queue has places for.
    for (int i = 0; i < limit + 64; ++i)
        folder.getChildFile ("b" + juce::String (i)).create();
    log.unblock();

    // The kernel puts its overflow mark at the end of the queue, so the events before it are
    // delivered first; hence the longer limit.
    EXPECT_TRUE (log.waitFor ([] (auto& names, int) { return names.contains (juce::String()); }, 20000));
    watcher.stop();
}
