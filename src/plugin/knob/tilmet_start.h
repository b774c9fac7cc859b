#pragma once

#include "plugin/knob/tilmet_launch_ledger.h"
#include "plugin/knob/tilmet_launcher.h"
#include "platform/host_sandbox.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

namespace RezovErizo
{
class KnobClient;
}

namespace RezovErizo::KnobPlugin
{
/** What one step of the start decision reads, filled afresh for every step. */
struct TilmetStartInputs
{
    std::int64_t now = 0;
    /** The knob client's status (KnobClient::Status); 0 without a client. */
    std::uint8_t status = 0;
    /** The last connect failed because Tilmet is not running. */
    bool tilmetNotRunning = false;
    std::uint32_t connects = 0;
    std::uint32_t channelDowns = 0;
    /** How long the last channel stayed up. */
    std::int64_t lastUpMs = 0;
    /** The page shows its knob panel in an open editor. */
    bool panelShown = false;
    std::uint32_t editorSerial = 0;
    /** 0 none, 1 sandboxed, 2 Flatpak, 4 root: why this host may never start Tilmet. */
    std::uint8_t blockReason = 0;
};

/** One instance's view of the launch attempts; see TilmetStart. */
struct TilmetStartState
{
    enum Phase : std::uint8_t { idle = 0, launching = 1, connected = 2, failed = 3, refused = 4 };
    /** With failed. */
    enum Detail : std::uint8_t { noDetail = 0, tooLate = 1, launcherFailed = 2, stoppedSoon = 3 };
    /** With refused. */
    enum Reason : std::uint8_t { noReason = 0, sandboxed = 1, flatpak = 2, notInstalled = 3, administrator = 4 };

    static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::min();

    explicit TilmetStartState (TilmetLaunchLedger& sharedLedger) noexcept : ledger (sharedLedger) {}

    TilmetLaunchLedger& ledger;
    std::uint8_t phase = idle;
    std::uint8_t detail = noDetail;
    std::uint8_t reason = noReason;
    std::uint32_t attempt = 0;
    std::int64_t deadline = 0;
    std::int64_t lastLaunch = never;
    std::uint32_t connectsSeen = 0;
    std::int64_t connectsAtLaunch = -1;
    bool upAfterLaunch = false;
    bool startRequested = false;
    bool panelWasShown = false;
    std::uint32_t lastEditorSerial = 0;
};

struct HelperStartAction
{
    bool launch = false;
    bool retryNow = false;
    /** The phase, detail or reason changed. */
    bool changed = false;
    std::uint32_t attempt = 0;
};

/** Why a host with these user ids and this confinement may never start Tilmet. */
std::uint8_t tilmetBlockReason (uid_t effectiveUser, Platform::HostSandbox sandbox) noexcept;

/** One step of the decision: updates the state and says what to do. */
HelperStartAction nextHelperStartAction (TilmetStartState& state, const TilmetStartInputs& inputs);

/** Joins another instance's running attempt; true when it joined. */
bool adoptRunningLaunch (TilmetStartState& state, std::int64_t now, std::uint32_t connects);
/** Begins an attempt of this instance and fills the action's launch and attempt. */
void beginLaunchAttempt (TilmetStartState& state, std::int64_t now, std::uint32_t connects, HelperStartAction& action);

/** Feeds a launcher result for an attempt back into the ledger and the state; the action
    is empty for an attempt this instance no longer follows. */
HelperStartAction applyTilmetStartResult (TilmetStartState& state, std::uint32_t attempt, const TilmetLauncher::Result& result);

/** Starts Tilmet for one instance when it is needed and allowed: steps the decision,
    carries out its actions and takes the launcher's results back.

    Message thread only (steps, actions and results); the launcher's completion runs on
    the launch thread and only posts to the message thread, where it is dropped once this
    object is gone. Destruction ends a running launch: launchctl is killed at once and
    the thread is waited for until it ends. */
class TilmetStart
{
public:
    /** The instance as the decision reads and drives it. Message thread. */
    class Host
    {
    public:
        virtual ~Host() = default;
        /** status, tilmetNotRunning, connects, channelDowns, lastUpMs, panelShown and
            editorSerial as they are now (now and blockReason are filled by the caller). */
        virtual TilmetStartInputs knobLink() = 0;
        /** Ends the knob client's reconnect wait, when it runs and is not up. */
        virtual void retryKnobNow() = 0;
        /** Keeps the knob tick stepping. */
        virtual void wakeKnobTimer() = 0;
        /** The state the page shows changed after a launch result. */
        virtual void startStateChanged() = 0;
    };

    /** Runs one attempt at a time; the completion may run on any thread. */
    class Launcher
    {
    public:
        using Completion = TilmetLauncher::AsyncLaunch::Callback;
        virtual ~Launcher() = default;
        /** false when the attempt could not start (an earlier one still runs). */
        virtual bool startLaunch (Completion onResult) = 0;
    };

    /** The real launcher: one AsyncLaunch made on the first attempt, with the default
        config. */
    static std::unique_ptr<Launcher> asyncLauncher();

    static constexpr const char* kStillRunningMessage = "the previous launch is still running";
    static constexpr std::int64_t kUserRetryMs = 5000;

    /** blockReason: worked out once for the instance (tilmetBlockReason). */
    TilmetStart (Host& host, std::uint8_t blockReason, std::unique_ptr<Launcher> launcher = asyncLauncher(),
                 TilmetLaunchLedger& ledger = TilmetLaunchLedger::processWide());
    ~TilmetStart();

    /** The block reason of this process: its effective user and its confinement. */
    static std::uint8_t processBlockReason();

    /** One step at time now, with its action carried out; true when the state changed. */
    bool step (std::int64_t now);
    /** The user asked for a start (the page's button): when the host may start Tilmet,
        it is not reachable, no attempt runs or was refused, and the last attempt of this
        instance is kUserRetryMs ago or more, joins another instance's running attempt or
        begins one and carries it out. True when the state changed. */
    bool userStart (std::int64_t now);
    /** Carries out an action; returns its changed flag. */

    bool runTilmetAction (const HelperStartAction& action);
    /** A launcher result for an attempt. */
    void reportTilmetStartResult (std::uint32_t attempt, const TilmetLauncher::Result& result);
    /** Ends a running launch (launchctl is killed at once) and starts no more; results
        still on their way are dropped. */
    void stop();

    const TilmetStartState& state() const noexcept { return startState; }

private:
    Host& host;
    const std::uint8_t blockReason;
    TilmetStartState startState;
    std::shared_ptr<TilmetStart*> self; // the completion's weak reference to this object
    std::unique_ptr<Launcher> launcher; // null once stopped
};
/** The instance's knob client and panel as its start decision reads them: the client
    (none until it is made), whether the page shows the knob panel in an open editor and
    the count of editors made. Message thread; the client's counters are read without
    its locks (single words, a step tolerates one a step late). */
class TilmetStartLink final : public TilmetStart::Host
{
public:
    KnobClient* client = nullptr;
    bool panelShown = false;
    std::uint32_t editorSerial = 0;
    std::function<void()> onWakeKnobTimer;
    std::function<void()> onStateChanged;

    TilmetStartInputs knobLink() override;
    void retryKnobNow() override;
    void wakeKnobTimer() override;
    void startStateChanged() override;
};
} // namespace RezovErizo::KnobPlugin
