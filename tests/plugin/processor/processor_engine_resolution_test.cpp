// The processor's engine request per host shape: resolved from the remembered cell and the
// probe's devices when the host prepares, the probe asked for once and answered with a new
// resolution, the debounced rebuild after page changes, and the engine preferences written
// when the host releases the processor and when it is destroyed.

#include "engine_mode_test_support.h"

#include "common/crash/crash_folders.h"
#include "support/helper_process.h"

#include <chrono>
#include <thread>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// The text is pasted together without any escaping, so name must be a plain "rate/block" key such
// as "48000/128" and cellJson must already be a complete JSON value. A remember value of false
// still leaves the cell in the text, which lets a test show that the cell is ignored.
juce::String prefsWithCell (const juce::String& name, const juce::String& cellJson, bool remember = true)
{
    return "{\"version\":1,\"remember\":" + juce::String (remember ? "true" : "false") + ",\"cells\":{\"" + name + "\":" + cellJson + "}}";
}

// Base of the fixtures below. The tests drive a processor through prepare and page calls, then
// compare the request it ends up with and the preferences file it leaves behind.
class EngineResolution : public ::testing::Test
{
protected:
    /** A processor of the plain build asking the given probe. */
    ProcessorPtr makeEngineProcessor (TestProbe& probe)
    {
        auto processor = makeProcessor (ChannelVariant::plain);
        // Only the address of the probe's object is handed over, and it is set before the host
        // prepares because that is when the first resolution looks at it. The probe has to outlive
        // the processor, so the tests declare the probe first and the processor after it.
        processor->core().engineModes.gpuCapability = &probe.get();
        return processor;
    }

    // Being a fixture member, it exists before the test body starts and is destroyed after the
    // body's processors, whose destructors may still write preferences.
    TempHome home;
};

