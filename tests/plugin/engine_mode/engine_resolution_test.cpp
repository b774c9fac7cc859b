// Resolution of an engine request for one host shape: remembered cells, the latency
// target carried across block sizes, and the remembered GPU matched against the probe's
// devices.

#include "plugin/engine_mode/engine_resolution.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

using RezovErizo::EngineCell;
using RezovErizo::EngineCellKey;
using RezovErizo::EngineKind;
using RezovErizo::EngineResolutionInputs;
using RezovErizo::ListedDevice;

namespace
{
constexpr const char* cardId = "00000000000000a1";
constexpr const char* otherId = "00000000000000b2";

// Leaves q at its default, so a case that expects a derived q has to state it through withQ. The
// default target of 6 ms lies between two options at block 128, 5.33 and 8 ms, and so resolves to
// q 3.
EngineCell gpuOn (const char* id, const char* name, const char* location, double targetMs = 6.0)
{
    EngineCell cell;
    cell.engine = EngineKind::gpu;
    cell.device = id;
    cell.deviceName = name;
    cell.deviceLocation = location;
    cell.targetMs = targetMs;
    cell.hybridMode = 2;
    return cell;
}

EngineCell withQ (EngineCell cell, std::int32_t q)
{
    cell.q = q;
    return cell;
}

// Expected after a GPU is lost: the default cell, which is a CPU cell without latency or target,
// with the hybrid mode as the one field carried over.
EngineCell cpuFallback()
{
    EngineCell cell;
    cell.hybridMode = 2; // kept from the GPU cell it replaces
    return cell;
}

const std::vector<ListedDevice> cpuAndCard { { "cpu", "CPU", "" }, { cardId, "Card", "slot:3" } };
// The two cards differ by identifier alone, so a cell with an outdated identifier fits both by
// name and location.
const std::vector<ListedDevice> twoSameCards { { "cpu", "CPU", "" }, { cardId, "Card", "slot:3" }, { otherId, "Card", "slot:3" } };

struct Case
{
    const char* name;
    EngineResolutionInputs inputs;
    EngineCell result;
    // Empty when nothing is decided, as in the offline case. True means the result still names the
    // GPU while the engine has to run on the CPU; a cell that has itself become a CPU cell expects
    // false.
    std::optional<bool> forcedCpu;
    // Expected true when the result differs from the remembered cell or none existed, provided
    // that remembering is on, the verdict is published and the host is not offline.
    bool writeBack;
};

void PrintTo (const Case& c, std::ostream* os) { *os << c.name; }

// Unless offline, a remembered cell wins over the current one. Cases with a remembered GPU
// therefore pass a default CPU cell as current, which shows which of the two was used.
EngineResolutionInputs inputs (EngineCellKey key, EngineCell current, std::optional<EngineCell> remembered, bool published,
                               std::vector<ListedDevice> listed = cpuAndCard, bool remember = true, bool offline = false)
{
    EngineResolutionInputs in;
    in.key = key;
    in.current = current;
    in.remember = remember;
    // With remembering off the cell is dropped here, so a case may name one and still give the
    // resolver nothing remembered.
    in.remembered = remember ? remembered : std::nullopt;
    in.offline = offline;
    in.verdictPublished = published;
    in.listed = std::move (listed);
    return in;
}

const EngineCellKey at48k128 { 48000, 128 };
const EngineCellKey at48k512 { 48000, 512 };

class EngineResolutionTest : public ::testing::TestWithParam<Case>
{
};

// Fields are compared one by one so that a failure names the one that differs. forcedCpu is
// compared as an optional: an empty value equals just another empty value, not false.
TEST_P (EngineResolutionTest, ResolvesAsTheCaseSays)
{
    const auto& c = GetParam();
    const auto resolution = RezovErizo::resolveEngineCell (c.inputs);
    EXPECT_EQ (resolution.result.engine, c.result.engine);
    EXPECT_EQ (resolution.result.device, c.result.device);
    EXPECT_EQ (resolution.result.deviceName, c.result.deviceName);
    EXPECT_EQ (resolution.result.deviceLocation, c.result.deviceLocation);
    EXPECT_EQ (resolution.result.q, c.result.q);
    EXPECT_NEAR (resolution.result.targetMs, c.result.targetMs, 1e-9);
    EXPECT_EQ (resolution.result.hybridMode, c.result.hybridMode);
    EXPECT_EQ (resolution.forcedCpu, c.forcedCpu);
    EXPECT_EQ (resolution.writeBack, c.writeBack);
}

// Expected q values follow from the target and the length of a block. At 48000 Hz a block of 128
// lasts 2.67 ms and offers q 0, 2, 3 and 5, so 6 ms is first reached by 3 (8 ms) and 10 ms by 5
// (13.33 ms). A block of 512 lasts 10.67 ms and offers 0, 1 and 2, so 10 ms takes 1 and 500 ms
// gets 2. Case names become test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P (
    Cases, EngineResolutionTest,
    ::testing::Values (
        // Offline the request stays as it is, whatever is remembered.
        Case { "OfflineKeepsTheRequest", inputs (at48k128, EngineCell {}, gpuOn (cardId, "Card", "slot:3"), true, cpuAndCard, true, true),
               EngineCell {}, std::nullopt, false },
        // Without a verdict a remembered GPU is the request, run on the CPU for now.
        Case { "RememberedGpuBeforeTheVerdict", inputs (at48k128, EngineCell {}, gpuOn (cardId, "Card", "slot:3"), false),
               withQ (gpuOn (cardId, "Card", "slot:3"), 3), true, false },
        Case { "CpuBeforeTheVerdictWritesNothing", inputs (at48k128, EngineCell {}, std::nullopt, false), EngineCell {}, false, false },
        // The first resolution of a cell records what runs.
        Case { "FirstResolutionOfACellIsRemembered", inputs (at48k128, EngineCell {}, std::nullopt, true), EngineCell {}, false, true },
        Case { "NothingIsRememberedWhileRememberIsOff",
               inputs (at48k128, EngineCell {}, gpuOn (cardId, "Card", "slot:3"), true, cpuAndCard, false), EngineCell {}, false, false },
        Case { "AListedGpuIsKept", inputs (at48k128, EngineCell {}, withQ (gpuOn (cardId, "Card", "slot:3"), 3), true),
               withQ (gpuOn (cardId, "Card", "slot:3"), 3), false, false },
        Case { "AListedGpuGetsItsNameAndLocation", inputs (at48k128, EngineCell {}, withQ (gpuOn (cardId, "", ""), 3), true),
               withQ (gpuOn (cardId, "Card", "slot:3"), 3), false, true },
        Case { "AGpuUnderANewIdentifierIsFoundAgain", inputs (at48k128, EngineCell {}, withQ (gpuOn ("00000000000000ff", "Card", "slot:3"), 3), true),
               withQ (gpuOn (cardId, "Card", "slot:3"), 3), false, true },
        // Two devices could be meant: the choice stays, the engine runs on the CPU.
        Case { "DuplicateDevicesForceTheCpu",
               inputs (at48k128, EngineCell {}, withQ (gpuOn ("00000000000000ff", "Card", "slot:3"), 3), true, twoSameCards),
               withQ (gpuOn ("00000000000000ff", "Card", "slot:3"), 3), true, false },
        Case { "AGoneGpuBecomesTheCpu", inputs (at48k128, EngineCell {}, withQ (gpuOn ("00000000000000ff", "Gone", "slot:9"), 3), true),
               cpuFallback(), false, true },
        // A GPU engine still waiting for its device cannot be matched.
        Case { "AGpuEngineWithoutDeviceBecomesTheCpu", inputs (at48k128, gpuOn ("", "", ""), std::nullopt, true, cpuAndCard, false),
               cpuFallback(), false, false },
        // The target in milliseconds picks the first option reaching it at each block size.
        Case { "TenMsAtBlock128", inputs (at48k128, gpuOn (cardId, "Card", "slot:3", 10.0), std::nullopt, true, cpuAndCard, false),
               withQ (gpuOn (cardId, "Card", "slot:3", 10.0), 5), false, false },
        Case { "TenMsAtBlock512", inputs (at48k512, gpuOn (cardId, "Card", "slot:3", 10.0), std::nullopt, true, cpuAndCard, false),
               withQ (gpuOn (cardId, "Card", "slot:3", 10.0), 1), false, false },
        Case { "ATargetAboveEveryOptionGetsTheLargest",
               inputs (at48k512, gpuOn (cardId, "Card", "slot:3", 500.0), std::nullopt, true, cpuAndCard, false),
               withQ (gpuOn (cardId, "Card", "slot:3", 500.0), 2), false, false },
        // A remembered cell read with another q than its target gives is written back.
        Case { "ARememberedCellWithAStaleAllowanceIsWrittenBack",
               inputs (at48k128, EngineCell {}, withQ (gpuOn (cardId, "Card", "slot:3", 10.0), 2), true),
               withQ (gpuOn (cardId, "Card", "slot:3", 10.0), 5), false, true }),
    [] (const auto& info) { return std::string (info.param.name); });

// A GPU cell needs a device identifier to be remembered; name and location may be blank, since
// matching fills them in from the list. An empty identifier names no device yet, and "cpu"
// contradicts a GPU engine.
TEST (EngineResolutionTest, OnlyTheCpuOrANamedGpuCanBeRemembered)
{
    EXPECT_TRUE (RezovErizo::isRememberableCell (EngineCell {}));
    EXPECT_TRUE (RezovErizo::isRememberableCell (gpuOn (cardId, "", "")));
    EXPECT_FALSE (RezovErizo::isRememberableCell (gpuOn ("", "", "")));
    EXPECT_FALSE (RezovErizo::isRememberableCell (gpuOn ("cpu", "", "")));
}
} // namespace
