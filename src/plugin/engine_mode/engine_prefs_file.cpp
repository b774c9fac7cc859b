/*
 * Converts between the JSON text of the preferences file and the records held in memory. Reading
 * runs from text through a strict parse and the version check to the flags and cells; one bad cell
 * is skipped, while a problem with the whole file fails the read. Writing starts from the root
 * that the read returned and changes just the flags and the dirty cells in a copy of it. No lock
 * is taken here, so the caller has to hold one across reading, composing and writing.
 */
#include "plugin/engine_mode/engine_prefs_file.h"

#include "common/files/outside_file.h"
#include "common/text/strict_json.h"
#include "platform/folders.h"
#include "plugin/engine_mode/gpu_device_info.h"
#include "plugin/engine_mode/latency_options.h"
#include "plugin/snapshots/detail/json_values.h"
#include "plugin/snapshots/store_files.h"

#include <cmath>

namespace RezovErizo
{
namespace Keys = EnginePrefsKeys;
namespace Limits = EnginePrefsLimits;

namespace
{
/** Digit strings are read saturating here: anything this large is out of range anyway. */
constexpr std::int64_t digitSaturation = 1000000000;

std::optional<std::int64_t> digitsValue (const juce::String& text)
{
    if (text.isEmpty())
        return std::nullopt;

    std::int64_t value = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (c < '0' || c > '9')
            return std::nullopt;
        // Limiting the value at each digit keeps the intermediate result at or below 10000000009,
        // so a digit string of any length cannot overflow.
        value = juce::jmin (value * 10 + (std::int64_t) (c - '0'), digitSaturation);
    }
    return value;
}

// A missing member and one of another type both give an empty string. For the device that makes
// validateEngineCell refuse the cell; for the name and location it only means that none is known.
juce::String stringMember (const juce::DynamicObject& object, const char* key)
{
    const auto& value = object.getProperty (key);
    return value.isString() ? value.toString() : juce::String();
}

/** A cell as the file holds it, before validation; none when its engine is not one of the words. */
std::optional<EngineCell> cellFromJson (const juce::var& value)
{
    const auto* object = value.getDynamicObject();
    if (object == nullptr)
        return std::nullopt;

    const auto& engineValue = object->getProperty (Keys::engine);
    const auto engine = engineValue.isString() ? engineKindFromWord (engineValue.toString()) : std::nullopt;
    if (! engine)
        return std::nullopt;

    EngineCell cell;
    cell.engine = *engine;
    cell.device = stringMember (*object, Keys::device);
    cell.deviceName = stringMember (*object, Keys::deviceName);
    cell.deviceLocation = stringMember (*object, Keys::deviceLocation);

    // A q that is not a number counts as 0. That does no harm beside a positive targetMs, from
    // which validateEngineCell derives q anew.
    const auto& q = object->getProperty (Keys::q);
    cell.q = detail::isJsonNumber (q) ? detail::toInt32 (q) : 0;

    const auto& target = object->getProperty (Keys::targetMs);
    cell.targetMs = detail::isJsonNumber (target) ? (double) target : 0.0;

    // Absent means the original mode; anything present but not a number is refused.
    if (object->hasProperty (Keys::hybridMode))
    {
        const auto& mode = object->getProperty (Keys::hybridMode);
        // 0 is neither of the two modes validateEngineCell accepts, which is how the refusal comes
        // about.
        cell.hybridMode = detail::isJsonNumber (mode) ? detail::toInt32 (mode) : 0;
    }
    return cell;
}

juce::var cellToJson (const EngineCell& cell)
{
    auto* object = new juce::DynamicObject();
    object->setProperty (Keys::engine, engineKindWord (cell.engine));
    object->setProperty (Keys::device, cell.device);
    object->setProperty (Keys::q, (int) cell.q);
    object->setProperty (Keys::targetMs, cell.targetMs);
    object->setProperty (Keys::hybridMode, (int) cell.hybridMode);
    // Name and location are written as a pair: a cell that has just one of them is stored with
    // neither.
    if (cell.deviceName.isNotEmpty() && cell.deviceLocation.isNotEmpty())
    {
        object->setProperty (Keys::deviceName, cell.deviceName);
        object->setProperty (Keys::deviceLocation, cell.deviceLocation);
    }
    return juce::var (object);
}

// A flag that is missing or of an unsuitable type takes the fallback and does not fail the file.
bool readFlag (const juce::DynamicObject& root, const char* key, bool fallback)
{
    const auto& value = root.getProperty (key);
    return detail::isBoolOrNumber (value) ? detail::truthOf (value) : fallback;
}

// Values read before the failure stay in the result, so callers must check status.failed before
// using them.
void fail (EnginePrefsParseResult& result, const juce::String& error)
{
    result.status.failed = true;
    result.error = error;
}

void readCells (const juce::var& cellsValue, EnginePrefsParseResult& result)
{
    // Missing cells, or a value that is not an object, mean no remembered cells, not a failed
    // read.
    const auto* cells = cellsValue.getDynamicObject();
    if (cells == nullptr)
        return;

    // Counts members before any is checked, so 513 fail the whole file even if some would have
    // been rejected; 512 are still read.
    if (cells->getProperties().size() > Limits::maxCells)
    {
        fail (result, EnginePrefsErrors::tooManyCells);
        return;
    }

    for (const auto& member : cells->getProperties())
    {
        const auto key = engineCellKeyFromName (member.name.toString());
        auto cell = cellFromJson (member.value);
        bool adjusted = false;

        // The order matters: key and cell are dereferenced only once both are known to hold a
        // value.
        if (! key || ! cell || ! validateEngineCell (*key, *cell, adjusted))
        {
            ++result.status.cellsRejected;
            continue;
        }

        ++result.status.cellsAccepted;
        if (adjusted)
            ++result.status.cellsAdjusted;
        // Two spellings of one key, such as "48000/64" and "048000/64", both count as accepted,
        // and the later one wins.
        result.values.cells[*key] = *cell;
    }
}
} // namespace

