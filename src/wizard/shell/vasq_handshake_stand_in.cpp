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

VasqHandshakeStandIn::ReleaseAnswer releaseNotServing()
{
    return {};
}
} // namespace

VasqHandshakeStandIn& VasqHandshakeStandIn::instance()
{
    // Never destroyed: the pool's jobs and the parked pool may outlive every owner.
    static auto* session = new VasqHandshakeStandIn();
    return *session;
}

VasqHandshakeStandIn::VasqHandshakeStandIn()
    : owedRecordFile (owedRestoreRecordFile()),
      pool (std::make_unique<juce::ThreadPool> (juce::ThreadPoolOptions {}.withThreadName ("Vasq").withNumberOfThreads (1))),
      caller (answerNotServing),
      releaseAnswerer (releaseNotServing)
{
}

VasqHandshakeStandIn::~VasqHandshakeStandIn()
{
    *alive = false;
    if (pool != nullptr)
        pool->removeAllJobs (true, 5000);
}

const char* VasqHandshakeStandIn::outcomeName (int outcome) noexcept
{
    static constexpr const char* names[] = { "replied",          "not_serving", "connect_failed",  "timed_out",
                                             "untrusted_server", "bad_reply",   "transport_error", "cancelled" };
    return outcome >= 0 && outcome < 8 ? names[outcome] : "transport_error";
}

juce::String VasqHandshakeStandIn::nextRequestId()
{
    return "w" + juce::String ((juce::int64) ::getpid()) + "-" + juce::String::toHexString ((int) ++requestCounter);
}

void VasqHandshakeStandIn::setCaller (Caller newCaller)
{
    const std::lock_guard<std::mutex> lock (mutex);
    caller = newCaller ? std::move (newCaller) : Caller (answerNotServing);
}

VasqHandshakeStandIn::Outcome VasqHandshakeStandIn::call (const RestoreRequest& request, int timeoutMs,
                                                          std::atomic<bool>* cancel)
{
    Caller current;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        current = caller;
    }
    return current (request, timeoutMs, cancel);
}

void VasqHandshakeStandIn::setReleaseAnswerer (ReleaseAnswerer answerer)
{
    const std::lock_guard<std::mutex> lock (mutex);
    releaseAnswerer = answerer ? std::move (answerer) : ReleaseAnswerer (releaseNotServing);
}

void VasqHandshakeStandIn::sendRelease()
{
    holdState = HoldState::pending;
    ReleaseAnswerer answerer;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        answerer = releaseAnswerer;
    }
    const auto settle = [this, token = std::weak_ptr<bool> (alive), generation = releaseGeneration] (const ReleaseAnswer& answer) {
        const auto living = token.lock();
        if (living == nullptr || ! *living || generation != releaseGeneration)
            return; // gone, or the flow was left since it was asked
        if (answer.state == HoldState::held && answer.holdId.isNotEmpty())
        {
            currentHoldId = answer.holdId;
            OwedRestoreRecord record;
            record.holdId = answer.holdId;
            record.wizardPid = (std::int64_t) ::getpid();
            record.wizardStartEpochMs = startEpochMs;
            record.writtenEpochMs = juce::Time::currentTimeMillis();
            if (owedRecordFile.getFullPathName().isNotEmpty() && ! writeOwedRestoreRecord (owedRecordFile, record))
                log ("owed record NOT written (" + owedRecordFile.getFullPathName() + ")");
        }
        settleRelease (answer.state, answer.outcome);
    };
    if (pool == nullptr)
    {
        settle (ReleaseAnswer { HoldState::failed, { false, {}, "shutting_down", false, {} }, {} });
        return;
    }
    pool->addJob ([answerer, settle] {
        const auto answer = answerer();
        juce::MessageManager::callAsync ([settle, answer] { settle (answer); });
    });
}

void VasqHandshakeStandIn::releaseForFlowExit()
{
    if (holdState == HoldState::shutDown)
        return;
    const auto holdId = holdState == HoldState::held ? currentHoldId : juce::String();
    const auto previous = holdState;
    holdState = HoldState::idle;
    currentHoldId.clear();
    busy = false;
    ++releaseGeneration;
    waitingCallbacks.clear();
    const int seq = ++restoreSeq;
    log ("flow exit: " + (holdId.isNotEmpty() ? "Restore(" + holdId + ") queued" : juce::String ("nothing held to restore"))
         + (previous == HoldState::pending ? " (a Release still in flight is superseded; Vasq ends it when the lease goes)" : ""));
    if (pool == nullptr)
        return;

    const auto settle = [this, token = std::weak_ptr<bool> (alive), seq, holdId] (Outcome outcome) {
        const auto living = token.lock();
        if (living == nullptr || ! *living || holdState == HoldState::shutDown)
            return;
        const bool settled = outcome == Outcome::replied || outcome == Outcome::notServing;
        if (holdId.isNotEmpty())
            log (juce::String ("flow exit Restore -> ") + outcomeName ((int) outcome)
                 + (settled ? " - owed record deleted" : " - owed record kept for the next start"));
        if (seq == restoreSeq && holdState == HoldState::idle && lease.isHeld())
        {
            lease.release();
            log ("lease released (flow exit)");
        }
    };
    const auto file = owedRecordFile;
    const auto cancel = cancelFlag;
    pool->addJob ([this, holdId, file, cancel, settle] {
        auto outcome = Outcome::notServing;
        if (holdId.isNotEmpty())
        {
            const RestoreRequest request { nextRequestId(), holdId, (std::int64_t) ::getpid() };
            outcome = call (request, flowExitRestoreTimeoutMs, cancel.get());
            if (outcome == Outcome::replied || outcome == Outcome::notServing)
            {
                deleteOwedRestoreRecord (file);
                setOwedHoldId ({});
            }
        }
        if (! cancel->load())
            juce::MessageManager::callAsync ([settle, outcome] { settle (outcome); });
    });
}

void VasqHandshakeStandIn::setLogFunction (std::function<void (const juce::String&)> function)
{
    const std::lock_guard<std::mutex> lock (mutex);
    logFunction = std::move (function);
}

void VasqHandshakeStandIn::log (const juce::String& text)
{
    const std::lock_guard<std::mutex> lock (mutex);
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

    setOwedHoldId (record.holdId);
    const auto file = owedRecordFile;
    const auto cancel = cancelFlag;
    const int timeoutMs = shutdownBoundMs;
    pool->addJob ([this, record, file, cancel, timeoutMs] {
        const RestoreRequest request { nextRequestId(), record.holdId, record.wizardPid };
        const auto outcome = call (request, timeoutMs, cancel.get());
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
