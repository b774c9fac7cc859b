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
    uses it at start-up and exit: the owed-record recovery, the exit restore, the worker
    pool and the lease. The desktop host's channel itself is a caller that tests replace;
    the process's own caller answers "not_serving" (no desktop host to ask).

    Threads: the state, the hold ids' writers, the pool slots and the lease belong to
    the message thread. The owed hold id, the caller and the log function are guarded
    by the session's mutex and may be read from any thread (the recovery job runs on
    the worker pool). */
class VasqHandshakeStandIn final : public VasqHandshakeSession
{
public:
    enum class State
    {
        idle,
        asking,   // a Release request is outstanding
        released, // the wizard holds the desktop host's devices
        absent,
        refused,
        exiting,
    };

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

    /** Sends one restore request and waits for its outcome for at most timeoutMs;
        cancel (may be null) asks it to give up early. Called on any thread. */
    using Caller = std::function<Outcome (const RestoreRequest&, int timeoutMs, std::atomic<bool>* cancel)>;

    static constexpr int defaultShutdownBoundMs = 3000;
    static constexpr const char* linePrefix = "Vasq handshake: ";

    /** The process's session, made on the first call. */
    static VasqHandshakeStandIn& instance();

    VasqHandshakeStandIn();
    ~VasqHandshakeStandIn() override;

    /** The state's number, in the order of State. */
    int holdState() const override { return static_cast<int> (state); }

    /** The outcome's name; a value outside the list is "transport_error". */
    static const char* outcomeName (int outcome) noexcept;

    /** "w", this process's id, "-" and a counter in hex. Any thread. */
    juce::String nextRequestId();

    /** Replaces the caller; an empty one restores the process's own. */
    void setCaller (Caller caller);
    Outcome call (const RestoreRequest& request, int timeoutMs, std::atomic<bool>* cancel);

    /** The log function gets each line with linePrefix in front; empty: nothing. */
    void setLogFunction (std::function<void (const juce::String&)> function);
    void log (const juce::String& text);

    /** Queues the recovery of an earlier run's hold on the worker pool (dropped when
        there is no pool): one restore request for it; "replied" or "not_serving"
        deletes the record, any other outcome keeps it and leaves its hold owed. */
    void startRecovery (const OwedRestoreRecord& record);

    juce::String owedHoldId() const;
    void setOwedHoldId (const juce::String& holdId);

    State state = State::idle;
    juce::String currentHoldId;
    int shutdownBoundMs = defaultShutdownBoundMs;
    juce::File owedRecordFile;
    std::shared_ptr<std::atomic<bool>> cancelFlag = std::make_shared<std::atomic<bool>> (false);
    std::unique_ptr<juce::ThreadPool> pool;
    std::unique_ptr<juce::ThreadPool> parkedPool; // a pool whose jobs outlived the shutdown bound
    int leaseFd = -1;                              // the lease lock file, open while the lease is held

private:
    mutable std::mutex mutex;
    juce::String owedHold;
    Caller caller;
    std::function<void (const juce::String&)> logFunction;
    std::atomic<std::uint32_t> requestCounter { 0 };
};
} // namespace RezovErizo::Wizard
