#pragma once

#include "wizard/dsp/dsp_cancel_token.h"

#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <functional>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** Runs capture processing off the message thread: each job on the one "Pool" worker, in
    submission order, then its completion back on the message thread. Cancellation is by
    generation: bumping dspGeneration cancels every job queued or running (through its
    DspCancelToken) and drops every completion not yet run. Maintenance that must not pull
    memory from under a job (discarding takes, resetting the analysis, freeing scratch,
    trimming take lanes) is deferred until no job is in flight, and so are the sweep-end
    notices queued meanwhile.

    Threads: run, defer, queueNotice, bump and the counters are message thread only. The
    pool thread reads dspGeneration and runs the jobs; its message back holds a weak
    reference to the runner and does nothing once the runner is gone. The hooks are
    called on the message thread. */
class DspJobRunner
{
public:
    using Job = std::function<void (const DspCancelToken&)>;

    /** Deferred maintenance, in the order it runs at the idle point. */
    enum class Deferred : int
    {
        discardTakes = 0,
        resetTakeAnalysis,
        freeScratch,
        trimListeningLanes,
        trimGeoLanes,
    };
    static constexpr int deferredKinds = 5;

    /** What the owner does at the runner's moments; each may be empty. */
    struct Hooks
    {
        std::function<void (bool processing)> announce;       // "onSweepProcessing"
        std::function<void (Deferred)> maintain;              // one deferred piece of maintenance
        std::function<void (const juce::String&)> deliverNotice; // one queued sweep-end reason
    };

    explicit DspJobRunner (WizardDebugLogger* logger);
    ~DspJobRunner();

    void setHooks (Hooks newHooks) { hooks = std::move (newHooks); }

    /** Submits the job; the completion runs afterwards on the message thread unless the
        generation moved on. announce: the page hears processing true now and false when the
        job's message is handled, also when it was cancelled. */
    void run (Job job, std::function<void()> completion, bool announce);

    /** Cancels every job and completion started so far. */
    void bump() noexcept { dspGeneration.fetch_add (1); }

    /** With jobs in flight: bumps the generation and marks the maintenance for the idle
        point (true). Without: false, the caller acts at once. */
    bool deferIfBusy (Deferred what);
    /** Marks the maintenance for the idle point without bumping. */
    void setDeferred (Deferred what) noexcept { deferred[(size_t) what] = true; }
    bool isDeferred (Deferred what) const noexcept { return deferred[(size_t) what]; }

    /** Holds a sweep-end reason (empty: none) until the idle point. */
    void queueNotice (const juce::String& reason) { queuedSweepNotices.add (reason); }
    bool hasQueuedNotices() const noexcept { return ! queuedSweepNotices.isEmpty(); }
    int queuedNoticeCount() const noexcept { return queuedSweepNotices.size(); }

    int jobsInFlight() const noexcept { return dspJobsInFlight; }
    bool busy() const noexcept { return dspJobsInFlight > 0; }
    int generation() const noexcept { return dspGeneration.load(); }
    std::atomic<int>& generationCounter() noexcept { return dspGeneration; }

    /** Teardown: bumps the generation and removes the pool's jobs, waiting up to waitMs for
        one that runs. */
    void shutdown (int waitMs);

    juce::ThreadPool& pool() noexcept { return dspPool; }

private:
    /** The job's message, back on the message thread. */
    void finish (int jobGeneration, bool announce, const std::function<void()>& completion);
    void runDeferredMaintenance();

    WizardDebugLogger* const logger;
    Hooks hooks;
    std::atomic<int> dspGeneration { 0 }; // also known as dspJobGeneration
    int dspJobsInFlight = 0;
    std::array<bool, deferredKinds> deferred {}; // discardTakesDeferred ... trimGeoLanesDeferred
    juce::StringArray queuedSweepNotices;        // an empty entry: no reason
    juce::ThreadPool dspPool { juce::ThreadPoolOptions {}.withThreadName ("Pool").withNumberOfThreads (1) };

    JUCE_DECLARE_WEAK_REFERENCEABLE (DspJobRunner)
    JUCE_DECLARE_NON_COPYABLE (DspJobRunner)
};
} // namespace RezovErizo::Wizard
