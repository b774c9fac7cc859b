/*
 * Presents one or two simulated devices as a single JUCE device. open weighs the devices' faults,
 * then starts streams in the shared world, and their blocks arrive in runBlock, which picks the
 * active channels, runs the callback and publishes time stamps for timingSnapshot. With two
 * devices the input stream merely fills a buffer that the output's blocks read. start and stop
 * attach and detach the callback; the streams themselves run from open to close.
 */
#include "platform/audio/simulated/simulated_audio_device.h"

#include <stdexcept>

namespace RezovErizo::Platform::Audio
{
namespace
{
// The measurable rates, and 32000 Hz, which interfaces list and the wizard cannot measure at.
constexpr double standardRates[] = { 32000, 44100, 48000, 88200, 96000, 176400, 192000 };
constexpr int blockSizes[] = { 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192 };

// Both ends count as offered, so a range of 44100 to 44100 offers exactly that rate.
bool rateOffered (const SimulatedDeviceDescription& description, double rate)
{
    return std::any_of (description.rateRanges.begin(), description.rateRanges.end(),
                        [rate] (const auto& r) { return rate >= r.first && rate <= r.second; });
}

juce::StringArray channelNames (const char* prefix, int count)
{
    juce::StringArray names;
    for (int i = 0; i < count; ++i)
        names.add (juce::String (prefix) + " " + juce::String (i + 1));
    return names;
}
} // namespace

SimulatedAudioDevice::SimulatedAudioDevice (std::shared_ptr<SimulatedWorld> worldIn, const juce::String& typeName,
                                            const juce::String& outputName, const juce::String& outputUidIn,
                                            const juce::String& inputName, const juce::String& inputUidIn)
    : juce::AudioIODevice (outputName.isNotEmpty() ? outputName : inputName, typeName), world (std::move (worldIn)),
      outputUid (outputUidIn), inputUid (inputUidIn)
{
}

// The alive flag is cleared first, so a restart still waiting in the message queue does nothing
// when it runs. The posted function shares ownership of the flag, which therefore outlives the
// device.
SimulatedAudioDevice::~SimulatedAudioDevice()
{
    *alive = false;
    close();
}

SimulatedOpenFaults SimulatedAudioDevice::openFaults() const
{
    const auto output = descriptionOf (outputUid), input = descriptionOf (inputUid);
    // Takes the place of an absent side, whose default values then enter the merge.
    const SimulatedOpenFaults none;
    const auto& out = output ? output->openFaults : none;
    const auto& in = input ? input->openFaults : none;
    SimulatedOpenFaults faults;
    faults.refusal = out.refusal.empty() ? in.refusal : out.refusal;
    faults.lastError = out.lastError.empty() ? in.lastError : out.lastError;
    faults.openThrows = out.openThrows || in.openThrows;
    faults.createThrows = out.createThrows || in.createThrows;
    // The larger request wins: 0 on one side and 1024 on the other give 1024.
    faults.openedBlockSize = std::max (out.openedBlockSize, in.openedBlockSize);
    faults.openedRate = out.openedRate > 0 ? out.openedRate : in.openedRate;
    faults.staysClosed = out.staysClosed || in.staysClosed;
    faults.neverPlays = out.neverPlays || in.neverPlays;
    faults.nullChannels = out.nullChannels || in.nullChannels;
    // Unlike the flags above, this one is combined with and: a single device without host times
    // takes them from the pair.
    faults.hostTimes = out.hostTimes && in.hostTimes;
    return faults;
}

// An empty UID marks an unused side. The world is asked on each call and nothing is kept, so
// names, rates and latencies follow the device's present description.
std::optional<SimulatedDeviceDescription> SimulatedAudioDevice::descriptionOf (const juce::String& uid) const
{
    if (uid.isEmpty())
        return std::nullopt;
    return world->device (world->idOf (uid.toStdString()));
}

juce::StringArray SimulatedAudioDevice::getOutputChannelNames()
{
    const auto description = descriptionOf (outputUid);
    return channelNames ("Output", description ? description->outputChannels : 0);
}

juce::StringArray SimulatedAudioDevice::getInputChannelNames()
{
    const auto description = descriptionOf (inputUid);
    return channelNames ("Input", description ? description->inputChannels : 0);
}

juce::Array<double> SimulatedAudioDevice::getAvailableSampleRates()
{
    const auto output = descriptionOf (outputUid), input = descriptionOf (inputUid);
    juce::Array<double> rates;
    // An absent side sets no limit, but with both absent the list stays empty. An output of 44100
    // to 96000 with an input of just 48000 leaves 48000.
    for (const auto r : standardRates)
        if ((! output || rateOffered (*output, r)) && (! input || rateOffered (*input, r)) && (output || input))
            rates.add (r);
    return rates;
}

juce::Array<int> SimulatedAudioDevice::getAvailableBufferSizes()
{
    const auto output = descriptionOf (outputUid), input = descriptionOf (inputUid);
    juce::Array<int> sizes;
    for (const auto size : blockSizes)
    {
        // Both ends of the range are included: 100 to 1000 leaves 128, 256 and 512.
        const auto within = [size] (const std::optional<SimulatedDeviceDescription>& description)
        { return ! description || (size >= description->bufferSizeRange.first && size <= description->bufferSizeRange.second); };
        if ((output || input) && within (output) && within (input))
            sizes.add (size);
    }
    return sizes;
}

int SimulatedAudioDevice::getDefaultBufferSize()
{
    const auto sizes = getAvailableBufferSizes();
    // Without 512 the smallest offered size is taken, as blockSizes ascends: a range of 1024 to
    // 4096 gives 1024. An empty list still gives 512.
    return sizes.contains (512) ? 512 : sizes.isEmpty() ? 512 : sizes.getFirst();
}

juce::String SimulatedAudioDevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                                         double sampleRate, int bufferSizeSamples)
{
    // Ends any earlier stream first, because the fields set below are read by the audio thread.
    close();
    const auto output = descriptionOf (outputUid), input = descriptionOf (inputUid);
    const auto faults = openFaults();
    if (faults.openThrows)
        throw std::runtime_error ("simulated open failure");
    lastError = {};
    // The first reason that applies is the one reported.
    if (! output && ! input)
        lastError = "No such device";
    else if (output && input && outputUid != inputUid && getAvailableSampleRates().isEmpty())
        lastError = "The input and output devices don't share a common sample rate!";
    else if (! faults.refusal.empty())
        lastError = juce::String::fromUTF8 (faults.refusal.c_str());
    // The output comes first. Once it is marked as held, lastError is no longer empty and the
    // input's holder is left unset.
    for (const auto& [description, uid] : { std::pair { output, outputUid }, std::pair { input, inputUid } })
        if (description && description->openFaults.holderOnOpen >= 0 && lastError.isEmpty())
        {
            world->setHogOwner (uid.toStdString(), description->openFaults.holderOnOpen);
            lastError = "The device is held by another process";
        }
    if (lastError.isNotEmpty())
        return lastError;

    // At least one description exists here, since the lack of both has already returned an error.
    rate = sampleRate > 0 ? sampleRate : (output ? output->nominalRate : input->nominalRate);
    blockSize = bufferSizeSamples > 0 ? bufferSizeSamples : getDefaultBufferSize();
    activeInputs = inputChannels;
    // Drops channels the device doesn't have: with 2 inputs and bits 0 to 3 requested, clearing
    // starts at bit 2 and leaves 0 and 1. With no bit set getHighestBit gives -1, so the count is
    // 0.
    activeInputs.setRange (input ? input->inputChannels : 0, std::max (activeInputs.getHighestBit() + 1, 0), false);
    activeOutputs = outputChannels;
    activeOutputs.setRange (output ? output->outputChannels : 0, std::max (activeOutputs.getHighestBit() + 1, 0), false);
    // Sized now so that the audio thread needn't allocate; runBlock treats these sizes as its
    // limits.
    inputPointers.assign (std::size_t (activeInputs.countNumberOfSetBits()), nullptr);
    outputPointers.assign (std::size_t (activeOutputs.countNumberOfSetBits()), nullptr);
    // A stream may run at a block size of the device's choosing: room for that too.
    inputBlock.setSize (std::max (input ? input->inputChannels : 0, 1), std::max ({ blockSize, faults.openedBlockSize, 1 }));
    // With two devices an output block may come before the first input block, and then reads
    // silence.
    inputBlock.clear();
    nullChannels = faults.nullChannels;
    hostTimes = faults.hostTimes;
    inputLatencyFrames = input ? input->inputLatency : 0;
    outputLatencyFrames = output ? output->outputLatency : 0;
    cycleStamps.clear();
    neverPlays = faults.neverPlays;

    // Posted to the message thread, where the device is also closed, so the alive test and the
    // restart can't overlap with its end.
    const auto restarted = [this, alive = alive]
    {
        juce::MessageManager::callAsync ([this, alive] {
            if (*alive)
                restartCallback();
        });
    };

    const auto run = [this] (const float* const* in, int inCount, float* const* out, int outCount, int frames,
                             const SimulatedBlockContext& context)
    { runBlock (in, inCount, out, outCount, frames, context); };
    if (output && input && outputUid != inputUid)
    {
        // The input stream just stores its blocks and is given no restart handler; the output's
        // stream carries both the callback and the handler. Its -1 tells runBlock to read the
        // stored block.
        lastError = world->start (inputUid.toStdString(), rate, blockSize,
                                  [this] (const float* const* in, int inCount, float* const*, int, int frames,
                                          const SimulatedBlockContext&) { keepInputBlock (in, inCount, frames); });
        if (lastError.isEmpty())
            lastError = world->start (outputUid.toStdString(), rate, blockSize,
                                      [run] (const float* const*, int, float* const* out, int outCount, int frames,
                                             const SimulatedBlockContext& context)
                                      { run (nullptr, -1, out, outCount, frames, context); },
                                      restarted);
    }
    else
        lastError = world->start ((output ? outputUid : inputUid).toStdString(), rate, blockSize, run, restarted);

    // Also undoes half a start, when the input runs but the output failed. With staysClosed alone
    // the returned text is empty, as on success, yet opened stays false.
    if (lastError.isNotEmpty() || faults.staysClosed)
    {
        world->stop (inputUid.toStdString());
        world->stop (outputUid.toStdString());
        return lastError;
    }
    // The stream may run at another rate or block size than requested, so the getters and the time
    // stamps use what the world reports.
    if (const auto format = world->streamFormat ((output ? outputUid : inputUid).toStdString()))
    {
        rate = format->rate;
        blockSize = format->blockSize;
    }
    // A fault text set here can be read through getLastError although open itself reports success.
    lastError = juce::String::fromUTF8 (faults.lastError.c_str());
    opened = true;
    return {};
}

