/*
 * Converts MIDI control mappings between stored JSON and checked records, and holds the rules for
 * which combinations are valid. Stored data enters through readSettings, which validates each
 * mapping with readMapping and merges it with replaceMapping; settingsVar and settingsText lead
 * back to JSON. Loading and editing both ask modesFor, through isModeAllowed, whether a mode fits
 * a target kind and a source type. The one piece of shared state is the target table, whose row
 * order also decides the order of the mapping list.
 */
#include "desktop/midi/midi_mapping.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace velko::vasq::midi
{
const std::vector<Target>& buildTargetTable()
{
    // The table is filled inside call_once, so threads that arrive together wait until it is
    // complete. Nothing changes it afterwards, which keeps the references handed out here and the
    // row pointers from targetRow valid.
    static std::once_flag once;
    static std::vector<Target> table;
    std::call_once (once, [] {
        table.push_back ({ "volume", "Volume", TargetKind::continuous, -1 });
        table.push_back ({ "bypass", "Bypass", TargetKind::boolean, -1 });
        table.push_back ({ "dim", "Dim", TargetKind::boolean, -1 });
        table.push_back ({ "mute", "Mute", TargetKind::boolean, -1 });
        // Ids and names count from 1 but slots from 0: n = 16 gives "snapshot.16" with slot 15.
        for (int n = 1; n <= 16; ++n)
            table.push_back ({ "snapshot." + juce::String (n), "Recall snapshot " + juce::String (n), TargetKind::trigger, n - 1 });
    });
    return table;
}

int targetIndex (const juce::String& id)
{
    const auto& table = buildTargetTable();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].id == id) // exact, case-sensitive
            return (int) i;
    return -1;
}

std::optional<int> findTarget (const juce::String& id)
{
    const auto index = targetIndex (id);
    return index >= 0 ? std::optional<int> (index) : std::nullopt;
}

const Target* targetRow (const juce::String& id)
{
    const auto index = targetIndex (id);
    return index >= 0 ? &buildTargetTable()[(size_t) index] : nullptr;
}

TargetKind targetKind (const juce::String& id)
{
    const auto* row = targetRow (id);
    // An unknown id looks like a continuous target here. A caller that must reject unknown ids has
    // to test targetIndex first, as readMapping does.
    return row != nullptr ? row->kind : TargetKind::continuous;
}

juce::String kindText (TargetKind kind)
{
    switch (kind)
    {
        case TargetKind::boolean: return "bool";
        case TargetKind::trigger: return "trigger";
        case TargetKind::continuous: break;
    }
    return "continuous";
}

juce::String typeText (SourceType type)
{
    switch (type)
    {
        case SourceType::cc14: return "cc14";
        case SourceType::note: return "note";
        case SourceType::pitchBend: return "pitchBend";
        case SourceType::cc7: break;
    }
    return "cc7";
}

juce::String modeText (Mode mode)
{
    switch (mode)
    {
        case Mode::relative1: return "relative1";
        case Mode::relative2: return "relative2";
        case Mode::relative3: return "relative3";
        case Mode::toggle: return "toggle";
        case Mode::momentary: return "momentary";
        case Mode::absolute: break;
    }
    return "absolute";
}

std::optional<SourceType> typeFromText (const juce::String& text)
{
    // Searching through typeText keeps each spelling in one place. A new type must also join this
    // list, or its text is written but not read back. The match is case-sensitive.
    for (auto t : { SourceType::cc7, SourceType::cc14, SourceType::note, SourceType::pitchBend })
        if (typeText (t) == text)
            return t;
    return std::nullopt;
}

std::optional<Mode> modeFromText (const juce::String& text)
{
    // Works like typeFromText, so a new mode must be added here as well as to modeText.
    for (auto m : { Mode::absolute, Mode::relative1, Mode::relative2, Mode::relative3, Mode::toggle, Mode::momentary })
        if (modeText (m) == text)
            return m;
    return std::nullopt;
}

int maxNumber (SourceType type)
{
    switch (type)
    {
        // The second controller of a pair is number + 32, so the highest pair is 31 with 63.
        case SourceType::cc14: return 31;
        case SourceType::pitchBend: return 0;
        case SourceType::cc7:
        case SourceType::note: break;
    }
    return 127;
}

