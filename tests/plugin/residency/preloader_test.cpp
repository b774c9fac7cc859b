// The snapshot preloader thread: items in order, skipped and failed items, the stops (its
// stop flag, a frozen cache) and the parking of a preloader that does not end in time.

#include "test_accounting.h"

#include "plugin/residency/cached_calibration.h"
#include "plugin/residency/instance_calibration_cache.h"
#include "plugin/residency/parked_threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace
{
using RezovErizo::ParkedThreads;
using RezovErizo::Testing::TestAccounting;
using Cache = RezovErizo::Residency::CalibrationConfigCache<RezovErizo::Residency::CachedCalibration>;
using Value = RezovErizo::Residency::CachedCalibration;
using Item = Cache::PreloadItem;

// The sample rate of each item that is meant to be loadable; the one item with 0.0 stands for an
// unusable rate.
constexpr double kRate = 48000.0;
// Upper limit for each wait on another thread. The waits return as soon as their condition holds,
// so only a failing test spends the full time.
constexpr auto kPatience = std::chrono::seconds (20);

// Builds a non-null value around an empty config loader. The size is handed to the cache
// separately, as 10 in most tests, so the content does not matter here.
Cache::ValuePtr newValue()
{
    return std::make_shared<const Value> (Value { std::make_shared<RezovErizo::NPZConfigLoader>(), nullptr });
}

// Polls the condition about once a millisecond until it holds or kPatience has passed. The first
// check comes before any sleep, so a condition that already holds costs no time. It may run many
// times, so it must bear repetition, as sweep() does.
template <typename Condition>
bool eventually (Condition&& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

/** A gate the test opens; the loader waits at it. */
class Gate
{
public:
    void open()
    {
        // The flag changes under the same mutex the waiter checks it with; otherwise a waiter
        // could test the old flag, miss the notification and sleep on.
        const std::lock_guard<std::mutex> lock (mutex);
        isOpen = true;
        changed.notify_all();
    }

    /** Tells the test that the gate was reached, without waiting. */
    void arrive()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        reached = true;
        changed.notify_all();
    }

    // Reports the arrival, then blocks with no time limit, so a test that uses it has to call
    // open(). The gate stays open afterwards, and a later item passes without waiting.
    void pass()
    {
        std::unique_lock<std::mutex> lock (mutex);
        reached = true;
        changed.notify_all();
        changed.wait (lock, [this] { return isOpen; });
    }

    // Returns false if nobody arrives within kPatience. The predicate also covers an arrival that
    // came before this call.
    bool waitUntilReached()
    {
        std::unique_lock<std::mutex> lock (mutex);
        return changed.wait_for (lock, kPatience, [this] { return reached; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool isOpen = false;
    bool reached = false;
};

class PreloaderTest : public ::testing::Test
{
protected:
    // The budget figure is large next to the 10 bytes an item reports, so an absent item points to
    // the preloader and not to eviction.
    PreloaderTest()
    {
        cache->setEnabled (true);
        cache->setBudgetSetting (1000000);
    }

    // Destroys the cache first, which may park a thread, then waits until no parked thread is
    // left. ParkedThreads is shared by the whole process, so a leftover would spoil the counts of
    // the next test, and recorded loaders still use the members below.
    ~PreloaderTest() override
    {
        cache.reset();
        EXPECT_TRUE (eventually ([] { return ParkedThreads::instance().sweep() == 0; }));
    }

    /** Starts the preloader and waits for it to end. */
    void preload (std::vector<Item> items, Cache::Loader loader)
    {
        // Because this helper waits for the end of the preloader, the loaders given to it may
        // capture locals of the test by reference.
        cache->startPreloader (std::move (items), std::move (loader));
        EXPECT_TRUE (eventually ([this] { return ! cache->isPreloaderRunning(); }));
    }

    /** A loader that records the uuids it is asked for and loads every one. */
    Cache::Loader recordingLoader()
    {
        // Runs on the preloader thread while the test thread may read the list, hence the mutex.
        return [this] (const Item& item, Cache::ValuePtr& value, std::int64_t& bytes) {
            const std::lock_guard<std::mutex> lock (loadedMutex);
            loaded.add (item.uuid);
            value = newValue();
            bytes = 10;
            return true;
        };
    }

    // Returns a copy made under the lock, so the caller can compare it while the preloader still
    // runs.
    juce::StringArray loadedUuids()
    {
        const std::lock_guard<std::mutex> lock (loadedMutex);
        return loaded;
    }

    // Declared before the cache, which is built on it, so that it is destroyed after the cache.
    TestAccounting accounting;
    std::unique_ptr<Cache> cache = std::make_unique<Cache> (*accounting);
    std::mutex loadedMutex;
    juce::StringArray loaded;
};

TEST_F (PreloaderTest, LoadsItemsInOrderAndSkipsCachedAndUnusableOnesWithoutLoading)
{
    // Puts one key in beforehand. Of the five items below only "a" and "b" have a uuid, a rate
    // above zero and no cached value, so the loader may be asked for these two alone.
    cache->put ("cached", newValue(), 10, kRate);
    preload ({ { "a", "/a", kRate, {} },
               { "", "/nameless", kRate, {} },
               { "rateless", "/r", 0.0, {} },
               { "cached", "/cached", kRate, {} },
               { "b", "/b", kRate, {} } },
             recordingLoader());
    EXPECT_EQ (loadedUuids(), juce::StringArray ({ "a", "b" }));
    EXPECT_TRUE (cache->contains ("a", kRate));
    EXPECT_TRUE (cache->contains ("b", kRate));
    // "b" was loaded last and therefore stands at the back of the use order.
    EXPECT_EQ (cache->keysInUseOrder().back(), Cache::makeKey ("b", kRate));
}

TEST_F (PreloaderTest, RunsOnItsNamedThreadAndHandsEachItemTheStopFlagOfItsLink)
{
    std::shared_ptr<std::atomic<bool>> seen;
    juce::String threadName;
    // Both locals are written on the preloader thread and read after preload() has seen it end.
    // getCurrentThread() gives null on a thread JUCE did not start, so this line relies on the
    // preloader being a juce::Thread.
    preload ({ { "a", "/a", kRate, {} } }, [&] (const Item& item, Cache::ValuePtr&, std::int64_t&) {
        seen = item.stopFlag;
        threadName = juce::Thread::getCurrentThread()->getThreadName();
        return false;
    });
    // The item was built without a flag, so a non-null one was put there by the cache. The
    // assertion guards the dereference that follows.
    ASSERT_NE (seen, nullptr);
    EXPECT_FALSE (seen->load());
    EXPECT_EQ (threadName, "Velko snapshot preload");
}

TEST_F (PreloaderTest, AFailedOrThrowingItemIsSkippedAndTheNextOneFollows)
{
    const auto record = recordingLoader();
    // Three items that fail in different ways stand before a good one, so "b" is reached only if
    // each failure is confined to its own item.
    preload ({ { "fails", "/f", kRate, {} }, { "throws", "/t", kRate, {} }, { "empty", "/e", kRate, {} }, { "b", "/b", kRate, {} } },
             [&] (const Item& item, Cache::ValuePtr& value, std::int64_t& bytes) -> bool {
                 if (item.uuid == "fails")
                     return false;
                 // The exception is raised on the preloader thread and has to be caught there;
                 // leaving the thread's entry function, it would end the process.
                 if (item.uuid == "throws")
                     throw std::runtime_error ("parse failed");
                 if (item.uuid == "empty")
                 {
                     value = newValue();
                     bytes = 0; // no estimate: not cached
                     return true;
                 }
                 return record (item, value, bytes);
             });
    EXPECT_EQ (loadedUuids(), juce::StringArray ({ "b" }));
    EXPECT_FALSE (cache->contains ("empty", kRate));
    EXPECT_TRUE (cache->contains ("b", kRate));
}

TEST_F (PreloaderTest, SettingTheItemsStopFlagStopsTheWholePreloader)
{
    const auto record = recordingLoader();
    preload ({ { "a", "/a", kRate, {} }, { "b", "/b", kRate, {} } }, [&] (const Item& item, Cache::ValuePtr& value, std::int64_t& bytes) {
        record (item, value, bytes);
        // The flag is set after the value was delivered but before the loader returns: "a" is kept
        // and "b" is never asked for.
        item.stopFlag->store (true);
        return true;
    });
    EXPECT_EQ (loadedUuids(), juce::StringArray ({ "a" }));
    EXPECT_TRUE (cache->contains ("a", kRate)); // the item that set the flag is still cached
}

TEST_F (PreloaderTest, StopsAsSoonAsTheCacheIsFrozen)
{
    const auto record = recordingLoader();
    preload ({ { "a", "/a", kRate, {} }, { "b", "/b", kRate, {} } }, [&] (const Item& item, Cache::ValuePtr& value, std::int64_t& bytes) {
        // Freezes the cache from inside the load of "a". That load still completes and is
        // recorded, but its value is turned away and "b" is not started.
        cache->markShutdown();
        return record (item, value, bytes);
    });
    EXPECT_EQ (loadedUuids(), juce::StringArray ({ "a" }));
    EXPECT_FALSE (cache->contains ("a", kRate)); // the frozen cache takes no growth
    EXPECT_FALSE (cache->contains ("b", kRate));
}

TEST_F (PreloaderTest, NothingStartsWhileCachingIsOff)
{
    cache->setEnabled (false);
    // Calls the cache directly instead of preload(), because the check right after it must find
    // that no thread was started at all.
    cache->startPreloader ({ { "a", "/a", kRate, {} } }, recordingLoader());
    EXPECT_FALSE (cache->isPreloaderRunning());
    EXPECT_TRUE (loadedUuids().isEmpty());
}

TEST_F (PreloaderTest, AStopWithinTheWaitEndsThePreloaderWithoutParkingIt)
{
    Gate reached;
    cache->startPreloader ({ { "a", "/a", kRate, {} }, { "b", "/b", kRate, {} } },
                           [&] (const Item& item, Cache::ValuePtr&, std::int64_t&) {
                               // Announces that the load is under way, then obeys the stop flag,
                               // so the stop below hits a running item and not a thread that has
                               // yet to begin.
                               reached.arrive();
                               while (! item.stopFlag->load())
                                   std::this_thread::sleep_for (std::chrono::milliseconds (1));
                               return false;
                           });
    ASSERT_TRUE (reached.waitUntilReached());
    // sweep() gives the number of threads still parked; taking it before and after shows that the
    // stop added none.
    const auto parkedBefore = ParkedThreads::instance().sweep();
    cache->stopPreloader();
    EXPECT_FALSE (cache->isPreloaderRunning());
    EXPECT_EQ (ParkedThreads::instance().sweep(), parkedBefore);
}

TEST_F (PreloaderTest, APreloaderThatDoesNotEndInTimeIsParkedAndCanNoLongerWriteIntoTheCache)
{
    Gate stuck;
    // A short limit, so the stop gives up soon; the gate stays shut until after the checks, which
    // means the loader cannot end in time.
    cache->setPreloaderStopTimeout (20);
    cache->startPreloader ({ { "a", "/a", kRate, {} } }, [&] (const Item&, Cache::ValuePtr& value, std::int64_t& bytes) {
        stuck.pass(); // ignores its stop flag until the test lets it go
        value = newValue();
        bytes = 10;
        return true;
    });
    ASSERT_TRUE (stuck.waitUntilReached());

    const auto started = std::chrono::steady_clock::now();
    cache->stopPreloader();
    // The loader is still blocked, so returning at all shows that the stop gave up; the bound
    // leaves ample room for a slow machine.
    EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (10));
    EXPECT_FALSE (cache->isPreloaderRunning());
    EXPECT_EQ (ParkedThreads::instance().sweep(), 1u); // still running: kept, not deleted

    stuck.open();
    // Waits for the thread to finish before looking into the cache. The loader has by then
    // returned true with a value and 10 bytes, yet nothing may appear. The wait also keeps the
    // local gate alive while the loader uses it.
    EXPECT_TRUE (eventually ([] { return ParkedThreads::instance().sweep() == 0; }));
    EXPECT_FALSE (cache->contains ("a", kRate));
}

TEST_F (PreloaderTest, DestroyingTheCacheParksAStuckPreloaderThatThenFindsNoCache)
{
    Gate stuck;
    cache->setPreloaderStopTimeout (20);
    cache->startPreloader ({ { "a", "/a", kRate, {} }, { "b", "/b", kRate, {} } },
                           [&] (const Item&, Cache::ValuePtr& value, std::int64_t& bytes) {
                               stuck.pass();
                               value = newValue();
                               bytes = 10;
                               return true;
                           });
    ASSERT_TRUE (stuck.waitUntilReached());
    // Read now, because the id cannot be asked for once the cache is gone.
    const auto row = cache->getLedgerId();
    cache.reset();
    // The accounting row goes with the cache, even though the parked thread is still running.
    EXPECT_FALSE (accounting->findEntry (row).has_value());
    EXPECT_EQ (ParkedThreads::instance().sweep(), 1u);
    stuck.open(); // it returns a value for a cache that is gone, and stops
    EXPECT_TRUE (eventually ([] { return ParkedThreads::instance().sweep() == 0; }));
}
} // namespace
