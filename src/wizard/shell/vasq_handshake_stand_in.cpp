/*
 * Carries restore requests to the desktop host through a replaceable caller, and recovers a hold
 * that an earlier run left owed. startRecovery marks the hold as owed and queues a job; the job
 * sends one request through call and, depending on the outcome, clears the debt or keeps it. The
 * mutex guards the caller, the log function and the owed hold id, since the pool's thread and the
 * message thread both use them.
 */
#include "wizard/shell/vasq_handshake_stand_in.h"

#include <unistd.h>

namespace RezovErizo::Wizard
{
namespace
{
VasqHandshakeStandIn::Outcome answerNotServing (const VasqHandshakeStandIn::RestoreRequest&, int, std::atomic<bool>*)
{
    return VasqHandshakeStandIn::Outcome::notServing;
}
} // namespace

int desktopHostPresence()
{
    // Without the probe of the desktop host's live lock nothing can be told; callers treat
    // that as a host that may be there, which keeps a refused hold reported as failed.
    return 2;
}

VasqHandshakeStandIn& VasqHandshakeStandIn::instance()
{
    // Never destroyed: the pool's jobs and the parked pool may outlive every owner.
    static auto* session = new VasqHandshakeStandIn();
    return *session;
}

// One pool thread, so queued jobs run one after another in the order they were added.
VasqHandshakeStandIn::VasqHandshakeStandIn()
    : owedRecordFile (owedRestoreRecordFile()),
      pool (std::make_unique<juce::ThreadPool> (juce::ThreadPoolOptions {}.withThreadName ("Vasq").withNumberOfThreads (1))),
      caller (answerNotServing)
{
}

VasqHandshakeStandIn::~VasqHandshakeStandIn()
{
    // Asks running jobs to stop and waits up to 5000 ms for them, because they use this object.
    if (pool != nullptr)
        pool->removeAllJobs (true, 5000);
}

const char* VasqHandshakeStandIn::outcomeName (int outcome) noexcept
{
    // The order must match the Outcome enum: 1 gives "not_serving", while -1 or 8 falls back to
    // "transport_error".
    static constexpr const char* names[] = { "replied",          "not_serving", "connect_failed",  "timed_out",
                                             "untrusted_server", "bad_reply",   "transport_error", "cancelled" };
    return outcome >= 0 && outcome < 8 ? names[outcome] : "transport_error";
}

juce::String VasqHandshakeStandIn::nextRequestId()
{
    // Process 4242 gets "w4242-1" first and "w4242-a" as its tenth id. The atomic increment keeps
    // ids apart when threads ask at once.
    return "w" + juce::String ((juce::int64) ::getpid()) + "-" + juce::String::toHexString ((int) ++requestCounter);
}

void VasqHandshakeStandIn::setCaller (Caller newCaller)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // The member is never left empty, so call can invoke it unchecked.
    caller = newCaller ? std::move (newCaller) : Caller (answerNotServing);
}

VasqHandshakeStandIn::Outcome VasqHandshakeStandIn::call (const RestoreRequest& request, int timeoutMs,
                                                          std::atomic<bool>* cancel)
{
    // Copied under the lock but run outside it: a request may block for its whole timeout, and log
    // or owedHoldId must not wait that long.
    Caller current;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        current = caller;
    }
    return current (request, timeoutMs, cancel);
}

void VasqHandshakeStandIn::setLogFunction (std::function<void (const juce::String&)> function)
{
    const std::lock_guard<std::mutex> lock (mutex);
    logFunction = std::move (function);
}

void VasqHandshakeStandIn::log (const juce::String& text)
{
    const std::lock_guard<std::mutex> lock (mutex);
    // Runs with the mutex held, so the log function must not call back into the session's locking
    // methods.
    if (logFunction)
        logFunction (linePrefix + text);
}

juce::String VasqHandshakeStandIn::owedHoldId() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return owedHold;
}

void VasqHandshakeStandIn::setOwedHoldId (const juce::String& holdId)
{
    const std::lock_guard<std::mutex> lock (mutex);
    owedHold = holdId;
}

void VasqHandshakeStandIn::startRecovery (const OwedRestoreRecord& record)
{
    if (pool == nullptr)
        return;

    // Set before the job is queued, so the hold already reads as owed while the request waits its
    // turn.
    setOwedHoldId (record.holdId);
    const auto file = owedRecordFile;
    // The job shares ownership of the flag, and works with the file and timeout as they were at
    // queueing.
    const auto cancel = cancelFlag;
    const int timeoutMs = shutdownBoundMs;
    pool->addJob ([this, record, file, cancel, timeoutMs] {
        const RestoreRequest request { nextRequestId(), record.holdId, record.wizardPid };
        const auto outcome = call (request, timeoutMs, cancel.get());
        // A host that is not serving settles the debt as a reply does. After a timeout, for
        // instance, both the record and the owed id stay.
        const bool settled = outcome == Outcome::replied || outcome == Outcome::notServing;
        log (juce::String ("startup Restore -> ") + outcomeName ((int) outcome)
             + (settled ? " - owed record deleted" : " - owed record kept for the next start"));
        if (settled)
        {
            deleteOwedRestoreRecord (file);
            setOwedHoldId ({});
        }
    });
}
} // namespace RezovErizo::Wizard