void SimulatedAudioDevice::restartCallback()
{
    juce::AudioIODeviceCallback* restarting = nullptr;
    {
        const juce::ScopedLock lock (callbackLock);
        // While the callback is taken out, runBlock finds null and skips its blocks, so the
        // callback can stop and prepare again without a block in between.
        std::swap (restarting, callback);
    }
    if (restarting == nullptr)
        return;
    restarting->audioDeviceStopped();
    restarting->audioDeviceAboutToStart (this);
    const juce::ScopedLock lock (callbackLock);
    callback = restarting;
}

void SimulatedAudioDevice::close()
{
    // Comes before the opened test and before the streams end, so an attached callback is told of
    // the stop.
    stop();
    if (! opened)
        return;
    world->stop (inputUid.toStdString());
    world->stop (outputUid.toStdString());
    opened = false;
}

void SimulatedAudioDevice::start (juce::AudioIODeviceCallback* newCallback)
{
    // With neverPlays the request is dropped silently, and isPlaying goes on returning false.
    if (! opened || newCallback == nullptr || neverPlays)
        return;
    // The callback prepares before it is stored, so no block reaches it too early.
    newCallback->audioDeviceAboutToStart (this);
    const juce::ScopedLock lock (callbackLock);
    callback = newCallback;
}

