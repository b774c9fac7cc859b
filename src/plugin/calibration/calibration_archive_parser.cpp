/*
 * Turns the bytes of a calibration archive into the fields of an NPZConfigLoader.
 * loadNpzConfiguration steps over a recipe header if there is one, reads the arrays in two
 * size-limited passes, then decodes the layout and after it the channel names, flags and bypass
 * values. Stages lie flat in shared arrays without offsets, so a StageSequence carries the running
 * positions and stages must be decoded in stored order. Arrays may point into the caller's bytes,
 * which must stay alive until the load returns. A failed load returns false with errorMessage set,
 * while readDeclaredLatency just returns nothing.
 */
#include "plugin/calibration/calibration_archive_parser.h"

#include "common/files/outside_file.h"
#include "common/text/strict_utf8.h"
#include "plugin/calibration/detail/archive_in_file.h"
#include "plugin/calibration/detail/file_bytes.h"
#include "plugin/calibration/detail/little_endian.h"
#include "plugin/calibration/detail/text_decoding.h"
#include "plugin/calibration/npz_reader.h"
#include "plugin/calibration/recipe_header.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace RezovErizo
{
namespace
{
/** Archive keys. */
namespace Key
{
    constexpr const char* formatVersion = "meta_format_version";
    constexpr const char* createdAt = "meta_created_at";
    constexpr const char* numGroups = "meta_num_groups";
    constexpr const char* userId = "meta_user_id";
    constexpr const char* refLoudnessDb = "meta_ref_loudness_db";
    constexpr const char* loudnessGroup = "meta_loudness_group";
    constexpr const char* measurementId = "meta_measurement_id";
    constexpr const char* pdcMs = "pdc_ms";
    constexpr const char* fs = "fs";

    constexpr const char* inputCount = "input_count";
    constexpr const char* inputChannels = "input_channels";
    constexpr const char* inputFilterCounts = "input_filter_counts";
    constexpr const char* inputTypesEncoded = "input_processor_types_encoded";
    constexpr const char* inputFormatsEncoded = "input_processor_formats_encoded";
    constexpr const char* inputParamCounts = "input_processor_param_counts";
    constexpr const char* inputParams = "input_processor_params";

    constexpr const char* routeCount = "route_count";
    constexpr const char* routeInputs = "route_inputs";
    constexpr const char* routeOutputs = "route_outputs";
    constexpr const char* routeProcessorCounts = "route_processor_counts";
    constexpr const char* typesEncoded = "processor_types_encoded";
    constexpr const char* formatsEncoded = "processor_formats_encoded";
    constexpr const char* paramCounts = "processor_param_counts";
    constexpr const char* params = "processor_params";
    // Stage types and units as text, read by parseTextLayout; the encoded keys above carry the
    // same facts as int32 codes for the structured layout.
    constexpr const char* types = "processor_types";
    constexpr const char* formats = "processor_formats";

    constexpr const char* inputNames = "input_names_packed";
    constexpr const char* outputNames = "output_names_packed";
    constexpr const char* inputIsLfe = "input_is_lfe";
    constexpr const char* outputIsSub = "output_is_sub";
    constexpr const char* calibrationName = "calibration_name_packed";
    constexpr const char* bypassGainFactors = "bypass_gain_factors";
    constexpr const char* bypassDelaysMs = "bypass_delays_ms";
    constexpr const char* bypassPolarity = "bypass_polarity";
} // namespace Key

// Exclusive bound: a budget that reaches it is replaced by the default in readLatencyBudget.
constexpr float maxPdcMs = 1000000.0f;
// Exclusive on both sides: a loudness outside the range is treated as if the key were absent.
constexpr float maxAbsRefLoudnessDb = 1000000.0f;
constexpr std::uint64_t typesTextWidth = 32;
constexpr std::uint64_t formatsTextWidth = 16;

constexpr std::int32_t delayCode = 1, gainCode = 2, biquadCode = 3, irCode = 4, transferFunctionCode = 5;
constexpr std::int32_t msUnitCode = 1, samplesUnitCode = 2;

const char* const newerVersionMessage = "This calibration needs a newer version of Velko";

// Does no bounds check, so the caller must keep index below numValues. Elements are four bytes
// wide: index 3 is read from bytes 12 to 15.
std::int32_t int32At (const NpzArray& array, std::uint64_t index)
{
    return detail::readLeInt32 (array.data->data() + index * 4);
}

// Has the same precondition as int32At; decodeStage meets it by checking a whole parameter block
// against the array before it reads any value.
float floatAt (const NpzArray& array, std::uint64_t index)
{
    return detail::readLeFloat (array.data->data() + index * 4);
}

// IEEE narrowing, spelled out: a finite double beyond float's range becomes infinity.
float narrowToFloat (double value)
{
    // Casting a finite double outside float's range is undefined behaviour in C++, so 1e300
    // becomes infinity here without reaching the cast. NaN and the infinities fail isfinite and go
    // through the cast unchanged in kind.
    if (std::isfinite (value) && std::abs (value) > static_cast<double> (std::numeric_limits<float>::max()))
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float> (value);
}

// int32At steps by four bytes, which is why 4 is passed here; readRoleFlags and
// readCalibrationRate pass 0 and look at wordSize themselves.
const NpzArray* findInt32 (const NpzArrayMap& arrays, const char* key) { return findNpzArray (arrays, key, 4); }

/** Text element `index` of a fixed-width text array, or nothing when its width is unreadable. */
std::optional<juce::String> decodeNpzTextElement (const NpzArray& array, std::uint64_t index, std::uint64_t expectedWidth)
{
    const auto width = array.wordSize;
    const auto* element = array.data->data() + index * width;

    if (width == expectedWidth && ! array.fortranOrder)
    {
        // Byte string: one character per byte, up to the first zero byte.
        std::vector<juce::juce_wchar> chars;
        // The width limit matters as much as the zero test, because a text that fills its element
        // has no zero byte after it.
        for (std::uint64_t i = 0; i < width && element[i] != 0; ++i)
            chars.push_back (element[i]);
        // CharPointer_UTF32 reads up to a zero character, so the buffer needs its own terminator
        // even when the element had none.
        chars.push_back (0);
        return juce::String (juce::CharPointer_UTF32 (chars.data())).trimEnd();
    }

    // Other widths are read as UTF-32, four bytes to a character: a 64-byte element holds up to
    // sixteen characters.
    if (width > 0 && width % 4 == 0)
    {
        std::vector<juce::juce_wchar> chars;
        for (std::uint64_t i = 0; i < width / 4; ++i)
        {
            auto c = detail::readLe32 (element + i * 4);
            if (c == 0)
                break;
            // Values above 0x10FFFF and surrogate halves are not Unicode characters; each becomes
            // the replacement character, so a damaged name still decodes and simply matches no
            // stage type.
            if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
                c = 0xFFFD;
            chars.push_back (static_cast<juce::juce_wchar> (c));
        }
        chars.push_back (0);
        return juce::String (juce::CharPointer_UTF32 (chars.data())).trim();
    }

    // A width such as 6 fits neither encoding. The namer in parseTextLayout turns this into an
    // error message.
    return std::nullopt;
}

/** Names separated by unescaped '|'; "\\" and "\|" stand for '\' and '|'.
    False when the key holds more names than supported. */
bool readPackedNames (const NpzArrayMap& arrays, const char* key, juce::StringArray& names)
{
    // A missing key and an empty text both leave the list empty and count as success; names are
    // optional.
    names.clear();
    const auto* array = findNpzArray (arrays, key, 0);
    if (array == nullptr)
        return true;

    const auto text = strictUtf8UpToZero (array->data->data(), static_cast<std::size_t> (array->numValues));
    if (text.isEmpty())
        return true;

    // Counted first, so that a hostile key costs no allocation per name.
    int separators = 0;
    // This pass must treat escapes exactly as the decoding pass below does, or the count would not
    // match the names. It stops at separator number maxChannelNames, so at most maxChannelNames
    // names get through: one more than the separators allowed.
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // Looks at the next character without consuming it. At the end of the text that is the
        // terminating zero, so a lone trailing backslash is an ordinary character.
        if (c == '\\' && (*p == '\\' || *p == '|'))
            ++p;
        else if (c == '|' && ++separators >= CalibrationLimits::maxChannelNames)
            return false;
    }
    names.ensureStorageAllocated (separators + 1);

    std::vector<juce::juce_wchar> current;
    // Adds the terminator that the String constructor needs, then empties the buffer but keeps its
    // capacity for the next name.
    auto finishName = [&]
    {
        current.push_back (0);
        names.add (juce::String (juce::CharPointer_UTF32 (current.data())));
        current.clear();
    };

    // The text L\|R|C gives two names, L|R and C. A backslash before any character other than a
    // backslash or a bar is kept as it is.
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        if (c == '\\' && (*p == '\\' || *p == '|'))
            current.push_back (p.getAndAdvance());
        else if (c == '|')
            finishName();
        else
            current.push_back (c);
    }
    // The last name has no separator behind it. For the same reason a text ending in a bar yields
    // an empty last name, which keeps the positions of the names in step with the channels.
    finishName();
    return true;
}

