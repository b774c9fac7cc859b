/*
 * Watches one folder through inotify on a thread of its own and reports changes of its direct
 * entries. start() opens the descriptors and the thread, run() turns kernel records into onChange
 * calls, and stop() wakes the loop through an eventfd. Both callbacks run on the watching thread.
 * If the watch ends by itself, onStopped is called, and stop() has to come before a new start().
 */
#include "platform/folder_watcher.h"

#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace RezovErizo::Platform
{
namespace
{
// Written data is reported when the writer closes the file, not at each write. A rename inside the
// folder arrives as two events, one for each name.
constexpr std::uint32_t entryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE;
// The kernel sends IN_UNMOUNT and IN_IGNORED unasked, so start() requests only the first two.
constexpr std::uint32_t folderGoneEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// The entry's name as text. A name with bytes beyond ASCII is none of the names the
// watchers look for, and JUCE's decoder would read past a malformed end: such an entry
// is reported as a change of the whole folder, without its name.
juce::String entryName (const char* name)
{
    // The cast matters where char is signed: 0xC3 would be negative there and would pass as ASCII.
    for (auto* p = name; *p != 0; ++p)
        if ((unsigned char) *p >= 0x80)
            return {};
    return juce::String (name);
}
} // namespace

FolderWatcher::FolderWatcher (const juce::File& folderToWatch, ChangeCallback changeCallback, StoppedCallback stoppedCallback)
    : folder (folderToWatch), onChange (std::move (changeCallback)), onStopped (std::move (stoppedCallback))
{
}

FolderWatcher::~FolderWatcher()
{
    stop();
}

bool FolderWatcher::start()
{
    if (thread.joinable())
        return true;

    stopping = false;
    inotifyFd = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    wakeFd = ::eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC);

    // IN_ONLYDIR makes this fail when the path is not a folder.
    const bool watched = inotifyFd >= 0 && wakeFd >= 0
                         && ::inotify_add_watch (inotifyFd, folder.getFullPathName().toRawUTF8(),
                                                 entryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR)
                                >= 0;
    if (! watched)
    {
        closeDescriptors();
        return false;
    }

    // Set before the thread exists: run() clears it at its end, and a later store here could
    // overwrite that.
    running = true;
    try
    {
        thread = std::thread ([this] { run(); });
    }
    catch (const std::system_error&)
    {
        running = false;
        closeDescriptors();
        return false;
    }
    return true;
}

void FolderWatcher::stop()
{
    // Set before the wake-up, so that the loop finds it when poll returns.
    stopping = true;

    if (thread.joinable())
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof (one));

        if (thread.get_id() == std::this_thread::get_id())
            thread.detach(); // stop() from a callback: the loop sees `stopping` and ends
        else
            thread.join();
    }

    // When another thread stops the watcher, the join comes first; otherwise the loop could poll a
    // number already reused for another file.
    closeDescriptors();
}

void FolderWatcher::closeDescriptors() noexcept
{
    if (inotifyFd >= 0)
        ::close (inotifyFd);
    if (wakeFd >= 0)
        ::close (wakeFd);
    inotifyFd = -1;
    wakeFd = -1;
}

void FolderWatcher::run()
{
    // inotify records are aligned like struct inotify_event.
    alignas (inotify_event) char buffer[16384];
    bool failed = false;

    while (! failed)
    {
        // The wait has no timeout, so wakeFd is what ends it while the folder is quiet.
        pollfd fds[2] = { { inotifyFd, POLLIN, 0 }, { wakeFd, POLLIN, 0 } };
        const int ready = ::poll (fds, 2, -1);

        if (stopping)
            break;

        if (ready < 0)
        {
            if (errno == EINTR)
                continue;
            failed = true;
            break;
        }

        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        {
            failed = true;
            break;
        }

        if ((fds[0].revents & POLLIN) == 0)
            continue;

        // Reads until EAGAIN. This relies on IN_NONBLOCK: a blocking read would wait here, where
        // the eventfd cannot wake it.
        for (;;)
        {
            const auto got = ::read (inotifyFd, buffer, sizeof (buffer));
            if (got < 0)
            {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN)
                    failed = true;
                break;
            }
            if (got == 0)
                break;

            // One read may return several records of different sizes. With a 16-byte header and a
            // len of 16, offset moves on by 32.
            for (ssize_t offset = 0; offset < got && ! failed && ! stopping;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (buffer + offset);
                offset += (ssize_t) (sizeof (inotify_event) + event->len);

                if ((event->mask & IN_Q_OVERFLOW) != 0)
                    onChange ({}); // events were lost: everything may have changed
                else if ((event->mask & folderGoneEvents) != 0)
                    failed = true;
                else if ((event->mask & entryEvents) != 0)
                    onChange (entryName (event->len > 0 ? event->name : ""));
            }

            if (stopping)
                break;
        }

        if (stopping)
            break;
    }

    running = false;

    // A requested stop is not reported, even if the folder vanished at the same moment.
    if (failed && ! stopping)
        onStopped();
}
} // namespace RezovErizo::Platform