//==============================================================================
struct RememberedCase
{
    // One set of probed devices against the same remembered card. The expected request is split in
    // two: fields is what the engine is asked to run, requestDevice is the device the settings
    // keep. They differ while the CPU stands in for a card, where fields names the CPU and
    // requestDevice is still kCardId.
    const char* name;
    std::vector<Platform::GpuDeviceProperties> devices;
    EngineRequestFields fields;
    const char* requestDevice;
    bool forcedCpu;
    const char* fileEngine;
    const char* fileDevice;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failure messages; without it the struct would be dumped as raw bytes.
void PrintTo (const RememberedCase& c, std::ostream* os) { *os << c.name; }

class RememberedGpuCell : public EngineResolution, public ::testing::WithParamInterface<RememberedCase>
{
};

TEST_P (RememberedGpuCell, IsMatchedAgainstTheProbedDevicesWhenTheHostPrepares)
{
    const auto& c = GetParam();
    writeEnginePrefs (prefsWithCell ("48000/128", gpuCellJson (kCardId, kCardName, kCardLocation)));
    TestProbe probe (c.devices);
    // Publishing first means the verdict is already there when the host prepares, so the cell is
    // matched at once and no request for the probe is left behind, which the engineProbeRequested
    // check confirms.
    probe.publish();
    auto processor = makeEngineProcessor (probe);

    prepare (*processor, 48000.0, 128);
    EXPECT_EQ (requestFieldsOf (*processor), c.fields);
    EXPECT_EQ (processor->core().engineModes.getEngineRequest().device, c.requestDevice);
    EXPECT_EQ (processor->core().engineModes.engineForcedCpuForSession.load(), c.forcedCpu);
    EXPECT_FALSE (processor->core().engineModes.engineProbeRequested.load());

    // The write shows what the resolution made of the remembered cell: a card found under a new
    // identifier is stored with that identifier, a card that is gone becomes "cpu", and an
    // ambiguous one stays in the file as it was.
    ASSERT_TRUE (processor->core().engineModes.writeEnginePrefs());
    const auto cell = enginePrefsCell ("48000/128");
    EXPECT_EQ (cell["engine"].toString(), c.fileEngine);
    EXPECT_EQ (cell["device"].toString(), c.fileDevice);
}

// A card is matched by identifier first, then by name and location. With kCardId gone and only
// 0xb2 in the same slot, the request moves to "00000000000000b2". With 0xb2 and 0xc3 both fitting,
// neither is picked: the CPU runs, the forced flag is set and the remembered card is kept. A
// device with another name does not fit, so the choice itself turns into the CPU and nothing
// counts as forced.
INSTANTIATE_TEST_SUITE_P (
    Devices, RememberedGpuCell,
    ::testing::Values (
        RememberedCase { "ListedUnderItsIdentifier", { slotGpu (0xa1) }, { true, 1, 1, 1, 3, kCardId }, kCardId, false, "gpu", kCardId },
        RememberedCase { "FoundAgainByNameAndLocation", { slotGpu (0xb2) }, { true, 1, 1, 1, 3, "00000000000000b2" },
                         "00000000000000b2", false, "gpu", "00000000000000b2" },
        RememberedCase { "TwoDevicesCouldBeMeant", { slotGpu (0xb2), slotGpu (0xc3) }, cpuRequestFields, kCardId, true, "gpu", kCardId },
        RememberedCase { "GoneIsReplacedByTheCpu", { slotGpu (0xb2, "Other card") }, cpuRequestFields, "cpu", false, "cpu", "cpu" },
        RememberedCase { "NoGpuAtAll", {}, cpuRequestFields, "cpu", false, "cpu", "cpu" }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (EngineResolution, RememberedGpuRunsOnTheCpuUntilTheVerdictArrivesThenOnTheGpu)
{
    writeEnginePrefs (prefsWithCell ("48000/128", gpuCellJson (kCardId, kCardName, kCardLocation)));
    // The second argument holds the enumeration until release() is called, which keeps the verdict
    // open while both processors prepare.
    TestProbe probe ({ slotGpu (0xa1) }, true);
    auto first = makeEngineProcessor (probe);
    auto second = makeEngineProcessor (probe);

    prepare (*first, 48000.0, 128);
    prepare (*second, 48000.0, 128);
    // Without a verdict the remembered card is neither confirmed nor dropped: the CPU runs, the
    // flag marks this as temporary, and the request keeps kCardId so that it can be resolved once
    // the devices are known.
    for (auto* p : { first.get(), second.get() })
    {
        EXPECT_TRUE (p->core().engineModes.engineForcedCpuForSession.load());
        EXPECT_EQ (requestFieldsOf (*p), cpuRequestFields);
        EXPECT_EQ (p->core().engineModes.getEngineRequest().device, kCardId);
    }

    // Both asked; one enumeration serves them.
    ASSERT_TRUE (probe.waitUntilEnumerating());
    // Messages already posted run before the count is taken, so a second enumeration started from
    // one of them would show up here.
    flushMessages();
    EXPECT_EQ (probe.enumerations(), 1);
    EXPECT_EQ (first->core().getInFlightWorkers() + second->core().getInFlightWorkers(), 1); // the probe thread counts for its launcher

    probe.release();
    // One verdict has to reach both processors, including the one that did not launch the probe
    // thread. The new request is in place at once, while the engine itself is replaced only after
    // the debounce, hence the pending rebuild.
    for (auto* p : { first.get(), second.get() })
    {
        EXPECT_TRUE (waitUntil ([p] { return ! p->core().engineModes.engineForcedCpuForSession.load(); }));
        flushMessages();
        EXPECT_EQ (requestFieldsOf (*p), (EngineRequestFields { true, 1, 1, 1, 3, kCardId }));
        EXPECT_TRUE (rebuildPending (*p));
    }
    EXPECT_EQ (probe.enumerations(), 1);
    EXPECT_TRUE (waitUntil ([&] { return first->core().getInFlightWorkers() == 0; }));
}

TEST_F (EngineResolution, SameShapeIsResolvedAgainOnlyWhenForced)
{
    TestProbe probe ({ slotGpu (0xa1) });
    probe.publish();
    auto processor = makeEngineProcessor (probe);
    prepare (*processor, 48000.0, 128);
    EXPECT_EQ (requestFieldsOf (*processor), cpuRequestFields);
    // Writing now leaves this processor with no change of its own outstanding before the file is
    // replaced from outside.
    ASSERT_TRUE (processor->core().engineModes.writeEnginePrefs());

    // Another instance remembered a GPU for this shape meanwhile.
    writeEnginePrefs (prefsWithCell ("48000/128", gpuCellJson (kCardId, kCardName, kCardLocation)));
    // Preparing again with an unchanged rate and block size does not go back to the file, so the
    // GPU cell written above has no effect yet.
    prepare (*processor, 48000.0, 128);
    EXPECT_EQ (requestFieldsOf (*processor), cpuRequestFields);

    // The third argument forces the resolution although 48000/128 is already resolved; this time
    // the cell is read and the card is adopted.
    processor->core().engineModes.resolveEngineSettingsForGrain (48000.0, 128, true, "test");
    EXPECT_EQ (requestFieldsOf (*processor), (EngineRequestFields { true, 1, 1, 1, 3, kCardId }));
}

TEST_F (EngineResolution, FirstResolutionOfAShapeRemembersTheCurrentSettings)
{
    TestProbe probe;
    probe.publish();
    auto processor = makeEngineProcessor (probe);
    prepare (*processor, 44100.0, 256);
    // The key holds whole numbers, so the host's rate of 44100.0 becomes 44100 and the cell is
    // named "44100/256" in the file.
    EXPECT_EQ (processor->core().engineModes.getResolvedEngineCell(), (EnginePrefs::CellKey { 44100, 256 }));
    EXPECT_FALSE (enginePrefsFile().exists()); // written later, not while the host prepares

    ASSERT_TRUE (processor->core().engineModes.writeEnginePrefs());
    const auto cell = enginePrefsCell ("44100/256");
    EXPECT_EQ (cell["engine"].toString(), "cpu");
    EXPECT_EQ (cell["device"].toString(), "cpu");
    EXPECT_EQ ((int) readEnginePrefs()["version"], 1);
}

TEST_F (EngineResolution, WithRememberOffCellsAreNeitherReadNorWritten)
{
    const auto text = prefsWithCell ("48000/128", gpuCellJson (kCardId, kCardName, kCardLocation), false);
    writeEnginePrefs (text);
    TestProbe probe ({ slotGpu (0xa1) });
    probe.publish();
    auto processor = makeEngineProcessor (probe);

    // Two different shapes are prepared: the first has a GPU cell that must be ignored, the second
    // has none and would gain one if remembering were on.
    prepare (*processor, 48000.0, 128);
    prepare (*processor, 48000.0, 512);
    EXPECT_EQ (requestFieldsOf (*processor), cpuRequestFields);
    // Having nothing to write counts as success. The comparison of the whole text below then
    // proves that the file was not touched, which comparing single cells would not.
    EXPECT_TRUE (processor->core().engineModes.writeEnginePrefs());
    EXPECT_EQ (enginePrefsText(), text.replace ("\n", "\r\n"));
}

struct TargetCase
{
    // The target in milliseconds is what carries over between shapes; q counts blocks and has to
    // be worked out again for the new block size.
    const char* name;
    int block;
    double targetMs;
    int q;
};

void PrintTo (const TargetCase& c, std::ostream* os) { *os << c.name; }

class LatencyTarget : public EngineResolution, public ::testing::WithParamInterface<TargetCase>
{
};

TEST_P (LatencyTarget, KeepsItsMeaningInMillisecondsAcrossBlockSizes)
{
    const auto& c = GetParam();
    // With remembering off no stored cell can replace the settings, so the target applied at the
    // first shape is the one the second shape starts from.
    writeEnginePrefs ("{\"version\":1,\"remember\":false}");
    TestProbe probe ({ slotGpu (0xa1) });
    probe.publish();
    auto processor = makeEngineProcessor (probe);
    prepare (*processor, 44100.0, 1024); // a shape of its own, so that the next one resolves anew
    // The q of 1 belongs to the 1024 block. If it were carried over unchanged, the case at 128
    // samples would end with 1 instead of 5.
    applyRequest (*processor, requestOf (EngineKind::gpu, kCardId, 1, c.targetMs));
    // Applying a request may leave a debounced rebuild behind; it is cancelled because only the
    // request matters here, not an engine build.
    cancelPendingRebuild (*processor);

    prepare (*processor, 48000.0, c.block);
    EXPECT_EQ (processor->core().engineModes.getEngineRequest().q, c.q);
    EXPECT_EQ (requestFieldsOf (*processor).latencyQ, c.q);
}

// At 48 kHz a block of 128 lasts 2.67 ms: 3 blocks give 8 ms, short of the 10 ms target, so 5
// blocks (13.3 ms) are expected. A block of 512 lasts 10.67 ms, so one is enough. A target of 500
// ms is beyond reach at 512 and ends at that size's largest option, 2. A target of 0 stays 0.
INSTANTIATE_TEST_SUITE_P (Targets, LatencyTarget,
                          ::testing::Values (TargetCase { "TenMsAt128", 128, 10.0, 5 },
                                             TargetCase { "TenMsAt512", 512, 10.0, 1 },
                                             TargetCase { "AboveEveryOptionGetsTheLargest", 512, 500.0, 2 },
                                             TargetCase { "NoTargetGetsNoLatency", 256, 0.0, 0 }),
                          [] (const auto& info) { return std::string (info.param.name); });

struct EffectiveCase
{
    const char* name;
    EngineKind engine;
    const char* device;
    EngineRequestFields fields;
};

void PrintTo (const EffectiveCase& c, std::ostream* os) { *os << c.name; }

class EffectiveRequest : public EngineResolution, public ::testing::WithParamInterface<EffectiveCase>
{
};

// The minimum is applied only to the request handed to the engine; the setting itself keeps q at
// 0, as the last check shows. Writing the raised value back would change what the user chose and
// carry it into later shapes.
TEST_P (EffectiveRequest, HybridOnADeviceGetsAtLeastTheThreeMillisecondOption)
{
    const auto& c = GetParam();
    TestProbe probe ({ slotGpu (0xa1) });
    probe.publish();
    auto processor = makeEngineProcessor (probe);
    prepare (*processor, 48000.0, 64);
    applyRequest (*processor, requestOf (c.engine, c.device, 0, 0.0, 2));
    cancelPendingRebuild (*processor);
    EXPECT_EQ (requestFieldsOf (*processor), c.fields);
    EXPECT_EQ (processor->core().engineModes.getEngineRequest().q, 0);
}

// Only the hybrid on a card is raised: at 64 samples and 48 kHz, 3 blocks make 4 ms, while 2 would
// make just 2.67 ms. The hybrid on the CPU and the pure GPU engine both keep 0.
INSTANTIATE_TEST_SUITE_P (Requests, EffectiveRequest,
                          ::testing::Values (EffectiveCase { "HybridOnTheCard", EngineKind::hybrid, kCardId, { true, 1, 1, 2, 3, kCardId } },
                                             EffectiveCase { "HybridOnTheCpu", EngineKind::hybrid, "cpu", { false, 0, 0, 2, 0, "cpu" } },
                                             EffectiveCase { "GpuOnTheCardKeepsNoLatency", EngineKind::gpu, kCardId, { true, 1, 1, 2, 0, kCardId } }),
                          [] (const auto& info) { return std::string (info.param.name); });

TEST_F (EngineResolution, OfflineRenderingLeavesTheRequestItsFlagAndTheFileAlone)
{
    // The GPU cell sits at 48000/256, the shape rendered offline later. The live shape, 48000/128,
    // has no cell, so preparing it does not ask for the probe either.
    writeEnginePrefs (prefsWithCell ("48000/256", gpuCellJson (kCardId, kCardName, kCardLocation)));
    TestProbe probe ({ slotGpu (0xa1) }, true);
    auto processor = makeEngineProcessor (probe);
    prepare (*processor, 48000.0, 128);
    ASSERT_TRUE (processor->core().engineModes.writeEnginePrefs());
    const auto before = enginePrefsText();
    const bool forced = processor->core().engineModes.engineForcedCpuForSession.load();

    // The switch comes before prepare because the host's mode at that moment decides whether the
    // shape is resolved. Both cell keys must therefore stay at 128 although 256 is being prepared.
    processor->setNonRealtime (true);
    prepare (*processor, 48000.0, 256);
    EXPECT_EQ (processor->core().engineModes.getResolvedEngineCell(), (EnginePrefs::CellKey { 48000, 128 }));
    EXPECT_EQ (processor->core().engineModes.getActiveEngineCell(), (EnginePrefs::CellKey { 48000, 128 }));
    EXPECT_EQ (processor->core().engineModes.engineForcedCpuForSession.load(), forced);
    EXPECT_EQ (requestFieldsOf (*processor), cpuRequestFields);
    EXPECT_TRUE (processor->core().engineModes.writeEnginePrefs());
    EXPECT_EQ (enginePrefsText(), before);
    flushMessages();
    EXPECT_EQ (probe.enumerations(), 0); // offline never asks for the probe
}

//==============================================================================
class EngineRebuild : public EngineResolution
{
protected:
    void SetUp() override
    {
        // The calibration is loaded before prepare so that there is something to build an engine
        // from. The wait and the final flush let the builds caused by the setup finish, otherwise
        // they would be counted as the test's own.
        probe.publish();
        processor = makeEngineProcessor (probe);
        ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (engineCalibration()).wasOk());
        flushMessages();
        prepare (*processor, 48000.0, 128);
        ASSERT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; }));
        flushMessages();
    }

    void TearDown() override { processor.reset(); }

    // Counts builds when they start, so one that ends up declining to the CPU is included.
    int builds() { return processor->core().calibration.engine.buildsStarted.load(); }

    /** Waits until the rebuilds asked for so far have run. */
    void waitForRebuilds()
    {
        // The order follows a rebuild's course: the countdown and the busy flag first, then the
        // worker threads, then the messages they posted. An ASSERT that fails in here ends only
        // this helper, not the calling test.
        ASSERT_TRUE (waitUntil ([this] { return ! rebuildPending (*processor) && ! processor->core().engineModes.engineBusy.load(); }));
        ASSERT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; }));
        flushMessages();
    }

    // Declared before the processor, which keeps its address: members are destroyed in reverse
    // order.
    TestProbe probe { { slotGpu (0xa1) } };
    ProcessorPtr processor;
};

