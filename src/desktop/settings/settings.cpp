/*
 * Loads, checks, edits and saves the user's settings, which describe the audio route twice: as
 * routing fields and as input and output rows. A file goes through the strict JSON parser into
 * fromVar, where its rows, if given, decide the fields; saving brings the rows in line, runs toVar
 * and replaces the file. applyEdits merges a page's patch into the JSON form and reads that back,
 * so an edit meets the same limits as a file. The driver table answers which drivers exist on each
 * side and platform, and stored matrices lose the cells of an input device that changed.
 */
#include "desktop/settings/settings.h"

#include "common/files/atomic_file_writer.h"
#include "common/files/outside_file.h"
#include "common/text/line_ends.h"
#include "common/text/strict_json.h"
#include "desktop/settings/row_rules.h"
#include "platform/folders.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace velko::vasq
{
namespace
{
// The file's keys, in the order they are written.
namespace key
{
// Reading and writing share these identifiers, so the two can't drift apart in spelling. Renaming
// one would leave values in existing files unread.
const juce::Identifier schemaVersion { "schemaVersion" }, sink { "sink" }, type { "type" }, id { "id" },
    preferredSampleRate { "preferredSampleRate" }, preferredPeriodFrames { "preferredPeriodFrames" },
    outputRingPeriods { "outputRingPeriods" }, hwInput { "hwInput" }, enabled { "enabled" },
    systemAudio { "systemAudio" }, mode { "mode" }, captureDeviceId { "captureDeviceId" },
    audioInDeviceId { "audioInDeviceId" }, insertEndpointId { "insertEndpointId" }, inputs { "inputs" },
    outputs { "outputs" }, lastChoices { "lastChoices" }, matrices { "matrices" }, matricesOut { "matricesOut" },
    midi { "midi" }, startOnLogin { "startOnLogin" }, checkForUpdates { "checkForUpdates" },
    lastCheckEpoch { "lastCheckEpoch" }, loaderState { "loaderState" }, loaderBypass { "loaderBypass" },
    powerMode { "powerMode" }, lastTab { "lastTab" }, previousDefaultSink { "previousDefaultSink" },
    macOutputRate { "macOutputRate" }, macInputRate { "macInputRate" }, uid { "uid" },
    originalRate { "originalRate" }, setRate { "setRate" }, cells { "cells" };
// Row members.
const juce::Identifier driver { "driver" }, deviceId { "deviceId" }, options { "options" },
    exclusive { "exclusive" }, sampleRate { "sampleRate" }, periodFrames { "periodFrames" },
    juceType { "juceType" }, juceId { "juceId" }, ringPeriods { "ringPeriods" },
    usesOutputDevice { "usesOutputDevice" };
} // namespace key

// Upper ends for numbers from a file or a page. A larger value is clamped, not refused: a rate of
// 1000000 becomes 768000.
constexpr double maxSampleRate = 768000.0;
constexpr double maxPeriodFrames = 8192.0;
// Below 2^53, about 9.007e15, so the double is exact and the cast to a 64-bit integer stays in
// range.
constexpr double maxEpochSeconds = 9e15;

// A name's position is the numeric value of its SystemAudioMode, for writing and for reading.
// Reordering the names without the enum would make saved modes read back as others.
constexpr std::array<const char*, 6> modeNames { "windowsApoInsert", "asioOutput", "captureDevice",
                                                 "macProcessTap", "linuxPipeWire", "off" };

using Side = DriverInfo::Side;
using Role = DriverInfo::Role;
// An entry is found by side and id together, since "asio", "coreAudio" and "alsa" each stand once
// as a source and once as an output. An empty platform means any known platform. The ids are
// stored in the user's file, so they can't be renamed freely.
constexpr std::array<DriverInfo, 15> driverTable { {
    { "auto", Side::source, Role::any, "", "Auto", "" },
    { "apoInsert", Side::source, Role::system, "win", "APO insert", "" },
    { "wasapiSystem", Side::source, Role::system, "win", "Capture device",
      "Capture device \xe2\x80\x94 system audio from a virtual cable" },
    { "wasapiInput", Side::source, Role::hardware, "win", "Windows input",
      "Windows input \xe2\x80\x94 microphone or line in" },
    { "asio", Side::source, Role::hardware, "win", "ASIO inputs", "" },
    { "macTap", Side::source, Role::system, "mac", "System audio", "" },
    { "coreAudio", Side::source, Role::hardware, "mac", "Audio input", "" },
    { "pipewireSystem", Side::source, Role::system, "linux", "PipeWire virtual output", "" },
    { "pipewireSource", Side::source, Role::hardware, "linux", "PipeWire source", "" },
    { "alsa", Side::source, Role::hardware, "linux", "ALSA input", "" },
    { "wasapi", Side::output, Role::none, "win", "Windows Audio", "" },
    { "asio", Side::output, Role::none, "win", "ASIO", "" },
    { "coreAudio", Side::output, Role::none, "mac", "Audio output", "" },
    { "pipewire", Side::output, Role::none, "linux", "PipeWire", "" },
    { "alsa", Side::output, Role::none, "linux", "ALSA", "" },
} };

bool isObject (const juce::var& v) { return v.getDynamicObject() != nullptr; }

// Gives a void var both for a missing member and for a value that isn't an object, so lookups can
// be nested without a check between them.
juce::var member (const juce::var& object, const juce::Identifier& name)
{
    if (auto* o = object.getDynamicObject())
        return o->getProperty (name);
    return {};
}

bool isNumber (const juce::var& v) { return v.isInt() || v.isInt64() || v.isDouble(); }

/** A number (or, with booleans, a bool) with a finite value. */
std::optional<double> finiteValue (const juce::var& v, bool booleansCount)
{
    // clampedInt lets booleans count, so true reads as 1 there; the rates pass false, and a
    // boolean in their place is ignored.
    if (! (isNumber (v) || (booleansCount && v.isBool())))
        return std::nullopt;
    const double d = static_cast<double> (v);
    if (! std::isfinite (d))
        return std::nullopt;
    return d;
}

// The finite test is needed because std::clamp passes a NaN through. A rate of -1 gives 0.
double clampRate (double d) { return std::isfinite (d) ? std::clamp (d, 0.0, maxSampleRate) : 0.0; }

/** A number or boolean clamped to lo..hi and truncated, else previous (also clamped). */
int clampedInt (const juce::var& v, int previous, int lo, int hi)
{
    // The clamp comes before the cast, because casting a double beyond the range of int is
    // undefined. With 0..8192, 1e12 gives 8192, 2.9 gives 2, and a string gives the previous
    // value.
    if (auto d = finiteValue (v, true))
        return static_cast<int> (std::clamp (*d, static_cast<double> (lo), static_cast<double> (hi)));
    return std::clamp (previous, lo, hi);
}

/** The three top-level output parameters, clamped; a wrong-typed value keeps the previous one. */
void readOutputParameters (const juce::var& object, RoutingFields& fields)
{
    if (auto d = finiteValue (member (object, key::preferredSampleRate), false))
        fields.preferredSampleRate = *d;
    // Done also when the member is missing, so the rate ends in range whatever the fields held
    // before.
    fields.preferredSampleRate = clampRate (fields.preferredSampleRate);
    fields.preferredPeriodFrames =
        clampedInt (member (object, key::preferredPeriodFrames), fields.preferredPeriodFrames, 0, (int) maxPeriodFrames);
    fields.outputRingPeriods = clampedInt (member (object, key::outputRingPeriods), fields.outputRingPeriods, 1, 3);
}

void readString (const juce::var& object, const juce::Identifier& name, juce::String& into)
{
    const auto v = member (object, name);
    if (v.isString())
        into = v.toString();
}

void readBool (const juce::var& object, const juce::Identifier& name, bool& into)
{
    const auto v = member (object, name);
    // Unlike readString, this converts whatever type it finds, so the number 0 reads as false; a
    // void value leaves the setting alone.
    if (! v.isVoid())
        into = static_cast<bool> (v);
}

juce::String jsonText (const juce::var& v, bool multiLine)
{
    // The same text form serves the file, deep copies and comparisons, so values that differ past
    // 15 decimal places count as equal.
    return juce::JSON::toString (v, juce::JSON::FormatOptions {}
                                        .withSpacing (multiLine ? juce::JSON::Spacing::multiLine
                                                                : juce::JSON::Spacing::none)
                                        .withMaxDecimalPlaces (15));
}

juce::var rateToVar (const Settings::RateRecord& r)
{
    // The var made from this pointer on return holds it by reference count, so nothing is deleted
    // by hand. The other functions that build objects here work the same way.
    auto* o = new juce::DynamicObject();
    o->setProperty (key::uid, r.uid);
    o->setProperty (key::originalRate, r.originalRate);
    o->setProperty (key::setRate, r.setRate);
    return o;
}

Settings::RateRecord rateFromVar (const juce::var& v)
{
    Settings::RateRecord r;
    readString (v, key::uid, r.uid);
    const auto rate = [&] (const juce::Identifier& name) {
        auto d = finiteValue (member (v, name), false);
        return d ? clampRate (*d) : 0.0;
    };
    r.originalRate = rate (key::originalRate);
    r.setRate = rate (key::setRate);
    return r;
}

juce::var choicesToVar (const Settings::ChoiceMap& map)
{
    auto* o = new juce::DynamicObject();
    // A juce::Identifier must not be empty, so an entry without a kind can't become a property.
    for (const auto& [kind, device] : map)
        if (kind.isNotEmpty())
            o->setProperty (kind, device);
    return o;
}

void choicesFromVar (const juce::var& v, Settings::ChoiceMap& map)
{
    // The map is replaced as a whole: a missing or wrong-typed object leaves it empty, and entries
    // with an empty device are dropped.
    map.clear();
    if (auto* o = v.getDynamicObject())
        for (const auto& p : o->getProperties())
            if (p.name.toString().isNotEmpty() && p.value.isString() && p.value.toString().isNotEmpty())
                map[p.name.toString()] = p.value.toString();
}

juce::var objectOrEmpty (const juce::var& v)
{
    return isObject (v) ? v : juce::var (new juce::DynamicObject());
}

/** The top-level members of a row edit's patch that the page never sets. */
bool isKeptFromPage (const juce::Identifier& name)
{
    // applyEdits takes over any other key it finds in the file object, so a new member that the
    // page must not set needs its key here.
    static const std::array<const char*, 12> kept { "schemaVersion", "matrices", "matricesOut", "loaderState",
                                                    "previousDefaultSink", "macOutputRate", "macInputRate",
                                                    "lastTab", "midi", "inputs", "outputs", "lastChoices" };
    return std::any_of (kept.begin(), kept.end(), [&] (const char* k) { return name.toString() == k; });
}

/** The file object, of a copy whose rows were rebuilt when they disagree with the routing fields. */
juce::var syncedVar (const Settings& settings)
{
    // The caller's settings stay as they are: rows are rebuilt in a copy, which is made just when
    // the two forms disagree.
    if (Settings::routingInSync (settings))
        return Settings::toVar (settings);
    auto copy = settings;
    Settings::syncRowsFromRouting (copy);
    return Settings::toVar (copy);
}

std::int64_t nowSeconds() { return juce::Time::currentTimeMillis() / 1000; }

/** The copies of broken files beside file: names file's name + ".corrupt-" + digits. */
int corruptCopyCount (const juce::File& file)
{
    int count = 0;
    // The wildcard also matches names such as "settings.json.corrupt-old", so what follows the
    // prefix is tested for digits before a file counts.
    const auto prefix = file.getFileName() + ".corrupt-";
    for (const auto& entry : juce::RangedDirectoryIterator (file.getParentDirectory(), false, prefix + "*",
                                                            juce::File::findFiles | juce::File::ignoreHiddenFiles))
        if (entry.getFile().getFileName().substring (prefix.length()).containsOnly ("0123456789"))
            ++count;
    return count;
}

/** Keeps a broken settings file's bytes beside it before the defaults replace it on the next
    save: its first maxCorruptCopyBytes (a note beside the copy gives the whole size when it was
    cut), and only while fewer than maxCorruptCopies copies are there, so that neither a huge
    file nor one broken again at every start fills the disk. False when the file's bytes could
    not be read for the copy, or the copy could not be written: then nothing of it is kept. */
bool copyAside (const juce::File& file, const juce::MemoryBlock& readBytes, bool bytesRead)
{
    if (corruptCopyCount (file) >= Settings::maxCorruptCopies)
        return true; // earlier copies are kept already
    juce::MemoryBlock start;
    const juce::MemoryBlock* bytes = &readBytes;
    // Bytes in memory serve when they are complete and within the limit. Otherwise the start is
    // read from disk again, which also gives a file that couldn't be read in full a second chance.
    if (! bytesRead || readBytes.getSize() > Settings::maxCorruptCopyBytes)
    {
        if (RezovErizo::OutsideFile::readStart (file, Settings::maxCorruptCopyBytes, start).failed())
            return false;
        bytes = &start;
    }
    const RezovErizo::OutsideFile whole (file);
    // If the size on disk can't be had, the copied size stands in for it, and the comparison below
    // then writes no note.
    const auto size = whole.status().wasOk() ? whole.size() : (std::uint64_t) bytes->getSize();

    // The seconds at the end are the digits that corruptCopyCount looks for.
    const auto copy = file.getSiblingFile (file.getFileName() + ".corrupt-" + juce::String (nowSeconds()));
    using RezovErizo::AtomicFileWriter;
    if (! AtomicFileWriter::createContent (copy, bytes->getData(), bytes->getSize(), AtomicFileWriter::Access::ownerOnly))
        return false;
    if (size > bytes->getSize())
    {
        const auto note = copy.getFileName() + " holds the first " + juce::String ((juce::int64) bytes->getSize())
                        + " of " + juce::String ((juce::int64) size) + " bytes of " + file.getFullPathName() + "\r\n";
        const auto utf8 = note.toStdString();
        // Named without ".corrupt-", so a note doesn't count toward maxCorruptCopies.
        const auto noteFile = file.getSiblingFile (file.getFileName() + ".size-" + juce::String (nowSeconds()) + ".txt");
        // The result is not looked at: the copy is already kept, and a failed note loses just the
        // size.
        AtomicFileWriter::createContent (noteFile, utf8.data(), utf8.size(), AtomicFileWriter::Access::ownerOnly);
    }
    return true;
}
} // namespace

juce::String systemAudioModeName (SystemAudioMode mode)
{
    const auto i = static_cast<int> (mode);
    // A value outside the table gives "off" instead of an index past its end.
    return i >= 0 && i < static_cast<int> (modeNames.size()) ? modeNames[static_cast<size_t> (i)] : "off";
}

std::optional<SystemAudioMode> systemAudioModeFromName (const juce::String& name)
{
    for (size_t i = 0; i < modeNames.size(); ++i)
        if (name == modeNames[i])
            return static_cast<SystemAudioMode> (i);
    return std::nullopt;
}

const std::vector<const DriverInfo*>& driverDescriptors()
{
    // Built on the first call and kept. The pointers lead into the static table, so callers may
    // hold them for the whole run but don't own them.
    static const auto all = [] {
        std::vector<const DriverInfo*> list;
        for (const auto& d : driverTable)
            list.push_back (&d);
        return list;
    }();
    return all;
}

const DriverInfo* findDriverInfo (const juce::String& id, DriverInfo::Side side)
{
    // Null means that the id is unknown on this side: "wasapi" is found as an output but not as a
    // source.
    for (const auto& d : driverTable)
        if (d.side == side && id == d.id)
            return &d;
    return nullptr;
}

bool driverSupportedOn (const juce::String& id, DriverInfo::Side side, const juce::String& platform)
{
    const auto* d = findDriverInfo (id, side);
    // The platform must be a known one even for a driver that runs on all of them. macOS kinds
    // also count on the host's platform: on a Linux host "macTap" is supported on "linux" but not
    // on "win".
    return d != nullptr && platformLabel (platform).isNotEmpty()
        && (*d->platform == 0 || platform == d->platform || (juce::String (d->platform) == "mac" && platform == hostPlatform()));
}

juce::String hostPlatform()
{
#if JUCE_MAC
    return "mac";
#elif JUCE_WINDOWS
    return "win";
#else
    return "linux";
#endif
}

juce::String platformLabel (const juce::String& platform)
{
    if (platform == "win")
        return "Windows";
    if (platform == "mac")
        return "macOS";
    if (platform == "linux")
        return "Linux";
    // The empty label doubles as the test for an unknown platform in driverSupportedOn and
    // resolveSourceRow.
    return {};
}

juce::String outputDriverPlatform (const juce::String& driver)
{
    const auto* d = findDriverInfo (driver, Side::output);
    return d != nullptr ? juce::String (d->platform) : juce::String();
}

juce::String juceTypeName (const juce::String& driver, bool exclusive)
{
    // outputDriverForJuceType reads these names back by exact text, so a name changed here has to
    // change there too.
    if (driver == "wasapi")
        return exclusive ? "Windows Audio (Exclusive Mode)" : "Windows Audio";
    if (driver == "asio")
        return "ASIO";
    if (driver == "coreAudio")
        return "CoreAudio";
    if (driver == "pipewire")
        return "PipeWire";
    if (driver == "alsa")
        return "ALSA";
    return {};
}

SourceDeviceMode sourceDeviceMode (const RowView& row, const RowDeviceContext& context)
{
    const auto outputDriver = context.outputs.empty() ? juce::String() : context.outputs.front().driver;
    // Beside an ASIO output the insert takes a device of its own; beside another output, or none,
    // it follows the output's.
    const auto outputUnlessAsio = outputDriver == "asio" ? SourceDeviceMode::own : SourceDeviceMode::output;
    if (row.driver == "macTap" || row.driver == "pipewireSystem")
        return SourceDeviceMode::none;
    if (row.driver == "apoInsert")
    {
        // A stated choice wins over the rule by output.
        if (row.usesOutputDeviceGiven)
            return row.usesOutputDevice ? SourceDeviceMode::output : SourceDeviceMode::own;
        return outputUnlessAsio;
    }
    // Past this test the row is "auto" with the id "sys". Other rows, unknown drivers included,
    // count as having their own device.
    if (row.driver != "auto" || row.id != "sys")
        return SourceDeviceMode::own;
    return context.platform != "win" ? SourceDeviceMode::none : outputUnlessAsio;
}

bool isSourceDriver (const juce::String& driver)
{
    // The table gives "auto" the role any, which the role test below would refuse.
    if (driver == "auto")
        return true;
    const auto* d = findDriverInfo (driver, Side::source);
    return d != nullptr && (d->role == Role::system || d->role == Role::hardware);
}

//==============================================================================
juce::var deepCopyVar (const juce::var& value)
{
    // Objects and arrays in a juce::var are shared by reference count, so a plain copy would let a
    // change to one holder show in the other. The trip through JSON text cuts that link; simple
    // values don't need it.
    if (! (value.isObject() || value.isArray()))
        return value;
    return juce::JSON::parse (jsonText (value, true));
}

juce::var propertyOf (const juce::var& value, const juce::Identifier& name)
{
    if (auto* o = value.getDynamicObject(); o != nullptr && o->hasProperty (name))
        return deepCopyVar (o->getProperty (name));
    return {};
}

juce::var takeOption (juce::var& options, const juce::Identifier& name)
{
    // Members that no caller takes stay in options, and rowFromVar keeps that remainder, so
    // options this code doesn't know survive a load and a save.
    auto taken = propertyOf (options, name);
    if (auto* o = options.getDynamicObject())
        o->removeProperty (name);
    return taken;
}

juce::StringArray changedTopLevelKeys (const juce::var& before, const juce::var& after)
{
    // Keys found just in before are not reported; the callers here compare two results of toVar,
    // which have the same keys. The texts follow member order, so the same members in another
    // order count as a change.
    juce::StringArray changed;
    if (auto* a = after.getDynamicObject())
        for (const auto& p : a->getProperties())
            if (jsonText (p.value, false) != jsonText (member (before, p.name), false))
                changed.add (p.name.toString());
    return changed;
}

void recordSettingsSave (bool saved, bool afterUserEdit, const juce::File& file, juce::String& status,
                         juce::String& detail)
{
    if (saved)
    {
        // A success ends an earlier save failure, and ends "reset" once the user has edited
        // something. "corrupt" stays, so a later save doesn't wipe the report of a broken file.
        if (status == "saveFailed" || (status == "reset" && afterUserEdit))
        {
            status = "ok";
            detail = "saved " + file.getFullPathName();
        }
    }
    else if (status == "ok" || status == "saveFailed" || ((status == "reset" || status == "corrupt") && afterUserEdit))
    {
        // A failed save that no user edit caused leaves "reset" and "corrupt" standing.
        status = "saveFailed";
        detail = "could not write " + file.getFullPathName();
    }
}

//==============================================================================
juce::File Settings::defaultFile()
{
    return RezovErizo::Platform::namedFolder (RezovErizo::Platform::NamedFolder::ApplicationSupport)
        .getChildFile ("Vasq")
        .getChildFile ("settings.json");
}

Settings Settings::fresh()
{
    Settings s;
    s.systemAudio.mode = SystemAudioMode::macProcessTap;
    // Objects rather than void values, so lookups and writes have something to work on from the
    // start.
    s.matrices = new juce::DynamicObject();
    s.matricesOut = new juce::DynamicObject();
    s.midi = new juce::DynamicObject();
    // Last, because the rows are built from the fields set above.
    rowsFromRouting (s, currentRouting (s));
    return s;
}

juce::var Settings::rowToVar (const Row& row, bool isOutput)
{
    auto* o = new juce::DynamicObject();
    o->setProperty (key::id, row.id);
    o->setProperty (key::driver, row.driver);
    o->setProperty (key::deviceId, row.deviceId);
    o->setProperty (key::enabled, row.enabled);

    auto* options = new juce::DynamicObject();
    // The options this code doesn't know go in first, so a known member written below wins over
    // one of the same name.
    if (auto* given = row.options.getDynamicObject())
        for (const auto& p : given->getProperties())
            options->setProperty (p.name, deepCopyVar (p.value));
    if (isOutput)
    {
        if (row.driver == "wasapi")
            options->setProperty (key::exclusive, row.exclusive);
        options->setProperty (key::sampleRate, row.sampleRate);
        options->setProperty (key::periodFrames, row.periodFrames);
        // Written just when present: without them, validity derives the type and id from the
        // driver and device.
        if (row.juceType)
            options->setProperty (key::juceType, *row.juceType);
        if (row.juceId)
            options->setProperty (key::juceId, *row.juceId);
    }
    else if (row.driver == "apoInsert")
    {
        options->setProperty (key::ringPeriods, row.ringPeriods);
        options->setProperty (key::usesOutputDevice, row.usesOutputDevice);
    }
    o->setProperty (key::options, options);
    return o;
}

Settings::Row Settings::rowFromVar (const juce::var& value, bool isOutput, int defaultRingPeriods)
{
    Row row;
    readString (value, key::driver, row.driver);
    // A row without an id gets one from what it is: "out" for an output, "sys" or "hw" by the
    // driver's role for a source. That is why the driver is read first. An "auto" source without
    // an id ends with an empty one, since its role is neither.
    if (const auto id = member (value, key::id); id.isString())
        row.id = id.toString();
    else if (isOutput)
        row.id = "out";
    else if (const auto* d = findDriverInfo (row.driver, Side::source))
        row.id = d->role == Role::system ? "sys" : d->role == Role::hardware ? "hw"
                                                                             : "";
    readString (value, key::deviceId, row.deviceId);
    // An output's enabled member is not read, so the row keeps its default.
    if (! isOutput)
        readBool (value, key::enabled, row.enabled);

    const auto given = member (value, key::options);
    // A copy, because takeOption removes members and the originals belong to the caller's value.
    juce::var options = isObject (given) ? deepCopyVar (given) : juce::var (new juce::DynamicObject());
    if (isOutput)
    {
        if (auto d = finiteValue (takeOption (options, key::sampleRate), false))
            row.sampleRate = clampRate (*d);
        row.periodFrames = clampedInt (takeOption (options, key::periodFrames), 0, 0, (int) maxPeriodFrames);
        if (const auto t = takeOption (options, key::juceType); t.isString())
            row.juceType = t.toString();
        if (const auto t = takeOption (options, key::juceId); t.isString())
            row.juceId = t.toString();
        if (row.driver == "wasapi")
            if (const auto e = takeOption (options, key::exclusive); ! e.isVoid())
                row.exclusive = static_cast<bool> (e);
    }
    else if (row.driver == "apoInsert")
    {
        // An insert row without a count of its own takes the default handed in, which fromVar
        // fills with the file's outputRingPeriods.
        row.ringPeriods = clampedInt (takeOption (options, key::ringPeriods), defaultRingPeriods, 1, 3);
        if (const auto u = takeOption (options, key::usesOutputDevice); ! u.isVoid())
            row.usesOutputDevice = static_cast<bool> (u);
    }
    if (auto* o = options.getDynamicObject(); o != nullptr && ! o->getProperties().isEmpty())
        row.options = options;
    return row;
}

juce::var Settings::toVar (const Settings& s)
{
    auto* o = new juce::DynamicObject();
    // The current version is written whatever the file once said, since fromVar has already
    // brought the settings to the current form.
    o->setProperty (key::schemaVersion, currentSchemaVersion);

    auto* sink = new juce::DynamicObject();
    sink->setProperty (key::type, s.sink.type);
    sink->setProperty (key::id, s.sink.id);
    o->setProperty (key::sink, sink);
    o->setProperty (key::preferredSampleRate, s.sink.preferredSampleRate);
    o->setProperty (key::preferredPeriodFrames, s.sink.preferredPeriodFrames);
    o->setProperty (key::outputRingPeriods, s.sink.outputRingPeriods);

    auto* hw = new juce::DynamicObject();
    hw->setProperty (key::id, s.hwInput.id);
    hw->setProperty (key::enabled, s.hwInput.enabled);
    o->setProperty (key::hwInput, hw);

    auto* sys = new juce::DynamicObject();
    sys->setProperty (key::mode, systemAudioModeName (s.systemAudio.mode));
    sys->setProperty (key::captureDeviceId, s.systemAudio.captureDeviceId);
    sys->setProperty (key::audioInDeviceId, s.systemAudio.audioInDeviceId);
    sys->setProperty (key::insertEndpointId, s.systemAudio.insertEndpointId);
    o->setProperty (key::systemAudio, sys);

    const auto rows = [] (const std::vector<Row>& list, bool isOutput) {
        juce::Array<juce::var> a;
        for (const auto& r : list)
            a.add (rowToVar (r, isOutput));
        return juce::var (a);
    };
    o->setProperty (key::inputs, rows (s.inputs, false));
    o->setProperty (key::outputs, rows (s.outputs, true));

    auto* choices = new juce::DynamicObject();
    choices->setProperty (key::inputs, choicesToVar (s.lastChoices.inputs));
    choices->setProperty (key::outputs, choicesToVar (s.lastChoices.outputs));
    o->setProperty (key::lastChoices, choices);

    o->setProperty (key::matrices, objectOrEmpty (s.matrices));
    o->setProperty (key::matricesOut, objectOrEmpty (s.matricesOut));
    o->setProperty (key::midi, objectOrEmpty (s.midi));
    o->setProperty (key::startOnLogin, s.startOnLogin);

    auto* updates = new juce::DynamicObject();
    updates->setProperty (key::enabled, s.checkForUpdates.enabled);
    // The cast names JUCE's own 64-bit type: std::int64_t can be a different type of the same
    // size, for which juce::var has no exact constructor.
    updates->setProperty (key::lastCheckEpoch, static_cast<juce::int64> (s.checkForUpdates.lastCheckEpoch));
    o->setProperty (key::checkForUpdates, updates);

    o->setProperty (key::loaderState, s.loaderState);
    o->setProperty (key::loaderBypass, s.loaderBypass);
    o->setProperty (key::enabled, s.enabled);
    // The same rule as on reading: whatever is not "performance" becomes "eco".
    o->setProperty (key::powerMode, s.powerMode == "performance" ? "performance" : "eco");
    o->setProperty (key::lastTab, s.lastTab);
    o->setProperty (key::previousDefaultSink, s.previousDefaultSink);
    o->setProperty (key::macOutputRate, rateToVar (s.macOutputRate));
    o->setProperty (key::macInputRate, rateToVar (s.macInputRate));
    return o;
}

Settings Settings::fromVar (const juce::var& v)
{
    // Starting from the defaults means that a member the file lacks already has its value, and
    // that a value which isn't an object yields plain defaults.
    auto s = fresh();
    s.schemaVersion = currentSchemaVersion;
    if (! isObject (v))
        return s;

    // Routing fields: a wrong-typed value keeps the fresh value.
    const auto sink = member (v, key::sink);
    readString (sink, key::type, s.sink.type);
    readString (sink, key::id, s.sink.id);
    // The detour through RoutingFields lets files and page edits share readOutputParameters. The
    // ring count has to be settled before the rows are read, as it is their default.
    auto fields = currentRouting (s);
    readOutputParameters (v, fields);
    s.sink.preferredSampleRate = fields.preferredSampleRate;
    s.sink.preferredPeriodFrames = fields.preferredPeriodFrames;
    s.sink.outputRingPeriods = fields.outputRingPeriods;

    const auto hw = member (v, key::hwInput);
    readString (hw, key::id, s.hwInput.id);
    readBool (hw, key::enabled, s.hwInput.enabled);

    const auto sys = member (v, key::systemAudio);
    // An unknown mode name is ignored like a wrong type.
    if (const auto m = member (sys, key::mode); m.isString())
        if (auto mode = systemAudioModeFromName (m.toString()))
            s.systemAudio.mode = *mode;
    readString (sys, key::captureDeviceId, s.systemAudio.captureDeviceId);
    readString (sys, key::audioInDeviceId, s.systemAudio.audioInDeviceId);
    readString (sys, key::insertEndpointId, s.systemAudio.insertEndpointId);
    readString (v, key::previousDefaultSink, s.previousDefaultSink);

    s.macOutputRate = rateFromVar (member (v, key::macOutputRate));
    s.macInputRate = rateFromVar (member (v, key::macInputRate));

    // Copied, so that removing cells from these settings later leaves v as it is.
    if (const auto m = member (v, key::matrices); isObject (m))
        s.matrices = deepCopyVar (m);
    if (const auto m = member (v, key::matricesOut); isObject (m))
        s.matricesOut = deepCopyVar (m);
    if (const auto m = member (v, key::midi); isObject (m))
        s.midi = deepCopyVar (m);

    readBool (v, key::startOnLogin, s.startOnLogin);

    const auto updates = member (v, key::checkForUpdates);
    // A bare true or false is accepted in place of the object and sets enabled alone.
    if (updates.isBool())
        s.checkForUpdates.enabled = static_cast<bool> (updates);
    else
    {
        readBool (updates, key::enabled, s.checkForUpdates.enabled);
        if (const auto e = member (updates, key::lastCheckEpoch); isNumber (e))
        {
            // Zero, negative and non-finite times become 0, and the cap is applied before the cast
            // so that the result fits.
            const double d = static_cast<double> (e);
            s.checkForUpdates.lastCheckEpoch =
                std::isfinite (d) && d > 0 ? static_cast<std::int64_t> (std::min (d, maxEpochSeconds)) : 0;
        }
    }
    // A stored time ahead of the clock, as after the clock was set back, is pulled to now, so the
    // last check doesn't lie in the future.
    s.checkForUpdates.lastCheckEpoch = std::min (s.checkForUpdates.lastCheckEpoch, nowSeconds());

    readString (v, key::loaderState, s.loaderState);
    readBool (v, key::loaderBypass, s.loaderBypass);
    readBool (v, key::enabled, s.enabled);

    readString (v, key::powerMode, s.powerMode);
    s.powerMode = s.powerMode == "performance" ? "performance" : "eco";
    readString (v, key::lastTab, s.lastTab);
    if (s.lastTab != "routing" && s.lastTab != "settings")
        s.lastTab = "tessaly";

    const auto choices = member (v, key::lastChoices);
    choicesFromVar (member (choices, key::inputs), s.lastChoices.inputs);
    choicesFromVar (member (choices, key::outputs), s.lastChoices.outputs);

    // Rows, in file order; elements that are not objects are skipped. The rows then decide the
    // routing fields; a file without rows gets them from its fields.
    if (const auto* ins = member (v, key::inputs).getArray())
    {
        // fresh() has put rows in already, and the file's rows take their place. An empty inputs
        // array still comes this way and clears them.
        s.inputs.clear();
        s.outputs.clear();
        // An edit makes one row for each input id ("sys", "hw") and one output row: rows beyond
        // those (a second row of an id, more than a few rows of ids no edit makes, output rows
        // past the second) are left out, counted with the text the first of them would carry,
        // so that a file of many rows neither slows every later step nor is written back.
        const auto leaveOut = [&s] (const Row& row) {
            // The text is set while the count is still 0, so later rows raise the number and leave
            // the first text.
            if (s.rowsLeftOut.count++ == 0)
                s.rowsLeftOut.message = duplicateRowMessage (row.id);
        };
        for (const auto& r : *ins)
            if (isObject (r))
            {
                auto row = rowFromVar (r, false, s.sink.outputRingPeriods);
                // Of the ids "sys", "hw", "sys" the first two rows stay and the third is left out.
                // Rows with other ids stay up to maxOtherInputRows, one for each id.
                const bool idHeld = std::any_of (s.inputs.begin(), s.inputs.end(),
                                                 [&row] (const Row& kept) { return kept.id == row.id; });
                const bool editable = row.id == "sys" || row.id == "hw";
                const auto others = std::count_if (s.inputs.begin(), s.inputs.end(), [] (const Row& kept) {
                    return kept.id != "sys" && kept.id != "hw";
                });
                if (idHeld || (! editable && (size_t) others >= maxOtherInputRows))
                    leaveOut (row);
                else
                    s.inputs.push_back (std::move (row));
            }
        if (const auto* outs = member (v, key::outputs).getArray())
            for (const auto& r : *outs)
                if (isObject (r))
                {
                    auto row = rowFromVar (r, true, s.sink.outputRingPeriods);
                    // Output rows are limited by number alone; their ids are not compared.
                    if (s.outputs.size() >= maxOutputRows)
                        leaveOut (row);
                    else
                        s.outputs.push_back (std::move (row));
                }
        refreshRows (s); // appends the fields' output row when there is none
        applyRoutingFromRows (s);
    }
    else
        rowsFromRouting (s, currentRouting (s));
    return s;
}

//==============================================================================
Settings Settings::loadFromFile (const juce::File& file, juce::String* status, juce::String* detail, bool* keepFile)
{
    // Set before the first return, so the caller gets an answer on each path.
    if (keepFile != nullptr)
        *keepFile = false;
    const auto report = [&] (const char* st, const juce::String& text) {
        if (status != nullptr)
            *status = st;
        if (detail != nullptr)
            *detail = text;
    };

    // A missing file, or a folder in its place, is no error: the defaults apply and nothing is
    // copied aside.
    if (! file.exists() || file.isDirectory())
    {
        report ("reset", "no settings file yet: defaults");
        return fresh();
    }

    juce::MemoryBlock bytes;
    const auto read = RezovErizo::OutsideFile::readAll (file, maxFileBytes, bytes);
    juce::var value;
    // Starts as the read's result, so a failed read skips the parser and ends in the same branch
    // as a failed parse.
    auto parsed = read;
    RezovErizo::JsonContainerBounds bounds;
    if (read.wasOk())
        parsed = RezovErizo::parseStrictJson (bytes.getData(), bytes.getSize(), value,
                                              static_cast<std::size_t> (maxFileBytes), bounds);
    // A bare value such as 42 is valid JSON but can't hold settings. An array passes here and is
    // dealt with further down.
    if (parsed.wasOk() && ! (isObject (value) || value.isArray()))
        parsed = juce::Result::fail ("not an object");

    if (parsed.failed())
    {
        // The read's result goes along, so copyAside knows when the bytes are incomplete and reads
        // the start itself.
        const bool kept = copyAside (file, bytes, read.wasOk());
        const auto reason = parsed.getErrorMessage().isNotEmpty() ? parsed.getErrorMessage() : "not an object";
        if (! kept && read.failed())
        {
            // Neither read nor copied: the user's file is all there is of their settings, so
            // this run keeps its settings in memory and never saves over it.
            if (keepFile != nullptr)
                *keepFile = true;
            report ("corrupt", "unparsable, defaults used: " + reason + unreadableTail);
            return fresh();
        }
        // Reached when a copy is kept, earlier ones included, or the file was read in full.
        // keepFile stays false.
        report ("corrupt", "unparsable, defaults used: " + reason);
        return fresh();
    }
    // A top-level array holds no settings: the fresh ones replace it at the next save, so it is
    // kept aside as a broken file is.
    if (value.isArray())
        copyAside (file, bytes, true);
    report ("ok", "loaded " + file.getFullPathName());
    auto loaded = fromVar (value);
    // What the parser left out is added to the rows left out, and its text is used just when no
    // row was: 2 rows and 3 values give a count of 5 with the row's text.
    if (bounds.leftOut > 0 && loaded.rowsLeftOut.count == 0)
        loaded.rowsLeftOut.message = "values beyond the reader's bounds";
    loaded.rowsLeftOut.count += static_cast<int> (bounds.leftOut);
    return loaded;
}

bool Settings::keepAsideBeforeSave (const juce::File& file)
{
    // Nothing at this path means nothing to keep, so the answer is yes.
    if (! file.exists() || file.isDirectory())
        return true;
    juce::MemoryBlock bytes;
    const auto read = RezovErizo::OutsideFile::readAll (file, maxFileBytes, bytes);
    // Tested here because copyAside says yes without reading anything once enough copies exist; a
    // file that can't be read even in part must still give no.
    if (read.failed() && RezovErizo::OutsideFile::readStart (file, maxCorruptCopyBytes, bytes).failed())
        return false;
    return copyAside (file, bytes, read.wasOk());
}

bool Settings::saveToFile (const Settings& settings, const juce::File& file, juce::String* why)
{
    return saveTextToFile (fileText (settings), file, why);
}

juce::String Settings::fileText (const Settings& settings)
{
    // One layout everywhere: CR LF line ends, also where the formatter wrote LF.
    return RezovErizo::withLineEnds (jsonText (syncedVar (settings), true));
}

bool Settings::saveTextToFile (const juce::String& text, const juce::File& file, juce::String* why)
{
    // On systems with Unix permissions 0700 gives the folder to its owner alone. A failure returns
    // before the file is touched.
    if (! RezovErizo::Platform::ensureFolderExists (file.getParentDirectory(), 0700))
    {
        if (why != nullptr)
            *why = "the folder " + file.getParentDirectory().getFullPathName() + " cannot be made";
        return false;
    }
    // The user's file: kept where a link of theirs says it is.
    const auto utf8 = text.toUTF8();
    // sizeInBytes counts the terminating null, which must not land in the file.
    return RezovErizo::AtomicFileWriter::replaceContentThroughLink (file, utf8.getAddress(), utf8.sizeInBytes() - 1,
                                                                    RezovErizo::AtomicFileWriter::Access::ownerOnly, why);
}

//==============================================================================
juce::StringArray Settings::applyEdits (Settings& settings, const juce::var& patch)
{
    auto* changes = patch.getDynamicObject();
    if (changes == nullptr)
        return {};

    // The rows are brought in line first, so a mismatch from before the edit isn't reported as
    // part of it.
    syncRowsFromRouting (settings);
    const auto before = syncedVar (settings);
    // The patch goes into a copy, and before stays as it was for the comparisons below.
    const auto merged = deepCopyVar (before);
    auto* into = merged.getDynamicObject();

    for (const auto& p : changes->getProperties())
    {
        if (isKeptFromPage (p.name))
            continue;
        // This var shares its object with merged, so setting members through target changes merged
        // itself.
        const auto current = into->getProperty (p.name);
        if (auto* target = current.getDynamicObject(); target != nullptr && isObject (p.value))
        {
            // Objects merge one level deep: {"hwInput": {"enabled": false}} keeps the id of
            // hwInput. The time of the last check can't be set by a patch, and inner names that
            // fromVar doesn't read fall away there.
            for (const auto& inner : p.value.getDynamicObject()->getProperties())
                if (! (p.name == key::checkForUpdates && inner.name == key::lastCheckEpoch))
                    target->setProperty (inner.name, deepCopyVar (inner.value));
        }
        else if (p.name == key::checkForUpdates && p.value.isBool() && target != nullptr)
            target->setProperty (key::enabled, p.value);
        else if (into->hasProperty (p.name))
            into->setProperty (p.name, deepCopyVar (p.value));
    }

    // Routing changes, compared by their text. The three output parameters live in the rows as
    // well and move them; any other routing change rebuilds the rows from the routing fields.
    const std::array<const juce::Identifier*, 6> routingKeys { &key::sink, &key::preferredSampleRate,
                                                               &key::preferredPeriodFrames, &key::outputRingPeriods,
                                                               &key::hwInput, &key::systemAudio };
    bool routingChanged = false, rowsRebuilt = false;
    for (const auto* name : routingKeys)
        if (jsonText (member (before, *name), false) != jsonText (member (merged, *name), false))
        {
            routingChanged = true;
            rowsRebuilt = rowsRebuilt
                       || ! (*name == key::preferredSampleRate || *name == key::preferredPeriodFrames
                             || *name == key::outputRingPeriods);
        }
    if (rowsRebuilt)
    {
        // Without an inputs array fromVar builds the rows from the routing fields. Left in, the
        // old rows would decide the fields and undo the edit.
        into->removeProperty (key::inputs);
        into->removeProperty (key::outputs);
    }

    auto next = fromVar (merged);
    if (routingChanged && ! rowsRebuilt)
    {
        // fromVar has just let the old rows decide the fields, so the edit is read from merged
        // again and put into the rows. With 44100 in the output row and 48000 in the patch, next
        // holds 44100 until this point.
        auto fields = currentRouting (next);
        readOutputParameters (merged, fields);
        next.outputs.front().sampleRate = fields.preferredSampleRate;
        next.outputs.front().periodFrames = fields.preferredPeriodFrames;
        next.sink.outputRingPeriods = fields.outputRingPeriods;
        // The insert row has a ring count of its own, which would otherwise keep the old value.
        for (auto& row : next.inputs)
            if (row.id == "sys" && row.driver == "apoInsert")
                row.ringPeriods = fields.outputRingPeriods;
        refreshRows (next);
        applyRoutingFromRows (next);
    }
    // Before the list of changes, so that removed cells put "matrices" on it, and while settings
    // still holds the old devices to compare with.
    purgeStaleMatrixCells (settings, next);
    const auto changed = changedTopLevelKeys (before, syncedVar (next));
    settings = std::move (next);
    return changed;
}

Settings::RowEdit Settings::commitEdited (Settings& current, const Settings& edited)
{
    auto next = edited;
    refreshRows (next);
    // The edited rows lead here and the routing fields follow, the reverse of an applyEdits that
    // rebuilds the rows.
    applyRoutingFromRows (next);
    purgeStaleMatrixCells (current, next);
    RowEdit result;
    result.ok = 1;
    result.changedKeys = changedTopLevelKeys (syncedVar (current), syncedVar (next));
    // Assigned last, since the purge and the list of changes both need the old values.
    current = std::move (next);
    return result;
}

//==============================================================================
juce::var Settings::validity (const Settings& settings)
{
    const auto roleWord = [] (const Row& row) -> juce::String {
        // The id decides before the driver, so a "sys" row is "system" even while its driver is
        // wrong or unset.
        if (row.id == "sys")
            return "system";
        if (row.id == "hw")
            return "hardware";
        if (row.driver == "auto")
            return "any";
        if (const auto* d = findDriverInfo (row.driver, Side::source))
            return d->role == Role::system ? "system" : d->role == Role::hardware ? "hardware"
                                                                                  : "";
        return {};
    };
    const auto sinkType = [] (const Row& row) {
        // A stored type name wins over the one made from the driver, which can't give back names
        // that fold together, such as "DirectSound".
        return row.juceType ? *row.juceType : juceTypeName (row.driver, row.exclusive);
    };
    const auto sinkId = [] (const Row& row) -> juce::String {
        if (row.juceId)
            return *row.juceId;
        return findDriverInfo (row.driver, Side::output) != nullptr ? row.deviceId : juce::String();
    };

    juce::Array<juce::var> ins, outs;
    // Problems and missing devices are passed on as the rows hold them and not judged again, so
    // the rows must be up to date by now.
    for (const auto& row : settings.inputs)
    {
        auto v = rowToVar (row, false);
        v.getDynamicObject()->setProperty ("role", roleWord (row));
        v.getDynamicObject()->setProperty ("invalidReason", row.problem);
        v.getDynamicObject()->setProperty ("incomplete", row.needsDevice);
        ins.add (v);
    }
    juce::StringArray parts;
    for (const auto& row : settings.outputs)
    {
        auto v = rowToVar (row, true);
        v.getDynamicObject()->setProperty ("sinkType", sinkType (row));
        v.getDynamicObject()->setProperty ("sinkId", sinkId (row));
        v.getDynamicObject()->setProperty ("invalidReason", row.problem);
        v.getDynamicObject()->setProperty ("incomplete", row.needsDevice);
        outs.add (v);
        // An output with a problem adds nothing to the key, so a refused second output leaves the
        // first one's key as it was.
        if (row.problem.isEmpty())
            parts.add (sinkType (row) + "|" + sinkId (row));
    }

    // One output keeps its part as it is; several are joined with "+" after escaping "%" and "+".
    juce::String key;
    // One ASIO output on "A" gives "ASIO|A"; two give "+ASIO|A+ASIO|B". "%" is escaped before "+",
    // or the "%" of a fresh "%2B" would be escaped again. Without a usable output the key is
    // empty.
    if (parts.size() == 1)
        key = parts[0];
    else
        for (const auto& part : parts)
            key << "+" << part.replace ("%", "%25").replace ("+", "%2B");

    auto* o = new juce::DynamicObject();
    o->setProperty ("inputs", ins);
    o->setProperty ("outputs", outs);
    o->setProperty ("outputTupleKey", key);
    return o;
}

SourceDeviceMode Settings::sourceDeviceModeFor (const Row& row, const Row* output)
{
    RowDeviceContext context;
    if (output != nullptr)
    {
        // The platform follows from the output's driver, not from the host, so an "auto" system
        // row beside a PipeWire output has no device to choose.
        context.platform = outputDriverPlatform (output->driver);
        context.outputs.push_back ({ output->id, output->driver, output->deviceId, true, output->exclusive, false, false });
    }
    RowView view { row.id, row.driver, row.deviceId, true, false, false, false };
    if (row.driver == "apoInsert")
    {
        // A Row holds a definite flag, so it is marked as given, and sourceDeviceMode then follows
        // it without looking at the output.
        view.usesOutputDevice = row.usesOutputDevice;
        view.usesOutputDeviceGiven = true;
    }
    return sourceDeviceMode (view, context);
}

juce::String Settings::checkSourceDevice (const Row& row, const Row* output, const juce::String& chosen,
                                          const juce::String& defaultOutput)
{
    const juce::String usesOutput =
        "APO insert uses the output device. Choose it as the output, or switch this source to Capture device.";
    switch (sourceDeviceModeFor (row, output))
    {
        case SourceDeviceMode::none:
            return chosen.isNotEmpty() ? "This source has no device to choose." : "";
        case SourceDeviceMode::output:
        {
            // With no output to compare with, an empty choice is the one that fits.
            if (output == nullptr)
                return chosen.isEmpty() ? juce::String() : usesOutput;
            const auto& out = output->deviceId;
            // A choice fits when it equals the output's device, or when one of the two is empty
            // and the other is the default device. With the default unknown they must be equal, so
            // an empty choice beside the output "A" is refused.
            if (chosen == out || (defaultOutput.isNotEmpty() && chosen.isEmpty() && out == defaultOutput)
                || (defaultOutput.isNotEmpty() && out.isEmpty() && chosen == defaultOutput))
                return {};
            return usesOutput;
        }
        case SourceDeviceMode::own: break;
    }
    return {};
}

juce::var Settings::matrixFor (const Settings& settings, const juce::String& matrixKey)
{
    // An empty key is looked up as "|", the form that an output with neither type nor id has in
    // validity. The matrix returned shares its data with the settings, so changing its members
    // changes the stored one.
    if (auto* o = settings.matrices.getDynamicObject())
        return o->getProperty (matrixKey.isEmpty() ? juce::String ("|") : matrixKey);
    return {};
}

void Settings::setMatrixFor (Settings& settings, const juce::String& matrixKey, const juce::var& matrix)
{
    // Replaces a void or wrong-typed value, so that there is an object to write to.
    if (! isObject (settings.matrices))
        settings.matrices = new juce::DynamicObject();
    settings.matrices.getDynamicObject()->setProperty (matrixKey.isEmpty() ? juce::String ("|") : matrixKey, matrix);
}

void Settings::removeMatrixCells (Settings& settings, const juce::String& prefix, bool spareInsertKeys)
{
    auto* all = settings.matrices.getDynamicObject();
    if (all == nullptr)
        return;
    for (const auto& m : all->getProperties())
    {
        const auto name = m.name.toString();
        // With spareInsertKeys, matrices stored under "apo|" or "asio|" keep their cells;
        // purgeStaleMatrixCells asks for this when the capture device changes.
        if (spareInsertKeys && (name.startsWith ("apo|") || name.startsWith ("asio|")))
            continue;
        // The array is shared with the settings, not copied, so the removals below act on the
        // stored matrix.
        auto* cells = member (m.value, key::cells).getArray();
        if (cells == nullptr)
            continue;
        // Counts down because a removal shifts the cells after it, and counting up would skip one.
        // A cell goes when it is a pair whose first entry starts with the prefix; cells of another
        // shape stay.
        for (int i = cells->size(); --i >= 0;)
            if (const auto* cell = cells->getReference (i).getArray();
                cell != nullptr && cell->size() == 2 && cell->getReference (0).toString().startsWith (prefix))
                cells->remove (i);
    }
}

void Settings::purgeStaleMatrixCells (const Settings& before, Settings& after)
{
    if (hardwareInputChangeMatters (before.hwInput.id, before.lastChoices.inputs, after.hwInput.id))
        removeMatrixCells (after, "hw:", false);
    // Clearing the capture device removes nothing, while going to "B" from "A" or from none drops
    // the "sys:" cells.
    if (after.systemAudio.captureDeviceId.isNotEmpty()
        && after.systemAudio.captureDeviceId != before.systemAudio.captureDeviceId)
        removeMatrixCells (after, "sys:", true);
}

bool Settings::hardwareInputChangeMatters (const juce::String& current, const ChoiceMap& choices,
                                           const juce::String& next)
{
    // Clearing the input, or keeping it, leaves the cells in place.
    if (next.isEmpty() || next == current)
        return false;
    if (current.isNotEmpty())
        return true;
    // Going from no input to one that is remembered for "auto" or for a hardware kind counts as
    // the same input coming back. With {"alsa": "mic"} remembered, "mic" gives false and "line"
    // gives true.
    for (const auto& [kind, device] : choices)
        if (device == next)
            if (const auto* d = findDriverInfo (kind, Side::source);
                kind == "auto" || (d != nullptr && d->role == Role::hardware))
                return false;
    return true;
}
} // namespace velko::vasq
