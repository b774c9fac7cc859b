#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace RezovErizo
{
/** The short text that every later crash report carries (CrashHandler::setContext).

    Two slots written in turn: the writer fills the slot that is not active, marking it
    with an odd sequence while it writes, then makes it the active one. Readers (the crash
    handlers, on any thread, inside signal handlers) copy the active slot and take the copy
    only when its sequence was even and unchanged across the copy; they never wait.

    set: one writer thread at a time. copySnapshot: any thread. Neither locks or allocates. */
class CrashContextBuffer
{
public:
    /** The longest text kept; a longer one keeps its first truncatedLength characters
        followed by truncationNote. */
    static constexpr std::size_t maxLength = 2047;
    static constexpr const char* truncationNote = "\n[context truncated]\n";
    static constexpr std::size_t truncatedLength = 2026;

    /** The text that a reader takes when every attempt met a write in progress. */
    static constexpr const char* unavailableText = "[context unavailable: being updated at the time of the crash]\n";

    constexpr CrashContextBuffer() = default;

    /** Publishes the text (null means empty). */
    void set (const char* text) noexcept;

    /** Copies the current text, NUL-terminated, into the destination; at most
        capacity - 1 characters. Returns the number copied (0 for no destination or
        capacity 0). */
    std::size_t copySnapshot (char* destination, std::size_t capacity) const noexcept;

private:
    struct ContextSlot
    {
        std::atomic<std::uint32_t> sequence { 0 }; // odd while being written
        std::atomic<std::uint32_t> length { 0 };   // at most maxLength
        char text[maxLength + 1] {};
    };

    static constexpr int readAttempts = 4;

    ContextSlot slots[2] {};
    std::atomic<std::uint32_t> activeSlot { 0 };
};
} // namespace RezovErizo
