// The wizard hold across two processes on the real socket: a helper process serves the wizard
// channel with the desktop host's real WizardHold; this process runs the wizard's real release
// handshake session against it. Release, status (held, stamp on disk), then the flow exit's
// restore (stamp gone).

#include "support/helper_process.h"
#include "support/message_thread.h"
#include "support/temp_home.h"
#include "support/wait_until.h"

#include "common/wizard_channel/wizard_channel_names.h"
#include "desktop/settings/settings.h"
#include "platform/folders.h"
#include "wizard/handshake/release_handshake_session.h"

#include <gtest/gtest.h>

#include <mutex>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::HostPresence;
using Wizard::ReleaseHandshakeSession;
using HoldState = Wizard::VasqHandshakeSession::HoldState;
using Outcome = Wizard::VasqHandshakeSession::Outcome;

// The test body runs on its own thread, while the session is created, used and destroyed on the
// message thread. Whatever both threads touch goes through runOnMessageThread or a mutex.
class WizardHoldTwoProcessTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        shared.createDirectory();
        // The helper prints "ready" only after its channel has started, so no request can arrive
        // before the socket is served. On failure the line reads "failed: " plus the error.
        host = std::make_unique<HelperProcess> (helperExecutable (WIZARD_HOLD_HOST));
        ASSERT_EQ (host->readLine (30000), "ready") << host->errorOutput();

        runOnMessageThread ([this] {
            session = std::make_unique<ReleaseHandshakeSession>();
            session->hostProbe = [] { return HostPresence::running; };
            session->logSink = [this] (const juce::String& line) {
                const std::lock_guard<std::mutex> lock (mutex);
                lines.add (line);
            };
            // The host refuses a release while the lease is not held, so it has to be taken before
            // any test asks. The helper probes the lease file in the same shared folder.
            session->takeLease (shared);
        });
    }

    // The session goes first, while the host still answers, and pending messages are run before
    // the fixture's fields disappear. GoogleTest calls this even when SetUp failed, so session and
    // host may be null.
    void TearDown() override
    {
        runOnMessageThread ([this] { session.reset(); });
        flushMessages();
        if (host != nullptr)
        {
            host->send ("quit");
            // The helper returns 0 only if its channel was serving, so this also checks how it
            // started.
            EXPECT_EQ (host->finish (30000), 0) << host->errorOutput();
        }
    }

    HoldState state()
    {
        HoldState s {};
        runOnMessageThread ([&] { s = session->holdState; });
        return s;
    }

    juce::String log() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return lines.joinIntoString ("\n");
    }

    // Members are initialised in this order, so home has to stay above shared and stamp, whose
    // initialisers look up folders.
    TempHome home;
    juce::File shared = Platform::namedFolder (Platform::NamedFolder::ApplicationSupport);
    juce::File stamp = velko::vasq::Settings::defaultFile().getSiblingFile ("wizard_hold.json");
    std::unique_ptr<HelperProcess> host;
    std::unique_ptr<ReleaseHandshakeSession> session;
    // mutex and lines are destroyed before session, whose log sink uses them. That is why TearDown
    // resets the session explicitly.
    mutable std::mutex mutex;
    juce::StringArray lines;
};

TEST_F (WizardHoldTwoProcessTest, ReleaseStatusAndRestoreAcrossProcesses)
{
    ASSERT_EQ (host->request ("state"), "free");
    ASSERT_EQ (host->request ("stamp"), "absent");

    // Release: the wizard's session asks, the host takes the hold and writes its stamp.
    std::optional<Outcome> outcome;
    // The callback and the polling below may run on different threads. The callback also refers to
    // locals of this test.
    std::mutex outcomeMutex;
    runOnMessageThread ([&] {
        session->requestHold ([&] (Outcome o) {
            const std::lock_guard<std::mutex> lock (outcomeMutex);
            outcome = o;
        });
    });
    ASSERT_TRUE (waitUntil (
        [&] {
            const std::lock_guard<std::mutex> lock (outcomeMutex);
            return outcome.has_value();
        },
        60000))
        << log();
    EXPECT_TRUE (outcome->ok) << outcome->message << "\n"
                              << log();
    EXPECT_TRUE (outcome->answered);
    EXPECT_EQ (state(), HoldState::held);
    EXPECT_EQ (host->request ("state"), "held") << host->errorOutput();
    EXPECT_EQ (host->request ("stamp"), "present");
    ASSERT_TRUE (stamp.existsAsFile());

    juce::String holdId;
    VasqWizard::CallOptions options;
    runOnMessageThread ([&] {
        holdId = session->heldHoldId;
        options = session->currentCallOptions();
    });
    ASSERT_TRUE (VasqWizard::isValidHoldId (holdId)) << holdId;
    // The match needs the compact form, with no space after the colon.
    EXPECT_TRUE (stamp.loadFileAsString().contains ("\"hold_id\":\"" + holdId + "\""));

    // Status, through the wizard's own client: the hold is in force under that id.
    VasqWizard::WizardRequest status;
    status.id = ReleaseHandshakeSession::nextRequestId();
    status.op = VasqWizard::WizardRequest::Op::status;
    const auto answer = VasqWizard::call (status, nullptr, VasqWizard::fullCallBudgetMs, options);
    ASSERT_EQ (answer.outcome, VasqWizard::CallResult::Outcome::replied) << answer.detail;
    EXPECT_TRUE (answer.reply.ok);
    EXPECT_TRUE (answer.reply.held);
    EXPECT_EQ (answer.reply.hold_id, holdId);
    // The session lives in this process, so the hold has to carry this process's pid and not the
    // helper's.
    EXPECT_EQ (answer.reply.wizard_pid, (std::int64_t)::getpid());
    EXPECT_FALSE (answer.reply.engine_running);

    // The flow exit restores: the host restarts its engine and deletes the stamp.
    runOnMessageThread ([&] { session->releaseForFlowExit(); });
    // releaseForFlowExit may return before the host has acted, so the stamp is polled and not
    // checked once.
    ASSERT_TRUE (waitUntil ([&] { return host->request ("stamp") == "absent"; }, 60000)) << log();
    EXPECT_FALSE (stamp.exists());
    EXPECT_EQ (host->request ("restarts"), "1");
    // Either restoredUnderLease or free is right here, depending on whether the session has
    // already let go of its lease.
    EXPECT_NE (host->request ("state"), "held");
    // The session writes this after the host's reply, so it can come later than the stamp's
    // removal.
    ASSERT_TRUE (waitUntil ([&] { return log().contains ("flow exit Restore -> replied - owed record deleted"); }, 60000))
        << log();
    ASSERT_TRUE (waitUntil ([&] { return log().contains ("lease released (flow exit)"); }, 60000)) << log();
}
} // namespace
