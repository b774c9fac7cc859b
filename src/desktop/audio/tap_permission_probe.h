#pragma once

#include "desktop/audio/tap_aggregate.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>

namespace velko::vasq::mac
{
/** Asks the system, off the message thread, whether this process may read a system-audio tap:
    builds a throw-away unmuted tap and aggregate for the output device, attaches an IO callback
    that does nothing (the attach returns once the question is settled or has timed out), and
    reports how that went on the message thread. The device is never started.

    Threads: start, the destructor and the delivery run on the message thread; each run's body
    runs on an anonymous thread of its own that holds only the run and a weak reference to the
    probe's shared state, so a run outliving the probe finishes into nothing. `consumed` is only
    touched on the message thread; a waiting caller blocks on the run's event alone. */
class TapPermissionProbe
{
public:
    struct Result
    {
        std::int32_t status = 0; // 0 unknown (the check failed), 1 settled, 2 unanswered
        juce::String detail;
        TapAggregate::Stage stage = TapAggregate::none;
        double attachMs = 0.0;
        double totalMs = 0.0;
    };

    struct Run
    {
        juce::WaitableEvent event { true };
        Result result;
        bool consumed = false;
        std::function<void (const Result&)> onDone;
    };

    /** Milliseconds, high resolution; the tests' clock may stand still. */
    using Clock = std::function<double()>;

    static constexpr double unansweredMs = 55000.0;
    static constexpr int shutdownWaitMs = 2000;

    explicit TapPermissionProbe (Clock clock = {});
    /** Later deliveries do nothing; waits at most shutdownWaitMs for runs still going. */
    ~TapPermissionProbe();

    /** False when a run is in flight or its result was not taken yet, or no thread could start. */
    bool start (const juce::String& outputUid, std::function<void (const Result&)> onDone);

    /** The latest run; empty before the first start and after a failed launch. */
    std::shared_ptr<Run> current() const { return shared->current; }

private:
    struct Shared
    {
        std::shared_ptr<Run> current;
    };

    static void runBody (std::shared_ptr<Run> run, std::weak_ptr<Shared> probe, juce::String outputUid, Clock clock);
    static void finish (const std::shared_ptr<Run>& run, const std::weak_ptr<Shared>& probe, double startedMs, const Clock& clock);

    const Clock clock;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::shared_ptr<std::atomic<int>> runsGoing = std::make_shared<std::atomic<int>> (0);
};
} // namespace velko::vasq::mac