TEST_F (EngineRebuild, TwoChangesInQuickSuccessionGiveOneRebuildAfterTheLast)
{
    // The card of the test probe opens no device: each build declines to the CPU
    // convolver, and the request still differs from what runs, so every rebuild builds.
    callPage (*processor, enginePage (&EngineModes::setEngine), { "gpu" });
    // These two calls set up a GPU request that keeps differing from the running CPU convolver.
    // The baseline is read only after their rebuild has run.
    callPage (*processor, enginePage (&EngineModes::setGpuDevice), { kCardId });
    waitForRebuilds();
    const int before = builds();

    using Clock = std::chrono::steady_clock;
    // JUCE's timers count whole milliseconds of their own clock: one may fire a little early.
    const auto debounce = std::chrono::milliseconds (EngineModes::kEngineModeDebounceMs - 10);
    const auto firstStart = Clock::now(); // the first countdown starts after this
    callPage (*processor, enginePage (&EngineModes::setLatencyQ), { 3 });
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    const auto secondStart = Clock::now(); // the second after this
    callPage (*processor, enginePage (&EngineModes::setLatencyQ), { 5 });
    // If less than the debounce has passed since firstStart, the first countdown cannot have run
    // out before the second change restarted it. On a slower run two rebuilds would be legitimate,
    // so the test is skipped.
    if (Clock::now() - firstStart >= debounce)
        GTEST_SKIP() << "the machine took longer than the debounce for the two changes";

    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    // The counter is read before the clock. If the clock then still lies within the debounce, the
    // count was certainly taken within it too; the other way round, a pause between the two reads
    // could produce a false failure.
    const int soon = builds();
    if (Clock::now() - secondStart < debounce)
    {
        EXPECT_EQ (soon, before) << "rebuilt before the debounce of the second change ran out";
    }
    ASSERT_TRUE (waitUntil ([&] { return builds() > before; }));
    EXPECT_GE (Clock::now() - secondStart, debounce);
    // Waiting for everything to settle gives a second, unwanted rebuild the chance to appear
    // before the exact count is checked.
    waitForRebuilds();
    EXPECT_EQ (builds(), before + 1);
    EXPECT_FALSE (processor->core().engineModes.engineBusy.load());
    EXPECT_EQ (processor->core().engineModes.getEngineStatusReason(), "engine_declined");
}

