/*
 * Takes the wizard's lease by polling a non-waiting file lock until it is free or the time is up.
 * The descriptor is stored in fd only once the lock is won; on each failure after the open it is
 * closed, so fd >= 0 means the lease is held.
 */
#include "wizard/handshake/lease_lock.h"
#include "platform/whole_file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace RezovErizo::Wizard
{
juce::File LeaseLock::leaseFile (const juce::File& folder) const
{
    return folder.getChildFile (testTag.isEmpty() ? juce::String ("wizard.lease") : "wizard_t" + testTag + ".lease");
}

juce::Result LeaseLock::takeLease (const juce::File& folder)
{
    if (fd >= 0)
        return juce::Result::ok();
    // A tag is joined into the file's name: one that could leave the folder or name something else
    // never reaches the path.
    if (! isUsableTestTag (testTag))
        return juce::Result::fail ("the test tag '" + testTag + "' is not usable in a file name");

    const auto file = leaseFile (folder);
    file.getParentDirectory().createDirectory();
    const auto path = file.getFullPathName();
    const int descriptor = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return juce::Result::fail ("open " + path + " failed (errno " + juce::String (errno) + ")");

    // The fine counter: the whole-millisecond one can stop up to a millisecond early.
    const auto start = juce::Time::getMillisecondCounterHiRes();
    for (;;)
    {
        const int error = Platform::WholeFileLock::tryLock (descriptor);
        if (error == 0)
        {
            fd = descriptor;
            return juce::Result::ok();
        }
        if (error == EINTR)
            continue;
        // POSIX lets a conflicting lock report either of these codes. Both mean another process
        // has the file, and only they are worth a paused retry.
        if (error == EACCES || error == EAGAIN)
        {
            // Checked after a failed try, so at least one attempt is made. With 10 ms pauses in
            // 1000 ms, that allows roughly 100.
            if (juce::Time::getMillisecondCounterHiRes() - start < (double) takeTimeoutMs)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (retryPauseMs));
                continue;
            }
            ::close (descriptor);
            return juce::Result::fail ("another process holds the lease");
        }
        ::close (descriptor);
        return juce::Result::fail ("fcntl F_SETLK failed (errno " + juce::String (error) + ")");
    }
}

void LeaseLock::release()
{
    // POSIX drops a process's record locks when it closes any descriptor of the file, so no other
    // code here may open and close the lease file while it is held.
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}
} // namespace RezovErizo::Wizard
