/*
 * Settles a hold that the wizard may still owe to the desktop host, once at start and once at
 * exit. A record file links the two: exit deletes it when the restore is settled and otherwise
 * leaves it, and the next start reads it and begins recovery. Both work on the session object
 * passed in.
 */
#include "wizard/shell/desktop_host_hold.h"

#include <unistd.h>

namespace RezovErizo::Wizard
{
// Does nothing without a record file. A record that is unreadable or too old is deleted, so it is
// not examined again at every start; only a valid and recent one leads to recovery.
void recoverOwedHold (VasqHandshakeStandIn& session, std::int64_t nowEpochMs)
{
    const auto file = session.owedRecordFile;
    if (! file.existsAsFile())
        return;

    const auto record = readOwedRestoreRecord (file);
    if (! record.valid)
    {
        session.log ("owed record unreadable - deleted");
        deleteOwedRestoreRecord (file);
        return;
    }
    if (! owedRecordIsRecent (record, nowEpochMs))
    {
        session.log ("owed record older than " + juce::String (OwedRestoreRecord::maxAgeDays) + " days - deleted");
        deleteOwedRestoreRecord (file);
        return;
    }
    session.log ("owed record found (hold_id=" + record.holdId + ", wizard_pid=" + juce::String ((juce::int64) record.wizardPid)
                 + ") - asking Vasq for its hold");
    session.startRecovery (record);
}

// Everything here shares one time budget. The state and the cancel flag are set first, then
// running requests are stopped, then the restore is sent with what time is left, and the lease is
// released last, however the restore went.
void restoreHoldAtExit (VasqHandshakeStandIn& session)
{
    using Outcome = VasqHandshakeStandIn::Outcome;

    const auto boundMs = session.shutdownBoundMs;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, boundMs);
    // The unsigned difference read as signed stays right when the millisecond counter wraps. With
    // a bound of 1000, 300 ms spent leaves 700 and 1200 ms spent gives -200, clamped to 0. The
    // clamp matters because the thread pool takes a negative timeout as waiting without limit.
    const auto timeLeft = [deadline] { return juce::jmax (0, (int) (deadline - juce::Time::getMillisecondCounter())); };

    // Saved before it is overwritten, because the choice of hold id below depends on whether a
    // hold was in place.
    const auto remembered = session.holdState;
    session.holdState = VasqHandshakeStandIn::State::shutDown;
    session.cancelFlag->store (true);

    if (session.pool != nullptr)
    {
        if (session.pool->removeAllJobs (true, timeLeft()))
            session.pool.reset();
        else
        {
            session.log ("a Vasq request did not stop within the shutdown bound - not waited for");
            // The pool is moved aside because destroying it here would wait for the stuck request
            // again.
            session.parkedPool = std::move (session.pool);
        }
    }

    // A hold in place is restored by its current id; in any other state the id still owed is used,
    // and if that is empty no restore is sent.
    const auto holdId = remembered == VasqHandshakeStandIn::State::held ? session.currentHoldId : session.owedHoldId();
    if (holdId.isNotEmpty())
    {
        const int left = timeLeft();
        if (left <= 0)
            session.log ("exit Restore skipped: the shutdown bound is spent - owed record kept for the next start");
        else
        {
            const VasqHandshakeStandIn::RestoreRequest request { session.nextRequestId(), holdId, (std::int64_t) ::getpid() };
            const auto outcome = session.call (request, left, nullptr);
            // A reply or a host that is not serving settles the matter. Any other outcome keeps
            // the record, so the next start can try again.
            const bool settled = outcome == Outcome::replied || outcome == Outcome::notServing;
            session.log (juce::String ("exit Restore -> ") + VasqHandshakeStandIn::outcomeName ((int) outcome)
                         + (settled ? " - owed record deleted" : " - owed record kept for the next start"));
            if (settled)
            {
                deleteOwedRestoreRecord (session.owedRecordFile);
                session.setOwedHoldId ({});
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