/** Per-element flags (non-zero means yes) of a one-dimensional 8-, 4- or 1-byte array. */
std::vector<std::uint8_t> readRoleFlags (const NpzArrayMap& arrays, const char* key)
{
    std::vector<std::uint8_t> flags;
    const auto* array = findNpzArray (arrays, key, 0);
    // A missing array, another number of dimensions or another width all give an empty result, not
    // an error; readChannelRolesAndBypass relies on this to fall back to the names.
    if (array == nullptr || array->shape.size() != 1)
        return flags;

    const auto width = array->wordSize;
    if (width != 8 && width != 4 && width != 1)
        return flags;

    flags.reserve (static_cast<std::size_t> (array->numValues));
    const auto* bytes = array->data->data();
    for (std::uint64_t i = 0; i < array->numValues; ++i)
    {
        const auto* element = bytes + i * width;
        // The whole element is tested, not its first byte: a four-byte 256 is stored as 0, 1, 0, 0
        // and still counts as set.
        const bool set = width == 8 ? detail::readLe64 (element) != 0
                       : width == 4 ? detail::readLe32 (element) != 0
                                    : element[0] != 0;
        flags.push_back (set ? 1 : 0);
    }
    return flags;
}

// An absent key gives an empty vector. The length is whatever the archive holds; it is not
// compared with the number of channels here.
std::vector<float> readFloatVector (const NpzArrayMap& arrays, const char* key)
{
    std::vector<float> values;
    if (const auto* array = findNpzArray (arrays, key, 4))
    {
        values.resize (static_cast<std::size_t> (array->numValues));
        for (std::uint64_t i = 0; i < array->numValues; ++i)
            values[static_cast<std::size_t> (i)] = floatAt (*array, i);
    }
    return values;
}

// Each key is optional, so nothing here reports a failure. The fields are reset first because a
// config that is loaded a second time would otherwise keep values whose keys the new archive
// lacks.
void readMetadata (NPZConfigLoader& config, const NpzArrayMap& arrays)
{
    config.createdAt = 0;
    config.numGroups = 0;
    config.formatVersion = 0;
    config.userId = 0;
    config.hasCreatedAt = false;
    config.hasRefLoudness = false;
    config.refLoudnessDb = 0.0f;
    config.loudnessGroup = {};
    config.measurementId = {};

    std::int64_t integer = 0;
    if (readNpzInt64 (arrays, Key::formatVersion, integer))
        config.formatVersion = static_cast<std::int32_t> (integer);
    if (readNpzInt64 (arrays, Key::createdAt, integer))
    {
        config.createdAt = integer;
        // Tells a stored time of 0 from an archive without the key.
        config.hasCreatedAt = true;
    }
    if (readNpzInt64 (arrays, Key::numGroups, integer))
        config.numGroups = static_cast<std::int32_t> (integer);
    if (readNpzInt64 (arrays, Key::userId, integer))
        config.userId = static_cast<std::int32_t> (integer);

    // Range checks on the narrowed value, so that rounding cannot carry it onto a bound.
    double real = 0.0;
    if (readNpzReal (arrays, Key::refLoudnessDb, real))
    {
        const auto loudness = narrowToFloat (real);
        // NaN fails both comparisons and infinity fails one, so neither is stored. hasRefLoudness
        // then stays false, which separates "no reference" from a real 0 dB.
        if (loudness > -maxAbsRefLoudnessDb && loudness < maxAbsRefLoudnessDb)
        {
            config.refLoudnessDb = loudness;
            config.hasRefLoudness = true;
        }
    }

    if (const auto* group = findNpzArray (arrays, Key::loudnessGroup, 1))
        config.loudnessGroup = strictUtf8UpToZero (group->data->data(), group->data->size());
    if (const auto* id = findNpzArray (arrays, Key::measurementId, 1))
        config.measurementId = strictUtf8UpToZero (id->data->data(), id->data->size());
}

