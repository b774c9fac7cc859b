/*
 * Checks npz_load, its typed lookups and its deflate path against archives built in memory or read
 * from fixtures. npyMember forms an array's header and payload, zipArchive wraps such members, and
 * load or loadError hands the bytes to the reader. Malformed archives sit in one table whose rows
 * hold the exact message expected; the single tests after it mainly fix how accepted archives
 * decode. The builders can write header fields that contradict the data, which is how wrong sizes,
 * methods and checksums are made. Rewording a message in the reader means changing its rows here.
 */
#include "calibration_fixtures.h"
#include "npz_test_archive.h"

#include "plugin/calibration/npz_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
// A complete npy member of 136 bytes: the header padded to 128 and one 8-byte value. The size
// arithmetic in the cases below rests on this total, not on the 8 payload bytes alone.
const Bytes scalarDouble = npyMember ("<f8", "()", doubleBytes ({ 48000.0 }));

// Turns the outcome into text, so that an archive accepted by mistake shows up as "(loaded)"
// beside the expected message. Exceptions not derived from std::runtime_error pass through and
// fail the test in GoogleTest.
std::string loadError (const Bytes& archive)
{
    try
    {
        npz_load (archive.data(), archive.size());
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "(loaded)";
}

// Callers often pass a temporary archive that is gone before they read the arrays. The helper
// therefore relies on the default storage mode giving arrays that own their bytes.
NpzArrayMap load (const Bytes& archive)
{
    return npz_load (archive.data(), archive.size());
}

Bytes bytesOf (const NpzArray& array)
{
    return Bytes (array.data->begin(), array.data->end());
}

// Takes its bytes by value, so one archive can be cut at several places without changing the
// original.
Bytes truncated (Bytes bytes, std::size_t size)
{
    bytes.resize (size);
    return bytes;
}

// zipArchive compresses through the same function, so the size of this result equals the
// compressed size of a member with the same content.
Bytes deflatedBytesOf (const Bytes& content) { return rawDeflate (content); }

// Leaves the remaining ZipMember fields at their defaults; zipArchive then derives the sizes and
// the CRC from the content. Cases that need a false field spell out the ZipMember themselves.
ZipMember member (std::string fileName, Bytes content)
{
    return { .fileName = std::move (fileName), .content = std::move (content) };
}

// One malformed archive with the full text of the exception it must cause. The name becomes part
// of the test's name, so it has to be unique and made of letters, digits or underscores.
struct DefectCase
{
    const char* name;
    Bytes archive;
    const char* message;
};

// GoogleTest prints a failing parameter through this operator, which keeps the output to the
// case's name instead of a dump of its bytes.
std::ostream& operator<< (std::ostream& os, const DefectCase& c) { return os << c.name; }

// An archive has to pass the reader's earlier checks to reach the one whose message it expects.
// When a check is added or moved in the reader, a row may start to fail with another message
// although its own check still works.
std::vector<DefectCase> defectCases()
{
    // 172 bytes: 30 of fixed local header, 6 of name and 136 of content. Cut to 30 + 3, it ends in
    // the middle of the name; cut to 171, it lacks the last payload byte.
    const auto stored = zipArchive ({ member ("fs.npy", scalarDouble) });
    // Its size fields are true, so cutting off one byte leaves the compressed data one byte short
    // of what the header declares.
    const auto deflated = zipArchive ({ { .fileName = "fs.npy", .content = scalarDouble, .deflate = true } });
    // 128 bytes without payload, whose length field announces 118 bytes of header text. Cut by one
    // byte, only 117 of them are left, so the length check fails before any keyword is searched.
    const auto headerOnly = npyMember ("<f8", "(3,)", {});

    // A 32-bit size of 0xFFFFFFFF sends the reader to the zip64 record in the extra field. Those
    // rows leave the record out, let it announce 16 bytes where 8 follow, or make it too short for
    // the sizes needed. Deflate expands its input at most about 1032 times, so 1040 times the
    // compressed size plus 65537 cannot be genuine. The declared sizes 135 and 200 stand against
    // 136 real bytes, one too few and 64 too many. Three dimensions of 2^32 multiply to 2^96,
    // beyond 64 bits, and 18446744073709551616 is 2^64, one above the largest uint64.
    return {
        { "BufferOfThreeBytes", { 'P', 'K', 3 }, "npz_load: data too small to be a valid NPZ file" },
        { "FourBytesWithoutLocalHeader", { 'P', 'K', 5, 6 }, "npz_load: corrupted file - no valid entries found" },
        { "GarbageOnly", Bytes (200, 0xA5), "npz_load: corrupted file - no valid entries found" },
        { "NameBeyondData", truncated (stored, 30 + 3), "npz_load: corrupted file - name extends beyond data" },
        { "NameOfThreeBytes", zipArchive ({ member ("abc", scalarDouble) }), "npz_load: corrupted file - entry name too short" },
        { "ExtraFieldBeyondData",
          truncated (zipArchive ({ { .fileName = "fs.npy", .content = {}, .extra = Bytes (20, 0) } }), 30 + 6 + 10),
          "npz_load: corrupted file - extra field extends beyond data" },
        { "StoredSizesDisagree",
          zipArchive ({ { .fileName = "fs.npy", .content = scalarDouble, .uncompressedSize = 10 } }),
          "npz_load: corrupted file - stored entry sizes disagree" },
        { "StoredMemberTruncated", truncated (stored, stored.size() - 1),
          "npz_load: corrupted file - uncompressed data extends beyond buffer" },
        { "DeflatedMemberTruncated", truncated (deflated, deflated.size() - 1),
          "npz_load: corrupted file - compressed data extends beyond buffer" },
        { "Zip64SizesWithoutExtraField",
          zipArchive ({ { .fileName = "fs.npy", .content = scalarDouble, .deflate = true, .uncompressedSize = 0xFFFFFFFF } }),
          "npz_load: zip64 sizes but no zip64 extra field found" },
        { "Zip64SizesWithOnlyOtherRecords",
          zipArchive ({ { .fileName = "fs.npy", .content = scalarDouble, .deflate = true, .uncompressedSize = 0xFFFFFFFF,
                          .extra = { 0x55, 0x54, 1, 0, 0 } } }),
          "npz_load: zip64 sizes but no zip64 extra field found" },
        { "ExtraRecordBeyondExtraField",
          zipArchive ({ { .fileName = "fs.npy", .content = scalarDouble, .deflate = true, .uncompressedSize = 0xFFFFFFFF,
                          .extra = { 1, 0, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8 } } }),
          "npz_load: corrupted file - extra field record extends beyond the extra field" },
        { "Zip64RecordWithoutUncompressedSize",
          zipArchive ({ { .fileName = "fs.npy", .content = scalarDouble, .deflate = true, .uncompressedSize = 0xFFFFFFFF,
                          .extra = { 1, 0, 4, 0, 1, 2, 3, 4 } } }),
          "npz_load: corrupted file - zip64 record too short" },
        { "Zip64RecordWithoutCompressedSize",
          zipArchive ({ { .fileName = "fs.npy", .content = scalarDouble, .deflate = true, .compressedSize = 0xFFFFFFFF,
                          .uncompressedSize = 0xFFFFFFFF, .extra = zip64Extra (scalarDouble.size(), std::nullopt) } }),
          "npz_load: corrupted file - zip64 record too short" },
        { "DeflatedMemberDeclaring300MiB",
          zipArchive ({ { .fileName = "fs.npy", .content = scalarDouble, .deflate = true, .uncompressedSize = 300u << 20 } }),
          "npz_load: corrupted file - implausible uncompressed size" },
        { "DeflatedMemberBeyondInflateRatio",
          zipArchive ({ { .fileName = "fs.npy", .content = scalarDouble, .deflate = true,
                          .uncompressedSize = static_cast<std::uint32_t> (deflatedBytesOf (scalarDouble).size() * 1040 + 65537) } }),
          "npz_load: corrupted file - implausible uncompressed size" },
        // A first byte of 0x07 starts a deflate block of the reserved type 3.
        { "CompressionMethod12WithoutDeflateData",
          zipArchive ({ { .fileName = "fs.npy", .content = { 0x07, 1, 2, 3, 4, 5, 6, 7, 8, 9 }, .method = 12 } }),
          "npz_load: corrupted file - decompression failed" },
        { "DeflatedMemberLongerThanDeclared",
          zipArchive ({ { .fileName = "fs.npy", .content = scalarDouble, .deflate = true,
                          .uncompressedSize = static_cast<std::uint32_t> (scalarDouble.size() - 1) } }),
          "npz_load: corrupted file - decompression failed" },
        { "DeflatedMemberEndingBeforeDeclaredSize",
          zipArchive ({ { .fileName = "fs.npy", .content = scalarDouble, .deflate = true,
                          .uncompressedSize = static_cast<std::uint32_t> (scalarDouble.size() + 64) } }),
          "npz_load: corrupted file - inflated data shorter than its declared size" },
        { "DeflatedMemberWithWrongCrc",
          zipArchive ({ { .fileName = "fs.npy", .content = scalarDouble, .deflate = true, .crc32 = 0x12345678 } }),
          "npz_load: corrupted file - inflated data does not match its CRC-32" },
        { "ZeroWordSize", zipArchive ({ member ("fs.npy", npyMember ("<f0", "(1,)", {})) }),
          "npz_load: corrupted file - zero word size" },
        { "ImplausibleShape", zipArchive ({ member ("fs.npy", npyMember ("<f8", "(4294967296, 4294967296, 4294967296)", {})) }),
          "npz_load: corrupted file - implausible array shape" },
        { "NegativeDimension", zipArchive ({ member ("fs.npy", npyMember ("<f8", "(-1,)", doubleBytes ({ 1.0 }))) }),
          "parse_npy_header: malformed shape dimension" },
        { "PayloadBeyondEntry", zipArchive ({ member ("fs.npy", npyMember ("<f8", "(100,)", doubleBytes ({ 1.0 }))) }),
          "npz_load: corrupted file - array payload exceeds entry size" },
        { "EntryOfNineBytes", zipArchive ({ member ("fs.npy", Bytes (9, 0)) }),
          "parse_npy_header: entry too small for an npy header" },
        { "HeaderLengthBeyondEntry", zipArchive ({ member ("fs.npy", truncated (headerOnly, headerOnly.size() - 1)) }),
          "parse_npy_header: header length exceeds the entry" },
        { "NoFortranOrder", zipArchive ({ member ("fs.npy", npyMemberWithHeader ("{'descr': '<f8', 'shape': (), }", doubleBytes ({ 1 }))) }),
          "parse_npy_header: failed to find header keyword: 'fortran_order'" },
        { "FortranOrderAtTheVeryEnd", zipArchive ({ member ("fs.npy", npyMemberWithHeader ("{'fortran_order", {})) }),
          "parse_npy_header: failed to find header keyword: 'fortran_order'" },
        { "NoShapeParentheses",
          zipArchive ({ member ("fs.npy", npyMemberWithHeader ("{'descr': '<f8', 'fortran_order': False, 'shape': 3 }", {})) }),
          "parse_npy_header: failed to find header keyword: '(' or ')'" },
        { "ShapeDimensionOf21Digits", zipArchive ({ member ("fs.npy", npyMember ("<f8", "(123456789012345678901,)", {})) }),
          "parse_npy_header: shape dimension out of range" },
        { "ShapeDimensionAboveUint64", zipArchive ({ member ("fs.npy", npyMember ("<f8", "(18446744073709551616,)", {})) }),
          "parse_npy_header: shape dimension out of range" },
        { "NoDescr", zipArchive ({ member ("fs.npy", npyMemberWithHeader ("{'fortran_order': False, 'shape': (), }", {})) }),
          "parse_npy_header: failed to find header keyword: 'descr'" },
        { "DescrAtTheEnd", zipArchive ({ member ("fs.npy", npyMemberWithHeader ("{'fortran_order': False, 'shape': (), 'descr': '<f", {})) }),
          "parse_npy_header: failed to find header keyword: 'descr'" },
        { "BigEndian", zipArchive ({ member ("fs.npy", npyMember (">f8", "()", doubleBytes ({ 1 }))) }),
          "parse_npy_header: unsupported byte order (only little-endian is read)" },
        { "NativeByteOrder", zipArchive ({ member ("fs.npy", npyMember ("=f8", "()", doubleBytes ({ 1 }))) }),
          "parse_npy_header: unsupported byte order (only little-endian is read)" },
        { "DescrWithoutClosingQuote",
          zipArchive ({ member ("fs.npy", npyMemberWithHeader ("{'fortran_order': False, 'shape': (), 'descr': '<f8", {})) }),
          "parse_npy_header: malformed 'descr'" },
        { "DatetimeDescr", zipArchive ({ member ("fs.npy", npyMember ("<M8[ns]", "()", doubleBytes ({ 1 }))) }),
          "parse_npy_header: malformed word size" },
        { "EmptyWordSize", zipArchive ({ member ("fs.npy", npyMember ("<f", "()", doubleBytes ({ 1 }))) }),
          "parse_npy_header: malformed word size" },
        { "WordSizeOf21Digits", zipArchive ({ member ("fs.npy", npyMember ("<f123456789012345678901", "()", {})) }),
          "parse_npy_header: word size out of range" },
        { "SecondMemberDefective",
          zipArchive ({ member ("fs.npy", scalarDouble), member ("x.npy", npyMember (">f8", "()", doubleBytes ({ 1 }))) }),
          "parse_npy_header: unsupported byte order (only little-endian is read)" },
    };
}

// Holds no state; it gives the parameterised cases a suite of their own, apart from the plain
// NpzReader tests.
class NpzReaderDefect : public ::testing::TestWithParam<DefectCase>
{
};

// loadError returns a std::string, so the comparison is of text, not of pointers, and covers the
// whole message.
TEST_P (NpzReaderDefect, FailsWithItsMessage)
{
    EXPECT_EQ (loadError (GetParam().archive), GetParam().message);
}

// The generator replaces GoogleTest's running index with the case's name, so a test keeps its name
// when rows are inserted before it.
INSTANTIATE_TEST_SUITE_P (Archives, NpzReaderDefect, ::testing::ValuesIn (defectCases()),
                          [] (const auto& info) { return std::string (info.param.name); });
} // namespace

