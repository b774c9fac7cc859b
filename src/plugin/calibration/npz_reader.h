#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace RezovErizo
{
/** The element bytes of one array: a buffer of their own (an inflated member, or a copy),
    or a view of the archive buffer the reader was given (a stored member read with
    NpzStorage::viewStored), which must then outlive every array that views it. */
class NpzBytes
{
public:
    NpzBytes() = default;
    /** Owns buffer; the bytes are the count bytes from offset. */
    NpzBytes (std::vector<std::uint8_t> buffer, std::size_t offset, std::size_t count)
        : owned (std::move (buffer)), first (owned.data() + offset), bytes (count) {}
    /** Views count bytes owned elsewhere. */
    NpzBytes (const std::uint8_t* viewed, std::size_t count) : first (viewed), bytes (count) {}

    NpzBytes (const NpzBytes&) = delete;
    NpzBytes& operator= (const NpzBytes&) = delete;

    const std::uint8_t* data() const noexcept { return first; }
    std::size_t size() const noexcept { return bytes; }
    bool empty() const noexcept { return bytes == 0; }
    const std::uint8_t* begin() const noexcept { return first; }
    const std::uint8_t* end() const noexcept { return first + bytes; }
    /** True when the bytes lie in the archive buffer rather than in a buffer of their own. */
    bool isView() const noexcept { return bytes != 0 && owned.empty(); }

private:
    std::vector<std::uint8_t> owned;
    const std::uint8_t* first = nullptr;
    std::size_t bytes = 0;
};

/** One decoded .npy array of a calibration archive.

    The element kind (float, integer, bytes, text) is not recorded: whoever reads
    a key decides how to interpret the bytes from the word size and what the key
    means. Copies share one byte buffer. */
struct NpzArray
{
    /** Element bytes in storage order, exactly numValues * wordSize, little-endian as stored. */
    std::shared_ptr<const NpzBytes> data;
    /** Dimensions in header order; empty for a 0-d (scalar) array. */
    std::vector<std::uint64_t> shape;
    /** Byte size of one element, as the number in the header's 'descr' says. */
    std::uint64_t wordSize = 0;
    bool fortranOrder = false;
    /** Product of the dimensions: 1 for an empty shape, 0 when any dimension is 0. */
    std::uint64_t numValues = 0;
};

/** Entry name (member file name without its last four bytes) to array, in byte order. */
using NpzArrayMap = std::map<std::string, NpzArray, std::less<>>;

/** What one zip local file header says about its member. */
struct NpzEntryHeader
{
    std::string name;                    ///< already shortened by the four suffix bytes
    std::uint16_t method = 0;            ///< 0 stored, anything else is inflated as raw deflate
    std::uint32_t crc32 = 0;             ///< CRC-32 of the uncompressed member, from the header
    std::uint64_t compressedSize = 0;    ///< after zip64 resolution
    std::uint64_t uncompressedSize = 0;  ///< after zip64 resolution
    std::uint64_t dataOffset = 0;        ///< from the start of the archive
};

/** Limits that bound what a hostile archive can make the reader allocate. */
namespace NpzLimits
{
    /** Sum of the declared uncompressed sizes of all members (a sum of exactly this is accepted). */
    constexpr std::uint64_t maxTotalUncompressedBytes = std::uint64_t { 1 } << 31;
    /** Declared uncompressed size of one deflated member. */
    constexpr std::uint64_t maxDeflatedEntryBytes = std::uint64_t { 256 } * 1024 * 1024;
    /** Deflate cannot expand much beyond this ratio; a larger claim is a lie. */
    constexpr std::uint64_t maxInflateRatio = 1040;
    constexpr std::uint64_t inflateSlackBytes = 65536;
    /** zlib takes 32-bit input counts. */
    constexpr std::uint64_t maxCompressedEntryBytes = std::uint64_t { 1 } << 32;
    /** Room for a member's .npy preamble and header (its length field has 16 bits). */
    constexpr std::uint64_t maxNpyHeaderBytes = 10 + 65535;
    /** A text member (names, identifiers). */
    constexpr std::uint64_t maxTextMemberBytes = std::uint64_t { 1 } << 20;

    /** The most a member of count elements of width bytes can declare. */
    constexpr std::uint64_t arrayMemberBytes (std::uint64_t count, std::uint64_t width)
    {
        return maxNpyHeaderBytes + count * width;
    }
} // namespace NpzLimits

/** Thrown when a member declares more than its budget grants (NpzMemberBudget). */
class NpzSizeRefusal : public std::runtime_error
{
public:
    NpzSizeRefusal() : std::runtime_error ("npz_load: corrupted file - implausible uncompressed size") {}
};

/** How many uncompressed bytes the named member may declare (a larger one fails
    with the archive's size message before anything is inflated); 0 skips the
    member unread. */
using NpzMemberBudget = std::function<std::uint64_t (std::string_view name)>;

/** Where an archive's bytes come from: memory, or a file read piece by piece (so that a
    reader that decodes a few members reads no more of the file than those). */
class NpzSource
{
public:
    virtual ~NpzSource() = default;

    /** Bytes in the archive. */
    virtual std::uint64_t size() const = 0;

    /** count bytes from offset (the range lies within size), valid until the next call.
        Throws std::runtime_error when they cannot be read. */
    virtual const std::uint8_t* bytesAt (std::uint64_t offset, std::size_t count) = 0;
};

/** Reads a NumPy .npz archive held wholly in memory.

    Only the local file headers are walked, from the start of the buffer; the
    central directory (or anything else that is not a local header) ends the walk.
    Every size the archive declares is checked against the buffer and the limits
    above before anything is allocated or copied, and a deflated member must
    inflate to exactly its declared size with a matching CRC-32.

    Defects throw std::runtime_error with a message that starts with "npz_load:"
    or "parse_npy_header:"; memory exhaustion throws std::bad_alloc. The input
    buffer is never modified. Reentrant: no state outside the call.

    With a budget, only the members it grants are decoded, each within its grant;
    without one, every member is. Either way an archive without any local header
    fails. */
NpzArrayMap npz_load (const std::uint8_t* data, std::size_t size, const NpzMemberBudget& budget = {});

/** Where the arrays of stored (uncompressed) members keep their bytes. */
enum class NpzStorage
{
    copyStored, ///< each array has a copy of its own: the map may outlive the buffer
    viewStored  ///< the arrays view the buffer, which must outlive the map (no copy of the payloads)
};

/** npz_load with the storage of stored members chosen. Inflated members always own the
    buffer they were inflated into (no further copy). */
NpzArrayMap npz_load (const std::uint8_t* data, std::size_t size, const NpzMemberBudget& budget, NpzStorage storage);

/** npz_load over any source: only the local headers and the members decoded are read. */
NpzArrayMap npz_load (NpzSource& source, const NpzMemberBudget& budget);

/** False when no local header starts at offset (fewer than 30 bytes left or
    another signature); true with header filled. Throws on a corrupt header. */
bool readNpzLocalHeader (const std::uint8_t* data, std::size_t size, std::uint64_t offset, NpzEntryHeader& header);

/** Decodes an uncompressed member. */
NpzArray loadStoredNpyEntry (const std::uint8_t* data, std::uint64_t size);

/** Inflates a raw-deflate member into its declared size, checks it against the
    CRC-32 of its local header, and decodes it. */
NpzArray loadDeflatedNpyEntry (const std::uint8_t* data,
                               std::uint64_t compressedSize,
                               std::uint64_t uncompressedSize,
                               std::uint32_t expectedCrc32);

/** Reads word size, shape and Fortran flag from a member's .npy header. */
void parse_npy_header (const std::uint8_t* data,
                       std::uint64_t size,
                       std::uint64_t& wordSize,
                       std::vector<std::uint64_t>& shape,
                       bool& fortranOrder);

/** The array of that name when it has at least one value, and requiredWordSize
    is 0 or equals its word size; otherwise null. */
const NpzArray* findNpzArray (const NpzArrayMap& map, std::string_view name, std::uint64_t requiredWordSize);

/** First element of an 8-byte array as a signed 64-bit integer. */
bool readNpzInt64 (const NpzArrayMap& map, std::string_view name, std::int64_t& value);

/** First element of an 8-byte (double) or 4-byte (float, widened) array. */
bool readNpzReal (const NpzArrayMap& map, std::string_view name, double& value);
} // namespace RezovErizo
