/*
 * Parses lists of logical CPU numbers, writes them back in a short form and prepares raw option
 * text for a log line. parseCpuList drives a Reader, which walks the text once from left to right
 * and reports faults as positions for the error text. A successful parse ends with the sorted,
 * duplicate-free list from which formatCpuList builds its runs.
 */
#include "desktop/shell/cpu_list.h"

#include <algorithm>

namespace velko::vasq
{
namespace
{
// Seven digits reach at most 9999999, so the sum in Reader::number cannot overflow an int. Leading
// zeros count as digits too.
constexpr int maxDigits = 7;
constexpr std::size_t displayBytes = 64;

// Only the space is a blank: a tab inside a list is refused (and shown as "?"), since a list
// with a tab in it was not typed as the user sees it.
bool isBlank (char c) { return c == ' '; }
bool isDigit (char c) { return c >= '0' && c <= '9'; }

std::string shownCharacter (char c)
{
    // Without the cast, the bytes of a multi-byte UTF-8 character would be negative where char is
    // signed, and would turn into "?".
    const auto byte = (unsigned char) c;
    return byte < 32 || byte == 127 ? std::string ("?") : std::string (1, c);
}

/** A reader over the text; positions it reports are 1-based. */
struct Reader
{
    const std::string& text;
    std::size_t at = 0;

    void skipBlanks()
    {
        while (at < text.size() && isBlank (text[at]))
            ++at;
    }

    bool atEnd() const { return at >= text.size(); }
    std::size_t position() const { return at + 1; }

    /** A number with blanks around it; false with the position of the fault. */
    bool number (int& value, std::size_t& faultPosition)
    {
        skipBlanks();
        if (atEnd() || ! isDigit (text[at]))
        {
            faultPosition = position();
            return false;
        }
        value = 0;
        int digits = 0;
        while (! atEnd() && isDigit (text[at]))
        {
            if (++digits > maxDigits)
            {
                faultPosition = position();
                return false;
            }
            value = value * 10 + (text[at] - '0');
            ++at;
        }
        // Taking the trailing blanks lets the caller look straight at "-", "," or the end. In "1
        // 2" it finds the 2 at position 3 and refuses it.
        skipBlanks();
        return true;
    }
};
} // namespace

int cpuListCount (unsigned hardwareConcurrency)
{
    // A hardware concurrency of 0 means unknown; the lower limit makes it 1, so CPU 0 stays valid.
    return (int) std::clamp (hardwareConcurrency, 1u, 1024u);
}

bool parseCpuList (const std::string& text, int cpuCount, std::vector<int>& list, std::string& error)
{
    list.clear();
    error.clear();
    Reader reader { text };
    reader.skipBlanks();
    if (reader.atEnd())
    {
        error = "empty list";
        return false;
    }

    const auto fail = [&] (std::string message) {
        list.clear();
        error = std::move (message);
        return false;
    };

    for (;;)
    {
        int first = 0;
        std::size_t fault = 0;
        if (! reader.number (first, fault))
            return fail ("malformed (expected a CPU number at position " + std::to_string (fault) + ")");
        int last = first;
        if (! reader.atEnd() && text[reader.at] == '-')
        {
            ++reader.at;
            if (! reader.number (last, fault))
                return fail ("malformed (expected a CPU number after '-' at position " + std::to_string (fault) + ")");
            if (last < first)
                return fail ("descending range " + std::to_string (first) + "-" + std::to_string (last));
        }
        // Checking last covers first, which is never larger. The check stands before the loop, so
        // "0-9999999" is refused without filling the list.
        if (last >= cpuCount)
            return fail ("CPU " + std::to_string (last) + " out of range (this machine has " + std::to_string (cpuCount)
                         + " logical CPUs, 0-" + std::to_string (cpuCount - 1) + ")");
        for (int cpu = first; cpu <= last; ++cpu)
            list.push_back (cpu);

        if (reader.atEnd())
            break;
        if (text[reader.at] != ',')
            return fail ("malformed (unexpected '" + shownCharacter (text[reader.at]) + "' at position "
                         + std::to_string (reader.position()) + ")");
        // A number must follow the comma: "1," fails at position 3.
        ++reader.at;
    }

    // unique drops equal neighbours, so the sort has to come first: "5,0-2,1" ends as 0, 1, 2, 5.
    std::sort (list.begin(), list.end());
    list.erase (std::unique (list.begin(), list.end()), list.end());
    return true;
}

std::string formatCpuList (const std::vector<int>& list)
{
    std::string text;
    for (std::size_t i = 0; i < list.size();)
    {
        std::size_t end = i;
        // For 0, 1, 2, 5 the first run ends at index 2 and gives "0-2"; the next starts at index 3
        // and adds ",5".
        while (end + 1 < list.size() && list[end + 1] == list[end] + 1)
            ++end;
        if (! text.empty())
            text += ",";
        text += std::to_string (list[i]);
        if (end > i)
            text += "-" + std::to_string (list[end]);
        i = end + 1;
    }
    return text;
}

std::string cpuOptionDisplayText (const std::string& text)
{
    // With a two-byte character at indexes 63 and 64, keep goes from 64 to 63 and the whole
    // character is left out.
    std::size_t keep = std::min (text.size(), displayBytes);
    // Step back over continuation bytes so that no character is cut in two.
    if (keep < text.size())
        while (keep > 0 && ((unsigned char) text[keep] & 0xC0) == 0x80)
            --keep;
    std::string shown;
    for (std::size_t i = 0; i < keep; ++i)
        shown += shownCharacter (text[i]);
    if (keep < text.size())
        shown += "...";
    return shown;
}
} // namespace velko::vasq
