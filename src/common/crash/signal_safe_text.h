#pragma once

#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
/** Text built in a fixed buffer, for code that runs in signal handlers: no heap, no locale,
    no stdio. What does not fit the capacity is cut (isCut tells); the text always ends with
    a NUL. One object per thread at a time. */
class FixedText
{
public:
    FixedText (char* buffer, std::size_t capacity) noexcept;

    FixedText (const FixedText&) = delete;
    FixedText& operator= (const FixedText&) = delete;

    /** Null adds nothing. */
    FixedText& add (const char* text) noexcept;
    FixedText& add (const char* text, std::size_t length) noexcept;
    FixedText& add (char c) noexcept;
    FixedText& addRepeated (char c, std::size_t count) noexcept;

    /** The value in decimal, right-aligned in at least minWidth characters (as "%*d"). */
    FixedText& addDecimal (long long value, int minWidth = 0) noexcept;

    /** The value in decimal with leading zeros to at least minWidth characters (as "%0*d"). */
    FixedText& addZeroPadded (long long value, int minWidth) noexcept;

    /** "0x" and the value in lower-case hexadecimal, "0x0" for 0 (the form of "%p"). */
    FixedText& addAddress (std::uintptr_t value) noexcept;

    /** The local time given as seconds since the epoch shifted by the UTC offset, formatted
        as strftime's "%Y-%m-%d_%H-%M-%S" would format it. */
    FixedText& addTimeStamp (long long localSeconds) noexcept;

    const char* text() const noexcept { return buffer; }
    std::size_t length() const noexcept { return used; }
    bool isCut() const noexcept { return cut; }
    void clear() noexcept;

private:
    FixedText& addNumber (long long value, int minWidth, char pad) noexcept;

    char* buffer;
    std::size_t capacity;
    std::size_t used = 0;
    bool cut = false;
};

namespace detail
{
    template <std::size_t Capacity>
    struct TextStorage
    {
        char bytes[Capacity];
    };
} // namespace detail

/** A FixedText with its buffer of Capacity bytes (the NUL included). */
template <std::size_t Capacity>
class FixedTextOf : private detail::TextStorage<Capacity>, public FixedText
{
public:
    FixedTextOf() noexcept : FixedText (this->bytes, Capacity) {}
};

/** Writes all of the bytes to the file descriptor, again after partial writes and
    interruptions. False when the descriptor refuses them. Safe in signal handlers. */
bool writeAll (int fd, const char* data, std::size_t length) noexcept;

inline bool writeAll (int fd, const FixedText& text) noexcept
{
    return writeAll (fd, text.text(), text.length());
}
} // namespace RezovErizo