TEST_F (EngineRebuild, EngineAlreadyRunningTheRequestIsNotRebuilt)
{
    const int before = builds();
    callPage (*processor, enginePage (&EngineModes::setLatencyQ), { 3 }); // the CPU engine ignores the allowance
    // The countdown has to run out before the counter means anything; checking right after the
    // page call would pass even if a rebuild were about to start.
    waitForRebuilds();
    EXPECT_EQ (builds(), before);
}

//==============================================================================
enum class Ending
{
    release,
    teardown
};

class PrefsWrittenAtTheEnd : public EngineResolution, public ::testing::WithParamInterface<Ending>
{
};

// Both ways of ending must write by themselves, without a call to writeEnginePrefs. In the release
// case the file is read while the processor still exists, so its destructor cannot be what wrote
// it.
TEST_P (PrefsWrittenAtTheEnd, PendingChangesReachTheFile)
{
    TestProbe probe;
    probe.publish();
    auto processor = makeEngineProcessor (probe);
    prepare (*processor, 48000.0, 128);
    callPage (*processor, enginePage (&EngineModes::setLatencyQ), { 3 });
    // A page change stays in memory at first, so the file found below must come from the ending.
    EXPECT_FALSE (enginePrefsFile().exists());

    if (GetParam() == Ending::release)
        processor->releaseResources();
    else
        processor.reset();

    const auto cell = enginePrefsCell ("48000/128");
    EXPECT_EQ (cell["engine"].toString(), "cpu");
    EXPECT_EQ ((int) cell["q"], 3);
    // The target follows from the chosen q: 3 blocks of 128 samples at 48 kHz last 8 ms.
    EXPECT_DOUBLE_EQ ((double) cell["targetMs"], 8.0);
    EXPECT_TRUE (enginePrefsText().contains ("\r\n"));
}

