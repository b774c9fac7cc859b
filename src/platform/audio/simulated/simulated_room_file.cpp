#include "platform/audio/simulated/simulated_room_file.h"

#include "common/text/strict_json.h"

namespace RezovErizo::Platform::Audio
{
namespace
{
namespace Key
{
constexpr const char* devices = "devices";
constexpr const char* paths = "paths";
constexpr const char* noise = "noise";
constexpr const char* name = "name";
constexpr const char* uid = "uid";
constexpr const char* modelUid = "modelUid";
constexpr const char* transport = "transport";
constexpr const char* inputChannels = "inputChannels";
constexpr const char* outputChannels = "outputChannels";
constexpr const char* rates = "rates";
constexpr const char* nominalRate = "nominalRate";
constexpr const char* bufferSizes = "bufferSizes";
constexpr const char* inputLatency = "inputLatency";
constexpr const char* outputLatency = "outputLatency";
constexpr const char* driftPpm = "driftPpm";
constexpr const char* defaultInput = "defaultInput";
constexpr const char* defaultOutput = "defaultOutput";
constexpr const char* output = "output";
constexpr const char* outputChannel = "outputChannel";
constexpr const char* input = "input";
constexpr const char* inputChannel = "inputChannel";
constexpr const char* impulseResponse = "impulseResponse";
constexpr const char* delayFrames = "delayFrames";
constexpr const char* gain = "gain";
constexpr const char* level = "level";
constexpr const char* seed = "seed";
} // namespace Key

constexpr std::size_t maximumRoomFileBytes = std::size_t { 64 } << 20;

bool isNumber (const juce::var& v) { return v.isInt() || v.isInt64() || v.isDouble(); }

double numberOr (const juce::var& object, const char* key, double fallback)
{
    const auto& v = object[key];
    return isNumber (v) ? static_cast<double> (v) : fallback;
}

int intOr (const juce::var& object, const char* key, int fallback)
{
    const auto& v = object[key];
    return isNumber (v) ? static_cast<int> (static_cast<double> (v)) : fallback;
}

std::string textOr (const juce::var& object, const char* key, const std::string& fallback)
{
    const auto& v = object[key];
    return v.isString() ? v.toString().toStdString() : fallback;
}

bool boolOr (const juce::var& object, const char* key, bool fallback)
{
    const auto& v = object[key];
    return v.isBool() ? static_cast<bool> (v) : fallback;
}

std::uint32_t fourCharactersOf (const std::string& text, std::uint32_t fallback)
{
    if (text.size() != 4)
        return fallback;
    std::uint32_t value = 0;
    for (const auto c : text)
        value = (value << 8) | std::uint8_t (c);
    return value;
}

std::string textOfFourCharacters (std::uint32_t value)
{
    return { char (value >> 24), char ((value >> 16) & 0xff), char ((value >> 8) & 0xff), char (value & 0xff) };
}

SimulatedDeviceDescription deviceOf (const juce::var& v)
{
    SimulatedDeviceDescription description;
    description.name = textOr (v, Key::name, description.name);
    description.uid = textOr (v, Key::uid, description.uid);
    description.modelUid = textOr (v, Key::modelUid, description.modelUid);
    description.transport = fourCharactersOf (textOr (v, Key::transport, {}), description.transport);
    description.inputChannels = intOr (v, Key::inputChannels, description.inputChannels);
    description.outputChannels = intOr (v, Key::outputChannels, description.outputChannels);
    if (const auto* rates = v[Key::rates].getArray())
    {
        description.rateRanges.clear();
        for (const auto& range : *rates)
            if (const auto* pair = range.getArray(); pair != nullptr && pair->size() == 2 && isNumber ((*pair)[0])
                                                     && isNumber ((*pair)[1]))
                description.rateRanges.emplace_back (static_cast<double> ((*pair)[0]), static_cast<double> ((*pair)[1]));
    }
    description.nominalRate = numberOr (v, Key::nominalRate, description.nominalRate);
    if (const auto* sizes = v[Key::bufferSizes].getArray(); sizes != nullptr && sizes->size() == 2
                                                           && isNumber ((*sizes)[0]) && isNumber ((*sizes)[1]))
        description.bufferSizeRange = { static_cast<double> ((*sizes)[0]), static_cast<double> ((*sizes)[1]) };
    description.inputLatency = intOr (v, Key::inputLatency, description.inputLatency);
    description.outputLatency = intOr (v, Key::outputLatency, description.outputLatency);
    description.driftPpm = numberOr (v, Key::driftPpm, description.driftPpm);
    description.defaultInput = boolOr (v, Key::defaultInput, description.defaultInput);
    description.defaultOutput = boolOr (v, Key::defaultOutput, description.defaultOutput);
    return description;
}

RoomPath pathOf (const juce::var& v)
{
    RoomPath path;
    path.outputUid = textOr (v, Key::output, {});
    path.outputChannel = intOr (v, Key::outputChannel, 0);
    path.inputUid = textOr (v, Key::input, {});
    path.inputChannel = intOr (v, Key::inputChannel, 0);
    if (const auto* taps = v[Key::impulseResponse].getArray())
    {
        path.impulseResponse.clear();
        for (const auto& tap : *taps)
            path.impulseResponse.push_back (isNumber (tap) ? float (static_cast<double> (tap)) : 0.0f);
    }
    path.delayFrames = intOr (v, Key::delayFrames, 0);
    path.gain = float (numberOr (v, Key::gain, 1.0));
    return path;
}
} // namespace

std::optional<SimulatedRoomFile> readSimulatedRoomFile (const juce::File& file, juce::String& error)
{
    juce::MemoryBlock bytes;
    if (! file.existsAsFile() || ! file.loadFileAsData (bytes))
    {
        error = "cannot read " + file.getFullPathName();
        return std::nullopt;
    }
    juce::var root;
    if (const auto parsed = parseStrictJson (bytes.getData(), bytes.getSize(), root, maximumRoomFileBytes); parsed.failed())
    {
        error = parsed.getErrorMessage();
        return std::nullopt;
    }
    const auto* devices = root[Key::devices].getArray();
    if (! root.isObject() || devices == nullptr)
    {
        error = "a room needs a \"devices\" list";
        return std::nullopt;
    }
    SimulatedRoomFile room;
    for (const auto& device : *devices)
        room.devices.push_back (deviceOf (device));
    if (const auto* paths = root[Key::paths].getArray())
        for (const auto& path : *paths)
            room.room.paths.push_back (pathOf (path));
    if (const auto* noise = root[Key::noise].getArray())
        for (const auto& n : *noise)
            room.room.noise.push_back ({ textOr (n, Key::input, {}), intOr (n, Key::inputChannel, 0),
                                         float (numberOr (n, Key::level, 0.0)),
                                         std::uint64_t (numberOr (n, Key::seed, 1.0)) });
    return room;
}

bool writeSimulatedRoomFile (const juce::File& file, const SimulatedRoomFile& room)
{
    const auto pair = [] (double a, double b) { return juce::var (juce::Array<juce::var> { a, b }); };
    juce::Array<juce::var> devices, paths, noise;
    for (const auto& description : room.devices)
    {
        auto* d = new juce::DynamicObject();
        d->setProperty (Key::name, juce::String (description.name));
        d->setProperty (Key::uid, juce::String (description.uid));
        d->setProperty (Key::modelUid, juce::String (description.modelUid));
        d->setProperty (Key::transport, juce::String (textOfFourCharacters (description.transport)));
        d->setProperty (Key::inputChannels, description.inputChannels);
        d->setProperty (Key::outputChannels, description.outputChannels);
        juce::Array<juce::var> rates;
        for (const auto& [low, high] : description.rateRanges)
            rates.add (pair (low, high));
        d->setProperty (Key::rates, rates);
        d->setProperty (Key::nominalRate, description.nominalRate);
        d->setProperty (Key::bufferSizes, pair (description.bufferSizeRange.first, description.bufferSizeRange.second));
        d->setProperty (Key::inputLatency, description.inputLatency);
        d->setProperty (Key::outputLatency, description.outputLatency);
        d->setProperty (Key::driftPpm, description.driftPpm);
        d->setProperty (Key::defaultInput, description.defaultInput);
        d->setProperty (Key::defaultOutput, description.defaultOutput);
        devices.add (juce::var (d));
    }
    for (const auto& path : room.room.paths)
    {
        auto* p = new juce::DynamicObject();
        p->setProperty (Key::output, juce::String (path.outputUid));
        p->setProperty (Key::outputChannel, path.outputChannel);
        p->setProperty (Key::input, juce::String (path.inputUid));
        p->setProperty (Key::inputChannel, path.inputChannel);
        juce::Array<juce::var> taps;
        for (const auto tap : path.impulseResponse)
            taps.add (double (tap));
        p->setProperty (Key::impulseResponse, taps);
        p->setProperty (Key::delayFrames, path.delayFrames);
        p->setProperty (Key::gain, double (path.gain));
        paths.add (juce::var (p));
    }
    for (const auto& n : room.room.noise)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty (Key::input, juce::String (n.inputUid));
        o->setProperty (Key::inputChannel, n.inputChannel);
        o->setProperty (Key::level, double (n.level));
        o->setProperty (Key::seed, juce::int64 (n.seed));
        noise.add (juce::var (o));
    }
    auto* root = new juce::DynamicObject();
    root->setProperty (Key::devices, devices);
    root->setProperty (Key::paths, paths);
    root->setProperty (Key::noise, noise);
    return file.replaceWithText (juce::JSON::toString (juce::var (root)));
}
} // namespace RezovErizo::Platform::Audio