// The same member goes in stored and deflated, and both must give the same array: 12 payload bytes
// are read as 3 values of 4 bytes. The payload comparison also shows that the npy header is not
// part of the array's data.
TEST (NpzReader, DecodesStoredAndDeflatedMembersAlike)
{
    const auto payload = floatBytes ({ 1.5f, -2.0f, 3.25f });
    const auto member = npyMember ("<f4", "(3,)", payload);
    for (bool deflate : { false, true })
    {
        const auto arrays = load (zipArchive ({ { .fileName = "gains.npy", .content = member, .deflate = deflate } }));
        ASSERT_EQ (arrays.size(), 1u);
        const auto& array = arrays.at ("gains");
        EXPECT_EQ (array.wordSize, 4u);
        EXPECT_EQ (array.numValues, 3u);
        EXPECT_EQ (array.shape, (std::vector<std::uint64_t> { 3 }));
        EXPECT_FALSE (array.fortranOrder);
        EXPECT_EQ (bytesOf (array), payload);
    }
}

// The method field says 12, but the data is still raw deflate. The reader distinguishes only
// stored members from the rest and tries to inflate whatever is not stored; the defect table holds
// the counterpart whose data cannot be inflated.
TEST (NpzReader, InflatesEveryMethodOtherThanStored)
{
    const auto arrays = load (zipArchive ({ { .fileName = "fs.npy", .content = scalarDouble, .deflate = true, .method = 12 } }));
    double fs = 0;
    ASSERT_TRUE (readNpzReal (arrays, "fs", fs));
    EXPECT_EQ (fs, 48000.0);
}

