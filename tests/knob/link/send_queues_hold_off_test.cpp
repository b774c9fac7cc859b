// The per-link send queues with a device write the test can stall, and the hold-off list.
#include "knob/link/knob_hold_off_list.h"
#include "knob/link/knob_send_queues.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace RezovErizo;

namespace
{
/** A device write that blocks while the gate is shut and records what it wrote. */
struct StallingDevice
{
    // Guards the fields below; the test thread and the sender calling write share them.
    std::mutex mutex;
    std::condition_variable changed;
    bool gateOpen = false;
    int inside = 0;
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> written;

    // Counts itself in and notifies before it blocks, so a test can wait until a sender is inside
    // the write. The bytes are copied because only a pointer and a length come in.
    bool write (uint16_t link, const uint8_t* data, size_t length)
    {
        std::unique_lock lock (mutex);
        ++inside;
        changed.notify_all();
        // Waiting releases the mutex, which lets waitFor and open take it while a write is stuck
        // here.
        changed.wait (lock, [this] { return gateOpen; });
        written.emplace_back (link, std::vector<uint8_t> (data, data + length));
        --inside;
        changed.notify_all();
        return true;
    }
    // The condition runs with the mutex held, so it must not lock it again. After 20 seconds the
    // result is false, which turns a hang into a failed assertion.
    bool waitFor (const std::function<bool()>& condition)
    {
        std::unique_lock lock (mutex);
        return changed.wait_for (lock, std::chrono::seconds (20), condition);
    }
    // The gate is not shut again: the stuck write and those after it pass straight through.
    void open()
    {
        std::lock_guard lock (mutex);
        gateOpen = true;
        changed.notify_all();
    }
};

// The first byte tells frames apart when they are read back. A length of 0 is not allowed, since
// bytes[0] is written regardless.
std::vector<uint8_t> frame (uint8_t first, size_t length = 5)
{
    std::vector<uint8_t> bytes (length, 0xAA);
    bytes[0] = first;
    return bytes;
}
} // namespace

TEST (KnobSendQueues, AFullQueueDropsOnUsbAndMarksTheLinkOnceOnACloseOnFullCarrier)
{
    for (const bool closeOnFull : { false, true })
    {
        SCOPED_TRACE (closeOnFull ? "close on full" : "drop on full");
        StallingDevice device;
        KnobSendQueues queues (closeOnFull, 22, [&device] (uint16_t l, const uint8_t* d, size_t n) { return device.write (l, d, n); });
        ASSERT_TRUE (queues.openLink (7));
        auto first = frame (0);
        ASSERT_TRUE (queues.push (7, first.data(), first.size()));
        // Without this wait frame 0 might still occupy one of the 22 places, and the push of frame
        // 22 below would be refused.
        ASSERT_TRUE (device.waitFor ([&device] { return device.inside == 1; })); // the sender is stuck in the write
        for (uint8_t i = 1; i <= 22; ++i)
        {
            auto f = frame (i);
            ASSERT_TRUE (queues.push (7, f.data(), f.size())) << int (i);
        }
        auto extra = frame (99);
        EXPECT_FALSE (queues.push (7, extra.data(), extra.size()));
        EXPECT_EQ (queues.fullCount(), 1u);
        EXPECT_FALSE (queues.push (7, extra.data(), extra.size()));
        EXPECT_EQ (queues.fullCount(), closeOnFull ? 1u : 2u); // a closing link's pushes are not counted

        std::vector<uint16_t> toClose;
        queues.takeLinksToClose (toClose);
        EXPECT_EQ (toClose, closeOnFull ? std::vector<uint16_t> { 7 } : std::vector<uint16_t> {});
        // Emptied so that the 7 from the first call cannot pass for a second report; a marked link
        // is handed over once.
        toClose.clear();
        queues.takeLinksToClose (toClose);
        EXPECT_TRUE (toClose.empty());

        device.open();
        // One frame stuck in the write plus 22 queued make 23. The refused frames, whose first
        // byte is 99, must not turn up among them.
        ASSERT_TRUE (device.waitFor ([&device] { return device.written.size() == 23; }));
        for (size_t i = 0; i < 23; ++i)
            EXPECT_EQ (device.written[i].second[0], i) << "frames of one link go out in order";
        // On USB the link stays up and takes frames again; the closing link takes none.
        EXPECT_EQ (queues.push (7, extra.data(), extra.size()), ! closeOnFull);
        queues.stopAll();
    }
}

