// Chain preparation of an engine build: every processor entry becomes a stage in an input
// chain or a route chain; routes whose impulse responses are converted fewer times than
// the path with the most conversions get an alignment delay so that all outputs stay
// time-aligned; all stages are prepared in parallel; with a batched convolver each route's
// first impulse response goes to the convolver and the feed and tap tables are filled, and
// a convolver handed in ready (injected) is checked against the routes. Runs on the build
// thread under buildMutex; the state is not yet visible to the audio thread.

#include "plugin/engine/juce_convolution_processor.h"
#include "plugin/engine/processing_state.h"
#include "plugin/engine/route_delay_processor_optimized.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <exception>
#include <system_error>

namespace RezovErizo
{
namespace
{
// Pairs a convolution stage with the key of the configuration entry it was made from, so that its
// impulse response can be exported once prepare has run. The pointer does not own the stage: the
// chains in the state do, so it holds only while that state lives.
struct RememberedStage
{
    PreparedIrKey key;
    const JUCEConvolutionProcessor* stage = nullptr;
};

juce::String routeName (int input, int output)
{
    return juce::String (input) + "->" + juce::String (output);
}
} // namespace

// Tells whether an entry adds one conversion latency to its path. The dropped-payload test comes
// before the look at the samples, so an entry whose samples were dropped still counts and the
// alignment stays the same. An empty sample array does not count, in step with createProcessor,
// which makes no stage for it.
bool RoutingEngineThreadSafe::countsForIrAlignment (const ProcessorSpec& step)
{
    if (step.type != ProcessorSpec::irType)
        return false;
    if (step.irPayloadDropped)
        return true;
    const auto* samples = std::get_if<std::vector<float>> (&step.params);
    return samples != nullptr && ! samples->empty();
}

int RoutingEngineThreadSafe::countIrAlignmentEntries (const ProcessorChain& chain)
{
    return static_cast<int> (std::count_if (chain.begin(), chain.end(), countsForIrAlignment));
}

// Takes the maximum over whole paths, input chain plus route chain. An input chain with 1 counted
// entry and routes with 0 and 2 gives max (1, 3) = 3. An input without routes adds nothing,
// however many entries its own chain has, and a configuration without routes gives 0.
int RoutingEngineThreadSafe::mostIrStagesOnAPath (const NPZConfigLoader& config)
{
    int most = 0;
    for (const auto& [input, channel] : config.inputs)
    {
        const int ofInput = countIrAlignmentEntries (channel.inputProcessors);
        for (const auto& [output, chain] : channel.routes)
            most = std::max (most, ofInput + countIrAlignmentEntries (chain));
    }
    return most;
}

// Runs every job's prepare and returns nothing on success or one message for a stage that threw. A
// refused thread start leaves as an exception instead, so callers must expect both ways out.
std::optional<juce::String> RoutingEngineThreadSafe::prepareStages (const std::vector<PrepareJob>& jobs, double sampleRate,
                                                                    int blockSize, const ParallelPrepare::ThreadStarter& startThread)
{
    const auto outcome = ParallelPrepare::run (
        static_cast<int> (jobs.size()), ParallelPrepare::machineWorkerLimit(),
        [&jobs, sampleRate, blockSize] (int job) { jobs[static_cast<std::size_t> (job)].stage->prepare (sampleRate, blockSize); },
        startThread, ParallelPrepare::OnRefusal::stop);

    // Every started thread has been joined by now.
    if (outcome.threadRefusal != nullptr)
        std::rethrow_exception (outcome.threadRefusal);
    // The refusal was tested first, so a shortage of threads is not reported as the fault of a
    // single stage.
    if (outcome.failure == nullptr)
        return std::nullopt;

    juce::String reason = "unknown exception";
    try
    {
        // An exception_ptr cannot be read directly; rethrowing it here is the way to its text.
        // Something not derived from std::exception leaves the default reason in place.
        std::rethrow_exception (outcome.failure);
    }
    catch (const std::exception& e)
    {
        reason = e.what();
    }
    catch (...)
    {
    }
    // The failed job's number indexes the same vector that was run, so the prefix names the right
    // stage, as in "prepare() failed for processor type X for route 0->1: reason".
    return jobs[static_cast<std::size_t> (outcome.failedJob)].messagePrefix + ": " + reason;
}

// Returns false in three distinct ways: a build failure text for bad entries and failed prepares,
// declineReason when the batched convolver turns the job down, and context.mismatch when an
// injected one does not fit. The order of the sections matters: routes are registered before the
// convolver's prepare, and slots, feeds and taps are read after it. Without a convolver, every
// impulse response runs as an ordinary stage in its chain.
bool RoutingEngineThreadSafe::buildProcessorChains (ProcessingState& state, ChainBuildContext& context, IBatchedConvolver* convolver,
                                                    bool injected)
{
    // The clamp comes before the cast, because a negative block size turned into size_t would ask
    // for an enormous buffer.
    const auto scratchLength = static_cast<std::size_t> (std::max (0, context.blockSize));
    const auto& inputs = *context.inputs;
    // Jobs hold raw pointers to stages that the chains own. Moving a unique_ptr into a chain, or
    // the chain into the state, leaves the stage at its address, so these pointers stay good
    // through the parallel prepare.
    std::vector<PrepareJob> jobs;
    std::vector<RememberedStage> remembered;

    std::vector<JUCEConvolutionProcessor*> convolutionStages;

    // Settings every convolution stage takes before its prepare.
    const auto adoptConvolutionStage = [&context, &remembered, &convolutionStages] (AudioProcessorBase& stage, const PreparedIrKey& key) {
        // Gains, delays and the other kinds fail this cast and pass through unchanged, so both
        // loops below can hand over every stage they create.
        auto* convolution = dynamic_cast<JUCEConvolutionProcessor*> (&stage);
        if (convolution == nullptr)
            return;
        convolutionStages.push_back (convolution);
        convolution->setShareSpectra (context.convolverOption);
        if (context.reusableIrSet != nullptr)
            convolution->setPreparedSet (context.reusableIrSet, key);
        if (context.collect)
            remembered.push_back ({ key, convolution });
    };

    // A. Input stages.
    for (const auto& [channel, config] : inputs)
    {
        // Such an input gets no entry in inputStages, though its routes are still built in section
        // B.
        if (config.inputProcessors.empty())
            continue;
        ProcessingState::InputStage stage;
        stage.scratch.assign (scratchLength, 0.0f);
        for (std::size_t k = 0; k < config.inputProcessors.size(); ++k)
        {
            const auto& step = config.inputProcessors[k];
            ProcessorCreateResult result;
            auto processor = createProcessor (step, context.hostSampleRate, result);
            if (processor == nullptr)
            {
                // A skipped entry, which is an empty impulse response, leaves a gap in k but none
                // in the chain. With entries empty response, gain, response, the last has key
                // index 2 but sits at position 1 of the processors. Keys therefore name
                // configuration positions, not chain positions.
                if (result == ProcessorCreateResult::skipped)
                    continue;
                setLastBuildFailure ("unsupported input processor type \"" + step.type + "\" on channel " + juce::String (channel));
                return false;
            }
            // Output -1 in the key marks an input chain, which keeps it apart from the keys of
            // routes with outputs from 0 up. This has to come before the move below, which empties
            // the pointer.
            adoptConvolutionStage (*processor, { channel, -1, static_cast<std::int32_t> (k) });
            jobs.push_back ({ processor.get(), "prepare() failed for input processor type " + step.type + " on channel " + juce::String (channel) });
            stage.processors.push_back (std::move (processor));
        }
        state.inputStages[channel] = std::move (stage);
    }

    // B. Route chains, in ascending input and output. The batched convolver reads each
    // route's impulse response where the configuration keeps it, until its prepare (D);
    // responses with non-finite taps are cleaned into copies that live as long.
    std::deque<std::vector<float>> finiteCopies;
    int routesHandled = 0;
    for (const auto& [input, config] : inputs)
    {
        const int irStagesOfInput = countIrAlignmentEntries (config.inputProcessors);
        for (const auto& [output, steps] : config.routes)
        {
            ProcessingState::RouteChain chain;
            chain.input = input;
            chain.output = output;
            chain.scratch.assign (scratchLength, 0.0f);

            bool irTaken = false;
            RouteDescriptor descriptor;
            const std::vector<float>* irSamples = nullptr;
            for (std::size_t k = 0; k < steps.size(); ++k)
            {
                const auto& step = steps[k];
                // Only the first impulse response entry of a route goes to the batched convolver;
                // further ones become normal stages after it. The entry is taken even when its
                // array is empty, and the samples pointer is null when the parameters hold no
                // array.
                if (convolver != nullptr && ! irTaken && step.type == ProcessorSpec::irType)
                {
                    irTaken = true;
                    descriptor.irInput = input;
                    descriptor.irOutput = output;
                    descriptor.irSpecIndex = static_cast<std::int32_t> (k);
                    irSamples = std::get_if<std::vector<float>> (&step.params);
                    // Counts the stages already in the chain, so it marks where the convolver's
                    // work falls between them. Gain, response, delay leaves processors gain and
                    // delay with index 1: stage 0 runs before the convolver and stage 1 after it.
                    // irSpecIndex can differ, since it also counts skipped entries.
                    chain.convolutionIndex = static_cast<std::int32_t> (chain.processors.size());
                    continue;
                }
                ProcessorCreateResult result;
                auto processor = createProcessor (step, context.hostSampleRate, result);
                if (processor == nullptr)
                {
                    if (result == ProcessorCreateResult::skipped)
                        continue;
                    setLastBuildFailure ("unsupported processor type \"" + step.type + "\" for route " + routeName (input, output));
                    return false;
                }
                adoptConvolutionStage (*processor, { input, output, static_cast<std::int32_t> (k) });
                jobs.push_back ({ processor.get(), "prepare() failed for processor type " + step.type + " for route " + routeName (input, output) });
                chain.processors.push_back (std::move (processor));
            }

            // Every converted impulse response delays its path; pad to the slowest path.
            const int missing = maxIrStagesOnAPath - (irStagesOfInput + countIrAlignmentEntries (steps));
            // Widened to 64 bits before multiplying so that the product cannot overflow an int.
            // With 3 conversions on the longest path, 1 on this one and a latency of 100 samples,
            // the delay is 2 * 100 = 200 samples.
            const auto alignment = static_cast<std::int64_t> (missing) * irConversionLatencySamples;
            if (alignment > 0)
            {
                // The delay's constructor takes an int, hence the cap. The stage goes to the end
                // of the chain, so on a route with an impulse response it runs after the
                // convolver.
                auto delay = std::make_unique<RouteDelayProcessorOptimized> (
                    0.0f, static_cast<int> (std::min<std::int64_t> (alignment, INT_MAX)), RouteDelayProcessorOptimized::kUnitSamples);
                jobs.push_back ({ delay.get(), "prepare() failed for the conversion alignment delay for route " + routeName (input, output) });
                chain.processors.push_back (std::move (delay));
            }

            if (convolver != nullptr)
            {
                // A route without an impulse response puts all its stages before the convolver,
                // the alignment delay included, which is why this waits until the delay is
                // appended. It is registered with null samples.
                if (! irTaken)
                    chain.convolutionIndex = static_cast<std::int32_t> (chain.processors.size());
                if (injected)
                {
                    // An injected convolver already has its routes, so nothing is registered. Its
                    // slots are taken to follow this loop's order, ascending input and then
                    // output; the slot count is compared in section D.
                    chain.convolverSlot = routesHandled;
                }
                else
                {
                    descriptor.input = input;
                    descriptor.output = output;
                    descriptor.irFirst = chain.convolutionIndex == 0;
                    // Stages remain after the convolver unless its index equals the chain length.
                    // A negative output sets the flag whatever the chain holds.
                    descriptor.hasPostChain = output < 0 || chain.convolutionIndex != static_cast<std::int32_t> (chain.processors.size());
                    // Samples that are not finite count as silence, as in a convolution stage.
                    if (irSamples != nullptr && ! std::all_of (irSamples->begin(), irSamples->end(), [] (float v) { return std::isfinite (v); }))
                    {
                        // A deque does not move its elements when it grows at the end, so the
                        // pointers registered for earlier routes stay valid. A vector could
                        // relocate them.
                        auto& finiteSamples = finiteCopies.emplace_back (*irSamples);
                        zeroNonFiniteTaps (finiteSamples);
                        irSamples = &finiteSamples;
                    }
                    chain.convolverSlot = convolver->registerRoute (irSamples, irConversionMode, descriptor, configSampleRate);
                }
            }
            state.routeChains.push_back (std::move (chain));
            ++routesHandled;
        }
    }

    // C. Parallel prepare; the long tails of the chains' convolution stages share a bounded
    // set of workers.
    std::shared_ptr<TailWorkerPool> tailWorkers;
    // The pool must reach the stages before their prepare. If forJobs gives none, they are
    // prepared without shared workers.
    if (! convolutionStages.empty())
        if ((tailWorkers = TailWorkerPool::forJobs (static_cast<int> (convolutionStages.size()))))
            for (auto* convolution : convolutionStages)
                convolution->setTailWorkers (tailWorkers);
    if (const auto failure = prepareStages (jobs, context.hostSampleRate, context.blockSize, prepareThreadStarter))
    {
        setLastBuildFailure (*failure);
        return false;
    }
    // As many workers as the tails' work needs (see TailWorkerPool::provideFor).
    state.chainTailWorkers = tailWorkers;
    if (tailWorkers != nullptr)
    {
        double multiplyAddsPerSecond = 0.0;
        // The load is summed only after prepare, and stages without a convolver are left out. A
        // tail of 2000 multiply-adds per sample at 48000 Hz adds 96 million per second.
        for (const auto* convolution : convolutionStages)
            if (convolution->getConvolver() != nullptr)
                multiplyAddsPerSecond += convolution->getConvolver()->tailMultiplyAddsPerSample() * context.hostSampleRate;
        tailWorkers->provideFor (multiplyAddsPerSecond);
    }

    // D. The batched convolver.
    if (convolver != nullptr)
    {
        if (! injected)
        {
            if (context.reusableIrSet != nullptr)
                convolver->adoptPreparedIrSet (context.reusableIrSet);
            convolver->setShareSpectra (context.convolverOption);
            bool prepared = false;
            try
            {
                prepared = convolver->prepare (context.blockSize, context.hostSampleRate, context.prepareOptions);
            }
            catch (const std::bad_alloc&)
            {
                // Shortages of memory or system resources go on to the caller as exceptions, while
                // other errors become a failure text. Both types derive from std::exception, so
                // their handlers must stand before the general one.
                throw;
            }
            catch (const std::system_error&)
            {
                throw;
            }
            catch (const std::exception& e)
            {
                setLastBuildFailure (juce::String ("prepare() failed for the batched convolver: ") + e.what());
                return false;
            }
            catch (...)
            {
                setLastBuildFailure ("prepare() failed for the batched convolver: unknown exception");
                return false;
            }
            if (! prepared)
            {
                // A plain false is a refusal by the convolver, not an error, so it goes to
                // declineReason and leaves the last build failure alone.
                declineReason = internVerdict (convolver->getStatusText());
                return false;
            }
        }
        else if (convolver->getSlotCount() != routesHandled)
        {
            context.mismatch = true;
            context.mismatchText = "route count (" + juce::String (convolver->getSlotCount()) + " slots) does not match this configuration";
            return false;
        }

        state.convolverLatencySamples = convolver->getLatencySamples();

        const int feeds = std::max (0, convolver->getFeedCount());
        state.routeFeeds.assign (static_cast<std::size_t> (feeds), {});
        state.routeFed.assign (static_cast<std::size_t> (feeds), 0);
        state.silentInput.assign (scratchLength, 0.0f);
        for (std::size_t i = 0; i < state.routeChains.size(); ++i)
        {
            auto& chain = state.routeChains[i];
            if (chain.convolverSlot < 0)
                continue;
            const int feed = convolver->getSlotFeed (chain.convolverSlot);
            // A feed outside the table is treated as no feed: the chain gets -1, and the checks
            // for an injected convolver pass over it.
            if (feed < 0 || feed >= feeds)
            {
                chain.feedIndex = -1;
                continue;
            }
            chain.feedIndex = feed;
            state.routeFeeds[static_cast<std::size_t> (feed)].input = chain.input;
            // Routes may share a feed, and each writes the same input when the map is consistent.
            // Only a route with stages before the convolver enters its chain index, because its
            // feed has to carry the output of those stages.
            if (chain.convolutionIndex > 0)
                state.routeFeeds[static_cast<std::size_t> (feed)].chainIndex = static_cast<std::int32_t> (i);
        }

        if (injected)
        {
            // A ready convolver must read each feed from one input, and a route with stages
            // before its impulse response must own its feed.
            juce::String text;
            // INT_MIN stands for a feed no chain has used yet. If routes of inputs 1 and 2 both
            // read feed 0, the second finds 1 stored there and the text reports both. With several
            // conflicts, the last one found is reported.
            std::vector<int> firstInputOfFeed (static_cast<std::size_t> (feeds), INT_MIN);
            std::vector<int> chainsOnFeed (static_cast<std::size_t> (feeds), 0);
            for (const auto& chain : state.routeChains)
            {
                if (chain.feedIndex < 0)
                    continue;
                const auto f = static_cast<std::size_t> (chain.feedIndex);
                ++chainsOnFeed[f];
                if (firstInputOfFeed[f] == INT_MIN)
                    firstInputOfFeed[f] = chain.input;
                else if (chain.input != firstInputOfFeed[f])
                    text = "input map (stream " + juce::String (chain.feedIndex) + " carries input " + juce::String (firstInputOfFeed[f])
                           + " and input " + juce::String (chain.input) + ")";
            }
            if (text.isEmpty())
            {
                for (std::size_t i = 0; i < state.routeChains.size(); ++i)
                {
                    const auto& chain = state.routeChains[i];
                    if (chain.feedIndex < 0 || chain.convolutionIndex <= 0)
                        continue;
                    const auto f = static_cast<std::size_t> (chain.feedIndex);
                    // A second chain on the feed would receive this route's pre-processed signal
                    // instead of its own, so the count must be exactly 1 and the recorded chain
                    // must be this one.
                    if (chainsOnFeed[f] != 1 || state.routeFeeds[f].chainIndex != static_cast<std::int32_t> (i))
                    {
                        text = "input map (the pre-chain route " + routeName (chain.input, chain.output) + " does not own stream "
                               + juce::String (chain.feedIndex) + ")";
                        break;
                    }
                }
            }
            if (text.isNotEmpty())
            {
                context.mismatch = true;
                context.mismatchText = text;
                return false;
            }
        }

        // Unless the convolver wants every feed, there must be as many taps as slots: 4 slots with
        // 3 taps are declined.
        if (! convolver->wantsEveryFeed() && convolver->getTapCount() != convolver->getSlotCount())
        {
            declineReason = kEngineDeclined;
            return false;
        }

        const int taps = std::max (0, convolver->getTapCount());
        state.outputTaps.assign (static_cast<std::size_t> (taps), {});
        state.tapScratch.assign (scratchLength, 0.0f);
        for (std::size_t i = 0; i < state.routeChains.size(); ++i)
        {
            auto& chain = state.routeChains[i];
            if (chain.convolverSlot < 0)
                continue;
            const int tap = convolver->getSlotTap (chain.convolverSlot);
            if (tap < 0 || tap >= taps)
            {
                chain.outputLane = -1;
                continue;
            }
            chain.outputLane = tap;
            auto& outputTap = state.outputTaps[static_cast<std::size_t> (tap)];
            outputTap.output = chain.output;
            // Slots may share a tap, and each such chain writes its output number. The chain index
            // comes only from the chain whose slot the convolver names for that tap, so the loop
            // order does not decide it.
            if (convolver->getTapSlot (tap) == chain.convolverSlot)
                outputTap.chainIndex = static_cast<std::int32_t> (i);
        }
    }

    // E. The prepared impulse responses, for the next build of this calibration.
    if (context.collect)
    {
        auto collection = std::make_shared<PreparedIrSet> (context.hostSampleRate, context.blockSize);
        for (const auto& [key, stage] : remembered)
        {
            // Output is not tested, since -1 is valid there for input chains. For a repeated key
            // the first exported stage wins.
            if (key.input < 0 || key.index < 0 || collection->contains (key))
                continue;
            PreparedIr entry;
            if (stage->exportPreparedIr (entry))
                collection->add (key, std::move (entry));
        }
        if (convolver != nullptr && ! injected)
            convolver->contributePreparedIr (*collection);
        // Handed over only at the end, so a build that returned early leaves newIrSet as it was.
        context.newIrSet = std::move (collection);
    }
    return true;
}
} // namespace RezovErizo