// The ending is cut by length and not compared with ".npy": "x.bin" becomes "x", and "abcd"
// becomes the empty name. A name of three bytes has nothing to cut and is refused, as the defect
// table shows.
TEST (NpzReader, NamesEntriesByDroppingTheLastFourBytes)
{
    const auto arrays = load (zipArchive ({ member ("fs.npy", scalarDouble), member ("abcd", scalarDouble), member ("x.bin", scalarDouble) }));
    EXPECT_EQ (arrays.count ("fs"), 1u);
    EXPECT_EQ (arrays.count (""), 1u);
    EXPECT_EQ (arrays.count ("x"), 1u);
}

// The two members differ in value and in word size, so the 7.0 can only come from the second one.
// It also shows that readNpzReal widens a 4-byte float to double.
TEST (NpzReader, LaterMemberOfTheSameNameWins)
{
    const auto arrays = load (zipArchive ({ member ("fs.npy", scalarDouble), member ("fs.npy", npyMember ("<f4", "()", floatBytes ({ 7.0f }))) }));
    double fs = 0;
    ASSERT_TRUE (readNpzReal (arrays, "fs", fs));
    EXPECT_EQ (fs, 7.0);
}

// Entries are walked from the front by their local headers. Once one has been read, other bytes
// end the walk without an error; with no entry before them, they give "no valid entries found".
TEST (NpzReader, StopsAtTheFirstBytesThatAreNoLocalHeader)
{
    Bytes tail = { 'P', 'K', 1, 2 };
    tail.resize (100, 0x77);
    const auto arrays = load (zipArchive ({ member ("fs.npy", scalarDouble) }, tail));
    EXPECT_EQ (arrays.size(), 1u);
}

