// Starting the snapshot preload for a processor: the live calibration and the slots'
// calibrations (recipe files around an archive written by NumPy), redirects, the deferral
// while an apply runs, and the loader's counting, cancellation and channel checks.

#include "test_accounting.h"

#include "plugin/calibration/configuration_manager.h"
#include "plugin/residency/cache_size_estimates.h"
#include "plugin/residency/parked_threads.h"
#include "plugin/residency/snapshot_preload.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace
{
using RezovErizo::ConfigurationManager;
using RezovErizo::NPZConfigLoader;
using RezovErizo::SnapshotSlotTable;
using RezovErizo::Residency::IPreloadLoaderHost;
using RezovErizo::Residency::ISnapshotPreloadHost;
using RezovErizo::Residency::SnapshotCalibrationCache;
using RezovErizo::Testing::TestAccounting;

constexpr double kRate = 48000.0;

juce::MemoryBlock engineArchive()
{
    juce::MemoryBlock bytes;
    // EXPECT_TRUE reports a failed read but does not stop the test, so the caller then goes on
    // with an empty block and writes a recipe that has no archive.
    EXPECT_TRUE (juce::File (REZOVERIZO_CALIBRATION_FIXTURE_DIR).getChildFile ("engine/calibration_0a1b2c3d.npz").loadFileAsData (bytes));
    return bytes;
}

/** A recipe file (format 3) carrying the uuid, around the NumPy-written archive. */
juce::File writeRecipe (const juce::File& folder, const juce::String& name, const juce::String& uuid)
{
    // The uuid is pasted in without escaping, so it must not hold a quote or a backslash.
    const auto json = juce::String (R"({"uuid":")") + uuid + R"(","speaker_calibration_version":1})";
    juce::MemoryOutputStream out;
    out.write ("TSLY", 4);
    out.writeByte (3);
    // JUCE writes the length as four little-endian bytes. It counts UTF-8 bytes, not characters.
    out.writeInt (static_cast<int> (json.getNumBytesAsUTF8()));
    out.write (json.toRawUTF8(), json.getNumBytesAsUTF8());
    // The length field, the JSON and this padding always fill 4096 bytes together. The uuid "aaa"
    // gives 46 bytes of JSON and so 4046 zeros; with 5 bytes before the block and 16 after it, the
    // archive starts at offset 4117. The JSON must stay within 4092 bytes, or the unsigned
    // subtraction wraps to a huge count.
    out.writeRepeatedByte (0, 4096 - 4 - json.getNumBytesAsUTF8());
    out.writeRepeatedByte (0, 16);
    const auto archive = engineArchive();
    out.write (archive.getData(), archive.getSize());
    const auto file = folder.getChildFile (name);
    EXPECT_TRUE (file.replaceWithData (out.getData(), out.getDataSize()));
    return file;
}

/** A redirect record: the calibration from fromUuid was replaced by the file named to. */
juce::File writeRedirect (const juce::File& folder, const juce::String& name, const juce::String& to, const juce::String& fromUuid)
{
    // The target is given as a bare file name; the tests put it in the same folder as the record.
    const auto json = R"({"to":")" + to + R"(","from_uuid":")" + fromUuid + R"("})";
    juce::MemoryOutputStream out;
    out.write ("QRRD", 4);
    out.writeByte (1);
    // No length is written here, unlike in a recipe: the JSON simply runs to the end of the file.
    out.write (json.toRawUTF8(), json.getNumBytesAsUTF8());
    const auto file = folder.getChildFile (name);
    EXPECT_TRUE (file.replaceWithData (out.getData(), out.getDataSize()));
    return file;
}

/** A processor as far as the preload start and its loader see it. */
class FakeProcessor : public ISnapshotPreloadHost, public IPreloadLoaderHost
{
public:
    // Set before the preload starts. All but the last two take effect inside the loader's
    // callbacks, and "gone" needs the test to clear alive as well.
    enum class Interference
    {
        none,
        generationMoves,  // the load generation moves once the first load has begun
        cancelled,        // every load is cancelled as it registers
        shutsDown,        // teardown begins once the first load has begun
        goneAfterBegin,   // the processor revokes its owner once the first load has begun
        gone              // the processor is gone before the first load
    };

    // ISnapshotPreloadHost
    bool keepInMemory() const override { return keep; }
    double hostSampleRate() const override { return rate; }
    void setPreloadDeferred (bool deferred) override { preloadDeferred = deferred; }
    void setPreloadRate (double sampleRate) override { preloadRate = sampleRate; }
    ConfigurationManager& configurationManager() override { return manager; }

    // The work runs with the lock held, and is not run at all if the lock is taken. The mutex is
    // recursive, so a thread that already holds it would get through; a test that wants a refusal
    // must hold it on another thread.
    bool runWithConfigApplyLockIfFree (const std::function<void()>& work) override
    {
        std::unique_lock<std::recursive_mutex> lock (configApplyLock, std::try_to_lock);
        if (! lock.owns_lock())
            return false;
        work();
        return true;
    }

    SnapshotSlotTable snapshotSlots() const override { return slots; }

    void recordSlotRedirect (const juce::String& recordedUuid, const juce::String& fileUuid) override
    {
        // Both uuids are kept exactly as passed, joined by ">", so a test can check the spelling
        // too, as in "Old-UUID>aaa".
        redirects.add (recordedUuid + ">" + fileUuid);
    }

    bool isUnfitCalibration (const juce::String& uuid) const override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return unfit.contains (uuid);
    }

    void refreshSnapshotCalibrationIndex() override { ++indexRefreshes; }

    // The loader gets no direct pointer to the processor, but a function that lends it for the
    // length of one call, or lends null once alive is false. The generation is read once, here; a
    // later change is visible to the loader as a difference from loadGeneration().
    SnapshotCalibrationCache::Loader makePreloadLoader() override
    {
        return RezovErizo::Residency::makeSnapshotPreloadLoader (
            [this] (const std::function<void (IPreloadLoaderHost*)>& use) {
                // Held for the whole callback, so the processor cannot be revoked from another
                // thread halfway through a use.
                const std::lock_guard<std::mutex> lock (ownerMutex);
                use (alive ? this : nullptr);
            },
            generation.load());
    }

    // IPreloadLoaderHost (under ownerMutex)
    bool isShuttingDown() const override { return shuttingDown; }

    // Counts a load in and returns the function that counts it out. The interferences that start
    // "once the first load has begun" are triggered here, since this call marks that moment.
    std::function<void()> beginCountedWorker() override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        ++workersBegun;
        if (interference == Interference::generationMoves)
            ++generation;
        if (interference == Interference::shutsDown)
            shuttingDown = true;
        if (interference == Interference::goneAfterBegin)
            alive = false; // the owner revoked while the item runs (called under ownerMutex)
        // Captures the fake directly and takes mutex, not ownerMutex, so the count goes down even
        // after alive has become false. The fake must therefore outlive a running load.
        return [this] {
            const std::lock_guard<std::mutex> lock (mutex);
            ++workersEnded;
        };
    }

    void addInFlightToken (std::atomic<bool>* flag, std::shared_ptr<std::atomic<bool>> owner) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // The raw flag and its shared owner must be the same object. Just the raw pointer is
        // stored and the owner is let go, so a token that is left behind may be counted but not
        // dereferenced.
        EXPECT_EQ (flag, owner.get());
        tokens.push_back (flag);
        // Setting the flag during registration makes the cancellation certain, with no race
        // against the speed of the load.
        if (interference == Interference::cancelled)
            flag->store (true);
    }

    void removeInFlightToken (std::atomic<bool>* flag) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        tokens.erase (std::remove (tokens.begin(), tokens.end(), flag), tokens.end());
    }

    bool shareMemory() const override { return true; }
    std::uint64_t loadGeneration() const override { return generation.load(); }

    // An empty string means that the calibration fits, which includes a need equal to the
    // capacity. Two needed channels on a capacity of one give "io:2:2:1".
    juce::String channelShortfall (const NPZConfigLoader& config) const override
    {
        const auto needed = RezovErizo::requiredChannelCount (config);
        return needed > channelCapacity ? "io:" + juce::String (needed) + ":" + juce::String (needed) + ":" + juce::String (channelCapacity) : juce::String();
    }

    void addUnfitCalibration (const juce::String& uuid) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Listed once however often it is reported. The comparison is case-sensitive, as is the
        // lookup in isUnfitCalibration.
        unfit.addIfNotAlreadyThere (uuid);
    }

    void requestResidentFill() override { ++fillRequests; }
    void markCacheShutdown() override { cache->markShutdown(); }

    // What the tests set and read.
    bool keep = true;
    double rate = kRate;
    // Starts as true so that a preload which really starts can be seen clearing it.
    bool preloadDeferred = true;
    double preloadRate = 0.0;
    ConfigurationManager manager;
    std::recursive_mutex configApplyLock;
    SnapshotSlotTable slots;
    juce::StringArray redirects;
    int indexRefreshes = 0;
    // Null until the fixture's constructor sets it; markCacheShutdown dereferences it without a
    // check.
    SnapshotCalibrationCache* cache = nullptr;

    // Held around the loader's callbacks, some of which then take mutex. Code that holds mutex
    // must not take this one, or the two orders could deadlock.
    std::mutex ownerMutex;
    bool alive = true;
    bool shuttingDown = false;
    Interference interference = Interference::none;
    int channelCapacity = 64;
    // Atomic because it is read when a loader is made, without ownerMutex, and raised from inside
    // a load.
    std::atomic<std::uint64_t> generation { 7 };
    std::atomic<int> fillRequests { 0 };

    mutable std::mutex mutex; // guards the members below
    int workersBegun = 0;
    int workersEnded = 0;
    std::vector<std::atomic<bool>*> tokens;
    juce::StringArray unfit;
};

