/*
 * Turns a JSON text into the devices, paths, noise and microphone placements of a simulated room,
 * and writes such a room back under the same keys. Reading goes in stages: bounded bytes from the
 * file, strict parsing, then a reader object that checks each value against a bound and copies it
 * over a default. The reader keeps the first refusal and hands back fallbacks afterwards, so its
 * methods need no error returns; the loops stop on failure and one check at the end discards the
 * partly filled room. Two running budgets, for paths and for taps, pass from the room's own paths
 * on to its placements.
 */
#include "platform/audio/simulated/simulated_room_file.h"

#include "common/files/outside_file.h"
#include "common/text/strict_json.h"

#include <cmath>

namespace RezovErizo::Platform::Audio
{
namespace
{
namespace Key
{
// The reader and the writer both take their keys from here, so a renamed key changes both
// together, but files already written under the old name then read as if the key were missing.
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
constexpr const char* placements = "placements";
constexpr const char* placement = "placement";
} // namespace Key

// 64 * 2^20 = 67,108,864 bytes. The same limit goes to the file read and to the JSON parser.
constexpr std::size_t maximumRoomFileBytes = std::size_t { 64 } << 20;

/** What a room may hold: enough for any interface and room a test or a person builds,
    little enough that the world it makes fits in memory and its numbers in an int. */
namespace Bound
{
constexpr int devices = 64;
// A limit on counts: a device may have 256 channels, while a path or noise names a channel by
// index, 0 to 255, hence the "channels - 1" where indices are read.
constexpr int channels = 256;
constexpr int rateRanges = 64;
constexpr double lowestRate = 1000.0, highestRate = 768000.0;
constexpr double smallestBuffer = 16.0, largestBuffer = 16384.0;
constexpr int latencyFrames = 192000;
constexpr double driftPpm = largestSimulatedDriftPpm;
// Counts down across the room's own paths and those of every placement together: 4000 room paths
// leave 96 for all placements.
constexpr int paths = 4096;          // in the whole room, its placements' too
constexpr int placements = 64;
constexpr int placementName = 64;    // characters
constexpr int taps = 1 << 20;          // per path
// 2^24 = 16,777,216 taps, which is 16 paths of the longest allowed response (2^20 taps each), or
// 64 MiB as floats.
constexpr int allTaps = 1 << 24;       // in the whole room
constexpr double tapMagnitude = 1000.0;
// 4,194,304 frames, about 87 seconds at 48 kHz.
constexpr int delayFrames = 1 << 22;   // over a minute at 48 kHz
constexpr double gain = 1000.0;
constexpr int noise = 4096;
constexpr double noiseLevel = 10.0;
constexpr double seed = 9007199254740992.0; // 2^53: every whole double below is exact
} // namespace Bound

// Tested before any conversion, because juce::var would otherwise turn a text or a boolean into a
// number without complaint.
bool isNumber (const juce::var& v) { return v.isInt() || v.isInt64() || v.isDouble(); }

// Packs four bytes with the first in the highest place: "usb " becomes 0x75736220. Any other
// length, a missing text included, gives the fallback.
std::uint32_t fourCharactersOf (const std::string& text, std::uint32_t fallback)
{
    if (text.size() != 4)
        return fallback;
    std::uint32_t value = 0;
    // The cast to an unsigned byte matters where char is signed: a byte above 0x7f would otherwise
    // extend its sign and overwrite the characters already shifted up.
    for (const auto c : text)
        value = (value << 8) | std::uint8_t (c);
    return value;
}

// The inverse of fourCharactersOf: the highest byte comes out first. The braces build the string
// from exactly four chars, so a zero byte keeps its place instead of ending the text.
std::string textOfFourCharacters (std::uint32_t value)
{
    return { char (value >> 24), char ((value >> 16) & 0xff), char ((value >> 8) & 0xff), char (value & 0xff) };
}

// Prints a whole bound without a decimal part, 768000 rather than 768000.0. The size test runs
// first and keeps the cast to int64 in range; the seed's bound of 2^53, about 9.007e15, is past
// 1e15 and is printed as a double.
juce::String boundText (double bound)
{
    return std::abs (bound) < 1e15 && bound == std::floor (bound) ? juce::String ((juce::int64) bound) : juce::String (bound);
}

/** Reads the keys of one file, keeping the first refusal: the setting, where in the file, the key and the bound. */
class RoomReader
{
public:
    // Empty means that nothing was refused so far; failed() rests on this alone, so a refusal must
    // never leave it empty.
    juce::String error;