// Both 32-bit fields hold 0xFFFFFFFF, so the two real sizes can come only from the zip64 record,
// the uncompressed size first.
TEST (NpzReader, ReadsZip64SizesFromTheExtraRecord)
{
    const auto data = rawDeflate (scalarDouble);
    // Two bytes of id, a length of 2 and two bytes of content. Placed in front, it makes the
    // reader step over 6 bytes by the record's own length before it finds the zip64 record.
    const Bytes otherRecord = { 0x55, 0x54, 2, 0, 9, 9 };
    auto extra = zip64Extra (scalarDouble.size(), data.size());
    extra.insert (extra.begin(), otherRecord.begin(), otherRecord.end());

    const auto arrays = load (zipArchive ({ { .fileName = "fs.npy", .content = scalarDouble, .deflate = true,
                                              .compressedSize = 0xFFFFFFFF, .uncompressedSize = 0xFFFFFFFF, .extra = extra } }));
    double fs = 0;
    ASSERT_TRUE (readNpzReal (arrays, "fs", fs));
    EXPECT_EQ (fs, 48000.0);
}

TEST (NpzReader, ChecksTheTotalSizeCapOnDeclaredSizesBeforeInflating)
{
    // The second member declares exactly what is left under the cap: it passes the
    // cap and only then fails the per-member limit. One byte more fails the cap.
    const auto first = npyMember ("<f8", "()", doubleBytes ({ 1.0 }));
    // The stored first member takes 136 bytes of the cap, so this is the cap less 136.
    const auto left = NpzLimits::maxTotalUncompressedBytes - first.size();
    for (auto [declared, message] : { std::pair { left, "npz_load: corrupted file - implausible uncompressed size" },
                                      std::pair { left + 1, "npz_load: corrupted file - container exceeds the total size cap" } })
    {
        // Only the uncompressed size is set to 0xFFFFFFFF, so the record carries that one value
        // and the compressed size stays in the 32-bit field. No memory of the declared size is
        // needed, since both loads must fail before inflating.
        const auto archive = zipArchive ({ member ("a.npy", first),
                                           { .fileName = "b.npy", .content = scalarDouble, .deflate = true,
                                             .uncompressedSize = 0xFFFFFFFF, .extra = zip64Extra (declared, std::nullopt) } });
        EXPECT_EQ (loadError (archive), message);
    }
}