// An empty list means that the source type cannot drive this kind of target, and readMapping then
// drops the mapping. The cases are a note on a continuous target, and pitch bend on a boolean or a
// trigger.
std::vector<Mode> modesFor (TargetKind kind, SourceType type)
{
    using M = Mode;
    switch (kind)
    {
        case TargetKind::continuous:
            if (type == SourceType::cc7)
                return { M::absolute, M::relative1, M::relative2, M::relative3 };
            if (type == SourceType::note)
                return {};
            return { M::absolute };
        case TargetKind::boolean:
            if (type == SourceType::pitchBend)
                return {};
            if (type == SourceType::note)
                return { M::toggle, M::momentary };
            return { M::toggle, M::momentary, M::absolute };
        case TargetKind::trigger:
            if (type == SourceType::pitchBend)
                return {};
            return { M::momentary };
    }
    return {};
}

bool isModeAllowed (TargetKind kind, SourceType type, Mode mode)
{
    const auto modes = modesFor (kind, type);
    return std::find (modes.begin(), modes.end(), mode) != modes.end();
}

// The result is allowed only where modesFor is not empty. A continuous target with a note gives
// momentary here, which modesFor does not list, so readMapping tests for the empty list before it
// uses this default.
Mode defaultMode (TargetKind kind, SourceType type)
{
    if (kind == TargetKind::trigger)
        return Mode::momentary;
    if (kind == TargetKind::boolean)
        return Mode::toggle;
    return type == SourceType::note ? Mode::momentary : Mode::absolute;
}

bool defaultSoftTakeover (TargetKind kind, SourceType type)
{
    return kind == TargetKind::continuous && defaultMode (kind, type) == Mode::absolute;
}

bool canBe14bit (TargetKind kind, SourceType type, int number)
{
    return (type == SourceType::cc7 || type == SourceType::cc14) && number <= 31 && kind != TargetKind::trigger;
}

bool softTakeoverApplies (TargetKind kind, Mode mode)
{
    return kind == TargetKind::continuous && mode == Mode::absolute;
}

juce::String sourceKey (const Source& source)
{
    // The key names the source exactly and does not show overlap: "cc7/1/1" and "cc14/1/1" differ,
    // although sameControl treats those two as one control.
    return typeText (source.type) + "/" + juce::String (source.channel) + "/" + juce::String (source.number);
}

juce::String sourceText (const Source& s)
{
    const auto ch = " ch " + juce::String (s.channel);
    switch (s.type)
    {
        case SourceType::cc14: return "CC " + juce::String (s.number) + "+" + juce::String (s.number + 32) + ch + " (14-bit)";
        case SourceType::note: return "Note " + juce::String (s.number) + ch;
        case SourceType::pitchBend: return "Pitch bend" + ch;
        case SourceType::cc7: break;
    }
    return "CC " + juce::String (s.number) + ch;
}

namespace
{
/** A 14-bit pair on n occupies the 7-bit controllers n and n+32. */
bool pairCovers (const Mapping& pair, const Mapping& other)
{
    // The test works in one direction, so sameControl calls it both ways. A pair on 1 covers cc7
    // numbers 1 and 33.
    return pair.type == SourceType::cc14 && other.type == SourceType::cc7
        && (other.number == pair.number || other.number == pair.number + 32);
}

// The device is left out on purpose of the comparison: every open input drives every mapping, so
// the same control on two devices is still a conflict. Two pairs clash only on equal numbers,
// because a pair number ends at 31 and cannot equal another one's number + 32.
bool sameControl (const Mapping& a, const Mapping& b)
{
    if (a.channel != b.channel)
        return false;
    if (a.type == b.type && a.number == b.number)
        return true;
    return pairCovers (a, b) || pairCovers (b, a);
}
} // namespace

void replaceMapping (std::vector<Mapping>& list, const Mapping& m)
{
    // One new mapping can remove several old ones. A cc14 mapping on 1 for "dim" drops the former
    // "dim" mapping and also cc7 1 and cc7 33 of that channel. The list stays untouched until the
    // final move, so m may refer to one of its elements.
    std::vector<Mapping> next;
    for (const auto& p : list)
        if (p.target != m.target && ! sameControl (p, m))
            next.push_back (p);
    next.push_back (m);
    // An id that is not in the table has position -1 and sorts to the front; the stable sort keeps
    // several of these in their given order.
    std::stable_sort (next.begin(), next.end(),
                      [] (const Mapping& a, const Mapping& b) { return targetIndex (a.target) < targetIndex (b.target); });
    list = std::move (next);
}