    bool failed() const { return error.isNotEmpty(); }

    // Later refusals are dropped, since they may merely follow from the fallback that the first
    // one left behind. Callers may therefore refuse freely and carry on.
    void refuse (const juce::String& where, const juce::String& what)
    {
        if (error.isEmpty())
            error = juce::String (simulatedAudioSetting) + ": " + where + " " + what;
    }

    /** A number in [low, high]; a missing key keeps the value. */
    double number (const juce::var& object, const juce::String& where, const char* key, double value, double low, double high)
    {
        const auto& v = object[key];
        if (v.isVoid())
            return value;
        return checked (v, where + "." + key, low, high, false, value);
    }

    // Reads through double, which holds every int exactly. The cast back is in range as long as
    // low and high are themselves ints, because a refused number returns the int fallback.
    int whole (const juce::var& object, const juce::String& where, const char* key, int value, int low, int high)
    {
        const auto& v = object[key];
        if (v.isVoid())
            return value;
        return (int) checked (v, where + "." + key, low, high, true, value);
    }

    /** One number of a list or pair, named by where. */
    double checked (const juce::var& v, const juce::String& where, double low, double high, bool wholeNumber, double fallback)
    {
        // The order of the tests counts: the type first, so that the conversion below means
        // something, then the range, then wholeness. Each refusal returns the fallback, so the
        // caller always gets a usable number.
        if (! isNumber (v))
        {
            refuse (where, "is not a number");
            return fallback;
        }
        const auto value = static_cast<double> (v);
        // The explicit finite test catches NaN, which compares false with both bounds and would
        // slip through the range test. Both bounds are allowed values: 256 channels pass, 257 are
        // refused.
        if (! std::isfinite (value) || value < low || value > high)
        {
            refuse (where, "is " + v.toString() + "; it must be from " + boundText (low) + " to " + boundText (high));
            return fallback;
        }
        // Judged by value and not by JSON spelling: 2.0 passes as whole, 2.5 is refused.
        if (wholeNumber && value != std::floor (value))
        {
            refuse (where, "is " + v.toString() + "; it must be a whole number");
            return fallback;
        }
        return value;
    }

    // A number is refused here and not turned into its text; a missing key gives the fallback
    // without a refusal.
    std::string text (const juce::var& object, const juce::String& where, const char* key, const std::string& fallback)
    {
        const auto& v = object[key];
        if (v.isVoid())
            return fallback;
        if (! v.isString())
        {
            refuse (where + "." + key, "is not a text");
            return fallback;
        }
        return v.toString().toStdString();
    }

    // Takes true and false alone; 0 and 1 are refused as numbers.
    bool flag (const juce::var& object, const juce::String& where, const char* key, bool fallback)
    {
        const auto& v = object[key];
        if (v.isVoid())
            return fallback;
        if (! v.isBool())
        {
            refuse (where + "." + key, "is not true or false");
            return fallback;
        }
        return static_cast<bool> (v);
    }

    /** The list under key, at most limit long; null when it is missing or refused. */
    const juce::Array<juce::var>* list (const juce::var& object, const juce::String& where, const char* key, int limit)
    {
        const auto& v = object[key];
        if (v.isVoid())
            return nullptr;
        // Points into the parsed tree and owns nothing, so the root value must outlive the pointer
        // and stay unchanged while it is used.
        const auto* items = v.getArray();
        if (items == nullptr)
        {
            // Joined without a dot, unlike in number() and text(): callers inside an object pass
            // where with its dot, and those at the top level pass nothing. The messages then name
            // "devices" or "devices[0].rates".
            refuse (where + key, "is not a list");
            return nullptr;
        }
        // Refused by length before any entry is looked at, so an overlong list costs no further
        // work.
        if (items->size() > limit)
        {
            refuse (where + key, "has " + juce::String (items->size()) + " entries; at most " + juce::String (limit) + " are allowed");
            return nullptr;
        }
        return items;
    }