// Calls the entry loader directly, because an archive with 4 GiB of compressed data would be too
// large for a test. 2^32 is the first size that a 32-bit zlib input count cannot hold.
TEST (NpzReader, RefusesCompressedEntriesOf4GiB)
{
    // Only one byte stands behind the pointer, so the size has to be refused before the data is
    // read.
    const std::uint8_t unused = 0;
    // The inner catch checks the text and throws again, so that EXPECT_THROW still sees the
    // exception and checks its type.
    EXPECT_THROW (
        {
            try
            {
                loadDeflatedNpyEntry (&unused, std::uint64_t { 1 } << 32, 100, 0);
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ (e.what(), "npz_load: corrupted file - compressed entry too large");
                throw;
            }
        },
        std::runtime_error);
}

// The header takes 128 bytes, the surplus 3 and the payload 16. The payload is counted back from
// the end of the 147 bytes and starts at 131; reading on from the header would return the surplus
// bytes first.
TEST (NpzReader, TakesThePayloadFromTheEndOfTheMember)
{
    auto npy = npyMember ("<f8", "(2,)", {});
    const Bytes surplus = { 0xEE, 0xEE, 0xEE };
    npy.insert (npy.end(), surplus.begin(), surplus.end());
    const auto payload = doubleBytes ({ 1.0, 2.0 });
    npy.insert (npy.end(), payload.begin(), payload.end());

    const auto arrays = load (zipArchive ({ member ("v.npy", npy) }));
    EXPECT_EQ (bytesOf (arrays.at ("v")), payload);
}