juce::String engineCellName (const EngineCellKey& key)
{
    return juce::String (key.sampleRate) + "/" + juce::String (key.blockSize);
}

std::optional<EngineCellKey> engineCellKeyFromName (const juce::String& name)
{
    const auto slash = name.indexOfChar ('/');
    // Covers both a name without a slash (-1) and one that starts with it (0). A second slash ends
    // up in the block part, where digitsValue refuses it.
    if (slash < 1)
        return std::nullopt;

    const auto rate = digitsValue (name.substring (0, slash));
    const auto block = digitsValue (name.substring (slash + 1));
    if (! rate || ! block)
        return std::nullopt;

    if (*rate < EngineCellKey::minSampleRate || *rate > EngineCellKey::maxSampleRate
        || *block < EngineCellKey::minBlockSize || *block > EngineCellKey::maxBlockSize)
        return std::nullopt;

    return EngineCellKey { (std::int32_t) *rate, (std::int32_t) *block };
}

// The cell is changed in place and may already be altered when the result is false, so pass a copy
// if the original is still needed.
bool validateEngineCell (const EngineCellKey& key, EngineCell& cell, bool& adjusted)
{
    adjusted = false;

    if (! key.isValid() || (cell.hybridMode != 1 && cell.hybridMode != 2) || cell.device.isEmpty()
        || cell.device.length() > Limits::maxDeviceLength)
        return false;

    // One overlong text drops both, since a name and a location are only stored together.
    if (cell.deviceName.length() > Limits::maxDeviceTextLength || cell.deviceLocation.length() > Limits::maxDeviceTextLength)
    {
        cell.deviceName = {};
        cell.deviceLocation = {};
        adjusted = true;
    }

    if (cell.engine != EngineKind::cpu && cell.device == Gpu::cpuDeviceId)
        return false;

    // NaN compares false with both bounds and would slip through them, hence the separate check
    // for finite values.
    if (! std::isfinite (cell.targetMs) || cell.targetMs < 0.0 || cell.targetMs > Limits::maxTargetMs)
        return false;

    const auto rate = (double) key.sampleRate;

    // A positive target takes precedence over q: the stored q is replaced whenever it differs from
    // the step for this block size and rate.
    if (cell.targetMs > 0.0)
    {
        const auto q = LatencyOptions::stepForMs (key.blockSize, rate, cell.targetMs);
        if (q != cell.q)
        {
            cell.q = q;
            adjusted = true;
        }
        return true;
    }

    if (cell.q == 0)
        return true;

    // Without a target, q is the only source of the latency, so a value that is not an option for
    // this shape cannot be repaired.
    if (! LatencyOptions::isOption (key.blockSize, cell.q, rate))
        return false;

    cell.targetMs = LatencyOptions::latencyMs (cell.q, key.blockSize, rate);
    adjusted = true;
    return true;
}

