#pragma once

// What the resident-engine tests of the processor share: calibrations written by NumPy
// with a uuid each, a processor asking for the hybrid engine on the CPU reference grain
// device (its prepares counted), a GPU probe that never answers while a test runs, and
// the pumping that lets retired engine states reach the resident sink.

#include "processor_test_support.h"
#include "support/temp_home.h"

#include "plugin/engine/processing_state.h"
#include "plugin/engine_mode/gpu_capability_probe.h"
#include "plugin/gpu/hybrid_batched_convolver.h"
#include "plugin/gpu/reference_grain_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace RezovErizo::Testing
{
constexpr double kResidentRate = 48000.0;
constexpr int kResidentBlock = 256;
constexpr int kResidentLatencyQ = 2;
constexpr const char* kResidentDevice = "00000000000000aa";
constexpr auto kHybridEngineKind = EngineKind::hybrid;

/** The first sample of calibration i's impulse responses (make_resident_calibrations.py). */
inline float residentGain (int index) { return 0.25f * static_cast<float> (index + 1); }
inline juce::String residentUuid (int index) { return "resident-cal-" + juce::String (index); }

/** Writes count calibrations of routes impulse responses of irSamples each into folder. */
inline std::vector<juce::File> writeResidentCalibrations (const juce::File& folder, int count, int routes, int irSamples)
{
    juce::ChildProcess python;
    const juce::StringArray command { "/usr/bin/python3", RESIDENT_CALIBRATION_SCRIPT, folder.getFullPathName(), juce::String (count),
                                      juce::String (routes), juce::String (irSamples) };
    EXPECT_TRUE (python.start (command));
    EXPECT_TRUE (python.waitForProcessToFinish (120000));
    EXPECT_EQ (python.getExitCode(), 0u) << python.readAllProcessOutput();
    std::vector<juce::File> files;
    for (int i = 0; i < count; ++i)
        files.push_back (folder.getChildFile ("resident_" + juce::String (i) + ".tessaly-recipe"));
    return files;
}

/** A batched convolver that forwards to another and counts what is made and prepared. */
class CountingConvolver final : public IBatchedConvolver
{
public:
    struct Counts
    {
        std::atomic<int> made { 0 };
        std::atomic<int> prepares { 0 };
        std::atomic<int> alive { 0 };
    };

    CountingConvolver (std::unique_ptr<IBatchedConvolver> innerToUse, std::shared_ptr<Counts> countsToUse)
        : inner (std::move (innerToUse)), counts (std::move (countsToUse))
    {
        ++counts->made;
        ++counts->alive;
    }
    ~CountingConvolver() override { --counts->alive; }

    int registerRoute (const std::vector<float>* s, int m, const RouteDescriptor& d, double r) override { return inner->registerRoute (s, m, d, r); }
    bool prepare (int b, double r, const ConvolverOptions* o) override
    {
        ++counts->prepares;
        return inner->prepare (b, r, o);
    }
    int getFeedCount() const override { return inner->getFeedCount(); }
    int getSlotFeed (int s) const override { return inner->getSlotFeed (s); }
    void pushFeed (int f, const float* s, int c) noexcept override { inner->pushFeed (f, s, c); }
    bool processBatch (int c, bool n) noexcept override { return inner->processBatch (c, n); }
    void readSlot (int s, float* d, int c) noexcept override { inner->readSlot (s, d, c); }
    int getTapCount() const override { return inner->getTapCount(); }
    int getSlotTap (int s) const override { return inner->getSlotTap (s); }
    int getTapSlot (int t) const override { return inner->getTapSlot (t); }
    void readTap (int t, float* d, int c) noexcept override { inner->readTap (t, d, c); }
    int getLatencySamples() const override { return inner->getLatencySamples(); }
    bool isAccelerated() const override { return inner->isAccelerated(); }
    double getSlotTailSeconds (int s) const override { return inner->getSlotTailSeconds (s); }
    bool wantsEveryFeed() const noexcept override { return inner->wantsEveryFeed(); }
    int takeMissCount() noexcept override { return inner->takeMissCount(); }
    const char* getStatusText() const override { return inner->getStatusText(); }
    bool fillEngineStatus (EngineStatus& s) override { return inner->fillEngineStatus (s); }
    ConvolverMemoryUsage getPreparedFigures() const override { return inner->getPreparedFigures(); }
    PreparedConvolverFacts getDeviceReport() const override { return inner->getDeviceReport(); }
    bool queryDeviceHealth (DeviceMemoryFacts& f) override { return inner->queryDeviceHealth (f); }
    void setDormant (bool d) override { inner->setDormant (d); }
    bool isDormant() const override { return inner->isDormant(); }
    void setDeviceOption (bool f) override { inner->setDeviceOption (f); }
    void markReused() noexcept override { inner->markReused(); }
    int getSlotCount() const override { return inner->getSlotCount(); }
    void adoptPreparedIrSet (std::shared_ptr<const PreparedIrSet> s) override { inner->adoptPreparedIrSet (std::move (s)); }
    void contributePreparedIr (PreparedIrSet& c) const override { inner->contributePreparedIr (c); }
    void setShareSpectra (bool s) override { inner->setShareSpectra (s); }

private:
    std::unique_ptr<IBatchedConvolver> inner;
    std::shared_ptr<Counts> counts;
};

/** A GPU capability probe whose enumeration waits until the object goes, so that no
    verdict re-resolves the engine request while a test runs. */
class SilentProbe
{
public:
    SilentProbe()
        : probe ([this] {
              std::unique_lock<std::mutex> lock (mutex);
              changed.wait (lock, [this] { return released; });
              return Gpu::CapabilityProbe::DeviceListing {};
          })
    {
    }
    ~SilentProbe() { release(); }

    /** Answers (with no device) and lets the enumeration end. */
    void release()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            released = true;
        }
        changed.notify_all();
    }
    Gpu::CapabilityProbe& get() { return probe; }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    Gpu::CapabilityProbe probe;
};

