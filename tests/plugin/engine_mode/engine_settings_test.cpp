/*
 * Checks the value rules behind engine settings, without a running engine or a real device. The
 * block counts offered for a host shape come first; turning a target in milliseconds into a count
 * and raising a hybrid engine's latency then pick from that same offer. Keys and cells are checked
 * for rounding, range, order and equality. The device tests hand a remembered cell to the matcher,
 * which edits it in place, so they check both the returned match and the cell.
 */
#include "plugin/engine_mode/engine_prefs.h"
#include "plugin/engine_mode/latency_options.h"
#include "plugin/engine_mode/remembered_device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

using RezovErizo::DeviceMatchOutcome;
using RezovErizo::EngineCell;
using RezovErizo::EngineCellKey;
using RezovErizo::EngineKind;
using RezovErizo::EnginePrefs;
using RezovErizo::ListedDevice;
namespace LatencyOptions = RezovErizo::LatencyOptions;

struct OptionsCase
{
    double rate;
    int block;
    std::vector<std::int32_t> options;
    // In milliseconds and parallel to options: the test walks both by one index, so the lists need
    // equal lengths.
    std::vector<double> latencies;
};

void PrintTo (const OptionsCase& c, std::ostream* out)
{
    *out << c.rate << " Hz, block " << c.block;
}

class LatencyOptionsTest : public ::testing::TestWithParam<OptionsCase>
{
};

// Each nonzero option is the smallest count whose latency reaches one of the three goals. At 48000
// Hz a block of 128 lasts 2.67 ms, so 3 ms takes 2 blocks, 6 ms takes 3 and 12 ms takes 5.
TEST_P (LatencyOptionsTest, OffersTheSmallestBlockCountsReachingThreeSixAndTwelveMs)
{
    const auto& c = GetParam();
    EXPECT_EQ (LatencyOptions::build (c.block, c.rate), c.options);
    for (size_t i = 0; i < c.options.size(); ++i)
        EXPECT_NEAR (LatencyOptions::latencyMs (c.options[i], c.block, c.rate), c.latencies[i], 0.005);
}

// Goals that need the same count share one option, so long blocks give shorter lists. At 48000 Hz
// one block of 512 lasts 10.67 ms and reaches both 3 and 6 ms, which leaves 0, 1 and 2.
INSTANTIATE_TEST_SUITE_P (Shapes, LatencyOptionsTest,
                          ::testing::Values (OptionsCase { 48000, 64, { 0, 3, 5, 9 }, { 0, 4.0, 6.67, 12.0 } },
                                             OptionsCase { 48000, 128, { 0, 2, 3, 5 }, { 0, 5.33, 8.0, 13.33 } },
                                             OptionsCase { 48000, 256, { 0, 1, 2, 3 }, { 0, 5.33, 10.67, 16.0 } },
                                             OptionsCase { 48000, 512, { 0, 1, 2 }, { 0, 10.67, 21.33 } },
                                             OptionsCase { 44100, 1024, { 0, 1 }, { 0, 23.22 } },
                                             OptionsCase { 96000, 32, { 0, 9, 18, 36 }, { 0, 3.0, 6.0, 12.0 } }),
                          [] (const auto& info)
                          {
                              // The cast drops the decimals that to_string would print for a
                              // double, as a dot is not allowed in a test name.
                              return "Rate" + std::to_string ((int) info.param.rate) + "Block" + std::to_string (info.param.block);
                          });

TEST (LatencyOptionsTest, ShapesWithoutARateOrWithHugeBlocksOfferOnlyNone)
{
    EXPECT_EQ (LatencyOptions::build (128, 0.0), (std::vector<std::int32_t> { 0 }));
    EXPECT_EQ (LatencyOptions::build (128, std::numeric_limits<double>::quiet_NaN()), (std::vector<std::int32_t> { 0 }));
    EXPECT_EQ (LatencyOptions::build (0, 48000.0), (std::vector<std::int32_t> { 0 }));
    EXPECT_EQ (LatencyOptions::build (1048577, 48000.0), (std::vector<std::int32_t> { 0 }));
    // With one frame per block the counts are frames: 3 ms at 768000 Hz is 2304. The parentheses
    // around the list keep its commas from splitting the macro's arguments.
    EXPECT_EQ (LatencyOptions::build (1, 768000.0), (std::vector<std::int32_t> { 0, 2304, 4608, 9216 }));
    // Without a limit this target would take 768 billion blocks, so the count stops at 65536.
    EXPECT_EQ (LatencyOptions::stepsReaching (1.0e9, 1, 768000.0), 65536);
}