    bool isObject (const juce::var& v, const juce::String& where)
    {
        if (! v.isObject())
            refuse (where, "is not an object");
        return v.isObject();
    }

    SimulatedDeviceDescription deviceOf (const juce::var& v, const juce::String& where)
    {
        // Starts from the description's own defaults and hands each one in as the fallback, so a
        // missing key keeps it.
        SimulatedDeviceDescription description;
        if (! isObject (v, where))
            return description;
        description.name = text (v, where, Key::name, description.name);
        description.uid = text (v, where, Key::uid, description.uid);
        description.modelUid = text (v, where, Key::modelUid, description.modelUid);
        const auto transport = text (v, where, Key::transport, {});
        // An empty transport stands for a missing key and keeps the default. The size counts the
        // bytes of the UTF-8 text, so four characters outside ASCII are refused.
        if (! transport.empty() && transport.size() != 4)
            refuse (where + "." + Key::transport, "must be four characters");
        else
            description.transport = fourCharactersOf (transport, description.transport);
        description.inputChannels = whole (v, where, Key::inputChannels, description.inputChannels, 0, Bound::channels);
        description.outputChannels = whole (v, where, Key::outputChannels, description.outputChannels, 0, Bound::channels);
        if (const auto* rates = list (v, where + ".", Key::rates, Bound::rateRanges))
        {
            // A list in the file replaces the default ranges altogether, even when it is empty; a
            // missing or refused list leaves them as they are.
            description.rateRanges.clear();
            for (int i = 0; i < rates->size(); ++i)
            {
                const auto at = where + "." + Key::rates + "[" + juce::String (i) + "]";
                const auto* pair = (*rates)[i].getArray();
                if (pair == nullptr || pair->size() != 2)
                {
                    refuse (at, "is not a [minimum, maximum] pair");
                    continue;
                }
                // Rates may have a fraction, unlike the buffer sizes below. The fallback of 0 goes
                // no further than this reader, since a refusal makes the whole read fail.
                const auto low = checked ((*pair)[0], at + "[0]", Bound::lowestRate, Bound::highestRate, false, 0);
                const auto high = checked ((*pair)[1], at + "[1]", Bound::lowestRate, Bound::highestRate, false, 0);
                // May also fire after a refused maximum: [48000, "x"] gives high = 0 and so low >
                // high. The message kept is still the first one, that [1] is not a number.
                if (low > high)
                    refuse (at, "has its minimum above its maximum");
                description.rateRanges.emplace_back (low, high);
            }
        }
        description.nominalRate = number (v, where, Key::nominalRate, description.nominalRate, Bound::lowestRate, Bound::highestRate);
        // One pair and not a list of pairs, so it is taken apart here instead of through list().
        if (const auto& sizes = v[Key::bufferSizes]; ! sizes.isVoid())
        {
            const auto at = where + "." + Key::bufferSizes;
            const auto* pair = sizes.getArray();
            if (pair == nullptr || pair->size() != 2)
                refuse (at, "is not a [minimum, maximum] pair");
            else
            {
                const auto low = checked ((*pair)[0], at + "[0]", Bound::smallestBuffer, Bound::largestBuffer, true, 0);
                const auto high = checked ((*pair)[1], at + "[1]", Bound::smallestBuffer, Bound::largestBuffer, true, 0);
                if (low > high)
                    refuse (at, "has its minimum above its maximum");
                description.bufferSizeRange = { low, high };
            }
        }
        description.inputLatency = whole (v, where, Key::inputLatency, description.inputLatency, 0, Bound::latencyFrames);
        description.outputLatency = whole (v, where, Key::outputLatency, description.outputLatency, 0, Bound::latencyFrames);
        // Drift goes both ways: a negative value is a clock slower than nominal.
        description.driftPpm = number (v, where, Key::driftPpm, description.driftPpm, -Bound::driftPpm, Bound::driftPpm);
        description.defaultInput = flag (v, where, Key::defaultInput, description.defaultInput);
        description.defaultOutput = flag (v, where, Key::defaultOutput, description.defaultOutput);
        return description;
    }