// Members are built in the order of declaration: the home before the folder inside it, the
// accounting before the cache that refers to it. They are destroyed in reverse, so the processor
// goes before the cache.
class SnapshotPreloadTest : public ::testing::Test
{
protected:
    SnapshotPreloadTest()
    {
        folder.createDirectory();
        cache.setEnabled (true);
        cache.setBudgetSetting (1 << 30);
        processor.cache = &cache;
        // The three recipes wrap the same archive and differ in nothing but the uuid, so their
        // cached sizes can be compared directly.
        live = writeRecipe (folder, "live.tessaly-recipe", "live-1");
        first = writeRecipe (folder, "first.tessaly-recipe", "aaa");
        second = writeRecipe (folder, "second.tessaly-recipe", "bbb");
    }

    ~SnapshotPreloadTest() override
    {
        // The preloader has to end here, before the members go: the processor is destroyed first,
        // and a load still running would use its mutexes and counters.
        cache.stopPreloader();
    }

    void setSlot (int index, const juce::File& file, const juce::String& recordedUuid, bool empty = false)
    {
        processor.slots[index].empty = empty;
        processor.slots[index].calPath = file.getFullPathName();
        processor.slots[index].calFileUuid = recordedUuid;
    }

    // An empty string is the success result. A failing ASSERT_EQ leaves just this helper, and the
    // calling test goes on.
    void loadLive() { ASSERT_EQ (processor.manager.loadConfigurationFile (live, {}), ""); }