EnginePrefsParseResult readEnginePrefsFile (const juce::File& file)
{
    EnginePrefsParseResult result;
    result.status.existed = file.getFullPathName().isNotEmpty() && file.existsAsFile();

    juce::String text;
    if (result.status.existed)
        if (const auto read = OutsideFile::readText (file, (std::uint64_t) maxStoreFileBytes, text); read.failed())
        {
            fail (result, read.getErrorMessage());
            return result;
        }
    const auto trimmed = text.trim();

    // A file with content that reads as nothing (only blanks, or emptied meanwhile) must
    // never be taken for a missing one, or the next write would replace it.
    if (result.status.existed && file.getSize() > 0 && trimmed.isEmpty())
    {
        fail (result, EnginePrefsErrors::readEmpty);
        return result;
    }

    // No text at this point means a missing or zero-length file. This counts as a successful read
    // with a void root, so the next write may create the file.
    if (trimmed.isEmpty())
        return result;

    juce::var root;
    // Valid JSON with another top level, such as an array, is refused as well, because the members
    // below are looked up in an object.
    if (parseStrictJson (text, root, (std::size_t) maxStoreFileBytes).failed() || root.getDynamicObject() == nullptr)
    {
        fail (result, EnginePrefsErrors::notAnObject);
        return result;
    }

    const auto& object = *root.getDynamicObject();

    const auto& versionValue = object.getProperty (Keys::version);
    if (! detail::isJsonNumber (versionValue))
    {
        fail (result, EnginePrefsErrors::missingVersion);
        return result;
    }

    const auto version = detail::toInt32 (versionValue);
    // With schema version 1, a 2 is reported as a newer file and a 0 as unsupported. Both block
    // writing, but only the first sets futureVersion, from which EnginePrefs picks its failure
    // text.
    if (version > Limits::schemaVersion)
    {
        result.status.futureVersion = true;
        fail (result, EnginePrefsErrors::futureVersion + juce::String (version));
        return result;
    }
    if (version < Limits::schemaVersion)
    {
        fail (result, EnginePrefsErrors::unsupportedVersion + juce::String (version));
        return result;
    }

    result.values.remember = readFlag (object, Keys::remember, true);
    result.values.clockKeepAlive = readFlag (object, Keys::clockKeepAlive, false);

    readCells (object.getProperty (Keys::cells), result);
    if (result.status.failed)
        return result;

    // Assigned last, so a failed result does not hand a root to a later write.
    result.root = root;
    return result;
}

juce::var composeEnginePrefsRoot (const juce::var& fileRoot, const EnginePrefsRecord& merged,
                                  const std::set<EngineCellKey>& dirtyKeys)
{
    auto* root = new juce::DynamicObject();
    // The var owns the object from here on by reference count; the raw pointer is just for filling
    // it.
    const juce::var rootValue (root);

    const auto* fileObject = fileRoot.getDynamicObject();
    if (fileObject != nullptr)
        for (const auto& member : fileObject->getProperties())
            root->setProperty (member.name, member.value);

    root->setProperty (Keys::version, Limits::schemaVersion);
    root->setProperty (Keys::remember, merged.remember);
    // The keep-alive is left out while settings are not remembered, matching mergedWith, which
    // ignores the file's value in that case.
    if (merged.remember)
        root->setProperty (Keys::clockKeepAlive, merged.clockKeepAlive);
    else
        root->removeProperty (Keys::clockKeepAlive);
    root->removeProperty (Keys::fullscreenGuard);

    // The cells member copied above still refers to the object of the parsed root. Filling a new
    // one leaves the caller's parse result unchanged.
    auto* cells = new juce::DynamicObject();
    const juce::var cellsValue (cells);

    if (fileObject != nullptr)
        if (const auto* fileCells = fileObject->getProperty (Keys::cells).getDynamicObject())
            for (const auto& member : fileCells->getProperties())
                cells->setProperty (member.name, member.value);

    for (const auto& key : dirtyKeys)
    {
        const auto name = engineCellName (key);

        // Another spelling of the same cell ("048000/64") would be read after ours
        // and override it, or bring a removed cell back.
        juce::Array<juce::Identifier> aliases;
        // Names are collected first because removing members would disturb this loop. A name that
        // gives no key equals no key, so entries that cannot be read stay.
        for (const auto& member : cells->getProperties())
            if (member.name.toString() != name && engineCellKeyFromName (member.name.toString()) == key)
                aliases.add (member.name);
        for (const auto& alias : aliases)
            cells->removeProperty (alias);

        // An existing member gets its new value in place, so the order of the cells in the file is
        // kept.
        const auto found = merged.cells.find (key);
        if (found != merged.cells.end())
            cells->setProperty (name, cellToJson (found->second));
        else
            cells->removeProperty (name);
    }

    root->setProperty (Keys::cells, cellsValue);
    return rootValue;
}

bool writeEnginePrefsFile (const juce::File& file, const juce::var& root)
{
    // A folder that cannot be created and a file that cannot be replaced give the same result;
    // EnginePrefs::write then keeps its changes for another try.
    if (! Platform::ensureFolderExists (file.getParentDirectory()))
        return false;
    return replaceStoreFile (file, juce::JSON::toString (root), AtomicFileWriter::Access::ownerOnly);
}
} // namespace RezovErizo
