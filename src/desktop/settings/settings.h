#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace velko::vasq
{
/** Where the system mix comes from, in its stored order; any other value reads off. */
enum class SystemAudioMode : int
{
    windowsApoInsert = 0,
    asioOutput = 1,
    captureDevice = 2,
    macProcessTap = 3,
    linuxPipeWire = 4,
    off = 5,
};

/** The file word of a mode ("off" for a value outside the six). */
juce::String systemAudioModeName (SystemAudioMode mode);
/** The mode a file word names; nothing for any other text. */
std::optional<SystemAudioMode> systemAudioModeFromName (const juce::String& name);

/** One entry of the fixed table of drivers and source kinds. */
struct DriverInfo
{
    enum class Side
    {
        source,
        output
    };
    enum class Role
    {
        any = 0,
        system = 1,
        hardware = 2,
        none = 3
    };

    const char* id;
    Side side;
    Role role;
    const char* platform; // "" = every platform
    const char* label;
    const char* longLabel; // "" = none
};

/** The whole table, sources then outputs, in its fixed order. */
const std::vector<const DriverInfo*>& driverDescriptors();
/** The table entry of that id on that side (ids compared exactly), or nullptr. */
const DriverInfo* findDriverInfo (const juce::String& id, DriverInfo::Side side);
/** True when the entry exists, the platform is known ("win", "mac", "linux") and the entry's platform is empty or equal.
    The host's device layer runs the macOS kinds ("macTap", "coreAudio") on the platform this program runs on
    (hostPlatform), so there they count as that platform's too. */
bool driverSupportedOn (const juce::String& id, DriverInfo::Side side, const juce::String& platform);
/** The platform id this program runs on ("linux" here): the rows the page shows are judged by its rules. */
juce::String hostPlatform();
/** "Windows", "macOS", "Linux"; empty for an unknown platform id. */
juce::String platformLabel (const juce::String& platform);
/** The platform of an output driver, empty when the driver is unknown. */
juce::String outputDriverPlatform (const juce::String& driver);
/** The audio device type an output driver opens ("CoreAudio", "ALSA", ...), empty when unknown. */
juce::String juceTypeName (const juce::String& driver, bool exclusive);

/** The fields of a row that the row rules read. usesOutputDeviceGiven (with usesOutputDevice) is
    set only for "apoInsert" rows. */
struct RowView
{
    juce::String id;
    juce::String driver;
    juce::String deviceId;
    bool enabled = true;
    bool exclusive = false;
    bool usesOutputDevice = false;
    bool usesOutputDeviceGiven = false;
};

/** What the row rules need besides the row: the platform id ("win", "mac", "linux"), the source
    and output rows (only the first output counts), and the device an output without one plays to. */
struct RowDeviceContext
{
    juce::String platform;
    std::vector<RowView> inputs;
    std::vector<RowView> outputs;
    juce::String defaultOutputDeviceId;
};

/** Where a source row's device comes from. */
enum class SourceDeviceMode : int
{
    own = 0,    // the row chooses its own device
    output = 1, // the row uses the output device
    none = 2,   // the row has no device to choose
};

/** The device mode of a source row in its context. */
SourceDeviceMode sourceDeviceMode (const RowView& row, const RowDeviceContext& context);

/** True for "auto" and for every source kind of the table whose role is system or hardware. */
bool isSourceDriver (const juce::String& driver);

/** The ten top-level routing values that the rows stand for ("insertEndpointId" takes no part). */
struct RoutingFields
{
    SystemAudioMode mode = SystemAudioMode::off;
    juce::String sinkType;
    juce::String sinkId; // empty = the system default output
    double preferredSampleRate = 0.0;
    int preferredPeriodFrames = 0;
    int outputRingPeriods = 2;
    juce::String hwInputId;
    bool hwInputEnabled = false;
    juce::String captureDeviceId;
    juce::String audioInDeviceId;

    /** Strings exactly, numbers by value: a sample rate that is not a number never matches. */
    bool operator== (const RoutingFields& other) const;
    bool operator!= (const RoutingFields& other) const { return ! (*this == other); }
};

/** The desktop host's whole persistent configuration, "settings.json": the routing fields, the
    input and output rows, the remembered device choices, the stored routing matrices, the MIDI
    object and the host's own switches and records.

    A plain value: copied whole for edits and saves. It has no lock; the controller, the page's
    native functions and the row commands use it on the message thread only. The file is read
    with the strict JSON reader, bounded, and never fails to load (defaults stand in, and a file
    that cannot be read is kept and copied aside); it is written whole through a checked temporary
    file, so a failed save leaves the previous file as it was. */
class Settings
{
public:
    /** One input (source) or output row. */
    struct Row
    {
        juce::String id;
        juce::String driver;
        juce::String deviceId;
        bool enabled = true;
        int ringPeriods = 2;          // "apoInsert" source rows
        bool usesOutputDevice = true; // "apoInsert" source rows
        bool exclusive = false;       // output rows ("wasapi" only)
        double sampleRate = 0.0;      // output rows: 0 = the device's own
        int periodFrames = 0;         // output rows: 0 = the device's own
        std::optional<juce::String> juceType;
        std::optional<juce::String> juceId;
        juce::var options; // further per-row values (an object or void), stored unchanged
        // Not stored: what is wrong with the row, and whether it still needs a device.
        juce::String problem;
        bool needsDevice = false;
    };

    /** The outcome of a row edit. */
    struct RowEdit
    {
        int ok = 0; // 1 applied, 0 refused
        juce::String message;
        juce::StringArray changedKeys;
        juce::String rowId;
    };

    /** A device whose nominal rate the host changed: its uid, the rate before and the rate set. */
    struct RateRecord
    {
        juce::String uid;
        double originalRate = 0.0;
        double setRate = 0.0;
    };

    struct Sink
    {
        juce::String type;
        juce::String id;
        double preferredSampleRate = 0.0; // Hz, 0 = the device's own
        int preferredPeriodFrames = 0;
        int outputRingPeriods = 2;
    };

    struct HwInput
    {
        juce::String id;
        bool enabled = false;
    };

    struct SystemAudio
    {
        SystemAudioMode mode = SystemAudioMode::off;
        juce::String captureDeviceId;
        juce::String audioInDeviceId;
        juce::String insertEndpointId;
    };

    /** Driver or source kind to the device the user picked last. */
    using ChoiceMap = std::map<juce::String, juce::String>;
    struct LastChoices
    {
        ChoiceMap inputs;
        ChoiceMap outputs;
    };

    struct CheckForUpdates
    {
        bool enabled = true;
        std::int64_t lastCheckEpoch = 0; // seconds since the Unix epoch
    };

    static constexpr int currentSchemaVersion = 2;
    /** The largest settings file read (stored matrices included, real files are a few KiB). */
    static constexpr std::uint64_t maxFileBytes = 4u << 20;

    int schemaVersion = currentSchemaVersion;
    Sink sink;
    HwInput hwInput;
    SystemAudio systemAudio;
    std::vector<Row> inputs;
    std::vector<Row> outputs;
    LastChoices lastChoices;
    juce::var matrices;    // input matrices by output tuple key
    juce::var matricesOut; // output matrices by output tuple key
    juce::var midi;        // the MIDI control's object, kept whole
    bool startOnLogin = false;
    CheckForUpdates checkForUpdates;
    juce::String loaderState; // the hosted processor's state, Base64
    bool loaderBypass = false;
    bool enabled = true;
    juce::String powerMode = "eco"; // "performance" or "eco"
    juce::String lastTab = "tessaly";
    juce::String previousDefaultSink;
    RateRecord macOutputRate;
    RateRecord macInputRate;

    /** Rows of a file beyond what an edit makes (one input row for each id "sys" and "hw",
        and the output row): a second row of an input id, rows of other ids past the first
        maxOtherInputRows, and output rows past maxOutputRows (the second still shows its
        problem) are left out when the file is read and so never written back. Not stored.
        count: how many; message: the duplicate-row text of the first. */
    struct RowsLeftOut
    {
        int count = 0;
        juce::String message;
    };
    RowsLeftOut rowsLeftOut;
    static constexpr size_t maxOtherInputRows = 2;
    static constexpr size_t maxOutputRows = 2;
    /** The most copies of broken files kept beside the settings file, and the most bytes of
        each: a larger file is copied cut, with a note of its size beside the copy. */
    static constexpr int maxCorruptCopies = 3;
    static constexpr std::size_t maxCorruptCopyBytes = 1u << 20;

    //==============================================================================
    // The rows and the routing fields. The rows lead: after every edit the rows' problems are
    // recomputed and the top-level routing fields derived from them again; a file without rows
    // gets its rows from the fields.

    /** The problem of input row index of the list, empty when usable. Platform support is no
        problem here; the row checks judge it. */
    static juce::String inputRowProblem (const std::vector<Row>& inputs, size_t index);
    /** Why a source kind cannot stand on the row ("sys", "hw" or another id). */
    static juce::String checkDriverForRow (const juce::String& driver, const juce::String& rowId);

    /** The routing fields as the settings hold them now. */
    static RoutingFields currentRouting (const Settings& settings);
    /** The output row the fields describe (the host's output driver is "coreAudio"; a foreign
        device type and id are kept in juceType and juceId). */
    static Row outRowFromRouting (const RoutingFields& fields);
    /** Writes the fields into the settings and rebuilds every row from them. */
    static void rowsFromRouting (Settings& settings, const RoutingFields& fields);
    /** Recomputes every row's problem and needsDevice, normalises the rows and records the last
        device chosen per kind. */
    static void refreshRows (Settings& settings);
    /** The routing fields the rows stand for; rows with a problem take no part. */
    static RoutingFields routingFromRows (const Settings& settings);
    /** The mode an "auto" system-audio row stands for with this output row. */
    static SystemAudioMode autoSystemMode (const Row& output);
    /** Writes routingFromRows into the top-level fields. */
    static void applyRoutingFromRows (Settings& settings);
    /** True when there is an output row and the rows stand for exactly the top-level fields. */
    static bool routingInSync (const Settings& settings);
    /** Rebuilds the rows from the top-level fields when the two disagree (the fields win). */
    static void syncRowsFromRouting (Settings& settings);

    /** $XDG_CONFIG_HOME/RezovErizo/Vasq/settings.json. */
    static juce::File defaultFile();

    /** A default-constructed object with mode macProcessTap, empty "matrices", "matricesOut" and
        "midi" objects, and the rows built from its routing fields: a "sys" macTap row and an
        "out" coreAudio row. */
    static Settings fresh();

    static juce::var toVar (const Settings& settings);
    /** Reads a settings object, tolerating missing and wrong-typed values (they keep the fresh
        value) and clamping numbers; any value that is not an object gives the fresh settings. */
    static Settings fromVar (const juce::var& value);
    static juce::var rowToVar (const Row& row, bool isOutput);
    static Row rowFromVar (const juce::var& value, bool isOutput, int defaultRingPeriods);

    /** Never fails. Fills status ("reset", "ok" or "corrupt") and detail when given: a missing file
        (or a folder in its place) gives the fresh settings; a file that cannot be read as a JSON
        object or array is left as it is, copied beside itself as name + ".corrupt-" + epoch
        seconds (its first maxCorruptCopyBytes, at most maxCorruptCopies such copies), and gives
        the fresh settings; a top-level array is copied aside the same way. A file that could not
        be read and of which no copy could be made sets keepFile (when given): the caller must
        not save over it until keepAsideBeforeSave succeeds; its detail ends in unreadableTail. */
    static Settings loadFromFile (const juce::File& file, juce::String* status = nullptr,
                                  juce::String* detail = nullptr, bool* keepFile = nullptr);
    /** The end of the detail of a settings file that could be neither read nor copied. */
    static constexpr const char* unreadableTail =
        "; the file could not be read or copied, so it is kept as it is and this run's settings stay in memory until it can be read";
    /** Before the first save over a file that loadFromFile had to keep: copies it aside now that
        it reads (as a broken file is copied); true when a save may replace it (a copy exists,
        enough earlier copies do, or the file is gone), false while it still cannot be read. */
    static bool keepAsideBeforeSave (const juce::File& file);
    /** Writes the settings (parent folder created first; rows that disagree with the routing
        fields are written as rebuilt from them, the value itself is not changed); true when the
        file now holds them. On false the previous file is untouched, and why (when given) says
        what stood in the way. A symbolic link at the file's name stays and the file it leads to
        is written (AtomicFileWriter::replaceContentThroughLink); a folder there is kept and the
        save fails. */
    static bool saveToFile (const Settings& settings, const juce::File& file, juce::String* why = nullptr);
    /** The file's text as saveToFile writes it (CR LF line ends). */
    static juce::String fileText (const Settings& settings);
    /** saveToFile of text that fileText made. */
    static bool saveTextToFile (const juce::String& text, const juce::File& file, juce::String* why = nullptr);

    /** The page's partial edit: merges the patch one level deep into the file object (keys the
        page may not set are ignored) and reads the result back. A change of the output
        parameters moves the first output row and keeps the rows; any other routing change
        rebuilds the rows from the routing fields. Returns the changed top-level keys. */
    static juce::StringArray applyEdits (Settings& settings, const juce::var& patch);
    /** Adopts a row command's edited copy: its rows are refreshed and decide its routing fields,
        stale matrix cells are dropped. Returns the changed keys. */
    static RowEdit commitEdited (Settings& current, const Settings& edited);

    /** The stored input matrix under the key ("|" when empty), void when there is none. The
        returned var refers to the stored object. */
    static juce::var matrixFor (const Settings& settings, const juce::String& key);
    /** Stores the input matrix (by reference) under the key ("|" when empty). */
    static void setMatrixFor (Settings& settings, const juce::String& key, const juce::var& matrix);
    /** Removes, from every stored input matrix, the [rowId, column] cells whose row id begins with
        the prefix; with spareInsertKeys the matrices under "apo|" and "asio|" keys are left alone. */
    static void removeMatrixCells (Settings& settings, const juce::String& rowIdPrefix, bool spareInsertKeys);
    /** Drops the stored cells that no longer name the same channels after an edit from before to after. */
    static void purgeStaleMatrixCells (const Settings& before, Settings& after);
    /** The rows as the page's routing state reads them: "inputs" and "outputs" (each row's object
        with its role or device type, "invalidReason" and "incomplete") and "outputTupleKey", the
        key of the current output configuration under which its matrices are stored. */
    static juce::var validity (const Settings& settings);
    /** The device mode of a source row with the output row (or none). */
    static SourceDeviceMode sourceDeviceModeFor (const Row& row, const Row* output);
    /** Why the chosen device cannot be this source row's, empty when it can. */
    static juce::String checkSourceDevice (const Row& row, const Row* output, const juce::String& chosen,
                                           const juce::String& defaultOutput);

    /** Whether a change of the hardware input from current to next makes its stored cells stale. */
    static bool hardwareInputChangeMatters (const juce::String& current, const ChoiceMap& lastInputChoices,
                                            const juce::String& next);
};

/** Keeps the settings file status ("reset", "ok", "corrupt", "saveFailed") and its detail after
    a save: success moves "saveFailed" (and "reset" after a user edit) to "ok"; failure moves "ok"
    (and "reset" or "corrupt" after a user edit, whose choice would otherwise be lost unsaid) to
    "saveFailed" with "could not write " + path. */
void recordSettingsSave (bool saved, bool afterUserEdit, const juce::File& file, juce::String& status,
                         juce::String& detail);

/** The keys of after whose JSON text differs from before's value under the same key. */
juce::StringArray changedTopLevelKeys (const juce::var& before, const juce::var& after);
/** A copy that shares no object or array with its source. */
juce::var deepCopyVar (const juce::var& value);
/** A copy of the property when value is an object that has it, else void. */
juce::var propertyOf (const juce::var& value, const juce::Identifier& name);
/** A copy of the member (void when absent), removed from the options object. */
juce::var takeOption (juce::var& options, const juce::Identifier& name);
} // namespace velko::vasq