/** The plain build, prepared at 48 kHz / 256 with keepInMemory on and the hybrid engine
    on the reference grain device requested, rendering offline; every convolver it makes is
    counted. */
class ResidentProcessorFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        processor = makeProcessor (ChannelVariant::plain);
        processor->core().engineModes.gpuCapability = &probe->get();
        processor->prepareToPlay (kResidentRate, kResidentBlock);
        flushMessages();
        // The tests run blocks back to back, far faster than real time: as an offline
        // render, whose blocks wait for the device's grains (real-time blocks would miss
        // them), with the engine running rather than bypassed.
        processor->setNonRealtime (true);
        processor->core().controls.autoBypassRendering.store (false);
        requestHybridEngine();
        setKeepInMemory (true);
    }

    void TearDown() override
    {
        probe->release(); // the processor waits for a probe it counts as a worker
        processor.reset();
        flushMessages();
    }

    void requestHybridEngine()
    {
        auto& p = *processor;
        p.core().calibration.engine.acceleratedConvolverFactory = [counts = counts] (EngineKind, const juce::String&) -> std::unique_ptr<IBatchedConvolver> {
            return std::make_unique<CountingConvolver> (
                std::make_unique<Gpu::HybridBatchedConvolver> (std::make_unique<Gpu::ReferenceGrainDevice>()), counts);
        };
        const std::lock_guard<std::mutex> lock (p.core().engineModes.engineRequestLock);
        p.core().calibration.engine.batchedEngineRequested = true;
        p.core().calibration.engine.acceleratorRequested = 1;
        p.core().calibration.engine.acceleratorKind = kHybridEngineKind;
        p.core().calibration.engine.hybridMode = HybridMode::twoStageHead;
        p.core().calibration.engine.latencyAllowanceBlocks = kResidentLatencyQ;
        p.core().calibration.engine.setRequestedDevice (kResidentDevice);
        p.core().residency.invalidateResidentsForRequestLocked();
    }

    void setKeepInMemory (bool keep)
    {
        auto settings = processor->core().position.sharedSettings.get();
        settings.keepInMemory = keep;
        processor->core().applyLinkedSettings (settings);
    }

    /** Loads a calibration as the user would, and lets the engine it replaced retire:
        blocks run until the reclamation has handed its convolver on. */
    void loadAndRetirePrevious (const juce::File& file)
    {
        const int residentsBefore = static_cast<int> (processor->core().residency.residentEngines.size());
        const bool hadEngine = liveConvolver() != nullptr;
        ASSERT_TRUE (processor->core().loadFlow.runCalibrationLoad (file, nullptr, {}, nullptr, true).wasOk());
        ASSERT_NE (liveConvolver(), nullptr);
        if (hadEngine)
        {
            ASSERT_TRUE (pumpUntil ([&] { return static_cast<int> (processor->core().residency.residentEngines.size()) > residentsBefore; }));
        }
    }

    /** Runs blocks and the message loop until the condition holds (at most 10 s). */
    bool pumpUntil (const std::function<bool()>& condition)
    {
        auto buffer = noiseBuffer (2, kResidentBlock, 11);
        return waitUntil ([&] {
            runBlock (*processor, buffer);
            return condition();
        });
    }

    /** The live state's batched convolver; the test thread is the only builder. */
    IBatchedConvolver* liveConvolver() const
    {
        const auto* state = processor->core().calibration.engine.liveState.load();
        return state != nullptr ? state->batchedConvolver.get() : nullptr;
    }

    std::unique_ptr<SilentProbe> probe = std::make_unique<SilentProbe>();
    std::shared_ptr<CountingConvolver::Counts> counts = std::make_shared<CountingConvolver::Counts>();
    TempHome home;
    ProcessorPtr processor;
};
} // namespace RezovErizo::Testing
