#pragma once

#include "wizard/shell/vasq_handshake_stand_in.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace RezovErizo::Testing
{
/** A desktop host that answers each restore request by a script: an outcome and a
    delay per call, the last step repeated. A delay longer than the request's time-out
    gives "timed_out" once the time-out has passed; a cancel while waiting gives
    "cancelled". Records every request with its time-out. Any thread. */
class ScriptedHandshake
{
public:
    using Outcome = Wizard::VasqHandshakeStandIn::Outcome;

    struct Step
    {
        Outcome outcome = Outcome::replied;
        int delayMs = 0;
    };

    struct Call
    {
        Wizard::VasqHandshakeStandIn::RestoreRequest request;
        int timeoutMs = 0;
    };

    explicit ScriptedHandshake (std::vector<Step> script) : steps (std::move (script)) {}

    Wizard::VasqHandshakeStandIn::Caller caller()
    {
        return [this] (const Wizard::VasqHandshakeStandIn::RestoreRequest& request, int timeoutMs,
                       std::atomic<bool>* cancel) { return answer (request, timeoutMs, cancel); };
    }

    std::vector<Call> calls() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return made;
    }

private:
    Outcome answer (const Wizard::VasqHandshakeStandIn::RestoreRequest& request, int timeoutMs, std::atomic<bool>* cancel)
    {
        Step step;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            made.push_back ({ request, timeoutMs });
            if (! steps.empty())
                step = steps[std::min (made.size(), steps.size()) - 1];
        }
        const auto start = std::chrono::steady_clock::now();
        const auto waitMs = std::min (step.delayMs, timeoutMs);
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds (waitMs))
        {
            if (cancel != nullptr && cancel->load())
                return Outcome::cancelled;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        return step.delayMs > timeoutMs ? Outcome::timedOut : step.outcome;
    }

    mutable std::mutex mutex;
    std::vector<Step> steps;
    std::vector<Call> made;
};
} // namespace RezovErizo::Testing