/** Texts of one stage sequence's failures. */
struct StageMessages
{
    // Used when the stage counts ask for more stages than the per-stage arrays describe.
    const char* bound;
    // Used when a parameter count is negative or reaches past the end of the parameter array.
    const char* params;
    const char* noParameter;
    const char* biquad;
};

/** One sequence of stages (the input stage's or the routes') and the running
    positions in its arrays. */
struct StageSequence
{
    // The sequence only refers to the arrays, so the map that owns them must outlive it.
    const NpzArray& paramCounts;
    const NpzArray& params;
    // Length of the shortest per-stage array the layout depends on: a stage index below it can be
    // read from each of them.
    std::uint64_t bound;
    StageMessages messages;
    // Both positions carry on from one input or route to the next, as the archive stores counts
    // and no offsets. If route 0 has two stages with 1 and 5 parameters, route 1 starts at stage 2
    // and parameter 6.
    std::uint64_t nextStage = 0;
    std::uint64_t nextParam = 0;
    /** By stage index: the vector of a large "ir" or "transfer_function" stage, copied out
        ahead of the decode (prefillLargeVectors); empty where the decode copies it itself. */
    std::vector<std::vector<float>> prefilled = {};
};

/** Fills a stage's type and unit from stage index k; false with a message when unreadable. */
using StageNamer = std::function<bool (std::uint64_t, ProcessorSpec&, juce::String&)>;

bool takesVector (const juce::String& type)
{
    return type == ProcessorSpec::irType || type == ProcessorSpec::transferFunctionType;
}

/** Stage vectors of at least this many values are copied out ahead of the decode... */
constexpr std::uint64_t prefillValues = std::uint64_t { 1 } << 14;
/** ...when they hold this many bytes in all; smaller calibrations are decoded as they are. */
constexpr std::uint64_t prefillBytes = std::uint64_t { 32 } << 20;
// The calling thread counts as one of them, so at most three helpers are started.
constexpr unsigned maxPrefillThreads = 4;

/** Copies the vectors of the sequence's large "ir" and "transfer_function" stages out of the
    parameter array on a few threads at once, before the stages are decoded in order: most of
    a large calibration's parse is the first touch of the memory those vectors take, which
    several threads do faster than one. Only a head start: a stage whose block is out of
    bounds, a copy that fails and a thread that cannot be started leave their vectors to the
    decode, which checks and reports everything as it would without this. */
void prefillLargeVectors (StageSequence& sequence, const StageNamer& nameStage)
{
    struct Job
    {
        // The position of the vector's first value in the parameter array, already past the
        // block's leading value, and the number of values to copy.
        std::uint64_t stage, first, count;
    };
    std::vector<Job> jobs;
    std::uint64_t bytes = 0;
    std::uint64_t p = 0;
    const auto stages = std::min<std::uint64_t> ({ sequence.bound, CalibrationLimits::maxStages, sequence.paramCounts.numValues });
    // Walks the blocks with the same arithmetic as decodeStage, so the positions found here are
    // the ones the decode will arrive at.
    for (std::uint64_t k = 0; k < stages; ++k)
    {
        const auto count = int32At (sequence.paramCounts, k);
        // p never exceeds numValues, since each accepted block fits into what was left; the
        // unsigned subtraction therefore cannot wrap. After a bad block the later positions mean
        // nothing, so the walk ends, but the jobs found so far stay good.
        if (count < 0 || static_cast<std::uint64_t> (count) > sequence.params.numValues - p)
            break;
        const auto n = static_cast<std::uint64_t> (count);
        // n includes the leading value that is not part of the vector, so a block of 16385 values
        // is the first that counts as large.
        if (n > prefillValues)
        {
            // Naming costs a text decode in the older layout, so it is done for large blocks only.
            // A failure is ignored here because the decode meets the same stage again and reports
            // it.
            ProcessorSpec step;
            juce::String ignored;
            if (nameStage (k, step, ignored) && takesVector (step.type))
            {
                // A block at position 10 with 20001 values becomes a job for the 20000 values from
                // position 11 on, adding 80000 bytes to the total.
                jobs.push_back ({ k, p + 1, n - 1 });
                bytes += 4 * (n - 1);
            }
        }
        p += n;
    }
    // The threshold is 33554432 bytes, or 8388608 floats. Returning here also covers the case of
    // no jobs at all, which the jobs.back() below could not handle.
    if (bytes < prefillBytes)
        return;

    // Jobs are in stage order, so the last one has the highest index. The outer vector gets its
    // full size before any thread starts and is not resized afterwards; each job writes only its
    // own slot, so the threads need no lock.
    sequence.prefilled.resize (static_cast<std::size_t> (jobs.back().stage + 1));
    std::atomic<std::size_t> next { 0 };
    const auto* values = sequence.params.data->data();
    auto& prefilled = sequence.prefilled;
    const auto work = [&] {
        // fetch_add gives every job index to exactly one thread, and a thread that finishes early
        // just takes the next job.
        for (auto j = next.fetch_add (1); j < jobs.size(); j = next.fetch_add (1))
        {
            const auto& job = jobs[j];
            // An exception that left a helper's function would end the process through
            // std::terminate.
            try
            {
                // The copy is built aside and moved into its slot only when complete, so a failed
                // allocation leaves the slot empty rather than half filled.
                std::vector<float> vector (static_cast<std::size_t> (job.count));
                detail::readLeFloats (values + job.first * 4, vector.size(), vector.data());
                prefilled[static_cast<std::size_t> (job.stage)] = std::move (vector);
            }
            catch (...)
            {
                // Left to the decode, which reports a shortage as such.
            }
        }
    };
    std::vector<std::thread> helpers;
    // hardware_concurrency may return 0 when the number is unknown; the clamp turns that into 1,
    // which means no helpers and all the work on this thread.
    const auto threads = std::clamp (std::thread::hardware_concurrency(), 1u, maxPrefillThreads);
    for (unsigned t = 1; t < threads; ++t)
    {
        try
        {
            helpers.emplace_back (work);
        }
        catch (const std::system_error&)
        {
            break; // fewer helpers: this thread does the rest
        }
    }
    // This thread takes jobs too, so the work gets done even if no helper could be started.
    work();
    // The helpers use this function's locals by reference, so they must have ended before it
    // returns. Joining also makes their writes to the slots visible to the decode.
    for (auto& helper : helpers)
        helper.join();
}

