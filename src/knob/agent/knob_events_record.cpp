/*
 * Keeps a bounded list of event lines in memory, folds repeats together, and saves the list as one
 * text file from a thread of its own. Each event is cleaned, split into time prefix, body and
 * count, and merged under recordLock. write then turns the whole list into text and hands it over
 * under writerLock, and the thread replaces the file through a temporary one. The two locks are
 * never held together, and no lock is held during the disk work, so a slow disk does not block
 * logging. recover has to set the file before startWriter will start anything.
 */
#include "knob/agent/knob_events_record.h"

#include "common/text/hex_digit.h"
#include "platform/crypto.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
// Six digits at most, the longest count addLocked reads back; a seven-digit count would return
// from the file as part of the body.
constexpr uint32_t kMaxCount = 999999;
// Shared by writeFile, which creates such names, and isLeftoverTemporaryName, which finds them
// again. At 17 characters, with one digit and ".log", it gives the minimum of 22 tested there.
constexpr const char* kTemporaryPrefix = ".knob_events_temp";

bool isHexDigit (char c) noexcept { return hexDigitValue (c) >= 0; }

bool isDigit (char c) noexcept { return c >= '0' && c <= '9'; }

char lower (char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char> (c - 'A' + 'a') : c; }

/** True when the first 20 bytes read "dddd-dd-dd dd:dd:dd ". */
bool hasPrefixShape (std::string_view line) noexcept
{
    static constexpr char shape[] = "dddd-dd-dd dd:dd:dd ";
    if (line.size() < 20)
        return false;
    // Only the shape is checked, not the ranges: a month of 99 passes.
    for (size_t i = 0; i < 20; ++i)
        if (shape[i] == 'd' ? ! isDigit (line[i]) : line[i] != shape[i])
            return false;
    return true;
}

int64_t unixSecondsNow()
{
    timeval now {};
    ::gettimeofday (&now, nullptr);
    return static_cast<int64_t> (now.tv_sec);
}

// One write may take only part of the text, so it goes on from where the last one stopped. An
// interrupted call is repeated; a result of 0 counts as failure, which keeps the loop from running
// forever.
bool writeAll (int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size())
    {
        const auto written = ::write (fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += static_cast<size_t> (written);
    }
    return true;
}
} // namespace

KnobEventsRecord::KnobEventsRecord (Trace traceToUse, WallClock wallClockToUse)
    : trace (std::move (traceToUse)), wallClock (wallClockToUse ? std::move (wallClockToUse) : WallClock (&unixSecondsNow))
{
}

// The thread uses this object's members, so it has to be joined before they go.
KnobEventsRecord::~KnobEventsRecord() { stopWriter(); }

// Makes text fit for one log line and shortens long identifiers. Cleaning a cleaned line again
// leaves its shortened ids as they are, which matters because logEvent's text passes through here
// a second time in addLocked.
std::string KnobEventsRecord::cleanLogText (std::string_view text, size_t limit)
{
    std::string out;
    size_t i = 0;
    while (i < text.size() && out.size() < limit)
    {
        const char c = text[i];
        if (isHexDigit (c))
        {
            std::string digits;
            size_t end = i;
            // Colons and dashes do not end a run, so an id written in groups counts as one. A
            // space does, so the 8 digits of a date and the 6 of a time stay below 12 and are
            // kept.
            for (size_t j = i; j < text.size() && (isHexDigit (text[j]) || text[j] == ':' || text[j] == '-'); ++j)
                if (isHexDigit (text[j]))
                {
                    digits += text[j];
                    // Ends after the last digit, so a trailing colon or dash is not swallowed and
                    // is handled as ordinary text.
                    end = j + 1;
                }
            // Fewer than 12 digits stay as written. Exactly 12 keep only the last four, so
            // 001122334455 becomes "..44:55", and a longer run becomes "#".
            if (digits.size() < 12)
                out.append (text.substr (i, end - i));
            else if (digits.size() == 12)
                out += std::string ("..") + lower (digits[8]) + lower (digits[9]) + ":" + lower (digits[10]) + lower (digits[11]);
            else
                out += "#";
            i = end;
            continue;
        }
        const auto byte = static_cast<unsigned char> (c);
        ++i;
        if (byte >= 0x20 && byte <= 0x7e)
        {
            out += c;
            continue;
        }
        out += '?';
        // A UTF-8 lead byte takes its continuation bytes with it, so one accented letter gives one
        // question mark and not two.
        if (byte >= 0xc0)
            while (i < text.size() && (static_cast<unsigned char> (text[i]) & 0xc0) == 0x80)
                ++i;
    }
    // The loop tests the limit before it appends, and a run of digits can add several characters
    // at once, so the excess is cut here.
    if (out.size() > limit)
        out.resize (limit);
    return out;
}

