// Reclamation of what the audio thread may still read after it was replaced: retired
// processing states and replaced bypass gain records. A state that left liveState (or a
// record that left effectiveBypassGains) may still be read by a process call that loaded
// the pointer before the exchange; it is held here and checked every kReclaimIntervalMs
// on the message thread. Two facts prove it unused: no process call is running
// (activeProcessCalls is 0; a call raises it before it reads either pointer), and a call
// has started since the retirement (processEpoch moved past the value read after the
// exchange), or the host has not called for kReclaimEpochChecks checks. Then a state's
// convolver is offered to the sink and the rest is freed on a background thread, which
// then gives the heap's free memory back to the system (the allocator would keep it: an
// engine is large, and a swap would grow the process by one each time). Nothing here runs
// on the audio thread.

#include "plugin/engine/processing_state.h"
#include "platform/system_memory.h"

#include <juce_events/juce_events.h>

namespace RezovErizo
{
/** Owns one retired state; the state dies with the holder's last reference. */
struct RoutingEngineThreadSafe::RetiredStateHolder
{
    explicit RetiredStateHolder (std::unique_ptr<ProcessingState>&& retired) noexcept : state (std::move (retired)) {}
    std::unique_ptr<ProcessingState> state;
};

namespace
{
/** The checks of one retired object and what they need; copied into each timer task. */
struct ReclaimTask
{
    std::shared_ptr<const void> retired;     // what waits to be freed: a state, or null
    std::shared_ptr<const void> companion;   // freed with it: a bypass gain record, or null
    std::function<void()> beforeRelease;     // run once they are unused, before they go (a state offers its convolver); may be empty
    std::shared_ptr<std::atomic<std::uint64_t>> processEpoch;
    std::shared_ptr<std::atomic<int>> activeProcessCalls; // null disables that test
    std::uint64_t retireEpoch = 0;
    int attempt = 0;
    RoutingEngineThreadSafe::ReclaimScheduler scheduler;
    RoutingEngineThreadSafe::ReclaimTimer timer;
};

void schedule (std::shared_ptr<ReclaimTask> task);

void reclaim (ReclaimTask& task)
{
    if (task.beforeRelease)
    {
        try
        {
            task.beforeRelease();
        }
        catch (...)
        {
        }
        task.beforeRelease = nullptr;
    }

    if (task.scheduler)
    {
        bool started = false;
        try
        {
            started = task.scheduler ([keep = task.retired, also = task.companion]() mutable {
                const bool freesAState = keep != nullptr;
                keep.reset();
                also.reset();
                if (freesAState)
                    Platform::returnFreedHeapToSystem();
            });
        }
        catch (...)
        {
        }
        if (started)
        {
            // Normally the background thread holds the last references now.
            task.retired.reset();
            task.companion.reset();
            return;
        }
    }
    const bool freesAState = task.retired != nullptr;
    task.retired.reset(); // frees them here, on the message thread
    task.companion.reset();
    if (freesAState)
        Platform::returnFreedHeapToSystem();
}

void check (const std::shared_ptr<ReclaimTask>& task)
{
    const int busy = task->activeProcessCalls != nullptr ? task->activeProcessCalls->load() : 0;
    const std::uint64_t current = task->processEpoch != nullptr ? task->processEpoch->load() : 0;

    const bool reschedule = busy != 0 || (current <= task->retireEpoch && task->attempt < RoutingEngineThreadSafe::kReclaimEpochChecks);
    if (! reschedule)
    {
        reclaim (*task);
        return;
    }
    ++task->attempt;
    schedule (task);
}

void schedule (std::shared_ptr<ReclaimTask> task)
{
    if (task->retired == nullptr && task->companion == nullptr)
        return;
    auto timer = task->timer;
    std::function<void()> run = [task = std::move (task)] { check (task); };
    if (timer)
        timer (RoutingEngineThreadSafe::kReclaimIntervalMs, std::move (run));
    else
        juce::Timer::callAfterDelay (RoutingEngineThreadSafe::kReclaimIntervalMs, std::move (run));
}
/** The task for a retired state (may be null): once it is unused, its convolver goes to
    the state's sink while the state is intact (a convolver the sink does not adopt dies
    there), then the state is freed. */
std::shared_ptr<ReclaimTask> makeReclaimTask (std::shared_ptr<RoutingEngineThreadSafe::ProcessingState> state,
                                              std::shared_ptr<std::atomic<std::uint64_t>> processEpoch,
                                              std::shared_ptr<std::atomic<int>> activeProcessCalls, std::uint64_t retireEpoch,
                                              int attempt, RoutingEngineThreadSafe::ReclaimScheduler scheduler,
                                              RoutingEngineThreadSafe::ReclaimTimer timer)
{
    auto task = std::make_shared<ReclaimTask>();
    if (state != nullptr && state->convolverSink)
    {
        task->beforeRelease = [sink = std::move (state->convolverSink), target = state.get()] {
            if (target->batchedConvolver == nullptr)
                return;
            const auto facts = RoutingEngineThreadSafe::captureConvolverFacts (*target);
            sink (std::move (target->batchedConvolver), facts);
        };
    }
    task->retired = std::move (state);
    task->processEpoch = std::move (processEpoch);
    task->activeProcessCalls = std::move (activeProcessCalls);
    task->retireEpoch = retireEpoch;
    task->attempt = attempt;
    task->scheduler = std::move (scheduler);
    task->timer = std::move (timer);
    return task;
}
} // namespace

void RoutingEngineThreadSafe::retireState (ProcessingState* state)
{
    retire (state, nullptr);
}

void RoutingEngineThreadSafe::retire (ProcessingState* state, std::shared_ptr<const std::vector<float>> gains)
{
    std::unique_ptr<ProcessingState> owned (state);
    if (owned == nullptr && gains == nullptr)
        return;
    try
    {
        std::shared_ptr<ProcessingState> retired;
        if (owned != nullptr)
        {
            auto holder = std::make_shared<RetiredStateHolder> (std::move (owned));
            retired = std::shared_ptr<ProcessingState> (holder, holder->state.get());
        }
        // Read after both left the audio thread's pointers.
        const std::uint64_t retireEpoch = processEpoch->load();
        auto task = makeReclaimTask (std::move (retired), processEpoch, activeProcessCalls, retireEpoch, 0, reclaimScheduler, reclaimTimer);
        task->companion = std::move (gains);
        schedule (std::move (task));
    }
    catch (...)
    {
        // Only a failed allocation gets here; retirement never runs on the audio thread,
        // so what was retired is released right away.
    }
}

void RoutingEngineThreadSafe::scheduleRetiredStateReclaim (std::shared_ptr<ProcessingState> state,
                                                           std::shared_ptr<std::atomic<std::uint64_t>> processEpoch,
                                                           std::shared_ptr<std::atomic<int>> activeProcessCalls,
                                                           std::uint64_t retireEpoch,
                                                           int attempt,
                                                           ReclaimScheduler scheduler,
                                                           ConvolverSink sink,
                                                           ReclaimTimer timer)
{
    if (state == nullptr)
        return;
    state->convolverSink = std::move (sink);
    schedule (makeReclaimTask (std::move (state), std::move (processEpoch), std::move (activeProcessCalls), retireEpoch, attempt,
                               std::move (scheduler), std::move (timer)));
}
} // namespace RezovErizo
