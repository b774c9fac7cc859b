#include "desktop/shell/host_log.h"

#include "platform/folders.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace velko::vasq
{
namespace
{
struct LogState
{
    std::mutex mutex; // the ring, the ring flag's writes and the category table
    std::atomic<bool> ringOn { false };
    std::unique_ptr<HostLog::Ring> ring;
    std::vector<juce::String> categories;
    std::uint64_t maxLines = 1000;

    std::atomic<bool> fileOn { false };
    std::mutex pathMutex; // the path (set once at start, read by writeLine and getFile)
    juce::File file;
};

LogState& state()
{
    static auto* s = new LogState(); // never destroyed: threads may log during static teardown
    return *s;
}

std::int64_t wallClockMs()
{
    timeval now {};
    ::gettimeofday (&now, nullptr);
    return (std::int64_t) now.tv_sec * 1000 + (std::int64_t) now.tv_usec / 1000;
}

std::uint8_t categoryIndex (LogState& s, const juce::String& category)
{
    for (size_t i = 0; i < s.categories.size(); ++i)
        if (s.categories[i] == category)
            return (std::uint8_t) i;
    if (s.categories.size() >= 255)
        return 255;
    s.categories.push_back (category);
    return (std::uint8_t) (s.categories.size() - 1);
}

void ringStep (LogState& s, const juce::String& category, const juce::String& message)
{
    const std::lock_guard<std::mutex> lock (s.mutex);
    if (s.ring == nullptr)
        return;
    auto& ring = *s.ring;
    HostLog::RingEntry entry;
    entry.categoryIndex = categoryIndex (s, category);
    entry.timeMs = wallClockMs();
    entry.message = HostLog::cutMessage (message, (std::size_t) ring.maxMessageBytes);
    if (message.getNumBytesAsUTF8() > ring.maxMessageBytes)
        ++ring.truncated;
    ring.totalBytes += entry.message.getNumBytesAsUTF8();
    ring.entries.push_back (std::move (entry));
    while (! ring.entries.empty() && (ring.entries.size() > ring.maxLines || ring.totalBytes > ring.maxBytes))
    {
        ring.totalBytes -= ring.entries.front().message.getNumBytesAsUTF8();
        ring.entries.pop_front();
        ++ring.dropped;
    }
}
} // namespace

juce::String HostLog::cutMessage (const juce::String& message, std::size_t maxBytes)
{
    const auto total = message.getNumBytesAsUTF8();
    if (total <= maxBytes)
        return message;
    const auto* bytes = message.toRawUTF8();
    auto p = maxBytes;
    while (p > 0 && (static_cast<unsigned char> (bytes[p]) & 0xC0) == 0x80)
        --p;
    return juce::String::fromUTF8 (bytes, (int) p) + " ...[+" + juce::String ((juce::int64) (total - p)) + " bytes]";
}

juce::String HostLog::formatLine (const juce::Time& when, const juce::String& category, const juce::String& message)
{
    return when.formatted ("%Y-%m-%d %H:%M:%S.") + juce::String (when.getMilliseconds()).paddedLeft ('0', 3) + " ["
           + category + "] " + message;
}

void HostLog::log (const juce::String& category, const juce::String& message)
{
    auto& s = state();
    if (s.ringOn.load())
        ringStep (s, category, message);
    if (! s.fileOn.load())
        return;
    const auto line = formatLine (juce::Time (wallClockMs()), category, message);
    if (juce::MessageManager::existsAndIsCurrentThread())
        writeLine (line);
    else
        juce::MessageManager::callAsync ([line] { writeLine (line); }); // refused once the loop quits
}

void HostLog::writeLine (const juce::String& line)
{
    auto& s = state();
    juce::File file;
    {
        const std::lock_guard<std::mutex> lock (s.pathMutex);
        file = s.file;
    }
    if (file == juce::File())
        return;
    if (file.existsAsFile() && file.getSize() > rotateAboveBytes)
    {
        const auto old = file.getSiblingFile (file.getFileName() + ".1");
        old.deleteFile();
        file.moveFileTo (old); // a failed rotation still appends below
    }
    // The user's alone (it names paths, devices and the account's state): 0600 from creation,
    // and a file an earlier version left wider is narrowed.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    struct stat info
    {};
    if (::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::geteuid())
    {
        if ((info.st_mode & 0077) != 0)
            ::fchmod (fd, 0600);
        const auto text = (line + "\n").toStdString();
        std::size_t done = 0;
        while (done < text.size())
        {
            const auto written = ::write (fd, text.data() + done, text.size() - done);
            if (written > 0)
                done += (std::size_t) written;
            else if (written < 0 && errno == EINTR)
                continue;
            else
                break;
        }
    }
    ::close (fd);
}

bool HostLog::isEnabled()
{
    auto& s = state();
    return s.fileOn.load() || s.ringOn.load();
}

void HostLog::openFile (const juce::File& settingsFile)
{
    auto& s = state();
    const auto file = settingsFile.getSiblingFile ("host.log");
    const auto folder = file.getParentDirectory();
    RezovErizo::Platform::ensureFolderExists (folder, 0700);
    // The host's own folder is the user's alone, also where an earlier version made it wider; a
    // folder of the user's choosing (--settings elsewhere) keeps its mode.
    const auto ownFolder = RezovErizo::Platform::namedFolder (RezovErizo::Platform::NamedFolder::ApplicationSupport).getChildFile ("Vasq");
    struct stat info
    {};
    if (folder == ownFolder && ::lstat (folder.getFullPathName().toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode)
        && info.st_uid == ::geteuid() && (info.st_mode & 0077) != 0)
        ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
    {
        const std::lock_guard<std::mutex> lock (s.pathMutex);
        s.file = file;
    }
    s.fileOn.store (true);
}

bool HostLog::openFileIfRequested (const juce::File& settingsFile)
{
    if (juce::SystemStats::getEnvironmentVariable ("VELKO_VASQ_DEBUG_LOG", {}) != "1")
        return false;
    openFile (settingsFile);
    log ("log", "host log started (" + juce::SystemStats::getOperatingSystemName() + ")");
    return true;
}

juce::File HostLog::getFile()
{
    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.pathMutex);
    return s.file;
}