std::string KnobEventsRecord::timePrefix (int64_t unixSeconds)
{
    const auto seconds = static_cast<time_t> (unixSeconds);
    std::tm local {};
    // These values remain if the local time cannot be worked out, so the prefix still has the
    // shape hasPrefixShape expects.
    int year = 1900, month = 1, day = 0, hour = 0, minute = 0;
    if (::localtime_r (&seconds, &local) != nullptr)
    {
        year = local.tm_year + 1900;
        month = local.tm_mon + 1;
        day = local.tm_mday;
        hour = local.tm_hour;
        minute = local.tm_min;
    }
    // The double remainder keeps the second within 0 to 59 for times before 1970 as well: -1 gives
    // 59.
    const int second = static_cast<int> (((unixSeconds % 60) + 60) % 60);
    char buffer[48];
    std::snprintf (buffer, sizeof (buffer), "%04d-%02d-%02d %02d:%02d:%02d ", year, month, day, hour, minute, second);
    return buffer;
}

void KnobEventsRecord::logEvent (std::string_view source, std::string_view text)
{
    auto line = timePrefix (wallClock()) + cleanLogText (source, 12) + " " + cleanLogText (text, kMaxLineBytes);
    if (line.size() > kMaxLineBytes)
        line.resize (kMaxLineBytes);
    // The line is built before the lock is taken, so only the merge holds up other threads.
    std::lock_guard<std::mutex> hold (recordLock);
    addLocked (line);
}

void KnobEventsRecord::addEventLine (std::string_view line)
{
    std::lock_guard<std::mutex> hold (recordLock);
    addLocked (line);
}

