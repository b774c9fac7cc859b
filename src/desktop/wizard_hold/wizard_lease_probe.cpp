#include "desktop/wizard_hold/wizard_lease_probe.h"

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
    const int fd = ::open (leaseFile.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? LeaseProbe::free : LeaseProbe::unknown;

    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // the whole file, as the wizard locks it
    int result;
    do
        result = ::fcntl (fd, F_GETLK, &lock);
    while (result != 0 && errno == EINTR);
    ::close (fd);
    if (result != 0)
        return LeaseProbe::unknown;
    return lock.l_type == F_UNLCK ? LeaseProbe::free : LeaseProbe::held;
}
} // namespace velko::vasq