    // tapsLeft is what remains of the whole room's allowance; the caller must pass the same
    // variable for every path, or the total is no longer bounded.
    RoomPath pathOf (const juce::var& v, const juce::String& where, long long& tapsLeft)
    {
        RoomPath path;
        if (! isObject (v, where))
            return path;
        path.outputUid = text (v, where, Key::output, {});
        path.outputChannel = whole (v, where, Key::outputChannel, 0, 0, Bound::channels - 1);
        path.inputUid = text (v, where, Key::input, {});
        path.inputChannel = whole (v, where, Key::inputChannel, 0, 0, Bound::channels - 1);
        if (const auto* taps = list (v, where + ".", Key::impulseResponse, Bound::taps))
        {
            // Charged before the taps are copied. If the charge goes below zero, the refusal makes
            // the loop condition false at once and no tap of this path is stored. Sixteen paths of
            // 2^20 taps bring the allowance to exactly 0 and pass; one tap more gives -1 and is
            // refused.
            tapsLeft -= taps->size();
            if (tapsLeft < 0)
                refuse (where + "." + Key::impulseResponse, "brings the room over " + juce::String (Bound::allTaps) + " taps in all");
            // A new RoomPath already holds one tap of 1.0, which a given response must replace and
            // not follow. Without the key that tap stays, and the path passes the sound on
            // unfiltered and charges nothing to the allowance.
            path.impulseResponse.clear();
            for (int i = 0; i < taps->size() && ! failed(); ++i)
                path.impulseResponse.push_back (float (checked ((*taps)[i], where + "." + Key::impulseResponse + "[" + juce::String (i) + "]",
                                                                -Bound::tapMagnitude, Bound::tapMagnitude, false, 0)));
        }
        path.delayFrames = whole (v, where, Key::delayFrames, 0, 0, Bound::delayFrames);
        // A negative gain is allowed and inverts the signal.
        path.gain = float (number (v, where, Key::gain, 1.0, -Bound::gain, Bound::gain));
        return path;
    }

    /** The paths of the room or of one of its placements (named by where), counted against the room's bounds. */
    std::vector<RoomPath> pathsOf (const juce::Array<juce::var>& items, const juce::String& where, int& pathsLeft,
                                   long long& tapsLeft)
    {
        std::vector<RoomPath> paths;
        // list() bounds one list by itself; this count bounds the sum. With 96 paths left, a
        // placement of 100 brings it to -4 and is refused before any of its paths is read.
        pathsLeft -= items.size();
        if (pathsLeft < 0)
            refuse (where, "brings the room over " + juce::String (Bound::paths) + " paths in all");
        for (int i = 0; i < items.size() && ! failed(); ++i)
            paths.push_back (pathOf (items[i], where + "[" + juce::String (i) + "]", tapsLeft));
        return paths;
    }

    /** "placements": { name: [paths], … } and "placement", the name of the one the microphone starts at
        (the first when missing). */
    void placementsOf (const juce::var& root, RoomDescription& room, int& pathsLeft, long long& tapsLeft)
    {
        const auto& v = root[Key::placements];
        if (v.isVoid())
        {
            // A starting place without any placements is refused instead of ignored, so the user
            // learns that the name had no effect.
            if (! root[Key::placement].isVoid())
                refuse (Key::placement, "names a placement, but the room has no \"placements\"");
            return;
        }
        const auto* object = v.getDynamicObject();
        if (object == nullptr || v.isArray())
        {
            refuse (Key::placements, "is not an object of named path lists");
            return;
        }
        const auto& named = object->getProperties();
        if (named.size() > Bound::placements)
        {
            refuse (Key::placements, "has " + juce::String (named.size()) + " entries; at most " + juce::String (Bound::placements)
                                         + " are allowed");
            return;
        }
        for (int i = 0; i < named.size() && ! failed(); ++i)
        {
            const auto name = named.getName (i).toString();
            const auto where = juce::String (Key::placements) + "[\"" + name + "\"]";
            // Comparing the name with its trimmed form refuses spaces at either end. Quotes are
            // refused too, as messages put the name between quotes.
            if (name.isEmpty() || name.length() > Bound::placementName || name.trim() != name
                || name.containsAnyOf ("\"\r\n\t"))
            {
                refuse (where, "is no placement name: a name is 1 to " + juce::String (Bound::placementName)
                                   + " characters, without quotes, line breaks or spaces at its ends");
                return;
            }
            const auto* items = named.getValueAt (i).getArray();
            if (items == nullptr)
            {
                refuse (where, "is not a list of paths");
                return;
            }
            // The place in this vector is what firstPlacement refers to, so the entries must keep
            // the order in which they are added here.
            room.placements.push_back ({ name.toStdString(), pathsOf (*items, where, pathsLeft, tapsLeft) });
        }
        const auto& first = root[Key::placement];
        // After a failure the vector may lack placements that the file does name, so the lookup is
        // skipped. Without "placement", firstPlacement keeps its default of 0, the first entry.
        if (failed() || first.isVoid())
            return;
        if (! first.isString())
        {
            refuse (Key::placement, "is not a text");
            return;
        }
        for (std::size_t i = 0; i < room.placements.size(); ++i)
            if (juce::String (room.placements[i].name) == first.toString())
            {
                room.firstPlacement = i;
                return;
            }
        // Reached when no name matched, which includes an empty "placements" object together with
        // a "placement".
        refuse (Key::placement, "is \"" + first.toString() + "\", which is none of the room's \"placements\"");
    }