// The caller must hold recordLock. New events and lines read back from the file both come through
// here, so a reloaded list is parsed and folded by the same rules.
void KnobEventsRecord::addLocked (std::string_view rawLine)
{
    const auto line = cleanLogText (rawLine, kMaxLineBytes);
    if (line.empty())
        return;

    Entry entry;
    if (hasPrefixShape (line))
    {
        entry.prefix = line.substr (0, 20);
        entry.body = line.substr (20);
    }
    else
    {
        entry.body = line;
    }

    // A count suffix " (xN)", N of 1-6 digits and at least 2, is the entry's count.
    if (const auto open = entry.body.rfind (" (x"); open != std::string::npos && entry.body.size() >= open + 5
                                                    && entry.body.back() == ')')
    {
        // For "link up (x12)" open is 7 and the size 13, so 13 - 7 - 4 = 2 characters are taken
        // from position 10: "12".
        const auto digits = std::string_view (entry.body).substr (open + 3, entry.body.size() - open - 4);
        // With 1 to 6 characters, all digits, std::stoul cannot throw. A count of 0 or 1 is left
        // in the body as plain text.
        if (! digits.empty() && digits.size() <= 6 && std::all_of (digits.begin(), digits.end(), isDigit))
            if (const auto count = static_cast<uint32_t> (std::stoul (std::string (digits))); count >= 2)
            {
                entry.count = count;
                entry.body.resize (open);
            }
    }
    entries.push_back (std::move (entry));

    // Folding: a block of 1-4 entries that repeats the block before it merges into it.
    const auto same = [] (const Entry& a, const Entry& b) { return a.body == b.body && a.prefix.empty() == b.prefix.empty(); };
    // With A B A B, block length 1 finds B unlike A, then length 2 finds both pairs alike and
    // leaves A B with counts of 2 each.
    for (size_t k = 1; k <= 4;)
    {
        const size_t n = entries.size();
        bool merged = false;
        if (n >= 2 * k)
        {
            bool equal = true;
            for (size_t i = 0; i < k && equal; ++i)
                equal = same (entries[n - 2 * k + i], entries[n - k + i]);
            if (equal)
            {
                for (size_t i = 0; i < k; ++i)
                {
                    auto& earlier = entries[n - 2 * k + i];
                    const auto& later = entries[n - k + i];
                    // The merged entry shows when the event last happened.
                    earlier.prefix = later.prefix;
                    // Counts add up, so a block of 3 and one of 2 give 5, held at the maximum that
                    // can be read back.
                    earlier.count = std::min<uint64_t> (kMaxCount, static_cast<uint64_t> (earlier.count) + later.count);
                }
                entries.resize (n - k);
                merged = true;
            }
        }
        // After a merge the end of the list is new and may match at a shorter length, so the
        // search starts again at 1. It must end, since each merge removes entries.
        k = merged ? 1 : k + 1;
    }

    // The oldest entries go first.
    while (entries.size() > kMaxEntries)
        entries.erase (entries.begin());
    dirty = true;
}

// The caller must hold recordLock.
std::string KnobEventsRecord::textLocked() const
{
    std::string text;
    for (const auto& entry : entries)
    {
        auto line = entry.prefix + entry.body;
        if (entry.count > 1)
        {
            const auto suffix = " (x" + std::to_string (entry.count) + ")";
            // The body is shortened to make room for the count; cutting the finished line would
            // lose the count.
            if (line.size() + suffix.size() > kMaxLineBytes)
                line.resize (kMaxLineBytes - suffix.size());
            line += suffix;
        }
        text += line + "\n";
    }
    return text;
}

std::vector<std::string> KnobEventsRecord::lines() const
{
    std::string text;
    {
        std::lock_guard<std::mutex> hold (recordLock);
        text = textLocked();
    }
    std::vector<std::string> result;
    for (size_t start = 0; start < text.size();)
    {
        // textLocked ends every line with a line break, so the search finds one for each start.
        const auto end = text.find ('\n', start);
        result.push_back (text.substr (start, end - start));
        start = end + 1;
    }
    return result;
}

// Accepts what writeFile can create, such as the prefix followed by "1a2b_2.log". Strict on
// purpose of deletion: recover removes regular files whose names pass here.
bool KnobEventsRecord::isLeftoverTemporaryName (std::string_view name) noexcept
{
    const std::string_view prefix (kTemporaryPrefix);
    if (name.size() < 22 || name.substr (0, prefix.size()) != prefix || name.substr (name.size() - 4) != ".log")
        return false;
    const auto middle = name.substr (prefix.size(), name.size() - prefix.size() - 4);
    if (middle.empty() || ! isHexDigit (middle[0]))
        return false;
    return std::all_of (middle.begin(), middle.end(), [] (char c) { return isHexDigit (c) || c == '_'; });
}

// Recovery comes first, so that the thread starts with the file known and the saved entries
// loaded.
void KnobEventsRecord::open (const juce::File& recordFile)
{
    recover (recordFile);
    startWriter();
}