void HostLog::setRingEnabled (bool on)
{
    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.mutex);
    if (on && s.ring == nullptr)
    {
        s.ring = std::make_unique<Ring>();
        s.ring->maxLines = s.maxLines;
    }
    if (! on)
    {
        s.ring.reset();
        s.categories.clear();
    }
    s.ringOn.store (on);
}

HostLog::RingSnapshot HostLog::ringSnapshot()
{
    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.mutex);
    RingSnapshot snapshot;
    if (s.ring == nullptr)
        return snapshot;
    snapshot.lines.assign (s.ring->entries.begin(), s.ring->entries.end());
    snapshot.categories = s.categories;
    snapshot.dropped = s.ring->dropped;
    snapshot.truncated = s.ring->truncated;
    return snapshot;
}

void HostLog::setRingCapacity (int lines)
{
    auto& s = state();
    {
        const std::lock_guard<std::mutex> lock (s.mutex);
        s.maxLines = (std::uint64_t) juce::jmax (1, lines);
        if (s.ring != nullptr)
            s.ring->maxLines = s.maxLines;
    }
    setRingEnabled (lines > 0);
}

juce::StringArray HostLog::recentLines()
{
    const auto snapshot = ringSnapshot();
    juce::StringArray out;
    for (const auto& entry : snapshot.lines)
    {
        const auto category = entry.categoryIndex < snapshot.categories.size() ? snapshot.categories[entry.categoryIndex]
                                                                                : juce::String ("?");
        out.add (formatLine (juce::Time (entry.timeMs), category, entry.message));
    }
    return out;
}

void HostLog::resetForTests()
{
    auto& s = state();
    {
        const std::lock_guard<std::mutex> lock (s.mutex);
        s.ring.reset();
        s.categories.clear();
        s.maxLines = 1000;
        s.ringOn.store (false);
    }
    const std::lock_guard<std::mutex> lock (s.pathMutex);
    s.file = juce::File();
    s.fileOn.store (false);
}
} // namespace velko::vasq