INSTANTIATE_TEST_SUITE_P (Endings, PrefsWrittenAtTheEnd, ::testing::Values (Ending::release, Ending::teardown),
                          [] (const auto& info) { return info.param == Ending::release ? std::string ("Release") : std::string ("Teardown"); });

/** A preferences file that cannot be written; teardown logs the failure and goes on. */
struct BlockedFileCase
{
    const char* name;
    bool directory;  // the file's path is taken by a folder
    const char* text; // else: the file's text
};

void PrintTo (const BlockedFileCase& c, std::ostream* os) { *os << c.name; }

class BlockedPrefsFile : public EngineResolution, public ::testing::WithParamInterface<BlockedFileCase>
{
};

// The page change gives the processor something to write, so a file left unchanged means that the
// write was refused and not that it was unnecessary.
TEST_P (BlockedPrefsFile, TeardownLogsTheFailedWriteAndLeavesTheFileAlone)
{
    const auto& c = GetParam();
    if (c.directory)
        ASSERT_TRUE (enginePrefsFile().createDirectory());
    else
        writeEnginePrefs (c.text);
    TestProbe probe;
    probe.publish();
    auto processor = makeEngineProcessor (probe);
    prepare (*processor, 48000.0, 128);
    callPage (*processor, enginePage (&EngineModes::setLatencyQ), { 3 });

    // A refused write is reported as false here, but releasing and destroying the processor return
    // nothing, so there the log is the only trace of the failure.
    EXPECT_FALSE (processor->core().engineModes.writeEnginePrefs());
    processor->releaseResources();
    processor.reset();

    if (c.directory)
        EXPECT_TRUE (enginePrefsFile().isDirectory());
    else
        EXPECT_EQ (enginePrefsText(), c.text);
    const auto log = crashLogsFolder().getChildFile ("engine_misses.log").loadFileAsString();
    EXPECT_TRUE (log.contains ("engine-prefs write failed: ")) << log;
    EXPECT_TRUE (log.endsWith ("\r\n"));
}

