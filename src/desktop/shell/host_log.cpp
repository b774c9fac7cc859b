#include "desktop/shell/host_log.h"

#include <deque>
#include <memory>
#include <mutex>

namespace velko::vasq
{
namespace
{
struct LogState
{
    std::mutex mutex;
    std::deque<juce::String> ring;
    int ringCapacity = 0;
    juce::File file;
    bool fileOn = false;
    std::unique_ptr<juce::FileOutputStream> stream;
};

LogState& state()
{
    static auto* s = new LogState(); // never destroyed: threads may log during static teardown
    return *s;
}

bool openStream (LogState& s)
{
    s.stream.reset();
    if (s.file == juce::File())
        return false;
    s.file.getParentDirectory().createDirectory();
    auto out = std::make_unique<juce::FileOutputStream> (s.file);
    if (! out->openedOk())
        return false;
    s.stream = std::move (out); // FileOutputStream appends to an existing file
    return true;
}
} // namespace

juce::String HostLog::cutMessage (const juce::String& message, std::size_t maxBytes)
{
    const auto total = message.getNumBytesAsUTF8();
    if (total <= maxBytes)
        return message;

    // Walk whole characters so a cut never splits a UTF-8 sequence.
    std::size_t kept = 0;
    auto p = message.getCharPointer();
    int chars = 0;
    while (! p.isEmpty())
    {
        const auto width = juce::CharPointer_UTF8::getBytesRequiredFor (*p);
        if (kept + width > maxBytes)
            break;
        kept += width;
        ++p;
        ++chars;
    }
    return message.substring (0, chars) + " ...[+" + juce::String ((juce::int64) (total - kept)) + " bytes]";
}

juce::String HostLog::formatLine (const juce::Time& when, const juce::String& category, const juce::String& message)
{
    return when.formatted ("%Y-%m-%d %H:%M:%S.") + juce::String (when.getMilliseconds()).paddedLeft ('0', 3) + " ["
           + category + "] " + cutMessage (message);
}

void HostLog::log (const juce::String& category, const juce::String& message)
{
    auto& s = state();
    {
        const std::lock_guard<std::mutex> lock (s.mutex);
        if (s.ringCapacity <= 0 && s.stream == nullptr)
            return;
    }
    const auto line = formatLine (juce::Time::getCurrentTime(), category, message);

    const std::lock_guard<std::mutex> lock (s.mutex);
    if (s.ringCapacity > 0)
    {
        s.ring.push_back (line);
        while ((int) s.ring.size() > s.ringCapacity)
            s.ring.pop_front();
    }
    if (s.stream != nullptr)
    {
        s.stream->writeText (line + "\n", false, false, nullptr);
        s.stream->flush();
    }
}

bool HostLog::hasDestination()
{
    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.mutex);
    return s.ringCapacity > 0 || s.stream != nullptr;
}

void HostLog::setRingCapacity (int lines)
{
    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.mutex);
    s.ringCapacity = juce::jmax (0, lines);
    while ((int) s.ring.size() > s.ringCapacity)
        s.ring.pop_front();
}

juce::StringArray HostLog::recentLines()
{
    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.mutex);
    juce::StringArray out;
    for (const auto& line : s.ring)
        out.add (line);
    return out;
}

void HostLog::setFile (const juce::File& file)
{
    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.mutex);
    s.file = file;
    if (s.fileOn)
        openStream (s);
}

juce::File HostLog::getFile()
{
    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.mutex);
    return s.file;
}

bool HostLog::switchFileOn()
{
    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.mutex);
    s.fileOn = true;
    return s.stream != nullptr || openStream (s);
}

void HostLog::resetForTests()
{
    auto& s = state();
    const std::lock_guard<std::mutex> lock (s.mutex);
    s.ring.clear();
    s.ringCapacity = 0;
    s.stream.reset();
    s.file = juce::File();
    s.fileOn = false;
}
} // namespace velko::vasq
