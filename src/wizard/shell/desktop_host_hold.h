#pragma once

#include "wizard/shell/vasq_handshake_stand_in.h"

#include <cstdint>

namespace RezovErizo::Wizard
{
/** The application's two turns with the desktop-host handshake: at start-up, the hold an
    earlier run left owed; at exit, giving back what this run holds within the
    handshake's shutdown bound. Message thread; lines go through the session's log
    function. */

/** Reads the session's owed-record file when it is a regular file: a recent record
    starts the session's recovery, an older one or an unreadable one is deleted. */
void recoverOwedHold (VasqHandshakeStandIn& session, std::int64_t nowEpochMs);

/** Stops the session's jobs within the shutdown bound (parking the pool of those that
    do not stop), sends one restore of the held or owed hold with the time left, and
    releases the lease. */
void restoreHoldAtExit (VasqHandshakeStandIn& session);
} // namespace RezovErizo::Wizard