TEST (KnobSendQueues, RefusesEmptyOversizedAndUnknownLinkPushesWithoutCounting)
{
    KnobSendQueues queues (false, 22, [] (uint16_t, const uint8_t*, size_t) { return true; });
    ASSERT_TRUE (queues.openLink (3));
    // 63 bytes is the longest frame a push takes, so 64 is the first length refused.
    auto big = frame (1, 64);
    auto ok = frame (1, 63);
    EXPECT_FALSE (queues.push (3, big.data(), 0));
    EXPECT_FALSE (queues.push (3, big.data(), 64));
    EXPECT_FALSE (queues.push (4, ok.data(), ok.size()));
    EXPECT_TRUE (queues.push (3, ok.data(), ok.size()));
    EXPECT_EQ (queues.fullCount(), 0u);
    queues.closeLink (3);
    EXPECT_FALSE (queues.push (3, ok.data(), ok.size()));
}

TEST (KnobSendQueues, AStalledLinkDoesNotHoldUpAnotherAndClosingItDropsItsFrames)
{
    // Declared before the queues, so these outlive them: the write callback uses them by reference
    // from a sender.
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    bool stuck = false;
    std::vector<uint16_t> written;
    KnobSendQueues queues (true, 22, [&] (uint16_t link, const uint8_t*, size_t) {
        std::unique_lock lock (mutex);
        // Only link 1 blocks; a write for link 2 runs through while link 1 waits, because the wait
        // gives up the mutex.
        if (link == 1)
        {
            stuck = true;
            changed.notify_all();
            changed.wait (lock, [&] { return release; });
        }
        written.push_back (link);
        changed.notify_all();
        return true;
    });
    ASSERT_TRUE (queues.openLink (1));
    ASSERT_TRUE (queues.openLink (2));
    ASSERT_TRUE (queues.openLink (2)); // already open
    auto f = frame (1);
    ASSERT_TRUE (queues.push (1, f.data(), f.size()));
    ASSERT_TRUE (queues.push (1, f.data(), f.size()));
    {
        std::unique_lock lock (mutex);
        // The first frame has to be inside the write before link 1 is closed; if it were still
        // queued, closing would drop it too and no 1 would be recorded.
        ASSERT_TRUE (changed.wait_for (lock, std::chrono::seconds (20), [&] { return stuck; }));
    }
    ASSERT_TRUE (queues.push (2, f.data(), f.size()));
    {
        std::unique_lock lock (mutex);
        // Nothing has released link 1 yet, so a single entry here must come from link 2.
        ASSERT_TRUE (changed.wait_for (lock, std::chrono::seconds (20), [&] { return written.size() == 1; }));
        EXPECT_EQ (written[0], 2);
    }
    queues.closeLink (1); // its second frame is dropped; the stuck write finishes on its own
    {
        std::lock_guard lock (mutex);
        release = true;
        changed.notify_all();
    }
    // The list is read without the lock next, so this relies on stopAll returning only after the
    // released write has recorded its 1.
    queues.stopAll();
    EXPECT_EQ (written, (std::vector<uint16_t> { 2, 1 }));
}

TEST (KnobHoldOffList, KindTwoRecordsFollowTheCurveAndKindZeroOnlyClearsAnEntry)
{
    KnobHoldOffList list;
    // Each wait doubles from 750 up to 12000; the next is capped at 22500 instead of 24000 and
    // stays there.
    const int64_t expected[] = { 750, 1500, 3000, 6000, 12000, 22500, 22500 };
    int64_t now = 10000;
    for (int64_t wait : expected)
    {
        list.record ("k", 2, now);
        ASSERT_NE (list.find ("k"), nullptr);
        EXPECT_EQ (list.find ("k")->until - now, wait);
        // The end is exclusive: with a wait of 750 from 10000 the key is held at 10749 and free at
        // 10750.
        EXPECT_TRUE (list.holds ("k", now + wait - 1));
        EXPECT_FALSE (list.holds ("k", now + wait));
        // The next record lands exactly when the hold has run out, which shows that expiry alone
        // does not restart the curve.
        now += wait;
    }

    list.record ("other", 0, now);
    EXPECT_EQ (list.all().size(), 1u);
    EXPECT_EQ (list.find ("other"), nullptr);

    // For a known key, kind 0 keeps the entry and ends its hold.
    list.record ("k", 0, now);
    EXPECT_EQ (list.find ("k")->kind, 0);
    EXPECT_FALSE (list.holds ("k", now));
    list.record ("k", 2, now); // the failures stayed: still at the top of the curve
    EXPECT_EQ (list.find ("k")->until - now, 22500);

    // Kinds 1 and 3 have no timed end, so both still hold long after the longest back-off would be
    // over.
    list.record ("held", 1, now);
    list.record ("gone", 3, now);
    EXPECT_TRUE (list.holds ("held", now + 1'000'000));
    EXPECT_TRUE (list.holds ("gone", now + 1'000'000));
    list.remove ("held");
    EXPECT_EQ (list.find ("held"), nullptr);
}