TEST (NpzReader, ViewsStoredPayloadsInTheBufferOnlyWhenAskedTo)
{
    // Viewed, a stored member's array reads its payload where it lies in the archive (no
    // copy); copied, and for a deflated member always, the array owns its bytes.
    const auto payload = floatBytes ({ 0.5f, 0.25f, -1.0f, 8.0f });
    const auto npy = npyMember ("<f4", "(4,)", payload);
    // One combination of compression and storage mode with the expected result. Only a stored
    // member under viewStored is viewed, since inflated bytes do not exist in the archive.
    struct Case
    {
        bool deflate;
        NpzStorage storage;
        bool viewed;
    };
    for (const auto c : { Case { false, NpzStorage::viewStored, true }, Case { false, NpzStorage::copyStored, false },
                          Case { true, NpzStorage::viewStored, false }, Case { true, NpzStorage::copyStored, false } })
    {
        // Has to outlive the arrays, because a viewed array points into this buffer.
        const auto archive = zipArchive ({ { .fileName = "ir.npy", .content = npy, .deflate = c.deflate } });
        // The empty third argument sets no budget, and the member is decoded all the same.
        const auto arrays = npz_load (archive.data(), archive.size(), {}, c.storage);
        const auto& array = arrays.at ("ir");
        EXPECT_EQ (bytesOf (array), payload);
        EXPECT_EQ (array.data->isView(), c.viewed);
        // Checks the addresses themselves, so the test does not depend on isView alone.
        const bool insideArchive = array.data->data() >= archive.data() && array.data->end() <= archive.data() + archive.size();
        EXPECT_EQ (insideArchive, c.viewed);
    }
}