// A version above the 1 written by this build and a text cut off before its closing brace must
// both survive as they are, since replacing them would lose settings that this build cannot read.
// For the folder the text is unused and only its continued existence is checked.
INSTANTIATE_TEST_SUITE_P (Files, BlockedPrefsFile,
                          ::testing::Values (BlockedFileCase { "NewerVersion", false, "{\"version\":2,\"remember\":true,\"cells\":{}}" },
                                             BlockedFileCase { "Unreadable", false, "{\"remember\":true" },
                                             BlockedFileCase { "PathTakenByAFolder", true, "" }),
                          [] (const auto& info) { return std::string (info.param.name); });
TEST_F (EngineResolution, ProcessorsOfTwoProcessesKeepEachOthersCells)
{
    TestProbe probe;
    probe.publish();
    auto here = makeEngineProcessor (probe);
    prepare (*here, 44100.0, 256);
    // Both processes hold an unwritten change before either of them writes, so each write meets a
    // file or a memory state that lacks the other's cell.
    callPage (*here, enginePage (&EngineModes::setLatencyQ), { 1 });

    HelperProcess other (ENGINE_PROCESSOR_PEER);
    ASSERT_EQ (other.readLine (60000), "ready");
    ASSERT_EQ (other.request ("open " + engineCalibration().getFullPathName() + " 96000 32", 60000), "opened");
    EXPECT_EQ (other.request ("page setLatencyQ 9", 60000), "done");

    // Each writes its own change into what the other wrote before.
    ASSERT_TRUE (here->core().engineModes.writeEnginePrefs());
    // The sequence is here, there, here. A processor that wrote just its own cells would lose
    // 44100/256 at the second write or 96000/32 at the third.
    EXPECT_EQ (other.request ("close", 60000), "closed"); // its teardown writes
    other.finish (60000);
    callPage (*here, enginePage (&EngineModes::setLatencyQ), { 2 });
    here.reset();

    const auto cellHere = enginePrefsCell ("44100/256");
    const auto cellThere = enginePrefsCell ("96000/32");
    // The 2 shows that the last change replaced the 1 written earlier, and the 9 that this last
    // write kept the other process's cell.
    EXPECT_EQ ((int) cellHere["q"], 2);
    EXPECT_EQ ((int) cellThere["q"], 9);
    EXPECT_EQ (cellThere["engine"].toString(), "cpu");
}

