// libFuzzer target: calibration file bytes through the archive reader, the
// archive parser and the recipe header reader. Besides crashes it stops on
// exceptions the reader does not document and on parses that succeed with a
// configuration breaking its invariants.
#include "fuzz_require.h"
#include "plugin/calibration/calibration_archive_parser.h"
#include "plugin/calibration/npz_reader.h"
#include "plugin/calibration/recipe_header.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <variant>

namespace
{
using namespace RezovErizo;

// Checks that the params variant holds what the stage type calls for. A biquad stage with another
// alternative makes std::get throw, which ends the run just as a failed require does.
void checkChain (const ProcessorChain& chain)
{
    for (const auto& stage : chain)
    {
        require (! stage.irPayloadDropped);
        if (stage.type == ProcessorSpec::biquadType)
            require (std::get<std::vector<float>> (stage.params).size() == ProcessorSpec::biquadCoefficientCount);
        else if (stage.type == ProcessorSpec::irType || stage.type == ProcessorSpec::transferFunctionType)
            require (std::holds_alternative<std::vector<float>> (stage.params));
        else
            require (std::holds_alternative<float> (stage.params));
    }
}

void checkConfiguration (const NPZConfigLoader& config)
{
    require (config.inputIsLfe.empty() || config.inputIsLfe.size() == static_cast<std::size_t> (config.inputNames.size()));
    // The default passes without the range test. NaN fails, since each comparison with it is
    // false.
    require (config.pdcMs == NPZConfigLoader::defaultPdcMs || (config.pdcMs > 0.0f && config.pdcMs < 1000000.0f));
    // The range counts only when the flag says that a loudness was read.
    require (! config.hasRefLoudness || (config.refLoudnessDb > -1000000.0f && config.refLoudnessDb < 1000000.0f));
    require (! config.slim && ! config.outOfMemory && config.loadStatus == 0);
    for (const auto& [input, entry] : config.inputs)
    {
        checkChain (entry.inputProcessors);
        for (const auto& [output, chain] : entry.routes)
            checkChain (chain);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    try
    {
        // Only these two exception types are allowed for broken input. Any other escapes and stops
        // the fuzzer.
        const auto arrays = npz_load (data, size);
        // The buffer has to match the header's sizes exactly: 3 values of 4 bytes need 12.
        for (const auto& [name, array] : arrays)
            require (array.data != nullptr && array.data->size() == array.numValues * array.wordSize);
    }
    catch (const std::runtime_error&)
    {
    }
    catch (const std::bad_alloc&)
    {
    }

    // Runs outside the try block, so the parser may not throw at all: it has to return false and
    // leave a message.
    NPZConfigLoader config;
    if (loadNpzConfiguration (config, data, size))
        checkConfiguration (config);
    else
        require (config.errorMessage.isNotEmpty());

    (void) readUuidFromMetadata (parseRecipeHeader (data, size));
    return 0;
}
