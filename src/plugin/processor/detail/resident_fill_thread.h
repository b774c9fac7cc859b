#pragma once

#include "plugin/processor/engine_residency.h"

#include <vector>


/** The resident fill: one item per snapshot calibration, built one after another at
    background priority. Each item runs under workerOwner's mutex and counts as an
    in-flight worker, so the processor cannot go while an item runs, and an item that
    finds the owner revoked or the processor shutting down ends the thread. Destroying the
    object waits for the thread without a limit (a thread that did not stop in time is
    parked, not destroyed). */
class RezovErizo::EngineResidency::ResidentFillThread final : public juce::Thread
{
public:
    struct Item
    {
        juce::String uuid;
        juce::String path;
    };

    ResidentFillThread (std::shared_ptr<ProcessorOwner> owner, std::vector<Item> itemsToFill, double rate, int block,
                        int capacity, std::int32_t fillGeneration);
    ~ResidentFillThread() override;

    void run() override;

    const std::vector<Item>& getItems() const noexcept { return items; }

private:
    enum class Outcome
    {
        next,
        stop,
    };
    /** One item; the caller holds workerOwner's mutex and the in-flight count. */
    Outcome fillItem (EngineResidency& residency, const Item& item);

    std::shared_ptr<ProcessorOwner> workerOwner;
    std::vector<Item> items;
    const double sampleRate;
    const int blockSize;
    const int channelCapacity;
    const std::int32_t generation;
};
