/*
 * Turns an npz archive, a zip container of npy arrays, into a map from member name to array. The
 * npz_load overloads all end in walkMembers, which goes from one local header to the next, asks
 * the budget whether and how far a member may be decoded, and passes it to the loader for stored
 * or deflated data. Each loader checks the npy header against the member's size before the payload
 * is located. Malformed data throws std::runtime_error and a size above the budget throws
 * NpzSizeRefusal, so a caller gets the whole map or none. The find and read functions then take
 * typed values from that map.
 */
#include "plugin/calibration/npz_reader.h"

#include "plugin/calibration/detail/little_endian.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace RezovErizo
{
namespace
{
using detail::readLe16;
using detail::readLe32;
using detail::readLe64;

// The fixed part of a zip local header; the name and then the extra field follow it, with lengths
// given at bytes 26 and 28.
constexpr std::size_t localHeaderSize = 30;
constexpr std::uint8_t localHeaderSignature[4] = { 0x50, 0x4B, 0x03, 0x04 };
// A 32-bit size field with this value says that the real size is in the zip64 record of the extra
// field.
constexpr std::uint32_t zip64Marker = 0xFFFFFFFFu;
constexpr std::uint16_t zip64ExtraTag = 0x0001;
// Six magic bytes and two version bytes come first, then a two-byte header length, then the header
// text.
constexpr std::uint64_t npyHeaderLengthOffset = 8;
constexpr std::uint64_t npyHeaderTextOffset = 10;
// Enough for the largest 64-bit value, 18446744073709551615, which has 20 digits.
constexpr std::size_t maxNumberDigits = 20;

[[noreturn]] void fail (const char* message)
{
    throw std::runtime_error (message);
}

// Decimal token of a shape dimension or word size; the name goes into the message.
std::uint64_t parseHeaderNumber (std::string_view token, const char* name)
{
    if (token.size() > maxNumberDigits)
        throw std::runtime_error (std::string ("parse_npy_header: ") + name + " out of range");

    if (token.empty())
        throw std::runtime_error (std::string ("parse_npy_header: malformed ") + name);

    std::uint64_t value = 0;
    for (char c : token)
    {
        if (c < '0' || c > '9')
            throw std::runtime_error (std::string ("parse_npy_header: malformed ") + name);

        const auto digit = static_cast<std::uint64_t> (c - '0');
        // Tests before multiplying, so value never wraps. At value 1844674407370955161 the digit 5
        // still passes and gives exactly the maximum, while the digit 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            throw std::runtime_error (std::string ("parse_npy_header: ") + name + " out of range");

        value = value * 10 + digit;
    }
    return value;
}

// zlib counts in uInt, so a long buffer goes in pieces.
uLong crc32Of (const std::uint8_t* data, std::uint64_t size)
{
    // With a null buffer zlib returns the starting value, which is also the result for empty data.
    uLong crc = crc32 (0L, Z_NULL, 0);
    while (size > 0)
    {
        const auto chunk = static_cast<uInt> (std::min<std::uint64_t> (size, std::numeric_limits<uInt>::max()));
        crc = crc32 (crc, data, chunk);
        data += chunk;
        size -= chunk;
    }
    return crc;
}
} // namespace

// Searches the header text for its keywords instead of parsing the dictionary, so the order of the
// keys does not matter. For {'descr': '<f8', 'fortran_order': False, 'shape': (3, 2), } it gives
// word size 8, shape {3, 2} and false. When it throws, the output arguments may already be partly
// written.
void parse_npy_header (const std::uint8_t* data,
                       std::uint64_t size,
                       std::uint64_t& wordSize,
                       std::vector<std::uint64_t>& shape,
                       bool& fortranOrder)
{
    // The length field occupies bytes 8 and 9, so at least ten bytes must exist before it is read.
    if (data == nullptr || size <= 9)
        fail ("parse_npy_header: entry too small for an npy header");

    // The length has 16 bits, so adding the text offset in 64 bits cannot overflow.
    const std::uint64_t headerLength = readLe16 (data + npyHeaderLengthOffset);
    if (headerLength + npyHeaderTextOffset > size)
        fail ("parse_npy_header: header length exceeds the entry");

    const std::string_view text (reinterpret_cast<const char*> (data + npyHeaderTextOffset),
                                 static_cast<std::size_t> (headerLength));

    // The value follows "fortran_order': ", 16 characters after the keyword's start.
    const auto fortranPos = text.find ("fortran_order");
    if (fortranPos == std::string_view::npos || fortranPos + 16 > text.size())
        fail ("parse_npy_header: failed to find header keyword: 'fortran_order'");
    // Text that stops right after the keyword gives an empty substring; that, like anything but
    // "True", reads as false.
    fortranOrder = text.substr (fortranPos + 16, 4) == "True";

    const auto open = text.find ('(');
    const auto close = open == std::string_view::npos ? open : text.find (')', open + 1);
    if (open == std::string_view::npos || close == std::string_view::npos)
        fail ("parse_npy_header: failed to find header keyword: '(' or ')'");

    shape.clear();
    std::size_t tokenStart = 0, tokenLength = 0;
    // A number is collected digit by digit and pushed at the separator after it. For (3, 2) the
    // comma pushes 3, the space finds no pending digits, and 2 is pushed after the loop because
    // ')' is outside the range. () leaves the shape empty.
    for (auto i = open + 1; i < close; ++i)
    {
        const char c = text[i];
        if (c >= '0' && c <= '9')
        {
            if (tokenLength == 0)
                tokenStart = i;
            // Stops an overlong run of digits at once, before it is cut out and parsed.
            if (++tokenLength > maxNumberDigits)
                fail ("parse_npy_header: shape dimension out of range");
            continue;
        }
        // Only separators may stand between the numbers: a sign or anything else
        // would otherwise be dropped, reading (-1,) as (1,).
        if (c != ',' && c != ' ')
            fail ("parse_npy_header: malformed shape dimension");
        if (tokenLength > 0)
            shape.push_back (parseHeaderNumber (text.substr (tokenStart, tokenLength), "shape dimension"));
        tokenLength = 0;
    }
    if (tokenLength > 0)
        shape.push_back (parseHeaderNumber (text.substr (tokenStart, tokenLength), "shape dimension"));

    // In "descr': '<f8'" the byte-order mark is 9 characters after the keyword's
    // start, and the word size starts 2 characters later.
    const auto descrPos = text.find ("descr");
    // Uses >= because at least one character must exist at the position where the word size
    // starts.
    if (descrPos == std::string_view::npos || descrPos + 11 >= text.size())
        fail ("parse_npy_header: failed to find header keyword: 'descr'");

    const char byteOrder = text[descrPos + 9];
    // '|' marks types for which byte order does not apply, such as single bytes. '>' is refused
    // because the values are read as little-endian.
    if (byteOrder != '<' && byteOrder != '|')
        fail ("parse_npy_header: unsupported byte order (only little-endian is read)");

    const auto sizeStart = descrPos + 11;
    const auto quote = text.find ('\'', sizeStart);
    if (quote == std::string_view::npos)
        fail ("parse_npy_header: malformed 'descr'");

    // The type letter is skipped: '<i8' and '<f8' both give 8, and the caller decides how to read
    // the bytes. An empty size, as in '<f', is refused as malformed.
    wordSize = parseHeaderNumber (text.substr (sizeStart, quote - sizeStart), "word size");
}

namespace
{
/** A member's header and shape, checked against the member's size; the payload is the
    last numValues * wordSize bytes of the member. */
NpzArray decodeNpyHeader (const std::uint8_t* data, std::uint64_t size)
{
    NpzArray array;
    parse_npy_header (data, size, array.wordSize, array.shape, array.fortranOrder);

    // Must come before the payload check below, which divides by the word size.
    if (array.wordSize == 0)
        fail ("npz_load: corrupted file - zero word size");

    // Divisions instead of multiplications, so that no product can overflow.
    std::uint64_t product = 1;
    // A zero dimension is left out of the product, since it cannot be divided by, and makes the
    // count zero at the end. The other dimensions are still checked.
    bool anyZeroDimension = false;
    for (auto dimension : array.shape)
    {
        if (dimension == 0)
        {
            anyZeroDimension = true;
            continue;
        }
        // Keeps the product at or below the member's size, as a value takes at least one byte.
        // With size 200 and shape (10, 30) the product is 10 and 200 / 30 is 6, so the shape is
        // refused.
        if (product > size / dimension)
            fail ("npz_load: corrupted file - implausible array shape");
        product *= dimension;
    }
    // An empty shape, a scalar, leaves the product at 1 and counts as one value.
    array.numValues = anyZeroDimension ? 0 : product;

    // Ensures that numValues * wordSize is at most size. payloadBytesOf relies on this to multiply
    // without overflow, and the loaders to subtract the payload from the end without wrapping.
    if (array.numValues > size / array.wordSize)
        fail ("npz_load: corrupted file - array payload exceeds entry size");

    return array;
}

std::size_t payloadBytesOf (const NpzArray& array)
{
    // Holds only for arrays that passed decodeNpyHeader, which has bounded this product.
    return static_cast<std::size_t> (array.numValues * array.wordSize);
}

/** A stored member whose array views the member's payload where it lies. */
NpzArray viewStoredNpyEntry (const std::uint8_t* data, std::uint64_t size)
{
    auto array = decodeNpyHeader (data, size);
    const auto payloadBytes = payloadBytesOf (array);
    // No bytes are copied, so the memory behind data must outlive the array and its copies.
    array.data = std::make_shared<const NpzBytes> (data + (size - payloadBytes), payloadBytes);
    return array;
}
} // namespace

// Copies the payload, so the array stays usable after data is gone or its buffer is reused.
NpzArray loadStoredNpyEntry (const std::uint8_t* data, std::uint64_t size)
{
    auto array = decodeNpyHeader (data, size);
    // The payload is the last bytes of the member, whatever lies between header and payload.
    const auto payloadBytes = payloadBytesOf (array);
    std::vector<std::uint8_t> bytes (payloadBytes);
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (payloadBytes > 0)
        std::memcpy (bytes.data(), data + (size - payloadBytes), payloadBytes);
    array.data = std::make_shared<const NpzBytes> (std::move (bytes), 0, payloadBytes);
    return array;
}

// Inflates the whole member in one call, then accepts it only if the stream ended, the length is
// the declared one and the CRC-32 matches. The npy header is parsed after these checks.
NpzArray loadDeflatedNpyEntry (const std::uint8_t* data,
                               std::uint64_t compressedSize,
                               std::uint64_t uncompressedSize,
                               std::uint32_t expectedCrc32)
{
    // The ratio bound saturates instead of wrapping for absurd compressed sizes.
    constexpr auto ratioLimit = (std::numeric_limits<std::uint64_t>::max() - NpzLimits::inflateSlackBytes) / NpzLimits::maxInflateRatio;
    const auto plausibleSize = compressedSize > ratioLimit ? std::numeric_limits<std::uint64_t>::max()
                                                           : compressedSize * NpzLimits::maxInflateRatio + NpzLimits::inflateSlackBytes;
    // Tested before the buffer is allocated, so a small member that declares a huge size cannot
    // cause a huge allocation.
    if (uncompressedSize > NpzLimits::maxDeflatedEntryBytes || uncompressedSize > plausibleSize)
        fail ("npz_load: corrupted file - implausible uncompressed size");

    // avail_in below is a uInt, so the cast there depends on this cap.
    if (compressedSize >= NpzLimits::maxCompressedEntryBytes)
        fail ("npz_load: corrupted file - compressed entry too large");

    std::vector<std::uint8_t> buffer (static_cast<std::size_t> (uncompressedSize));
    std::uint8_t emptyOutput = 0; // zlib wants a real pointer even for no output

    z_stream stream {};
    // Negative window bits select raw deflate without the zlib header and trailer, which is how
    // zip stores it.
    if (inflateInit2 (&stream, -MAX_WBITS) != Z_OK)
        fail ("npz_load: failed to initialize decompression");

    // The cast only satisfies zlib's parameter type; inflate does not write to its input.
    stream.next_in = const_cast<Bytef*> (data);
    stream.avail_in = static_cast<uInt> (compressedSize);
    stream.next_out = buffer.empty() ? &emptyOutput : buffer.data();
    stream.avail_out = static_cast<uInt> (uncompressedSize);

    // Z_FINISH with all input and output supplied needs a single call. A stream that holds more
    // than the declared size runs out of room and does not return Z_STREAM_END.
    const int result = inflate (&stream, Z_FINISH);
    const auto produced = static_cast<std::uint64_t> (stream.total_out);
    // Called before the checks below, since they throw and zlib's state would otherwise leak.
    inflateEnd (&stream);

    if (result != Z_STREAM_END)
        fail ("npz_load: corrupted file - decompression failed");

    // A stream that ends early would leave zeros standing in for the missing data.
    if (produced != uncompressedSize)
        fail ("npz_load: corrupted file - inflated data shorter than its declared size");

    if (crc32Of (buffer.data(), buffer.size()) != expectedCrc32)
        fail ("npz_load: corrupted file - inflated data does not match its CRC-32");

    // The array keeps the inflated buffer and reads its payload where it lies.
    auto array = decodeNpyHeader (buffer.data(), buffer.size());
    const auto payloadBytes = payloadBytesOf (array);
    // Computed before the move, after which buffer no longer has its size.
    const auto offset = buffer.size() - payloadBytes;
    array.data = std::make_shared<const NpzBytes> (std::move (buffer), offset, payloadBytes);
    return array;
}

// Returns false when no local header starts at offset, which is how a walk finds its end, and
// throws when the signature is there but the rest does not hold together. On success dataOffset
// counts from data, not from offset.
bool readNpzLocalHeader (const std::uint8_t* data, std::size_t size, std::uint64_t offset, NpzEntryHeader& header)
{
    // The order matters: the first test keeps size - offset from wrapping, and the second keeps
    // memcmp inside the data.
    if (offset > size || size - offset < localHeaderSize
        || std::memcmp (data + offset, localHeaderSignature, sizeof (localHeaderSignature)) != 0)
        return false;

    const auto* h = data + offset;
    const std::uint64_t nameLength = readLe16 (h + 26);
    const std::uint64_t extraLength = readLe16 (h + 28);
    const std::uint64_t nameStart = offset + localHeaderSize;
    const std::uint64_t extraStart = nameStart + nameLength;
    const std::uint64_t extraEnd = extraStart + extraLength;

    if (extraStart > size)
        fail ("npz_load: corrupted file - name extends beyond data");
    // The last four characters are cut off below, so "meta_user_id.npy" becomes "meta_user_id"; a
    // shorter name would make that subtraction wrap.
    if (nameLength < 4)
        fail ("npz_load: corrupted file - entry name too short");
    if (extraEnd > size)
        fail ("npz_load: corrupted file - extra field extends beyond data");

    header.name.assign (reinterpret_cast<const char*> (data + nameStart), static_cast<std::size_t> (nameLength - 4));
    header.method = readLe16 (h + 8);
    header.crc32 = readLe32 (h + 14);
    std::uint32_t compressed32 = readLe32 (h + 18);
    std::uint32_t uncompressed32 = readLe32 (h + 22);
    header.compressedSize = compressed32;
    header.uncompressedSize = uncompressed32;
    header.dataOffset = extraEnd;

    // With neither field marked, the 32-bit sizes are final and the extra field need not be read.
    if (compressed32 != zip64Marker && uncompressed32 != zip64Marker)
        return true;

    std::uint64_t pos = extraStart;
    // The extra field is a row of records, each a two-byte tag, a two-byte size and that many
    // bytes. Every skipped record moves pos on by at least four, so the loop ends.
    for (;;)
    {
        if (extraEnd - pos < 4)
            fail ("npz_load: zip64 sizes but no zip64 extra field found");

        const auto tag = readLe16 (data + pos);
        const std::uint64_t recordSize = readLe16 (data + pos + 2);
        const auto recordStart = pos + 4;
        // Keeps pos from passing extraEnd, so the subtraction at the top of the loop cannot wrap.
        if (recordSize > extraEnd - recordStart)
            fail ("npz_load: corrupted file - extra field record extends beyond the extra field");

        if (tag != zip64ExtraTag)
        {
            pos = recordStart + recordSize;
            continue;
        }

        // The 8-byte values are present only for the fields marked in the fixed header.
        auto field = recordStart;
        auto remaining = recordSize;
        // The uncompressed size comes first in the record, so it must be taken first. With both
        // fields marked, the compressed size is at byte 8; with only that one marked, it is at
        // byte 0.
        if (uncompressed32 == zip64Marker)
        {
            if (remaining < 8)
                fail ("npz_load: corrupted file - zip64 record too short");
            header.uncompressedSize = readLe64 (data + field);
            field += 8;
            remaining -= 8;
        }
        if (compressed32 == zip64Marker)
        {
            if (remaining < 8)
                fail ("npz_load: corrupted file - zip64 record too short");
            header.compressedSize = readLe64 (data + field);
        }
        return true;
    }
}

namespace
{
// Borrows the caller's memory. bytesAt does not check the range itself; walkMembers tests it
// against size() before asking.
class MemorySource final : public NpzSource
{
public:
    MemorySource (const std::uint8_t* d, std::size_t s) : data (d), bytes (s) {}
    std::uint64_t size() const override { return bytes; }
    const std::uint8_t* bytesAt (std::uint64_t offset, std::size_t) override { return data + offset; }

private:
    const std::uint8_t* data;
    std::size_t bytes;
};

NpzArrayMap walkMembers (NpzSource& source, const NpzMemberBudget& budget, bool viewStored);

/** Deflate grows incompressible data by a few bytes per 16 KiB block at most. */
std::uint64_t largestDeflatedSizeOf (std::uint64_t uncompressed)
{
    // For 8192 bytes this allows 8192 + 8 + 1024 = 9224. walkMembers calls it only after the
    // uncompressed size has passed the budget.
    return uncompressed + uncompressed / 1024 + 1024;
}
} // namespace

NpzArrayMap npz_load (const std::uint8_t* data, std::size_t size, const NpzMemberBudget& budget)
{
    if (data == nullptr || size < 4)
        fail ("npz_load: data too small to be a valid NPZ file");

    MemorySource source (data, size);
    return npz_load (source, budget);
}

// The one overload that can leave views into data, in which case data must outlive the map.
// Deflated members own their inflated bytes in either mode.
NpzArrayMap npz_load (const std::uint8_t* data, std::size_t size, const NpzMemberBudget& budget, NpzStorage storage)
{
    if (data == nullptr || size < 4)
        fail ("npz_load: data too small to be a valid NPZ file");

    MemorySource source (data, size);
    return walkMembers (source, budget, storage == NpzStorage::viewStored);
}

NpzArrayMap npz_load (NpzSource& source, const NpzMemberBudget& budget)
{
    // Stored members are copied here, because a source in general need not keep its bytes in
    // place.
    return walkMembers (source, budget, false);
}

namespace
{
/** The walk over the local headers; with viewStored the source is memory that outlives the
    map (its bytes stay where bytesAt found them). */
NpzArrayMap walkMembers (NpzSource& source, const NpzMemberBudget& budget, bool viewStored)
{
    const auto size = source.size();
    if (size < 4)
        fail ("npz_load: data too small to be a valid NPZ file");

    NpzArrayMap arrays;
    // Never exceeds size, since a member's data must fit before offset moves past it; the
    // subtractions from size rely on this.
    std::uint64_t offset = 0;
    std::uint64_t declaredTotal = 0;
    bool anyMember = false;
    NpzEntryHeader header;

    for (;;)
    {
        // The fixed part of a local header first, then the header with its name and extra field.
        if (size - offset < localHeaderSize)
            break;
        const auto* fixed = source.bytesAt (offset, localHeaderSize);
        // Takes in the name and extra field, so lengths 16 and 20 give 30 + 16 + 20 = 66 bytes.
        // The clip to the end of the source leaves a truncated header for readNpzLocalHeader to
        // refuse.
        const auto headerBytes = std::min<std::uint64_t> (localHeaderSize + readLe16 (fixed + 26) + readLe16 (fixed + 28),
                                                          size - offset);
        const auto* local = source.bytesAt (offset, static_cast<std::size_t> (headerBytes));
        // Anything other than a local header ends the walk, normally the zip's central directory
        // after the last member.
        if (! readNpzLocalHeader (local, static_cast<std::size_t> (headerBytes), 0, header))
            break;
        // The header was parsed at offset 0 of its own bytes, so the position is shifted to the
        // source: a 66-byte header at 1000 puts the data at 1066.
        header.dataOffset += offset;
        anyMember = true;

        const bool stored = header.method == 0;
        if (stored && header.compressedSize != header.uncompressedSize)
            fail ("npz_load: corrupted file - stored entry sizes disagree");

        // The first test keeps the subtraction from wrapping, and comparing against the remainder
        // avoids a sum that could overflow with zip64 sizes.
        if (header.dataOffset > size || size - header.dataOffset < header.compressedSize)
            fail (stored ? "npz_load: corrupted file - uncompressed data extends beyond buffer"
                         : "npz_load: corrupted file - compressed data extends beyond buffer");

        // Moved on before the budget is asked, so that a skipped member does not stall the loop.
        offset = header.dataOffset + header.compressedSize;

        // Without a budget function every member is granted the largest 64-bit size, leaving the
        // other caps in force. A skipped member does not count towards the total.
        const auto grant = budget ? budget (header.name) : std::numeric_limits<std::uint64_t>::max();
        if (grant == 0)
            continue;
        // Under a budget the compressed size is bounded too, so a small declared result cannot
        // make the source fetch a huge input.
        if (header.uncompressedSize > grant
            || (budget && ! stored && header.compressedSize > largestDeflatedSizeOf (header.uncompressedSize)))
            throw NpzSizeRefusal();

        // declaredTotal never exceeds the cap, so the subtraction cannot wrap, as adding the sizes
        // first could.
        if (header.uncompressedSize > NpzLimits::maxTotalUncompressedBytes - declaredTotal)
            fail ("npz_load: corrupted file - container exceeds the total size cap");

        const auto* member = source.bytesAt (header.dataOffset, static_cast<std::size_t> (header.compressedSize));
        auto array = ! stored    ? loadDeflatedNpyEntry (member, header.compressedSize, header.uncompressedSize, header.crc32)
                     : viewStored ? viewStoredNpyEntry (member, header.uncompressedSize)
                                  : loadStoredNpyEntry (member, header.uncompressedSize);

        // When a name occurs twice the later member wins, though both count towards the total.
        arrays.insert_or_assign (header.name, std::move (array));
        declaredTotal += header.uncompressedSize;
    }

    // An archive whose members were all skipped is not an error and gives an empty map.
    if (! anyMember)
        fail ("npz_load: corrupted file - no valid entries found");

    return arrays;
}
} // namespace

// Treats a missing, empty or wrongly sized array alike and returns null. A non-null result has at
// least one value, and a required word size of 0 accepts any.
const NpzArray* findNpzArray (const NpzArrayMap& map, std::string_view name, std::uint64_t requiredWordSize)
{
    const auto it = map.find (name);
    if (it == map.end())
        return nullptr;

    const auto& array = it->second;
    if (array.numValues == 0 || array.data == nullptr || array.data->empty())
        return nullptr;
    if (requiredWordSize != 0 && array.wordSize != requiredWordSize)
        return nullptr;
    // Points into the map, so it is valid only while the map and this entry exist.
    return &array;
}

// Reads the first value and ignores further ones. value is left unchanged on false, so callers
// that reuse one variable must test the result.
bool readNpzInt64 (const NpzArrayMap& map, std::string_view name, std::int64_t& value)
{
    const auto* array = findNpzArray (map, name, 8);
    if (array == nullptr)
        return false;

    value = detail::readLeInt64 (array->data->data());
    return true;
}

// Takes the first value as a double or a float by word size and widens the float. Other word sizes
// give false and leave value unchanged.
bool readNpzReal (const NpzArrayMap& map, std::string_view name, double& value)
{
    const auto* array = findNpzArray (map, name, 0);
    if (array == nullptr)
        return false;

    if (array->wordSize == 8)
    {
        value = detail::readLeDouble (array->data->data());
        return true;
    }
    if (array->wordSize == 4)
    {
        value = detail::readLeFloat (array->data->data());
        return true;
    }
    return false;
}
} // namespace RezovErizo
