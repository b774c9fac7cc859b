// Resident engines in the processor: the engines of calibrations the user moved away from
// stay resident while keepInMemory is on and a batched engine is requested, accounted in
// the instance's ledger row; a recall of a resident calibration runs on its prepared
// convolver without a new prepare, and switches at the next block; what the calibration,
// the host shape, the engine request and the setting change drops them.

#include "resident_test_support.h"
#include "load_flow_test_support.h"
#include "snapshot_recall_test_support.h"

#include "plugin/calibration/calibration_archive_parser.h"
#include "plugin/engine/engine_memory_ledger.h"
#include "plugin/residency/fake_batched_convolver.h"

#include <gtest/gtest.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// These two set the least size of an engine's impulse responses, which the byte check in the first
// test relies on.
constexpr int kRoutes = 2;
constexpr int kIrSamples = 24000;

// The tests follow one cycle: a load makes an engine live, the engine it replaces retires through
// the sink in its build cache, and the residency either keeps it parked under a key or releases
// it. The counters tell a reused convolver from a new one.
class ProcessorResidentEngines : public ResidentProcessorFixture
{
protected:
    void SetUp() override
    {
        ResidentProcessorFixture::SetUp();
        // The index ties things together: files[i] carries residentUuid (i) and plays at
        // residentGain (i).
        files = writeResidentCalibrations (home.home().getChildFile ("resident"), 4, kRoutes, kIrSamples);
    }

    // Keeps the order of keys(), which is newest first; the tests compare whole lists and so check
    // the order as well.
    std::vector<juce::String> residentUuids() const
    {
        std::vector<juce::String> uuids;
        for (const auto& key : processor->core().residency.residentEngines.keys())
            uuids.push_back (key.uuid);
        return uuids;
    }

    // Gives -1 when the instance has no row, so that a missing row cannot pass for a row with 0
    // resident bytes.
    std::int64_t ledgerResidentBytes() const
    {
        const auto row = EngineMemoryLedger::instance().findEntry (processor->core().calibration.engineLedgerId);
        return row.has_value() ? row->residentBytes : -1;
    }

    /** The recall's lookup and load of calibration index, as the recall worker runs them. */
    RoutingEngineThreadSafe::IrBuildCache recall (int index)
    {
        RoutingEngineThreadSafe::IrBuildCache cache;
        // The lookup has to come before the load: it puts the resident convolver into the cache,
        // and the load then finds it there and can use it in place of a new one.
        processor->core().residency.takeResidentEngineForRecall (residentUuid (index), cache, 0);
        // EXPECT and not ASSERT, since the function returns a value. The cache goes back to the
        // caller, which reads from it whether the offered convolver was used.
        EXPECT_TRUE (processor->core().loadFlow.runCalibrationLoad (files[(size_t) index], nullptr, {}, &cache, true).wasOk());
        return cache;
    }

    std::vector<juce::File> files;
};

using Uuids = std::vector<juce::String>;

TEST_F (ProcessorResidentEngines, EnginesOfCalibrationsLeftBehindBecomeResidentAndAreAccounted)
{
    // Four loads leave three engines behind; the last calibration stays live and is therefore not
    // in the list below.
    for (const auto& file : files)
        loadAndRetirePrevious (file);

    EXPECT_EQ (residentUuids(), (Uuids { residentUuid (2), residentUuid (1), residentUuid (0) }));
    const auto total = processor->core().residency.residentEngines.totalBytes();
    // The impulse responses alone take 3 * 2 * 24000 * 4 = 576000 bytes, so the total has to be
    // larger than that.
    EXPECT_GT (total, static_cast<std::int64_t> (3 * kRoutes * kIrSamples * sizeof (float)));
    EXPECT_EQ (processor->core().residency.residentBytes.load(), total);
    // The same total is held in the store, in the instance's atomic and in the ledger row, and the
    // three must not drift apart.
    EXPECT_EQ (ledgerResidentBytes(), total);

    // The key records what the convolver was prepared for. A recall can only reuse it if these
    // values still fit, so a wrong field here would mean a needless rebuild or a misfit.
    for (const auto& key : processor->core().residency.residentEngines.keys())
    {
        EXPECT_EQ (key.sampleRate, kResidentRate);
        EXPECT_EQ (key.blockSize, kResidentBlock);
        EXPECT_EQ (key.device, kResidentDevice);
        EXPECT_EQ (key.engineKind, kHybridEngineKind);
        EXPECT_EQ (key.latencyQ, kResidentLatencyQ);
        EXPECT_EQ (key.hybridMode, HybridMode::twoStageHead);
        EXPECT_EQ (key.channels, RoutingEngineThreadSafe::kMinChannels);
    }
    EXPECT_EQ (counts->alive.load(), 4); // three resident, one live
}

