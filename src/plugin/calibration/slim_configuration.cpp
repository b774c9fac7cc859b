/*
 * Builds copies of a configuration that keep its routing, names and metadata but not its
 * impulse-response samples. makeSlimCopy walks the processor chains of inputs and routes through
 * slimChain and copies the other fields as they are. slimCopyThroughCache puts the cache in front
 * of that, so that instances using one cached configuration can share one slim copy.
 */
#include "plugin/calibration/slim_configuration.h"

#include <variant>

namespace RezovErizo
{
namespace
{
ProcessorChain slimChain (const ProcessorChain& chain)
{
    ProcessorChain slim;
    slim.reserve (chain.size());
    for (const auto& stage : chain)
    {
        const auto* samples = std::get_if<std::vector<float>> (&stage.params);
        // An "ir" stage whose params hold something other than a float vector has no samples to
        // drop and is copied whole.
        if (stage.type != ProcessorSpec::irType || samples == nullptr)
        {
            slim.push_back (stage);
            continue;
        }

        auto& copy = slim.emplace_back();
        copy.type = stage.type;
        copy.params = std::vector<float>();
        copy.unit = stage.unit;
        // 48000 samples give true; an empty vector that was already flagged stays true; one that
        // was empty from the start stays false.
        copy.irPayloadDropped = stage.irPayloadDropped || ! samples->empty();
    }
    return slim;
}
} // namespace

std::shared_ptr<NPZConfigLoader> makeSlimCopy (const NPZConfigLoader& full)
{
    // Field by field, so that the samples are never copied only to be dropped:
    // a full configuration can hold hundreds of megabytes of them.
    auto slim = std::make_shared<NPZConfigLoader>();
    // A field added to NPZConfigLoader needs a line here too, or slim copies keep its default.
    slim->fs = full.fs;
    for (const auto& [channel, input] : full.inputs)
    {
        auto& copy = slim->inputs[channel];
        copy.inputProcessors = slimChain (input.inputProcessors);
        for (const auto& [output, chain] : input.routes)
            copy.routes.emplace (output, slimChain (chain));
        copy.firstOutput = input.firstOutput;
    }
    slim->inputNames = full.inputNames;
    slim->outputNames = full.outputNames;
    slim->inputIsLfe = full.inputIsLfe;
    slim->outputIsSub = full.outputIsSub;
    slim->bypassGainFactors = full.bypassGainFactors;
    slim->bypassDelaysMs = full.bypassDelaysMs;
    slim->bypassPolarity = full.bypassPolarity;
    slim->calibrationName = full.calibrationName;
    slim->errorMessage = full.errorMessage;
    slim->createdAt = full.createdAt;
    slim->numGroups = full.numGroups;
    slim->formatVersion = full.formatVersion;
    slim->userId = full.userId;
    slim->hasCreatedAt = full.hasCreatedAt;
    slim->pdcMs = full.pdcMs;
    slim->refLoudnessDb = full.refLoudnessDb;
    slim->hasRefLoudness = full.hasRefLoudness;
    slim->loudnessGroup = full.loudnessGroup;
    slim->measurementId = full.measurementId;
    slim->slim = true;
    slim->outOfMemory = full.outOfMemory;
    slim->loadStatus = full.loadStatus;
    return slim;
}

std::shared_ptr<NPZConfigLoader> slimCopyThroughCache (CalibrationConfigCache& cache, const NPZConfigLoader& full)
{
    auto key = cache.findKeyOf (full);
    if (! key)
        return makeSlimCopy (full);

    // Only the slim flag differs from the full configuration's key, which keeps the two entries
    // apart.
    key->slim = true;
    if (auto shared = cache.lookup (*key))
        return shared;

    // The caller gets what store returns, not necessarily the copy made here.
    return cache.store (*key, makeSlimCopy (full));
}
} // namespace RezovErizo
