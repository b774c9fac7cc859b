// The memory that resident engines take, measured by the process's resident set: making
// three calibrations resident grows it by no more than the ledger row says (within 10 %).
//
// A program of its own: the sanitizer's allocator keeps freed blocks in a quarantine that
// would count as resident, so this program runs without one (large blocks then go back to
// the system when freed), and nothing else allocates meanwhile.

#include "resident_test_support.h"

#include "plugin/engine/engine_memory_ledger.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

/** Large enough that each resident engine holds several MB. */
constexpr int kRoutes = 2;
constexpr int kIrSamples = 240000;
/** The ledger may undercount the resident set by this share at most. */
constexpr double kTolerance = 0.10;

std::int64_t residentSetBytes()
{
    std::ifstream statm ("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::int64_t> (sysconf (_SC_PAGESIZE));
}

class ProcessorResidentMemory : public ResidentProcessorFixture
{
protected:
    /** The health poll's release of superseded configurations, done here. */
    void dropRetiredConfigurations()
    {
        std::vector<std::shared_ptr<NPZConfigLoader>> retired;
        {
            const std::lock_guard<std::mutex> lock (processor->core().calibration.configManager.stateMutex);
            retired.swap (processor->core().calibration.configManager.retiredConfigurations);
        }
    }

    /** Loads the calibrations in turn and waits until every replaced engine has been
        handed on (kept or destroyed), leaving only the live engine and the residents. */
    void loadInTurn (const std::vector<juce::File>& order, int residentsExpected)
    {
        for (const auto& file : order)
            ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (file, nullptr, {}, nullptr, true).wasOk());
        ASSERT_TRUE (pumpUntil ([&] {
            return counts->alive.load() == 1 + residentsExpected
                && static_cast<int> (processor->core().residency.residentEngines.size()) == residentsExpected && processor->core().getInFlightWorkers() == 0;
        })) << counts->alive.load();
        dropRetiredConfigurations();
    }
};

TEST_F (ProcessorResidentMemory, ThreeResidentCalibrationsGrowTheResidentSetByNoMoreThanTheLedgerSays)
{
    const auto files = writeResidentCalibrations (home.home().getChildFile ("resident"), 4, kRoutes, kIrSamples);

    // The same four loads without residency first: the engines' one-time set-up (FFT
    // plans, threads, allocator pools) is behind us, and the live engine and the current
    // configurations before and after the measured loads are of the same size.
    setKeepInMemory (false);
    loadInTurn (files, 0);
    const auto before = residentSetBytes();
    ASSERT_EQ (processor->core().residency.residentBytes.load(), 0);

    // The engine of calibration 3 was built without residency and goes; the next three
    // stay, and calibration 3 is live again.
    setKeepInMemory (true);
    loadInTurn (files, 3);
    const auto after = residentSetBytes();

    const auto row = EngineMemoryLedger::instance().findEntry (processor->core().calibration.engineLedgerId);
    ASSERT_TRUE (row.has_value());
    const auto ledger = row->residentBytes;
    const auto growth = after - before;
    RecordProperty ("ledgerResidentBytes", std::to_string (ledger));
    RecordProperty ("residentSetGrowth", std::to_string (growth));

    EXPECT_EQ (ledger, processor->core().residency.residentEngines.totalBytes());
    EXPECT_GT (ledger, 3 * static_cast<std::int64_t> (kRoutes * kIrSamples * sizeof (float)));
    EXPECT_LE (static_cast<double> (growth), (1.0 + kTolerance) * static_cast<double> (ledger))
        << "resident set grew by " << growth << " bytes, the ledger says " << ledger;
    // The measurement sees the engines at all: at least half of what the ledger counts.
    EXPECT_GE (static_cast<double> (growth), 0.5 * static_cast<double> (ledger))
        << "resident set grew by " << growth << " bytes, the ledger says " << ledger;
}
} // namespace
