#pragma once

#include "wizard/handshake/owed_restore_record.h"
#include "wizard/handshake/vasq_handshake_session.h"
#include "wizard/handshake/wizard_channel_client.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace RezovErizo::Wizard
{
/** The process's release handshake with the desktop host (Tessaly Desktop) over the wizard
    channel: the Release at the measurement flow's entry with its busy polls and its re-check of
    a host that refused, the owed-restore record written around it, the Restore at the flow's
    exit, the start-up recovery of a hold an earlier run left, and the lease.

    Threads: every member belongs to the message thread. Only the channel calls run on the pool
    (one thread, so release, status and restore calls never overlap); each job works on copies
    and posts its result back with callAsync, carrying the attempt number (or flow-exit number)
    it was made under and a weak reference to aliveToken, so late results do nothing.
    exitingFlag is the one state shared with the pool (an atomic behind a shared pointer): set at
    exit, it cancels the call under way and keeps jobs from posting anything. */
class ReleaseHandshakeSession final : public VasqHandshakeSession
{
public:
    using CallResult = VasqWizard::CallResult;
    using CallOutcome = VasqWizard::CallResult::Outcome;
    using WizardRequest = VasqWizard::WizardRequest;
    using CallOptions = VasqWizard::CallOptions;

    /** One exchange with the desktop host; VasqWizard::call unless replaced. Runs on the pool
        (and at exit on the message thread). */
    using Caller = std::function<CallResult (const WizardRequest&, const std::atomic<bool>* cancel, int timeoutMs, const CallOptions&)>;

    static constexpr const char* linePrefix = "Vasq handshake: ";
    static constexpr int flowExitRestoreBudgetMs = 17000;
    static constexpr const char* releaseFailedMessage =
        "Your audio devices cannot be released, please restart the computer and try again. If the problem persists, please contact support";

    /** The process's session, made on the first call and never destroyed (its pools' jobs may run
        until the process ends). */
    static ReleaseHandshakeSession& instance();

    ReleaseHandshakeSession();
    ~ReleaseHandshakeSession() override;

    /** The request ids of the wizard channel (any thread). */
    static juce::String nextRequestId() { return VasqWizard::nextRequestId(); }
    static const char* outcomeName (CallOutcome outcome) noexcept { return VasqWizard::outcomeName (outcome); }
    /** The word the session logs after "-> gate " for a state. */
    static const char* gateStateName (HoldState state) noexcept;

    /** Replaces the exchange for every request; an empty one restores VasqWizard::call. */
    void setCaller (Caller newCaller);
    /** Replaces the exchange for release requests only; empty: they use the caller. */
    void setReleaseAnswerer (Caller answerer);
    /** One exchange through the caller. */
    CallResult call (const WizardRequest& request, const std::atomic<bool>* cancel, int timeoutMs) const;

    /** Writes the provisional owed record and queues a Release on the pool (a new attempt). */
    void sendRelease() override;
    /** The message-thread handler of one Release result of attempt n (also re-entered by the
        re-check). */
    void handleReleaseResult (const CallResult& result, int n);

    /** Gives the flow's hold back: the gate goes idle at once (a Release in flight is dropped, its
        waiters destroyed uncalled), the Restore of the held hold runs on the pool, and once the
        latest flow exit settled with the gate still idle the lease is released. */
    void releaseForFlowExit() override;

    /** Inspects the owed-restore record at start-up: missing, nothing; unreadable or older than 7
        days, deleted; otherwise the host is asked on the pool whether the hold is in force and it
        is restored if so. */
    void startRecovery (std::int64_t nowEpochMs = juce::Time::currentTimeMillis());

    /** The line with linePrefix in front, to logSink; dropped while it is empty. */
    void log (const juce::String& text) override;

    /** The options every request goes out with: the session's test tag and its host probe. */
    CallOptions currentCallOptions() const;

    std::function<void (const juce::String&)> logSink;
    CallOptions callOptions;
    juce::File owedPath;
    int shutdownBoundMs = 3000;
    juce::String heldHoldId;
    std::int64_t startEpochMs = juce::Time::currentTimeMillis();
    int generation = 0;
    std::optional<OwedRestoreRecord> owedCopy;
    juce::String restoreHoldId;
    int restoreSeq = 0;
    int reprobedGeneration = 0;
    juce::uint32 releaseSentMs = 0;
    int releaseBudgetMs = 15000;
    int busyPollIntervalMs = 2000;
    int reprobeWindowMs = 2000;   // the longest re-check of a host that refused
    int reprobeIntervalMs = 500;  // between its probes
    std::shared_ptr<int> aliveToken = std::make_shared<int> (0);
    std::shared_ptr<std::atomic<bool>> exitingFlag = std::make_shared<std::atomic<bool>> (false);
    std::unique_ptr<juce::ThreadPool> pool;
    std::unique_ptr<juce::ThreadPool> retiredPool; // set aside at exit, never destroyed while a call may run on it

protected:
    HostPresence ownPresence() override;

private:
    void setBusy (bool nowBusy);
    void scheduleBusyPoll (int n);
    void reprobeAfterNack (const CallResult& result, int n, juce::uint32 deadline);
    OwedRestoreRecord recordNow (const juce::String& holdId, const juce::var& changed) const;

    Caller caller;
    Caller releaseAnswerer;
};
} // namespace RezovErizo::Wizard
