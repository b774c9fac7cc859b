#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The login name made safe for lock names: every character that is not a letter or a digit becomes
    "_"; an empty result is "unknown". */
juce::String safeUserName (const juce::String& loginName);
/** The same for this process's login name. */
juce::String safeUserName();

/** "RezovErizo.Wizard.lease." + the safe user name, + "_t" + tag when the tag is not empty. Only a
    name: release requests carry it; no lock of that name exists. */
juce::String leaseLockName (const juce::String& testTag);

/** A test tag that may go into a file name: empty, or only ASCII letters, digits, "-" and "_". */
bool isUsableTestTag (const juce::String& testTag);

/** Whether a desktop host of this user runs, as a presence probe answers it. */
enum class HostPresence : int
{
    running = 0,
    notRunning = 1, // also known as absent
    unknown = 2,
};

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
