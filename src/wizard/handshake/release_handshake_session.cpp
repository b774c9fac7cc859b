/*
 * Asks the desktop host over the wizard channel to release the audio devices, and gives them back
 * at flow exit or, after a run that ended early, at the next start. The calls queued here run on a
 * one-thread pool with copied inputs, and their results are posted to the message thread, where
 * the gate state and the lease change. sendRelease starts an attempt; handleReleaseResult settles
 * it, or first detours through scheduleBusyPoll or reprobeAfterNack. generation and restoreSeq
 * tell a current result from a late one. The owed record is written before a Release goes out, so
 * that startRecovery can find a hold this run did not give back.
 */
#include "wizard/handshake/release_handshake_session.h"

#include <juce_events/juce_events.h>

#include <unistd.h>

namespace RezovErizo::Wizard
{
namespace
{
using CallOutcome = VasqWizard::CallResult::Outcome;
using Error = VasqWizard::WizardReply::Error;

std::int64_t ownPid()
{
    return (std::int64_t) ::getpid();
}

// Signed distance to a deadline on the 32-bit millisecond counter, negative once it has passed.
// The unsigned subtraction wraps along with the counter: a deadline of 100 seen at 4294967196
// gives 200, where comparing the two values directly would call it long past. This holds for
// distances below 2^31 ms, about 24 days.
int msUntil (juce::uint32 deadline)
{
    return (int) (std::int32_t) (deadline - juce::Time::getMillisecondCounter());
}

/** What a settled Release result means: its reason word, whether the owed record stays,
    whether the host answered, and its class. */
struct Classification
{
    enum class Kind
    {
        success,
        absent,
        failure,
        nothing,
    };
    Kind kind = Kind::failure;
    juce::String reason;
    bool recordStays = false;
    bool answered = false;
};

// The record stays where the host may have acted without this side learning the result: a timeout,
// a transport error, an unusable reply, or a refusal with insert_remove_failed. With the other
// failures and with an absent host the provisional record can go. The reason word matters for
// failures alone; handleReleaseResult copies it into the outcome the waiters get.
Classification classify (const VasqWizard::CallResult& result)
{
    using Kind = Classification::Kind;
    switch (result.outcome)
    {
        case CallOutcome::replied:
            if (result.reply.ok)
                return { Kind::success, {}, false, true };
            return { Kind::failure, juce::String ("nack:") + VasqWizard::replyErrorName (result.reply.error),
                     result.reply.error == Error::insert_remove_failed, true };
        case CallOutcome::not_serving: return { Kind::absent, {}, false, false };
        case CallOutcome::connect_failed: return { Kind::failure, "no_channel", false, false };
        case CallOutcome::timed_out: return { Kind::failure, "timeout", true, false };
        case CallOutcome::untrusted_server: return { Kind::failure, "untrusted", false, false };
        case CallOutcome::bad_reply: return { Kind::failure, "bad_reply", true, true };
        // A cancelled call proves nothing about the host, so handleReleaseResult returns on this
        // kind before it touches the gate, the record or the waiters.
        case CallOutcome::cancelled: return { Kind::nothing, {}, false, false };
        case CallOutcome::transport_error:
        default: return { Kind::failure, "transport", true, false };
    }
}

// Tests the outcome as well as ok, since reply.error means something only when a reply came in.
bool isRefusal (const VasqWizard::CallResult& result)
{
    return result.outcome == CallOutcome::replied && ! result.reply.ok;
}

/** Posts to the message thread unless the loop is gone or quitting. */
void post (std::function<void()> fn)
{
    // The function is dropped silently when the loop is gone, so nothing that has to happen at
    // exit may depend on being posted.
    if (auto* mm = juce::MessageManager::getInstanceWithoutCreating(); mm != nullptr && ! mm->hasStopMessageBeenSent())
        juce::MessageManager::callAsync (std::move (fn));
}

// Fills what all three operations share, with a fresh id per request. The caller adds the fields
// of its own operation, such as hold_id for a Restore.
VasqWizard::WizardRequest makeRequest (VasqWizard::WizardRequest::Op op)
{
    VasqWizard::WizardRequest request;
    request.v = 1;
    request.id = VasqWizard::nextRequestId();
    request.op = op;
    return request;
}
} // namespace

ReleaseHandshakeSession& ReleaseHandshakeSession::instance()
{
    // Never destroyed: the pool's jobs and the retired pool may outlive every owner.
    static auto* session = new ReleaseHandshakeSession();
    return *session;
}

ReleaseHandshakeSession::ReleaseHandshakeSession()
    : owedPath (owedRestoreRecordFile()),
      pool (std::make_unique<juce::ThreadPool> (juce::ThreadPoolOptions {}.withThreadName ("Pool").withNumberOfThreads (1)))
{
    // The lease takes the tag as it stands at construction, while sendRelease reads
    // callOptions.testTag again at each send.
    lease.testTag = callOptions.testTag;
}

ReleaseHandshakeSession::~ReleaseHandshakeSession()
{
    // The order matters. The flag cancels the call under way and stops jobs from posting; dropping
    // the token then disarms callbacks already posted or waiting on a timer; after that each pool
    // gets up to 20 seconds for its jobs to end, because they hold a raw this.
    exitingFlag->store (true);
    aliveToken.reset();
    if (pool != nullptr)
        pool->removeAllJobs (true, 20000);
    if (retiredPool != nullptr)
        retiredPool->removeAllJobs (true, 20000);
}

const char* ReleaseHandshakeSession::gateStateName (HoldState state) noexcept
{
    switch (state)
    {
        case HoldState::pending: return "asking";
        case HoldState::held: return "released";
        case HoldState::notNeeded: return "absent";
        case HoldState::failed: return "refused";
        case HoldState::shutDown: return "exiting";
        case HoldState::idle:
        default: return "idle";
    }
}

void ReleaseHandshakeSession::setCaller (Caller newCaller)
{
    caller = std::move (newCaller);
}

void ReleaseHandshakeSession::setReleaseAnswerer (Caller answerer)
{
    releaseAnswerer = std::move (answerer);
}

// Runs on the calling thread and reads the members directly. The pool jobs do not come through
// here: they copy the caller and the options beforehand, so that replacing either one cannot race
// with a running job.
ReleaseHandshakeSession::CallResult ReleaseHandshakeSession::call (const WizardRequest& request, const std::atomic<bool>* cancel,
                                                                   int timeoutMs) const
{
    const auto options = currentCallOptions();
    if (caller)
        return caller (request, cancel, timeoutMs, options);
    return VasqWizard::call (request, cancel, timeoutMs, options);
}

// A probe set in hostProbe takes precedence over the one inside callOptions, which stays unchanged
// because a copy is edited.
ReleaseHandshakeSession::CallOptions ReleaseHandshakeSession::currentCallOptions() const
{
    auto options = callOptions;
    if (hostProbe)
        options.hostProbe = hostProbe;
    return options;
}

HostPresence ReleaseHandshakeSession::ownPresence()
{
    return callOptions.hostProbe ? callOptions.hostProbe() : isDesktopHostRunning();
}

void ReleaseHandshakeSession::log (const juce::String& text)
{
    if (logSink)
        logSink (linePrefix + text);
}

// The write time is taken anew at each call, and that is what separates two records of one run. A
// provisional record written at 1000 and the full one written at 1400 share pid and start time,
// yet isSameCopy tells them apart.
OwedRestoreRecord ReleaseHandshakeSession::recordNow (const juce::String& holdId, const juce::var& changed) const
{
    OwedRestoreRecord record;
    record.holdId = holdId;
    record.wizardPid = ownPid();
    record.wizardStartEpochMs = startEpochMs;
    record.writtenEpochMs = juce::Time::currentTimeMillis();
    record.changed = changed;
    return record;
}

void ReleaseHandshakeSession::setBusy (bool nowBusy)
{
    if (busy == nowBusy)
        return;
    // Stored before the callback runs, so a listener that looks at busy sees the new value.
    // Repeated busy answers do not reach the listener, because an unchanged value returned above.
    busy = nowBusy;
    if (onBusyChanged)
        onBusyChanged (nowBusy);
}

// Serves the first Release and also the repeat after a busy wait. It leaves holdState and
// waitingCallbacks alone, so callers that began waiting on an earlier attempt are answered by the
// later one. A record that cannot be written is logged and the Release still goes out.
void ReleaseHandshakeSession::sendRelease()
{
    // Written before the request goes, so a crash while the host acts on it leaves the hold owed.
    if (! writeOwedRestoreRecord (owedPath, recordNow ({}, {})))
        log ("could not write " + owedPath.getFullPathName());

    // From here on a result carrying an older number is ignored by handleReleaseResult, and busy
    // polls or re-checks begun for that number stop at their next step.
    const int n = ++generation;
    auto request = makeRequest (WizardRequest::Op::release);
    request.wizard_pid = ownPid();
    request.wizard_start_epoch_ms = startEpochMs;
    request.lease = leaseLockName (callOptions.testTag);
    request.remove_inserts = false;
    releaseSentMs = juce::Time::getMillisecondCounter();

    if (pool == nullptr)
        return;
    // Everything the job needs is copied on the message thread. Inside the job, this is merely
    // handed on to the posted callback, which locks the token before using it.
    const auto exiting = exitingFlag;
    const auto options = currentCallOptions();
    const auto exchange = releaseAnswerer ? releaseAnswerer : caller;
    const auto sentMs = releaseSentMs;
    const int budgetMs = releaseBudgetMs;
    const std::weak_ptr<int> alive = aliveToken;
    pool->addJob ([this, request, n, exiting, options, exchange, sentMs, budgetMs, alive] {
        // The budget runs from the send and not from the start of the job, so time spent queued
        // behind another call counts. With 15000 ms allowed and 4000 ms spent behind a Restore,
        // the call gets 11000; an overspent budget gives 0 and not a negative timeout.
        const int timeout = juce::jmax (0, (int) (std::int32_t) (sentMs + (juce::uint32) budgetMs - juce::Time::getMillisecondCounter()));
        const auto result = exchange ? exchange (request, exiting.get(), timeout, options)
                                     : VasqWizard::call (request, exiting.get(), timeout, options);
        if (exiting->load())
            return;
        post ([this, result, n, alive] {
            if (alive.lock() != nullptr)
                handleReleaseResult (result, n);
        });
    });
}

// Takes a result through four gates in order: superseded results are dropped, busy leads to
// polling, a doubtful failure leads to a re-check of the host, and what remains is settled. The
// re-check comes back in with the same n, and reprobedGeneration makes that second pass settle.
void ReleaseHandshakeSession::handleReleaseResult (const CallResult& result, int n)
{
    if (n != generation || holdState == HoldState::shutDown)
        return;

    // Busy means the host will be able to answer later, so the gate stays pending and the waiters
    // keep waiting. The poll repeats the Release once the insert action has ended.
    if (holdState == HoldState::pending && isRefusal (result) && result.reply.error == Error::busy)
    {
        log ("Release -> busy (an insert action is running in Vasq) - waiting, asking again every " + juce::String (busyPollIntervalMs) + " ms");
        setBusy (true);
        scheduleBusyPoll (n);
        return;
    }
    setBusy (false);

    // These are failures that a host in the middle of quitting could also produce. If it turns out
    // to be gone there is nothing to release, and the flow may go on instead of showing an error.
    // insert_remove_failed is left out and settles at once.
    const bool worthRecheck = (isRefusal (result) && result.reply.error != Error::insert_remove_failed)
                              || result.outcome == CallOutcome::timed_out || result.outcome == CallOutcome::bad_reply
                              || result.outcome == CallOutcome::transport_error;
    if (holdState == HoldState::pending && reprobedGeneration != n && worthRecheck)
    {
        const auto what = isRefusal (result) ? "error=" + juce::String (VasqWizard::replyErrorName (result.reply.error)) + " " + result.reply.detail
                                             : juce::String (outcomeName (result.outcome)) + " " + result.detail;
        log ("Release -> " + what + " - re-checking whether Tessaly Desktop is still running");
        const int budgetLeft = (int) (std::int32_t) (releaseSentMs + (juce::uint32) releaseBudgetMs - juce::Time::getMillisecondCounter());
        // The re-check may not outlast the Release budget. After 14200 of 15000 ms it gets 800 ms
        // instead of the full 2000; after a timeout that used the whole budget it gets 0, which
        // still allows one probe.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, juce::jmin (reprobeWindowMs, budgetLeft));
        reprobeAfterNack (result, n, deadline);
        return;
    }

    const auto classification = classify (result);
    using Kind = Classification::Kind;
    if (classification.kind == Kind::nothing)
        return;

    // Kept because holdState changes below, while the record and the outcome depend on where the
    // gate stood when the result came in.
    const auto before = holdState;
    bool ok = false;
    if (classification.kind == Kind::success)
    {
        if (before == HoldState::pending)
            ok = true;
        // A success that finds the gate already failed still moves it to held, so that the flow
        // exit restores the hold, but ok stays false for that result.
        if (before == HoldState::pending || before == HoldState::failed)
            holdState = HoldState::held;
    }
    else if (classification.kind == Kind::absent)
    {
        if (before == HoldState::pending)
        {
            // With no host serving, nothing holds the devices, so the flow may proceed as after a
            // release.
            holdState = HoldState::notNeeded;
            ok = true;
        }
    }
    else if (before == HoldState::pending)
        holdState = HoldState::failed;

    juce::String detail;
    if (result.outcome == CallOutcome::replied && result.reply.ok)
        detail = " ok hold_id=" + result.reply.hold_id;
    else if (isRefusal (result))
        detail = " error=" + juce::String (VasqWizard::replyErrorName (result.reply.error)) + " " + result.reply.detail;
    else
        detail = " " + result.detail;
    log ("Release -> " + juce::String (outcomeName (result.outcome)) + detail + " -> gate " + gateStateName (holdState));

    const bool intoReleased = classification.kind == Kind::success && (before == HoldState::pending || before == HoldState::failed);
    if (intoReleased)
    {
        // Replaces the provisional record with one that names the hold and what was changed.
        // owedCopy is set after a successful write alone; without it the flow exit deletes
        // nothing, and whatever is on disk is left for the next start.
        heldHoldId = result.reply.hold_id;
        const auto changed = result.reply.changed.has_value() ? VasqWizard::holdChangesToVar (*result.reply.changed) : juce::var();
        const auto record = recordNow (heldHoldId, changed);
        if (writeOwedRestoreRecord (owedPath, record))
            owedCopy = record;
        else
            log ("could not write " + owedPath.getFullPathName());
    }
    else if (! classification.recordStays)
    {
        deleteOwedRestoreRecord (owedPath);
        owedCopy.reset();
    }

    Outcome outcome { ok, {}, {}, classification.answered, {} };
    // Message and reason are filled in for a failure that ended a pending gate; in other cases the
    // waiters get both empty.
    if (before == HoldState::pending && classification.kind == Kind::failure)
    {
        outcome.message = releaseFailedMessage;
        outcome.reason = classification.reason;
        if (result.outcome == CallOutcome::replied && result.reply.changed.has_value())
            outcome.mode = result.reply.changed->mode;
    }

    // The list is emptied before the calls, so a callback that starts a new entry can add waiters
    // without disturbing this loop, and none is called twice. Gate and record are already settled
    // by now, which lets a callback read them.
    auto callbacks = std::exchange (waitingCallbacks, {});
    for (auto& callback : callbacks)
        if (callback)
            callback (outcome);
}

// One round is a timer, a Status on the pool and a posted answer. The token, n and the pending
// gate are checked after the timer and again after the call, since a flow exit can fall into
// either gap. Rounds go on for as long as the host reports busy.
void ReleaseHandshakeSession::scheduleBusyPoll (int n)
{
    const std::weak_ptr<int> alive = aliveToken;
    juce::Timer::callAfterDelay (busyPollIntervalMs, [this, alive, n] {
        if (alive.lock() == nullptr || n != generation || holdState != HoldState::pending || pool == nullptr)
            return;
        const auto request = makeRequest (WizardRequest::Op::status);
        const auto exiting = exitingFlag;
        const auto options = currentCallOptions();
        const auto exchange = caller;
        pool->addJob ([this, request, n, exiting, options, exchange, alive] {
            const auto result = exchange ? exchange (request, exiting.get(), VasqWizard::fullCallBudgetMs, options)
                                         : VasqWizard::call (request, exiting.get(), VasqWizard::fullCallBudgetMs, options);
            if (exiting->load())
                return;
            post ([this, result, n, alive] {
                if (alive.lock() == nullptr || n != generation || holdState != HoldState::pending)
                    return;
                // Only a clear busy earns another round. A failed or refused Status ends the wait
                // too, because the next Release will show what state the host is in.
                if (result.outcome == CallOutcome::replied && result.reply.ok && result.reply.insert_busy)
                {
                    scheduleBusyPoll (n);
                    return;
                }
                log ("Vasq no longer reports busy (or does not say) - sending Release again");
                // This begins a new attempt with a full budget, so minutes spent waiting on busy
                // cost the Release nothing. The busy flag stays set until that attempt brings
                // something other than busy.
                sendRelease();
            });
        });
    });
}

// Probes on the message thread every reprobeIntervalMs and once more at the deadline, carrying the
// original result along. With 800 ms left the probes fall at about 500 and 800 ms, since the
// second delay is cut to the remaining 300.
void ReleaseHandshakeSession::reprobeAfterNack (const CallResult& result, int n, juce::uint32 deadline)
{
    const int delay = juce::jmax (0, juce::jmin (reprobeIntervalMs, msUntil (deadline)));
    const std::weak_ptr<int> alive = aliveToken;
    juce::Timer::callAfterDelay (delay, [this, alive, result, n, deadline] {
        if (alive.lock() == nullptr || n != generation || holdState != HoldState::pending)
            return;
        const auto presence = probeDesktopHost();
        if (presence == HostPresence::notRunning)
        {
            // Built to look like a host that was not serving, so the handler settles the gate as
            // notNeeded. That outcome is not one it re-checks, so this cannot start another round.
            CallResult quit;
            quit.outcome = CallOutcome::not_serving;
            quit.detail = "Tessaly Desktop quit after refusing";
            handleReleaseResult (quit, n);
            return;
        }
        if (msUntil (deadline) > 0)
        {
            reprobeAfterNack (result, n, deadline);
            return;
        }
        // Must be set before the handler is entered again, or it would see the same doubtful
        // result and start a new re-check without end.
        reprobedGeneration = n;
        handleReleaseResult (result, n);
    });
}

// The gate is reset at once so that a new flow can begin, while the Restore and the release of the
// lease follow through the pool. A shut-down session is left as it is.
void ReleaseHandshakeSession::releaseForFlowExit()
{
    if (holdState == HoldState::shutDown)
        return;
    const auto previous = holdState;
    const auto holdId = previous == HoldState::held ? heldHoldId : juce::String();
    holdState = HoldState::idle;
    heldHoldId.clear();
    busy = false; // without telling onBusyChanged: the flow is left
    // Makes a Release still in flight, and any poll or re-check belonging to it, count as
    // superseded.
    ++generation;
    waitingCallbacks.clear();
    // The job gets this flow's own copy to compare with the file, so a record written by a flow
    // entered meanwhile is not deleted along with it.
    auto copy = std::exchange (owedCopy, std::nullopt);

    restoreHoldId = holdId;
    const int seq = ++restoreSeq;
    log ("flow exit: " + (holdId.isNotEmpty() ? "Restore(" + holdId + ") queued" : juce::String ("nothing held to restore"))
         + (previous == HoldState::pending ? " (a Release still in flight is superseded; Vasq ends it when the lease goes)" : ""));
    if (pool == nullptr)
        return;

    const auto exiting = exitingFlag;
    const auto options = currentCallOptions();
    const auto exchange = caller;
    const auto file = owedPath;
    const std::weak_ptr<int> alive = aliveToken;
    // Queued even when no hold was held. On the single pool thread it then runs after a Release
    // still in flight, so the lease is not released before that call has ended.
    pool->addJob ([this, holdId, copy, seq, exiting, options, exchange, file, alive] {
        auto outcome = CallOutcome::not_serving;
        if (holdId.isNotEmpty())
        {
            auto request = makeRequest (WizardRequest::Op::restore);
            request.wizard_pid = ownPid();
            request.hold_id = holdId;
            const auto result = exchange ? exchange (request, exiting.get(), flowExitRestoreBudgetMs, options)
                                         : VasqWizard::call (request, exiting.get(), flowExitRestoreBudgetMs, options);
            outcome = result.outcome;
            // A refusal counts as an answer here as well and settles the debt. After any other
            // outcome the record is left for the next start to ask about.
            if ((outcome == CallOutcome::replied || outcome == CallOutcome::not_serving) && copy.has_value())
                deleteOwedIfOurs (file, *copy);
        }
        if (exiting->load())
            return;
        post ([this, alive, holdId, seq, outcome] {
            if (alive.lock() == nullptr || holdState == HoldState::shutDown)
                return;
            if (holdId.isNotEmpty())
                log (juce::String ("flow exit Restore -> ") + outcomeName (outcome)
                     + (outcome == CallOutcome::replied || outcome == CallOutcome::not_serving ? " - owed record deleted"
                                                                                      : " - owed record kept for the next start"));
            // When two exits are queued, say 4 and 5, the answer to 4 finds restoreSeq at 5 and
            // leaves restoreHoldId and the lease to the later one.
            if (seq != restoreSeq)
                return;
            restoreHoldId.clear();
            // A flow entered in the meantime has moved the gate off idle and still needs the
            // lease.
            if (holdState == HoldState::idle && lease.isHeld())
            {
                lease.release();
                log ("lease released (flow exit)");
            }
        });
    });
}

// Reads and judges the file on the message thread, then leaves the exchange to a job that captures
// no this and no token. The job therefore works from its copies alone, whatever happens to the
// session's members.
void ReleaseHandshakeSession::startRecovery (std::int64_t nowEpochMs)
{
    const auto file = owedPath;
    if (! file.existsAsFile())
        return;
    const auto record = readOwedRestoreRecord (file);
    if (! record.has_value())
    {
        log ("owed record unreadable - deleted");
        deleteOwedRestoreRecord (file);
        return;
    }
    if (! owedRecordIsRecent (*record, nowEpochMs))
    {
        log ("owed record older than " + juce::String (OwedRestoreRecord::maxAgeDays) + " days - deleted");
        deleteOwedRestoreRecord (file);
        return;
    }
    log ("owed record found (hold_id=" + record->holdId + ", wizard_pid=" + juce::String ((juce::int64) record->wizardPid)
         + ") - asking Vasq for its hold");
    if (pool == nullptr)
        return;

    const auto exiting = exitingFlag;
    const auto options = currentCallOptions();
    const auto exchange = caller;
    const auto sink = logSink;
    pool->addJob ([file, exiting, options, exchange, sink, found = *record] {
        // Lines go to the message thread through the captured sink, and are dropped once exiting.
        const auto relay = [&sink, &exiting] (const juce::String& line) {
            if (! sink || exiting->load())
                return;
            post ([sink, line] { sink (linePrefix + line); });
        };
        const auto exchangeWith = [&] (const WizardRequest& request, int timeoutMs) {
            return exchange ? exchange (request, exiting.get(), timeoutMs, options) : VasqWizard::call (request, exiting.get(), timeoutMs, options);
        };
        // Compares before deleting because a flow of this run may already have put its own record
        // in the same file while the job was waiting or calling.
        const auto cleanup = [&] {
            return deleteOwedIfOurs (file, found) ? juce::String (" - owed record deleted")
                                                  : juce::String (" - the owed file now holds this run's record: left alone");
        };
        // One deadline covers both calls: a Status that takes 5000 ms leaves 12000 of the 17000
        // for the Restore.
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) flowExitRestoreBudgetMs;

        const auto status = exchangeWith (makeRequest (WizardRequest::Op::status), juce::jmax (0, msUntil (deadline)));
        if (status.outcome == CallOutcome::not_serving)
        {
            relay ("Status -> not_serving (not held)" + cleanup());
            return;
        }
        // Without a usable answer the hold may still be in force, so the record is kept and the
        // next start asks again.
        if (status.outcome != CallOutcome::replied || ! status.reply.ok)
        {
            relay ("Status -> " + juce::String (outcomeName (status.outcome)) + " " + status.detail + " - owed record kept");
            return;
        }
        if (! status.reply.held)
        {
            relay ("Status -> replied (not held)" + cleanup());
            return;
        }
        if (status.reply.wizard_pid != 0 && status.reply.wizard_pid != ownPid())
            relay ("Vasq is held for wizard pid " + juce::String ((juce::int64) status.reply.wizard_pid) + " (a previous run) - restoring");

        auto request = makeRequest (WizardRequest::Op::restore);
        request.wizard_pid = ownPid();
        // Taken from the Status and not from the record, whose hold_id is empty when the earlier
        // run ended before its Release was answered.
        request.hold_id = status.reply.hold_id;
        const auto restore = exchangeWith (request, juce::jmax (0, msUntil (deadline)));
        if (restore.outcome != CallOutcome::replied && restore.outcome != CallOutcome::not_serving)
        {
            relay ("Restore -> " + juce::String (outcomeName (restore.outcome)) + " " + restore.detail + " - owed record kept");
            return;
        }
        juce::String tail;
        if (restore.outcome == CallOutcome::replied)
            tail = restore.reply.ok ? juce::String (" restarted=") + (restore.reply.restarted ? "true" : "false")
                                    : " error=" + juce::String (VasqWizard::replyErrorName (restore.reply.error));
        // cleanup runs while the line is being built, so the record is deleted even when relay
        // then drops the line because of an exit.
        relay ("Restore -> " + juce::String (outcomeName (restore.outcome)) + tail + cleanup());
    });
}
} // namespace RezovErizo::Wizard