void SimulatedAudioDevice::stop()
{
    juce::AudioIODeviceCallback* previous = nullptr;
    {
        const juce::ScopedLock lock (callbackLock);
        // runBlock holds the same lock during the callback, so this waits for a block in progress
        // and audioDeviceStopped can't overlap it. A second stop finds null and tells nobody.
        std::swap (previous, callback);
    }
    if (previous != nullptr)
        previous->audioDeviceStopped();
}

bool SimulatedAudioDevice::isPlaying()
{
    const juce::ScopedLock lock (callbackLock);
    // With two devices the output's stream decides, as it is the one that runs the callback.
    return callback != nullptr && opened
           && world->isRunning ((outputUid.isNotEmpty() ? outputUid : inputUid).toStdString());
}

int SimulatedAudioDevice::getOutputLatencyInSamples()
{
    const auto description = descriptionOf (outputUid);
    return description ? description->outputLatency : 0;
}

int SimulatedAudioDevice::getInputLatencyInSamples()
{
    const auto description = descriptionOf (inputUid);
    return description ? description->inputLatency : 0;
}

int SimulatedAudioDevice::getXRunCount() const noexcept
{
    return world->xrunCount ((outputUid.isNotEmpty() ? outputUid : inputUid).toStdString());
}

void SimulatedAudioDevice::keepInputBlock (const float* const* inputs, int inputCount, int frames)
{
    // Frames beyond the buffer are cut: a block of 1024 into a buffer of 512 keeps its first 512.
    const auto n = std::min (frames, inputBlock.getNumSamples());
    for (int c = 0; c < std::min (inputCount, inputBlock.getNumChannels()); ++c)
        inputBlock.copyFrom (c, 0, inputs[c], n);
}

