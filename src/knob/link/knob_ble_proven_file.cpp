/*
 * Keeps a short, ordered list of proven knobs in memory and mirrors it in a small text file. read
 * replays the file through remember, so the rules for duplicates, order and the limit of ten hold
 * for loaded lines as well as new ones. Entries 0 to count - 1 are in use, oldest first, with
 * upper-case UUIDs, and the slots behind them are kept zeroed. write saves what text gives and
 * swaps it in by a rename.
 */
#include "knob/link/knob_ble_proven_file.h"

#include "common/text/hex_digit.h"
#include "platform/folders.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace RezovErizo
{
namespace
{
// Lifts only a to f, the letters a UUID can hold, so that either case finds the stored upper-case
// text.
std::string upper (const std::string& text)
{
    std::string out (text);
    for (auto& c : out)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char> (c - 'a' + 'A');
    return out;
}

bool writeAll (int fd, const char* data, size_t length)
{
    while (length > 0)
    {
        const ssize_t n = ::write (fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of zero counts as failure too, or the loop could spin without progress.
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<size_t> (n);
    }
    return true;
}

/** A line is taken only in its exact form: 36-character UUID, one space, six hex digits. */
bool parseLine (const std::string& line, std::string& uuid, uint8_t* tag)
{
    if (line.size() != 43 || line.find (' ') != 36 || ! ProvenTable::isUuidText (line.data(), 36))
        return false;
    for (size_t i = 0; i < 3; ++i)
    {
        const int high = hexDigitValue (line[37 + 2 * i]);
        const int low = hexDigitValue (line[38 + 2 * i]);
        if (high < 0 || low < 0)
            return false;
        // "1b" gives 1 * 16 + 11 = 27. A bad digit further on leaves tag partly filled, so it may
        // be used only after true.
        tag[i] = static_cast<uint8_t> (high * 16 + low);
    }
    uuid = line.substr (0, 36);
    return true;
}
} // namespace

bool ProvenTable::isUuidText (const char* text, size_t length)
{
    if (text == nullptr || length != 36)
        return false;
    for (size_t i = 0; i < 36; ++i)
    {
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphenPlace ? text[i] != '-' : hexDigitValue (text[i]) < 0)
            return false;
    }
    return true;
}

bool ProvenTable::contains (const std::string& uuid) const
{
    const auto key = upper (uuid);
    for (size_t i = 0; i < count; ++i)
        if (key == entries[i].uuid)
            return true;
    return false;
}

bool ProvenTable::remove (const std::string& uuid)
{
    if (! isUuidText (uuid.data(), uuid.size()))
        return false;
    const auto key = upper (uuid);
    for (size_t i = 0; i < count; ++i)
    {
        if (key != entries[i].uuid)
            continue;
        for (size_t j = i + 1; j < count; ++j)
            entries[j - 1] = entries[j];
        entries[--count] = {};
        return true;
    }
    return false;
}

bool ProvenTable::remember (const std::string& uuid, const uint8_t* tag)
{
    if (tag == nullptr || ! isUuidText (uuid.data(), uuid.size()))
        return false;
    if (count > 0 && upper (uuid) == entries[count - 1].uuid && std::memcmp (entries[count - 1].tag, tag, 3) == 0)
        return false; // already the newest, with this tag
    // Removing first matters at the limit: a known knob frees its own slot, so the eviction below
    // takes no other entry.
    remove (uuid);
    if (count == capacity)
    {
        for (size_t j = 1; j < count; ++j)
            entries[j - 1] = entries[j];
        --count;
    }
    auto& entry = entries[count++];
    // Zeroing leaves byte 36 as the terminator that the comparisons with uuid rely on; the copy
    // below writes only 36 bytes.
    entry = {};
    std::memcpy (entry.uuid, upper (uuid).c_str(), 36);
    std::memcpy (entry.tag, tag, 3);
    return true;
}

// Packs the survivors to the front in their old order: with tags A, B, C and only B missing from
// the list, C moves to slot 1 and count becomes 2. An empty list drops every entry.
bool ProvenTable::prune (const WifiAllowlist& list)
{
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i)
    {
        bool known = false;
        for (size_t t = 0; t < list.count && ! known; ++t)
            known = std::memcmp (list.tags[t], entries[i].tag, 3) == 0;
        if (known)
            entries[kept++] = entries[i];
    }
    const bool removed = kept != count;
    for (size_t i = kept; i < count; ++i)
        entries[i] = {};
    count = kept;
    return removed;
}

void ProvenTable::read (const juce::File& file)
{
    count = 0;
    for (auto& entry : entries)
        entry = {};
    if (! file.existsAsFile() || file.getSize() > maxFileBytes)
        return;
    const auto content = file.loadFileAsString().toStdString();
    if (content.size() > static_cast<size_t> (maxFileBytes))
        return; // grew between the size check and the read
    size_t start = 0;
    while (start <= content.size())
    {
        auto end = content.find ('\n', start);
        // The last line needs no line feed: end becomes the size, and end + 1 then passes it and
        // stops the loop.
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr (start, end - start);
        if (! line.empty() && line.back() == '\r')
            line.pop_back();
        std::string uuid;
        uint8_t tag[3];
        if (! line.empty() && parseLine (line, uuid, tag))
            remember (uuid, tag);
        start = end + 1;
    }
}

std::string ProvenTable::text() const
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Each line is 36 + 1 + 6 + 1 = 44 bytes, so a full table makes 440.
    out.reserve (count * 44);
    for (size_t i = 0; i < count; ++i)
    {
        out.append (entries[i].uuid, 36);
        out += ' ';
        for (auto byte : entries[i].tag)
        {
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
        out += '\n';
    }
    return out;
}

bool ProvenTable::write (const juce::File& file) const
{
    if (file == juce::File() || ! file.getParentDirectory().isDirectory())
        return false;
    std::random_device random;
    // A sibling shares the folder, and so normally the file system, which rename needs to replace
    // the file in one step.
    const auto temporary = file.getSiblingFile (file.getFileNameWithoutExtension() + "_temp"
                                                + juce::String::toHexString (static_cast<int> (random() & 0x7fffffff))
                                                + file.getFileExtension());
    const auto temporaryPath = temporary.getFullPathName().toStdString();
    const int fd = ::open (temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const auto content = text();
    // The content is synced before the rename, so the final name is not given to data still
    // waiting to be stored.
    bool ok = writeAll (fd, content.data(), content.size()) && ::fsync (fd) == 0;
    // close stands first in the expression so that the descriptor is released even when writing or
    // syncing failed.
    ok = ::close (fd) == 0 && ok;
    if (ok)
        ok = ::rename (temporaryPath.c_str(), file.getFullPathName().toRawUTF8()) == 0;
    if (! ok)
        ::unlink (temporaryPath.c_str());
    return ok;
}

juce::File provenFileLocation()
{
    return Platform::namedFolder (Platform::NamedFolder::ApplicationSupport)
        .getChildFile ("knob")
        .getChildFile ("orskel_ble_proven.txt");
}
} // namespace RezovErizo