    /** Starts the preload and waits for its preloader to end. */
    void preload()
    {
        RezovErizo::Residency::startSnapshotPreload (cache, processor);
        // The deadline turns a preloader that hangs into a failed expectation. If none was
        // started, the loop ends at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
        while (cache.isPreloaderRunning() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        EXPECT_FALSE (cache.isPreloaderRunning());
    }

    juce::StringArray cachedKeys() const
    {
        // The order is that of the cache's use list, so comparisons with this array check the
        // order of the entries as well as their presence.
        juce::StringArray keys;
        for (const auto& key : cache.keysInUseOrder())
            keys.add (key);
        return keys;
    }

    RezovErizo::Testing::TempHome home;
    juce::File folder = home.home().getChildFile ("calibrations");
    juce::File live, first, second;
    TestAccounting accounting;
    SnapshotCalibrationCache cache { *accounting };
    FakeProcessor processor;
};

TEST_F (SnapshotPreloadTest, CachesTheLiveCalibrationAndPreloadsEachSlotCalibrationOnceUnderItsFileUuid)
{
    loadLive();
    // Slot 0 names the live calibration in another case and slot 2 repeats slot 1, so neither adds
    // a load. Slot 3 still matches "bbb" despite its spaces and capitals. Slots 4 to 7 are marked
    // empty, point to a missing file, hold a relative path, and record a uuid that is not the
    // file's; none of them adds a key or a redirect.
    setSlot (0, live, "LIVE-1");
    setSlot (1, first, "aaa");
    setSlot (2, first, "aaa");
    setSlot (3, second, " BBB ");
    setSlot (4, first, "empty-slot", true);
    setSlot (5, folder.getChildFile ("missing.tessaly-recipe"), "ccc");
    processor.slots[6].empty = false;
    processor.slots[6].calPath = "relative/first.tessaly-recipe";
    processor.slots[6].calFileUuid = "ddd";
    setSlot (7, first, "not-its-uuid");

    preload();

    EXPECT_FALSE (processor.preloadDeferred);
    EXPECT_EQ (processor.preloadRate, kRate);
    EXPECT_EQ (cachedKeys(), juce::StringArray ({ "live-1@48000.000000", "aaa@48000.000000", "bbb@48000.000000" }));
    const auto liveEntry = cache.acquire ("live-1", kRate);
    ASSERT_NE (liveEntry, nullptr);
    // The entry shares the manager's configuration object instead of a second copy read from the
    // file.
    EXPECT_EQ (liveEntry->config, processor.manager.getCurrentConfiguration());
    EXPECT_EQ (liveEntry->prepared, nullptr);
    EXPECT_FALSE (cache.acquire ("aaa", kRate)->config->slim);
    // One estimate times three is exact because the entries hold the same archive and none has a
    // prepared part.
    EXPECT_EQ (cache.getTotalBytes(), 3 * RezovErizo::estimateCachedBytes (liveEntry->config.get(), nullptr));

    // Just "aaa" and "bbb" go through the loader. The live calibration is cached without a counted
    // worker, and each finished load asks for one fill.
    EXPECT_EQ (processor.workersBegun, 2);
    EXPECT_EQ (processor.workersEnded, 2);
    EXPECT_TRUE (processor.tokens.empty());
    EXPECT_EQ (processor.fillRequests.load(), 2);
    EXPECT_TRUE (processor.redirects.isEmpty());
    EXPECT_EQ (processor.indexRefreshes, 0);
}

TEST_F (SnapshotPreloadTest, ASlotWhoseCalibrationWasReplacedIsPreloadedUnderTheNewUuidAndItsRedirectRecorded)
{
    // The slot records "Old-UUID" and the redirect says "old-uuid": the match ignores case, while
    // the redirect is reported in the slot's own spelling.
    const auto record = writeRedirect (folder, "old.tessaly-recipe", "first.tessaly-recipe", "old-uuid");
    setSlot (0, record, "Old-UUID");
    setSlot (1, first, "aaa"); // the same calibration: preloaded once

    preload();

    EXPECT_EQ (processor.redirects, juce::StringArray ({ "Old-UUID>aaa" }));
    EXPECT_EQ (processor.indexRefreshes, 1);
    EXPECT_EQ (cachedKeys(), juce::StringArray ({ "aaa@48000.000000" }));
    EXPECT_EQ (processor.workersBegun, 1);
}

TEST_F (SnapshotPreloadTest, DefersWhileAnApplyHoldsTheConfigApplyLock)
{
    loadLive();
    setSlot (1, first, "aaa");
    // The first promise guarantees that the other thread has the lock before the preload is tried;
    // the second keeps it there until the attempt has returned.
    std::promise<void> held, release;
    std::thread apply ([&] {
        const std::lock_guard<std::recursive_mutex> lock (processor.configApplyLock);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();

    // Cleared first, so that finding it true below proves that the refused attempt set it.
    processor.preloadDeferred = false;
    RezovErizo::Residency::startSnapshotPreload (cache, processor);
    release.set_value();
    apply.join();

    EXPECT_TRUE (processor.preloadDeferred);
    EXPECT_FALSE (cache.isPreloaderRunning());
    EXPECT_TRUE (cachedKeys().isEmpty());

    preload(); // the poll's retry
    EXPECT_FALSE (processor.preloadDeferred);
    EXPECT_EQ (cachedKeys(), juce::StringArray ({ "live-1@48000.000000", "aaa@48000.000000" }));
}

TEST_F (SnapshotPreloadTest, AStaleLiveCalibrationIsReloadedFromItsFile)
{
    loadLive();
    // The live calibration's file has been replaced by one with another uuid under the same name.
    live.moveFileTo (folder.getChildFile ("live-1.bak"));
    // The live file's name now belongs to a redirect that leads from "live-1" to
    // "next.tessaly-recipe". The configuration in memory still carries "live-1" and must not be
    // cached under either uuid.
    writeRecipe (folder, "next.tessaly-recipe", "live-2");
    writeRedirect (folder, "live.tessaly-recipe", "next.tessaly-recipe", "live-1");

    preload();

    EXPECT_EQ (cachedKeys(), juce::StringArray ({ "live-2@48000.000000" }));
    // A different object shows that the entry was read from the new file and not taken from the
    // manager.
    EXPECT_NE (cache.acquire ("live-2", kRate)->config, processor.manager.getCurrentConfiguration());
}

TEST_F (SnapshotPreloadTest, StartsNothingWithoutKeepInMemoryOrARateOrWhileFrozen)
{
    struct Case
    {
        const char* name;
        bool keep;
        double rate;
        bool frozen;
    };
    // The frozen case comes last because nothing in this test undoes markShutdown.
    const Case cases[] = {
        { "keep in memory off", false, kRate, false },
        { "no host rate yet", true, 0.0, false },
        { "frozen", true, kRate, true },
    };
    loadLive();
    setSlot (1, first, "aaa");
    for (const auto& c : cases)
    {
        processor.keep = c.keep;
        processor.rate = c.rate;
        if (c.frozen)
            cache.markShutdown();
        processor.preloadDeferred = true;
        RezovErizo::Residency::startSnapshotPreload (cache, processor);
        EXPECT_TRUE (processor.preloadDeferred) << c.name;
        EXPECT_FALSE (cache.isPreloaderRunning()) << c.name;
        EXPECT_TRUE (cachedKeys().isEmpty()) << c.name;
    }
}

TEST_F (SnapshotPreloadTest, ACalibrationWiderThanTheHostIsListedAndNeverCached)
{
    processor.channelCapacity = 1; // the archive routes two channels
    setSlot (0, first, "aaa");
    preload();
    EXPECT_TRUE (cachedKeys().isEmpty());
    EXPECT_TRUE (processor.isUnfitCalibration ("aaa"));
    // The load was begun and counted, but nothing was cached, so no fill is requested.
    EXPECT_EQ (processor.fillRequests.load(), 0);

    // With the capacity raised again the calibration would fit, so the unfit list is what holds it
    // back now. The worker count stays at 1 from the first attempt.
    processor.channelCapacity = 64;
    RezovErizo::Residency::startSnapshotPreload (cache, processor);
    EXPECT_FALSE (cache.isPreloaderRunning()); // the listed calibration makes no item
    EXPECT_EQ (processor.workersBegun, 1);
}

TEST_F (SnapshotPreloadTest, TheLoaderGivesUpAndStopsThePreloaderWhenItsProcessorMovesOn)
{
    using Interference = FakeProcessor::Interference;
    struct Case
    {
        const char* name;
        Interference interference;
        int workersBegun;
        std::size_t tokensLeft; // a token stays only in a processor that is gone
    };
    const Case cases[] = {
        { "load generation moved", Interference::generationMoves, 1, 0 },
        { "load cancelled", Interference::cancelled, 1, 0 },
        { "teardown began", Interference::shutsDown, 1, 0 },
        { "processor gone while the item ran", Interference::goneAfterBegin, 1, 1 },
        { "processor gone", Interference::gone, 0, 0 },
    };
    // Two slots are needed to see the preloader stop: if it went on after the first load gave up,
    // two workers would be counted instead of one.
    setSlot (0, first, "aaa");
    setSlot (1, second, "bbb");
    for (const auto& c : cases)
    {
        processor.interference = c.interference;
        // These resets are needed because the interferences leave alive and shuttingDown changed.
        // The generation needs none: each preload makes a new loader that captures the current
        // value, so the first case captures 7 and then meets 8.
        processor.alive = c.interference != Interference::gone;
        processor.shuttingDown = false;
        processor.workersBegun = processor.workersEnded = 0;
        processor.tokens.clear();
        preload();
        EXPECT_TRUE (cachedKeys().isEmpty()) << c.name;
        EXPECT_EQ (processor.workersBegun, c.workersBegun) << c.name;
        // A processor that began tearing down, or revoked its owner meanwhile, still
        // counts the worker down.
        EXPECT_EQ (processor.workersEnded, c.workersBegun) << c.name;
        // When the owner is revoked during the load, the token is already registered but its
        // removal can no longer reach the processor, so one remains.
        EXPECT_EQ (processor.tokens.size(), c.tokensLeft) << c.name;
    }
}
} // namespace