TEST_F (ProcessorResidentEngines, ARecallOfAResidentCalibrationRunsOnItsConvolverWithoutAPrepare)
{
    loadAndRetirePrevious (files[0]);
    // The address identifies the convolver: if the live one has this address again after the
    // recall, the object itself came back.
    auto* firstConvolver = liveConvolver();
    loadAndRetirePrevious (files[1]);
    ASSERT_EQ (residentUuids(), (Uuids { residentUuid (0) }));

    // Two counters, because a convolver could be made and thrown away without being prepared, or
    // prepared again without a new one being made.
    const int preparesBefore = counts->prepares.load();
    const int madeBefore = counts->made.load();
    auto cache = recall (0);

    EXPECT_TRUE (cache.offeredConvolverUsed) << cache.injectionVerdict;
    EXPECT_EQ (counts->prepares.load(), preparesBefore);
    EXPECT_EQ (counts->made.load(), madeBefore);
    EXPECT_EQ (liveConvolver(), firstConvolver);
    // A resident convolver is parked dormant and has to be woken when it goes live.
    EXPECT_FALSE (firstConvolver->isDormant());

    // The engine it replaced (calibration 1) takes its place among the residents.
    ASSERT_TRUE (pumpUntil ([&] { return residentUuids() == Uuids { residentUuid (1) }; }));
    EXPECT_EQ (ledgerResidentBytes(), processor->core().residency.residentEngines.totalBytes());
}

// The same reuse as in the test before, but through the whole snapshot path and in both
// directions, without the recall helper.
TEST_F (ProcessorResidentEngines, ASnapshotRecallOfAResidentCalibrationReusesItsConvolverWithoutAPrepare)
{
    loadAndRetirePrevious (files[0]);
    auto* firstConvolver = liveConvolver();
    loadAndRetirePrevious (files[1]);
    ASSERT_EQ (residentUuids(), (Uuids { residentUuid (0) }));

    auto slot = recallSlot (files[0], 0.0, -6.0, "Resident");
    // Residents are looked up by uuid, so the slot has to carry the one of its calibration.
    slot.calFileUuid = residentUuid (0);
    ASSERT_TRUE (putSlot (*processor, 4, slot));
    const int preparesBefore = counts->prepares.load();
    const int madeBefore = counts->made.load();
    ASSERT_TRUE (beginRecall (*processor, 4));
    ASSERT_TRUE (settleRecall (*processor));

    EXPECT_EQ (processor->core().calibration.configManager.getStateSnapshot().configPath, files[0].getFullPathName());
    EXPECT_EQ (liveConvolver(), firstConvolver);
    EXPECT_EQ (counts->prepares.load(), preparesBefore);
    EXPECT_EQ (counts->made.load(), madeBefore);
    // The engine of calibration 1 is resident now, under its own uuid.
    ASSERT_TRUE (pumpUntil ([&] { return residentUuids() == Uuids { residentUuid (1) }; }));

    // And a recall back to calibration 1 takes that one.
    auto back = recallSlot (files[1], 0.0, -6.0, "Other");
    // The way back only works if the engine that retired during the first recall was filed under
    // its own uuid, not under that of the calibration which replaced it.
    back.calFileUuid = residentUuid (1);
    ASSERT_TRUE (putSlot (*processor, 5, back));
    ASSERT_TRUE (beginRecall (*processor, 5));
    ASSERT_TRUE (settleRecall (*processor));
    // Still compared with the counts from before the first recall: two switches, no prepare and no
    // new convolver.
    EXPECT_EQ (counts->prepares.load(), preparesBefore);
    EXPECT_EQ (counts->made.load(), madeBefore);
    ASSERT_TRUE (pumpUntil ([&] { return residentUuids() == Uuids { residentUuid (0) }; }));
}

TEST_F (ProcessorResidentEngines, ASnapshotRecallOfACalibrationNotResidentBuildsItAndKeepsItForLater)
{
    loadAndRetirePrevious (files[0]);
    auto slot = recallSlot (files[2], 0.0, -6.0, "Fresh");
    slot.calFileUuid = residentUuid (2);
    ASSERT_TRUE (putSlot (*processor, 0, slot));
    const int preparesBefore = counts->prepares.load();
    ASSERT_TRUE (beginRecall (*processor, 0));
    ASSERT_TRUE (settleRecall (*processor));
    // Exactly one prepare: calibration 2 was not resident, so its engine had to be built.
    EXPECT_EQ (counts->prepares.load(), preparesBefore + 1);
    ASSERT_TRUE (pumpUntil ([&] { return residentUuids() == Uuids { residentUuid (0) }; }));

    // Loading another calibration retires the engine that the recall built, which shows the uuid
    // it is filed under.
    loadAndRetirePrevious (files[3]);
    EXPECT_EQ (residentUuids(), (Uuids { residentUuid (2), residentUuid (0) })) << "filed under the recalled calibration's uuid";
}

TEST_F (ProcessorResidentEngines, CalibrationsTheSnapshotSlotsReferToAreEvictedLast)
{
    auto slot = recallSlot (files[0], 0.0, -6.0, "Kept");
    slot.calFileUuid = residentUuid (0);
    ASSERT_TRUE (putSlot (*processor, 2, slot));
    // The residency learns from this refresh which calibrations the slots refer to, so it has to
    // run before the loads that cause the eviction.
    runOnMessageThread ([this] { processor->core().recall.refreshSnapshotCalibrationSets(); });
    EXPECT_EQ (processor->core().residency.residentEngines.getProtectedUuids(), (Uuids { residentUuid (0) }));

    // With room for two, the third arrival forces a choice. The list grows from 0 to 1, 0; when 2
    // arrives, age alone would drop 0, but a slot refers to it, so 1 goes and 2, 0 remain.
    processor->core().residency.residentEngines.setCapacity (2);
    for (int i = 0; i < 4; ++i)
    {
        ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (files[(size_t) i], nullptr, {}, nullptr, true).wasOk());
        // One engine retires at a time, so that they arrive in the order they were left.
        if (i > 0)
        {
            // Waits until the engine just replaced is at the front. Without the wait two
            // retirements could overlap, and the order that the eviction depends on would be left
            // to chance.
            ASSERT_TRUE (pumpUntil ([&] { return ! residentUuids().empty() && residentUuids().front() == residentUuid (i - 1); }));
        }
    }
    // Calibration 1 went first although calibration 0 is older.
    EXPECT_EQ (residentUuids(), (Uuids { residentUuid (2), residentUuid (0) }));
}

