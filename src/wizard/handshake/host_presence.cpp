#include "wizard/handshake/host_presence.h"
#include "platform/whole_file_lock.h"

#include "common/wizard_channel/wizard_channel_names.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo::Wizard
{
namespace
{
enum class PlaceAnswer
{
    nobody,
    holder,
    unexamined,
};

PlaceAnswer examine (const juce::String& path)
{
    // Non-blocking: a FIFO standing in the file's place must not stall the probe; no
    // symbolic link is followed out of the runtime folder.
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno == ENOENT ? PlaceAnswer::nobody : PlaceAnswer::unexamined;

    struct stat info {};
    if (::fstat (fd, &info) != 0 || ! S_ISREG (info.st_mode) || info.st_uid != ::geteuid())
    {
        // Not the host's file: it cannot say that nobody runs.
        ::close (fd);
        return PlaceAnswer::unexamined;
    }

    using Platform::WholeFileLock::Holder;
    const auto holder = Platform::WholeFileLock::holderOf (fd);
    ::close (fd);
    if (holder == Holder::unknown)
        return PlaceAnswer::unexamined;
    return holder == Holder::another ? PlaceAnswer::holder : PlaceAnswer::nobody;
}
} // namespace

HostPresence probeLiveLockFiles (const juce::StringArray& paths)
{
    bool unexamined = false;
    for (const auto& path : paths)
    {
        const auto answer = examine (path);
        if (answer == PlaceAnswer::holder)
            return HostPresence::running;
        if (answer == PlaceAnswer::unexamined)
            unexamined = true;
    }
    return unexamined ? HostPresence::unknown : HostPresence::notRunning;
}

HostPresence isDesktopHostRunning()
{
    return probeLiveLockFiles (liveLockCandidatePaths());
}
} // namespace RezovErizo::Wizard