// Decodes the stage at the sequence's current position and appends it to the chain. The positions
// move only on success, and a failure ends the whole layout parse, since the place of the
// following stages would be unknown.
bool decodeStage (StageSequence& sequence, const StageNamer& nameStage, ProcessorChain& chain, juce::String& error)
{
    const auto k = sequence.nextStage;
    // Must come before nameStage and the count lookup, both of which use k as an index without
    // checking it against the type and count arrays.
    if (k >= sequence.bound)
    {
        error = sequence.messages.bound;
        return false;
    }
    if (k >= CalibrationLimits::maxStages)
    {
        error = "NPZ file holds more processing stages than supported";
        return false;
    }

    ProcessorSpec step;
    if (! nameStage (k, step, error))
        return false;

    const auto count = int32At (sequence.paramCounts, k);
    const auto p = sequence.nextParam;
    // The sign is tested before the cast, which would turn -1 into a huge number. With 10 values
    // and p at 7, a count of 3 still fits and 4 is refused.
    if (count < 0 || static_cast<std::uint64_t> (count) > sequence.params.numValues - p)
    {
        error = sequence.messages.params;
        return false;
    }
    const auto n = static_cast<std::uint64_t> (count);

    if (step.type == ProcessorSpec::delayType || step.type == ProcessorSpec::gainType)
    {
        if (n == 0)
        {
            error = sequence.messages.noParameter;
            return false;
        }
        // Only the first value is used. A longer block is accepted, and its other values are
        // skipped when nextParam moves on.
        step.params = floatAt (sequence.params, p);
    }
    else if (step.type == ProcessorSpec::biquadType)
    {
        // Surplus values are ignored, but too few are an error: reading on regardless would take
        // the next stage's parameters for coefficients.
        if (n < ProcessorSpec::biquadCoefficientCount)
        {
            error = sequence.messages.biquad;
            return false;
        }
        std::vector<float> coefficients (ProcessorSpec::biquadCoefficientCount);
        for (std::size_t i = 0; i < coefficients.size(); ++i)
            coefficients[i] = floatAt (sequence.params, p + i);
        step.params = std::move (coefficients);
    }
    else if (step.type == ProcessorSpec::irType || step.type == ProcessorSpec::transferFunctionType)
    {
        // The first value of the block is not part of the vector.
        const auto length = n > 1 ? static_cast<std::size_t> (n - 1) : 0;
        // Comparing the sizes also rules out a slot that was left empty, because its stage was
        // small or its copy failed; such a stage is copied below.
        if (k < sequence.prefilled.size() && length > 0 && sequence.prefilled[k].size() == length)
        {
            // Moving saves a second copy of a large vector. It can be done because a sequence
            // passes each stage only once.
            step.params = std::move (sequence.prefilled[k]);
        }
        else
        {
            std::vector<float> values (length);
            detail::readLeFloats (sequence.params.data->data() + (p + 1) * 4, values.size(), values.data());
            step.params = std::move (values);
        }
    }
    else
    {
        // Reached only with the text layout, where a name may match no known type; the encoded
        // codes always map to one. The stage stays in the chain with its unknown name, and its
        // parameters are skipped.
        step.params = 0.0f;
    }

    // Advances by the declared count and not by the number of values used, otherwise every later
    // stage would read from the wrong place.
    sequence.nextParam = p + n;
    sequence.nextStage = k + 1;
    chain.push_back (std::move (step));
    return true;
}

// A zero or negative count decodes nothing and succeeds, leaving the positions where they were.
bool decodeStages (StageSequence& sequence, const StageNamer& nameStage, std::int32_t count, ProcessorChain& chain, juce::String& error)
{
    for (std::int32_t i = 0; i < count; ++i)
        if (! decodeStage (sequence, nameStage, chain, error))
            return false;
    return true;
}

// A code without an entry, such as 9, is read as a gain and so still needs at least one parameter.
const char* stageTypeForCode (std::int32_t code)
{
    switch (code)
    {
        case delayCode: return ProcessorSpec::delayType;
        case biquadCode: return ProcessorSpec::biquadType;
        case irCode: return ProcessorSpec::irType;
        case transferFunctionCode: return ProcessorSpec::transferFunctionType;
        case gainCode:
        default: return ProcessorSpec::gainType;
    }
}

// Codes other than the two known ones give an empty unit, not a failure.
const char* unitForCode (std::int32_t code)
{
    return code == msUnitCode ? ProcessorSpec::msUnit : code == samplesUnitCode ? ProcessorSpec::samplesUnit : "";
}

// The returned function holds references to both arrays, so it must not outlive them. It never
// fails, and its index must already be below the sequence's bound.
StageNamer encodedStageNamer (const NpzArray& types, const NpzArray& formats)
{
    return [&types, &formats] (std::uint64_t k, ProcessorSpec& step, juce::String&)
    {
        step.type = stageTypeForCode (int32At (types, k));
        step.unit = unitForCode (int32At (formats, k));
        return true;
    };
}

// try_emplace leaves an existing entry alone, so the input processors decoded earlier for a
// channel survive when its routes are added.
InputChannelConfig& inputEntry (NPZConfigLoader& config, std::int32_t channel)
{
    return config.inputs.try_emplace (channel).first->second;
}