TEST_F (ProcessorResidentEngines, TheRecalledCalibrationIsHeardFromTheNextBlockOn)
{
    loadAndRetirePrevious (files[0]);
    loadAndRetirePrevious (files[1]);
    auto input = noiseBuffer (2, kResidentBlock, 5);

    // Calibration 1 plays at its gain.
    const auto ratioOfBlock = [&] {
        // runBlock works in place, so it gets a copy and the input stays the same for every block
        // and for the comparison.
        auto buffer = input;
        runBlock (*processor, buffer);
        double out = 0.0, in = 0.0;
        for (int c = 0; c < 2; ++c)
            for (int j = 0; j < kResidentBlock; ++j)
            {
                out += std::abs (buffer.getSample (c, j));
                in += std::abs (input.getSample (c, j));
            }
        // The ratio of summed magnitudes is the gain, provided the output is the input scaled;
        // this holds once the latency and the fade-in are over.
        return out / in;
    };
    // The input repeats every block, so after the latency and the fade-in (seven of its
    // time constants) each block's output is the gain times the same input.
    const int settleBlocks = kResidentLatencyQ
                           + static_cast<int> (7.0 * RezovErizo::AudioBlockPath::kFadeInSeconds * kResidentRate / kResidentBlock) + 1;
    // After seven time constants the fade is e ^ -7, about 0.0009, short of its end, well inside
    // the tolerance of 0.01. The extra block makes up for the cast, which rounds down.
    double ratio = 0.0;
    for (int b = 0; b < settleBlocks; ++b)
        ratio = ratioOfBlock();
    EXPECT_NEAR (ratio, residentGain (1), 0.01);

    recall (0);
    // Read before the next block runs, so that the generation the audio path reports can be
    // compared with the state the recall installed.
    const auto* recalled = processor->core().calibration.engine.liveState.load();
    // The first block after the recall runs on it: calibration 1 is gone at once (the
    // reused convolver starts from silence and the fade-in starts again).
    EXPECT_LT (ratioOfBlock(), 0.05);
    // A quiet block alone could have other causes; the generation shows that it ran on the
    // recalled state.
    EXPECT_EQ (processor->core().calibration.engine.lastSeenGeneration, recalled->generation);

    // Starts at 1 because the quiet block above was the first of the recalled engine's blocks.
    for (int b = 1; b < settleBlocks; ++b)
        ratio = ratioOfBlock();
    EXPECT_NEAR (ratio, residentGain (0), 0.01);
}

TEST_F (ProcessorResidentEngines, ARecallWithoutAResidentEngineMakesTheEngineItBuildsResident)
{
    loadAndRetirePrevious (files[0]);
    const int preparesBefore = counts->prepares.load();
    auto cache = recall (2);
    // Nothing was offered, yet the cache still carries a sink, which is how the engine built here
    // can become resident on the next load.
    EXPECT_FALSE (cache.offeredConvolverUsed);
    EXPECT_EQ (counts->prepares.load(), preparesBefore + 1);
    ASSERT_TRUE (pumpUntil ([&] { return residentUuids() == Uuids { residentUuid (0) }; }));

    loadAndRetirePrevious (files[3]);
    EXPECT_EQ (residentUuids(), (Uuids { residentUuid (2), residentUuid (0) }));
}

TEST_F (ProcessorResidentEngines, ARecallBuildsAfreshWhenTheResidentWasPreparedForAnotherRequest)
{
    loadAndRetirePrevious (files[0]);
    loadAndRetirePrevious (files[1]);
    {
        // A method whose name ends in Locked expects its caller to hold engineRequestLock. The
        // change and the invalidation happen under one lock, so no other holder sees the new
        // request beside residents of the old one.
        const std::lock_guard<std::mutex> lock (processor->core().engineModes.engineRequestLock);
        // One more block of latency than the resident was prepared with is enough to make it
        // unfit.
        processor->core().calibration.engine.latencyAllowanceBlocks = kResidentLatencyQ + 1;
        processor->core().residency.invalidateResidentsForRequestLocked();
    }
    EXPECT_TRUE (residentUuids().empty());
    const int preparesBefore = counts->prepares.load();
    auto cache = recall (0);
    EXPECT_FALSE (cache.offeredConvolverUsed);
    // The calibration is the same as before, but its engine has to be prepared once more for the
    // new request.
    EXPECT_EQ (counts->prepares.load(), preparesBefore + 1);
}

// One way of making residents unfit. The change runs while calibration 2 is live and 1 and 0 are
// resident; expected lists what is left of those two, newest first.
struct DropCase
{
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture and get the test and
    // the processor as arguments.
    void (*change) (ProcessorResidentEngines& test, RezovErizoProcessor& processor);
    Uuids expected;
};

