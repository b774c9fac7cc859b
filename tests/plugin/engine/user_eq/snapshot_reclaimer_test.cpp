/*
 * Tests when a retired object is freed, with read scopes standing in for the audio thread's
 * blocks. Each test hands its only owning pointer to the reclaimer and watches through a weak
 * pointer. Reclaiming is either called directly or posted to a message loop, and the last test
 * needs no message manager to exist.
 */
#include "message_loop_thread.h"
#include "plugin/engine/user_eq/snapshot_reclaimer.h"

#include <gtest/gtest.h>

#include <chrono>

#include <memory>
#include <thread>

namespace RezovErizo
{
namespace
{
/** A retired object and a way to see whether it is still alive. */
struct Watched
{
    // Declared before watch, which is initialised from it. Once a test moves it out, watch does
    // not keep the object alive.
    std::shared_ptr<const void> object = std::make_shared<int> (7);
    std::weak_ptr<const void> watch = object;
    bool alive() const { return ! watch.expired(); }
};

TEST (UserEqReclaimer, FreesAtOnceWhenNoReadIsRunning)
{
    SnapshotReclaimer reclaimer;
    Watched w;
    reclaimer.retire (std::move (w.object));
    EXPECT_EQ (reclaimer.pendingCount(), 1);
    EXPECT_EQ (reclaimer.reclaim(), 1);
    EXPECT_FALSE (w.alive());
    EXPECT_EQ (reclaimer.reclaim(), 0);

    // A null pointer is not queued.
    reclaimer.retire (nullptr);
    EXPECT_EQ (reclaimer.pendingCount(), 0);
}

TEST (UserEqReclaimer, KeepsWhatARunningReadMayHoldUntilItEnds)
{
    SnapshotReclaimer reclaimer;
    Watched w;
    {
        const SnapshotReclaimer::ReadScope read (reclaimer);
        reclaimer.retire (std::move (w.object));
        EXPECT_EQ (reclaimer.reclaim(), 0);
        // Repeated checks during the same read must not wear the protection down.
        EXPECT_EQ (reclaimer.reclaim(), 0);
        EXPECT_TRUE (w.alive());
    }
    EXPECT_EQ (reclaimer.reclaim(), 1);
    EXPECT_FALSE (w.alive());
}

TEST (UserEqReclaimer, FreesWhileBusyOnceALaterReadHasBegun)
{
    SnapshotReclaimer reclaimer;
    Watched early, late;
    auto read = std::make_unique<SnapshotReclaimer::ReadScope> (reclaimer);
    reclaimer.retire (std::move (early.object));

    // The audio thread finishes that block and starts the next one.
    read.reset();
    // The reset above has to come first: the new scope is built before the assignment would
    // destroy the old one, so the two reads would otherwise overlap.
    read = std::make_unique<SnapshotReclaimer::ReadScope> (reclaimer);
    reclaimer.retire (std::move (late.object));

    // Only the object retired during the finished first read goes; the second read began after
    // that retirement.
    EXPECT_EQ (reclaimer.reclaim(), 1);
    EXPECT_FALSE (early.alive());
    EXPECT_TRUE (late.alive()) << "retired during the read that is still running";

    read.reset();
    EXPECT_EQ (reclaimer.reclaim(), 1);
    EXPECT_FALSE (late.alive());
}

TEST (UserEqReclaimer, DestructionFreesWhatIsLeft)
{
    Watched w;
    {
        SnapshotReclaimer reclaimer;
        {
            const SnapshotReclaimer::ReadScope read (reclaimer);
            reclaimer.retire (std::move (w.object));
            // The read is still open, so this frees nothing and leaves the object to the
            // reclaimer's destructor.
            reclaimer.reclaim();
        }
        EXPECT_TRUE (w.alive());
    }
    EXPECT_FALSE (w.alive());
}

TEST (UserEqReclaimer, MessageThreadChecksAgainUntilTheReadEnds)
{
    Testing::MessageLoopThread messageLoop;
    auto reclaimer = std::make_shared<SnapshotReclaimer>();
    Watched w;
    auto read = std::make_unique<SnapshotReclaimer::ReadScope> (*reclaimer);
    reclaimer->retire (std::move (w.object));
    SnapshotReclaimer::postReclaim (reclaimer);
    // Makes sure the posted reclaim has run while the read was open, so the next check does not
    // pass merely because nothing has happened yet.
    messageLoop.drain();
    EXPECT_TRUE (w.alive());

    // No further compile or post: the timed check frees it once the read has ended.
    read.reset();
    // Polls for about two seconds at most, 200 waits of 10 ms, and stops as soon as the object is
    // gone.
    for (int check = 0; check < 200 && w.alive(); ++check)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    EXPECT_FALSE (w.alive());
    EXPECT_EQ (reclaimer->pendingCount(), 0);

    // Posted work that finds the reclaimer gone does nothing.
    SnapshotReclaimer::postReclaim (reclaimer);
    reclaimer.reset();
    messageLoop.drain();
}

TEST (UserEqReclaimer, NothingIsPostedWithoutAMessageLoop)
{
    // Holds after the previous test because its loop object deletes the manager on destruction.
    ASSERT_EQ (juce::MessageManager::getInstanceWithoutCreating(), nullptr);
    auto reclaimer = std::make_shared<SnapshotReclaimer>();
    Watched w;
    {
        const SnapshotReclaimer::ReadScope read (*reclaimer);
        reclaimer->retire (std::move (w.object));
        SnapshotReclaimer::postReclaim (reclaimer);
    }
    EXPECT_TRUE (w.alive()) << "a message that cannot be posted frees nothing";
    // The object stayed queued, so a direct call still frees it now that the read has ended.
    EXPECT_EQ (reclaimer->reclaim(), 1);
}
} // namespace
} // namespace RezovErizo