// The number in the descr is taken as it stands, so "<U8" counts 8 bytes, just as "|S32" counts
// 32. The members carry 64 bytes for one value, and the array must still hold only one word of
// them.
TEST (NpzReader, ReadsTheWordSizeAsBytesWhateverTheElementKind)
{
    const struct
    {
        const char* descr;
        std::uint64_t wordSize;
    } cases[] = { { "|u1", 1 }, { "|S32", 32 }, { "<U8", 8 }, { "<i4", 4 }, { "|b1", 1 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.descr);
        const auto arrays = load (zipArchive ({ member ("v.npy", npyMember (c.descr, "(1,)", Bytes (64, 1))) }));
        EXPECT_EQ (arrays.at ("v").wordSize, c.wordSize);
        EXPECT_EQ (arrays.at ("v").data->size(), c.wordSize);
    }
}

// The count is the product of the dimensions: "()" has none and gives 1, "(3, 4)" gives 12, and a
// zero dimension gives 0 while the shape is kept as { 0, 7 }. The 12 payload bytes suffice for the
// largest case.
TEST (NpzReader, CountsValuesFromTheShape)
{
    const struct
    {
        const char* shape;
        std::uint64_t values;
        std::vector<std::uint64_t> dimensions;
    } cases[] = { { "()", 1, {} }, { "(5,)", 5, { 5 } }, { "(3, 4)", 12, { 3, 4 } }, { "(0, 7)", 0, { 0, 7 } } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.shape);
        const auto arrays = load (zipArchive ({ member ("v.npy", npyMember ("|u1", c.shape, Bytes (12, 1))) }));
        const auto& array = arrays.at ("v");
        EXPECT_EQ (array.shape, c.dimensions);
        EXPECT_EQ (array.numValues, c.values);
        EXPECT_EQ (array.data->size(), c.values);
    }
}

// Shape and payload are the same in both members, so only the header's flag can tell them apart.
TEST (NpzReader, ReadsTheFortranFlag)
{
    const auto arrays = load (zipArchive ({ member ("f.npy", npyMember ("|u1", "(2, 2)", Bytes (4, 1), true)),
                                            member ("c.npy", npyMember ("|u1", "(2, 2)", Bytes (4, 1), false)) }));
    EXPECT_TRUE (arrays.at ("f").fortranOrder);
    EXPECT_FALSE (arrays.at ("c").fortranOrder);
}

// A lookup reports a value it cannot use in the same way as a missing one. Callers therefore need
// the return value before they rely on the output argument.
TEST (NpzReader, TypedLookupsTreatEmptyOrOtherWordSizesAsAbsent)
{
    const auto arrays = load (zipArchive ({
        member ("empty.npy", npyMember ("<f8", "(0, 7)", {})),
        member ("half.npy", npyMember ("<f2", "()", Bytes { 0x00, 0x3C })),
        member ("single.npy", npyMember ("<f4", "()", floatBytes ({ 0.5f }))),
        member ("double.npy", scalarDouble),
    }));

    // A requested word size of 0 accepts every size, but an array without values is still not
    // found.
    EXPECT_EQ (findNpzArray (arrays, "empty", 0), nullptr);
    EXPECT_EQ (findNpzArray (arrays, "missing", 0), nullptr);
    EXPECT_EQ (findNpzArray (arrays, "single", 8), nullptr);
    EXPECT_NE (findNpzArray (arrays, "single", 4), nullptr);
    EXPECT_NE (findNpzArray (arrays, "single", 0), nullptr);

    double real = 0;
    // readNpzReal takes words of 4 or 8 bytes, so the 2-byte value counts as absent.
    EXPECT_FALSE (readNpzReal (arrays, "half", real));
    EXPECT_FALSE (readNpzReal (arrays, "empty", real));
    ASSERT_TRUE (readNpzReal (arrays, "single", real));
    EXPECT_EQ (real, 0.5);

    std::int64_t integer = 0;
    EXPECT_FALSE (readNpzInt64 (arrays, "single", integer));
    ASSERT_TRUE (readNpzInt64 (arrays, "double", integer));
    // readNpzInt64 checks the word size and not the element kind. A double therefore passes, and
    // its bit pattern comes back instead of the number 48000; memcpy obtains the same bits for the
    // comparison.
    std::int64_t bits;
    const double value = 48000.0;
    std::memcpy (&bits, &value, sizeof bits);
    EXPECT_EQ (integer, bits);
}