// The base is already a GoogleTest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ProcessorResidentDrops : public ProcessorResidentEngines, public ::testing::WithParamInterface<DropCase>
{
public:
    // Public forwarders, through which the lambdas in the table, which are not members, reach the
    // fixture's helpers.
    void setKeep (bool keep) { setKeepInMemory (keep); }
    void requestAgain() { requestHybridEngine(); }
};

TEST_P (ProcessorResidentDrops, ResidentEnginesThatNoLongerFitAreReleased)
{
    for (int i = 0; i < 3; ++i)
        loadAndRetirePrevious (files[(size_t) i]);
    ASSERT_EQ (residentUuids(), (Uuids { residentUuid (1), residentUuid (0) }));

    GetParam().change (*this, *processor);
    EXPECT_EQ (residentUuids(), GetParam().expected);
    // The ledger has to follow at once, without pumping messages; only the destruction of the
    // convolvers may come later.
    EXPECT_EQ (ledgerResidentBytes(), processor->core().residency.residentEngines.totalBytes());
    // Only the live engine and the residents left stay alive once the releases ran.
    const int alive = 1 + static_cast<int> (GetParam().expected.size());
    // The live engine counts as well: with one resident expected, two convolvers stay alive, and
    // with none expected, one.
    EXPECT_TRUE (pumpUntil ([&] { return counts->alive.load() == alive; })) << counts->alive.load();
}

// Each row changes one condition, and the rows that keep both residents are as important as those
// that drop them: a host may prepare again often, and dropping the engines then would cost a
// rebuild.
INSTANTIATE_TEST_SUITE_P (
    Cases, ProcessorResidentDrops,
    ::testing::Values (
        DropCase { "TheCalibrationIsInvalidated",
                   [] (ProcessorResidentEngines&, RezovErizoProcessor& p) { p.core().residency.invalidateResidentsForUuid (residentUuid (0)); },
                   { residentUuid (1) } },
        DropCase { "KeepInMemoryIsTurnedOff",
                   [] (ProcessorResidentEngines& t, RezovErizoProcessor&) { static_cast<ProcessorResidentDrops&> (t).setKeep (false); },
                   {} },
        DropCase { "TheHostPreparesAnotherRate",
                   [] (ProcessorResidentEngines& t, RezovErizoProcessor& p) {
                       // The hybrid engine is requested again after the prepare, so that the empty
                       // list is due to the rate and not to a request that changed along the way.
                       p.prepareToPlay (44100.0, kResidentBlock);
                       static_cast<ProcessorResidentDrops&> (t).requestAgain();
                   },
                   {} },
        DropCase { "TheHostPreparesAnotherBlockSizeAlone",
                   [] (ProcessorResidentEngines&, RezovErizoProcessor& p) {
                       {
                           // The new shape resolves to the same engine request.
                           const std::lock_guard<std::mutex> lock (p.core().engineModes.engineRequestLock);
                           // The cell is set in advance so that the prepare finds the new shape
                           // already resolved. With the request unchanged, both residents outlive
                           // the block-size change, although their keys name the old size.
                           p.core().engineModes.resolvedEngineCell = EnginePrefs::CellKey::forHostShape (kResidentRate, 2 * kResidentBlock);
                       }
                       // The lock's scope has closed before this call: engineRequestLock is not
                       // recursive, so a prepare that takes it on this thread would hang.
                       p.prepareToPlay (kResidentRate, 2 * kResidentBlock);
                   },
                   { residentUuid (1), residentUuid (0) } },
        DropCase { "TheHostPreparesTheSameShapeAgain",
                   [] (ProcessorResidentEngines& t, RezovErizoProcessor& p) {
                       p.prepareToPlay (kResidentRate, kResidentBlock);
                       static_cast<ProcessorResidentDrops&> (t).requestAgain();
                   },
                   { residentUuid (1), residentUuid (0) } },
        DropCase { "TheRequestAsksForTheCpu",
                   [] (ProcessorResidentEngines&, RezovErizoProcessor& p) {
                       const std::lock_guard<std::mutex> lock (p.core().engineModes.engineRequestLock);
                       // A resident convolver belongs to the accelerator it was prepared on, so a
                       // request for the CPU leaves nothing to keep.
                       p.core().calibration.engine.acceleratorKind = EngineKind::cpu;
                       p.core().residency.invalidateResidentsForRequestLocked();
                   },
                   {} },
        DropCase { "TheRequestNamesAnotherDevice",
                   [] (ProcessorResidentEngines&, RezovErizoProcessor& p) {
                       const std::lock_guard<std::mutex> lock (p.core().engineModes.engineRequestLock);
                       // Any device other than kResidentDevice makes the residents unfit, even
                       // with the same kind of accelerator.
                       p.core().calibration.engine.setRequestedDevice ("00000000000000bb");
                       p.core().residency.invalidateResidentsForRequestLocked();
                   },
                   {} }),
    [] (const ::testing::TestParamInfo<DropCase>& info) { return std::string (info.param.name); });

