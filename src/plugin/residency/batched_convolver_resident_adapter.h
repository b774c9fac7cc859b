#pragma once

#include "plugin/engine/batched_convolver.h"
#include "plugin/residency/resident_engine_set.h"

#include <memory>

namespace RezovErizo
{
/** A prepared batched convolver kept as a resident engine: parking parks its device
    work, the live flag and the device report go to the convolver. Once the convolver has
    been taken out (for a recall), every operation does nothing.

    Threads: those of ResidentEngineSet::Engine; takeConvolver by the one thread that took
    the adapter out of the set. */
class IBatchedConvolverResidentAdapter final : public ResidentEngineSet::Engine
{
public:
    IBatchedConvolverResidentAdapter (std::unique_ptr<IBatchedConvolver> convolverToKeep, const PreparedConvolverFacts& factsToKeep);
    ~IBatchedConvolverResidentAdapter() override;

    void setParked (bool parked) override;
    void setLive (bool live) override;
    /** Copies the device's budget figures when it reports them, and its two flags always. */
    bool deviceResidency (DeviceMemoryFacts& facts) override;
    PreparedConvolverFacts facts() const override { return storedFacts; }

    IBatchedConvolver* getConvolver() const noexcept { return convolver.get(); }
    /** Hands the convolver over; the adapter is empty afterwards. */
    std::unique_ptr<IBatchedConvolver> takeConvolver() noexcept { return std::move (convolver); }

private:
    std::unique_ptr<IBatchedConvolver> convolver;
    PreparedConvolverFacts storedFacts;
};
} // namespace RezovErizo
