/*
 * Forwards the resident-engine calls to the batched convolver it owns, for as long as it still
 * holds one. The facts are copied at construction, so they can still be read after takeConvolver
 * has emptied the adapter.
 */
#include "plugin/residency/batched_convolver_resident_adapter.h"

namespace RezovErizo
{
IBatchedConvolverResidentAdapter::IBatchedConvolverResidentAdapter (std::unique_ptr<IBatchedConvolver> convolverToKeep,
                                                                    const PreparedConvolverFacts& factsToKeep)
    : convolver (std::move (convolverToKeep)),
      storedFacts (factsToKeep)
{
}

IBatchedConvolverResidentAdapter::~IBatchedConvolverResidentAdapter() = default;

void IBatchedConvolverResidentAdapter::setParked (bool parked)
{
    if (convolver != nullptr)
        convolver->setDormant (parked);
}

void IBatchedConvolverResidentAdapter::setLive (bool live)
{
    if (convolver != nullptr)
        convolver->setDeviceOption (live);
}

bool IBatchedConvolverResidentAdapter::deviceResidency (DeviceMemoryFacts& facts)
{
    if (convolver == nullptr)
        return false;
    // Queried into a local so that, without a budget report, the caller's budget, usage and
    // reported fields keep their values while the two flags are still updated.
    DeviceMemoryFacts reported;
    const bool budget = convolver->queryDeviceHealth (reported);
    if (budget)
    {
        facts.deviceBudgetBytes = reported.deviceBudgetBytes;
        facts.usedBytes = reported.usedBytes;
        facts.reported = reported.reported;
    }
    facts.unifiedMemory = reported.unifiedMemory;
    facts.budgetExempt = reported.budgetExempt;
    return budget;
}
} // namespace RezovErizo