void KnobEventsRecord::recover (const juce::File& recordFile)
{
    const auto folder = recordFile.getParentDirectory();
    if (DIR* listing = ::opendir (folder.getFullPathName().toRawUTF8()))
    {
        while (const dirent* item = ::readdir (listing))
        {
            // Looks at the entry itself and not at a link's target, so only regular files are
            // removed and a symbolic link or folder with such a name stays.
            struct stat info = {};
            if (isLeftoverTemporaryName (item->d_name)
                && ::fstatat (::dirfd (listing), item->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG (info.st_mode))
                ::unlinkat (::dirfd (listing), item->d_name, 0);
        }
        ::closedir (listing);
    }

    std::lock_guard<std::mutex> hold (recordLock);
    file = recordFile;
    // A missing, oversized or only partly read file leaves the entries in memory as they were.
    if (recordFile.existsAsFile() && recordFile.getSize() <= kMaxFileBytes)
    {
        // The read counts only when it got the whole file (it may change meanwhile).
        const auto expected = recordFile.getSize();
        juce::MemoryBlock bytes;
        if (recordFile.loadFileAsData (bytes) && static_cast<int64_t> (bytes.getSize()) == expected)
        {
            entries.clear();
            std::string line;
            const auto* data = static_cast<const char*> (bytes.getData());
            // Trailing carriage returns are removed and empty lines skipped, so a file with CRLF
            // line ends reads the same.
            const auto flush = [this, &line] {
                while (! line.empty() && line.back() == '\r')
                    line.pop_back();
                if (! line.empty())
                    addLocked (line);
                line.clear();
            };
            for (size_t i = 0; i < bytes.getSize(); ++i)
            {
                if (data[i] == '\n')
                    flush();
                else if (data[i] != '\0')
                    line += data[i];
            }
            // Takes in a last line that has no line break.
            flush();
        }
    }
    // addLocked marked the list as changed while loading; without this reset the file would be
    // rewritten with no new event.
    dirty = false;
}

void KnobEventsRecord::startWriter()
{
    {
        std::lock_guard<std::mutex> hold (recordLock);
        if (file == juce::File())
            return;
    }
    std::lock_guard<std::mutex> hold (writerLock);
    // Assigning to a thread that is still joinable would end the program, so a new one starts only
    // after the old one was joined.
    if (! alive && ! writer.joinable())
    {
        // Set before the thread runs, so that a forced write made at once already waits for it.
        alive = true;
        stopFlag = false;
        writer = std::thread ([this] { writerLoop(); });
    }
}

KnobEventsRecord::WriterProgress KnobEventsRecord::writerProgress()
{
    std::lock_guard<std::mutex> hold (writerLock);
    return { generation, writtenGeneration, writeFailed, alive };
}

bool KnobEventsRecord::pendingWriteDue (int64_t now, int64_t& due) const
{
    std::lock_guard<std::mutex> hold (recordLock);
    if (! dirty || file == juce::File())
        return false;
    // The first text is due at once, later ones a second after the last hand-off: after 5000 the
    // next is due at 6000. due is set only when the result is true.
    due = handedOff ? lastHandOff + 1000 : now;
    return true;
}

// A forced call skips the one-second spacing, but still does nothing when there is no file or no
// change.
void KnobEventsRecord::write (int64_t now, bool forced)
{
    std::string text;
    juce::String path;
    {
        std::lock_guard<std::mutex> hold (recordLock);
        if (file == juce::File() || ! dirty || (! forced && handedOff && now - lastHandOff < 1000))
            return;
        text = textLocked();
        path = file.getFullPathName();
        dirty = false;
        handedOff = true;
        lastHandOff = now;
    }

    // Handed over even while no writer runs: one started later writes it first.
    bool traceFailure = false;
    {
        std::unique_lock<std::mutex> hold (writerLock);
        // Replaces a text the thread has not taken yet. Nothing is lost, since each text holds the
        // whole list.
        pendingText = std::move (text);
        pending = true;
        const auto mine = ++generation;
        writerCondition.notify_all();
        // The wait lets go of writerLock so the thread can work, and it ends after 1.5 s at the
        // latest. A failed write also advances writtenGeneration, so it ends the wait too.
        if (forced && alive)
            writerCondition.wait_for (hold, std::chrono::milliseconds (1500), [&] { return writtenGeneration >= mine || ! alive; });
        // Reports the first failure of a row and not each one; a success arms the report again.
        // Without a forced wait, a failure is noticed at a later call.
        traceFailure = writeFailed && ! failureTraced;
        failureTraced = writeFailed;
    }
    if (traceFailure && trace)
        trace ("knob: the always-on record could not be written at " + path);
}

void KnobEventsRecord::stopWriter()
{
    {
        std::lock_guard<std::mutex> hold (writerLock);
        stopFlag = true;
        writerCondition.notify_all();
    }
    // Joined after writerLock is released, because the thread needs that lock to finish.
    if (writer.joinable())
        writer.join();
}

void KnobEventsRecord::writerLoop()
{
    std::unique_lock<std::mutex> hold (writerLock);
    for (;;)
    {
        // Pending work first: a text handed over before the stop is still written.
        writerCondition.wait (hold, [this] { return pending || stopFlag; });
        // Awake with nothing pending means a stop was asked for.
        if (! pending)
        {
            alive = false;
            writerCondition.notify_all();
            return;
        }
        const auto text = std::move (pendingText);
        pendingText.clear();
        pending = false;
        // Remembers which hand-off this text belongs to. If a newer one arrives during the write,
        // its waiter is not released by this older number, and the loop takes the newer text next.
        const auto mine = generation;
        // Released for the disk work, so write can hand over new text meanwhile.
        hold.unlock();
        const bool ok = writeFile (text);
        hold.lock();
        writtenGeneration = mine;
        writeFailed = ! ok;
        writerCondition.notify_all();
    }
}

bool KnobEventsRecord::writeFile (const std::string& text) const
{
    juce::File target;
    {
        std::lock_guard<std::mutex> hold (recordLock);
        target = file;
    }
    const auto folder = target.getParentDirectory().getFullPathName().toStdString();

    // A hidden name beside the target: the prefix, a random 32-bit number in hexadecimal,
    // "_2", "_3" ... while that name is taken, ".log" (what recover deletes after a crash).
    uint32_t random = 0;
    Platform::secureRandomBytes (reinterpret_cast<uint8_t*> (&random), sizeof (random));
    char number[16];
    std::snprintf (number, sizeof (number), "%x", random);
    std::string temporary;
    int fd = -1;
    // Only a name already taken leads to another try; any other error ends the attempt at once.
    for (int n = 1; fd < 0 && n <= 1000; ++n)
    {
        temporary = folder + "/" + kTemporaryPrefix + number + (n > 1 ? "_" + std::to_string (n) : std::string()) + ".log";
        // O_EXCL makes sure the file is newly created and not an existing one opened, and 0600
        // limits it to its owner.
        fd = ::open (temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    // Synced before the rename and the folder after it, so that a crash leaves either the
    // old file or the new one, whole. The size on disk must be the text's: a short write
    // (a full disk) never replaces the file.
    struct stat info {};
    bool ok = writeAll (fd, text) && ::fsync (fd) == 0 && ::fstat (fd, &info) == 0
              && info.st_size == static_cast<off_t> (text.size());
    // close stands first so that the descriptor is closed even when an earlier step failed.
    ok = ::close (fd) == 0 && ok;
    if (ok)
    {
        ok = false;
        // Up to five tries with 100 ms between them, so at most 400 ms of pauses. The thread
        // sleeps without holding a lock.
        for (int attempt = 0; attempt < 5 && ! ok; ++attempt)
        {
            ok = ::rename (temporary.c_str(), target.getFullPathName().toRawUTF8()) == 0;
            if (! ok && attempt < 4)
                std::this_thread::sleep_for (std::chrono::milliseconds (100));
        }
    }
    if (! ok)
    {
        ::unlink (temporary.c_str());
        return false;
    }
    // If the folder cannot be opened for syncing, the write still counts as done, since the new
    // file is already in place.
    if (const int dir = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0)
    {
        ::fsync (dir);
        ::close (dir);
    }
    return true;
}
} // namespace RezovErizo
