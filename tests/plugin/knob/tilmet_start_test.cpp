#include "plugin/knob/tilmet_start.h"

#include "plugin/knob/knob_client.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace
{
using namespace RezovErizo::KnobPlugin;
using RezovErizo::KnobClient;
using RezovErizo::TilmetLaunchLedger;
using RezovErizo::TilmetLauncher;
using State = TilmetStartState;

/** An instance whose knob link the test sets, counting what the decision asks of it. */
struct FakeHost final : TilmetStart::Host
{
    TilmetStartInputs link;
    int retries = 0;
    int wakes = 0;
    int changes = 0;

    FakeHost()
    {
        link.status = KnobClient::notReachable;
        link.tilmetNotRunning = true;
        link.panelShown = true;
        link.editorSerial = 1;
    }
    TilmetStartInputs knobLink() override { return link; }
    void retryKnobNow() override { ++retries; }
    void wakeKnobTimer() override { ++wakes; }
    void startStateChanged() override { ++changes; }

    void channelUp (std::int64_t upAt)
    {
        ++link.connects;
        link.status = KnobClient::channelUp;
        link.tilmetNotRunning = false;
        upSince = upAt;
    }
    void channelDown (std::int64_t downAt)
    {
        ++link.channelDowns;
        link.lastUpMs = downAt - upSince;
        link.status = KnobClient::notReachable;
    }
    std::int64_t upSince = 0;
};

/** Keeps the completions instead of running launchctl; the test delivers the results. */
struct FakeLauncher final : TilmetStart::Launcher
{
    bool accepts = true;
    std::vector<Completion>* completions;

    explicit FakeLauncher (std::vector<Completion>& store) : completions (&store) {}
    bool startLaunch (Completion onResult) override
    {
        if (! accepts)
            return false;
        completions->push_back (std::move (onResult));
        return true;
    }
};

/** One instance in a host process whose ledger the test owns. */
struct Instance
{
    FakeHost host;
    std::vector<TilmetStart::Launcher::Completion> launches;
    FakeLauncher* launcher;
    TilmetStart start;

    Instance (TilmetLaunchLedger& ledger, std::uint8_t blockReason = 0)
        : start (host, blockReason, makeLauncher(), ledger)
    {
    }
    std::unique_ptr<TilmetStart::Launcher> makeLauncher()
    {
        auto fake = std::make_unique<FakeLauncher> (launches);
        launcher = fake.get();
        return fake;
    }
    const State& state() const { return start.state(); }
};

void expectShown (const State& state, std::uint8_t phase, std::uint8_t detail, std::uint8_t reason)
{
    EXPECT_EQ (state.phase, phase);
    EXPECT_EQ (state.detail, detail);
    EXPECT_EQ (state.reason, reason);
}

TEST (TilmetStart, TwoInstancesShareOneAttemptAndBothConnect)
{
    TilmetLaunchLedger ledger;
    Instance first (ledger), second (ledger);

    EXPECT_TRUE (first.start.step (1000));
    ASSERT_EQ (first.launches.size(), 1u);
    EXPECT_EQ (first.state().attempt, 1u);
    EXPECT_EQ (first.state().phase, State::launching);
    EXPECT_EQ (first.host.retries, 0);
    EXPECT_GE (first.host.wakes, 1);

    EXPECT_TRUE (second.start.step (1020));
    EXPECT_TRUE (second.launches.empty()) << "the second instance joins instead of launching";
    EXPECT_EQ (second.state().attempt, 1u);
    EXPECT_EQ (second.state().deadline, 1000 + TilmetLaunchLedger::kAttemptMs);
    EXPECT_EQ (second.host.retries, 1);

    first.start.reportTilmetStartResult (1, { TilmetLauncher::kStarted, "kickstart exit 0" });
    EXPECT_EQ (first.host.retries, 1) << "a started Tilmet is reconnected to at once";
    EXPECT_EQ (first.state().phase, State::launching);

    for (auto* instance : { &first, &second })
    {
        instance->host.channelUp (3000);
        EXPECT_TRUE (instance->start.step (3000));
        expectShown (instance->state(), State::connected, 0, 0);
        EXPECT_TRUE (instance->state().upAfterLaunch);
    }
    EXPECT_FALSE (ledger.runningAttemptToJoin (0, 3001)) << "nobody waits for a connected attempt";
}

TEST (TilmetStart, ABlockedHostIsRefusedAtOnceAndNeverLaunches)
{
    for (const std::uint8_t reason : { State::sandboxed, State::flatpak, State::administrator })
    {
        TilmetLaunchLedger ledger;
        Instance instance (ledger, reason);
        EXPECT_TRUE (instance.start.step (0));
        expectShown (instance.state(), State::refused, 0, reason);
        EXPECT_FALSE (instance.start.step (6000));
        EXPECT_TRUE (instance.launches.empty());
    }
}

TEST (TilmetStart, BlockReasonOfTheHost)
{
    using RezovErizo::Platform::HostSandbox;
    EXPECT_EQ (tilmetBlockReason (0, HostSandbox::none), State::administrator);
    EXPECT_EQ (tilmetBlockReason (0, HostSandbox::appSandbox), State::administrator);
    EXPECT_EQ (tilmetBlockReason (501, HostSandbox::appSandbox), State::sandboxed);
    EXPECT_EQ (tilmetBlockReason (501, HostSandbox::flatpak), State::flatpak);
    EXPECT_EQ (tilmetBlockReason (501, HostSandbox::none), 0);
}

TEST (TilmetStart, AChannelThatDropsSoonAfterTheLaunchIsAFailure)
{
    struct Case
    {
        std::int64_t upFor;
        std::uint8_t phase, detail;
    };
    for (const auto& c : { Case { 8000, State::failed, State::stoppedSoon }, Case { 9999, State::failed, State::stoppedSoon },
                           Case { 12000, State::idle, State::noDetail } })
    {
        SCOPED_TRACE (c.upFor);
        TilmetLaunchLedger ledger;
        Instance instance (ledger);
        instance.start.step (0);
        ASSERT_EQ (instance.launches.size(), 1u);
        instance.host.channelUp (3000);
        instance.start.step (3000);
        instance.host.channelDown (3000 + c.upFor);
        instance.host.link.panelShown = false; // no new attempt on the same step
        instance.start.step (3000 + c.upFor);
        expectShown (instance.state(), c.phase, c.detail, 0);
        EXPECT_FALSE (instance.state().upAfterLaunch);
    }
}

TEST (TilmetStart, AHelperQuitAfterRunningEndsIdle)
{
    // The channels the client saw after the launch, each {up at, down at}, all between two
    // steps of the decision after the first channel was seen up at 3000.
    struct Case
    {
        const char* what;
        std::vector<std::pair<std::int64_t, std::int64_t>> channels;
        std::uint8_t phase, detail;
    };
    const Case cases[] = {
        { "quit after 30 s", { { 3000, 33000 } }, State::idle, State::noDetail },
        { "quit after 30 s with a short channel to the quitting helper", { { 3000, 33000 }, { 33600, 33700 } }, State::idle,
          State::noDetail },
        { "two short channels after the first", { { 3000, 33000 }, { 33600, 33700 }, { 34500, 34600 } }, State::idle,
          State::noDetail },
        { "stopped 5 s after starting", { { 3000, 8000 } }, State::failed, State::stoppedSoon },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TilmetLaunchLedger ledger;
        Instance instance (ledger);
        instance.start.step (0);
        ASSERT_EQ (instance.launches.size(), 1u);
        bool first = true;
        std::int64_t last = 0;
        for (const auto& [up, down] : c.channels)
        {
            instance.host.channelUp (up);
            if (first)
                instance.start.step (up);
            first = false;
            instance.host.channelDown (down);
            last = down;
        }
        instance.host.link.panelShown = false; // no new attempt on the same step
        instance.start.step (last);
        expectShown (instance.state(), c.phase, c.detail, 0);
        EXPECT_FALSE (instance.state().upAfterLaunch);
    }
}

TEST (TilmetStart, LauncherResultsRefuseOrFail)
{
    struct Case
    {
        std::uint8_t code, phase, detail, reason;
    };
    for (const auto& c : { Case { TilmetLauncher::kFailed, State::failed, State::launcherFailed, 0 },
                           Case { TilmetLauncher::kNotInstalled, State::refused, 0, State::notInstalled },
                           Case { TilmetLauncher::kNotAllowed, State::refused, 0, State::sandboxed },
                           Case { TilmetLauncher::kFlatpak, State::refused, 0, State::flatpak },
                           Case { TilmetLauncher::kElevated, State::refused, 0, State::administrator } })
    {
        SCOPED_TRACE (int (c.code));
        TilmetLaunchLedger ledger;
        Instance launching (ledger), joined (ledger);
        launching.start.step (0);
        joined.start.step (10);
        launching.start.reportTilmetStartResult (1, { c.code, "failed" });
        expectShown (launching.state(), c.phase, c.detail, c.reason);
        EXPECT_EQ (launching.host.changes, 1);
        EXPECT_EQ (launching.state().connectsAtLaunch, -1);

        // The joined instance reads the same result from the ledger on its next step.
        joined.start.step (20);
        expectShown (joined.state(), c.phase, c.detail, c.reason);

        // A late result of the same attempt changes nothing further.
        launching.start.reportTilmetStartResult (1, { TilmetLauncher::kFailed, "again" });
        EXPECT_EQ (launching.host.changes, 1);
    }
}

TEST (TilmetStart, NotInstalledIsForgottenOnceAChannelComesUp)
{
    TilmetLaunchLedger ledger;
    Instance instance (ledger);
    instance.start.step (0);
    instance.start.reportTilmetStartResult (1, { TilmetLauncher::kNotInstalled, "no agent file" });
    expectShown (instance.state(), State::refused, 0, State::notInstalled);
    instance.start.step (100);
    EXPECT_EQ (instance.state().phase, State::refused) << "no way out but a channel";

    instance.host.channelUp (30000);
    instance.start.step (30000);
    expectShown (instance.state(), State::connected, 0, 0);
}

TEST (TilmetStart, ABusyLauncherFailsTheAttemptAtOnce)
{
    TilmetLaunchLedger ledger;
    Instance instance (ledger);
    instance.launcher->accepts = false;
    instance.start.step (0);
    expectShown (instance.state(), State::failed, State::launcherFailed, 0);
    EXPECT_EQ (ledger.resultOf (1), TilmetLauncher::kFailed);
    EXPECT_FALSE (ledger.runningAttemptToJoin (0, 1));
}

TEST (TilmetStart, AnAttemptWithoutAChannelEndsAtItsDeadline)
{
    TilmetLaunchLedger ledger;
    Instance instance (ledger);
    instance.start.step (0);
    EXPECT_FALSE (instance.start.step (TilmetLaunchLedger::kAttemptMs - 1));
    EXPECT_EQ (instance.state().phase, State::launching);
    EXPECT_TRUE (instance.start.step (TilmetLaunchLedger::kAttemptMs));
    expectShown (instance.state(), State::failed, State::tooLate, 0);
}

TEST (TilmetStart, ConnectingOrStoppedChangesNothing)
{
    for (const std::uint8_t status : { KnobClient::connecting, KnobClient::stopped })
    {
        TilmetLaunchLedger ledger;
        Instance instance (ledger);
        instance.host.link.status = status;
        EXPECT_FALSE (instance.start.step (0));
        expectShown (instance.state(), State::idle, 0, 0);
        EXPECT_TRUE (instance.launches.empty());
    }
}

TEST (TilmetStart, TheAutomaticStartIsArmedOncePerShowingInAnEditor)
{
    TilmetLaunchLedger ledger;
    Instance instance (ledger);
    instance.start.step (0);
    instance.start.reportTilmetStartResult (1, { TilmetLauncher::kFailed, "exit 1" });

    instance.start.step (10000);
    EXPECT_EQ (instance.launches.size(), 1u) << "the panel kept open does not ask again";

    instance.host.link.editorSerial = 2; // the editor was closed and reopened
    instance.start.step (10010);
    EXPECT_EQ (instance.launches.size(), 2u);
    EXPECT_EQ (instance.state().attempt, 2u);
    instance.start.reportTilmetStartResult (2, { TilmetLauncher::kFailed, "exit 1" });

    // Shown again 4999 ms after the last attempt: too soon; the request waits them out.
    instance.host.link.panelShown = false;
    instance.start.step (15000);
    instance.host.link.panelShown = true;
    instance.start.step (15009);
    EXPECT_EQ (instance.launches.size(), 2u);
    instance.start.step (15010);
    EXPECT_EQ (instance.launches.size(), 3u);
}

// A request (the panel shown, the page's start) that a step cannot act on yet is kept
// for the step that can, and dropped with the panel: a helper that crashed is started
// again by the request even when the client has not tried it yet or the last attempt
// was a moment ago.
TEST (TilmetStart, ARequestTheStepCannotActOnYetWaitsWhileThePanelIsShown)
{
    enum class Ask { shown, pageStart };
    const struct
    {
        const char* what;
        Ask ask;
        std::int64_t askedAt;
        bool clientKnows; // the client's last try found Tilmet not running
        bool hiddenBeforeLaunch;
        std::int64_t launchedAt; // 0: no launch
    } cases[] = {
        { "shown before the client's first try", Ask::shown, 20000, false, false, 20100 },
        { "shown 1 s after the last attempt", Ask::shown, 6000, true, false, 10000 },
        { "page's start 1 s after the last attempt", Ask::pageStart, 6000, true, false, 10000 },
        { "shown too soon, then hidden", Ask::shown, 6000, true, true, 0 },
        { "page's start too soon, then hidden", Ask::pageStart, 6000, true, true, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TilmetLaunchLedger ledger;
        Instance instance (ledger);
        // An attempt at 5000 whose helper came up and crashed at once.
        instance.start.step (5000);
        ASSERT_EQ (instance.launches.size(), 1u);
        instance.host.channelUp (5200);
        instance.start.step (5200);
        instance.host.channelDown (5300);
        instance.host.link.tilmetNotRunning = c.clientKnows;
        instance.start.step (5300);
        ASSERT_EQ (instance.state().phase, State::failed);

        if (c.ask == Ask::shown)
        {
            instance.host.link.panelShown = false;
            instance.start.step (c.askedAt - 1);
            instance.host.link.panelShown = true;
            instance.host.wakes = 0;
            instance.start.step (c.askedAt);
        }
        else
        {
            instance.host.wakes = 0;
            EXPECT_FALSE (instance.start.userStart (c.askedAt));
        }
        EXPECT_EQ (instance.launches.size(), 1u) << "nothing launches yet";
        EXPECT_GT (instance.host.wakes, 0) << "the knob tick keeps stepping for the kept request";
        if (c.hiddenBeforeLaunch)
        {
            instance.host.link.panelShown = false;
            instance.start.step (c.askedAt + 1);
        }
        instance.host.link.tilmetNotRunning = true; // the client's next try
        for (std::int64_t now = c.askedAt + 100; now <= 30000; now += 100)
        {
            instance.start.step (now);
            if (instance.launches.size() == 2u)
                break;
        }
        if (c.launchedAt == 0)
            EXPECT_EQ (instance.launches.size(), 1u) << "no panel asks any more";
        else
        {
            ASSERT_EQ (instance.launches.size(), 2u);
            EXPECT_EQ (instance.state().lastLaunch, c.launchedAt);
            EXPECT_EQ (instance.state().phase, State::launching);
        }
    }
}

TEST (TilmetStart, AttemptNumbersWrapPastZero)
{
    TilmetLaunchLedger ledger (std::numeric_limits<std::uint32_t>::max() - 1);
    Instance instance (ledger);
    instance.start.step (0);
    EXPECT_EQ (instance.state().attempt, 4294967295u);
    instance.start.reportTilmetStartResult (4294967295u, { TilmetLauncher::kFailed, "exit 1" });
    instance.host.link.editorSerial = 2;
    instance.start.step (5000);
    EXPECT_EQ (instance.state().attempt, 1u);
    EXPECT_EQ (instance.launches.size(), 2u);
}

TEST (TilmetStart, ATilmetFoundRunningIsNotLaunched)
{
    TilmetLaunchLedger ledger;
    Instance instance (ledger);
    instance.host.link.tilmetNotRunning = false; // another connect error
    instance.start.step (0);
    EXPECT_TRUE (instance.launches.empty());
    EXPECT_EQ (instance.state().phase, State::idle);
}
} // namespace

namespace
{
TEST (TilmetStart, AStoppedStartLaunchesNoMore)
{
    TilmetLaunchLedger ledger;
    Instance instance (ledger);
    instance.start.stop();
    instance.start.step (0);
    EXPECT_TRUE (instance.launches.empty());
    expectShown (instance.state(), State::failed, State::launcherFailed, 0);
}
} // namespace

TEST (TilmetStart, TheUsersStartWaitsFiveSecondsAfterAnAttemptAndJoinsARunningOne)
{
    TilmetLaunchLedger ledger;
    Instance first (ledger);
    first.start.step (0);
    first.start.reportTilmetStartResult (1, { TilmetLauncher::kFailed, "failed" });
    ASSERT_EQ (first.state().phase, State::failed);
    EXPECT_FALSE (first.start.userStart (4999));
    EXPECT_EQ (first.launches.size(), 1u);
    EXPECT_TRUE (first.start.userStart (5000));
    EXPECT_EQ (first.launches.size(), 2u);
    EXPECT_EQ (first.state().phase, State::launching);
    EXPECT_FALSE (first.start.userStart (20000)) << "an attempt runs already";

    Instance second (ledger);
    second.host.link.panelShown = false;
    EXPECT_TRUE (second.start.userStart (6000));
    EXPECT_TRUE (second.launches.empty()) << "the running attempt is joined";
    EXPECT_EQ (second.state().attempt, first.state().attempt);

    const struct
    {
        const char* what;
        std::uint8_t blockReason;
        std::uint8_t status;
    } refused[] = {
        { "a blocked host", State::administrator, KnobClient::notReachable },
        { "Tilmet reachable", 0, KnobClient::channelUp },
        { "no client", 0, KnobClient::stopped },
    };
    for (auto& c : refused)
    {
        SCOPED_TRACE (c.what);
        TilmetLaunchLedger own;
        Instance instance (own, c.blockReason);
        instance.host.link.panelShown = false;
        instance.host.link.status = c.status;
        EXPECT_FALSE (instance.start.userStart (1000));
        EXPECT_TRUE (instance.launches.empty());
    }
}
