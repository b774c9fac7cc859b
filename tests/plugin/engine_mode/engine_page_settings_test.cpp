// How the engine page's choices change a request: the nearest latency option, hybrid
// modes, devices looked up in the probe's list, and engine words.

#include "plugin/engine_mode/engine_page_settings.h"

#include <gtest/gtest.h>

using RezovErizo::EngineCell;
using RezovErizo::EngineCellKey;
using RezovErizo::EngineKind;
namespace Page = RezovErizo::EnginePageSettings;

namespace
{
// A block of 64 samples at 48000 Hz lasts 1.333 ms and one of 128 lasts 2.667 ms. The q and
// targetMs values expected below follow from these lengths, so they change with the keys.
const EngineCellKey at48k64 { 48000, 64 };
const EngineCellKey at48k128 { 48000, 128 };

EngineCell gpuCell (const char* device)
{
    EngineCell cell;
    cell.engine = EngineKind::gpu;
    cell.device = device;
    return cell;
}

// The latency is q blocks long: option 3 gives 3 * 128 * 1000 / 48000 = 8 ms. A tie goes to the
// lower option, so 4, midway between 3 and 5, gives 3, and 1 gives 0. Requests beyond either end
// of the list take its first or last option.
TEST (EnginePageSettingsTest, ALatencyChoiceTakesTheNearestOptionAndItsLatency)
{
    struct Case
    {
        int asked;
        std::int32_t q;
        double targetMs;
    };
    // Options at 48000 Hz, block 128: 0, 2, 3 and 5.
    for (const auto& c : { Case { 4, 3, 8.0 }, Case { 1, 0, 0.0 }, Case { 2, 2, 128.0 * 2000.0 / 48000.0 }, Case { 99, 5, 128.0 * 5000.0 / 48000.0 },
                           Case { -7, 0, 0.0 } })
    {
        auto current = gpuCell ("00000000000000a1");
        // Nine is not among the options, so each row is a real change. A current q equal to the
        // expected one would give no value.
        current.q = 9;
        const auto changed = Page::withLatencyQ (current, at48k128, c.asked);
        ASSERT_TRUE (changed.has_value()) << c.asked;
        EXPECT_EQ (changed->q, c.q) << c.asked;
        EXPECT_NEAR (changed->targetMs, c.targetMs, 1e-9) << c.asked;
    }
}

// A default key stands for having no cell, and then even a different q gives no result.
TEST (EnginePageSettingsTest, ALatencyChoiceChangesNothingForTheSameOptionOrWithoutACell)
{
    auto current = gpuCell ("00000000000000a1");
    current.q = 3;
    EXPECT_FALSE (Page::withLatencyQ (current, at48k128, 3).has_value());
    EXPECT_FALSE (Page::withLatencyQ (current, {}, 5).has_value());
}

// A new cell already has mode 1, so 7, which is read as 1, changes nothing there. Once the mode is
// 2, the same request is a change back to 1.
TEST (EnginePageSettingsTest, HybridModeTwoStaysAndEverythingElseIsOne)
{
    EngineCell current;
    EXPECT_FALSE (Page::withHybridMode (current, 7).has_value());
    ASSERT_TRUE (Page::withHybridMode (current, 2).has_value());
    current.hybridMode = 2;
    const auto changed = Page::withHybridMode (current, 7);
    ASSERT_TRUE (changed.has_value());
    EXPECT_EQ (changed->hybridMode, 1);
}

TEST (EnginePageSettingsTest, ADeviceTakesItsNameAndLocationFromTheListOrNoneWhenUnlisted)
{
    auto card = RezovErizo::Gpu::cpuDeviceEntry();
    card.id = "00000000000000a1";
    card.name = "Card";
    card.location = "slot:3";
    card.isCpu = false;
    const std::vector<RezovErizo::Gpu::DeviceInfo> devices { RezovErizo::Gpu::cpuDeviceEntry(), card };

    const auto listed = Page::withGpuDevice (EngineCell {}, "00000000000000a1", devices);
    ASSERT_TRUE (listed.has_value());
    EXPECT_EQ (listed->device, "00000000000000a1");
    EXPECT_EQ (listed->deviceName, "Card");
    EXPECT_EQ (listed->deviceLocation, "slot:3");
    EXPECT_EQ (listed->engine, EngineKind::cpu); // the engine kind is not changed
    EXPECT_FALSE (Page::withGpuDevice (*listed, "00000000000000a1", devices).has_value());

    // The id is kept although the list does not have it. The name and location of the earlier card
    // are cleared, since they would describe the wrong device.
    const auto unlisted = Page::withGpuDevice (*listed, "00000000000000ff", devices);
    ASSERT_TRUE (unlisted.has_value());
    EXPECT_EQ (unlisted->device, "00000000000000ff");
    EXPECT_EQ (unlisted->deviceName, "");
    EXPECT_EQ (unlisted->deviceLocation, "");
}

// The target becomes 3 ms, which is 2.25 blocks of 64 samples, and q goes up to 3. targetMs keeps
// the 3.0 asked for, not the 4.0 ms that three blocks last.
TEST (EnginePageSettingsTest, ChoosingTheGpuClearsTheCpuDeviceAndRaisesTheLatencyToThreeMs)
{
    const auto choice = Page::withEngineWord (EngineCell {}, "gpu", at48k64, {});
    ASSERT_TRUE (choice.changed.has_value());
    EXPECT_FALSE (choice.retryBuild);
    EXPECT_EQ (choice.changed->engine, EngineKind::gpu);
    EXPECT_EQ (choice.changed->device, "");
    EXPECT_EQ (choice.changed->targetMs, 3.0);
    EXPECT_EQ (choice.changed->q, 3);

    // A device other than the CPU and a target already above 3 ms are both kept. 10 ms is 7.5
    // blocks, which gives option 9.
    auto onCard = EngineCell {};
    onCard.device = "00000000000000a1";
    onCard.targetMs = 10.0;
    const auto kept = Page::withEngineWord (onCard, "hybrid", at48k64, {});
    ASSERT_TRUE (kept.changed.has_value());
    EXPECT_EQ (kept.changed->engine, EngineKind::hybrid);
    EXPECT_EQ (kept.changed->device, "00000000000000a1");
    EXPECT_EQ (kept.changed->targetMs, 10.0);
    EXPECT_EQ (kept.changed->q, 9);
}

TEST (EnginePageSettingsTest, ChoosingTheCpuDropsTheAddedLatency)
{
    auto waiting = gpuCell ("");
    waiting.q = 3;
    waiting.targetMs = 4.0;
    const auto choice = Page::withEngineWord (waiting, "cpu", at48k64, {});
    ASSERT_TRUE (choice.changed.has_value());
    EXPECT_EQ (choice.changed->engine, EngineKind::cpu);
    EXPECT_EQ (choice.changed->device, "cpu");
    EXPECT_EQ (choice.changed->q, 0);
    EXPECT_EQ (choice.changed->targetMs, 0.0);
}

// The two answers are separate: the same word leaves the cell alone, and only a status about
// memory asks for another build.
TEST (EnginePageSettingsTest, TheSameEngineAgainRetriesOnlyAfterRunningOutOfMemory)
{
    auto hybrid = gpuCell ("00000000000000a1");
    hybrid.engine = EngineKind::hybrid;
    for (const char* status : { "engine_out_of_vram", "engine_out_of_host_memory" })
    {
        const auto choice = Page::withEngineWord (hybrid, "hybrid", at48k64, status);
        EXPECT_FALSE (choice.changed.has_value());
        EXPECT_TRUE (choice.retryBuild) << status;
    }
    for (const char* status : { "", "engine_declined", "engine_device_stopped" })
        EXPECT_FALSE (Page::withEngineWord (hybrid, "hybrid", at48k64, status).retryBuild) << status;

    // An unknown word gives no retry even with a status that would otherwise ask for one.
    const auto unknown = Page::withEngineWord (hybrid, "metal", at48k64, "engine_out_of_vram");
    EXPECT_FALSE (unknown.changed.has_value());
    EXPECT_FALSE (unknown.retryBuild);
}
} // namespace
