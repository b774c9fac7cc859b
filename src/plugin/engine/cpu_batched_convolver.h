#pragma once

#include "plugin/engine/batched_convolver.h"
#include "plugin/engine/feed_tap_convolver.h"
#include "plugin/engine/juce_convolution_processor.h"
#include "plugin/engine/parallel_prepare.h"
#include "plugin/engine/tail_worker_pool.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace RezovErizo
{
/** The CPU back end of the batched convolution: one impulse-response stage per route slot.

    Feeds: every route that starts with its impulse response reads the raw signal of its
    input channel, so all such routes of one input share one feed and the engine pushes
    each raw input once; a route with stages before its impulse response gets a feed of its
    own. A route registered without an impulse response has no stage: its tap reads back its
    feed unchanged.

    registerRoute keeps a pointer to the samples, which must stay alive until prepare has
    returned (the stages read them there; no copy is made).

    prepare sizes every buffer and prepares the stages in parallel on up to
    ParallelPrepare::kMaxWorkers threads; it never declines, but rethrows the exception of
    the lowest failing slot. The long tails of all stages run on one bounded pool of
    workers (TailWorkerPool), however many routes there are; processBatch holds the pool's
    wake-ups while its routes post their tail jobs and wakes it once at the end.

    Merged taps (setMergeTaps, which the engine asks for): every route with an impulse
    response and nothing after it sums into one tap per output, and all routes are convolved
    by one FeedTapConvolver: each feed is transformed once per partition size and block,
    each tap's routes are summed as spectra and transformed back once. The stages then only
    make and hold the spectra (no rings, tail worker or slot buffer; they are never run). A route with processors after its
    impulse response keeps a tap of its own (in the same convolver), and a route without an
    impulse response a tap that reads back its feed. A tap of several routes belongs to
    none of them (getTapSlot gives -1), and readSlot of any of them reads the tap's sum.
    Every feed must be pushed every block (wantsEveryFeed); a feed not pushed is taken as
    silence. Without merged taps (or when the stages' partition sizes differ, which one
    engine's never do) each tap is its slot and each stage convolves on its own.

    Real-time path (pushFeed, processBatch, readSlot, readTap): no allocation, no lock;
    each stage convolves from its feed straight into its slot's buffer, or the merged
    convolver from all feeds into all taps.

    Threads: registration, preparation and the queries on one build thread; the per-block
    operations on the audio thread only; markReused on any thread (it only raises an atomic
    request that the next batch acts on). Destroy off the audio thread. */
class CpuBatchedConvolver final : public IBatchedConvolver
{
public:
    /** startThread: where preparation threads come from (a seam for tests; empty for
        std::thread). */
    explicit CpuBatchedConvolver (ParallelPrepare::ThreadStarter startThread = {});
    ~CpuBatchedConvolver() override;

    int registerRoute (const std::vector<float>* samples, int conversionMode, const RouteDescriptor& descriptor,
                       double irSampleRate) override;
    bool prepare (int maxBlockSize, double sampleRate, const ConvolverOptions* options) override;
    int getFeedCount() const override { return feedCount; }
    int getSlotFeed (int slot) const override;
    void pushFeed (int feed, const float* samples, int count) noexcept override;
    bool processBatch (int count, bool nonRealtime) noexcept override;
    void readSlot (int slot, float* destination, int count) noexcept override;
    int getTapCount() const override { return merged ? static_cast<int> (tapOwner.size()) : getSlotCount(); }
    int getSlotTap (int slot) const override;
    int getTapSlot (int tap) const override;
    void readTap (int tap, float* destination, int count) noexcept override;
    int getLatencySamples() const override { return 0; }
    bool isAccelerated() const override { return false; }
    double getSlotTailSeconds (int slot) const override;
    bool wantsEveryFeed() const noexcept override { return merged; }
    int takeMissCount() noexcept override { return 0; }
    const char* getStatusText() const override { return statusText != nullptr ? statusText : ""; }
    bool fillEngineStatus (EngineStatus&) override { return false; }
    ConvolverMemoryUsage getPreparedFigures() const override { return {}; }
    PreparedConvolverFacts getDeviceReport() const override { return {}; }
    bool queryDeviceHealth (DeviceMemoryFacts&) override { return false; }
    void setDormant (bool) override {}
    bool isDormant() const override { return false; }
    void setDeviceOption (bool) override {}
    void markReused() noexcept override { resetRequests.fetch_add (1); }
    int getSlotCount() const override { return static_cast<int> (slots.size()); }

    /** Head blocks of the stages on the shared tail pool whose older sums, made ahead on a
        worker, were not done in time (the audio thread summed them itself; the output is the
        same). Any thread. */
    std::uint64_t getLateAheadBlocks() const noexcept { return tailWorkers != nullptr ? tailWorkers->getLateAheadJobs() : 0; }

    /** The tail pool's waits that found a job of that lane not done, and the nanoseconds they
        slept (TailWorkerPool::getLateWaits). Any thread. */
    std::uint64_t getLateWaits (int lane) const noexcept { return tailWorkers != nullptr ? tailWorkers->getLateWaits (lane) : 0; }
    std::uint64_t getLateWaitNanoseconds (int lane) const noexcept
    {
        return tailWorkers != nullptr ? tailWorkers->getLateWaitNanoseconds (lane) : 0;
    }

    /** Routes that sum into one output share one tap, and every transform is shared (see
        the class comment). Before prepare; off until asked for. */
    void setMergeTaps (bool merge) noexcept { mergeTaps = merge; }
    void adoptPreparedIrSet (std::shared_ptr<const PreparedIrSet> set) override { preparedSet = std::move (set); }
    void contributePreparedIr (PreparedIrSet& collection) const override;
    void setShareSpectra (bool share) override { shareSpectra = share; }

    /** Bytes the back end allocated for convolving, beyond the spectra: feed and slot
        buffers, the stages' or the merged convolver's rings, sums and tail buffers. For the
        engine's memory accounting; build thread, after prepare. */
    std::size_t getWorkingBytes() const noexcept;

    /** The stage of a slot (null without an impulse response or out of range), for the
        engine's memory accounting. */
    const JUCEConvolutionProcessor* getSlotStage (int slot) const noexcept;

private:
    struct RouteSlot
    {
        std::unique_ptr<JUCEConvolutionProcessor> stage; // null when the route brought no impulse response
        std::vector<float> buffer;                       // the slot's working and output samples, maxBlockSize long; empty when merged
        RouteDescriptor descriptor;                      // as registered
        int feed = -1;                                   // -1 until prepare
    };

    void prepareMerged (int newMaxBlockSize);
    bool isSlot (int slot) const noexcept { return slot >= 0 && slot < static_cast<int> (slots.size()); }

    std::vector<RouteSlot> slots;                  // in slot order
    std::vector<std::vector<float>> feedBuffers;   // one per feed, maxBlockSize samples each
    std::vector<std::uint8_t> feedFed;             // per feed: pushed since the last batch
    int feedCount = 0;
    int maxBlockSize = 0;
    std::shared_ptr<const PreparedIrSet> preparedSet; // offered before prepare, dropped at its end
    bool shareSpectra = false;                     // handed to every stage before its prepare
    const char* statusText = nullptr;              // cleared by prepare; the CPU back end sets none
    std::atomic<std::uint64_t> resetRequests { 0 }; // raised by markReused
    std::uint64_t resetsSeen = 0;                  // the request count the last batch acted on
    ParallelPrepare::ThreadStarter threadStarter;  // preparation threads
    std::shared_ptr<TailWorkerPool> tailWorkers;   // the stages' shared pool (null without stages); set by prepare
    bool mergeTaps = false;                        // asked for before prepare
    bool merged = false;                           // prepare built merged taps
    std::vector<int> tapOfSlot;                    // merged: each slot's tap
    std::vector<int> tapOwner;                     // merged: the one slot of a tap, -1 for a tap of several
    std::vector<int> coreTap;                      // merged: each tap's tap in mergedConvolver, -1 for a route without an impulse response
    std::vector<const float*> feedData;            // merged: the feed buffers, as mergedConvolver reads them
    std::unique_ptr<FeedTapConvolver> mergedConvolver; // merged: convolves every route
};
} // namespace RezovErizo
