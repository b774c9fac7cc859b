#pragma once

#include "wizard/handshake/release_handshake_session.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace RezovErizo::Testing
{
using HandshakeCallResult = VasqWizard::CallResult;
using HandshakeRequest = VasqWizard::WizardRequest;

/** A desktop host that answers each request by a script: an outcome (with the reply of a
    "replied", its id echoing the request's) and a delay per call, the last step repeated. A delay
    longer than the request's time-out gives "timed_out" once the time-out has passed; a cancel
    while waiting gives "cancelled". Records every request with its time-out. Any thread. */
class ScriptedHandshake
{
public:
    using Outcome = HandshakeCallResult::Outcome;

    struct Step
    {
        Outcome outcome = Outcome::replied;
        int delayMs = 0;
        VasqWizard::WizardReply reply = accepting(); // used when replied
    };

    struct Call
    {
        HandshakeRequest request;
        int timeoutMs = 0;
    };

    /** An accepting reply: ok, restarted, not held. */
    static VasqWizard::WizardReply accepting()
    {
        VasqWizard::WizardReply reply;
        reply.ok = true;
        reply.restarted = true;
        return reply;
    }
    /** A status reply that reports a hold for the given wizard pid. */
    static VasqWizard::WizardReply heldFor (const juce::String& holdId, std::int64_t pid)
    {
        auto reply = accepting();
        reply.held = true;
        reply.hold_id = holdId;
        reply.wizard_pid = pid;
        return reply;
    }

    explicit ScriptedHandshake (std::vector<Step> script) : steps (std::move (script)) {}

    Wizard::ReleaseHandshakeSession::Caller caller()
    {
        return [this] (const HandshakeRequest& request, const std::atomic<bool>* cancel, int timeoutMs, const VasqWizard::CallOptions&) {
            return answer (request, timeoutMs, cancel);
        };
    }

    std::vector<Call> calls() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return made;
    }

private:
    HandshakeCallResult answer (const HandshakeRequest& request, int timeoutMs, const std::atomic<bool>* cancel)
    {
        Step step;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            made.push_back ({ request, timeoutMs });
            if (! steps.empty())
                step = steps[std::min (made.size(), steps.size()) - 1];
        }
        HandshakeCallResult result;
        if (timeoutMs <= 0)
        {
            result.outcome = Outcome::timed_out;
            result.detail = "the deadline passed before the request was sent";
            return result;
        }
        const auto start = std::chrono::steady_clock::now();
        const auto waitMs = std::min (step.delayMs, timeoutMs);
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds (waitMs))
        {
            if (cancel != nullptr && cancel->load())
            {
                result.outcome = Outcome::cancelled;
                return result;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        result.outcome = step.delayMs > timeoutMs ? Outcome::timed_out : step.outcome;
        if (result.outcome == Outcome::timed_out)
            result.detail = "no reply within 15000 ms";
        if (result.outcome == Outcome::replied)
        {
            result.reply = step.reply;
            result.reply.id = request.id;
        }
        return result;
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
    using Answer = HandshakeCallResult;
    using Outcome = HandshakeCallResult::Outcome;
    using Error = VasqWizard::WizardReply::Error;

    explicit ScriptedRelease (std::vector<Answer> script, bool gated = false) : answers (std::move (script)), gate (gated) {}

    /** The host released the devices under holdId, having stopped its engine. */
    static Answer held (const juce::String& holdId = "hold-1")
    {
        Answer answer;
        answer.outcome = Outcome::replied;
        answer.reply.ok = true;
        answer.reply.hold_id = holdId;
        VasqWizard::HoldChanges changes;
        changes.engine_was_running = true;
        changes.mode = "engine_stopped";
        answer.reply.changed = changes;
        return answer;
    }
    /** The host refused with the error word's code; a mode goes with a changed record. */
    static Answer refused (Error error, const juce::String& detail, const juce::String& mode = {})
    {
        Answer answer;
        answer.outcome = Outcome::replied;
        answer.reply.error = error;
        answer.reply.detail = detail;
        if (mode.isNotEmpty())
        {
            VasqWizard::HoldChanges changes;
            changes.mode = mode;
            answer.reply.changed = changes;
        }
        return answer;
    }
    /** The exchange itself failed. */
    static Answer failedWith (Outcome outcome, const juce::String& detail = {})
    {
        Answer answer;
        answer.outcome = outcome;
        answer.detail = detail;
        return answer;
    }

    Wizard::ReleaseHandshakeSession::Caller answerer()
    {
        return [this] (const HandshakeRequest& request, const std::atomic<bool>*, int, const VasqWizard::CallOptions&) {
            auto result = answer();
            result.reply.id = request.id;
            return result;
        };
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
        return answers.empty() ? failedWith (Outcome::not_serving) : answers[(size_t) std::min (index, (int) answers.size() - 1)];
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
    idle, without a probe, lease, scripted host or waiting callbacks. Message thread. */
inline void refuseGatedOpens (Wizard::VasqHandshakeSession& session)
{
    session.holdState = Wizard::VasqHandshakeSession::HoldState::failed;
    session.hostProbe = [] { return Wizard::HostPresence::running; };
}

inline void resetHandshakeSession (Wizard::VasqHandshakeSession& session)
{
    session.holdState = Wizard::VasqHandshakeSession::HoldState::idle;
    session.hostProbe = {};
    session.busy = false;
    session.waitingCallbacks.clear();
    session.lease.release();
    session.lease.testTag = {};
    if (auto* real = dynamic_cast<Wizard::ReleaseHandshakeSession*> (&session))
    {
        ++real->generation; // what is still in flight is dropped
        real->setReleaseAnswerer ({});
        real->setCaller ({});
        real->heldHoldId.clear();
        real->restoreHoldId.clear();
        real->owedCopy.reset();
        real->owedPath = Wizard::owedRestoreRecordFile(); // the test's own home
    }
}
} // namespace RezovErizo::Testing
