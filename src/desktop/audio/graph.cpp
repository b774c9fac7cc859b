/*
 * Renders each device block in chunks, choosing per chunk between the engine's output, the dry
 * system audio, or a fade between them. prepare must run first: it sizes the buffers, flattens the
 * source channels into input rows and picks the dry source. For each chunk renderBlock pulls the
 * sources, then lets rampPos (0 is dry, rampLength is processed) and enabled decide which of
 * processChunk, dryCopy and crossFade run. Source buffers restart at sample 0 for each chunk,
 * while the device outputs are addressed by offset, so the two positions must not be mixed up.
 */
#include "desktop/audio/graph.h"

#include "platform/float_control.h"
#include "platform/thread_cancellation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velko::vasq
{
namespace
{
constexpr int maxChannels = 128;

/** Sums the listed rows of sources into destination (a copy when exactly one row is valid). */
template <typename Valid>
void mixRows (float* destination, const std::vector<std::int32_t>& rowsOn, const float* const* sources, Valid valid,
              int numFrames) noexcept
{
    // The single-row case is plain routing, done without a clear and an add. A lone invalid row
    // fails this test and ends as silence below, as does an empty list; a row listed twice is
    // added twice.
    if (rowsOn.size() == 1 && valid (rowsOn[0]))
    {
        std::memcpy (destination, sources[rowsOn[0]], sizeof (float) * (size_t) numFrames);
        return;
    }
    juce::FloatVectorOperations::clear (destination, numFrames);
    for (const auto r : rowsOn)
        if (valid (r))
            juce::FloatVectorOperations::add (destination, sources[r], numFrames);
}

/** Partner of a back/side surround code for the dry map's second pass; -1 when none. */
int surroundPartner (int code) noexcept
{
    switch (code)
    {
        case 4: return 9;
        case 5: return 10;
        case 9: return 4;
        case 10: return 5;
        default: return -1;
    }
}
} // namespace

int Graph::rampLengthFor (double sampleRate) noexcept
{
    // Written as a negation so that a NaN rate takes the fallback too, along with zero and
    // negative rates.
    if (! (sampleRate > 0.0))
        return 240;
    // At 48000 this gives exactly 240. At 44100 it gives 220.5, and since 220 is even the half is
    // dropped, giving 220; 221.5 would become 222.
    const double exact = sampleRate * 0.005;
    double whole = std::floor (exact);
    const double fraction = exact - whole;
    if (fraction > 0.5 || (fraction == 0.5 && std::fmod (whole, 2.0) != 0.0))
        whole += 1.0;
    // A length of 0 would make the fully dry and fully processed positions the same value of
    // rampPos and have crossFade divide by zero.
    return std::max (1, (int) whole);
}

std::vector<int> Graph::dryMapFor (const ISink::Format& sinkFormat, const std::vector<std::uint8_t>& sourceCodes,
                                   int sourceChannels)
{
    const int deviceChannels = std::max (0, (int) sinkFormat.channels);
    std::vector<int> deviceCodes;
    // An explicit code list wins over the mask. From the mask, codes come out in ascending bit
    // order, so mask 0b1011 gives 0, 1, 3 for device channels 0, 1, 2.
    if (! sinkFormat.speakerCodes.empty())
        deviceCodes.assign (sinkFormat.speakerCodes.begin(), sinkFormat.speakerCodes.end());
    else
        for (int bitIndex = 0; bitIndex < 64; ++bitIndex)
            if ((sinkFormat.speakerMask >> bitIndex) & 1u)
                deviceCodes.push_back (bitIndex);

    std::vector<int> map ((size_t) deviceChannels, -1);
    // Matching by code needs one code per channel on both sides, all below 128. If a count differs
    // or a code is out of range, the whole map falls back to channel positions.
    const bool usable = sourceChannels > 0 && (int) sourceCodes.size() == sourceChannels
                        && (int) deviceCodes.size() == deviceChannels
                        && std::all_of (deviceCodes.begin(), deviceCodes.end(), [] (int c) { return c < 128; })
                        && std::all_of (sourceCodes.begin(), sourceCodes.end(), [] (int c) { return c < 128; });
    if (usable)
    {
        // Marks source channels already assigned, so that in the matched map one source channel
        // feeds at most one device channel, even with duplicate codes.
        std::vector<bool> taken ((size_t) sourceChannels, false);
        bool any = false;
        for (int i = 0; i < deviceChannels; ++i)
            for (int s = 0; s < sourceChannels; ++s)
                if (! taken[(size_t) s] && sourceCodes[(size_t) s] == deviceCodes[(size_t) i])
                {
                    map[(size_t) i] = s;
                    taken[(size_t) s] = true;
                    any = true;
                    break;
                }
        // Partners are tried only after all exact matches are settled. With device codes 9, 4 and
        // source codes 4, 0, a single pass would give source channel 0 to code 9; here code 4 gets
        // it and code 9 stays at -1.
        for (int i = 0; i < deviceChannels; ++i)
        {
            const int partner = surroundPartner (deviceCodes[(size_t) i]);
            if (map[(size_t) i] >= 0 || partner < 0)
                continue;
            for (int s = 0; s < sourceChannels; ++s)
                if (! taken[(size_t) s] && sourceCodes[(size_t) s] == partner)
                {
                    map[(size_t) i] = s;
                    taken[(size_t) s] = true;
                    any = true;
                    break;
                }
        }
        // One match is enough to keep the matched map; device channels left at -1 then play
        // silence when dry.
        if (any)
            return map;
    }
    // By position: four device channels and a two-channel source give 0, 1, -1, -1.
    for (int i = 0; i < deviceChannels; ++i)
        map[(size_t) i] = i < sourceChannels ? i : -1;
    return map;
}

bool Graph::prepare (const ISink::Format& sinkFormat, const std::vector<int>& columnOrder,
                     const std::vector<ActiveSource>& activeSources)
{
    // Cleared before anything else, so that the early return below leaves renderBlock on its
    // silent path even if an earlier preparation had succeeded.
    prepared = false;
    format = sinkFormat;
    if (sinkFormat.channels < 0 || sinkFormat.channels > maxChannels)
    {
        // Renders silence on the channels a sink may hand it, and reads nothing.
        format.channels = std::clamp ((int) sinkFormat.channels, 0, maxChannels);
        return false;
    }
    const int channels = format.channels;
    columnToBufferChannel = columnOrder;
    // Twice the period, and at least 128 frames: a period of 512 gives 1024, one of 32 gives 128.
    // A larger device block is still rendered, split into chunks of this size.
    blockSize = 2 * std::max (64, (int) format.periodFrames);

    slots.clear();
    inputs.clear();
    int first = 0;
    for (const auto& active : activeSources)
    {
        SourceSlot slot;
        slot.source = active.source;
        slot.firstInput = first;
        slot.numChannels = active.source != nullptr ? std::max (0, active.source->numChannels()) : 0;
        slot.storage.assign ((size_t) slot.numChannels, std::vector<float> ((size_t) blockSize, 0.0f));
        // These pointers address the heap memory of the inner vectors, which stays in place when
        // the slot is moved into slots. Resizing a storage buffer later would leave them, and
        // their copies in inputs, dangling.
        for (auto& buffer : slot.storage)
            slot.channels.push_back (buffer.data());
        first += slot.numChannels;
        slots.push_back (std::move (slot));
    }
    // Row numbers follow the order of activeSources: a stereo source followed by a mono one gives
    // rows 0, 1 and 2. firstInput is the slot's offset into this list and into meters. A null
    // source takes no rows.
    for (auto& slot : slots)
        inputs.insert (inputs.end(), slot.channels.begin(), slot.channels.end());

    workBuffer.setSize (std::max (1, channels), blockSize);
    workBuffer.clear();
    bufferChannelsByColumn.assign ((size_t) channels, nullptr);
    // Takes the engine's output during warm-up, when the device still plays the dry signal.
    scratch.assign ((size_t) channels, std::vector<float> ((size_t) blockSize, 0.0f));
    scratchChannels.clear();
    for (auto& buffer : scratch)
        scratchChannels.push_back (buffer.data());
    meters = std::vector<std::atomic<float>> (inputs.size());
    for (auto& meter : meters)
        meter.store (0.0f);

    // With several "sys" sources the last one becomes the dry signal. With none, drySlot stays -1
    // and bypass plays silence, whatever the identity map below holds.
    drySlot = -1;
    for (size_t i = 0; i < activeSources.size(); ++i)
        if (activeSources[i].kind == "sys")
            drySlot = (int) i;
    if (drySlot >= 0 && slots[(size_t) drySlot].source != nullptr)
        dryChannelMap = dryMapFor (format, slots[(size_t) drySlot].source->speakerCodes(), slots[(size_t) drySlot].numChannels);
    else
    {
        dryChannelMap.resize ((size_t) channels);
        for (int i = 0; i < channels; ++i)
            dryChannelMap[(size_t) i] = i;
    }

    // -1 means no warm-up is in progress; 0 means one has finished and the fade may start.
    warmupLeft = -1;
    rampLength = rampLengthFor (format.sampleRate);
    // Starts at the end that matches enabled, so a freshly prepared graph plays its state at once,
    // without a fade or a warm-up.
    rampPos = enabled.load (std::memory_order_relaxed) ? rampLength : 0;
    prepared = true;
    return true;
}

float Graph::readMeter (int index) noexcept
{
    if (index < 0 || index >= (int) meters.size())
        return 0.0f;
    // Read and reset are one atomic step, so a peak raised between the two can't be lost.
    return meters[(size_t) index].exchange (0.0f);
}

int Graph::bufferChannelFor (int column) const noexcept
{
    const int channel = column < (int) columnToBufferChannel.size() ? columnToBufferChannel[(size_t) column] : column;
    // A layout order that names a channel outside the work buffer falls back to the column's own.
    return channel >= 0 && channel < channelCount() ? channel : column;
}

void Graph::renderBlock (float* const* outputs, int numFrames)
{
    // A cancellation of the device thread (libjack cancels a JACK client's process thread when
    // the client closes) acts once the block is done, as this scope ends: never inside the
    // hosted processor or the noexcept steps below.
    const RezovErizo::Platform::CancellationHeldOff heldOff;
    // Denormal flushing changes the calling thread's floating-point control, so both ways out of
    // this function must restore the saved value.
    const auto savedControl = RezovErizo::Platform::flushDenormalsSavingControl();
    callbackCount.fetch_add (1, std::memory_order_relaxed);

    if (! prepared)
    {
        // Before a preparation (or after a failed one) nothing is read: silence on what we know.
        for (int i = 0; i < channelCount() && numFrames > 0 && outputs != nullptr; ++i)
            if (outputs[i] != nullptr)
                juce::FloatVectorOperations::clear (outputs[i], numFrames);
        RezovErizo::Platform::restoreFloatControl (savedControl);
        return;
    }

    // The loop header does not advance: every path through the body has to add n to offset before
    // it continues.
    for (int offset = 0; offset < numFrames;)
    {
        const int n = std::min (blockSize, numFrames - offset);
        // Sources are read in every state, bypassed or not, so they keep being consumed and
        // metered, and the dry signal is ready for whichever branch follows.
        pullSources (n);
        // Read once per chunk, so that the branches and crossFade agree even if the message thread
        // switches it meanwhile.
        const bool on = enabled.load (std::memory_order_relaxed);

        // Fully dry: the engine is not run at all. Resetting warmupLeft makes a warm-up that was
        // interrupted by a bypass start over from the full latency.
        if (rampPos == 0 && ! on)
        {
            warmupLeft = -1;
            dryCopy (outputs, offset, n);
            offset += n;
            continue;
        }
        if (rampPos == 0 && on)
        {
            if (warmupLeft < 0)
                warmupLeft = loaderLatency.load (std::memory_order_relaxed);
            // Feeds the engine while its delayed output is still kept from the device. With a
            // latency of 1000 and chunks of 256, warmupLeft goes 744, 488, 232, 0, and the fade
            // begins with the fifth chunk. A latency of 0 fades at once.
            if (warmupLeft > 0)
            {
                processChunk (scratchChannels.data(), 0, n);
                warmupLeft = std::max (0, warmupLeft - n);
                dryCopy (outputs, offset, n);
                offset += n;
                continue;
            }
        }
        // Must come before crossFade, which takes the processed signal from outputs and blends
        // over it in place. The engine also keeps running while it fades out; switching back on
        // mid-fade turns the ramp around from where it is, with no new warm-up.
        processChunk (outputs, offset, n);
        if (rampPos == rampLength && on)
            warmupLeft = -1;
        else
            crossFade (outputs, offset, n, on);
        offset += n;
    }

    RezovErizo::Platform::restoreFloatControl (savedControl);
}

void Graph::pullSources (int numFrames) noexcept
{
    for (auto& slot : slots)
    {
        if (slot.source == nullptr || slot.numChannels == 0)
            continue;
        slot.source->read (slot.channels.data(), numFrames);
        for (int j = 0; j < slot.numChannels; ++j)
        {
            const auto range = juce::FloatVectorOperations::findMinAndMax (slot.channels[(size_t) j], numFrames);
            // The larger magnitude of the two extremes: a range of -0.8 to 0.5 gives 0.8.
            const float peak = std::max (std::abs (range.getStart()), std::abs (range.getEnd()));
            auto& meter = meters[(size_t) (slot.firstInput + j)];
            float seen = meter.load (std::memory_order_relaxed);
            // A failed exchange reloads seen, so if readMeter resets the meter to 0 in between,
            // the peak is compared again and stored for the next reading.
            while (peak > seen && ! meter.compare_exchange_weak (seen, peak, std::memory_order_relaxed))
            {
            }
        }
    }
}

void Graph::processChunk (float* const* destinations, int offset, int numFrames) noexcept
{
    const int channels = channelCount();
    // The last argument lets JUCE keep the existing allocation, which prepare made for blockSize
    // frames; a chunk is no longer than that, so the size changes without allocating.
    workBuffer.setSize (std::max (1, channels), numFrames, false, false, true);

    const int numInputs = (int) inputs.size();
    const auto inputValid = [this, numInputs] (std::int32_t r) { return r >= 0 && r < numInputs && inputs[(size_t) r] != nullptr; };
    const RoutingMatrix::Snapshot* in = inputMatrix != nullptr ? &inputMatrix->acquireSnapshot() : nullptr;
    for (int c = 0; c < channels; ++c)
    {
        // The engine's channels are in device layout order while the matrix counts columns, so the
        // mix is written through bufferChannelFor and read back below through the same mapping.
        float* destination = workBuffer.getWritePointer (bufferChannelFor (c));
        if (in == nullptr || c >= in->numColumns)
            juce::FloatVectorOperations::clear (destination, numFrames);
        else
            mixRows (destination, in->columnSources[(size_t) c], inputs.data(), inputValid, numFrames);
    }

    // Without a loader the mixed input passes on unchanged to the output matrix.
    if (loader != nullptr)
        loader->process (workBuffer);

    for (int c = 0; c < std::min ((int) bufferChannelsByColumn.size(), channels); ++c)
        bufferChannelsByColumn[(size_t) c] = workBuffer.getWritePointer (bufferChannelFor (c));

    const int engineChannels = std::min ((int) bufferChannelsByColumn.size(), channels);
    const auto rowValid = [this, engineChannels] (std::int32_t r)
    { return r >= 0 && r < engineChannels && bufferChannelsByColumn[(size_t) r] != nullptr; };
    const RoutingMatrix::Snapshot* out = outputMatrix != nullptr ? &outputMatrix->acquireSnapshot() : nullptr;
    for (int i = 0; i < channels; ++i)
    {
        if (destinations == nullptr || destinations[i] == nullptr)
            continue;
        float* destination = destinations[i] + offset;
        // A missing matrix, or a device channel beyond its columns, gives silence rather than
        // leaving old samples in the device buffer.
        if (out == nullptr || i >= out->numColumns)
            juce::FloatVectorOperations::clear (destination, numFrames);
        else
            mixRows (destination, out->columnSources[(size_t) i], bufferChannelsByColumn.data(), rowValid, numFrames);
    }
}

void Graph::dryCopy (float* const* outputs, int offset, int numFrames) noexcept
{
    if (outputs == nullptr)
        return;
    const SourceSlot* dry = drySlot >= 0 && drySlot < (int) slots.size() ? &slots[(size_t) drySlot] : nullptr;
    for (int i = 0; i < channelCount(); ++i)
    {
        if (outputs[i] == nullptr)
            continue;
        const int k = dry != nullptr && i < (int) dryChannelMap.size() ? dryChannelMap[(size_t) i] : -1;
        if (k >= 0 && k < dry->numChannels && dry->channels[(size_t) k] != nullptr)
            std::memcpy (outputs[i] + offset, dry->channels[(size_t) k], sizeof (float) * (size_t) numFrames);
        else
            juce::FloatVectorOperations::clear (outputs[i] + offset, numFrames);
    }
}

void Graph::crossFade (float* const* outputs, int offset, int numFrames, bool on) noexcept
{
    const int direction = on ? 1 : -1;
    const int target = on ? rampLength : 0;
    const float length = (float) rampLength;
    const SourceSlot* dry = drySlot >= 0 && drySlot < (int) slots.size() ? &slots[(size_t) drySlot] : nullptr;
    for (int i = 0; outputs != nullptr && i < channelCount(); ++i)
    {
        if (outputs[i] == nullptr)
            continue;
        const int k = dry != nullptr && i < (int) dryChannelMap.size() ? dryChannelMap[(size_t) i] : -1;
        const float* dryChannel = k >= 0 && k < dry->numChannels ? dry->channels[(size_t) k] : nullptr;
        float* out = outputs[i] + offset;
        // Each channel replays the ramp from the same rampPos, so all channels fade in step; the
        // shared position moves only after the loop.
        int m = rampPos;
        for (int s = 0; s < numFrames; ++s)
        {
            // Steps before use: fading in from 0 with a length of 240, a 128-frame chunk uses
            // weights 1/240 to 128/240, and the next chunk goes on from 129/240.
            m = std::clamp (m + direction, 0, rampLength);
            const float x = dryChannel != nullptr ? dryChannel[s] : 0.0f;
            const float y = out[s];
            // At the target the sample is taken as it is, so the rest of the chunk after the end
            // of the ramp is free of rounding from the blend.
            if (m == target)
                out[s] = on ? y : x;
            else
                out[s] = (y - x) * ((float) m / length) + x;
        }
    }
    // Advances even when outputs is null. Continuing the example, 128 + 128 is clamped to 240,
    // which ends the fade.
    rampPos = std::clamp (rampPos + direction * numFrames, 0, rampLength);
    if (rampPos == rampLength)
        warmupLeft = -1;
}
} // namespace velko::vasq
