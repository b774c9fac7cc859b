#pragma once

#include "common/wizard_channel/wizard_channel_names.h"
#include "wizard/handshake/host_presence.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
// The names shared with the desktop host, used here under the wizard's namespace too.
using RezovErizo::isUsableTestTag;
using RezovErizo::leaseLockName;
using RezovErizo::safeUserName;

/** The wizard's lease: a POSIX write lock over the whole lease file in the shared folder, held through
    one open descriptor for as long as the process keeps it. The desktop host tests that lock to know
    whether the wizard still needs the devices. Message thread (taking it may block for about a second
    while another process holds the file). */
struct LeaseLock
{
    static constexpr int takeTimeoutMs = 1000;
    static constexpr int retryPauseMs = 10;

    juce::String testTag;
    int fd = -1; // the descriptor that carries the lock; -1 while the lease is not held

    LeaseLock() = default;
    ~LeaseLock() { release(); }
    LeaseLock (const LeaseLock&) = delete;
    LeaseLock& operator= (const LeaseLock&) = delete;

    /** "wizard.lease", or "wizard_t" + tag + ".lease" with a test tag, in folder. */
    juce::File leaseFile (const juce::File& folder) const;

    /** Takes the lease in folder when it is not held (held already: success, nothing done). The
        failure's message is the reason: "open <path> failed (errno N)", "another process holds the
        lease", "fcntl F_SETLK failed (errno N)", or a test tag that cannot name a file. */
    juce::Result takeLease (const juce::File& folder);

    bool isHeld() const noexcept { return fd >= 0; }

    /** Closes the descriptor, which drops the lock. */
    void release();
};
} // namespace RezovErizo::Wizard
