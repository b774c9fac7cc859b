/*
 * Opens an audio device through JUCE and passes its output blocks to a callback, while
 * HardwareInputSource reads the input of the same block. open must succeed before start: it
 * settles the device, rate, period and channels and records what the device really took. During a
 * block the sink holds the device's input pointers and a read offset, which the input source uses
 * from inside renderBlock. stop releases the device, so playing again takes a new open.
 */
#include "desktop/audio/device_sink.h"

#include "platform/audio/device_type_factory.h"

#include <algorithm>
#include <cstring>

namespace velko::vasq
{
namespace
{
// Limits both directions: a device with more channels is opened with its first 128.
constexpr int maxChannels = 128;

/** JUCE's device types for this machine; on a simulated machine (a test's or a simulated
    room's world is installed) only the simulated world's type, so no real device is touched. */
class HostDeviceManager : public juce::AudioDeviceManager
{
public:
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override
    {
        if (RezovErizo::Platform::Audio::installedSimulatedWorld() == nullptr)
        {
            juce::AudioDeviceManager::createAudioDeviceTypes (types);
            return;
        }
        // The array takes ownership of the type. If none can be made the list stays empty, and
        // open then reports the device type as not available.
        if (auto simulated = RezovErizo::Platform::Audio::makePreferredDeviceType())
            types.add (simulated.release());
    }
};

juce::BigInteger firstChannels (int count)
{
    juce::BigInteger bits;
    if (count > 0)
        bits.setRange (0, count, true);
    return bits;
}
} // namespace

// Successive reads in one device callback walk through its block: two reads of 128 frames take
// frames 0 to 127, then 128 to 255. Together they must stay within the block. The channels array
// needs activeInputChannels entries; null ones are skipped. Channels the device did not deliver
// are filled with silence, and with no inputs at all the result is 0 although the buffers are
// cleared.
int HardwareInputSource::read (float* const* channels, int numFrames)
{
    if (numFrames <= 0)
        return 0;
    const int inputs = owner.callbackNumInputs;
    for (int i = 0; i < owner.activeInputChannels; ++i)
    {
        if (channels[i] == nullptr)
            continue;
        const float* source = i < inputs && owner.callbackInputs != nullptr ? owner.callbackInputs[i] : nullptr;
        if (source != nullptr)
            std::memcpy (channels[i], source + owner.inputReadOffset, sizeof (float) * (size_t) numFrames);
        else
            std::memset (channels[i], 0, sizeof (float) * (size_t) numFrames);
    }
    owner.inputReadOffset += numFrames;
    return inputs >= 1 ? numFrames : 0;
}

int HardwareInputSource::numChannels() const { return owner.activeInputChannels; }
juce::String HardwareInputSource::label() const { return owner.inputDeviceName; }

// Reports the full count even with no channels to clear, so a caller does not take silence for a
// source that has run out.
int SilentSource::read (float* const* channels, int numFrames)
{
    if (channelCount <= 0 || numFrames <= 0)
        return numFrames;
    for (int i = 0; i < channelCount; ++i)
        if (channels[i] != nullptr)
            std::memset (channels[i], 0, sizeof (float) * (size_t) numFrames);
    return numFrames;
}

JuceDeviceSink::JuceDeviceSink (juce::String type, juce::String output, juce::String input, bool useDefault)
    : typeName (std::move (type)), outputDeviceName (std::move (output)), inputDeviceName (std::move (input)),
      useDefaultOutput (useDefault)
{
}

JuceDeviceSink::~JuceDeviceSink() { stop(); }

// The device is stopped first, so that no block is running when the callback is cleared, and
// destroyed before the manager that owns its type. With no device open this does no harm, so the
// destructor may follow an earlier stop.
void JuceDeviceSink::closeDevice()
{
    if (device != nullptr)
    {
        device->stop();
        device->close();
        device.reset();
    }
    callback.store (nullptr);
    playing = false;
    deviceManager.reset();
}

// Leaves the device names alone: a default output that open resolved, or an input it dropped,
// stays so for the next open.
void JuceDeviceSink::reset()
{
    closeDevice();
    lastErrorText.clear();
    inputProblem.clear();
    deviceOutputChannels = deviceInputChannels = activeInputChannels = 0;
    availableBufferSizes.clear();
    defaultBufferSizeValue = 0;
    outputChannelNames.clear();
    openedFormat = {};
    failed.store (false);
}

// Takes an exact match, else the nearest size, and the larger of two equally near: a request of
// 384 with 256 and 512 on offer gives 512, a request of 300 gives 256. Without a request or a
// usable size the default is returned.
int JuceDeviceSink::choosePeriod (int requested, const std::vector<int>& offered, int defaultSize)
{
    if (requested <= 0)
        return defaultSize;
    int best = 0;
    for (const int size : offered)
    {
        if (size <= 0)
            continue;
        if (size == requested)
            return size;
        const int distance = std::abs (size - requested), bestDistance = std::abs (best - requested);
        if (best == 0 || distance < bestDistance || (distance == bestDistance && size > best))
            best = size;
    }
    return best > 0 ? best : defaultSize;
}

// A problem with the output fails the open and sets lastErrorText; a problem with the input is
// usually noted in inputProblem and the output opens alone.
bool JuceDeviceSink::open (const Format& requested)
{
    reset();
    deviceManager = std::make_unique<HostDeviceManager>();
    juce::AudioIODeviceType* type = nullptr;
    for (auto* candidate : deviceManager->getAvailableDeviceTypes())
        if (candidate->getTypeName() == typeName)
            type = candidate; // the last one of that name
    if (type == nullptr)
    {
        lastErrorText = "Device type not available: " + typeName;
        return false;
    }

    // JUCE needs a scan before a type can list its device names or create a device.
    type->scanForDevices();
    if (outputDeviceName.isEmpty())
    {
        if (! useDefaultOutput)
        {
            lastErrorText = "No output device chosen";
            return false;
        }
        const auto names = type->getDeviceNames (false);
        const int index = type->getDefaultDeviceIndex (false);
        if (index >= 0 && index < names.size())
            outputDeviceName = names[index];
    }
    if (! type->getDeviceNames (false).contains (outputDeviceName))
    {
        lastErrorText = "No such output device: " + outputDeviceName;
        return false;
    }
    if (inputDeviceName.isNotEmpty() && ! type->getDeviceNames (true).contains (inputDeviceName))
    {
        inputProblem = "No such input device: " + inputDeviceName;
        inputDeviceName.clear();
    }

    device.reset (type->createDevice (outputDeviceName, inputDeviceName));
    if (device == nullptr)
    {
        lastErrorText = "Could not create device " + outputDeviceName;
        return false;
    }

    const auto outputNames = device->getOutputChannelNames();
    const auto inputNames = device->getInputChannelNames();
    deviceOutputChannels = outputNames.size();
    if (inputDeviceName.isNotEmpty() && inputNames.isEmpty())
    {
        inputProblem = "\"" + inputDeviceName + "\" has no inputs";
        inputDeviceName.clear();
    }
    const auto outputs = firstChannels (std::min (deviceOutputChannels, maxChannels));
    juce::BigInteger inputs;
    if (inputDeviceName.isNotEmpty())
    {
        deviceInputChannels = inputNames.size();
        inputs = firstChannels (std::min (deviceInputChannels, maxChannels));
    }

    const auto rates = device->getAvailableSampleRates();
    // A rate the device does not list is passed as 0, which asks for none in particular; the rate
    // in use is read back below.
    const double rate = requested.sampleRate > 0.0 && rates.contains (requested.sampleRate) ? requested.sampleRate : 0.0;
    std::vector<int> sizes;
    for (const int size : device->getAvailableBufferSizes())
        sizes.push_back (size);
    const int period = choosePeriod (requested.periodFrames, sizes, device->getDefaultBufferSize());

    auto error = device->open (inputs, outputs, rate, period);
    // Tries once more with the output alone, closing the half-opened device first. For ASIO the
    // first error stands.
    if (error.isNotEmpty() && ! inputs.isZero() && typeName != "ASIO")
    {
        inputProblem = "the input did not open: " + error;
        inputDeviceName.clear();
        deviceInputChannels = 0;
        device->close();
        error = device->open ({}, outputs, rate, period);
    }
    if (error.isNotEmpty())
    {
        lastErrorText = error;
        device.reset();
        return false;
    }

    // The device may settle on other values than were asked for, so its own are recorded;
    // audioDeviceAboutToStart later compares against them.
    openedFormat.sampleRate = device->getCurrentSampleRate();
    openedFormat.periodFrames = device->getCurrentBufferSizeSamples();
    for (const int size : device->getAvailableBufferSizes())
        if (size > 0)
            availableBufferSizes.push_back (size);
    std::sort (availableBufferSizes.begin(), availableBufferSizes.end());
    availableBufferSizes.erase (std::unique (availableBufferSizes.begin(), availableBufferSizes.end()),
                                availableBufferSizes.end());
    defaultBufferSizeValue = std::max (0, device->getDefaultBufferSize());
    openedFormat.channels = std::clamp (device->getActiveOutputChannels().countNumberOfSetBits(), 0, maxChannels);
    openedFormat.speakerMask = 0;
    activeInputChannels = std::clamp (device->getActiveInputChannels().countNumberOfSetBits(), 0, maxChannels);
    outputChannelNames = outputNames;
    // Trimmed from the end so that there is one name per opened channel at most.
    while (outputChannelNames.size() > openedFormat.channels)
        outputChannelNames.remove (outputChannelNames.size() - 1);
    return true;
}

// The callback is stored before the device starts, as the first block may arrive at once. Only the
// pointer is held, so the callback must live until the sink is stopped.
bool JuceDeviceSink::start (Callback* newCallback)
{
    if (device == nullptr)
        return false;
    callback.store (newCallback);
    device->start (this);
    playing = device->isPlaying();
    if (playing)
        return true;
    lastErrorText = device->getLastError().isNotEmpty() ? device->getLastError() : juce::String ("device did not start");
    return false;
}

void JuceDeviceSink::stop() { closeDevice(); }

// JUCE gives -1 where a device does not count xruns; that becomes 0.
int JuceDeviceSink::xrunCount() const
{
    return device != nullptr ? std::max (0, device->getXRunCount()) : 0;
}

// The failed flag stays set until the next reset. A sink that never started is not reported as
// failed merely because its device is idle.
bool JuceDeviceSink::hasFailed() const
{
    // A device that vanished stops calling back without an error: it is no longer playing.
    return failed.load() || (playing && device != nullptr && ! device->isPlaying());
}

// If the device offers fewer outputs than were opened, the graph is not called and the block is
// silent. Extra outputs are cleared: with 2 channels opened and 4 delivered, the graph fills 0 and
// 1 and the loop clears 2 and 3.
void JuceDeviceSink::audioDeviceIOCallbackWithContext (const float* const* inputs, int numInputs,
                                                       float* const* outputs, int numOutputs, int numSamples,
                                                       const juce::AudioIODeviceCallbackContext&)
{
    callbackInputs = inputs;
    callbackNumInputs = numInputs;
    inputReadOffset = 0;
    auto* graph = callback.load();
    int firstSilent = 0;
    if (graph != nullptr && numOutputs >= openedFormat.channels)
    {
        graph->renderBlock (outputs, numSamples);
        firstSilent = openedFormat.channels;
    }
    for (int i = firstSilent; i < numOutputs && numSamples > 0; ++i)
        if (outputs[i] != nullptr)
            std::memset (outputs[i], 0, sizeof (float) * (size_t) numSamples);
    // The device's buffers are only valid during this call, so the pointers are dropped before it
    // returns.
    callbackInputs = nullptr;
    callbackNumInputs = 0;
}

// A device that comes back with another rate or period no longer fits openedFormat, so the sink is
// marked failed and has to be opened again.
void JuceDeviceSink::audioDeviceAboutToStart (juce::AudioIODevice* started)
{
    if (started->getCurrentSampleRate() != openedFormat.sampleRate
        || started->getCurrentBufferSizeSamples() != openedFormat.periodFrames)
        failed.store (true);
}

void JuceDeviceSink::audioDeviceError (const juce::String&) { failed.store (true); }
} // namespace velko::vasq