// Type, mode and soft takeover are worked out in that order in local copies, because each depends
// on the one before. The output is assigned only after the last check, so a refusal leaves edited
// as it was.
juce::String applyMappingChanges (const Mapping& mapping, const juce::var& changes, Mapping& edited)
{
    auto* object = changes.getDynamicObject();
    if (object == nullptr)
        return "Nothing to change";
    const auto kind = targetKind (mapping.target);
    auto type = mapping.type;
    auto mode = mapping.mode;
    auto soft = mapping.softTakeover;

    if (object->hasProperty ("type"))
    {
        const auto text = changes["type"].toString();
        if (text != "cc7" && text != "cc14")
            return "The type can only be cc7 or cc14";
        // The optional can be read directly, since the test above lets through only two texts that
        // typeFromText knows.
        const auto requested = *typeFromText (text);
        // Asking for the type the mapping already has is no change and passes, even for a trigger
        // or a number above 31.
        if (requested != type)
        {
            if (type == SourceType::note || type == SourceType::pitchBend || kind == TargetKind::trigger || mapping.number > 31)
                return "This control cannot be 14-bit";
            type = requested;
            // A mode may not survive the new type: relative2 on cc7 becomes absolute on cc14,
            // where a continuous target has no relative modes. A "mode" in the same edit is
            // checked later, against the new type.
            if (! isModeAllowed (kind, type, mode))
                mode = kind == TargetKind::boolean ? Mode::toggle : Mode::absolute;
        }
    }
    if (object->hasProperty ("mode"))
    {
        const auto text = changes["mode"].toString();
        const auto requested = modeFromText (text);
        if (! requested)
            return "Unknown mode: " + text;
        if (! isModeAllowed (kind, type, *requested))
            return "That mode does not apply to this mapping";
        mode = *requested;
    }
    // Without an explicit value, soft takeover is switched off where it has no effect, keeps its
    // value if the mapping was absolute before, and takes the default when the mapping becomes
    // absolute. Changing a continuous cc7 mapping from relative1 to absolute therefore turns it
    // on.
    const bool applies = softTakeoverApplies (kind, mode);
    if (object->hasProperty ("softTakeover"))
    {
        const auto& value = changes["softTakeover"];
        if (! value.isBool())
            return "softTakeover must be true or false";
        // Only true is refused; false is accepted in each mode, as it matches what such a mapping
        // holds anyway.
        if ((bool) value && ! applies)
            return "Soft takeover does not apply to this mode";
        soft = (bool) value;
    }
    else if (! applies)
        soft = false;
    else if (mapping.mode != Mode::absolute)
        soft = defaultSoftTakeover (kind, type);

    edited = mapping;
    edited.type = type;
    edited.mode = mode;
    edited.softTakeover = soft;
    return {};
}

namespace
{
/** An integer, or a finite real with no fractional part. */
std::optional<double> wholeNumber (const juce::var& v)
{
    // Booleans and numeric strings are not accepted as numbers. The result stays a double so that
    // callers can check or clamp its range before casting to int, which a value such as 1e12 would
    // overflow.
    if (v.isInt() || v.isInt64())
        return (double) (juce::int64) v;
    if (v.isDouble())
    {
        const double d = v;
        // Infinity equals its own floor, so it would pass as a whole number without the finite
        // test.
        if (std::isfinite (d) && d == std::floor (d))
            return d;
    }
    return std::nullopt;
}

// Needs an element that holds an object, since the object pointer is used below without a null
// test; readSettings checks this first. A bad target, type, channel or number rejects the mapping,
// while an unsuitable mode or soft takeover value is mostly replaced by a default.
std::optional<Mapping> readMapping (const juce::var& element)
{
    Mapping m;
    m.target = element["target"].toString();
    if (targetIndex (m.target) < 0)
        return std::nullopt;
    const auto kind = targetKind (m.target);
    const auto type = typeFromText (element["type"].toString());
    if (! type)
        return std::nullopt;
    m.type = *type;
    const auto channel = wholeNumber (element["channel"]);
    if (! channel || *channel < 1 || *channel > 16)
        return std::nullopt;
    m.channel = (int) *channel;
    // Pitch bend ignores a stored number and keeps 0, so two pitch bend mappings on one channel
    // compare as the same control.
    if (m.type != SourceType::pitchBend)
    {
        const auto number = wholeNumber (element["number"]);
        if (! number || *number < 0 || *number > maxNumber (m.type))
            return std::nullopt;
        m.number = (int) *number;
    }
    // modesFor lists momentary for a cc14 trigger too, so that combination needs its own test.
    if (modesFor (kind, m.type).empty() || (m.type == SourceType::cc14 && kind == TargetKind::trigger))
        return std::nullopt;
    auto* object = element.getDynamicObject();
    if (! object->hasProperty ("mode"))
        m.mode = defaultMode (kind, m.type);
    else
    {
        // An unknown mode text, or momentary on a continuous target, rejects the mapping. Other
        // modes that do not fit are repaired: a trigger stored with "toggle" loads as momentary.
        const auto mode = modeFromText (element["mode"].toString());
        if (! mode || (*mode == Mode::momentary && kind == TargetKind::continuous))
            return std::nullopt;
        m.mode = isModeAllowed (kind, m.type, *mode) ? *mode : defaultMode (kind, m.type);
    }
    // A stored true is ignored where soft takeover does not apply, so a loaded mapping follows the
    // same rule as an edited one.
    m.softTakeover = false;
    if (softTakeoverApplies (kind, m.mode))
    {
        const auto& soft = element["softTakeover"];
        m.softTakeover = soft.isBool() ? (bool) soft : defaultSoftTakeover (kind, m.type);
    }
    m.device = element["device"].isString() ? element["device"].toString() : juce::String();
    return m;
}
} // namespace

