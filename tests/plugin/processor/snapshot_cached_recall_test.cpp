// Recalls served from the instance's calibration cache: a slot recalled before, at the
// same sample rate, while keepInMemory is on, is built from the parsed calibration the
// cache holds without reading the file again (its archive is cut off after the recipe
// header between the recalls, so any read of it fails); at another rate, or with
// keepInMemory off, the recall reads the file. Switching keepInMemory off empties the
// cache, also when another instance switched it.

#include "resident_test_support.h"
#include "snapshot_page_test_support.h"

#include "plugin/calibration/recipe_header.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// The cache finds a calibration by uuid and sample rate together, so this rate is half of the key
// in the lookups below.
constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr int kRoutes = 2;

/** Keeps only the recipe header of a calibration file: its uuid still reads, its archive is gone. */
void cutArchiveOff (const juce::File& file)
{
    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    // With a shorter file, setSize would lengthen the block instead of cutting it. A failed
    // assertion in this helper leaves the helper, not the test that called it.
    ASSERT_GT (bytes.getSize(), RecipeHeader::metadataPayloadOffset);
    bytes.setSize (RecipeHeader::metadataPayloadOffset);
    ASSERT_TRUE (file.replaceWithData (bytes.getData(), bytes.getSize()));
}

// Applies the setting to this processor the way a linked change arrives, without storing it. The
// shared store keeps its own value.
void setKeepInMemory (RezovErizoProcessor& processor, bool on)
{
    runOnMessageThread ([&] {
        auto settings = processor.core().position.sharedSettings.get();
        settings.keepInMemory = on;
        processor.core().linked.applyLinkedSettings (settings);
    });
}

/** The output of a block of ones after the engine's fade-in: the calibration's gain. */
float gainOfOutput (RezovErizoProcessor& processor)
{
    juce::AudioBuffer<float> buffer (kRoutes, kBlock);
    // 200 blocks of 256 samples are 51200 samples, a little over one second at 48 kHz. The ones
    // are filled in again for every block because the output replaces them in the same buffer.
    for (int b = 0; b < 200; ++b) // past the fade-in and the volume's smoothing
    {
        for (int c = 0; c < kRoutes; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 1.0f, kBlock);
        runBlock (processor, buffer);
    }
    return buffer.getSample (0, kBlock - 1);
}

// Two slots hold two calibrations of different gain, so both the loaded uuid and the output level
// tell which one is in force. The calibration files are kept at hand because a test damages one of
// them between recalls.
class CachedRecall : public PagedProcessorTest
{
protected:
    void SetUp() override
    {
        PagedProcessorTest::SetUp();
        files = writeResidentCalibrations (home.home().getChildFile ("cached"), 2, kRoutes, 1024);
        for (int i = 0; i < 2; ++i)
        {
            auto slot = recallSlot (files[(size_t) i], 0.0, 0.0, "Room " + juce::String (i)); // at 0 dB: the output shows the calibration's gain
            // The cache is asked by uuid, so the slot has to carry the one written into its file.
            slot.calFileUuid = residentUuid (i);
            ASSERT_TRUE (putSlot (*processor, i, slot));
        }
        processor->prepareToPlay (kRate, kBlock);
    }

    // The slot becomes the active one even when its calibration cannot be loaded, so this helper
    // also passes for recalls that fail to load. Check loadedUuid() to learn which calibration is
    // really in force.
    void recall (int slot)
    {
        ASSERT_TRUE (beginRecall (*processor, slot));
        ASSERT_TRUE (settleRecall (*processor));
        ASSERT_EQ (processor->core().position.activeSnapshotSlot.load(), slot);
    }

    juce::String loadedUuid() const { return processor->core().calibration.configManager.getStateSnapshot().uuid; }

    std::vector<juce::File> files;
};

struct CachedRecallCase
{
    const char* name;
    bool keepInMemory;
    double rateOfTheLastRecall;
    bool servedFromTheCache;
};

class CachedRecalls : public CachedRecall, public ::testing::WithParamInterface<CachedRecallCase>
{
};

