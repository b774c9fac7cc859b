#include "desktop/shell/live_lock.h"
#include "platform/whole_file_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace velko::vasq
{
LiveLock::LiveLock (juce::File lockFile) : file (std::move (lockFile)) {}

LiveLock::~LiveLock()
{
    if (fd >= 0)
        ::close (fd);
}

bool LiveLock::enter (int timeoutMs)
{
    if (fd >= 0)
        return true;
    if (file == juce::File())
        return false;
    const int descriptor = ::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0)
        return false;
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, timeoutMs);
    for (;;)
    {
        const int error = RezovErizo::Platform::WholeFileLock::tryLock (descriptor);
        if (error == 0)
        {
            fd = descriptor;
            return true;
        }
        const bool busy = error == EACCES || error == EAGAIN || error == EINTR;
        if (! busy || (juce::int32) (juce::Time::getMillisecondCounter() - deadline) >= 0)
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (retryPauseMs));
    }
    ::close (descriptor);
    return false;
}
} // namespace velko::vasq
