/*
 * Builds integers from single bytes by shifting, so neither host order nor alignment matters; the
 * signed and floating readers reinterpret the same bits, and none checks that enough bytes follow
 * p.
 */
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace RezovErizo::detail
{
// Archive integers are little-endian whatever the host is.
inline std::uint16_t readLe16 (const std::uint8_t* p) noexcept
{
    // Bytes 0x34 0x12 give 0x34 | 0x1200 = 0x1234.
    return static_cast<std::uint16_t> (p[0] | (p[1] << 8));
}

inline std::uint32_t readLe32 (const std::uint8_t* p) noexcept
{
    // Cast before shifting: a top byte of 0x80 or more, shifted by 24, would not fit an int.
    return static_cast<std::uint32_t> (p[0]) | (static_cast<std::uint32_t> (p[1]) << 8)
         | (static_cast<std::uint32_t> (p[2]) << 16) | (static_cast<std::uint32_t> (p[3]) << 24);
}

inline std::uint64_t readLe64 (const std::uint8_t* p) noexcept
{
    // The high half is widened first, since shifting a 32-bit value by 32 is undefined.
    return static_cast<std::uint64_t> (readLe32 (p)) | (static_cast<std::uint64_t> (readLe32 (p + 4)) << 32);
}

inline std::int32_t readLeInt32 (const std::uint8_t* p) noexcept { return static_cast<std::int32_t> (readLe32 (p)); }
inline std::int64_t readLeInt64 (const std::uint8_t* p) noexcept { return static_cast<std::int64_t> (readLe64 (p)); }
inline float readLeFloat (const std::uint8_t* p) noexcept { return std::bit_cast<float> (readLe32 (p)); }

/** count little-endian 32-bit floats from p (any alignment) into out: one copy on a
    little-endian host. */
inline void readLeFloats (const std::uint8_t* p, std::size_t count, float* out) noexcept
{
    if constexpr (std::endian::native == std::endian::little)
    {
        // memcpy must not get null even for zero bytes; this lets an empty read pass null.
        if (count > 0)
            std::memcpy (out, p, count * sizeof (float));
    }
    else
    {
        for (std::size_t i = 0; i < count; ++i)
            out[i] = readLeFloat (p + 4 * i);
    }
}
inline double readLeDouble (const std::uint8_t* p) noexcept { return std::bit_cast<double> (readLe64 (p)); }
} // namespace RezovErizo::detail
