#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RezovErizo::Testing
{
using Bytes = std::vector<std::uint8_t>;

/** A NumPy 1.0 .npy member: magic, header length, the header dictionary text
    padded as NumPy pads it, then the payload. shape is the tuple text, e.g. "(3,)". */
Bytes npyMember (std::string_view descr, std::string_view shape, const Bytes& payload, bool fortranOrder = false);

/** A member with a hand-written header text (for headers NumPy never writes). */
Bytes npyMemberWithHeader (std::string_view headerText, const Bytes& payload);

/** Little-endian element bytes. */
Bytes floatBytes (std::initializer_list<float> values);
Bytes doubleBytes (std::initializer_list<double> values);
Bytes int32Bytes (std::initializer_list<std::int32_t> values);

/** One zip local header and its data, with every field open to tampering. */
struct ZipMember
{
    // Every member has an initialiser, so that cases can name only the fields they set.
    std::string fileName {};
    Bytes content {};                                 ///< the uncompressed member
    bool deflate = false;                             ///< raw-deflate content (method 8)
    std::optional<std::uint16_t> method {};           ///< overrides the method field
    std::optional<std::uint32_t> crc32 {};            ///< overrides the CRC-32 of content
    std::optional<std::uint32_t> compressedSize {};   ///< overrides the 32-bit field
    std::optional<std::uint32_t> uncompressedSize {}; ///< overrides the 32-bit field
    std::optional<std::uint16_t> nameLength {};       ///< overrides the name length field
    Bytes extra {};                                   ///< the extra field
};

/** The bytes of a zip64 extra record (tag 1) holding the given 8-byte values. */
Bytes zip64Extra (std::optional<std::uint64_t> uncompressedSize, std::optional<std::uint64_t> compressedSize);

/** Local headers and data of the members, one after the other, then tail. */
Bytes zipArchive (const std::vector<ZipMember>& members, const Bytes& tail = {});

Bytes rawDeflate (const Bytes& content);
} // namespace RezovErizo::Testing
