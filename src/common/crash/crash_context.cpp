/*
 * Passes a text from one writer to crash-time readers without locks. set fills the idle slot and
 * switches activeSlot last; copySnapshot checks that slot's sequence before and after copying, and
 * settles for a fixed text once its attempts run out.
 */
#include "common/crash/crash_context.h"

#include <cstring>

namespace RezovErizo
{
void CrashContextBuffer::set (const char* text) noexcept
{
    ContextSlot& slot = slots[1 - activeSlot.load (std::memory_order_relaxed)];
    // Odd while writing: a slot at 4 goes to 5 here and to 6 when done.
    const std::uint32_t writing = slot.sequence.load (std::memory_order_relaxed) | 1u;
    slot.sequence.store (writing, std::memory_order_relaxed);
    // Keeps the odd mark ahead of the text writes, so a reader that copied new bytes finds the
    // sequence changed.
    std::atomic_thread_fence (std::memory_order_release);

    const std::size_t length = text != nullptr ? std::strlen (text) : 0;
    std::size_t stored = length;
    if (length > maxLength)
    {
        std::memcpy (slot.text, text, truncatedLength);
        // The note's 21 characters fill the rest exactly: 2026 + 21 = 2047.
        std::memcpy (slot.text + truncatedLength, truncationNote, maxLength - truncatedLength);
        stored = maxLength;
    }
    else if (length > 0)
    {
        std::memcpy (slot.text, text, length);
    }
    slot.text[stored] = '\0';
    slot.length.store (static_cast<std::uint32_t> (stored), std::memory_order_relaxed);

    slot.sequence.store (writing + 1, std::memory_order_release);
    activeSlot.store (static_cast<std::uint32_t> (&slot - slots), std::memory_order_release);
}

std::size_t CrashContextBuffer::copySnapshot (char* destination, std::size_t capacity) const noexcept
{
    if (destination == nullptr || capacity == 0)
        return 0;

    for (int attempt = 0; attempt < readAttempts; ++attempt)
    {
        const ContextSlot& slot = slots[activeSlot.load (std::memory_order_acquire) & 1u];
        const std::uint32_t before = slot.sequence.load (std::memory_order_acquire);
        // The retry loads activeSlot again, so it can move to a newly published slot.
        if ((before & 1u) != 0)
            continue;

        std::size_t length = slot.length.load (std::memory_order_relaxed);
        if (length > maxLength)
            length = maxLength;
        // Leaves room for the NUL; capacity 1 yields an empty string and returns 0.
        if (length > capacity - 1)
            length = capacity - 1;
        std::memcpy (destination, slot.text, length);

        // Keeps the copy from being reordered after the second sequence load.
        std::atomic_thread_fence (std::memory_order_acquire);
        if (slot.sequence.load (std::memory_order_relaxed) == before)
        {
            destination[length] = '\0';
            return length;
        }
    }

    std::size_t length = std::strlen (unavailableText);
    if (length > capacity - 1)
        length = capacity - 1;
    std::memcpy (destination, unavailableText, length);
    destination[length] = '\0';
    return length;
}
} // namespace RezovErizo
