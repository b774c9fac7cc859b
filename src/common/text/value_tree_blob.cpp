#include "common/text/value_tree_blob.h"

#include "common/text/strict_utf8.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace RezovErizo
{
namespace
{
// The markers of juce::var::writeToStream.
enum Marker : std::uint8_t
{
    markerInt = 1,
    markerBoolTrue = 2,
    markerBoolFalse = 3,
    markerDouble = 4,
    markerString = 5,
    markerInt64 = 6,
    markerArray = 7,
    markerBinary = 8,
};

/** Reads the blob front to back as JUCE's reader would, failing instead of guessing. */
class BlobCursor
{
public:
    BlobCursor (const std::uint8_t* d, std::size_t s) : data (d), size (s) {}

    std::size_t left() const noexcept { return size - at; }

    bool skip (std::size_t n) noexcept
    {
        if (n > left())
            return false;
        at += n;
        return true;
    }

    /** A zero-terminated text (InputStream::readString): non-empty and strict UTF-8. */
    bool text()
    {
        const auto* zero = static_cast<const std::uint8_t*> (std::memchr (data + at, 0, left()));
        if (zero == nullptr || zero == data + at || ! isStrictUtf8 (data + at, (std::size_t) (zero - (data + at))))
            return false;
        at = (std::size_t) (zero - data) + 1;
        return true;
    }

    /** InputStream::readCompressedInt: a length byte (sign in its top bit) and up to four bytes. */
    bool compressedInt (std::int64_t& value) noexcept
    {
        if (left() < 1)
            return false;
        const auto sizeByte = data[at++];
        const int count = sizeByte & 0x7f;
        if (count > 4 || (std::size_t) count > left())
            return false;
        std::uint32_t bits = 0;
        for (int i = 0; i < count; ++i)
            bits |= (std::uint32_t) data[at++] << (8 * i);
        const auto magnitude = (std::int64_t) (std::int32_t) bits;
        value = (sizeByte & 0x80) != 0 ? -magnitude : magnitude;
        return true;
    }

    /** A count of items that each take at least minBytes of what is left. */
    bool count (std::int64_t& n, std::size_t minBytes) noexcept
    {
        return compressedInt (n) && n >= 0 && (std::uint64_t) n <= left() / minBytes;
    }

    /** One var without its nested items; an array's item count goes to items (else 0). */
    bool value (std::int64_t& items)
    {
        items = 0;
        std::int64_t length = 0;
        if (! compressedInt (length))
            return false;
        if (length <= 0)
            return true; // void
        if (left() < 1)
            return false;
        switch (data[at++])
        {
            case markerInt: return skip (4);
            case markerInt64: return skip (8);
            case markerDouble:
            {
                // JUCE turns a NaN into text through an undefined conversion to int.
                double real = 0.0;
                if (left() < sizeof (real))
                    return false;
                std::memcpy (&real, data + at, sizeof (real));
                return ! std::isnan (real) && skip (sizeof (real));
            }
            case markerBoolTrue:
            case markerBoolFalse: return true;
            case markerString:
            {
                if ((std::uint64_t) length - 1 > left())
                    return false;
                // Written with its terminating zero; the text ends at the first zero.
                const auto* start = data + at;
                const auto* zero = static_cast<const std::uint8_t*> (std::memchr (start, 0, (std::size_t) length - 1));
                const auto textBytes = zero != nullptr ? (std::size_t) (zero - start) : (std::size_t) length - 1;
                if (! isStrictUtf8 (start, textBytes))
                    return false;
                return skip ((std::size_t) length - 1);
            }
            case markerArray: return count (items, 1);
            case markerBinary:
            default: return (std::uint64_t) length - 1 <= left() && skip ((std::size_t) length - 1);
        }
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

/** What is still to be read of one open tree or array. */
struct Open
{
    bool isTree;
    std::int64_t properties; // a tree's properties not yet read
    std::int64_t children;   // a tree's children (-1 before its count is read), or an array's items
};
} // namespace

bool isReadableValueTreeBlob (const void* data, std::size_t size, int maxNesting)
{
    if (data == nullptr || size == 0)
        return false;

    BlobCursor in (static_cast<const std::uint8_t*> (data), size);
    std::vector<Open> open;

    // A tree: its type, then its property count.
    const auto startTree = [&]
    {
        std::int64_t properties = 0;
        if ((int) open.size() >= maxNesting || ! in.text() || ! in.count (properties, 3))
            return false;
        open.push_back ({ true, properties, -1 });
        return true;
    };

    if (! startTree())
        return false;

    while (! open.empty())
    {
        auto& top = open.back();
        if (top.isTree && top.properties > 0)
        {
            --top.properties;
            std::int64_t items = 0;
            if (! in.text() || ! in.value (items))
                return false;
            if (items > 0)
            {
                if ((int) open.size() >= maxNesting)
                    return false;
                open.push_back ({ false, 0, items });
            }
        }
        else if (top.isTree && top.children < 0)
        {
            if (! in.count (top.children, 4))
                return false;
        }
        else if (top.children > 0)
        {
            --top.children;
            if (top.isTree)
            {
                if (! startTree())
                    return false;
            }
            else
            {
                std::int64_t items = 0;
                if (! in.value (items))
                    return false;
                if (items > 0)
                {
                    if ((int) open.size() >= maxNesting)
                        return false;
                    open.push_back ({ false, 0, items });
                }
            }
        }
        else
        {
            open.pop_back();
        }
    }
    return true;
}
} // namespace RezovErizo
