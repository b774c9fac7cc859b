#pragma once

#include "wizard/shell/vasq_handshake_stand_in.h"

#include <chrono>
#include <condition_variable>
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
/** A desktop host that answers release requests by a script, the last answer repeated. Gated, each
    request waits (on the session's pool) until the test lets one answer through with `answerOne`, or
    for a minute at most. Counts the requests. Any thread. */
class ScriptedRelease
{
public:
    using Answer = Wizard::VasqHandshakeStandIn::ReleaseAnswer;

    explicit ScriptedRelease (std::vector<Answer> script, bool gated = false) : answers (std::move (script)), gate (gated) {}

    static Answer held (const juce::String& holdId = "hold-1")
    {
        return { Wizard::VasqHandshakeSession::HoldState::held, { true, {}, {}, true, "engine_stopped" }, holdId };
    }
    static Answer failed (const juce::String& message, const juce::String& reason, bool answered, const juce::String& mode)
    {
        return { Wizard::VasqHandshakeSession::HoldState::failed, { false, message, reason, answered, mode }, {} };
    }

    Wizard::VasqHandshakeStandIn::ReleaseAnswerer answerer()
    {
        return [this] { return answer(); };
    }

    void answerOne()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        ++permits;
        wake.notify_all();
    }

    int requests() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return made;
    }

private:
    Answer answer()
    {
        std::unique_lock<std::mutex> lock (mutex);
        const int index = made++;
        if (gate)
        {
            wake.wait_for (lock, std::chrono::minutes (1), [this] { return permits > 0; });
            permits = std::max (0, permits - 1);
        }
        return answers.empty() ? Answer {} : answers[(size_t) std::min (index, (int) answers.size() - 1)];
    }

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::vector<Answer> answers;
    bool gate;
    int permits = 0;
    int made = 0;
};

/** The process's handshake session as a desktop host that keeps the devices: its hold failed and the
    host is still present, so every gated open is refused with the default text. `reset` puts it back
    idle, without a probe, lease or waiting callbacks. Message thread. */
inline void refuseGatedOpens (Wizard::VasqHandshakeSession& session)
{
    session.holdState = Wizard::VasqHandshakeSession::HoldState::failed;
    session.hostProbe = [] { return Wizard::HostPresence::running; };
}

inline void resetHandshakeSession (Wizard::VasqHandshakeSession& session)
{
    session.holdState = Wizard::VasqHandshakeSession::HoldState::idle;
    session.hostProbe = {};
    session.waitingCallbacks.clear();
    session.lease.release();
    session.lease.testTag = {};
    if (auto* standIn = dynamic_cast<Wizard::VasqHandshakeStandIn*> (&session))
    {
        standIn->setReleaseAnswerer ({});
        standIn->setCaller ({});
        standIn->currentHoldId.clear();
    }
}
} // namespace RezovErizo::Testing
