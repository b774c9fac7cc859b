/*
 * Loads calibration archives from fixture files and from bytes built in the tests, and checks the
 * resulting configuration or the exact error message. Each parse gets a fresh loader, returned
 * with the result, so that a failed load can be examined as well as a good one. One shared set of
 * expectations serves the stored, compressed and header-wrapped forms of the same calibration,
 * which shows that the container does not change the content. Further tests damage archives byte
 * by byte, go through defective and borderline fixtures, and compare the latency read ahead of a
 * load with the one the load gives.
 */
#include "calibration_fixtures.h"

#include "plugin/calibration/calibration_archive_parser.h"
#include "plugin/calibration/npz_reader.h"
#include "plugin/calibration/recipe_header.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using namespace RezovErizo;
using namespace RezovErizo::Testing;

namespace
{
// The loader is kept after a failure too, because the message, the status and the out-of-memory
// flag are read from it.
struct Parsed
{
    bool ok = false;
    std::shared_ptr<NPZConfigLoader> config;
};

// Takes the bytes as they are, so a test can cut or damage an archive in memory without writing a
// file.
Parsed parseBytes (const Bytes& bytes)
{
    auto config = std::make_shared<NPZConfigLoader>();
    const bool ok = loadNpzConfiguration (*config, bytes.data(), bytes.size());
    return { ok, config };
}

// Goes through the file entry point, with name relative to the fixture folder; a failed load is
// returned and not reported here, since many tests expect one.
Parsed parseFixture (const juce::String& name)
{
    auto config = std::make_shared<NPZConfigLoader>();
    const bool ok = loadNpzConfigurationFromFile (*config, calibrationFixture (name));
    return { ok, config };
}

// std::get throws when the stage holds another kind of parameter, so a gain stored as a vector
// fails the test instead of being misread.
float floatParam (const ProcessorSpec& step)
{
    return std::get<float> (step.params);
}

// The reference points into step, so the parsed configuration must outlive its use.
const std::vector<float>& vectorParam (const ProcessorSpec& step)
{
    return std::get<std::vector<float>> (step.params);
}

// A sawtooth with a period of 17: n = 0 gives -8/64 = -0.125, n = 16 gives 0.125, and n = 17
// starts again at -0.125. Every value is a multiple of 1/64 and so exact in a float, which lets
// the tests compare with == and no tolerance.
std::vector<float> expectedIr()
{
    std::vector<float> ir;
    for (int n = 0; n < 4096; ++n)
        ir.push_back (static_cast<float> ((n % 17) - 8) / 64.0f);
    return ir;
}

// The lengths are asserted first because the loop indexes both chains by the length of a. That
// ASSERT leaves only this function; the caller goes on to its next comparison.
void expectSameChain (const ProcessorChain& a, const ProcessorChain& b)
{
    ASSERT_EQ (a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
    {
        EXPECT_EQ (a[i].type, b[i].type);
        EXPECT_EQ (a[i].unit, b[i].unit);
        EXPECT_EQ (a[i].params, b[i].params);
    }
}

// Compares the audio settings, the names and every route, but not identity fields such as
// createdAt or userId. A field added to the loader is compared only once it is listed here.
void expectSameCalibration (const NPZConfigLoader& a, const NPZConfigLoader& b)
{
    EXPECT_EQ (a.fs, b.fs);
    EXPECT_EQ (a.pdcMs, b.pdcMs);
    EXPECT_EQ (a.inputNames, b.inputNames);
    EXPECT_EQ (a.outputNames, b.outputNames);
    EXPECT_EQ (a.inputIsLfe, b.inputIsLfe);
    EXPECT_EQ (a.outputIsSub, b.outputIsSub);
    EXPECT_EQ (a.bypassGainFactors, b.bypassGainFactors);
    EXPECT_EQ (a.bypassDelaysMs, b.bypassDelaysMs);
    EXPECT_EQ (a.bypassPolarity, b.bypassPolarity);
    EXPECT_EQ (a.calibrationName, b.calibrationName);
    ASSERT_EQ (a.inputs.size(), b.inputs.size());
    // Both maps are walked in step, which needs the equal sizes asserted above: b's iterator is
    // not tested for its end.
    for (auto ia = a.inputs.begin(), ib = b.inputs.begin(); ia != a.inputs.end(); ++ia, ++ib)
    {
        EXPECT_EQ (ia->first, ib->first);
        EXPECT_EQ (ia->second.firstOutput, ib->second.firstOutput);
        expectSameChain (ia->second.inputProcessors, ib->second.inputProcessors);
        ASSERT_EQ (ia->second.routes.size(), ib->second.routes.size());
        for (auto ra = ia->second.routes.begin(), rb = ib->second.routes.begin(); ra != ia->second.routes.end(); ++ra, ++rb)
        {
            EXPECT_EQ (ra->first, rb->first);
            expectSameChain (ra->second, rb->second);
        }
    }
}

// Everything structured.npz says, whichever way it was written or wrapped.
void expectStructuredCalibration (const NPZConfigLoader& c)
{
    EXPECT_EQ (c.fs, 48000.0f);
    EXPECT_EQ (c.pdcMs, 25.5f);
    EXPECT_EQ (c.formatVersion, 3);
    EXPECT_TRUE (c.hasCreatedAt);
    EXPECT_EQ (c.createdAt, 1709644500123);
    EXPECT_EQ (c.numGroups, 2);
    EXPECT_EQ (c.userId, 4711);
    EXPECT_TRUE (c.hasRefLoudness);
    EXPECT_EQ (c.refLoudnessDb, -83.5f);
    EXPECT_EQ (c.loudnessGroup, "living-room");
    EXPECT_EQ (c.measurementId, "m-2024-0042");
    // The text is given as UTF-8 bytes. The literal is split before the d because a hex escape
    // takes every hex digit that follows, so \xBC and d together would be read as one escape.
    EXPECT_EQ (c.calibrationName, juce::String::fromUTF8 ("Wohnzimmer \xE2\x80\x93 S\xC3\xBC" "d"));

    // The sizes are asserted before the elements are read, since at() throws for a missing channel
    // and [] does not check its index.
    ASSERT_EQ (c.inputs.size(), 2u);
    const auto& in0 = c.inputs.at (0);
    ASSERT_EQ (in0.inputProcessors.size(), 1u);
    EXPECT_EQ (in0.inputProcessors[0].type, "gain");
    EXPECT_EQ (floatParam (in0.inputProcessors[0]), 0.5f);
    EXPECT_EQ (in0.firstOutput, 0);
    ASSERT_EQ (in0.routes.size(), 2u);

    const auto& r00 = in0.routes.at (0);
    ASSERT_EQ (r00.size(), 2u);
    EXPECT_EQ (r00[0].type, "delay");
    EXPECT_EQ (r00[0].unit, "samples");
    EXPECT_EQ (floatParam (r00[0]), 48.0f);
    EXPECT_EQ (r00[1].type, "biquad");
    EXPECT_EQ (r00[1].unit, "");
    EXPECT_EQ (vectorParam (r00[1]), (std::vector<float> { 0.9f, 0.1f, 0.05f, -0.2f, 0.03f }));

    const auto& r01 = in0.routes.at (1);
    ASSERT_EQ (r01.size(), 1u);
    EXPECT_EQ (r01[0].type, "ir");
    EXPECT_EQ (vectorParam (r01[0]), expectedIr());
    EXPECT_FALSE (r01[0].irPayloadDropped);

    // Inputs are keyed by channel number, not by position: the second of the two entries is
    // channel 3.
    const auto& in3 = c.inputs.at (3);
    ASSERT_EQ (in3.inputProcessors.size(), 2u);
    EXPECT_EQ (in3.inputProcessors[0].type, "delay");
    EXPECT_EQ (in3.inputProcessors[0].unit, "ms");
    EXPECT_EQ (floatParam (in3.inputProcessors[0]), 2.25f);
    EXPECT_EQ (in3.inputProcessors[1].type, "biquad");
    EXPECT_EQ (vectorParam (in3.inputProcessors[1]), (std::vector<float> { 1.0f, -1.5f, 0.5625f, -0.25f, 0.125f }));
    // The first output is not the smallest one: this input also has a route to output 0, and 15 is
    // still expected.
    EXPECT_EQ (in3.firstOutput, 15);
    ASSERT_EQ (in3.routes.size(), 2u);
    // A route without stages is kept as an empty chain, which differs from having no route.
    EXPECT_TRUE (in3.routes.at (0).empty());

    const auto& r315 = in3.routes.at (15);
    ASSERT_EQ (r315.size(), 2u);
    EXPECT_EQ (r315[0].type, "transfer_function");
    EXPECT_EQ (vectorParam (r315[0]), (std::vector<float> { -60.0f, -30.0f, 0.0f }));
    EXPECT_EQ (r315[1].type, "gain");
    EXPECT_EQ (floatParam (r315[1]), 0.75f);

    EXPECT_EQ (c.inputNames, juce::StringArray ({ "L", "R", "C", "LFE" }));
    // The names include a separator, a backslash and an empty last entry, the cases that splitting
    // a packed list would easily lose.
    EXPECT_EQ (c.outputNames, juce::StringArray ({ "Front L", "Front R", "Sub | Main", "Back\\slash", "" }));
    EXPECT_EQ (c.inputIsLfe, (std::vector<std::uint8_t> { 0, 0, 0, 1 }));
    EXPECT_EQ (c.outputIsSub, (std::vector<std::uint8_t> { 0, 0, 1, 0, 0 }));
    EXPECT_EQ (c.bypassGainFactors, (std::vector<float> { 1.0f, 0.5f, 0.25f }));
    EXPECT_EQ (c.bypassDelaysMs, (std::vector<float> { 0.0f, 1.5f, 3.0f }));
    EXPECT_EQ (c.bypassPolarity, (std::vector<float> { 1.0f, -1.0f, 1.0f }));

    // A complete load leaves the flags for reduced or failed loading unset.
    EXPECT_FALSE (c.slim);
    EXPECT_FALSE (c.outOfMemory);
    EXPECT_EQ (c.loadStatus, 0);
}
} // namespace

TEST (CalibrationConfiguration, StartsWithTheDefaults)
{
    const NPZConfigLoader c;
    EXPECT_EQ (c.fs, 44100.0f);
    EXPECT_TRUE (c.inputs.empty());
    // This 0 holds only before a load: an archive without a usable budget gives 10 ms instead.
    EXPECT_EQ (c.pdcMs, 0.0f);
    EXPECT_TRUE (c.calibrationName.isEmpty());
    EXPECT_TRUE (c.errorMessage.isEmpty());
    EXPECT_TRUE (c.inputNames.isEmpty());
    EXPECT_FALSE (c.hasCreatedAt);
    EXPECT_FALSE (c.hasRefLoudness);
    EXPECT_FALSE (c.slim);
    EXPECT_FALSE (c.outOfMemory);
    EXPECT_EQ (c.loadStatus, 0);
}

TEST (CalibrationArchiveParser, LoadsArchiveWrittenByNumPySavez)
{
    const auto parsed = parseFixture ("structured.npz");
    ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
    expectStructuredCalibration (*parsed.config);
}

// The expectations are those of the stored archive, so inflating must give back identical values.
TEST (CalibrationArchiveParser, LoadsArchiveWrittenByNumPySavezCompressed)
{
    const auto parsed = parseFixture ("structured_compressed.npz");
    ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
    expectStructuredCalibration (*parsed.config);
}

// An extra record lies between a member's name and its data; if its length were not added, the
// data would be read from the wrong place.
TEST (CalibrationArchiveParser, SkipsZip64ExtraRecordsThatPythonWrites)
{
    const auto parsed = parseFixture ("structured_zip64_extra.npz");
    ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
    expectStructuredCalibration (*parsed.config);
}

TEST (CalibrationArchiveParser, LoadsTextLayoutWrittenByNumPy)
{
    // One set of expectations covers the stored and the compressed file; the trace names the one
    // that failed.
    for (const char* name : { "text.npz", "text_compressed.npz" })
    {
        SCOPED_TRACE (name);
        const auto parsed = parseFixture (name);
        ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
        const auto& c = *parsed.config;

        EXPECT_EQ (c.fs, 96000.0f);
        EXPECT_EQ (c.pdcMs, 10.0f);
        // Metadata that is absent does not fail the load: the flag stays false and the version
        // stays 0.
        EXPECT_FALSE (c.hasCreatedAt);
        EXPECT_EQ (c.formatVersion, 0);
        ASSERT_EQ (c.inputs.size(), 2u);

        const auto& r00 = c.inputs.at (0).routes.at (0);
        ASSERT_EQ (r00.size(), 2u);
        EXPECT_EQ (r00[0].type, "delay");
        EXPECT_EQ (r00[0].unit, "ms");
        EXPECT_EQ (floatParam (r00[0]), 3.5f);
        EXPECT_EQ (r00[1].type, "biquad");
        EXPECT_EQ (r00[1].unit, "");
        EXPECT_EQ (vectorParam (r00[1]), (std::vector<float> { 1, 0, 0, 0, 0 }));

        // "Gain" is not "gain": an unknown stage with the float 0.0, whose two
        // values the next stage skips.
        const auto& r11 = c.inputs.at (1).routes.at (1);
        ASSERT_EQ (r11.size(), 2u);
        EXPECT_EQ (r11[0].type, "Gain");
        EXPECT_EQ (r11[0].unit, "samples");
        EXPECT_EQ (floatParam (r11[0]), 0.0f);
        EXPECT_EQ (r11[1].type, "ir");
        EXPECT_EQ (r11[1].unit, "");
        // These values show that the read position moved past the unknown stage's two parameters;
        // without that step they would have landed here.
        EXPECT_EQ (vectorParam (r11[1]), (std::vector<float> { 0.25f, -0.25f }));

        const auto& r12 = c.inputs.at (1).routes.at (2);
        ASSERT_EQ (r12.size(), 1u);
        EXPECT_EQ (r12[0].type, "transfer_function");
        // A transfer function may come without values and is still kept as a stage.
        EXPECT_TRUE (vectorParam (r12[0]).empty());
        EXPECT_EQ (c.inputs.at (1).firstOutput, 1);

        EXPECT_EQ (c.inputNames, juce::StringArray ({ "L", "R" }));
        EXPECT_EQ (c.inputIsLfe, (std::vector<std::uint8_t> { 0, 0 }));
        EXPECT_TRUE (c.outputNames.isEmpty());
        EXPECT_TRUE (c.bypassGainFactors.empty());
    }
}

TEST (CalibrationArchiveParser, LoadsTheSameArchiveBehindRecipeHeadersOfVersionsOneToThree)
{
    // The header differs by version but the archive behind it does not, so all three must load to
    // the same calibration.
    for (int version : { 1, 2, 3 })
    {
        SCOPED_TRACE (version);
        const auto parsed = parseFixture ("recipe_v" + juce::String (version) + ".tessaly-recipe");
        ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
        expectStructuredCalibration (*parsed.config);
    }
}

TEST (CalibrationArchiveParser, RefusesRecipeVersionsAboveThreeAsNeedingANewerProgram)
{
    for (const char* name : { "recipe_v4.tessaly-recipe", "recipe_v7.tessaly-recipe" })
    {
        SCOPED_TRACE (name);
        const auto parsed = parseFixture (name);
        EXPECT_FALSE (parsed.ok);
        EXPECT_EQ (parsed.config->errorMessage, "This calibration needs a newer version of Velko");
        // Status 1 marks the need for a newer program; the tests for damaged or invalid files
        // expect 0, so a caller can tell the two apart without reading the message.
        EXPECT_EQ (parsed.config->loadStatus, 1);
    }

    // whatever follows the version byte
    const auto parsed = parseBytes ({ 'T', 'S', 'L', 'Y', 4 });
    // Five bytes are enough for this answer: the version has to be judged before the length, or
    // the message would be about a short file.
    EXPECT_FALSE (parsed.ok);
    EXPECT_EQ (parsed.config->errorMessage, "This calibration needs a newer version of Velko");
    EXPECT_EQ (parsed.config->loadStatus, 1);
}

TEST (CalibrationArchiveParser, RefusesUnreadableRecipeHeaders)
{
    const auto archive = readFixture ("structured_compressed.npz");
    // Builds the four identifying bytes and the version, then fills with zeros up to headerBytes,
    // which is the size of the whole result and not of the filling.
    auto withHeader = [&] (std::uint8_t version, std::size_t headerBytes)
    {
        Bytes bytes = { 'T', 'S', 'L', 'Y', version };
        bytes.resize (headerBytes, 0);
        return bytes;
    };

    // The lengths lie close to the limits. For version 2, 4116 bytes are still shorter than the
    // header, while for version 3, 4117 bytes pass that check and fail only in the archive reader,
    // which finds too little data. Version 0 is refused although its 4200 bytes would be long
    // enough for either.
    const struct
    {
        const char* what;
        Bytes bytes;
        const char* message;
    } cases[] = {
        { "version 0", withHeader (0, 4200), "Failed to load NPZ data: recipe header version 0 is not valid" },
        { "version 1 of 20 bytes", withHeader (1, 20), "Failed to load NPZ data: recipe file shorter than its header" },
        { "version 2 of 4116 bytes", withHeader (2, 4116), "Failed to load NPZ data: recipe file shorter than its header" },
        { "version 3 with no archive", withHeader (3, 4117), "Failed to load NPZ data: npz_load: data too small to be a valid NPZ file" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto parsed = parseBytes (c.bytes);
        EXPECT_FALSE (parsed.ok);
        EXPECT_EQ (parsed.config->errorMessage, c.message);
        // A header that cannot be read is a defect of the file, not a sign of a newer format, so
        // the status stays 0.
        EXPECT_EQ (parsed.config->loadStatus, 0);
    }
}

TEST (CalibrationArchiveParser, ReportsContainerDefectsWithTheReaderMessage)
{
    const auto stored = readFixture ("structured.npz");
    const auto compressed = readFixture ("structured_compressed.npz");
    // Takes its copy by value, so the fixture read above stays whole for the next case.
    auto cut = [] (Bytes bytes, std::size_t size)
    {
        bytes.resize (size);
        return bytes;
    };
    // Exclusive-or with a mask other than zero changes the byte whatever it held, so the damage
    // cannot turn out to be none.
    auto flipped = [] (Bytes bytes, std::size_t at)
    {
        bytes[at] ^= 0x5A;
        return bytes;
    };

    // Each case gets past the checks before the one it is meant for: 5000 equal bytes are long
    // enough to pass the size check and fail for lack of an entry, and half an archive still
    // begins with a readable member header.
    const struct
    {
        const char* what;
        Bytes bytes;
        const char* message;
    } cases[] = {
        { "two bytes", { 'P', 'K' }, "Failed to load NPZ data: npz_load: data too small to be a valid NPZ file" },
        { "not a zip", Bytes (5000, 0x42), "Failed to load NPZ data: npz_load: corrupted file - no valid entries found" },
        { "stored member cut", cut (stored, stored.size() / 2),
          "Failed to load NPZ data: npz_load: corrupted file - uncompressed data extends beyond buffer" },
        { "deflated member cut", cut (compressed, compressed.size() / 2),
          "Failed to load NPZ data: npz_load: corrupted file - compressed data extends beyond buffer" },
        // byte 14 is the first member's CRC-32
        { "CRC-32 damaged", flipped (compressed, 14),
          "Failed to load NPZ data: npz_load: corrupted file - inflated data does not match its CRC-32" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto parsed = parseBytes (c.bytes);
        EXPECT_FALSE (parsed.ok);
        EXPECT_EQ (parsed.config->errorMessage, c.message);
        // Damaged sizes must be reported as a corrupted file, not as a lack of memory.
        EXPECT_FALSE (parsed.config->outOfMemory);
    }
}

TEST (CalibrationArchiveParser, NeverLoadsADamagedDeflatedMemberAsSuccess)
{
    // Flip one bit at a time in every member's deflated data: each copy fails, or
    // (where the bit is one inflate ignores) loads exactly the same calibration.
    const auto archive = readFixture ("text_compressed.npz");
    // The undamaged archive must load first, since the copies that still load are compared with
    // it.
    const auto reference = parseBytes (archive);
    ASSERT_TRUE (reference.ok);

    int failures = 0, checked = 0;
    NpzEntryHeader header;
    // Steps from member to member: the next local header starts where the compressed data of this
    // one ends. The loop stops at the first offset where no local header can be read.
    for (std::uint64_t offset = 0; readNpzLocalHeader (archive.data(), archive.size(), offset, header);
         offset = header.dataOffset + header.compressedSize)
    {
        // Method 0 means stored; the test is about deflated data, so a fixture written without
        // compression must not pass for it.
        ASSERT_NE (header.method, 0);
        for (auto at = header.dataOffset; at < header.dataOffset + header.compressedSize; ++at)
        {
            // A fresh copy each time keeps the damage to one bit, bit 4 of the byte at this
            // position.
            auto damaged = archive;
            damaged[at] ^= 0x10;
            const auto parsed = parseBytes (damaged);
            ++checked;
            if (! parsed.ok)
            {
                ++failures;
                // Only the beginning is compared, because which defect is noticed first depends on
                // the bit that was changed.
                EXPECT_TRUE (parsed.config->errorMessage.startsWith ("Failed to load NPZ data: npz_load: corrupted file - "))
                    << parsed.config->errorMessage;
                continue;
            }
            // Reached only by copies that loaded; the trace gives the position of the changed
            // byte.
            SCOPED_TRACE (at);
            expectSameCalibration (*parsed.config, *reference.config);
        }
    }
    // Guard against a test that checks next to nothing: a walk that ended early would leave both
    // counts low. With 501 copies checked, 501 * 9 / 10 is 450 in whole numbers, so at least 451
    // must fail.
    EXPECT_GT (checked, 500);
    EXPECT_GT (failures, checked * 9 / 10);
}

// Both members are string literals and so outlive the tests. The fixture is named without folder
// and extension, since it also becomes part of the test's name.
struct FailingCase
{
    const char* fixture;
    const char* message;
};

// Lets GoogleTest print the fixture's name for a parameter instead of the bytes of the struct.
std::ostream& operator<< (std::ostream& os, const FailingCase& c) { return os << c.fixture; }

class CalibrationArchiveParserFailure : public ::testing::TestWithParam<FailingCase>
{
};

// The whole message is compared, so a change of wording in the parser has to be made in the table
// below as well.
TEST_P (CalibrationArchiveParserFailure, FailsWithItsMessage)
{
    const auto parsed = parseFixture (juce::String ("failing/") + GetParam().fixture + ".npz");
    EXPECT_FALSE (parsed.ok);
    EXPECT_EQ (parsed.config->errorMessage, GetParam().message);
    EXPECT_FALSE (parsed.config->outOfMemory);
    EXPECT_EQ (parsed.config->loadStatus, 0);
}

// Each entry is a test of its own, named by the function at the end; fixture names must therefore
// be unique and hold only letters, digits and underscores. Input stages, route stages and the text
// layout word the same kind of defect differently, so the message also shows which part refused
// the file.
INSTANTIATE_TEST_SUITE_P (
    NumPyArchives,
    CalibrationArchiveParserFailure,
    ::testing::Values (
        FailingCase { "missing_fs", "NPZ file missing required key: 'fs'" },
        FailingCase { "fs_float16", "NPZ 'fs' has an unsupported dtype" },
        FailingCase { "fs_big_endian", "Failed to load NPZ data: parse_npy_header: unsupported byte order (only little-endian is read)" },
        FailingCase { "fs_datetime", "Failed to load NPZ data: parse_npy_header: malformed word size" },
        FailingCase { "data_descriptors", "Failed to load NPZ data: parse_npy_header: entry too small for an npy header" },
        FailingCase { "missing_input_count", "NPZ file missing required key: 'input_count'" },
        FailingCase { "missing_input_stage_arrays", "NPZ file missing input-stage arrays" },
        FailingCase { "input_count_exceeds", "NPZ input_count exceeds input arrays" },
        FailingCase { "input_filter_count_exceeds_stages", "NPZ input processor arrays inconsistent with filter counts" },
        FailingCase { "input_params_exceed", "NPZ input processor params inconsistent with param counts" },
        FailingCase { "input_negative_param_count", "NPZ input processor params inconsistent with param counts" },
        FailingCase { "input_gain_without_parameter", "NPZ input delay/gain processor with no parameter" },
        FailingCase { "input_biquad_short", "NPZ input biquad with fewer than 5 coefficients" },
        FailingCase { "missing_route_count", "NPZ file missing required key: 'route_count'" },
        FailingCase { "missing_route_stage_arrays", "NPZ file missing route-stage arrays" },
        FailingCase { "route_count_exceeds", "NPZ route_count exceeds route arrays" },
        FailingCase { "route_stage_count_exceeds_stages", "NPZ route processor arrays inconsistent with route counts" },
        FailingCase { "route_params_exceed", "NPZ route processor params inconsistent with param counts" },
        FailingCase { "route_large_ir_params_exceed", "NPZ route processor params inconsistent with param counts" },
        FailingCase { "route_delay_without_parameter", "NPZ route delay/gain processor with no parameter" },
        FailingCase { "route_biquad_short", "NPZ route biquad with fewer than 5 coefficients" },
        FailingCase { "text_missing_routing_structure", "NPZ file missing routing structure" },
        FailingCase { "text_missing_processor_keys", "NPZ file missing required processor keys" },
        FailingCase { "text_route_count_exceeds", "NPZ route_count exceeds route arrays" },
        FailingCase { "text_stage_count_exceeds_stages", "NPZ processor arrays inconsistent with route counts" },
        FailingCase { "text_types_width_17", "NPZ processor_types has an unsupported element size" },
        FailingCase { "text_formats_width_5", "NPZ processor_formats has an unsupported element size" },
        FailingCase { "text_params_exceed", "NPZ processor params inconsistent with param counts" },
        FailingCase { "text_gain_without_parameter", "NPZ delay/gain processor with no parameter" },
        FailingCase { "text_biquad_short", "NPZ biquad with fewer than 5 coefficients" },
        FailingCase { "too_many_routes", "NPZ route_count exceeds the supported maximum" },
        FailingCase { "too_many_stages", "NPZ file holds more processing stages than supported" },
        FailingCase { "too_many_input_entries", "NPZ input_count exceeds the supported maximum" },
        FailingCase { "too_many_names", "NPZ file holds more channel names than supported" }),
    [] (const auto& info) { return std::string (info.param.fixture); });

// An unusable budget does not fail the load; 10 ms takes its place. The narrowing cases become 0
// or reach the bound only once they are a float, so a range check on the wider value alone would
// let them through.
TEST (CalibrationArchiveParser, SetsTheLatencyBudgetOnlyFromAUsableValue)
{
    const struct
    {
        const char* fixture;
        float pdcMs;
    } cases[] = { { "pdc_absent", 10.0f }, { "pdc_zero", 10.0f },          { "pdc_negative", 10.0f },
                  { "pdc_too_large", 10.0f }, { "pdc_not_a_number", 10.0f }, { "pdc_in_range", 25.5f },
                  { "pdc_narrowing_to_zero", 10.0f }, { "pdc_narrowing_to_the_bound", 10.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fixture);
        const auto parsed = parseFixture (juce::String ("loading/") + c.fixture + ".npz");
        ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
        EXPECT_EQ (parsed.config->pdcMs, c.pdcMs);
    }
}

// A value outside the range leaves the load successful, the flag false and the level at 0, so the
// flag has to be asked before the level is used. Each parse has a new loader, and nothing carries
// over between the three.
TEST (CalibrationArchiveParser, KeepsReferenceLoudnessOnlyWithinRange)
{
    auto parsed = parseFixture ("loading/ref_loudness_out_of_range.npz");
    ASSERT_TRUE (parsed.ok);
    EXPECT_FALSE (parsed.config->hasRefLoudness);
    EXPECT_EQ (parsed.config->refLoudnessDb, 0.0f);

    parsed = parseFixture ("loading/ref_loudness_narrowing_to_the_bound.npz");
    ASSERT_TRUE (parsed.ok);
    EXPECT_FALSE (parsed.config->hasRefLoudness);

    parsed = parseFixture ("loading/ref_loudness_float32.npz");
    ASSERT_TRUE (parsed.ok);
    EXPECT_TRUE (parsed.config->hasRefLoudness);
    EXPECT_EQ (parsed.config->refLoudnessDb, -20.25f);
}

// Eight bytes are read as a double whatever type the array declares. An int64 array holding the
// bits of 88200.0 thus gives 88200; converting the integer itself would give about 4.7e18.
TEST (CalibrationArchiveParser, ReadsTheSampleRateByWordSizeAlone)
{
    auto parsed = parseFixture ("loading/fs_float64.npz");
    ASSERT_TRUE (parsed.ok);
    EXPECT_EQ (parsed.config->fs, 48000.0f);

    parsed = parseFixture ("loading/fs_int64_bits.npz");
    ASSERT_TRUE (parsed.ok);
    EXPECT_EQ (parsed.config->fs, 88200.0f);
}

// Bypass settings do not depend on routing: they are loaded even when no input exists.
TEST (CalibrationArchiveParser, LoadsAnArchiveWithoutInputsOrRoutes)
{
    const auto parsed = parseFixture ("loading/no_inputs_no_routes.npz");
    ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
    EXPECT_TRUE (parsed.config->inputs.empty());
    EXPECT_EQ (parsed.config->bypassGainFactors, (std::vector<float> { 0.5f, 0.5f }));
    EXPECT_EQ (parsed.config->bypassDelaysMs, (std::vector<float> { 1.0f, 2.0f }));
    EXPECT_EQ (parsed.config->bypassPolarity, (std::vector<float> { -1.0f, 1.0f }));
}

TEST (CalibrationArchiveParser, KeepsTheLastChainOfARepeatedRouteAndTheFirstOutput)
{
    const auto parsed = parseFixture ("loading/repeated_route.npz");
    ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
    const auto& in2 = parsed.config->inputs.at (2);
    // The first output comes from the order of the routes, while the chain comes from the last
    // route to an output: output 5 stays first and holds the later 0.3.
    EXPECT_EQ (in2.firstOutput, 5);
    ASSERT_EQ (in2.routes.size(), 2u);
    EXPECT_EQ (floatParam (in2.routes.at (5).at (0)), 0.3f);
    EXPECT_EQ (floatParam (in2.routes.at (7).at (0)), 0.2f);

    // a route to a negative output does not count as the first output
    const auto& in4 = parsed.config->inputs.at (4);
    EXPECT_EQ (in4.firstOutput, 3);
    EXPECT_EQ (in4.routes.count (-1), 1u);

    // channels addressed: 1 + the largest input or output number
    EXPECT_EQ (parsed.config->inputs.rbegin()->first, 4);
}

TEST (CalibrationArchiveParser, CopiesLargeImpulseResponsesWholeAndInRouteOrder)
{
    // Large enough that their vectors are copied out on several threads ahead of the decode.
    const auto parsed = parseFixture ("loading/large_impulse_responses.npz");
    ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
    // A sawtooth with a period of 251, in steps of 1/256 and so exact in a float. A start of 0
    // begins at -125/256 and a start of 7 at -118/256, so responses that were exchanged or shifted
    // are noticed. The inner cast to int comes before the subtraction, which in unsigned
    // arithmetic would wrap for values below 125.
    const auto ramp = [] (std::size_t count, int start) {
        std::vector<float> values (count);
        for (std::size_t n = 0; n < count; ++n)
            values[n] = static_cast<float> (static_cast<int> ((start + n) % 251) - 125) / 256.0f;
        return values;
    };
    // 4200000 floats are 16.8 million bytes for one response.
    constexpr std::size_t large = 4200000;
    const auto& in0 = parsed.config->inputs.at (0);
    ASSERT_EQ (in0.routes.at (0).size(), 1u);
    // The vectors are compared inside EXPECT_TRUE, so a failure reports false and not the contents
    // of millions of values.
    EXPECT_TRUE (vectorParam (in0.routes.at (0).at (0)) == ramp (large, 0));
    ASSERT_EQ (in0.routes.at (1).size(), 2u);
    EXPECT_EQ (floatParam (in0.routes.at (1).at (0)), 0.5f);
    EXPECT_TRUE (vectorParam (in0.routes.at (1).at (1)) == ramp (large, 7));
    // A short response beside the two large ones shows that mixing sizes does not shift where a
    // response is read from.
    EXPECT_TRUE (vectorParam (parsed.config->inputs.at (1).routes.at (1).at (0)) == ramp (100, 3));
}

TEST (CalibrationArchiveParser, StoresARouteWithoutStagesAsAPlainConnection)
{
    const auto parsed = parseFixture ("loading/zero_stage_route.npz");
    ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
    const auto& in0 = parsed.config->inputs.at (0);
    // The count is asserted first to tell a connection with an empty chain from a route that is
    // missing.
    ASSERT_EQ (in0.routes.count (1), 1u);
    EXPECT_TRUE (in0.routes.at (1).empty());
}

// The stage keeps its place in the chain with an empty vector, so code that uses impulse responses
// must expect one without samples.
TEST (CalibrationArchiveParser, GivesAnImpulseResponseOfOneValueNoSamples)
{
    const auto parsed = parseFixture ("loading/ir_single_value.npz");
    ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
    const auto& stage = parsed.config->inputs.at (0).routes.at (1).at (0);
    EXPECT_EQ (stage.type, "ir");
    EXPECT_TRUE (vectorParam (stage).empty());
}

// The flags are expected with one entry per input name, whether the array is absent, of another
// length or of another shape. Without names there is nothing to derive them from, and the list
// stays empty; none of this fails the load.
TEST (CalibrationArchiveParser, DerivesLfeFlagsFromNamesWhenTheArrayDoesNotFit)
{
    const struct
    {
        const char* fixture;
        std::vector<std::uint8_t> lfe;
    } cases[] = {
        { "lfe_from_names", { 0, 0, 1 } },
        { "lfe_rebuilt_when_length_differs", { 0, 0, 1 } },
        { "lfe_without_names", {} },
        { "lfe_two_dimensional", { 0, 0 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.fixture);
        const auto parsed = parseFixture (juce::String ("loading/") + c.fixture + ".npz");
        ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
        EXPECT_EQ (parsed.config->inputIsLfe, c.lfe);
    }
}

// The last name contains the separator itself: splitting without regard to escapes would give four
// names instead of three.
TEST (CalibrationArchiveParser, UnescapesPackedNames)
{
    const auto parsed = parseFixture ("loading/packed_names_escapes.npz");
    ASSERT_TRUE (parsed.ok);
    EXPECT_EQ (parsed.config->inputNames, juce::StringArray ({ "Left", "Right", "C|S" }));
}

// The array is not converted from float64: polarity stays empty, while the gain beside it is kept.
// Code that uses the bypass arrays must therefore allow for their lengths to differ.
TEST (CalibrationArchiveParser, TreatsBypassArraysOfAnotherDtypeAsAbsent)
{
    const auto parsed = parseFixture ("loading/bypass_polarity_float64.npz");
    ASSERT_TRUE (parsed.ok);
    EXPECT_TRUE (parsed.config->bypassPolarity.empty());
    EXPECT_EQ (parsed.config->bypassGainFactors, (std::vector<float> { 0.75f }));
}

// The empty input chain and the gain of 0.125 are the text layout's values, so nothing read from
// the structured part before its defect may remain.
TEST (CalibrationArchiveParser, ReadsTheTextLayoutWhenTheStructuredPartIsDefective)
{
    const auto parsed = parseFixture ("loading/both_layouts_structured_defective.npz");
    ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
    const auto& in0 = parsed.config->inputs.at (0);
    EXPECT_TRUE (in0.inputProcessors.empty());
    ASSERT_EQ (in0.routes.at (1).size(), 1u);
    EXPECT_EQ (floatParam (in0.routes.at (1)[0]), 0.125f);
}

// The limits themselves are allowed. With the too_many fixtures above, which must fail, this holds
// the comparison to "greater than" on both sides.
TEST (CalibrationArchiveParser, LoadsRoutesAndNamesUpToTheLimits)
{
    auto parsed = parseFixture ("loading/routes_at_limit.npz");
    ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
    EXPECT_EQ (parsed.config->inputs.at (0).routes.size(), 1u);

    parsed = parseFixture ("loading/names_at_limit.npz");
    ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
    EXPECT_EQ (parsed.config->inputNames.size(), CalibrationLimits::maxChannelNames);
}

TEST (CalibrationArchiveParser, ReportsUnreadableFilesWithTheirPath)
{
    const auto folder = juce::File::createTempFile ("calibration-read");
    // createTempFile only chooses an unused name, so the folder has to be made before the files in
    // it.
    folder.createDirectory();
    const auto emptyFile = folder.getChildFile ("empty.npz");
    emptyFile.create();

    // A missing file, a folder and an empty file all count as unreadable and give the same
    // message.
    for (const auto& file : { folder.getChildFile ("missing.npz"), folder, emptyFile })
    {
        SCOPED_TRACE (file.getFullPathName());
        NPZConfigLoader config;
        // Set to the values of a failed earlier load, so that the checks below prove the load
        // resets both before it gives up.
        config.loadStatus = 1;
        config.outOfMemory = true;
        EXPECT_FALSE (loadNpzConfigurationFromFile (config, file));
        EXPECT_EQ (config.errorMessage, "Failed to read file: " + file.getFullPathName());
        EXPECT_EQ (config.loadStatus, 0);
        EXPECT_FALSE (config.outOfMemory);
    }
    folder.deleteRecursively();
}

// What a file declares of its latency is read without parsing it, and reads as the load
// then reads it: plain and deflated archives, behind every recipe header, every kind of
// budget the load falls back from, both rate widths.
TEST (CalibrationArchiveParser, DeclaresTheLatencyTheLoadThenReads)
{
    for (const char* name : { "structured.npz", "structured_compressed.npz", "structured_zip64_extra.npz",
                              "recipe_v1.tessaly-recipe", "recipe_v2.tessaly-recipe", "recipe_v3.tessaly-recipe",
                              "loading/pdc_absent.npz", "loading/pdc_zero.npz", "loading/pdc_not_a_number.npz",
                              "loading/pdc_in_range.npz", "loading/pdc_narrowing_to_the_bound.npz",
                              "loading/fs_float64.npz", "loading/fs_int64_bits.npz" })
    {
        SCOPED_TRACE (name);
        const auto parsed = parseFixture (name);
        ASSERT_TRUE (parsed.ok) << parsed.config->errorMessage;
        const auto declared = readDeclaredLatency (calibrationFixture (name));
        ASSERT_TRUE (declared.has_value());
        // Compared exactly: both readings must narrow and fall back alike, so a change to the
        // budget's range in one has to be made in the other.
        EXPECT_EQ (declared->pdcMs, parsed.config->pdcMs);
        EXPECT_EQ (declared->fs, parsed.config->fs);
    }
}

TEST (CalibrationArchiveParser, DeclaresNoLatencyForAFileItCannotRead)
{
    const auto folder = juce::File::createTempFile ("declared");
    ASSERT_TRUE (folder.createDirectory());
    const auto archive = readFixture ("structured.npz");
    const auto truncated = folder.getChildFile ("truncated.npz");
    // 40 bytes end inside the first member: a local header alone takes 30 bytes before the name.
    writeFileBytes (truncated, Bytes (archive.begin(), archive.begin() + 40));
    const auto noise = folder.getChildFile ("noise.npz");
    writeFileBytes (noise, Bytes (4096, 0x5a));

    // The first file is readable but of a version the load refuses, so it must declare nothing
    // either. The noise is long enough to be an archive, so its content and not its size has to
    // rule it out.
    for (const auto& file : { calibrationFixture ("recipe_v4.tessaly-recipe"), folder.getChildFile ("missing.npz"), folder,
                              truncated, noise })
    {
        SCOPED_TRACE (file.getFullPathName());
        EXPECT_FALSE (readDeclaredLatency (file).has_value());
    }
    folder.deleteRecursively();
}
