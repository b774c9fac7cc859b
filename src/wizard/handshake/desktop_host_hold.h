#pragma once

#include "wizard/handshake/release_handshake_session.h"

namespace RezovErizo::Wizard
{
/** The application's last turn with the desktop-host handshake at exit: the session is
    marked exiting, its pool is waited for within the shutdown bound (and set aside when
    a call outlives it), one Restore of the held or still-unsettled hold goes out with the
    time left, and the lease is released. Message thread; lines go through the session's
    log sink. */
void restoreHoldAtExit (ReleaseHandshakeSession& session);
} // namespace RezovErizo::Wizard
