// Reclamation of retired processing states. A state that left liveState may still be read
// by a process call that loaded the pointer before the exchange; it is held here and
// checked every kReclaimIntervalMs on the message thread. Two facts prove it unused: no
// process call is running (activeProcessCalls is 0; a call raises it before it reads
// liveState), and a call has started since the retirement (processEpoch moved past the
// value read after the exchange), or the host has not called for kReclaimEpochChecks
// checks. Then the state's convolver is offered to the sink and the rest is freed on a
// background thread. Nothing here runs on the audio thread.

#include "plugin/engine/processing_state.h"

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
/** The checks of one retired state and what they need; copied into each timer task. */
struct ReclaimTask
{
    std::shared_ptr<RoutingEngineThreadSafe::ProcessingState> state;
    std::shared_ptr<std::atomic<std::uint64_t>> processEpoch;
    std::shared_ptr<std::atomic<int>> activeProcessCalls; // null disables that test
    std::uint64_t retireEpoch = 0;
    int attempt = 0;
    RoutingEngineThreadSafe::ReclaimScheduler scheduler;
    RoutingEngineThreadSafe::ConvolverSink sink;
    RoutingEngineThreadSafe::ReclaimTimer timer;
};

void reclaim (ReclaimTask& task)
{
    auto& state = *task.state;
    if (task.sink && state.batchedConvolver != nullptr)
    {
        const auto facts = RoutingEngineThreadSafe::captureConvolverFacts (state);
        auto convolver = std::move (state.batchedConvolver);
        try
        {
            task.sink (std::move (convolver), facts); // destroys what it does not adopt
        }
        catch (...)
        {
        }
    }

    if (task.scheduler)
    {
        bool started = false;
        try
        {
            started = task.scheduler ([keep = task.state]() mutable { keep.reset(); });
        }
        catch (...)
        {
        }
        if (started)
        {
            // Normally the background thread holds the last reference now.
            task.state.reset();
            return;
        }
    }
    task.state.reset(); // frees the state here, on the message thread
}

void check (ReclaimTask& task)
{
    const int busy = task.activeProcessCalls != nullptr ? task.activeProcessCalls->load() : 0;
    const std::uint64_t current = task.processEpoch != nullptr ? task.processEpoch->load() : 0;

    const bool reschedule = busy != 0 || (current <= task.retireEpoch && task.attempt < RoutingEngineThreadSafe::kReclaimEpochChecks);
    if (! reschedule)
    {
        reclaim (task);
        return;
    }
    RoutingEngineThreadSafe::scheduleRetiredStateReclaim (std::move (task.state), std::move (task.processEpoch),
                                                         std::move (task.activeProcessCalls), task.retireEpoch, task.attempt + 1,
                                                         std::move (task.scheduler), std::move (task.sink), std::move (task.timer));
}
} // namespace

void RoutingEngineThreadSafe::retireState (ProcessingState* state)
{
    if (state == nullptr)
        return;
    std::unique_ptr<ProcessingState> owned (state);
    try
    {
        auto holder = std::make_shared<RetiredStateHolder> (std::move (owned));
        std::shared_ptr<ProcessingState> retired (holder, holder->state.get());
        holder.reset();
        const std::uint64_t retireEpoch = processEpoch->load();
        auto sink = std::move (retired->convolverSink);
        scheduleRetiredStateReclaim (std::move (retired), processEpoch, activeProcessCalls, retireEpoch, 0, reclaimScheduler,
                                     std::move (sink), reclaimTimer);
    }
    catch (...)
    {
        // Only a failed allocation gets here; retireState never runs on the audio thread,
        // so the state is released right away.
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
    auto task = std::make_shared<ReclaimTask> (ReclaimTask { std::move (state), std::move (processEpoch), std::move (activeProcessCalls),
                                                             retireEpoch, attempt, std::move (scheduler), std::move (sink), timer });
    std::function<void()> run = [task] { check (*task); };
    if (timer)
        timer (kReclaimIntervalMs, std::move (run));
    else
        juce::Timer::callAfterDelay (kReclaimIntervalMs, std::move (run));
}
} // namespace RezovErizo