// One route of either layout: remembers the first output and replaces an earlier chain of the same pair.
bool decodeRoute (NPZConfigLoader& config,
                  std::int32_t input,
                  std::int32_t output,
                  std::int32_t stageCount,
                  StageSequence& sequence,
                  const StageNamer& nameStage,
                  juce::String& error)
{
    auto& entry = inputEntry (config, input);
    // A negative firstOutput counts as not yet set. This is the first in stored order, not the
    // lowest: routes to outputs 3 and then 1 leave it at 3.
    if (entry.firstOutput < 0 && output >= 0)
        entry.firstOutput = output;

    // The chain is built separately, so a route that fails to decode does not disturb an earlier
    // chain for the same pair.
    ProcessorChain chain;
    if (! decodeStages (sequence, nameStage, stageCount, chain, error))
        return false;

    entry.routes.insert_or_assign (output, std::move (chain));
    return true;
}

bool readSampleRate (NPZConfigLoader& config, const NpzArrayMap& arrays, juce::String& error)
{
    return readCalibrationRate (arrays, config.fs, error);
}

// Gives the number of stages that all the arrays can describe: lengths of 6, 6 and 5 give 5. An
// entry must not be null, so callers check for missing arrays first.
std::uint64_t smallestCount (std::initializer_list<const NpzArray*> arrays)
{
    auto smallest = std::numeric_limits<std::uint64_t>::max();
    for (const auto* array : arrays)
        smallest = std::min (smallest, array->numValues);
    return smallest;
}

// Decodes the input stage and then the routes, each from its own set of arrays. Both count keys
// must exist, but a count of zero or less is valid and means that part is empty.
bool parseStructuredLayout (NPZConfigLoader& config, const NpzArrayMap& arrays, juce::String& error)
{
    if (! readSampleRate (config, arrays, error))
        return false;

    const auto* inputCount = findInt32 (arrays, Key::inputCount);
    if (inputCount == nullptr)
    {
        error = "NPZ file missing required key: 'input_count'";
        return false;
    }

    // With no inputs the input-stage arrays are not even looked up, so an archive may leave them
    // out.
    if (const auto inputs = int32At (*inputCount, 0); inputs > 0)
    {
        const auto* channels = findInt32 (arrays, Key::inputChannels);
        const auto* filterCounts = findInt32 (arrays, Key::inputFilterCounts);
        const auto* types = findInt32 (arrays, Key::inputTypesEncoded);
        const auto* formats = findInt32 (arrays, Key::inputFormatsEncoded);
        const auto* paramCounts = findInt32 (arrays, Key::inputParamCounts);
        const auto* params = findNpzArray (arrays, Key::inputParams, 4);
        if (! channels || ! filterCounts || ! types || ! formats || ! paramCounts || ! params)
        {
            error = "NPZ file missing input-stage arrays";
            return false;
        }

        const auto n = static_cast<std::uint64_t> (inputs);
        // The count is checked against the arrays before the loop below indexes them with it. The
        // cast cannot change the value, as inputs is positive here.
        if (n > channels->numValues || n > filterCounts->numValues)
        {
            error = "NPZ input_count exceeds input arrays";
            return false;
        }
        if (inputs > CalibrationLimits::maxInputStageEntries)
        {
            error = "NPZ input_count exceeds the supported maximum";
            return false;
        }

        // The input stage is decoded without a prefill, so each vector is copied as its stage is
        // reached.
        StageSequence sequence { *paramCounts, *params, smallestCount ({ types, formats, paramCounts }),
                                 { "NPZ input processor arrays inconsistent with filter counts",
                                   "NPZ input processor params inconsistent with param counts",
                                   "NPZ input delay/gain processor with no parameter",
                                   "NPZ input biquad with fewer than 5 coefficients" } };
        const auto namer = encodedStageNamer (*types, *formats);

        // One sequence runs through all the inputs. A channel listed twice gets the stages of both
        // entries in one chain, one after the other, whereas a repeated route replaces the earlier
        // one.
        for (std::uint64_t i = 0; i < n; ++i)
        {
            auto& entry = inputEntry (config, int32At (*channels, i));
            if (! decodeStages (sequence, namer, int32At (*filterCounts, i), entry.inputProcessors, error))
                return false;
        }
    }

    const auto* routeCount = findInt32 (arrays, Key::routeCount);
    if (routeCount == nullptr)
    {
        error = "NPZ file missing required key: 'route_count'";
        return false;
    }

    const auto routes = int32At (*routeCount, 0);
    // A calibration without routes is complete at this point, so the route arrays are not
    // required.
    if (routes <= 0)
        return true;

    const auto* routeInputs = findInt32 (arrays, Key::routeInputs);
    const auto* routeOutputs = findInt32 (arrays, Key::routeOutputs);
    const auto* stageCounts = findInt32 (arrays, Key::routeProcessorCounts);
    const auto* types = findInt32 (arrays, Key::typesEncoded);
    const auto* params = findNpzArray (arrays, Key::params, 4);
    const auto* paramCounts = findInt32 (arrays, Key::paramCounts);
    const auto* formats = findInt32 (arrays, Key::formatsEncoded);
    if (! routeInputs || ! routeOutputs || ! stageCounts || ! types || ! params || ! paramCounts || ! formats)
    {
        error = "NPZ file missing route-stage arrays";
        return false;
    }

    const auto n = static_cast<std::uint64_t> (routes);
    if (n > routeInputs->numValues || n > routeOutputs->numValues || n > stageCounts->numValues)
    {
        error = "NPZ route_count exceeds route arrays";
        return false;
    }
    if (routes > CalibrationLimits::maxRoutes)
    {
        error = "NPZ route_count exceeds the supported maximum";
        return false;
    }

    // The route arrays are separate from those of the input stage, so this sequence starts again
    // at stage 0 and parameter 0.
    StageSequence sequence { *paramCounts, *params, smallestCount ({ types, paramCounts, formats }),
                             { "NPZ route processor arrays inconsistent with route counts",
                               "NPZ route processor params inconsistent with param counts",
                               "NPZ route delay/gain processor with no parameter",
                               "NPZ route biquad with fewer than 5 coefficients" } };
    const auto namer = encodedStageNamer (*types, *formats);
    // Must run before the first decodeRoute, which takes the prepared vectors out of the sequence,
    // and while the positions are still at the start.
    prefillLargeVectors (sequence, namer);

    for (std::uint64_t r = 0; r < n; ++r)
        if (! decodeRoute (config, int32At (*routeInputs, r), int32At (*routeOutputs, r), int32At (*stageCounts, r),
                           sequence, namer, error))
            return false;

    return true;
}