// Slot 0 is recalled, then slot 1, then slot 0 again with its file cut short. The last recall can
// succeed from the cache alone, so its outcome shows where the calibration came from.
TEST_P (CachedRecalls, ASlotRecalledAgainIsBuiltFromTheCacheOnlyAtTheSameRate)
{
    const auto& c = GetParam();
    setKeepInMemory (*processor, c.keepInMemory);

    recall (0);
    EXPECT_EQ (loadedUuid(), residentUuid (0));
    const auto cached = processor->core().residency.calibrationCache.acquire (residentUuid (0), kRate);
    if (c.keepInMemory)
    {
        ASSERT_NE (cached, nullptr) << "the recall's load keeps what it parsed";
        EXPECT_NE (cached->prepared, nullptr) << "and what it prepared at this shape";
        EXPECT_EQ (processor->core().residency.lastSnapshotCacheRate.load(), kRate);
    }
    else
    {
        EXPECT_EQ (cached, nullptr);
    }
    // Makes the other calibration live. Otherwise the last recall would find its calibration
    // already in force and would prove nothing about the cache.
    recall (1);
    EXPECT_EQ (loadedUuid(), residentUuid (1));

    cutArchiveOff (files[0]);
    // At 44100 the entry stored under 48000 no longer matches, so the recall has to go to the
    // file.
    if (c.rateOfTheLastRecall != kRate)
        processor->prepareToPlay (c.rateOfTheLastRecall, kBlock);
    // Counted after the change of rate, so that the difference below belongs to the last recall.
    const int failuresBefore = countEvents (page, "onCalibrationLoadFailed");
    recall (0);

    if (c.servedFromTheCache)
    {
        EXPECT_EQ (loadedUuid(), residentUuid (0));
        EXPECT_EQ (countEvents (page, "onCalibrationLoadFailed"), failuresBefore);
        // Calibration 0 has a gain of 0.25 and calibration 1 has 0.5, so a tolerance of 0.01
        // cannot take one for the other.
        EXPECT_NEAR (gainOfOutput (*processor), residentGain (0), 1.0e-2) << "the cached calibration plays";
    }
    else
    {
        // A load that fails leaves the previous calibration in force, here that of slot 1.
        EXPECT_EQ (loadedUuid(), residentUuid (1)) << "the file was read, and could not be loaded";
        EXPECT_EQ (countEvents (page, "onCalibrationLoadFailed"), failuresBefore + 1);
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, CachedRecalls,
                          ::testing::Values (CachedRecallCase { "AtTheSameRate", true, kRate, true },
                                             CachedRecallCase { "AtAnotherRate", true, 44100.0, false },
                                             CachedRecallCase { "WithKeepInMemoryOff", false, kRate, false }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (CachedRecall, SwitchingKeepInMemoryOffEmptiesTheCacheAndOnAgainStartsEmpty)
{
    setKeepInMemory (*processor, true);
    recall (0);
    ASSERT_TRUE (processor->core().residency.calibrationCache.contains (residentUuid (0), kRate));

    setKeepInMemory (*processor, false);
    EXPECT_FALSE (processor->core().residency.calibrationCache.isEnabled());
    EXPECT_TRUE (processor->core().residency.calibrationCache.keysInUseOrder().empty());
    EXPECT_EQ (processor->core().residency.calibrationCache.getTotalBytes(), 0);

    // The cache works again, but what it held before is not brought back. The next recall has to
    // read its file.
    setKeepInMemory (*processor, true);
    EXPECT_TRUE (processor->core().residency.calibrationCache.isEnabled());
    EXPECT_TRUE (processor->core().residency.calibrationCache.keysInUseOrder().empty());
}

class CachedRecallBetweenInstances : public LinkedPairTest<>
{
};

TEST_F (CachedRecallBetweenInstances, KeepInMemorySwitchedOffByAnotherInstanceEmptiesThisOnesCache)
{
    const auto files = writeResidentCalibrations (home.home().getChildFile ("linked"), 1, kRoutes, 256);
    // The store and both instances start with keeping on, so that switching it off through b is a
    // change for all of them.
    runOnMessageThread ([&] {
        auto settings = store().getSettings();
        settings.keepInMemory = true;
        store().setSettings (settings);
        a->core().linked.applyLinkedSettings (settings);
        b->core().linked.applyLinkedSettings (settings);
    });
    // An entry with an empty configuration is enough, since the test asks whether the cache still
    // holds the key and never plays the calibration.
    auto value = std::make_shared<ProcessorCore::CachedCalibration>();
    value->config = std::make_shared<NPZConfigLoader>();
    a->core().residency.calibrationCache.put (residentUuid (0), value, 1024, kRate);
    ASSERT_TRUE (a->core().residency.calibrationCache.contains (residentUuid (0), kRate));

    std::vector<PageNative> natives;
    runOnMessageThread ([&] {
        natives = makePageNatives (*b);
        for (const auto& native : natives)
            if (juce::String (native.name) == "setKeepSnapshotsInMemory")
                native.function ({ false }, [] (juce::var) {});
    });
    // The function was called on b, so a learns of it through the store and needs the wait. Once
    // its settings show the change, its cache must be off and empty with no further delay.
    EXPECT_TRUE (waitUntil ([this] { return ! a->core().position.sharedSettings.get().keepInMemory; }));
    EXPECT_FALSE (a->core().residency.calibrationCache.isEnabled());
    EXPECT_FALSE (a->core().residency.calibrationCache.contains (residentUuid (0), kRate));
    runOnMessageThread ([&] { natives.clear(); });
}
} // namespace