// Parsed calibrations are kept per sample rate. The block size does not matter to them, so the
// first prepare keeps both entries, and only the second, which changes the rate, drops one.
TEST_F (ProcessorResidentEngines, ARateChangeDropsTheParsedCalibrationsOfOtherRatesAlsoThoseStoredMeanwhile)
{
    processor->core().residency.calibrationCache.setEnabled (true);
    // Stores a parsed calibration for a given rate, as a preloader would, and asserts that it went
    // in, so that a later absence means it was removed.
    const auto cache = [this] (int index, double rate) {
        auto cached = std::make_shared<ProcessorCore::CachedCalibration>();
        cached->config = std::make_shared<NPZConfigLoader>();
        ASSERT_TRUE (loadNpzConfigurationFromFile (*cached->config, files[(size_t) index]));
        processor->core().residency.calibrationCache.put (residentUuid (index), std::move (cached), 1 << 20, rate);
        ASSERT_TRUE (processor->core().residency.calibrationCache.contains (residentUuid (index), rate));
    };
    cache (0, kResidentRate);
    // Stored for the rate that the host moves to later, so this entry has to survive both
    // prepares.
    cache (1, 44100.0);

    // Cleared first, so that the flag found set below was set by this prepare.
    processor->core().residency.slimSweepPending.store (false);
    processor->prepareToPlay (kResidentRate, 2 * kResidentBlock);
    EXPECT_TRUE (processor->core().residency.calibrationCache.contains (residentUuid (0), kResidentRate)) << "a block-size change keeps them";
    EXPECT_TRUE (processor->core().residency.calibrationCache.contains (residentUuid (1), 44100.0));
    // exchange reads the flag and clears it in one step, which leaves it ready for the check after
    // the rate change.
    EXPECT_TRUE (processor->core().residency.slimSweepPending.exchange (false));

    processor->core().residency.residentFillRequested.store (false);
    processor->core().residency.preloadDeferred.store (false);
    // A running fill can tell from a changed generation that it is out of date, so the test only
    // needs the number to differ.
    const auto generation = processor->core().residency.residentFillGeneration.load();
    // While this runs on the message thread, clean-up posted by the prepare cannot run. That gives
    // a fixed order: the rate changes, a late entry is stored, and only then does the clean-up
    // start.
    runOnMessageThread ([&] {
        processor->prepareToPlay (44100.0, 2 * kResidentBlock);
        EXPECT_FALSE (processor->core().residency.calibrationCache.contains (residentUuid (0), kResidentRate));
        EXPECT_TRUE (processor->core().residency.calibrationCache.contains (residentUuid (1), 44100.0));
        // A preloader still working for the old rate stores what it had parsed; the
        // message-thread clean-up after the change removes it.
        cache (2, kResidentRate);
    });
    // Lets the posted clean-up run, which is what removes calibration 2.
    flushMessages();
    EXPECT_FALSE (processor->core().residency.calibrationCache.contains (residentUuid (2), kResidentRate));
    EXPECT_TRUE (processor->core().residency.calibrationCache.contains (residentUuid (1), 44100.0));
    EXPECT_TRUE (processor->core().residency.slimSweepPending.load());
    EXPECT_TRUE (processor->core().residency.residentFillRequested.load());
    EXPECT_TRUE (processor->core().residency.preloadDeferred.load());
    EXPECT_NE (processor->core().residency.residentFillGeneration.load(), generation) << "a running fill stops";
}

// One convolver handed to the sink. arrange alters the convolver, its facts or the processor just
// before the hand-over; the other fields say what must come of it.
struct SinkCase
{
    const char* name;
    void (*arrange) (FakeBatchedConvolver& convolver, PreparedConvolverFacts& facts, RezovErizoProcessor& processor);
    bool kept;
    // True where calibration 0, resident from the start, has to be gone afterwards.
    bool evictsTheOldest = false;
};

class ProcessorResidentSink : public ProcessorResidentEngines, public ::testing::WithParamInterface<SinkCase>
{
};

TEST_P (ProcessorResidentSink, KeepsOrDropsARetiredConvolverByItsShapeAndAdmission)
{
    const auto& c = GetParam();
    loadAndRetirePrevious (files[0]);
    loadAndRetirePrevious (files[1]); // calibration 0 is resident, 1 is live
    ASSERT_EQ (residentUuids(), (Uuids { residentUuid (0) }));

    RoutingEngineThreadSafe::IrBuildCache cache;
    // The uuid goes in with the sink, because the engine retires later, when another calibration
    // is already current.
    processor->core().residency.installResidentSink (cache, residentUuid (3));
    ASSERT_TRUE (static_cast<bool> (cache.convolverSink));
    // Had this call replaced the sink, the convolver would be filed under uuid 2, and the lookup
    // under uuid 3 below would fail.
    processor->core().residency.installResidentSink (cache, residentUuid (2)); // a cache keeps the sink it has

    // Declared before the convolver and kept by the test, since the convolver reports to it even
    // when it is destroyed.
    FakeBatchedConvolver::Record record;
    auto convolver = std::make_unique<FakeBatchedConvolver> (&record);
    // The facts start out fitting the fixture's request in every respect, so a case that alters
    // one value shows the effect of that value alone.
    PreparedConvolverFacts facts;
    facts.sampleRate = kResidentRate;
    facts.blockSize = kResidentBlock;
    facts.numChannels = RoutingEngineThreadSafe::kMinChannels;
    facts.acceleratorKind = kHybridEngineKind;
    facts.hybridMode = HybridMode::twoStageHead;
    facts.latencyAllowanceBlocks = kResidentLatencyQ;
    facts.device = kResidentDevice;
    facts.hostBytes = 1000;
    facts.selfTestMs = 9.0;
    // A reference of 0 means there is nothing to compare the self-test time with.
    processor->core().applyChain.selfTestBaseline.store (0.0); // no speed test unless the case asks for one
    c.arrange (*convolver, facts, *processor);
    // Ownership passes to the sink, so from here on the test follows the convolver through the
    // record and the store.
    cache.convolverSink (std::move (convolver), facts);

    // The key is built from the facts after arrange has changed them, so a misfit convolver kept
    // under its altered key would be found too.
    const auto key = residentKeyFromFacts (residentUuid (3), facts);
    EXPECT_EQ (processor->core().residency.residentEngines.contains (key), c.kept);
    if (c.kept)
    {
        EXPECT_TRUE (record.dormant) << "kept parked";
        EXPECT_EQ (residentUuids()[0], residentUuid (3));
    }
    else
    {
        // A dropped convolver may be destroyed a little later, so the test pumps messages until
        // the record says so.
        EXPECT_TRUE (pumpUntil ([&] { return record.destroyed.load(); }));
    }
    const auto uuids = residentUuids();
    // Searched for anywhere in the list, since its place depends on whether the new convolver was
    // kept in front of it.
    EXPECT_EQ (std::find (uuids.begin(), uuids.end(), residentUuid (0)) != uuids.end(), ! c.evictsTheOldest);
}

