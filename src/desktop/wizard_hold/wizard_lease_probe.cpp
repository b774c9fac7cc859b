/*
 * Names the wizard's lease file and tells whether a process holds its lock, by opening the file
 * read-only and asking who holds a lock on the whole of it.
 */
#include "desktop/wizard_hold/wizard_lease_probe.h"
#include "platform/whole_file_lock.h"

#include "wizard/handshake/lease_lock.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace velko::vasq
{
juce::File wizardLeaseFile (const juce::File& sharedFolder, const juce::String& testTag)
{
    RezovErizo::Wizard::LeaseLock naming;
    naming.testTag = testTag;
    return naming.leaseFile (sharedFolder);
}

LeaseProbe probeWizardLease (const juce::File& leaseFile)
{
    if (leaseFile == juce::File())
        return LeaseProbe::unknown;
    // Without O_NONBLOCK this open would wait for a writer if the path were a FIFO.
    const int fd = ::open (leaseFile.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // Only a missing file counts as free; a refused permission or a symbolic link fails too, but
    // gives unknown.
    if (fd < 0)
        return errno == ENOENT ? LeaseProbe::free : LeaseProbe::unknown;

    using RezovErizo::Platform::WholeFileLock::Holder;
    const auto holder = RezovErizo::Platform::WholeFileLock::holderOf (fd); // the whole file, as the wizard locks it
    ::close (fd);
    if (holder == Holder::unknown)
        return LeaseProbe::unknown;
    return holder == Holder::nobody ? LeaseProbe::free : LeaseProbe::held;
}
} // namespace velko::vasq
