#pragma once

#include "plugin/engine/batched_convolver_records.h"
#include "plugin/gpu/grain_device.h"
#include "platform/wake_semaphore.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace RezovErizo::Gpu
{
/** Runs the convolution of many routes in grains (one or more host blocks) on a grain
    device from a thread of its own, so that the audio thread only copies samples into
    and out of rings; the price is a fixed latency of a whole number of blocks.

    Per block the audio thread pushes every input (pushInput), calls processBlock, which
    completes grains and checks that the grains it must read are back, and reads every
    output row (readOutput). Routes without an impulse response are latency-only: their
    row is their input delayed by the latency, taken from a ring on the CPU. Routes that
    share an input share its ring row; with share-output-rows set, routes that add into
    the same output channel share one GPU output row.

    A complete grain is published by writing its sequence number into the input slot's
    sequence entry (after its samples); the pipeline thread takes the slot only while the
    entry still holds the grain, and publishes the result the same way in the output
    ring. A real-time block never holds the audio thread for long: with a latency
    allowance of a block or more its grains were complete a block ago, so it does not wait
    at all; without one it waits at most kRealtimeWaitShare of its period, less what the
    block has already used since its first input was pushed (its wait budget, which
    getLastWaitBudgetMs reports). A grain that is not back then is a miss, and after
    kMissesToDecline misses within kMissWindowMs the pipeline declines (hasDeclined): the
    engine then runs on the CPU. A non-real-time block (an offline render) waits for a
    slow device for at most kStallBoundMs in slices of kWaitSliceMs, and a wait that runs
    out stalls the pipeline.

    The audio path (pushInput, processBlock, readOutput, takeHealth, requestReset)
    allocates nothing and takes no lock except inside the two wake-up events.

    Threads: addRoute, setShareOutputRows and prepare on the build thread, before any
    audio-thread call; pushInput, processBlock and readOutput on one audio thread;
    takeHealth, requestReset, setParked and the queries from any thread. The destructor
    stops the pipeline thread (off the audio thread). */
class alignas (64) GrainPipeline : private juce::Thread
{
public:
    static constexpr const char* kThreadName = "Velko GPU convolver";
    static constexpr const char* kSelfTestThreadName = "Velko GPU self-test";

    /** Grains of input the ring holds. */
    static constexpr int kRingSlots = 8;
    /** The longest a non-real-time block waits for a grain. */
    static constexpr double kStallBoundMs = 10000.0;
    /** The share of its period a real-time block without latency allowance may wait for
        its grain (less what the block has already used). */
    static constexpr double kRealtimeWaitShare = 0.15;
    /** Real-time misses within kMissWindowMs after which the pipeline declines. */
    static constexpr int kMissesToDecline = 10;
    static constexpr double kMissWindowMs = 5000.0;
    /** Slice of a wait for a late grain. */
    static constexpr double kWaitSliceMs = 1.0;
    /** How long the pipeline thread sleeps between checks while not parked. */
    static constexpr int kIdleWaitMs = 5;
    /** Real-time priority (of 10) of the pipeline and self-test threads. */
    static constexpr int kWorkerPriority = 9;
    /** Grains of noise the self-test runs before its final reset grain. */
    static constexpr int kSelfTestIterations = 6;
    static constexpr std::uint32_t kSelfTestSeed = 0x9e3779b9u;
    /** How often the preparing thread looks whether the self-test has ended. */
    static constexpr int kSelfTestPollMs = 2;
    /** Rate assumed for the pipeline thread's time budget when none is known. */
    static constexpr double kFallbackRate = 48000.0;

    /** Health levels: they only rise until takeHealth. */
    static constexpr int kHealthOk = 0;
    static constexpr int kHealthDegraded = 1;
    static constexpr int kHealthFailed = 2;

    struct RouteEntry
    {
        std::vector<float> impulseResponse; // at the engine rate; freed once the device holds its spectra
        double lengthSeconds = 0.0;
        RouteDescriptor info;
        int convolutionRoute = -1;
        int directInput = -1;
        int convolutionInput = -1;
        int input = -1;
        int outputRow = -1;
    };

    struct OutputRow
    {
        int gpuRow = -1;   // -1 for a latency-only route
        int route = -1;    // -1 once several routes share the row
        int outputChannel = -1;
    };

    struct InputSlot
    {
        int convolutionInput = -1;
        int directInput = -1;
    };

    /** Binds the pipeline to device, which must outlive it. */
    explicit GrainPipeline (IGrainDevice& device);
    ~GrainPipeline() override;

    GrainPipeline (const GrainPipeline&) = delete;
    GrainPipeline& operator= (const GrainPipeline&) = delete;

    /** Appends a route; impulseResponse (may be null or empty: a latency-only route) must
        stay alive until prepare returns; tag is its conversion mode. Returns its index. */
    int addRoute (const std::vector<float>* impulseResponse, int tag, const RouteDescriptor& info, double irSampleRate);

    /** The non-real-time wait bound (kStallBoundMs unless changed; a seam for tests). */
    void setWaitBoundMs (double milliseconds) noexcept { waitBoundMs = milliseconds; }

    /** Whether routes into the same output channel share one row; set before prepare. */
    void setShareOutputRows (bool share) noexcept { shareOutputRows = share; }

    /** Sizes everything for blocks of at most blockSize samples at sampleRate, with the
        latency allowance options.latencySamples (whole blocks count), prepares the
        device, runs the self-test and starts the pipeline thread. Only the first call
        can succeed. False with a verdict word when it declines; throws when an
        allocation or an impulse-response conversion fails (the owner then calls
        markFailed). */
    bool prepare (int blockSize, const ConvolverOptions& options, double sampleRate);

    /** After prepare threw: leaves the pipeline inactive with verdict (a literal). */
    void markFailed (const char* verdict) noexcept;

    /** Audio thread: the block starts now, unless it has started already (at its first
        pushed input, or here); its wait budget counts from then. An owner that does work
        of its own for the block before it pushes calls this first. */
    void beginBlock() noexcept;

    /** Audio thread: one block of an input, possibly in two spans (the second follows
        the first). Inputs not pushed in a block count as silence. */
    void pushInput (int input, const float* first, int firstCount, const float* second = nullptr, int secondCount = 0) noexcept;

    /** Audio thread: takes the block's pushed inputs into the grains and makes sure
        the block's output is back; false when it is not (a miss). */
    bool processBlock (int count, bool nonRealtime) noexcept;

    /** Audio thread, after processBlock of the same block: count (at most the block
        size) samples of an output row, lagging the inputs by the latency. Leaves the
        buffer untouched for a row that does not exist or while inactive. */
    void readOutput (int row, float* buffer, int count) noexcept;

    /** The health level since the last call (kHealthOk ... kHealthFailed), then ok. */
    int takeHealth() noexcept { return health.exchange (kHealthOk); }

    /** Any thread: the next block restarts every route from silence. */
    void requestReset() noexcept { resetRequested.fetch_add (1); }

    /** Parked, the pipeline thread waits without a time limit between grains. */
    void setParked (bool shouldPark) noexcept;
    bool isParked() const noexcept { return parked.load(); }

    bool isActive() const noexcept { return active.load(); }
    bool hasDeviceFailed() const noexcept { return deviceFailed.load(); }
    bool hasStalled() const noexcept { return stalled.load(); }
    /** Grains kept coming too late for real-time blocks: the engine should run on the CPU. */
    bool hasDeclined() const noexcept { return declined.load(); }
    bool isZeroAllowance() const noexcept { return zeroAllowance; }
    /** The stored verdict word, or null. */
    const char* getVerdict() const noexcept { return verdict; }
    /** What a convolver on this pipeline reports: kDeviceStoppedStatus or
        kLateGrainsStatus once it can no longer serve, else the verdict word or "". */
    const char* getStatusText() const noexcept;

    int getNumInputs() const noexcept { return numInputs; }
    int getInputForRoute (int route) const noexcept;
    int getNumOutputRows() const noexcept { return static_cast<int> (outputRows.size()); }
    int getRowForRoute (int route) const noexcept;
    int getRouteForRow (int row) const noexcept;
    int getNumRoutes() const noexcept { return static_cast<int> (routes.size()); }
    double getRouteTailSeconds (int route) const noexcept;
    const RouteEntry* getRoute (int route) const noexcept;
    const OutputRow* getOutputRow (int row) const noexcept;

    int getLatencySamples() const noexcept { return static_cast<int> (latency); }
    int getBlockSize() const noexcept { return blockSize; }
    int getGrainSize() const noexcept { return grainSize; }
    int getBlocksPerGrain() const noexcept { return blocksPerGrain; }
    /** Blocks in a grain for a latency allowance of that many blocks: half of it, rounded
        up, and at least one. The hybrid convolver sizes its heads by the same rule. */
    static int blocksPerGrainFor (int allowanceBlocks) noexcept { return std::max (1, std::min ((allowanceBlocks + 1) / 2, allowanceBlocks)); }
    int getPartitions() const noexcept { return partitions; }
    int getOutputSlots() const noexcept { return outputSlots; }
    int getNumConvolutionInputs() const noexcept { return convolutionInputs; }
    int getNumDirectInputs() const noexcept { return directInputs; }
    int getNumGpuRows() const noexcept { return gpuRows; }

    /** Host memory held for the prepared geometry, in bytes. */
    std::int64_t getHostBytes() const noexcept;
    /** Elapsed time of the self-test, in milliseconds. */
    double getSelfTestMs() const noexcept { return selfTestMs; }
    const GrainReport& getReport() const noexcept { return report; }
    std::int64_t getGrainsSkipped() const noexcept { return grainsSkipped.load(); }
    /** Real-time blocks whose grain was not back within their wait budget. */
    std::int64_t getLateGrainMisses() const noexcept { return lateGrainMisses.load(); }
    /** Audio thread: the longest the last block that needed a grain could have waited for
        it, in milliseconds (0 when it could not wait at all). */
    double getLastWaitBudgetMs() const noexcept { return lastWaitBudgetMs; }

    /** True when text reads out-of-memory (each joint '-' or '_'), nothing around it. */
    static bool isOutOfMemoryText (const char* text) noexcept;

private:
    class SelfTestThread;

    /** 64-byte aligned sequence numbers, -1 for an empty slot. */
    class SequenceTable
    {
    public:
        void allocate (int count);
        void release() noexcept;
        std::atomic<std::int64_t>& operator[] (std::size_t index) noexcept { return entries.get()[index]; }
        int size() const noexcept { return count; }
        ~SequenceTable() { release(); }

    private:
        struct Free
        {
            void operator() (std::atomic<std::int64_t>* p) const noexcept;
        };
        std::unique_ptr<std::atomic<std::int64_t>, Free> entries;
        int count = 0;
    };

    void run() override;
    void prepareRouteImpulseResponses();
    bool runSelfTest();
    bool startWorker();
    bool startWithPriority (juce::Thread& thread) const;
    void raiseHealth (int level) noexcept;
    bool waitForGrain (std::int64_t sequence, double deadlineMs) noexcept;
    double waitBudgetMs (int count, bool nonRealtime, double usedMs) const noexcept;
    void countRealtimeMiss (double now) noexcept;
    void writeDirect (int directInput, std::int64_t position, const float* samples, int count) noexcept;
    void zeroDirect (int directInput, std::int64_t position, std::int64_t count) noexcept;
    float* inputSlotRow (int slot, int convolutionInput) noexcept;
    float* outputSlotRow (int slot, int gpuRow) noexcept;
    static double nowMs() noexcept;

    IGrainDevice& device;

    // Routes, and what is staged until prepare.
    std::vector<RouteEntry> routes;
    std::vector<const std::vector<float>*> stagedImpulseResponses;
    std::vector<double> stagedRates;
    std::vector<int> stagedTags;

    // Geometry.
    double sampleRate = 0.0;
    int blockSize = 0;
    int allowanceBlocks = 0;
    int blocksPerGrain = 0;
    int grainSize = 0;
    int bins = 0;
    int partitions = 0;
    std::int64_t latency = 0;
    double waitBoundMs = kStallBoundMs;

    // Tables.
    int numInputs = 0, convolutionInputs = 0, directInputs = 0, convolutionRoutes = 0, directRoutes = 0, gpuRows = 0;
    std::vector<OutputRow> outputRows;
    std::vector<InputSlot> inputSlots;
    bool shareOutputRows = false;

    // Rings.
    alignas (64) std::array<std::atomic<std::int64_t>, kRingSlots> inputSequences {};
    std::vector<float> inputRing;   // kRingSlots × convolution inputs × grainSize
    int outputSlots = 0;
    SequenceTable outputSequences;
    std::vector<float> outputRing;  // output slots × GPU rows × grainSize
    std::int64_t directRingSize = 0; // a power of two
    std::vector<float> directRings; // direct ring size × max (1, direct inputs)
    std::vector<float> stagingRows; // convolution inputs × block size
    std::vector<std::uint8_t> stagingFilled;
    std::vector<std::uint8_t> directFilled; // per direct input: pushed in this block
    std::vector<float> grainInput;  // the pipeline thread's copy of the grain it runs

    // Positions: audio thread unless noted.
    std::int64_t totalSamples = 0;
    std::int64_t grainsFilled = 0;
    std::int64_t grainsFilledAtReset = 0;
    std::int64_t totalAtReset = 0;
    int fillPosition = 0;
    std::int64_t readPosition = 0;
    std::atomic<std::int64_t> latestComplete { -1 }; // read by the pipeline thread
    std::int64_t nextGrain = 0;                      // pipeline thread
    std::atomic<std::int64_t> resetPoint { -1 };
    std::int64_t acknowledgedReset = -1;             // pipeline thread
    std::atomic<std::int64_t> resetRequested { 0 };
    std::int64_t resetApplied = 0;
    double blockStartMs = -1.0;       // when the current block started; -1 until it has
    double lastWaitBudgetMs = 0.0;    // see getLastWaitBudgetMs
    double missWindowStartMs = -1.0;  // start of the window real-time misses are counted in; -1 when none
    int missesInWindow = 0;

    // Flags.
    bool zeroAllowance = false;
    std::atomic<bool> stalled { false };
    std::atomic<bool> declined { false };
    std::atomic<bool> active { false };
    bool workerStarted = false;
    bool workerDeclined = false;
    bool prepareAttempted = false;
    std::atomic<bool> deviceFailed { false };
    std::atomic<bool> parked { false };

    std::atomic<int> health { kHealthOk };

    // Hand-off: semaphores, whose signal takes no lock on the audio thread.
    Platform::WakeSemaphore grainReady;
    Platform::WakeSemaphore grainDone;
    std::atomic<int> waiters { 0 };
    std::atomic<std::int64_t> grainsSkipped { 0 };
    std::atomic<std::int64_t> lateGrainMisses { 0 };

    GrainReport report;
    const char* verdict = nullptr;
    double selfTestMs = 0.0;
};
} // namespace RezovErizo::Gpu