// Facts that differ from the current request lead to a drop. The status, the memory health and the
// self-test time decide about convolvers whose shape fits.
INSTANTIATE_TEST_SUITE_P (
    Cases, ProcessorResidentSink,
    ::testing::Values (
        SinkCase { "AFitConvolverIsKept", [] (FakeBatchedConvolver&, PreparedConvolverFacts&, RezovErizoProcessor&) {}, true },
        SinkCase { "ZeroAllowanceIsNoObstacle",
                   [] (FakeBatchedConvolver& c, PreparedConvolverFacts&, RezovErizoProcessor&) { c.status = "engine_zero_allowance"; }, true },
        SinkCase { "AStoppedDeviceIsDropped",
                   [] (FakeBatchedConvolver& c, PreparedConvolverFacts&, RezovErizoProcessor&) { c.status = "engine_device_stopped"; }, false },
        SinkCase { "AShortDeviceBudgetMakesRoomFirst",
                   [] (FakeBatchedConvolver& c, PreparedConvolverFacts&, RezovErizoProcessor&) {
                       c.healthReported = true;
                       c.health.reported = true;
                       // A budget of 2 GiB with only 1024 bytes left. The newly retired convolver
                       // is still kept, and the older resident gives up its place for it.
                       c.health.deviceBudgetBytes = 2LL << 30;
                       c.health.usedBytes = (2LL << 30) - 1024;
                   },
                   true, true },
        SinkCase { "ASlowSelfTestIsDropped",
                   [] (FakeBatchedConvolver&, PreparedConvolverFacts& f, RezovErizoProcessor& p) {
                       // The limit is three times the reference: 3 * 2.0 = 6.0 ms, and 6.5 is
                       // above it.
                       p.core().applyChain.selfTestBaseline.store (2.0);
                       f.selfTestMs = 6.5;
                   },
                   false },
        SinkCase { "ThreeTimesTheReferenceIsStillFastEnough",
                   [] (FakeBatchedConvolver&, PreparedConvolverFacts& f, RezovErizoProcessor& p) {
                       // Exactly on the limit, 3 * 3.0 = 9.0 ms, so the comparison has to let
                       // equality through.
                       p.core().applyChain.selfTestBaseline.store (3.0);
                       f.selfTestMs = 9.0;
                   },
                   true },
        SinkCase { "AnotherRateIsDropped",
                   [] (FakeBatchedConvolver&, PreparedConvolverFacts& f, RezovErizoProcessor&) { f.sampleRate = 44100.0; }, false },
        SinkCase { "AnotherLatencyIsDropped",
                   [] (FakeBatchedConvolver&, PreparedConvolverFacts& f, RezovErizoProcessor&) { f.latencyAllowanceBlocks = 1; }, false },
        SinkCase { "AnotherDeviceIsDropped",
                   [] (FakeBatchedConvolver&, PreparedConvolverFacts& f, RezovErizoProcessor&) { f.device = "cpu"; }, false },
        SinkCase { "ACpuFallbackIsDropped",
                   [] (FakeBatchedConvolver&, PreparedConvolverFacts& f, RezovErizoProcessor&) { f.acceleratorKind = EngineKind::cpu; }, false },
        SinkCase { "NoPreparedShapeIsDropped",
                   [] (FakeBatchedConvolver&, PreparedConvolverFacts& f, RezovErizoProcessor&) { f.numChannels = 0; }, false },
        SinkCase { "KeepInMemoryTurnedOffMeanwhileDrops",
                   [] (FakeBatchedConvolver&, PreparedConvolverFacts&, RezovErizoProcessor& p) {
                       // The setting changes after the sink was installed, so the sink has to
                       // check it when the convolver arrives. Turning it off also releases
                       // calibration 0, hence both outcomes in this row.
                       auto settings = p.core().position.sharedSettings.get();
                       settings.keepInMemory = false;
                       p.core().applyLinkedSettings (settings);
                   },
                   false, true }),
    [] (const ::testing::TestParamInfo<SinkCase>& info) { return std::string (info.param.name); });