void SimulatedAudioDevice::runBlock (const float* const* inputs, int inputCount, float* const* outputs,
                                     int outputCount, int frames, const SimulatedBlockContext& context)
{
    // inputCount -1: the input is the other device's latest block.
    const auto* const* source = inputCount < 0 ? inputBlock.getArrayOfReadPointers() : inputs;
    const auto sourceCount = inputCount < 0 ? inputBlock.getNumChannels() : inputCount;
    std::size_t in = 0, out = 0;
    // Active channels are packed without gaps: with 1 and 3 active, source[1] goes to slot 0 and
    // source[3] to slot 1. With nullChannels the slots are null but still counted.
    for (int c = 0; c < sourceCount && in < inputPointers.size(); ++c)
        if (activeInputs[c])
            inputPointers[in++] = nullChannels ? nullptr : source[c];
    for (int c = 0; c < outputCount && out < outputPointers.size(); ++c)
        if (activeOutputs[c])
            outputPointers[out++] = nullChannels ? nullptr : outputs[c];

    // Held through the callback and the publishing below, which is what lets stop wait for the
    // block to end.
    const juce::ScopedLock lock (callbackLock);
    if (callback == nullptr)
        return;
    const auto hostTime = context.hostTimeNs;
    juce::AudioIODeviceCallbackContext juceContext;
    // Points at the local copy, so the address is good only during the call below.
    juceContext.hostTimeNs = hostTimes ? &hostTime : nullptr;
    callback->audioDeviceIOCallbackWithContext (inputPointers.data(), int (in), outputPointers.data(), int (out),
                                                frames, juceContext);
    // The rate is a divisor, hence the test. At 48000 Hz, with 480 frames and latencies of 48 in
    // and 480 out, the input time is 1 ms before the host time and the output time 20 ms after it.
    if (hostTimes && rate > 0.0)
    {
        const auto position = double (context.streamPosition);
        cycleStamps.publish ({ double (hostTime) - inputLatencyFrames / rate * 1e9, position,
                               double (hostTime) + (frames + outputLatencyFrames) / rate * 1e9, position });
    }
}

DeviceTimingSnapshot SimulatedAudioDevice::timingSnapshot()
{
    DeviceTimingSnapshot snapshot;
    TimingStampPublisher::Values values {};
    // Without a stamp to read, the snapshot goes back with its default values.
    if (! cycleStamps.read (values))
        return snapshot;
    snapshot.present = true;
    snapshot.kind = DeviceTimingSnapshot::hostTimeKind;
    snapshot.overflowCount = getXRunCount();
    snapshot.inputHostTimeNs = values[0];
    snapshot.inputSampleTime = values[1];
    snapshot.outputHostTimeNs = values[2];
    snapshot.outputSampleTime = values[3];
    // A block at host time 0 with an input latency of 48 frames has a negative input time: its
    // snapshot is present but not valid.
    snapshot.valid = snapshot.inputHostTimeNs > 0.0 && snapshot.outputHostTimeNs > 0.0;
    return snapshot;
}
} // namespace RezovErizo::Platform::Audio
