/*
 * Reads the properties of audio devices, streams, taps and processes through the platform's
 * property service, and writes two device settings, the nominal rate and the buffer size. Most
 * reads go through readBytes, which turns a failure into an empty vector, and readValue, which
 * adds an exact size check and leaves its output alone on failure, so a caller's preset value is
 * its fallback. No result is kept between calls, so two calls can see the machine in different
 * states. Changing a rate by UID is the longest path: find the device, check its ranges, write,
 * then poll until the device reports the rate.
 */
#include "desktop/audio/core_audio_helpers.h"

#include "platform/audio/channel_layout_tags.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace velko::vasq::mac
{
namespace Audio = RezovErizo::Platform::Audio;

namespace
{
// Asks for the size first, then for the data. An absent service, a failed call, a size of 0 and a
// size above 1 MiB all give an empty vector, so callers cannot tell an empty property from a
// failed read.
std::vector<std::uint8_t> readBytes (AudioObjectId object, const Audio::PropertyAddress& address,
                                     const juce::String& qualifier = {})
{
    const auto service = Audio::audioPropertyService();
    if (service == nullptr)
        return {};
    const auto* q = qualifier.toRawUTF8();
    const auto qSize = (std::uint32_t) qualifier.getNumBytesAsUTF8();
    std::uint32_t size = 0;
    if (service->getPropertyDataSize (object, address, qSize, qSize > 0 ? q : nullptr, size) != Audio::Status::ok
        || size == 0 || size > (1u << 20))
        return {};
    std::vector<std::uint8_t> bytes (size);
    if (service->getPropertyData (object, address, qSize, qSize > 0 ? q : nullptr, size, bytes.data()) != Audio::Status::ok)
        return {};
    // The second call takes the size by reference and the property may have shrunk since the
    // first, so only the bytes reported now are kept.
    bytes.resize (std::min<std::size_t> (size, bytes.size()));
    return bytes;
}

// Demands exactly sizeof (T) bytes, so a short or long answer never fills the value partly; out is
// written only when the result is true.
template <typename T>
bool readValue (AudioObjectId object, const Audio::PropertyAddress& address, T& out)
{
    const auto bytes = readBytes (object, address);
    if (bytes.size() != sizeof (T))
        return false;
    std::memcpy (&out, bytes.data(), sizeof (T));
    return true;
}
} // namespace

bool isPrivateAggregate (const juce::String& uid) { return uid.startsWith (aggregateUidPrefix); }

// Bytes left over after the last whole id are dropped. The copy is skipped for an empty list,
// whose data pointer may be null.
std::vector<AudioObjectId> propertyIdList (AudioObjectId object, Selector selector, Scope scope)
{
    const auto bytes = readBytes (object, { selector, scope });
    std::vector<AudioObjectId> ids (bytes.size() / sizeof (AudioObjectId));
    if (! ids.empty())
        std::memcpy (ids.data(), bytes.data(), ids.size() * sizeof (AudioObjectId));
    return ids;
}

juce::String stringProperty (AudioObjectId object, Selector selector)
{
    const auto bytes = readBytes (object, { selector });
    return juce::String::fromUTF8 ((const char*) bytes.data(), (int) bytes.size());
}

AudioObjectId objectProperty (AudioObjectId object, Selector selector)
{
    AudioObjectId id = Audio::noObject;
    return readValue (object, { selector }, id) ? id : Audio::noObject;
}

// A stream can have a latency of 0, so failure needs its own answer, -1. The cap of 16777216
// frames keeps the conversion to int from turning negative.
int latencyFrames (AudioObjectId stream)
{
    std::uint32_t frames = 0;
    return readValue (stream, { Selector::latency }, frames) ? (int) std::min<std::uint32_t> (frames, 1u << 24) : -1;
}

// Reads the UID of one device after another until one matches. An empty UID is turned away first,
// because a device whose UID cannot be read also yields empty text and would match it.
AudioObjectId deviceIdForUid (const juce::String& uid)
{
    if (uid.isEmpty())
        return Audio::noObject;
    for (const auto id : allDevices())
        if (stringProperty (id, Selector::deviceUid) == uid)
            return id;
    return Audio::noObject;
}

std::vector<AudioObjectId> allDevices() { return propertyIdList (Audio::systemObject, Selector::devices); }
AudioObjectId defaultOutputDevice() { return objectProperty (Audio::systemObject, Selector::defaultOutputDevice); }
AudioObjectId defaultInputDevice() { return objectProperty (Audio::systemObject, Selector::defaultInputDevice); }

// Takes the bytes as a run of 32-bit channel counts: counts of 2 and 6 give 8. The sum is kept in
// 64 bits so that large counts cannot wrap, then capped at 65536 before it becomes an int.
int channelCount (AudioObjectId device, Scope scope)
{
    const auto bytes = readBytes (device, { Selector::streamConfiguration, scope });
    std::int64_t total = 0;
    for (std::size_t at = 0; at + sizeof (std::uint32_t) <= bytes.size(); at += sizeof (std::uint32_t))
    {
        std::uint32_t channels = 0;
        std::memcpy (&channels, bytes.data() + at, sizeof channels);
        total += channels;
    }
    return (int) std::min<std::int64_t> (total, 1 << 16);
}

double nominalRate (AudioObjectId device)
{
    double rate = 0.0;
    return readValue (device, { Selector::nominalSampleRate }, rate) && std::isfinite (rate) ? rate : 0.0;
}

// A stream whose properties cannot be read still gets its entry, so the result matches the
// device's id list in length and order.
std::vector<StreamInfo> streamList (AudioObjectId device, Scope scope)
{
    std::vector<StreamInfo> streams;
    for (const auto id : propertyIdList (device, Selector::streams, scope))
    {
        StreamInfo info;
        info.streamId = id;
        Audio::StreamDescription format;
        if (readValue (id, { Selector::streamVirtualFormat }, format))
            info.channels = format.channelsPerFrame;
        readValue (id, { Selector::streamTerminalType }, info.terminalType);
        readValue (id, { Selector::streamStartingChannel }, info.startingChannel);
        streams.push_back (info);
    }
    return streams;
}

// Stops at the first stream of another format and names it; streams whose format cannot be read
// are passed over.
juce::String checkFloatStreams (AudioObjectId device, Scope scope)
{
    for (const auto id : propertyIdList (device, Selector::streams, scope))
    {
        Audio::StreamDescription format;
        if (! readValue (id, { Selector::streamVirtualFormat }, format))
            continue;
        if (format.formatId != Audio::SampleFormat::linearPcm || (format.formatFlags & Audio::SampleFormat::isFloat) == 0
            || format.bitsPerChannel != 32)
            return "The aggregate device's streams are not 32-bit float (format " + statusText ((std::int32_t) format.formatId)
                 + ", " + juce::String (format.bitsPerChannel) + " bits).";
    }
    return {};
}

void tapFormat (AudioObjectId tap, double& rate, int& channels)
{
    Audio::StreamDescription format;
    if (! readValue (tap, { Selector::tapFormat }, format))
        return;
    rate = format.sampleRate;
    channels = (int) format.channelsPerFrame;
}

// The pid travels as the qualifier of the read, in binary. readBytes takes only text qualifiers,
// hence the direct call to the service.
AudioObjectId processObjectForPid (std::int32_t pid)
{
    const auto service = Audio::audioPropertyService();
    AudioObjectId object = Audio::noObject;
    std::uint32_t size = sizeof object;
    if (service == nullptr
        || service->getPropertyData (Audio::systemObject, { Selector::translatePidToProcessObject }, sizeof pid, &pid, size, &object)
               != Audio::Status::ok
        || size != sizeof object)
        return Audio::noObject;
    return object;
}

// Unlike nominalRate, keeps the reason for a failure: no service, the service's own status, or
// badSize for an answer of the wrong length or a rate that is not finite.
RateReading readNominalRate (AudioObjectId device)
{
    const auto service = Audio::audioPropertyService();
    if (service == nullptr)
        return { Audio::Status::unavailable, 0.0 };
    double rate = 0.0;
    std::uint32_t size = sizeof rate;
    const auto status = service->getPropertyData (device, { Selector::nominalSampleRate }, 0, nullptr, size, &rate);
    if (status != Audio::Status::ok)
        return { status, 0.0 };
    if (size != sizeof rate || ! std::isfinite (rate))
        return { Audio::Status::badSize, 0.0 };
    return { Audio::Status::ok, rate };
}

std::int32_t setNominalRate (AudioObjectId device, double rate)
{
    const auto service = Audio::audioPropertyService();
    return service == nullptr ? Audio::Status::unavailable
                              : service->setPropertyData (device, { Selector::nominalSampleRate }, sizeof rate, &rate);
}

// The property is a run of {minimum, maximum} pairs of doubles. A pair of 44100 and 48000 accepts
// 48000.5 but not 48001.
bool supportsNominalRate (AudioObjectId device, double rate)
{
    const auto bytes = readBytes (device, { Selector::availableNominalSampleRates });
    for (std::size_t at = 0; at + 2 * sizeof (double) <= bytes.size(); at += 2 * sizeof (double))
    {
        double range[2] {};
        std::memcpy (range, bytes.data() + at, sizeof range);
        if (range[0] - 0.5 <= rate && rate <= range[1] + 0.5)
            return true;
    }
    return false;
}

namespace
{
// An unreadable rate arrives here as 0, so while the read fails no ordinary rate matches.
bool reportsRate (AudioObjectId device, double rate) { return std::abs (nominalRate (device) - rate) < 0.5; }

// A timeout of 25 ms gives two sleeps and at most three reads; a timeout of 0 or less gives one
// read and no sleep. Blocks the calling thread.
bool pollForRate (AudioObjectId device, double rate, int timeoutMs)
{
    // Whole 10 ms sleeps, then one last read decides.
    for (int sleeps = 0; sleeps < std::max (timeoutMs, 0) / 10; ++sleeps)
    {
        if (reportsRate (device, rate))
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return reportsRate (device, rate);
}
} // namespace

bool waitForNominalRate (AudioObjectId device, double rate) { return pollForRate (device, rate, 2000); }

// The comparison is written as a negation so that a NaN rate is refused too. A successful write
// alone does not count as success, since the device may change over later: the result comes from
// polling what it reports.
bool setDeviceRate (const juce::String& uid, double rate, int timeoutMs)
{
    const auto id = deviceIdForUid (uid);
    if (id == Audio::noObject || ! (rate > 0.0) || ! supportsNominalRate (id, rate))
        return false;
    if (reportsRate (id, rate))
        return true;
    if (setNominalRate (id, rate) != Audio::Status::ok)
        return false;
    return pollForRate (id, rate, timeoutMs);
}

std::pair<double, double> bufferFrameSizeRange (AudioObjectId device)
{
    const auto bytes = readBytes (device, { Selector::bufferFrameSizeRange });
    if (bytes.size() != 2 * sizeof (double))
        return { 0.0, 0.0 };
    double range[2] {};
    std::memcpy (range, bytes.data(), sizeof range);
    return { range[0], range[1] };
}

std::uint32_t bufferFrameSize (AudioObjectId device)
{
    std::uint32_t frames = 0;
    return readValue (device, { Selector::bufferFrameSize }, frames) ? frames : 0;
}

std::int32_t setBufferFrameSize (AudioObjectId device, std::uint32_t frames)
{
    const auto service = Audio::audioPropertyService();
    return service == nullptr ? Audio::Status::unavailable
                              : service->setPropertyData (device, { Selector::bufferFrameSize }, sizeof frames, &frames);
}

bool processTapsSupported (juce::String* error)
{
    std::uint32_t supported = 0;
    if (readValue (Audio::systemObject, { Selector::processTapSupport }, supported) && supported != 0)
        return true;
    if (error != nullptr)
        *error = processTapUnsupportedText;
    return false;
}

// Takes the bytes from the highest down: 0x666d743f gives 'fmt?' (1718449215), while -50 starts
// with the byte 0xff, which is not printable, and gives -50.
juce::String statusText (std::int32_t status)
{
    const auto bits = (std::uint32_t) status;
    char characters[5] {};
    for (int i = 0; i < 4; ++i)
    {
        const auto byte = (bits >> (24 - 8 * i)) & 0xffu;
        if (byte < 32 || byte > 126)
            return juce::String (status);
        characters[i] = (char) byte;
    }
    return "'" + juce::String (characters) + "' (" + juce::String (status) + ")";
}

// Codes are mostly the label less one. Rear surround left takes code 4, so when a rear label is
// present the plain surround pair must move or two channels would share a code: a surround label
// of 5 gives 4 without rear channels and 9 with them. Unknown labels give -1 and keep their place,
// so the codes stay aligned with the channels.
std::vector<int> speakerCodesForLabels (const std::vector<std::uint32_t>& labels)
{
    namespace L = Audio::ChannelLabel;
    // With rear surround channels present, the plain surround pair sits at the sides.
    const auto hasRear = std::any_of (labels.begin(), labels.end(), [] (std::uint32_t label) { return label == L::rearSurroundLeft || label == L::rearSurroundRight; });
    std::vector<int> codes;
    codes.reserve (labels.size());
    for (const auto label : labels)
    {
        if (label == L::leftSurround || label == L::rightSurround)
            codes.push_back (hasRear ? int (label) + 4 : int (label) - 1);
        else if (label >= L::left && label <= L::topBackRight)
            codes.push_back (int (label) - 1);
        else if (label == L::rearSurroundLeft || label == L::rearSurroundRight)
            codes.push_back (int (label) - L::rearSurroundLeft + 4);
        else
            codes.push_back (-1);
    }
    return codes;
}

// The layout comes in one of three forms, chosen by its tag: a bitmap, a list of labels, or a tag
// that stands for a known list. Whichever it is, a channel count other than the caller's gives an
// empty result, not a partial mapping.
std::vector<int> speakerCodes (AudioObjectId device, int channelCount)
{
    namespace B = Audio::ChannelLayoutBytes;
    const auto bytes = readBytes (device, { Selector::preferredChannelLayout, Scope::output });
    if (bytes.size() < B::headerSize)
        return {};
    std::uint32_t header[3] {};
    std::memcpy (header, bytes.data(), sizeof header);
    const auto [tag, bitmap, described] = header;

    std::vector<std::uint32_t> labels;
    if (tag == B::useChannelBitmap)
    {
        // Bit numbers are speaker codes already, lowest first: a bitmap of 0x3 gives codes 0 and 1
        // and suits two channels. Bits from 18 up are ignored.
        std::vector<int> codes;
        for (int bit = 0; bit < 18; ++bit)
            if ((bitmap >> bit) & 1u)
                codes.push_back (bit);
        return (int) codes.size() == channelCount ? codes : std::vector<int> {};
    }
    if (tag == B::useChannelDescriptions)
    {
        // The count in the header is capped by the labels that fit in the bytes received, so the
        // copy below stays inside the buffer.
        const auto present = std::min<std::size_t> (described, (bytes.size() - B::headerSize) / 4);
        labels.resize (present);
        if (present > 0)
            std::memcpy (labels.data(), bytes.data() + B::headerSize, present * 4);
        if (labels.empty())
            return {};
    }
    else
    {
        auto expanded = Audio::channelLabelsForTag (tag);
        if (! expanded || expanded->empty())
            return {};
        labels = std::move (*expanded);
    }
    if ((int) labels.size() != channelCount)
        return {};
    return speakerCodesForLabels (labels);
}

// Also false when the layer cannot list processes, so false does not prove silence. A process
// whose pid or running state cannot be read is passed over, as is one that plays only to other
// devices when outputDevice is given.
bool anotherClientPlaying (std::int32_t ownPid, AudioObjectId outputDevice)
{
    if (! processTapsSupported())
        return false;
    for (const auto process : propertyIdList (Audio::systemObject, Selector::processObjects))
    {
        std::int32_t pid = 0;
        std::uint32_t running = 0;
        if (! readValue (process, { Selector::processId }, pid) || pid == ownPid)
            continue;
        if (! readValue (process, { Selector::processIsRunningOutput }, running) || running == 0)
            continue;
        if (outputDevice != Audio::noObject)
        {
            const auto devices = propertyIdList (process, Selector::processOutputDevices, Scope::output);
            if (std::find (devices.begin(), devices.end(), outputDevice) == devices.end())
                continue;
        }
        return true;
    }
    return false;
}
} // namespace velko::vasq::mac