TEST_F (EngineResolution, PageStatePushAsksForTheVerdictThenResolvesAShapeForcedOntoTheCpu)
{
    TestProbe probe ({ slotGpu (0xa1) }, true);
    auto processor = makeEngineProcessor (probe);
    prepare (*processor, 48000.0, 128);
    EXPECT_EQ (probe.enumerations(), 0); // nothing remembered asked for a GPU

    // Pushing the page state is enough to start the probe, even though the request is for the CPU.
    // The call is made on the message thread, like the second push below.
    runOnMessageThread ([&] { processor->core().engineModes.refreshEngineModeForPageState(); });
    ASSERT_TRUE (probe.waitUntilEnumerating());
    probe.release();
    ASSERT_TRUE (waitUntil ([&] { return processor->core().getInFlightWorkers() == 0; }));
    flushMessages();
    // Cleared so that the pending rebuild checked at the end can only come from the second push.
    cancelPendingRebuild (*processor);

    // Another instance remembered the GPU meanwhile (after this one wrote its first
    // resolution); this one was held on the CPU.
    ASSERT_TRUE (processor->core().engineModes.writeEnginePrefs());
    writeEnginePrefs (prefsWithCell ("48000/128", gpuCellJson (kCardId, kCardName, kCardLocation)));
    // The flag is set by hand to recreate a shape still held on the CPU. It is what makes the push
    // resolve again, since 48000/128 already counts as resolved and would otherwise keep its
    // request.
    processor->core().engineModes.engineForcedCpuForSession.store (true);
    runOnMessageThread ([&] { processor->core().engineModes.refreshEngineModeForPageState(); });
    EXPECT_FALSE (processor->core().engineModes.engineForcedCpuForSession.load());
    EXPECT_EQ (requestFieldsOf (*processor), (EngineRequestFields { true, 1, 1, 1, 3, kCardId }));
    EXPECT_TRUE (rebuildPending (*processor));
    // The verdict from the first push is reused; the second one starts no further enumeration.
    EXPECT_EQ (probe.enumerations(), 1);
}

} // namespace
