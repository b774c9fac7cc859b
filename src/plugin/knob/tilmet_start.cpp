#include "plugin/knob/tilmet_start.h"

#include "plugin/knob/knob_client.h"

#include <juce_events/juce_events.h>

#include <utility>

#include <unistd.h>

namespace RezovErizo::KnobPlugin
{
namespace
{
using State = TilmetStartState;

/** A launcher's failure code as the refusal or failure it means. */
void moveToFailure (State& state, std::uint8_t code)
{
    switch (code)
    {
        case TilmetLauncher::kNotInstalled: state.phase = State::refused; state.reason = State::notInstalled; break;
        case TilmetLauncher::kNotAllowed: state.phase = State::refused; state.reason = State::sandboxed; break;
        case TilmetLauncher::kFlatpak: state.phase = State::refused; state.reason = State::flatpak; break;
        case TilmetLauncher::kElevated: state.phase = State::refused; state.reason = State::administrator; break;
        default: state.phase = State::failed; state.detail = State::launcherFailed; break;
    }
}

struct Shown
{
    std::uint8_t phase, detail, reason;
    explicit Shown (const State& s) : phase (s.phase), detail (s.detail), reason (s.reason) {}
    bool differsFrom (const State& s) const { return phase != s.phase || detail != s.detail || reason != s.reason; }
};

/** The steps after the connected phase; the action's changed flag is left to the caller. */
void stepWhileNotConnected (State& state, const TilmetStartInputs& in, HelperStartAction& action)
{
    if (in.blockReason != 0)
    {
        state.phase = State::refused;
        state.reason = in.blockReason;
        state.startRequested = false;
        return;
    }
    if (in.status == KnobClient::connecting || in.status == KnobClient::stopped)
        return;
    if (state.phase == State::launching)
    {
        state.startRequested = false;
        const auto result = state.ledger.resultOf (state.attempt);
        if (result >= TilmetLauncher::kFailed)
            moveToFailure (state, result);
        else if (in.now >= state.deadline)
        {
            state.phase = State::failed;
            state.detail = State::tooLate;
        }
        return;
    }
    // Unreachable without knowing why (the client has not tried yet, or its channel has
    // just gone down): the panel's request waits for the client's next try rather than
    // being spent on a step that cannot launch, which left a crashed helper down.
    // A request made within five seconds of this instance's last attempt waits them out
    // too, so that a helper that crashed soon after its start still comes back.
    const bool undecided = in.status == KnobClient::notReachable && ! in.tilmetNotRunning;
    const bool tooSoon = state.lastLaunch != State::never && in.now - state.lastLaunch < TilmetStart::kUserRetryMs;
    const bool requested = std::exchange (state.startRequested, false);
    if (state.phase == State::refused || in.status != KnobClient::notReachable)
        return;
    if (adoptRunningLaunch (state, in.now, in.connects))
    {
        action.retryNow = true;
        return;
    }
    if (requested && (undecided || tooSoon))
        state.startRequested = true;
    else if (requested && in.tilmetNotRunning)
        beginLaunchAttempt (state, in.now, in.connects, action);
}
} // namespace

std::uint8_t tilmetBlockReason (uid_t effectiveUser, Platform::HostSandbox sandbox) noexcept
{
    if (effectiveUser == 0)
        return State::administrator;
    switch (sandbox)
    {
        case Platform::HostSandbox::appSandbox: return State::sandboxed;
        case Platform::HostSandbox::flatpak: return State::flatpak;
        case Platform::HostSandbox::none: break;
    }
    return 0;
}

HelperStartAction nextHelperStartAction (State& state, const TilmetStartInputs& in)
{
    const Shown onEntry (state);
    HelperStartAction action;

    // The automatic start is armed once per showing of the panel in an editor.
    if (! in.panelShown)
        state.startRequested = false;
    else if (! state.panelWasShown || in.editorSerial != state.lastEditorSerial)
        state.startRequested = true;
    state.panelWasShown = in.panelShown;
    state.lastEditorSerial = in.editorSerial;

    if (in.connects != state.connectsSeen)
    {
        // Only the first channel after the followed launch can have "stopped right after
        // starting". When more than one came up since the last step, that first one went
        // down unseen (a helper quitting after a long run takes one more short channel
        // before it is gone), and what the client last measured is another channel's life.
        const bool firstAfterLaunch = state.connectsAtLaunch != -1 && state.connectsAtLaunch == state.connectsSeen;
        state.upAfterLaunch = firstAfterLaunch && in.connects == state.connectsSeen + 1;
        if (firstAfterLaunch)
            state.connectsAtLaunch = -1;
        state.connectsSeen = in.connects;
        if (state.attempt != 0)
            state.ledger.markConnected (state.attempt);
        state.phase = State::connected;
        state.detail = State::noDetail;
        if (state.reason == State::notInstalled)
            state.reason = State::noReason;
    }

    bool stillUp = false;
    if (state.phase == State::connected)
    {
        if (in.channelDowns != in.connects)
        {
            state.startRequested = false;
            stillUp = true;
        }
        else
        {
            const bool stoppedSoon = state.upAfterLaunch && in.lastUpMs <= 9999;
            state.phase = stoppedSoon ? State::failed : State::idle;
            state.detail = stoppedSoon ? State::stoppedSoon : State::noDetail;
            state.upAfterLaunch = false;
        }
    }
    if (! stillUp)
        stepWhileNotConnected (state, in, action);

    action.changed = onEntry.differsFrom (state);
    return action;
}

bool adoptRunningLaunch (State& state, std::int64_t now, std::uint32_t connects)
{
    const auto running = state.ledger.runningAttemptToJoin (state.attempt, now);
    if (! running)
        return false;
    state.attempt = running->number;
    state.deadline = running->deadlineMs;
    state.connectsAtLaunch = connects;
    state.phase = State::launching;
    state.detail = State::noDetail;
    return true;
}

void beginLaunchAttempt (State& state, std::int64_t now, std::uint32_t connects, HelperStartAction& action)
{
    const auto begun = state.ledger.beginAttempt (now);
    state.deadline = begun.deadlineMs;
    state.attempt = begun.number;
    state.lastLaunch = now;
    state.connectsAtLaunch = connects;
    state.phase = State::launching;
    state.detail = State::noDetail;
    action.launch = true;
    action.attempt = begun.number;
}

HelperStartAction applyTilmetStartResult (State& state, std::uint32_t attempt, const TilmetLauncher::Result& result)
{
    state.ledger.recordResult (attempt, result.code);
    HelperStartAction action;
    if (state.attempt != attempt || state.phase != State::launching)
        return action;
    const Shown before (state);
    if (result.code == TilmetLauncher::kStarted)
        action.retryNow = true; // reconnect now rather than after the client's delay
    else
    {
        state.connectsAtLaunch = -1;
        moveToFailure (state, result.code);
    }
    action.changed = before.differsFrom (state);
    return action;
}

namespace
{
class AsyncLauncher final : public TilmetStart::Launcher
{
public:
    bool startLaunch (Completion onResult) override
    {
        if (launch == nullptr)
            launch = std::make_unique<TilmetLauncher::AsyncLaunch>();
        return launch->startLaunch (TilmetLauncher::Config {}, std::move (onResult));
    }

private:
    std::unique_ptr<TilmetLauncher::AsyncLaunch> launch;
};
} // namespace

std::unique_ptr<TilmetStart::Launcher> TilmetStart::asyncLauncher()
{
    return std::make_unique<AsyncLauncher>();
}

TilmetStart::TilmetStart (Host& hostToUse, std::uint8_t reason, std::unique_ptr<Launcher> launcherToUse, TilmetLaunchLedger& ledger)
    : host (hostToUse), blockReason (reason), startState (ledger), self (std::make_shared<TilmetStart*> (this)),
      launcher (std::move (launcherToUse))
{
}

TilmetStart::~TilmetStart()
{
    stop();
}

void TilmetStart::stop()
{
    self.reset(); // results posted from now on are dropped
    launcher.reset();
}

std::uint8_t TilmetStart::processBlockReason()
{
    return tilmetBlockReason (geteuid(), Platform::hostSandbox());
}

bool TilmetStart::step (std::int64_t now)
{
    auto inputs = host.knobLink();
    inputs.now = now;
    inputs.blockReason = blockReason;
    return runTilmetAction (nextHelperStartAction (startState, inputs));
}

bool TilmetStart::userStart (std::int64_t now)
{
    const auto inputs = host.knobLink();
    const bool unreachable = inputs.status == KnobClient::notReachable || inputs.status == KnobClient::connecting;
    const auto phase = startState.phase;
    const bool idleEnough = phase != State::launching && phase != State::connected && phase != State::refused;
    const bool longAgo = startState.lastLaunch == State::never || now - startState.lastLaunch >= kUserRetryMs;
    if (blockReason != 0 || ! unreachable || ! idleEnough)
        return false;
    if (! longAgo)
    {
        // Asked again within five seconds of the last attempt: the steps launch once
        // those have passed (while the panel stays shown).
        startState.startRequested = true;
        host.wakeKnobTimer();
        return false;
    }

    HelperStartAction action;
    action.changed = true; // the phase becomes launching
    if (! adoptRunningLaunch (startState, now, inputs.connects))
        beginLaunchAttempt (startState, now, inputs.connects, action);
    return runTilmetAction (action);
}

bool TilmetStart::runTilmetAction (const HelperStartAction& action)
{
    if (action.retryNow)
        host.retryKnobNow();
    if (action.launch)
    {
        const auto attempt = action.attempt;
        const bool started = launcher != nullptr && launcher->startLaunch ([weak = std::weak_ptr<TilmetStart*> (self), attempt] (const TilmetLauncher::Result& result) {
            juce::MessageManager::callAsync ([weak, attempt, result] {
                if (const auto alive = weak.lock())
                    (*alive)->reportTilmetStartResult (attempt, result);
            });
        });
        if (! started)
            reportTilmetStartResult (attempt, { TilmetLauncher::kFailed, kStillRunningMessage });
    }
    if (action.launch || action.retryNow || startState.phase == State::launching || startState.startRequested)
        host.wakeKnobTimer();
    return action.changed;
}

void TilmetStart::reportTilmetStartResult (std::uint32_t attempt, const TilmetLauncher::Result& result)
{
    if (runTilmetAction (applyTilmetStartResult (startState, attempt, result)))
        host.startStateChanged();
}
TilmetStartInputs TilmetStartLink::knobLink()
{
    TilmetStartInputs inputs;
    inputs.panelShown = panelShown;
    inputs.editorSerial = editorSerial;
    if (client != nullptr)
    {
        inputs.status = client->getStatus();
        inputs.tilmetNotRunning = client->isTilmetNotRunning();
        inputs.connects = client->getConnects();
        inputs.channelDowns = client->getChannelDowns();
        inputs.lastUpMs = client->getLastUpMs();
    }
    return inputs;
}

void TilmetStartLink::retryKnobNow()
{
    if (client != nullptr)
        client->retryNow(); // ignored until started and while up
}

void TilmetStartLink::wakeKnobTimer()
{
    if (onWakeKnobTimer)
        onWakeKnobTimer();
}

void TilmetStartLink::startStateChanged()
{
    if (onStateChanged)
        onStateChanged();
}
} // namespace RezovErizo::KnobPlugin