// Reads routes whose stage types and units are stored as text. This layout has no input stage, and
// unlike the structured one it demands its arrays even when the route count is zero.
bool parseTextLayout (NPZConfigLoader& config, const NpzArrayMap& arrays, juce::String& error)
{
    if (! readSampleRate (config, arrays, error))
        return false;

    const auto* routeCount = findInt32 (arrays, Key::routeCount);
    const auto* routeInputs = findInt32 (arrays, Key::routeInputs);
    const auto* routeOutputs = findInt32 (arrays, Key::routeOutputs);
    if (! routeCount || ! routeInputs || ! routeOutputs)
    {
        error = "NPZ file missing routing structure";
        return false;
    }

    const auto* stageCounts = findInt32 (arrays, Key::routeProcessorCounts);
    const auto* paramCounts = findInt32 (arrays, Key::paramCounts);
    const auto* params = findNpzArray (arrays, Key::params, 4);
    // Text arrays differ in element width from archive to archive, so any width is accepted here
    // and decodeNpzTextElement judges it.
    const auto* types = findNpzArray (arrays, Key::types, 0);
    if (! stageCounts || ! paramCounts || ! params || ! types)
    {
        error = "NPZ file missing required processor keys";
        return false;
    }

    const auto routes = int32At (*routeCount, 0);
    if (routes <= 0)
        return true;

    const auto n = static_cast<std::uint64_t> (routes);
    if (n > routeInputs->numValues || n > routeOutputs->numValues || n > stageCounts->numValues)
    {
        error = "NPZ route_count exceeds route arrays";
        return false;
    }
    if (routes > CalibrationLimits::maxRoutes)
    {
        error = "NPZ route_count exceeds the supported maximum";
        return false;
    }

    const auto* formats = findNpzArray (arrays, Key::formats, 0);
    // Unlike the encoded namer this one can fail, and its message goes straight into the error
    // that decodeStage returns. It captures the array pointers by value, so only the arrays must
    // outlive it.
    const StageNamer namer = [types, formats] (std::uint64_t k, ProcessorSpec& step, juce::String& message)
    {
        auto type = decodeNpzTextElement (*types, k, typesTextWidth);
        if (! type)
        {
            message = "NPZ processor_types has an unsupported element size";
            return false;
        }
        step.type = *type;

        // Units are optional. If the array is missing or shorter than the stages, the later stages
        // keep the unit a new ProcessorSpec starts with, which is why formats takes no part in the
        // bound below.
        if (formats != nullptr && ! formats->shape.empty() && formats->numValues > k)
        {
            auto unit = decodeNpzTextElement (*formats, k, formatsTextWidth);
            if (! unit)
            {
                message = "NPZ processor_formats has an unsupported element size";
                return false;
            }
            step.unit = *unit;
        }
        return true;
    };

    StageSequence sequence { *paramCounts, *params, std::min (types->numValues, paramCounts->numValues),
                             { "NPZ processor arrays inconsistent with route counts",
                               "NPZ processor params inconsistent with param counts",
                               "NPZ delay/gain processor with no parameter",
                               "NPZ biquad with fewer than 5 coefficients" } };
    prefillLargeVectors (sequence, namer);

    for (std::uint64_t r = 0; r < n; ++r)
        if (! decodeRoute (config, int32At (*routeInputs, r), int32At (*routeOutputs, r), int32At (*stageCounts, r),
                           sequence, namer, error))
            return false;

    return true;
}

// Looks only at whether the keys are present. An archive that has these three but lacks others is
// still tried as structured first, and parseLayout handles its failure.
bool hasStructuredLayout (const NpzArrayMap& arrays)
{
    return arrays.count (Key::inputChannels) > 0 && arrays.count (Key::inputFilterCounts) > 0
        && arrays.count (Key::inputTypesEncoded) > 0;
}

// Drops the inputs and the rate a failed attempt may have left behind, so that the next layout
// does not mix with them. Metadata and the latency budget do not depend on the layout and are left
// alone.
void resetLayout (NPZConfigLoader& config)
{
    config.inputs.clear();
    config.fs = NPZConfigLoader::defaultSampleRate;
}

/** A defective structured part falls back to the older text layout, which some
    archives carry as well; when that fails too, the structured defect is the one
    worth reporting. */
bool parseLayout (NPZConfigLoader& config, const NpzArrayMap& arrays)
{
    juce::String error;
    if (hasStructuredLayout (arrays))
    {
        resetLayout (config);
        if (parseStructuredLayout (config, arrays, error))
            return true;

        // The text attempt writes its own failure into error, so the first message has to be
        // copied before it.
        const auto structuredError = error;
        resetLayout (config);
        if (parseTextLayout (config, arrays, error))
            return true;

        config.errorMessage = structuredError;
        return false;
    }

    resetLayout (config);
    if (parseTextLayout (config, arrays, error))
        return true;

    config.errorMessage = error;
    return false;
}

bool readChannelRolesAndBypass (NPZConfigLoader& config, const NpzArrayMap& arrays)
{
    // The only failure in this function is too many names; everything else it reads may be missing
    // or have an odd length.
    if (! readPackedNames (arrays, Key::inputNames, config.inputNames)
        || ! readPackedNames (arrays, Key::outputNames, config.outputNames))
    {
        config.errorMessage = "NPZ file holds more channel names than supported";
        return false;
    }

    config.inputIsLfe = readRoleFlags (arrays, Key::inputIsLfe);
    const auto nameCount = static_cast<std::size_t> (config.inputNames.size());
    // Flags count only if there is exactly one per input name. Six flags for five names are
    // dropped, and the names decide instead. With neither names nor flags both sizes are 0 and the
    // list stays empty.
    if (config.inputIsLfe.size() != nameCount)
    {
        config.inputIsLfe.clear();
        // Leading spaces and case do not matter: " lfe 1" gives 1, while "Sub" gives 0.
        for (const auto& name : config.inputNames)
            config.inputIsLfe.push_back (name.trimStart().startsWithIgnoreCase ("LFE") ? 1 : 0);
    }

    // Kept at the length the archive gives; there is no fallback to the output names.
    config.outputIsSub = readRoleFlags (arrays, Key::outputIsSub);

    config.calibrationName = {};
    if (const auto* name = findNpzArray (arrays, Key::calibrationName, 0))
        config.calibrationName = strictUtf8UpToZero (name->data->data(), static_cast<std::size_t> (name->numValues));

    config.bypassGainFactors = readFloatVector (arrays, Key::bypassGainFactors);
    config.bypassDelaysMs = readFloatVector (arrays, Key::bypassDelaysMs);
    config.bypassPolarity = readFloatVector (arrays, Key::bypassPolarity);
    return true;
}

