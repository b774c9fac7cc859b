#pragma once

#include "wizard/shell/owed_restore_record.h"
#include "wizard/shell/wizard_neighbours.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace RezovErizo::Wizard
{
/** The process-wide release handshake with the desktop host, as far as the application
    uses it at start-up, at the measurement flow's hold and at exit: the owed-record
    recovery, the release request, the exit restore, the worker pool and the lease. The
    desktop host's channel itself is a caller (restores) and a release answerer that tests
    replace; the process's own answer "not_serving" (no desktop host to ask), and its
    presence probe answers absent.

    Threads: the hold state, the waiting callbacks, the hold ids' writers, the pool slots
    and the lease belong to the message thread; the release answerer runs on the pool. The owed hold id, the caller and the log function are guarded
    by the session's mutex and may be read from any thread (the recovery job runs on
    the worker pool). */
class VasqHandshakeStandIn final : public VasqHandshakeSession
{
public:
    using State = HoldState;

    /** The outcomes of one request to the desktop host, in this order. */
    enum class Outcome
    {
        replied,
        notServing,
        connectFailed,
        timedOut,
        untrustedServer,
        badReply,
        transportError,
        cancelled,
    };

    struct RestoreRequest
    {
        juce::String id;
        juce::String holdId;
        std::int64_t wizardPid = 0;
    };

    /** What the desktop host answered a release request: the state it settles the hold in
        (held, notNeeded or failed), the outcome the waiting callbacks get, and the hold's id
        when one was taken. */
    struct ReleaseAnswer
    {
        HoldState state = HoldState::notNeeded;
        VasqHandshakeSession::Outcome outcome { true, {}, {}, false, {} };
        juce::String holdId;
    };
    /** Asks for a release and waits for the answer. Called on the session's pool. */
    using ReleaseAnswerer = std::function<ReleaseAnswer()>;

    /** Sends one restore request and waits for its outcome for at most timeoutMs;
        cancel (may be null) asks it to give up early. Called on any thread. */
    using Caller = std::function<Outcome (const RestoreRequest&, int timeoutMs, std::atomic<bool>* cancel)>;

    static constexpr int defaultShutdownBoundMs = 3000;
    static constexpr int flowExitRestoreTimeoutMs = 17000;
    static constexpr const char* linePrefix = "Vasq handshake: ";

    /** The process's session, made on the first call. */
    static VasqHandshakeStandIn& instance();

    VasqHandshakeStandIn();
    ~VasqHandshakeStandIn() override;

    /** The state's number, in the order of State. */

    /** The outcome's name; a value outside the list is "transport_error". */
    static const char* outcomeName (int outcome) noexcept;

    /** "w", this process's id, "-" and a counter in hex. Any thread. */
    juce::String nextRequestId();

    /** Replaces the caller; an empty one restores the process's own. */
    void setCaller (Caller caller);
    Outcome call (const RestoreRequest& request, int timeoutMs, std::atomic<bool>* cancel);

    /** Replaces the release answerer; an empty one restores the process's own. */
    void setReleaseAnswerer (ReleaseAnswerer answerer);

    /** Asks the answerer on the pool; the answer settles the hold on the message thread. A held
        answer writes the owed-restore record first, so a crash leaves the hold owed. */
    void sendRelease() override;

    /** Gives the flow's hold back: the gate goes idle at once (a Release still in flight is
        dropped, its waiters destroyed uncalled), the Restore of the held hold runs on the pool, and
        once it settled with the gate still idle the lease is released. */
    void releaseForFlowExit() override;

    /** The log function gets each line with linePrefix in front; empty: nothing. */
    void setLogFunction (std::function<void (const juce::String&)> function);
    void log (const juce::String& text) override;

    /** Queues the recovery of an earlier run's hold on the worker pool (dropped when
        there is no pool): one restore request for it; "replied" or "not_serving"
        deletes the record, any other outcome keeps it and leaves its hold owed. */
    void startRecovery (const OwedRestoreRecord& record);

    juce::String owedHoldId() const;
    void setOwedHoldId (const juce::String& holdId);

    std::int64_t startEpochMs = juce::Time::currentTimeMillis(); // this run's start, for the owed record
    juce::String currentHoldId;
    int shutdownBoundMs = defaultShutdownBoundMs;
    juce::File owedRecordFile;
    std::shared_ptr<std::atomic<bool>> cancelFlag = std::make_shared<std::atomic<bool>> (false);
    std::unique_ptr<juce::ThreadPool> pool;
    std::unique_ptr<juce::ThreadPool> parkedPool; // a pool whose jobs outlived the shutdown bound

private:
    mutable std::mutex mutex;
    juce::String owedHold;
    Caller caller;
    ReleaseAnswerer releaseAnswerer;
    int releaseGeneration = 0; // raised by each flow exit: a Release answered later is dropped (message thread)
    int restoreSeq = 0;        // raised by each flow exit: only the latest one's settlement gives the lease back
    std::shared_ptr<bool> alive = std::make_shared<bool> (true); // cleared by the destructor (message thread)
    std::function<void (const juce::String&)> logFunction;
    std::atomic<std::uint32_t> requestCounter { 0 };
};
} // namespace RezovErizo::Wizard
