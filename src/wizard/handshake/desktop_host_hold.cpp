/*
 * Winds the handshake down in a fixed order under one shared time budget: stop running calls, send
 * the last Restore, then drop the lease. Whatever time the pool uses up is missing for the
 * Restore, which is skipped when nothing is left.
 */
#include "wizard/handshake/desktop_host_hold.h"

#include <unistd.h>

namespace RezovErizo::Wizard
{
void restoreHoldAtExit (ReleaseHandshakeSession& session)
{
    using CallOutcome = ReleaseHandshakeSession::CallOutcome;

    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, session.shutdownBoundMs);
    // The unsigned difference read as signed survives a counter wrap: at 4294967286 with a bound
    // of 15 the deadline is 5, and the subtraction still gives 15. Past the deadline it turns
    // negative and is clamped to 0.
    const auto timeLeft = [deadline] { return juce::jmax (0, (int) (std::int32_t) (deadline - juce::Time::getMillisecondCounter())); };

    // Kept because the next line overwrites the state, and the choice of hold id below depends on
    // whether a hold was in force.
    const auto remembered = session.holdState;
    session.holdState = VasqHandshakeSession::HoldState::shutDown;
    session.exitingFlag->store (true);

    if (session.pool != nullptr)
    {
        // A call under way sees the flag within a poll slice; one that still does not stop is
        // not waited for, and its pool is kept alive rather than destroyed under it.
        if (session.pool->removeAllJobs (true, timeLeft()))
            session.pool.reset();
        else
        {
            session.log ("a Vasq request did not stop within the shutdown bound - not waited for");
            session.retiredPool = std::move (session.pool);
        }
    }

    const auto holdId = remembered == VasqHandshakeSession::HoldState::held ? session.heldHoldId : session.restoreHoldId;
    if (holdId.isNotEmpty())
    {
        const int left = timeLeft();
        if (left <= 0)
            session.log ("exit Restore skipped: the shutdown bound is spent - owed record kept for the next start");
        else
        {
            VasqWizard::WizardRequest request;
            request.id = VasqWizard::nextRequestId();
            request.op = VasqWizard::WizardRequest::Op::restore;
            request.hold_id = holdId;
            request.wizard_pid = (std::int64_t) ::getpid();
            const auto result = session.call (request, nullptr, left);
            // Either outcome ends the debt. Any other leaves the record on disk for the next
            // start.
            const bool settled = result.outcome == CallOutcome::replied || result.outcome == CallOutcome::not_serving;
            session.log (juce::String ("exit Restore -> ") + ReleaseHandshakeSession::outcomeName (result.outcome)
                         + (settled ? " - owed record deleted" : " - owed record kept for the next start"));
            if (settled)
            {
                deleteOwedRestoreRecord (session.owedPath);
                // With the id cleared, a second call would find nothing left to restore.
                session.restoreHoldId.clear();
            }
        }
    }

    if (session.lease.isHeld())
    {
        session.lease.release();
        session.log ("lease released");
    }
}
} // namespace RezovErizo::Wizard