TEST_F (ProcessorResidentEngines, ASinkOutlivingItsProcessorReleasesWhatItIsGiven)
{
    RoutingEngineThreadSafe::IrBuildCache cache;
    processor->core().residency.installResidentSink (cache, residentUuid (3));
    // A build cache can outlive the processor, and so can the sink in it. The sink must then not
    // reach into the instance, but it still owns what it is handed and has to release it.
    auto sink = cache.convolverSink;
    probe->release();
    processor.reset();

    FakeBatchedConvolver::Record record;
    PreparedConvolverFacts facts;
    sink (std::make_unique<FakeBatchedConvolver> (&record), facts);
    EXPECT_TRUE (waitUntil ([&] { return record.destroyed.load(); }));
}

TEST_F (ProcessorResidentEngines, AnInstanceIsAccountedInOneLedgerRowWithItsCacheEngineAndResidents)
{
    // One shared id lets the parsed calibrations, the live engine and the residents add up in a
    // single row.
    EXPECT_EQ (processor->core().calibration.engineLedgerId, processor->core().residency.calibrationCache.getLedgerId());
    // The ledger is shared across the process, so the test compares with the count it finds and
    // does not expect a fixed number.
    const auto rowsBefore = EngineMemoryLedger::instance().reserveTotalBytes().count;
    {
        auto second = makeProcessor (ChannelVariant::plain);
        EXPECT_EQ (EngineMemoryLedger::instance().reserveTotalBytes().count, rowsBefore + 1);
    }
    // Runs what the destroyed instance may have left in the message queue before the rows are
    // counted again.
    flushMessages();
    EXPECT_EQ (EngineMemoryLedger::instance().reserveTotalBytes().count, rowsBefore);

    loadAndRetirePrevious (files[0]);
    loadAndRetirePrevious (files[1]);
    const auto row = EngineMemoryLedger::instance().findEntry (processor->core().calibration.engineLedgerId);
    ASSERT_TRUE (row.has_value());
    EXPECT_GT (row->engineBytes, 0);
    EXPECT_EQ (row->residentBytes, processor->core().residency.residentEngines.totalBytes());
}

TEST_F (ProcessorResidentEngines, ACacheBudgetOfZeroKeepsNothingResident)
{
    // The cache budget also bounds the residents, so 0 turns them off although keepInMemory is
    // still on.
    processor->core().residency.calibrationCache.setBudgetSetting (0);
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (files[0], nullptr, {}, nullptr, true).wasOk());
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (files[1], nullptr, {}, nullptr, true).wasOk());
    // One convolver alive means that just the live engine is left: the one from the first load was
    // destroyed and not parked.
    EXPECT_TRUE (pumpUntil ([&] { return counts->alive.load() == 1; }));
    EXPECT_EQ (processor->core().residency.residentEngines.size(), 0u);
    EXPECT_EQ (ledgerResidentBytes(), 0);
}

TEST_F (ProcessorResidentEngines, WithoutKeepInMemoryRetiredEnginesAreReleased)
{
    setKeepInMemory (false);
    EXPECT_FALSE (processor->core().residency.residentEngines.isEnabled());
    RoutingEngineThreadSafe::IrBuildCache cache;
    processor->core().residency.installResidentSink (cache, residentUuid (0));
    // With the setting off no sink is installed at all, so a retiring engine has nowhere to go but
    // to its release.
    EXPECT_FALSE (static_cast<bool> (cache.convolverSink));

    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (files[0], nullptr, {}, nullptr, true).wasOk());
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (files[1], nullptr, {}, nullptr, true).wasOk());
    EXPECT_TRUE (pumpUntil ([&] { return counts->alive.load() == 1; }));
    EXPECT_EQ (processor->core().residency.residentEngines.size(), 0u);
    EXPECT_EQ (ledgerResidentBytes(), 0);
}

TEST_F (ProcessorResidentEngines, ACpuEngineRequestKeepsNothingResident)
{
    {
        const std::lock_guard<std::mutex> lock (processor->core().engineModes.engineRequestLock);
        // The three fields together describe a CPU request and are changed under one lock, so that
        // no reader of the request finds a mixture.
        processor->core().calibration.engine.batchedEngineRequested = false;
        processor->core().calibration.engine.acceleratorRequested = 0;
        processor->core().calibration.engine.acceleratorKind = EngineKind::cpu;
        processor->core().residency.invalidateResidentsForRequestLocked();
    }
    EXPECT_FALSE (processor->core().residency.residentEngines.isEnabled());
    RoutingEngineThreadSafe::IrBuildCache cache;
    // An empty uuid in the returned key says that nothing was taken. The call leaves the cache
    // without a sink too, so the engine built next will not be kept either.
    EXPECT_TRUE (processor->core().residency.takeResidentEngineForRecall (residentUuid (0), cache, 0).uuid.isEmpty());
    EXPECT_FALSE (static_cast<bool> (cache.convolverSink));
}