/** Widest stage name element read (32 characters of UTF-32 is 128 bytes). */
constexpr std::uint64_t maxTextElementBytes = 128;
using NpzLimits::arrayMemberBytes;

/** What the members that describe the layout may declare, by key; 0 for the
    members read afterwards (parameters and stage names, bounded by what the
    layout declares) and for keys this parser does not read. */
std::uint64_t structureBudget (std::string_view name)
{
    using namespace CalibrationLimits;
    // Eight bytes cover the widest scalar the readers accept, an int64 or a double. Comparing a
    // string_view with a char pointer compares the characters, not the addresses.
    for (const char* scalar : { Key::formatVersion, Key::createdAt, Key::numGroups, Key::userId, Key::refLoudnessDb,
                                Key::pdcMs, Key::fs, Key::inputCount, Key::routeCount })
        if (name == scalar)
            return arrayMemberBytes (1, 8);
    for (const char* text : { Key::loudnessGroup, Key::measurementId, Key::inputNames, Key::outputNames, Key::calibrationName })
        if (name == text)
            return NpzLimits::maxTextMemberBytes;
    for (const char* perInput : { Key::inputChannels, Key::inputFilterCounts })
        if (name == perInput)
            return arrayMemberBytes ((std::uint64_t) maxInputStageEntries, 4);
    for (const char* perRoute : { Key::routeInputs, Key::routeOutputs, Key::routeProcessorCounts })
        if (name == perRoute)
            return arrayMemberBytes ((std::uint64_t) maxRoutes, 4);
    // One four-byte code or count for each stage, up to the limit at which decodeStage gives up.
    for (const char* perStage : { Key::inputTypesEncoded, Key::inputFormatsEncoded, Key::inputParamCounts,
                                  Key::typesEncoded, Key::formatsEncoded, Key::paramCounts })
        if (name == perStage)
            return arrayMemberBytes (maxStages, 4);
    // Eight bytes is the widest flag that readRoleFlags accepts; the bypass arrays, read as
    // floats, need only half of it.
    for (const char* perChannel : { Key::inputIsLfe, Key::outputIsSub, Key::bypassGainFactors, Key::bypassDelaysMs,
                                    Key::bypassPolarity })
        if (name == perChannel)
            return arrayMemberBytes ((std::uint64_t) maxChannelNames, 8);
    return 0;
}

/** Sum of the non-negative values of an int32 array, 0 when it is missing. */
std::uint64_t sumOfCounts (const NpzArrayMap& arrays, const char* key)
{
    // Negative counts add nothing, so 3, -1 and 4 give 7; a negative parameter count is reported
    // later by decodeStage. The sum is 64 bits wide because two counts of 2000000000 already
    // exceed an int32.
    std::uint64_t sum = 0;
    if (const auto* counts = findInt32 (arrays, key))
        for (std::uint64_t i = 0; i < counts->numValues; ++i)
            sum += (std::uint64_t) std::max (0, int32At (*counts, i));
    return sum;
}

/** Reads the members the layout uses: first those that describe it, then the
    parameters and stage names, each bounded by what the counts read first can
    need. Other members are never inflated. The arrays of stored members view the
    calibration bytes (no copy of their payloads), so the map must not outlive them. */
NpzArrayMap readLayoutMembers (const std::uint8_t* data, std::size_t size)
{
    // The counts have to be read before the second pass, whose limits are computed from them.
    auto arrays = npz_load (data, size, structureBudget, NpzStorage::viewStored);

    const auto inputParams = arrayMemberBytes (sumOfCounts (arrays, Key::inputParamCounts), 4);
    const auto routeParams = arrayMemberBytes (sumOfCounts (arrays, Key::paramCounts), 4);
    // Capped because no more than maxStages stages are decoded, whatever the routes claim. For
    // three stages this allows names of 384 bytes in all, besides what arrayMemberBytes adds.
    const auto stageNames = arrayMemberBytes (std::min (sumOfCounts (arrays, Key::routeProcessorCounts), CalibrationLimits::maxStages),
                                        maxTextElementBytes);
    auto rest = npz_load (data, size, [&] (std::string_view name) -> std::uint64_t
    {
        if (name == Key::inputParams)
            return inputParams;
        if (name == Key::params)
            return routeParams;
        if (name == Key::types || name == Key::formats)
            return stageNames;
        return 0;
    }, NpzStorage::viewStored);
    // merge moves the entries over without copying their data. The two passes ask for different
    // keys, so no entry of the first one is in the way.
    arrays.merge (rest);
    return arrays;
}

juce::String messageOf (const std::exception& e)
{
    return juce::String::fromUTF8 (e.what());
}

/** The archive inside the calibration bytes: after the recipe header when there
    is one. False with the message set when the header makes the file unreadable. */
bool locateArchive (NPZConfigLoader& config, const std::uint8_t*& data, std::size_t& size)
{
    // Without the magic the bytes are taken as a bare archive, and data and size stay as they are.
    if (! RecipeHeader::hasMagic (data, size))
        return true;

    const auto version = data[RecipeHeader::versionOffset];
    // This failure alone gets a status of its own, so that a caller can tell a file from a newer
    // program from a damaged one.
    if (version > RecipeHeader::newestSupportedVersion)
    {
        config.loadStatus = NPZConfigLoader::loadStatusNeedsNewerProgram;
        config.errorMessage = newerVersionMessage;
        return false;
    }
    if (version == 0)
    {
        config.errorMessage = "Failed to load NPZ data: recipe header version 0 is not valid";
        return false;
    }

    // Version 1 has its own payload offset; all later supported versions share the other one.
    const auto payloadOffset = version == 1 ? RecipeHeader::versionOnePayloadOffset : RecipeHeader::metadataPayloadOffset;
    // Checked before the subtraction below, which is unsigned and would wrap to a huge size for a
    // file cut off inside its header.
    if (size < payloadOffset)
    {
        config.errorMessage = "Failed to load NPZ data: recipe file shorter than its header";
        return false;
    }

    data += payloadOffset;
    size -= payloadOffset;
    return true;
}
} // namespace