    InputNoise noiseOf (const juce::var& v, const juce::String& where)
    {
        if (! isObject (v, where))
            return {};
        // The values stand in the order of InputNoise's fields. A braced list is evaluated from
        // left to right, so the first bad key in this order is the one reported. The lower bound
        // of 0 keeps the seed's cast to unsigned defined.
        return { text (v, where, Key::input, {}), whole (v, where, Key::inputChannel, 0, 0, Bound::channels - 1),
                 float (number (v, where, Key::level, 0.0, 0.0, Bound::noiseLevel)),
                 std::uint64_t (number (v, where, Key::seed, 1.0, 0.0, Bound::seed)) };
    }
};
} // namespace

// Sets error when it returns nullopt and leaves it untouched on success, so the caller should go
// by the returned optional and not by the text.
std::optional<SimulatedRoomFile> readSimulatedRoomFile (const juce::File& file, juce::String& error)
{
    // Opened without blocking and checked to be a regular file of bounded size first: a FIFO
    // or a device named here would otherwise hang or exhaust the program before any message.
    juce::MemoryBlock bytes;
    if (const auto read = OutsideFile::readAll (file, maximumRoomFileBytes, bytes); read.failed())
    {
        // The reader's reason names the file already; "cannot read" leads, as it always has.
        auto why = read.getErrorMessage();
        // The message below names the path itself; cutting it from the front of the reason keeps
        // it from appearing twice.
        if (why.startsWith (file.getFullPathName()))
            why = why.substring (file.getFullPathName().length()).trimStart();
        error = juce::String (simulatedAudioSetting) + ": cannot read " + file.getFullPathName() + " (" + why + ")";
        return std::nullopt;
    }
    juce::var root;
    if (const auto parsed = parseStrictJson (bytes.getData(), bytes.getSize(), root, maximumRoomFileBytes); parsed.failed())
    {
        error = juce::String (simulatedAudioSetting) + ": " + parsed.getErrorMessage();
        return std::nullopt;
    }
    // "devices" is the one key a room cannot do without. An empty list satisfies this test and
    // gives a room without devices.
    if (! root.isObject() || root[Key::devices].getArray() == nullptr)
    {
        error = juce::String (simulatedAudioSetting) + ": a room needs a \"devices\" list";
        return std::nullopt;
    }
    RoomReader reader;
    SimulatedRoomFile room;
    if (const auto* devices = reader.list (root, {}, Key::devices, Bound::devices))
        for (int i = 0; i < devices->size() && ! reader.failed(); ++i)
            room.devices.push_back (reader.deviceOf ((*devices)[i], juce::String (Key::devices) + "[" + juce::String (i) + "]"));
    // Both allowances start here, once per file, and are handed on by reference. The room's own
    // paths draw on them first and the placements get what is left.
    long long tapsLeft = Bound::allTaps;
    int pathsLeft = Bound::paths;
    if (const auto* paths = reader.list (root, {}, Key::paths, Bound::paths))
        room.room.paths = reader.pathsOf (*paths, Key::paths, pathsLeft, tapsLeft);
    if (! reader.failed())
        reader.placementsOf (root, room.room, pathsLeft, tapsLeft);
    // Needs no guard of its own: after an earlier failure the loop does not run, and a refusal
    // from list() cannot replace the first message.
    if (const auto* noise = reader.list (root, {}, Key::noise, Bound::noise))
        for (int i = 0; i < noise->size() && ! reader.failed(); ++i)
            room.room.noise.push_back (reader.noiseOf ((*noise)[i], juce::String (Key::noise) + "[" + juce::String (i) + "]"));
    // The single exit for all refusals of the reader. The room may hold fallbacks or cut-off lists
    // at this point and must not be returned.
    if (reader.failed())
    {
        error = reader.error;
        return std::nullopt;
    }
    return room;
}

// Writes the fields without checking them against the bounds, which apply on reading. The result
// is false when the file could not be replaced.
bool writeSimulatedRoomFile (const juce::File& file, const SimulatedRoomFile& room)
{
    const auto pair = [] (double a, double b) { return juce::var (juce::Array<juce::var> { a, b }); };
    juce::Array<juce::var> devices, noise;
    for (const auto& description : room.devices)
    {
        // A bare pointer to a reference-counted object: nothing owns it until juce::var (d) below
        // takes it, so leaving the loop body before that would leak it. The path, noise, placement
        // and root objects work the same way.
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
        // Written even when empty: the reader clears its default ranges for an empty list but
        // would keep them if the key were missing.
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
    // Shared by the room's paths and by each placement's, as the reader takes both through one
    // method.
    const auto pathsOf = [] (const std::vector<RoomPath>& list)
    {
        juce::Array<juce::var> paths;
        for (const auto& path : list)
        {
            auto* p = new juce::DynamicObject();
            p->setProperty (Key::output, juce::String (path.outputUid));
            p->setProperty (Key::outputChannel, path.outputChannel);
            p->setProperty (Key::input, juce::String (path.inputUid));
            p->setProperty (Key::inputChannel, path.inputChannel);
            juce::Array<juce::var> taps;
            for (const auto tap : path.impulseResponse)
                taps.add (double (tap));
            // An empty response is written as an empty list as well; without the key, reading
            // would bring back the default single tap of 1.0.
            p->setProperty (Key::impulseResponse, taps);
            p->setProperty (Key::delayFrames, path.delayFrames);
            p->setProperty (Key::gain, double (path.gain));
            paths.add (juce::var (p));
        }
        return paths;
    };
    for (const auto& n : room.room.noise)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty (Key::input, juce::String (n.inputUid));
        o->setProperty (Key::inputChannel, n.inputChannel);
        o->setProperty (Key::level, double (n.level));
        // juce::var has no unsigned 64-bit number. Any seed the reader accepts is at most 2^53 and
        // fits the signed type unchanged.
        o->setProperty (Key::seed, juce::int64 (n.seed));
        noise.add (juce::var (o));
    }
    auto* root = new juce::DynamicObject();
    root->setProperty (Key::devices, devices);
    root->setProperty (Key::paths, pathsOf (room.room.paths));
    root->setProperty (Key::noise, noise);
    // A room without placements gets neither key, since the reader refuses a "placement" that
    // stands alone.
    if (! room.room.placements.empty())
    {
        auto* placements = new juce::DynamicObject();
        for (const auto& placed : room.room.placements)
            placements->setProperty (juce::Identifier (juce::String (placed.name)), pathsOf (placed.paths));
        root->setProperty (Key::placements, juce::var (placements));
        // The index is turned into a name, which is how the file refers to the starting place. An
        // index past the end writes no name, and the room then reads back as starting at its first
        // placement.
        if (room.room.firstPlacement < room.room.placements.size())
            root->setProperty (Key::placement, juce::String (room.room.placements[room.room.firstPlacement].name));
    }
    return file.replaceWithText (juce::JSON::toString (juce::var (root)));
}
} // namespace RezovErizo::Platform::Audio
