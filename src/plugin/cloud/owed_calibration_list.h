#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** Whether the page is owed the account's calibration list: its last list ended without
    one for a cause that a renewed token or the service's return mends (no token to ask
    with, 401, no connection, 502, 503 or 504).

    The debt is paid once, by the first change of the session that holds a usable token
    other than the one the failed list was refused with, while no list is in flight. A
    list started for any reason takes the debt over, and one that arrives clears it. So
    a list refused on every token (which renews the token once itself) is never asked
    for again by its own renewal: only a later one pays, and each pays once.

    Threads: the message thread only. Holds the failed list's token to compare it with
    the next one; it is never written anywhere. */
class OwedCalibrationList
{
public:
    /** A failure of this status is mended by a renewal or the service's return. */
    static bool mendsLater (int status) noexcept
    {
        return status == 0 || status == 401 || status == 502 || status == 503 || status == 504;
    }

    /** A list request went out. */
    void started()
    {
        ++inFlight;
        owed = false;
        failedToken = {};
    }

    /** A list arrived (whether or not a page took it). */
    void arrived()
    {
        finishOne();
        owed = false;
        failedToken = {};
    }

    /** The list request asked with tokenUsed ended on status (-1: its worker could not
        start, which owes nothing). */
    void failed (int status, const juce::String& tokenUsed)
    {
        finishOne();
        if (mendsLater (status))
        {
            owed = true;
            failedToken = tokenUsed;
        }
    }

    /** No list could be asked for: the token could not be renewed. */
    void noToken()
    {
        owed = true;
        failedToken = {};
    }

    /** The session changed and now holds heldToken (empty: none usable). True when one
        list is to start now; the debt is taken then. */
    bool take (const juce::String& heldToken)
    {
        if (! owed || inFlight > 0 || heldToken.isEmpty() || heldToken == failedToken)
            return false;
        owed = false;
        failedToken = {};
        return true;
    }

    bool isOwed() const noexcept { return owed; }

private:
    void finishOne() { inFlight = juce::jmax (0, inFlight - 1); }

    int inFlight = 0;
    bool owed = false;
    juce::String failedToken;
};
} // namespace RezovErizo
