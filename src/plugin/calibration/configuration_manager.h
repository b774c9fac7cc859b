#pragma once

#include "plugin/calibration/npz_config_loader.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace RezovErizo
{
/** Knows which calibration the plug-in has loaded: the current configuration, the
    identity of the file it came from, the identity a restored session names but
    that is not loaded, the auto-load settings and the hooks through which loads
    and calibration-id resolution reach the processor. It loads calibration files
    (redirects, checks, parse through the calibration cache, adoption) and tells
    its listeners with a change message whenever a calibration has been adopted.

    Threads: loads and adoptions run on whatever thread calls them (the load
    thread, the snapshot recall worker, auto-load, the message thread during a
    session restore), without any manager lock while files are read and parsed.
    stateMutex guards the configuration pointers and the fields marked "S" and is
    held only to copy or swap them; no file is read and no configuration copied
    or released under it. The handlers and the resolver have mutexes of their
    own: copy a handler under its mutex and call the copy after releasing it.
    Change listeners are called later on the message thread. The fields are the
    manager's state as its owner and its flows read and write it; take the
    mutex that guards a field for every access.

    Superseded calibration files are replaced in place by small redirect records
    that name their replacement in the same folder; whoever opens a calibration
    by a stored path follows them first (applyRedirects). The redirect members
    are static, use no manager state and may be called from any thread. */
class ConfigurationManager : public juce::ChangeBroadcaster
{
public:
    //==============================================================================
    /** Auto-load settings, saved and restored with the session as the
        "AutoLoadSettings" child of the saved state. */
    struct AutoLoadSettings
    {
        static constexpr const char* treeType = "AutoLoadSettings";
        static constexpr const char* enabledKey = "enabled";
        static constexpr const char* loadOnStartupKey = "loadOnStartup";
        static constexpr const char* checkForUpdatesKey = "checkForUpdates";
        static constexpr const char* updateCheckIntervalKey = "updateCheckInterval";

        bool enabled = true;
        bool loadOnStartup = true;
        bool checkForUpdates = false;
        std::int32_t updateCheckInterval = 60000;

        bool operator== (const AutoLoadSettings&) const = default;

        /** The saved child tree, properties in the order above. */
        juce::ValueTree toValueTree() const;
        /** Reads a saved child tree; each absent property keeps its default. */
        static AutoLoadSettings fromValueTree (const juce::ValueTree& tree);
    };

    /** A calibration as a saved session names it. */
    struct CalibrationIdentity
    {
        juce::String fileName;
        juce::String uuid;
        juce::String calibrationId;
        juce::String configPath;
        /** The saved session carried the calibration's bytes itself. */
        bool hasEmbeddedData = false;
        /** The saved session named a path that is not a local absolute path (classifyPath). */
        bool hasForeignPath = false;

        /** All four texts empty and both flags false. */
        bool isEmpty() const noexcept;
    };

    /** A copy of the identity, settings and loudness fields (getStateSnapshot). */
    struct ConfigurationState
    {
        juce::String fileName;
        juce::String configPath;
        juce::String uuid;
        juce::String calibrationId;
        bool loaded = false;
        AutoLoadSettings autoLoad;
        juce::String pendingFileName;
        juce::String pendingUuid;
        juce::String pendingCalibrationId;
        juce::String pendingConfigPath;
        bool pendingHasEmbeddedData = false;
        bool pendingHasForeignPath = false;
        bool hasRefLoudness = false;
        double refLoudnessDb = 0.0;
        juce::String loudnessGroup;
        juce::String measurementId;
    };

    //==============================================================================
    /** Load results: empty on success; a refusal is this prefix and its code; any
        other text is an error message, with " (detail)" when there is a detail. */
    static constexpr const char* refusalPrefix = "__CAL_GATED__:";
    /** Refusal code of a file written for a newer program. The other refusal code
        is the capacity text of getChannelCapacityShortfall ("io:..."). */
    static constexpr const char* updateRefusalCode = "update";
    /** The text of a failure whose message and detail are both empty. */
    static constexpr const char* unknownErrorText = "Unknown Error";

    /** message, then " (detail)" when detail is not empty; "Unknown Error" when both are. */
    static juce::String failureText (const juce::String& message, const juce::String& detail = {});
    static juce::String refusalText (const juce::String& code);
    static bool isRefusal (const juce::String& loadResult);
    /** The code of a refusal result; empty for success and for errors. */
    static juce::String refusalCode (const juce::String& loadResult);

    //==============================================================================
    /** Starts with a newly made current configuration and nothing loaded. */
    ConfigurationManager();
    ~ConfigurationManager() override;

    /** A copy of the identity, settings and loudness fields, taken under stateMutex. Any thread. */
    ConfigurationState getStateSnapshot() const;

    /** currentConfiguration, copied under stateMutex; never null. */
    std::shared_ptr<NPZConfigLoader> getCurrentConfiguration() const;

    /** Loads a calibration file: follows its redirects, refuses a file for a newer
        program before parsing it, parses it through the calibration cache (shared
        when shareMemory is set), checks the channel capacity and adopts it. Returns
        an empty text on success, otherwise an error text or a refusal. A file that
        cannot be parsed leaves the current configuration and the identity as they
        were; its parse failure is kept in lastFailedConfiguration. calibrationId
        may be empty: it is then taken from the file name. Every file it does not load
        leaves a line in the host's log (refusedLogLine): the reader's or the parser's
        own message, or the refusal. */
    juce::String loadConfigurationFile (const juce::File& file, const juce::String& calibrationId);

    /** The log line of a calibration that did not load (its path, or what else names it)
        with the result a load gave. */
    static juce::String refusedLogLine (const juce::String& source, const juce::String& loadResult);

    /** Adopts a configuration parsed elsewhere (taken from the calibration cache)
        as read from file, after the same refusals as a load. On success the
        pointer has been moved from. uuidHint stands in for the uuid when the file
        does not exist (a calibration restored from bytes saved with the session). */
    juce::String adoptParsedConfiguration (std::shared_ptr<NPZConfigLoader>& config,
                                           const juce::File& file,
                                           const juce::String& calibrationId,
                                           const juce::String& uuidHint);

    /** Makes config current; the one it replaces becomes previousConfiguration and
        the earlier previous one moves to retiredConfigurations, since engines built
        from them may still run. Nothing happens for null. Sends no change message. */
    void installConfiguration (std::shared_ptr<NPZConfigLoader> config);

    /** Unloads: empties the identity and loudness fields, clears
        isConfigurationLoaded, installs a newly made configuration and sends a
        change message. The pending identity and resolveFailureName survive. */
    void clearConfiguration();

    /** "io:<in>:<out>:<capacity>:<suggested build size>" when the configuration uses
        more channels than this build handles (counted in 64 bits, whatever the
        channel numbers); empty when it fits. */
    juce::String getChannelCapacityShortfall (const NPZConfigLoader& config) const;

    /** The folder of downloaded and saved calibrations; not created here. */
    static juce::File getCalibrationsFolder();
    static juce::File getDefaultCalibrationsFolder();

    /** calibrationId trimmed and in lower case when it is not empty; otherwise the
        id in the file's name (calibrationIdFromFileName), possibly empty. */
    static juce::String resolveCalibrationId (const juce::String& calibrationId, const juce::File& file);

    //==============================================================================
    // State. "S" marks fields guarded by stateMutex.

    /** S. The current configuration; never null. */
    std::shared_ptr<NPZConfigLoader> currentConfiguration;
    /** S. The configuration current before the last install; may be null. */
    std::shared_ptr<NPZConfigLoader> previousConfiguration;
    /** S. Older configurations, released by the processor's engine-health poll outside the lock. */
    std::vector<std::shared_ptr<NPZConfigLoader>> retiredConfigurations;
    /** Mirrors the shared setting "shareMemory": parse through the process-wide calibration cache. */
    std::atomic<bool> shareMemory { true };
    /** A calibration has been adopted since construction or the last clearConfiguration. */
    std::atomic<bool> isConfigurationLoaded { false };
    mutable std::mutex stateMutex;
    /** S. Full path of the loaded calibration's file (after redirects). */
    juce::String configPath;
    /** S. Display name of the loaded calibration. */
    juce::String fileName;
    /** S. Trimmed, lower case; may be empty. */
    juce::String uuid;
    /** S. Trimmed, lower case; may be empty. */
    juce::String calibrationId;
    /** S. Input and output channel names of the loaded configuration. */
    std::int32_t numInputs = 0;
    std::int32_t numOutputs = 0;
    /** S. A calibration that was not found; the page shows it ("calibrationResolveFailureName"). */
    juce::String resolveFailureName;
    /** S. The calibration a restored session names but that is not loaded. */
    CalibrationIdentity pendingIdentity;
    /** S. Loudness facts of the loaded configuration. */
    bool hasRefLoudness = false;
    double refLoudnessDb = 0.0;
    juce::String loudnessGroup;
    juce::String measurementId;
    /** S. The last session restore asked for an auto-load. */
    bool autoLoadRequestedByRestore = false;
    /** S. The line a load wrote for a file that did not load before the host's first restore
        (the start-up auto-load reaching the newest file first): that restore, failing on the
        same file for the same reason, does not write it again. Later restores write theirs. */
    juce::String lineBeforeFirstRestore;
    /** S. A restore has begun in this instance. */
    bool restoreBegun = false;
    /** S. */
    AutoLoadSettings autoLoadSettings;
    /** One auto-load attempt at a time. */
    std::atomic<bool> autoLoadInProgress { false };
    /** S. Why the last load of a file that could not be parsed failed: a record
        holding only that parse's errorMessage, outOfMemory and loadStatus; null
        once a calibration has been adopted since. It never becomes current, so no
        engine is ever built from a failed parse. */
    std::shared_ptr<const NPZConfigLoader> lastFailedConfiguration;

    std::mutex handlerMutex;
    /** Under handlerMutex. The owner's synchronous loader; empty when none is installed. */
    std::function<juce::Result (const juce::File&)> loadFileHandler;
    /** Under handlerMutex. The owner's asynchronous loader; it reports through the completion. */
    std::function<void (const juce::File&, std::function<void (juce::Result)>)> asyncLoadFileHandler;

    std::mutex resolverMutex;
    /** Under resolverMutex. Maps a calibration id to a local calibration file
        (fetching it when needed); an empty file when it cannot. */
    std::function<juce::File (const juce::String&)> calibrationFileResolver;

    /** Channels this build handles; 0 or less stands for the plain build, whose
        channel count follows the host up to plainBuildChannels. Set once by the
        owner before the first load. */
    std::int32_t channelCapacity = 0;

    /** The most channels the plain build (and the desktop host) runs: a calibration
        that names a channel beyond it would build an engine of that many channels. */
    static constexpr std::int32_t plainBuildChannels = 128;

    //==============================================================================
    // Auto-load of the newest calibration, the calibration of a saved session and
    // the resolution of a calibration identity to a file.

    /** Property names of the calibration part of the saved plug-in state. */
    struct SavedStateKeys
    {
        static constexpr const char* stateType = "RezovErizoState";
        static constexpr const char* configPath = "npzConfigPath";
        static constexpr const char* fileName = "npzFileName";
        static constexpr const char* fileUuid = "npzFileUuid";
        static constexpr const char* calibrationId = "npzCalibrationId";
        static constexpr const char* embeddedData = "npzEmbeddedData";
    };

    /** The file name a calibration restored from saved bytes gets when the state names none. */
    static constexpr const char* embeddedCalibrationName = "Embedded Calibration";
    /** The unresolved name of a calibration the state names by neither file name nor path. */
    static constexpr const char* unnamedCalibrationName = "Calibration";
    static constexpr const char* rescuedFilePrefix = "rescued_";
    static constexpr const char* recipeFileExtension = ".tessaly-recipe";

    /** Set by a successful auto-load; cleared by a successful restore and by an unload. */
    std::atomic<bool> autoLoadedMark { false };

    /** One attempt to load the newest calibration of the calibrations folder while
        none is loaded, through the owner's handlers (the asynchronous one first) or
        loadConfigurationFile. A file that fails to load is reported to
        autoLoadSkipHandler and the next newest is tried, so that a bad newest file
        never leaves the plug-in without the good one beside it. Ignored while an
        attempt runs. Every attempt ends with one change message. Message thread. */
    void startAutoLoadLatestConfiguration();

    /** Under handlerMutex. Told of each calibration file auto-load passed over, with
        the load's reason; empty when no one listens. Message thread. */
    std::function<void (const juce::File&, const juce::String& reason)> autoLoadSkipHandler;

    /** The calibration a saved state names: ids trimmed and lower case, a path
        only when it is a local absolute one (else hasForeignPath), a missing id
        taken from the file names, a missing uuid from the embedded bytes' recipe
        header. Reads only; any thread. */
    static CalibrationIdentity readStateIdentity (const juce::ValueTree& state);

    /** Writes the identity's path, file name, uuid and id into a saved state, each
        only when it is not empty (the counterpart of readStateIdentity). */
    static void writeStateIdentity (juce::ValueTree& state, const juce::String& path, const juce::String& name,
                                    const juce::String& fileUuid, const juce::String& id);

    /** The identity names a calibration: embedded bytes, a uuid, an id, a path or a
        foreign path (a file name alone does not). */
    static bool namesCalibration (const CalibrationIdentity& identity) noexcept;

    /** Brings back the calibration a saved state names: from the resolved file, else
        from the bytes embedded in the state (also written to the calibrations
        folder), else recorded as unresolved (resolveFailureName) with the identity
        kept in pendingIdentity; a state naming none asks for an auto-load. Returns
        an empty text, or a refusal when the calibration is too wide for this
        build (then nothing stays loaded). The caller serialises engine work. */
    juce::String restoreState (const juce::ValueTree& state, const juce::File& resolvedFile);

    /** Writes calibration bytes saved with a session to the calibrations folder as a
        recipe file, once: an existing file of the same size is reused. Returns the
        file's full path, or an empty text when nothing could be written. */
    static juce::String rescueEmbeddedCalibration (const juce::MemoryBlock& bytes, const CalibrationIdentity& identity);

    /** resolveFailureName, under stateMutex. */
    juce::String getUnresolvedName() const;

    /** A local calibration file for the identity: its path (through redirects, when
        the uuid agrees), a recipe of the calibrations folder with its uuid, the
        newest one named with its calibration id, or what calibrationFileResolver
        fetches. An empty file when no route yields one. Reads the file system and
        may wait for a download: worker threads only. */
    juce::File resolveIdentityToFile (const CalibrationIdentity& identity);

    //==============================================================================
    // Redirect records.
    /** A redirect record file: "QRRD", version byte 1, then one JSON object. */
    struct RedirectRecordFormat
    {
        static constexpr char magic[4] = { 'Q', 'R', 'R', 'D' };
        static constexpr std::uint8_t version = 1;
        static constexpr std::size_t bodyOffset = 5;
        static constexpr juce::int64 minFileSize = 6;
        /** Every record is shorter than the smallest file listed as a calibration. */
        static constexpr juce::int64 maxFileSize = 1023;
        static constexpr const char* replacementExtension = ".tessaly-recipe";

        static constexpr const char* toKey = "to";
        static constexpr const char* fromUuidKey = "from_uuid";
        static constexpr const char* toUuidKey = "to_uuid";
        static constexpr const char* calibrationIdKey = "calibration_id";
        static constexpr const char* writtenKey = "written";
    };

    /** The hop limit every caller in the plug-in passes to applyRedirects. */
    static constexpr int maxRedirectHops = 8;

    /** The parsed body of a redirect record; the identifiers trimmed and lower case. */
    struct RedirectRecord
    {
        juce::String to;            ///< file name of the replacement, in the record's folder
        juce::String fromUuid;      ///< the superseded calibration
        juce::String toUuid;        ///< the replacement calibration
        juce::String calibrationId;
        juce::String written;       ///< ISO 8601 time text, carried and never interpreted
    };

    /** Where following the records from a file led. */
    struct RedirectChain
    {
        /** The first file of the chain that is not a record; empty when the chain failed. */
        juce::File finalFile;
        /** A loop, too many hops, or a replacement that is missing or a folder. */
        bool failed = false;
        /** At least one record was found, starting with the given file itself. */
        bool redirected = false;
        /** Non-empty "from_uuid" values of the records followed, in order, each once. */
        juce::StringArray supersededUuids;
        juce::String lastToUuid;
        std::int32_t hops = 0;
    };

    /** The record in the file, present only when the file is a well-formed record
        whose replacement name is acceptable. Files of 1024 bytes or more are not read. */
    static std::optional<RedirectRecord> readRedirectRecord (const juce::File& file);

    /** The replacement a record names, or an empty file when its "to" would leave
        the record's folder or is not a .tessaly-recipe file. Does not check existence. */
    static juce::File resolveRedirectTarget (const juce::File& recordFile, const RedirectRecord& record);

    /** Follows records from file, at most maxHops of them. */
    static RedirectChain applyRedirects (const juce::File& file, int maxHops);

private:
    /** loadConfigurationFile without its log line. */
    juce::String loadFile (const juce::File& file, const juce::String& calibrationId);

    /** Loads candidates[index], or the next one that loads, for auto-load. Message thread. */
    void continueAutoLoad (std::shared_ptr<const std::vector<juce::File>> candidates, std::size_t index);

    /** Records P as the loaded calibration read from file F and sends the change message. */
    juce::String adopt (std::shared_ptr<NPZConfigLoader> config,
                        const juce::File& file,
                        const juce::String& calibrationIdHint,
                        const juce::String& uuidHint);

    JUCE_DECLARE_WEAK_REFERENCEABLE (ConfigurationManager)
    JUCE_DECLARE_NON_COPYABLE (ConfigurationManager)
};
} // namespace RezovErizo