// The offer at block 128 is 0, 2, 3 and 5. An exact hit counts as reached, so 8.0 ms gets 3, and a
// finite target beyond the offer gets 5. An infinite target gets 0 instead, like a zero or
// negative one or a negative rate.
TEST (LatencyOptionsTest, ATargetGetsTheFirstOptionReachingItOrTheLargest)
{
    EXPECT_EQ (EnginePrefs::latencyStepForMs (128, 48000.0, 10.0), 5);
    EXPECT_EQ (EnginePrefs::latencyStepForMs (512, 48000.0, 10.0), 1);
    EXPECT_EQ (EnginePrefs::latencyStepForMs (128, 48000.0, 8.0), 3);
    EXPECT_EQ (EnginePrefs::latencyStepForMs (128, 48000.0, 500.0), 5);
    EXPECT_EQ (EnginePrefs::latencyStepForMs (128, 48000.0, 0.0), 0);
    EXPECT_EQ (EnginePrefs::latencyStepForMs (128, 48000.0, -3.0), 0);
    EXPECT_EQ (EnginePrefs::latencyStepForMs (128, 48000.0, std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ (EnginePrefs::latencyStepForMs (128, -1.0, 10.0), 0);
    EXPECT_TRUE (EnginePrefs::isLatencyOption (64, 5, 48000.0));
    EXPECT_FALSE (EnginePrefs::isLatencyOption (64, 4, 48000.0));
}

// A q of 0 is raised to the first option above 0, which at block 64 is 3 blocks or 4 ms; a larger
// q stays. The rule needs both the hybrid engine and a GPU device. A block of 0 offers nothing
// above 0 to raise to.
TEST (LatencyOptionsTest, AHybridEngineOnAGpuGetsAtLeastThreeMsOfLatency)
{
    const EngineCellKey key { 48000, 64 };
    EngineCell hybrid;
    hybrid.engine = EngineKind::hybrid;
    hybrid.device = "00000000000000aa";

    EXPECT_EQ (EnginePrefs::effectiveCell (hybrid, key).q, 3);

    hybrid.q = 9;
    EXPECT_EQ (EnginePrefs::effectiveCell (hybrid, key).q, 9);

    hybrid.q = 0;
    auto onCpu = hybrid;
    onCpu.device = "cpu";
    EXPECT_EQ (EnginePrefs::effectiveCell (onCpu, key).q, 0);

    auto gpuOnly = hybrid;
    gpuOnly.engine = EngineKind::gpu;
    EXPECT_EQ (EnginePrefs::effectiveCell (gpuOnly, key).q, 0);

    EXPECT_EQ (EnginePrefs::effectiveCell (hybrid, EngineCellKey { 48000, 0 }).q, 0);
}

// Rates are rounded to whole hertz, and one that is negative, infinite or far too large becomes 0.
// Keys sort by rate first and by block within a rate, so 44100 Hz with block 1024 comes before
// 48000 Hz with block 64.
TEST (EngineCellTest, KeysOfHostShapesAndTheirValidity)
{
    EXPECT_EQ (EngineCellKey::forHostShape (44099.6, 256), (EngineCellKey { 44100, 256 }));
    EXPECT_EQ (EngineCellKey::forHostShape (-48000.0, 256).sampleRate, 0);
    EXPECT_EQ (EngineCellKey::forHostShape (std::numeric_limits<double>::infinity(), 256).sampleRate, 0);
    EXPECT_EQ (EngineCellKey::forHostShape (1.0e12, 256).sampleRate, 0);
    EXPECT_TRUE ((EngineCellKey { 8000, 1 }).isValid());
    EXPECT_TRUE ((EngineCellKey { 768000, 65536 }).isValid());
    EXPECT_FALSE ((EngineCellKey { 7999, 64 }).isValid());
    EXPECT_FALSE ((EngineCellKey { 48000, 65537 }).isValid());
    EXPECT_LT ((EngineCellKey { 44100, 1024 }), (EngineCellKey { 48000, 64 }));
    EXPECT_LT ((EngineCellKey { 48000, 64 }), (EngineCellKey { 48000, 128 }));
}

// The equality tolerance lies between 5e-10 and 5e-9 ms. Two infinite targets need a rule of their
// own, since their difference is NaN and would pass no tolerance check.
TEST (EngineCellTest, TargetsWithinANanosecondCompareEqual)
{
    EngineCell a, b;
    a.targetMs = 4.0;
    b.targetMs = 4.0 + 5e-10;
    EXPECT_EQ (a, b);
    b.targetMs = 4.0 + 5e-9;
    EXPECT_NE (a, b);
    a.targetMs = b.targetMs = std::numeric_limits<double>::infinity();
    EXPECT_EQ (a, b);
}

TEST (EngineCellTest, KindWords)
{
    EXPECT_STREQ (RezovErizo::engineKindWord (EngineKind::hybrid), "hybrid");
    EXPECT_STREQ (RezovErizo::engineKindWord (EngineKind::gpu), "gpu");
    // Writing falls back to the CPU word for a value outside the enumeration, while reading is
    // strict: a word in another case gives an empty result.
    EXPECT_STREQ (RezovErizo::engineKindWord (static_cast<EngineKind> (7)), "cpu");
    EXPECT_EQ (RezovErizo::engineKindFromWord ("gpu"), EngineKind::gpu);
    EXPECT_FALSE (RezovErizo::engineKindFromWord ("GPU").has_value());
}

namespace
{
EngineCell rememberedGpu (const char* id, const char* name, const char* location)
{
    EngineCell cell;
    cell.engine = EngineKind::gpu;
    cell.device = id;
    cell.deviceName = name;
    cell.deviceLocation = location;
    cell.q = 5;
    cell.targetMs = 6.67;
    cell.hybridMode = 2;
    return cell;
}

const std::vector<ListedDevice> twoCards {
    { "cpu", "CPU", "" },
    { "00000000000000a1", "Card", "slot:3" },
    { "00000000000000b2", "Other", "slot:4" },
};
} // namespace

// The identifier alone settles this match, and the blank name and location are filled from the
// list. Matching the completed cell again must report no change, or it would count as edited on
// each pass.
TEST (RememberedDeviceTest, AListedIdentifierIsFoundAndGetsItsNameAndLocation)
{
    auto cell = rememberedGpu ("00000000000000a1", "", "");
    const auto match = RezovErizo::matchRememberedDevice (cell, twoCards);
    EXPECT_EQ (match.outcome, DeviceMatchOutcome::found);
    EXPECT_TRUE (match.changed);
    EXPECT_EQ (cell.deviceName, "Card");
    EXPECT_EQ (cell.deviceLocation, "slot:3");

    const auto again = RezovErizo::matchRememberedDevice (cell, twoCards);
    EXPECT_EQ (again.outcome, DeviceMatchOutcome::found);
    EXPECT_FALSE (again.changed);
}

// The old identifier is not listed, so name and location decide. One entry has both, and the cell
// takes over its identifier while engine and q stay.
TEST (RememberedDeviceTest, ADeviceUnderANewIdentifierIsFoundAgainByNameAndLocation)
{
    auto cell = rememberedGpu ("00000000000000ff", "Other", "slot:4");
    const auto match = RezovErizo::matchRememberedDevice (cell, twoCards);
    EXPECT_EQ (match.outcome, DeviceMatchOutcome::foundAgain);
    EXPECT_TRUE (match.changed);
    EXPECT_EQ (cell.device, "00000000000000b2");
    EXPECT_EQ (cell.engine, EngineKind::gpu);
    EXPECT_EQ (cell.q, 5);
}

// The added entry repeats the first card's name and location, so the fallback finds two candidates
// and must not edit the cell.
TEST (RememberedDeviceTest, TwoDevicesWithTheNameAndLocationLeaveTheChoiceAsItIs)
{
    auto listed = twoCards;
    listed.push_back ({ "00000000000000c3", "Card", "slot:3" });
    auto cell = rememberedGpu ("00000000000000ff", "Card", "slot:3");
    const auto before = cell;

    const auto match = RezovErizo::matchRememberedDevice (cell, listed);
    EXPECT_EQ (match.outcome, DeviceMatchOutcome::ambiguous);
    EXPECT_FALSE (match.changed);
    EXPECT_EQ (cell, before);
}

TEST (RememberedDeviceTest, AMissingDeviceFallsBackToTheCpuKeepingTheHybridMode)
{
    // Three ways to miss: nothing fits, the name fits but the location does not, and there is no
    // identifier. The loop variable is a copy because the matcher edits the cell and the list's
    // elements are const.
    for (auto cell : { rememberedGpu ("00000000000000ff", "Gone", "slot:9"), rememberedGpu ("00000000000000ff", "Card", ""),
                       rememberedGpu ("", "", "") })
    {
        const auto match = RezovErizo::matchRememberedDevice (cell, twoCards);
        EXPECT_EQ (match.outcome, DeviceMatchOutcome::replacedByCpu);
        EXPECT_TRUE (match.changed);
        EXPECT_EQ (cell.engine, EngineKind::cpu);
        EXPECT_EQ (cell.device, "cpu");
        EXPECT_EQ (cell.deviceName, "");
        EXPECT_EQ (cell.deviceLocation, "");
        EXPECT_EQ (cell.q, 0);
        EXPECT_EQ (cell.targetMs, 0.0);
        EXPECT_EQ (cell.hybridMode, 2);
    }
}

// Unusable devices are dropped from the list and the order of the rest is kept, so a remembered
// cell cannot be matched to a device the engine could not use.
TEST (RememberedDeviceTest, OnlyTheCpuAndUsableDevicesCanBeNamed)
{
    auto cpu = RezovErizo::Gpu::cpuDeviceEntry();
    RezovErizo::Gpu::DeviceInfo usable;
    usable.id = "00000000000000a1";
    usable.name = "Card";
    usable.location = "slot:3";
    usable.usable = true;
    auto unusable = usable;
    unusable.id = "00000000000000b2";
    unusable.usable = false;

    const auto listed = RezovErizo::listedDevicesOf ({ cpu, usable, unusable });
    ASSERT_EQ (listed.size(), 2u);
    EXPECT_EQ (listed[0].id, "cpu");
    EXPECT_EQ (listed[1].id, "00000000000000a1");
}