TEST_F (ProcessorResidentEngines, ARetiredEngineOfAnotherShapeIsNotKept)
{
    loadAndRetirePrevious (files[0]);
    // The host moves to another block size; the request is asked for again, and the
    // engine built for the old shape retires on the next load.
    processor->prepareToPlay (kResidentRate, 2 * kResidentBlock);
    requestHybridEngine();
    // This load retires calibration 0's engine, built for the old block size, which is not kept.
    // The next one retires calibration 1's, built for the new size, which is.
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (files[1], nullptr, {}, nullptr, true).wasOk());
    ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (files[2], nullptr, {}, nullptr, true).wasOk());
    ASSERT_TRUE (pumpUntil ([&] { return residentUuids() == Uuids { residentUuid (1) }; }));
    EXPECT_EQ (processor->core().residency.residentEngines.keys()[0].blockSize, 2 * kResidentBlock);
}

TEST_F (ProcessorResidentEngines, AConvolverParkedFromAnOutgoingEngineIsResidentUnderItsKey)
{
    loadAndRetirePrevious (files[0]);
    // No calibration with this uuid has been loaded, so the key cannot meet one that is already in
    // the store.
    const auto key = processor->core().residency.makeResidentKey (residentUuid (3), RoutingEngineThreadSafe::kMinChannels);

    EngineResidency::OutgoingConvolver outgoing;
    outgoing.convolver = std::make_unique<CountingConvolver> (
        std::make_unique<Gpu::HybridBatchedConvolver> (std::make_unique<Gpu::ReferenceGrainDevice>()), counts);
    // The size comes from the facts and not from the convolver, so the ledger has to show exactly
    // this number.
    outgoing.facts.hostBytes = 4096;
    processor->core().residency.parkConvolverAsResident (key, std::move (outgoing));
    EXPECT_TRUE (processor->core().residency.residentEngines.contains (key));
    EXPECT_EQ (ledgerResidentBytes(), 4096);

    EngineResidency::OutgoingConvolver unnamed;
    unnamed.convolver = std::make_unique<CountingConvolver> (
        std::make_unique<Gpu::HybridBatchedConvolver> (std::make_unique<Gpu::ReferenceGrainDevice>()), counts);
    // An empty key names no calibration, so no recall could ever find the convolver again; it is
    // not stored and the size stays at 1.
    processor->core().residency.parkConvolverAsResident ({}, std::move (unnamed));
    EXPECT_EQ (processor->core().residency.residentEngines.size(), 1u);
}
//==============================================================================
class ProcessorRecallGate : public ::testing::Test
{
protected:
    // Lives as long as the fixture and so longer than the processors, which the test makes and
    // destroys one after the other.
    TempHome home;
};

TEST_F (ProcessorRecallGate, ARecallOfACalibrationTooWideForTheBuildShowsTheGateNoticeWithItsRequirement)
{
    struct Case
    {
        ChannelVariant variant;
        const char* reason; // null: no notice
    };
    // The same wide calibration on two builds: it does not fit io16, which must give the notice,
    // while io32 takes it and must stay silent.
    for (const auto& c : { Case { ChannelVariant::io16, "io:4:21:16:32" }, Case { ChannelVariant::io32, nullptr } })
    {
        auto processor = makeProcessor (c.variant);
        RecordingPageSink page;
        runOnMessageThread ([&] { processor->core().attachPage (&page); });
        processor->prepareToPlay (kResidentRate, kResidentBlock);
        ASSERT_TRUE (putSlot (*processor, 0, recallSlot (wideCalibration(), 0.0, -6.0, "Wide")));
        ASSERT_TRUE (beginRecall (*processor, 0));
        ASSERT_TRUE (settleRecall (*processor));

        int notices = 0;
        // The notices are counted and not just looked for, so a notice sent twice fails as well.
        for (const auto& script : page.getScripts())
            if (script.contains ("onCalibrationGateBlocked"))
            {
                ++notices;
                if (c.reason != nullptr)
                {
                    // The quotes are part of the search, so the reason has to be the whole string
                    // argument and not a piece of a longer one.
                    EXPECT_TRUE (script.contains (juce::String ("\"") + c.reason + "\"")) << script;
                }
            }
        EXPECT_EQ (notices, c.reason != nullptr ? 1 : 0) << static_cast<int> (c.variant);
        // The page is a local declared after the processor and would be destroyed first, so it is
        // detached while both still exist.
        runOnMessageThread ([&] { processor->core().attachPage (nullptr); });
        processor.reset();
    }
}

TEST (ProcessorGatedFailure, OnlyAChannelRequirementShowsTheNotice)
{
    TempHome home;
    auto processor = makeProcessor (ChannelVariant::io16);
    RecordingPageSink page;
    runOnMessageThread ([&] { processor->core().attachPage (&page); });
    // One text without the marker, one with the marker but another reason, and one with the marker
    // and a channel requirement. Only the last may reach the page.
    for (const char* text : { "File not found: /x", "__CAL_GATED__:other", "__CAL_GATED__:io:4:21:16:32" })
        processor->core().residency.reportGatedLoadFailure (text);
    // Lets notices that are still queued reach the page before its scripts are counted.
    flushMessages();
    int notices = 0;
    for (const auto& script : page.getScripts())
        notices += script.contains ("onCalibrationGateBlocked") ? 1 : 0;
    EXPECT_EQ (notices, 1);
    runOnMessageThread ([&] { processor->core().attachPage (nullptr); });
}
} // namespace
