/*
 * Formats text, numbers, addresses and time stamps into a caller's buffer and writes bytes to a
 * descriptor. The numeric methods produce their digits in reverse in a small local array, then
 * append them through add(), where the capacity check and the terminating NUL are kept. Once
 * something has been cut, the flag stays set until clear().
 */
#include "common/crash/signal_safe_text.h"

#include <cerrno>

#include <unistd.h>

namespace RezovErizo
{
namespace
{
constexpr long long secondsPerDay = 86400;

struct CivilDate
{
    long long year;
    int month; // 1 to 12
    int day;   // 1 to 31
};

// The proleptic Gregorian date of a day count since 1970-01-01, in whole 400-year eras
// of 146097 days (the days-to-civil conversion of H. Hinnant's date algorithms).
CivilDate civilDateOf (long long daysSinceEpoch) noexcept
{
    // Years are counted from March, which puts the leap day at the end of a year. Day 0 becomes
    // 719468: era 4, day 135080 of it, year 369, day 306, which comes out as 1970-01-01.
    const long long days = daysSinceEpoch + 719468; // days since 0000-03-01
    // Rounds down for negative days too: -1 gives era -1, not 0.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    // Takes out the leap days passed so far, so that dividing by 365 gives whole years.
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // From March on, each five months span 153 days, which lets integer arithmetic replace a month
    // table.
    const long long monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int> (dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    const int month = static_cast<int> (monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    // January and February belong to the year that began the March before, hence the added 1.
    return { yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day };
}
} // namespace

FixedText::FixedText (char* bufferToUse, std::size_t capacityOfBuffer) noexcept
    : buffer (bufferToUse), capacity (capacityOfBuffer)
{
    if (capacity > 0)
        buffer[0] = '\0';
}

void FixedText::clear() noexcept
{
    used = 0;
    cut = false;
    if (capacity > 0)
        buffer[0] = '\0';
}

FixedText& FixedText::add (const char* text, std::size_t length) noexcept
{
    if (text == nullptr || capacity == 0)
        return *this;
    for (std::size_t i = 0; i < length; ++i)
    {
        // One byte is held back for the NUL: a capacity of 8 takes 7 characters.
        if (used + 1 >= capacity)
        {
            cut = true;
            break;
        }
        buffer[used++] = text[i];
    }
    buffer[used] = '\0';
    return *this;
}

FixedText& FixedText::add (const char* text) noexcept
{
    if (text == nullptr)
        return *this;
    std::size_t length = 0;
    while (text[length] != '\0')
        ++length;
    return add (text, length);
}

FixedText& FixedText::add (char c) noexcept
{
    return add (&c, 1);
}

FixedText& FixedText::addRepeated (char c, std::size_t count) noexcept
{
    // Stops at the first cut, so a huge count does not keep looping on a full buffer.
    for (std::size_t i = 0; i < count && ! cut; ++i)
        add (c);
    return *this;
}

FixedText& FixedText::addNumber (long long value, int minWidth, char pad) noexcept
{
    char digits[20];
    int count = 0;
    // Digit by digit from the signed value, so the smallest value needs no positive counterpart.
    const bool negative = value < 0;
    do
    {
        // The remainder of a negative value is zero or negative: -42 gives -2, then -4, each
        // negated into its digit.
        const long long digit = value % 10;
        digits[count++] = static_cast<char> ('0' + (negative ? -digit : digit));
        value /= 10;
    } while (value != 0);

    // The sign counts towards the width. For -5 in width 4 the padding is 2: spaces go before the
    // sign ("  -5"), zeros after it ("-005").
    const int padding = minWidth - count - (negative ? 1 : 0);
    if (pad == ' ')
        addRepeated (' ', padding > 0 ? static_cast<std::size_t> (padding) : 0);
    if (negative)
        add ('-');
    if (pad == '0')
        addRepeated ('0', padding > 0 ? static_cast<std::size_t> (padding) : 0);
    while (count > 0)
        add (digits[--count]);
    return *this;
}

FixedText& FixedText::addDecimal (long long value, int minWidth) noexcept
{
    return addNumber (value, minWidth, ' ');
}

FixedText& FixedText::addZeroPadded (long long value, int minWidth) noexcept
{
    return addNumber (value, minWidth, '0');
}

FixedText& FixedText::addAddress (std::uintptr_t value) noexcept
{
    // Two hexadecimal digits for each byte of the value.
    char digits[2 * sizeof (value)];
    int count = 0;
    do
    {
        digits[count++] = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    add ("0x");
    while (count > 0)
        add (digits[--count]);
    return *this;
}

FixedText& FixedText::addTimeStamp (long long localSeconds) noexcept
{
    long long days = localSeconds / secondsPerDay;
    long long secondOfDay = localSeconds % secondsPerDay;
    // Division truncates towards zero, so -1 gives day 0 and second -1; this turns it into day -1,
    // second 86399, or 1969-12-31_23-59-59.
    if (secondOfDay < 0)
    {
        secondOfDay += secondsPerDay;
        --days;
    }
    const CivilDate date = civilDateOf (days);
    addDecimal (date.year).add ('-').addZeroPadded (date.month, 2).add ('-').addZeroPadded (date.day, 2).add ('_');
    // Second 3725 of the day becomes 01-02-05.
    addZeroPadded (secondOfDay / 3600, 2).add ('-').addZeroPadded (secondOfDay / 60 % 60, 2).add ('-');
    return addZeroPadded (secondOfDay % 60, 2);
}

bool writeAll (int fd, const char* data, std::size_t length) noexcept
{
    while (length > 0)
    {
        const ssize_t written = ::write (fd, data, length);
        if (written < 0)
        {
            // Interrupted before anything was written, so the same bytes are tried again.
            if (errno == EINTR)
                continue;
            return false;
        }
        // No progress counts as failure; retrying could loop forever.
        if (written == 0)
            return false;
        data += written;
        length -= static_cast<std::size_t> (written);
    }
    return true;
}
} // namespace RezovErizo
