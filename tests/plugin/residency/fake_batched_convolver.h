#pragma once

// A batched convolver that convolves nothing and records what residency asks of it.

#include "plugin/engine/batched_convolver.h"

#include <atomic>
#include <string>

namespace RezovErizo::Testing
{
class FakeBatchedConvolver final : public IBatchedConvolver
{
public:
    struct Record
    {
        std::atomic<int> dormantCalls { 0 };
        std::atomic<bool> dormant { false };
        std::atomic<int> optionCalls { 0 };
        std::atomic<bool> option { false };
        std::atomic<bool> destroyed { false };
    };

    explicit FakeBatchedConvolver (Record* recordToFill = nullptr) : record (recordToFill) {}
    ~FakeBatchedConvolver() override
    {
        if (record != nullptr)
            record->destroyed = true;
    }

    std::string status;
    DeviceMemoryFacts health;
    bool healthReported = false;

    int registerRoute (const std::vector<float>*, int, const RouteDescriptor&, double) override { return 0; }
    bool prepare (int, double, const ConvolverOptions*) override { return true; }
    int getFeedCount() const override { return 0; }
    int getSlotFeed (int) const override { return -1; }
    void pushFeed (int, const float*, int) noexcept override {}
    bool processBatch (int, bool) noexcept override { return true; }
    void readSlot (int, float*, int) noexcept override {}
    int getTapCount() const override { return 0; }
    int getSlotTap (int) const override { return -1; }
    int getTapSlot (int) const override { return -1; }
    void readTap (int, float*, int) noexcept override {}
    int getLatencySamples() const override { return 0; }
    bool isAccelerated() const override { return true; }
    double getSlotTailSeconds (int) const override { return 0.0; }
    bool wantsEveryFeed() const noexcept override { return false; }
    int takeMissCount() noexcept override { return 0; }
    const char* getStatusText() const override { return status.c_str(); }
    bool fillEngineStatus (EngineStatus&) override { return false; }
    ConvolverMemoryUsage getPreparedFigures() const override { return {}; }
    PreparedConvolverFacts getDeviceReport() const override { return {}; }
    bool queryDeviceHealth (DeviceMemoryFacts& facts) override
    {
        facts = health;
        return healthReported;
    }
    void setDormant (bool d) override
    {
        if (record != nullptr)
        {
            ++record->dormantCalls;
            record->dormant = d;
        }
    }
    bool isDormant() const override { return record != nullptr && record->dormant.load(); }
    void setDeviceOption (bool flag) override
    {
        if (record != nullptr)
        {
            ++record->optionCalls;
            record->option = flag;
        }
    }
    void markReused() noexcept override {}
    int getSlotCount() const override { return 0; }
    void adoptPreparedIrSet (std::shared_ptr<const PreparedIrSet>) override {}
    void contributePreparedIr (PreparedIrSet&) const override {}
    void setShareSpectra (bool) override {}

private:
    Record* record;
};
} // namespace RezovErizo::Testing