// Shared by the full load and readDeclaredLatency, so both arrive at the same budget for the same
// file, including the default when the key is missing.
float readLatencyBudget (const NpzArrayMap& arrays)
{
    double value = 0.0;
    if (! readNpzReal (arrays, Key::pdcMs, value))
        return NPZConfigLoader::defaultPdcMs;

    // A tiny positive double would narrow to 0, one just under the bound onto it.
    const auto budget = narrowToFloat (value);
    // NaN fails the first comparison and infinity the second. Zero, negative values and 1000000
    // itself also give the default, while 12.5 is returned as it is.
    return budget > 0.0f && budget < maxPdcMs ? budget : NPZConfigLoader::defaultPdcMs;
}

// Accepts a float or a double, told apart by element width. The value itself is not checked for
// range here, and fs keeps its old value on failure.
bool readCalibrationRate (const NpzArrayMap& arrays, float& fs, juce::String& error)
{
    const auto* member = findNpzArray (arrays, Key::fs, 0);
    if (member == nullptr)
    {
        error = "NPZ file missing required key: 'fs'";
        return false;
    }
    if (member->wordSize == 4)
        fs = detail::readLeFloat (member->data->data());
    else if (member->wordSize == 8)
        fs = narrowToFloat (detail::readLeDouble (member->data->data()));
    else
    {
        error = "NPZ 'fs' has an unsupported dtype";
        return false;
    }
    return true;
}

// Reads just the rate and the latency budget directly from the file, without taking all of it into
// memory or decoding a stage. Any failure gives an empty result without a message.
std::optional<DeclaredLatency> readDeclaredLatency (const juce::File& file)
{
    try
    {
        const OutsideFile in (file);
        if (in.status().failed() || in.size() == 0)
            return std::nullopt;
        std::uint64_t archiveOffset = 0;
        if (! detail::findArchiveStart (in, archiveOffset))
            return std::nullopt;
        detail::ArchiveInFile archive (in, archiveOffset);
        // Gives a budget to two members and 0 to the rest, so large parameter arrays are not
        // loaded for this question.
        const auto arrays = npz_load (archive, [] (std::string_view name) -> std::uint64_t {
            return name == Key::pdcMs || name == Key::fs ? NpzLimits::arrayMemberBytes (1, 8) : 0;
        });
        DeclaredLatency declared;
        juce::String error;
        // The negated comparison also catches NaN, for which fs <= 0 would be false; isfinite then
        // rules out infinity.
        if (! readCalibrationRate (arrays, declared.fs, error) || ! (declared.fs > 0.0f) || ! std::isfinite (declared.fs))
            return std::nullopt;
        declared.pdcMs = readLatencyBudget (arrays);
        return declared;
    }
    catch (...)
    {
        return std::nullopt; // the load itself says what is wrong with the file
    }
}

// Works in two steps, first reading the arrays and metadata and then decoding them, and lets no
// exception out of either. After a false return the config may already hold metadata or some of
// the routes, so its contents count only when the result is true.
bool loadNpzConfiguration (NPZConfigLoader& config, const void* bytes, std::size_t size)
{
    config.outOfMemory = false;
    config.loadStatus = NPZConfigLoader::loadStatusOk;

    // Declared outside the first try block because the second one decodes from it. It may view the
    // caller's bytes, which is fine as it ends with this call.
    NpzArrayMap arrays;
    try
    {
        auto* data = static_cast<const std::uint8_t*> (bytes);
        // Moves data and size past the header, so all that follows sees only the archive.
        if (! locateArchive (config, data, size))
            return false;

        arrays = readLayoutMembers (data, size);
        readMetadata (config, arrays);
        config.pdcMs = readLatencyBudget (arrays);
    }
    catch (const std::bad_alloc&)
    {
        // bad_alloc is itself a std::exception, so its handler has to stand before the general one
        // for this flag to be set.
        config.outOfMemory = true;
        config.errorMessage = "Failed to load NPZ data: bad allocation";
        return false;
    }
    catch (const std::exception& e)
    {
        config.errorMessage = "Failed to load NPZ data: " + messageOf (e);
        return false;
    }
    catch (...)
    {
        config.errorMessage = "Failed to load NPZ data: unknown error";
        return false;
    }

    try
    {
        // Names, flags and bypass values are read only after a layout has been decoded; otherwise
        // the layout's error is the one reported.
        if (! parseLayout (config, arrays))
            return false;

        return readChannelRolesAndBypass (config, arrays);
    }
    catch (const std::exception& e)
    {
        config.errorMessage = "Error loading NPZ: " + messageOf (e);
    }
    catch (...)
    {
        config.errorMessage = "Failed to load NPZ data: unknown error";
    }
    return false;
}

// Reads the whole file into memory and passes it on. The block lives until the inner call returns,
// as the arrays that view it require.
bool loadNpzConfigurationFromFile (NPZConfigLoader& config, const juce::File& file)
{
    // Reset here as well, because a failed read returns before loadNpzConfiguration does it and
    // would otherwise leave the state of an earlier load.
    config.outOfMemory = false;
    config.loadStatus = NPZConfigLoader::loadStatusOk;

    juce::MemoryBlock bytes;
    try
    {
        if (! detail::readWholeFile (file, bytes))
        {
            config.errorMessage = "Failed to read file: " + file.getFullPathName();
            return false;
        }
    }
    catch (const std::bad_alloc&)
    {
        config.outOfMemory = true;
        config.errorMessage = "Failed to load NPZ data: bad allocation";
        return false;
    }

    return loadNpzConfiguration (config, bytes.getData(), bytes.getSize());
}
} // namespace RezovErizo
