/*
 * Builds npy members and zip archives byte by byte, so that tests can produce both well-formed and
 * deliberately false files. The put functions write little-endian integers, npyMember completes a
 * header for npyMemberWithHeader, and zipArchive places local entries one after another. It writes
 * no central directory, only the tail it is given.
 */
#include "npz_test_archive.h"

#include <zlib.h>

#include <cstring>
#include <stdexcept>

namespace RezovErizo::Testing
{
namespace
{
void put16 (Bytes& out, std::uint16_t v)
{
    out.push_back (static_cast<std::uint8_t> (v));
    out.push_back (static_cast<std::uint8_t> (v >> 8));
}

void put32 (Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back (static_cast<std::uint8_t> (v >> (8 * i)));
}

void put64 (Bytes& out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back (static_cast<std::uint8_t> (v >> (8 * i)));
}

// Copies the values in the machine's own byte order, which matches a "<" descr on little-endian
// machines.
template <typename T>
Bytes elementBytes (std::initializer_list<T> values)
{
    Bytes out (values.size() * sizeof (T));
    std::memcpy (out.data(), values.begin(), out.size());
    return out;
}
} // namespace

// Takes the header text unchecked, so malformed headers can be made. Its length goes into 16 bits
// and must stay below 65536.
Bytes npyMemberWithHeader (std::string_view headerText, const Bytes& payload)
{
    Bytes out = { 0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0 };
    put16 (out, static_cast<std::uint16_t> (headerText.size()));
    out.insert (out.end(), headerText.begin(), headerText.end());
    out.insert (out.end(), payload.begin(), payload.end());
    return out;
}

Bytes npyMember (std::string_view descr, std::string_view shape, const Bytes& payload, bool fortranOrder)
{
    std::string header = "{'descr': '" + std::string (descr) + "', 'fortran_order': " + (fortranOrder ? "True" : "False")
                       + ", 'shape': " + std::string (shape) + ", }";
    // The 10 bytes before the text and the final newline count towards the multiple of 64. A text
    // of 55 characters gives 66, so spaces extend it to 117 and the member's header to 128.
    while ((10 + header.size() + 1) % 64 != 0)
        header += ' ';
    header += '\n';
    return npyMemberWithHeader (header, payload);
}

Bytes floatBytes (std::initializer_list<float> values) { return elementBytes (values); }
Bytes doubleBytes (std::initializer_list<double> values) { return elementBytes (values); }
Bytes int32Bytes (std::initializer_list<std::int32_t> values) { return elementBytes (values); }

Bytes rawDeflate (const Bytes& content)
{
    z_stream stream {};
    // Negative window bits leave out the zlib header and checksum, as zip entries require.
    if (deflateInit2 (&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error ("deflateInit2 failed");

    // With room for the worst case, a single deflate call can finish the stream.
    Bytes out (deflateBound (&stream, static_cast<uLong> (content.size())));
    stream.next_in = const_cast<Bytef*> (content.data());
    stream.avail_in = static_cast<uInt> (content.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt> (out.size());
    const int result = deflate (&stream, Z_FINISH);
    out.resize (stream.total_out);
    deflateEnd (&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error ("deflate failed");
    return out;
}

// The length field covers only the sizes present: 8 for one, 16 for both. The uncompressed size
// comes first.
Bytes zip64Extra (std::optional<std::uint64_t> uncompressedSize, std::optional<std::uint64_t> compressedSize)
{
    Bytes out;
    put16 (out, 1);
    put16 (out, static_cast<std::uint16_t> ((uncompressedSize ? 8 : 0) + (compressedSize ? 8 : 0)));
    if (uncompressedSize)
        put64 (out, *uncompressedSize);
    if (compressedSize)
        put64 (out, *compressedSize);
    return out;
}

Bytes zipArchive (const std::vector<ZipMember>& members, const Bytes& tail)
{
    Bytes out;
    for (const auto& member : members)
    {
        const auto data = member.deflate ? rawDeflate (member.content) : member.content;
        // The CRC covers the uncompressed content, also for a deflated member.
        const auto crc = crc32 (crc32 (0, Z_NULL, 0), member.content.data(), static_cast<uInt> (member.content.size()));

        put32 (out, 0x04034B50);
        put16 (out, 20);
        put16 (out, 0);
        // An override changes only the header field; the data written below stays as it is.
        put16 (out, member.method.value_or (member.deflate ? 8 : 0));
        put32 (out, 0);
        put32 (out, member.crc32.value_or (static_cast<std::uint32_t> (crc)));
        put32 (out, member.compressedSize.value_or (static_cast<std::uint32_t> (data.size())));
        put32 (out, member.uncompressedSize.value_or (static_cast<std::uint32_t> (member.content.size())));
        put16 (out, member.nameLength.value_or (static_cast<std::uint16_t> (member.fileName.size())));
        put16 (out, static_cast<std::uint16_t> (member.extra.size()));
        out.insert (out.end(), member.fileName.begin(), member.fileName.end());
        out.insert (out.end(), member.extra.begin(), member.extra.end());
        out.insert (out.end(), data.begin(), data.end());
    }
    out.insert (out.end(), tail.begin(), tail.end());
    return out;
}
} // namespace RezovErizo::Testing