TEST (KnobHoldOffList, AProofAtLeast30SecondsOldStartsTheCurveAgain)
{
    struct Case
    {
        int64_t proofAge;
        int64_t next;
    };
    // Two records come before the proof at 5000, so a third would wait 3000. At 35000 the proof is
    // 30000 old and the wait is 750 again; at 34999 it is one short and the curve goes on to 3000.
    for (const Case c : { Case { 30000, 750 }, Case { 29999, 3000 } })
    {
        SCOPED_TRACE (c.proofAge);
        KnobHoldOffList list;
        list.record ("k", 2, 0);
        list.record ("k", 2, 1000);
        list.markProven ("k", 5000);
        list.record ("k", 2, 5000 + c.proofAge);
        EXPECT_EQ (list.find ("k")->until - (5000 + c.proofAge), c.next);
        // A new record clears the proof in both cases, whether or not it restarted the curve.
        EXPECT_FALSE (list.find ("k")->proven);
    }
    KnobHoldOffList list;
    // Proving an unknown key adds no entry.
    list.markProven ("nobody", 1);
    EXPECT_TRUE (list.all().empty());
}

TEST (KnobHoldOffList, The43rdKeyEvictsClearedGoneOrExpiredFirstThenARunningBackOffThenAHold)
{
    const int64_t now = 100000;
    struct Case
    {
        const char* what;
        uint8_t victimKind;
        bool victimExpired;
        const char* evicted;
    };
    const Case cases[] = {
        { "kind 0", 0, false, "victim" },
        { "kind 3", 3, false, "victim" },
        { "expired kind 2", 2, true, "victim" },
        { "running back-off with the earliest end", 2, false, "victim" },
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        KnobHoldOffList list;
        // 41 kind-1 holds and, when the victim is a running back-off, nothing cheaper.
        for (int i = 0; i < 40; ++i)
            list.record ("held" + std::to_string (i), 1, now);
        // Ends at 105750, while a running victim recorded at now ends at 100750 and so goes first.
        list.record ("later", 2, now + 5000); // a running back-off that ends later
        if (c.victimKind == 0)
        {
            // Kind 0 on an unknown key would add nothing, so the entry is made with kind 2 and
            // then cleared.
            list.record ("victim", 2, now - 100000);
            list.record ("victim", 0, now);
        }
        else if (c.victimKind == 2)
            list.record ("victim", 2, c.victimExpired ? now - 100000 : now);
        else
            list.record ("victim", c.victimKind, now);
        // 40 holds, "later" and "victim" fill the list to its limit of 42, so the next new key
        // must push one out.
        ASSERT_EQ (list.all().size(), 42u);
        list.record ("newcomer", 1, now);
        EXPECT_EQ (list.all().size(), 42u);
        EXPECT_EQ (list.find (c.evicted), nullptr);
        EXPECT_NE (list.find ("newcomer"), nullptr);
        // The first hold recorded survives, since a hold goes only when there is nothing cheaper
        // to evict.
        EXPECT_NE (list.find ("held0"), nullptr);
    }

    // Only holds: the oldest goes.
    KnobHoldOffList list;
    // All 42 carry the same time, so the oldest is the one recorded first.
    for (int i = 0; i < 42; ++i)
        list.record ("held" + std::to_string (i), 1, now);
    // Even a back-off gets a place at the cost of a hold.
    list.record ("newcomer", 2, now);
    EXPECT_EQ (list.find ("held0"), nullptr);
    EXPECT_NE (list.find ("held1"), nullptr);
}