// The three fixtures must decode to the same 32 members. Unlike the archives built above, they
// check the reader against files that the test code did not form itself.
TEST (NpzReader, ReadsEveryMemberOfArchivesWrittenByNumPy)
{
    for (const char* name : { "structured.npz", "structured_compressed.npz", "structured_zip64_extra.npz" })
    {
        SCOPED_TRACE (name);
        const auto bytes = readFixture (name);
        const auto arrays = npz_load (bytes.data(), bytes.size());
        EXPECT_EQ (arrays.size(), 32u);

        const auto* params = findNpzArray (arrays, "processor_params", 4);
        ASSERT_NE (params, nullptr);
        // The sum comes to 4110 floats.
        EXPECT_EQ (params->numValues, 1u + 7u + 4097u + 4u + 1u);
        const auto* names = findNpzArray (arrays, "calibration_name_packed", 1);
        ASSERT_NE (names, nullptr);
        // The literal is split before the "d" because a hex escape takes in all hex digits that
        // follow, and "d" is one.
        EXPECT_EQ (std::string (names->data->begin(), names->data->end()), "Wohnzimmer \xE2\x80\x93 S\xC3\xBC" "d");
    }
}

// Viewed arrays share this memory with the caller, so a load that wrote to it would change what
// other readers of the buffer see.
TEST (NpzReader, NeverModifiesItsInput)
{
    const auto bytes = readFixture ("structured_compressed.npz");
    const auto copy = bytes;
    npz_load (bytes.data(), bytes.size());
    EXPECT_EQ (bytes, copy);
}

TEST (NpzReader, DecodesOnlyTheMembersItsBudgetGrantsWithinTheirGrant)
{
    // The second member would fail its CRC check if it were inflated.
    const auto archive = zipArchive ({ member ("fs.npy", scalarDouble),
                                       { .fileName = "blob.npy", .content = npyMember ("<f4", "(4,)", Bytes (16, 0)),
                                         .deflate = true, .crc32 = 0x12345678 } });
    // The callback gets the name without its ending and returns the largest size it allows; 0
    // leaves the member out. Here "fs" needs 136 of its 1024 bytes, and "blob" is passed over
    // before its false CRC could matter.
    const auto onlyFs = [] (std::string_view name) -> std::uint64_t { return name == "fs" ? 1024 : 0; };
    const auto arrays = npz_load (archive.data(), archive.size(), onlyFs);
    EXPECT_EQ (arrays.size(), 1u);
    EXPECT_EQ (arrays.count ("fs"), 1u);

    // The grant of 135 bytes is one short of the whole member, npy header included. A member over
    // its grant is refused with an exception and not left out silently.
    const auto tooSmall = [] (std::string_view name) -> std::uint64_t { return name == "fs" ? scalarDouble.size() - 1 : 0; };
    EXPECT_THROW (npz_load (archive.data(), archive.size(), tooSmall), NpzSizeRefusal);

    // Granting nothing gives an empty map, which differs from an archive without entries, where
    // the load fails.
    const auto nothing = [] (std::string_view) -> std::uint64_t { return 0; };
    EXPECT_TRUE (npz_load (archive.data(), archive.size(), nothing).empty());
}

