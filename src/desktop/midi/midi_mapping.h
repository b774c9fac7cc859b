#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

/** The vocabulary of MIDI control: the targets a controller can drive, the sources and modes,
    the mapping and device-setting records, the "midi" object of settings.json as read and as
    written, the key and text of a source, the replacing rule that keeps the mapping list free
    of conflicts, and the checks of one mapping's edit.
    Plain data and pure functions on the message thread; the target table is built once and
    may be read from any thread. */
namespace velko::vasq::midi
{
enum class TargetKind
{
    continuous = 0,
    boolean = 1,
    trigger = 2
};

struct Target
{
    juce::String id;
    juce::String name;
    TargetKind kind = TargetKind::continuous;
    int snapshotSlot = -1; // 0..15 for the snapshot rows
};

enum class SourceType
{
    cc7 = 0,
    cc14 = 1,
    note = 2,
    pitchBend = 3
};

struct Source
{
    SourceType type = SourceType::cc7;
    int channel = 1; // 1..16
    int number = 0;
};

enum class Mode
{
    absolute = 0,
    relative1 = 1,
    relative2 = 2,
    relative3 = 3,
    toggle = 4,
    momentary = 5
};

struct Mapping
{
    juce::String target;
    SourceType type = SourceType::cc7;
    int channel = 1;
    int number = 0;
    Mode mode = Mode::absolute;
    bool softTakeover = false;
    juce::String device; // shown and stored only; every open input drives every mapping

    Source source() const { return { type, channel, number }; }
};

struct DeviceSetting
{
    juce::String id;
    juce::String name;
    int occurrence = 0; // 0..255
    bool enabled = true;
};

/** What the "midi" object of settings.json holds. */
struct StoredSettings
{
    std::vector<DeviceSetting> devices;
    std::vector<Mapping> mappings;
    /** Stored elements that were not read: broken, or past the 256 devices or 1024 mappings
        (a later one replacing an earlier one is not counted). */
    int unreadable = 0;
};

inline constexpr int maxStoredDevices = 256;
inline constexpr int maxStoredMappings = 1024;

/** The 20 targets in their order: volume, bypass, dim, mute, snapshot.1 .. snapshot.16. */
const std::vector<Target>& buildTargetTable();
/** Position of an exact id in the table; -1 when absent. */
int targetIndex (const juce::String& id);
/** The position as an optional (the loader hook's lookup). */
std::optional<int> findTarget (const juce::String& id);
/** The kind of an id; an id not in the table counts as continuous. */
TargetKind targetKind (const juce::String& id);
/** The table row of an id, or null. */
const Target* targetRow (const juce::String& id);

juce::String kindText (TargetKind kind);
juce::String typeText (SourceType type);
juce::String modeText (Mode mode);
std::optional<SourceType> typeFromText (const juce::String& text);
std::optional<Mode> modeFromText (const juce::String& text);
/** Highest number of a type: 127, 31 for cc14, 0 for pitch bend. */
int maxNumber (SourceType type);

std::vector<Mode> modesFor (TargetKind kind, SourceType type);
bool isModeAllowed (TargetKind kind, SourceType type, Mode mode);
Mode defaultMode (TargetKind kind, SourceType type);
bool defaultSoftTakeover (TargetKind kind, SourceType type);
/** The control may be made a 14-bit pair: cc7 or cc14, number at most 31, not a trigger. */
bool canBe14bit (TargetKind kind, SourceType type, int number);
/** Soft takeover means something only for an absolute continuous mapping. */
bool softTakeoverApplies (TargetKind kind, Mode mode);

/** "cc14/1/1" */
juce::String sourceKey (const Source& source);
/** "CC 1+33 ch 1 (14-bit)" */
juce::String sourceText (const Source& source);

/** Adds m to the list: drops mappings of the same target or control (a 14-bit pair holds
    both its controllers), appends m, and sorts stably by target position. */
void replaceMapping (std::vector<Mapping>& list, const Mapping& m);

/** Applies an edit object ("type", "mode", "softTakeover") to one mapping; returns the
    refusal text, empty on success, when edited holds the result. */
juce::String applyMappingChanges (const Mapping& mapping, const juce::var& changes, Mapping& edited);

/** Reads the stored "midi" value; whatever breaks a rule is dropped. */
StoredSettings readSettings (const juce::var& value);
/** The "midi" object as written: "devices" then "mappings", every member always written. */
juce::var settingsVar (const std::vector<DeviceSetting>& devices, const std::vector<Mapping>& mappings);
/** The one-line JSON text that persisting compares. */
juce::String settingsText (const juce::var& value);
} // namespace velko::vasq::midi