StoredSettings readSettings (const juce::var& value)
{
    StoredSettings out;
    if (value.getDynamicObject() == nullptr)
        return out;
    if (const auto* devices = value["devices"].getArray())
        for (int i = 0; i < devices->size(); ++i)
        {
            // The limit counts devices kept, so a broken element or a repeated id uses no place.
            // If 256 are kept when i reaches 300 of 310 elements, the last 10 are counted as
            // unreadable at once.
            if ((int) out.devices.size() >= maxStoredDevices)
            {
                out.unreadable += devices->size() - i;
                break;
            }
            const auto& element = devices->getReference (i);
            const auto& id = element["id"];
            const auto& name = element["name"];
            if (element.getDynamicObject() == nullptr || ! id.isString() || ! name.isString() || id.toString().isEmpty() || name.toString().isEmpty())
            {
                ++out.unreadable;
                continue;
            }
            DeviceSetting d;
            d.id = id.toString();
            d.name = name.toString();
            // A missing or fractional occurrence leaves the default 0, and one out of range is
            // clamped: 300 becomes 255.
            if (const auto occurrence = wholeNumber (element["occurrence"]))
                d.occurrence = (int) juce::jlimit (0.0, 255.0, *occurrence);
            d.enabled = element["enabled"].isBool() ? (bool) element["enabled"] : true;
            // Ids stay unique: a later entry overwrites the earlier one in place and keeps its
            // position in the list.
            auto same = std::find_if (out.devices.begin(), out.devices.end(), [&] (const DeviceSetting& s) { return s.id == d.id; });
            if (same != out.devices.end())
                *same = d;
            else
                out.devices.push_back (d);
        }
    if (const auto* mappings = value["mappings"].getArray())
    {
        // Unlike the device limit, this one goes by stored position, broken elements included. Of
        // 1030 elements the first 1024 are read and 6 are counted as unreadable.
        out.unreadable += juce::jmax (0, mappings->size() - maxStoredMappings);
        for (int i = 0; i < juce::jmin (mappings->size(), maxStoredMappings); ++i)
        {
            const auto& element = mappings->getReference (i);
            const auto m = element.getDynamicObject() != nullptr ? readMapping (element) : std::nullopt;
            // Elements are merged in stored order, so on a conflict the later mapping wins.
            if (m)
                replaceMapping (out.mappings, *m);
            else
                ++out.unreadable;
        }
    }
    return out;
}

juce::var settingsVar (const std::vector<DeviceSetting>& devices, const std::vector<Mapping>& mappings)
{
    juce::Array<juce::var> deviceList, mappingList;
    for (const auto& d : devices)
    {
        auto* o = new juce::DynamicObject();
        // The object keeps its properties in the order they are set. Reordering these calls would
        // change the result of settingsText although no value differs.
        o->setProperty ("id", d.id);
        o->setProperty ("name", d.name);
        o->setProperty ("occurrence", d.occurrence);
        o->setProperty ("enabled", d.enabled);
        // The var holds a counted reference to the new object, which frees it together with its
        // last holder.
        deviceList.add (juce::var (o));
    }
    for (const auto& m : mappings)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("target", m.target);
        o->setProperty ("type", typeText (m.type));
        o->setProperty ("channel", m.channel);
        // Writing 0 matches what readMapping produces, so a leftover number on a pitch bend
        // mapping does not make the text differ.
        o->setProperty ("number", m.type == SourceType::pitchBend ? 0 : m.number);
        o->setProperty ("mode", modeText (m.mode));
        o->setProperty ("softTakeover", m.softTakeover);
        o->setProperty ("device", m.device);
        mappingList.add (juce::var (o));
    }
    auto* root = new juce::DynamicObject();
    root->setProperty ("devices", deviceList);
    root->setProperty ("mappings", mappingList);
    return juce::var (root);
}

juce::String settingsText (const juce::var& value)
{
    return juce::JSON::toString (value, true, 15);
}
} // namespace velko::vasq::midi
