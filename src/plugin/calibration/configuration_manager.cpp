/*
 * Loads calibration files, holds the current configuration with its identity, and follows redirect
 * records from replaced files to their successors. A load goes through applyRedirects, cheap
 * checks on the file, the cached parse and the channel check before adopt installs the result and
 * publishes the state fields. stateMutex guards the configuration pointers and those fields; files
 * are read and change messages sent without it. Load results are texts: empty for success, a
 * prefixed code for a refusal, any other text for a failure.
 */
#include "plugin/calibration/configuration_manager.h"

#include "common/diagnostics/diagnostic_line.h"
#include "common/files/outside_file.h"
#include "common/text/strict_json.h"
#include "common/text/strict_utf8.h"
#include "platform/folders.h"
#include "plugin/calibration/calibration_lease.h"
#include "plugin/calibration/calibration_paths.h"
#include "plugin/calibration/detail/text_decoding.h"
#include "plugin/calibration/recipe_header.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace RezovErizo
{
namespace
{
using Format = ConfigurationManager::RedirectRecordFormat;

// Normalised here so that later comparisons, such as the one in uuidOfFileIfItMatches, need no
// further care for case or blanks.
juce::String identifier (const juce::var& body, const char* key)
{
    return detail::jsonText (body.getProperty (key, {})).trim().toLowerCase();
}

constexpr const char* npzExtension = "npz";
constexpr const char* recipeExtension = "tessaly-recipe";

/** Build sizes of the fixed-channel plug-ins, smallest first. */
constexpr std::int32_t fixedBuildSizes[] = { 16, 32, 64 };

/** The fields of a failed parse that say why it failed, and nothing it may have
    half-built. */
std::shared_ptr<const NPZConfigLoader> failureRecordOf (const NPZConfigLoader& failed)
{
    auto record = std::make_shared<NPZConfigLoader>();
    record->errorMessage = failed.errorMessage;
    record->outOfMemory = failed.outOfMemory;
    record->loadStatus = failed.loadStatus;
    return record;
}
} // namespace

//==============================================================================
juce::ValueTree ConfigurationManager::AutoLoadSettings::toValueTree() const
{
    juce::ValueTree tree (treeType);
    tree.setProperty (enabledKey, enabled, nullptr);
    tree.setProperty (loadOnStartupKey, loadOnStartup, nullptr);
    tree.setProperty (checkForUpdatesKey, checkForUpdates, nullptr);
    tree.setProperty (updateCheckIntervalKey, updateCheckInterval, nullptr);
    return tree;
}

ConfigurationManager::AutoLoadSettings ConfigurationManager::AutoLoadSettings::fromValueTree (const juce::ValueTree& tree)
{
    // Each property falls back to its own default, so a tree that lacks some or all of them still
    // gives usable settings.
    const AutoLoadSettings defaults;
    AutoLoadSettings settings;
    settings.enabled = tree.getProperty (enabledKey, defaults.enabled);
    settings.loadOnStartup = tree.getProperty (loadOnStartupKey, defaults.loadOnStartup);
    settings.checkForUpdates = tree.getProperty (checkForUpdatesKey, defaults.checkForUpdates);
    settings.updateCheckInterval = tree.getProperty (updateCheckIntervalKey, defaults.updateCheckInterval);
    return settings;
}

// The two flags count as content: an identity whose texts are all empty but which has embedded
// data is not empty.
bool ConfigurationManager::CalibrationIdentity::isEmpty() const noexcept
{
    return fileName.isEmpty() && uuid.isEmpty() && calibrationId.isEmpty() && configPath.isEmpty()
        && ! hasEmbeddedData && ! hasForeignPath;
}

//==============================================================================
juce::String ConfigurationManager::failureText (const juce::String& message, const juce::String& detail)
{
    // Callers take an empty result as success, so a failure without message or detail gets
    // unknownErrorText instead. With both, the result reads "message (detail)".
    auto text = message;
    if (detail.isNotEmpty())
        text << " (" << detail << ")";
    return text.isEmpty() ? juce::String (unknownErrorText) : text;
}

juce::String ConfigurationManager::refusalText (const juce::String& code)
{
    return refusalPrefix + code;
}

bool ConfigurationManager::isRefusal (const juce::String& loadResult)
{
    return loadResult.startsWith (refusalPrefix);
}

// Undoes refusalText: it cuts off the prefix and returns the bare code, or an empty text when the
// result is a success or an ordinary failure.
juce::String ConfigurationManager::refusalCode (const juce::String& loadResult)
{
    return isRefusal (loadResult) ? loadResult.substring (static_cast<int> (std::strlen (refusalPrefix))) : juce::String();
}

//==============================================================================
ConfigurationManager::ConfigurationManager()
    : currentConfiguration (std::make_shared<NPZConfigLoader>())
{
}

ConfigurationManager::~ConfigurationManager() = default;

// Copies everything under one lock, and adopt writes its fields under one lock too, so a snapshot
// never mixes the name of one calibration with the uuid of another.
ConfigurationManager::ConfigurationState ConfigurationManager::getStateSnapshot() const
{
    ConfigurationState state;
    const std::lock_guard lock (stateMutex);
    state.fileName = fileName;
    state.configPath = configPath;
    state.uuid = uuid;
    state.calibrationId = calibrationId;
    state.loaded = isConfigurationLoaded.load();
    state.autoLoad = autoLoadSettings;
    state.pendingFileName = pendingIdentity.fileName;
    state.pendingUuid = pendingIdentity.uuid;
    state.pendingCalibrationId = pendingIdentity.calibrationId;
    state.pendingConfigPath = pendingIdentity.configPath;
    state.pendingHasEmbeddedData = pendingIdentity.hasEmbeddedData;
    state.pendingHasForeignPath = pendingIdentity.hasForeignPath;
    state.hasRefLoudness = hasRefLoudness;
    state.refLoudnessDb = refLoudnessDb;
    state.loudnessGroup = loudnessGroup;
    state.measurementId = measurementId;
    return state;
}

// The returned pointer shares ownership, so the configuration outlives a later install for as long
// as the caller holds it. With nothing loaded it is an empty configuration: the constructor and
// clearConfiguration install one, and installConfiguration ignores null.
std::shared_ptr<NPZConfigLoader> ConfigurationManager::getCurrentConfiguration() const
{
    const std::lock_guard lock (stateMutex);
    return currentConfiguration;
}

juce::String ConfigurationManager::refusedLogLine (const juce::String& source, const juce::String& loadResult)
{
    const auto reason = isRefusal (loadResult) ? "refused (" + refusalCode (loadResult) + ")" : loadResult;
    return "Velko Pellisk: calibration not loaded: " + source + ": " + reason;
}

juce::String ConfigurationManager::loadConfigurationFile (const juce::File& requested, const juce::String& calibrationIdHint)
{
    const auto result = loadFile (requested, calibrationIdHint);
    if (result.isNotEmpty())
    {
        const auto line = refusedLogLine (requested.getFullPathName(), result);
        // Written before the lock is taken, so stateMutex is not held during output. Until a
        // restore has begun, each failed load replaces the remembered line.
        writeDiagnosticLine (line);
        const std::lock_guard lock (stateMutex);
        if (! restoreBegun)
            lineBeforeFirstRestore = line;
    }
    return result;
}

juce::String ConfigurationManager::loadFile (const juce::File& requested, const juce::String& calibrationIdHint)
{
    const auto chain = applyRedirects (requested, maxRedirectHops);
    // A broken chain is no error of its own: the named file is tried, and fails as a calibration.
    const auto file = (! chain.failed && chain.redirected) ? chain.finalFile : requested;

    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return failureText ("File not found: " + file.getFullPathName(), "Configuration file required");

    // hasFileExtension ignores case, so "X.NPZ" passes as well.
    if (! file.hasFileExtension (npzExtension) && ! file.hasFileExtension (recipeExtension))
        return failureText (juce::String ("Invalid file type. Expected ") + recipeExtension + ", got " + file.getFileExtension());

    // Looks at the first bytes only, whatever the extension says.
    if (isRecipeNewerThanSupported (file))
        return refusalText (updateRefusalCode);

    try
    {
        auto lease = loadCalibrationCached (file, shareMemory.load());

        // The cached configuration may have been parsed for an instance with more channels, so it
        // goes through the checks again against this instance's capacity.
        if (lease.configuration != nullptr && lease.fromCache)
            return adoptParsedConfiguration (lease.configuration, file, calibrationIdHint, {});

        if (lease.configuration != nullptr)
        {
            // Checked before adopt, so a calibration that is too large leaves the current one in
            // place.
            const auto shortfall = getChannelCapacityShortfall (*lease.configuration);
            if (shortfall.isNotEmpty())
                return refusalText (shortfall);
            return adopt (std::move (lease.configuration), file, calibrationIdHint, {});
        }

        // The failed parse is kept for its reason only. It does not become
        // current: an engine is built from the current configuration of a loaded
        // calibration, and a half-filled one must never reach the audio path.
        const auto failed = failureRecordOf (lease.failed != nullptr ? *lease.failed : NPZConfigLoader());
        // Drops the failed parse with its half-built data; failed holds only copies of the reason
        // fields.
        lease = {};
        {
            const std::lock_guard lock (stateMutex);
            lastFailedConfiguration = failed;
        }

        // The parse can find that a newer program is needed even though the header check above
        // passed; both cases give the same refusal.
        if (failed->loadStatus == NPZConfigLoader::loadStatusNeedsNewerProgram)
            return refusalText (updateRefusalCode);
        return failureText ("Failed to load NPZ file", failed->errorMessage);
    }
    catch (const std::exception& e)
    {
        return failureText ("Exception loading NPZ file", e.what());
    }
}

// Takes config by reference and moves from it only when every check has passed, so after a refusal
// the caller still owns it.
juce::String ConfigurationManager::adoptParsedConfiguration (std::shared_ptr<NPZConfigLoader>& config,
                                                             const juce::File& file,
                                                             const juce::String& calibrationIdHint,
                                                             const juce::String& uuidHint)
{
    if (config == nullptr)
        return failureText ("No parsed configuration to adopt");

    if (isRecipeNewerThanSupported (file))
        return refusalText (updateRefusalCode);

    const auto shortfall = getChannelCapacityShortfall (*config);
    if (shortfall.isNotEmpty())
        return refusalText (shortfall);

    return adopt (std::move (config), file, calibrationIdHint, uuidHint);
}

juce::String ConfigurationManager::adopt (std::shared_ptr<NPZConfigLoader> config,
                                          const juce::File& file,
                                          const juce::String& calibrationIdHint,
                                          const juce::String& uuidHint)
{
    // The call below copies the pointer, so config keeps the object alive and this reference valid
    // to the end, even if another thread installs a different configuration meanwhile.
    const auto& adopted = *config;
    installConfiguration (config);

    // Read from the file outside the lock. The hint counts only when the file no longer exists: a
    // file that exists without a uuid is recorded as having none.
    auto fileUuid = readCalibrationFileUuid (file).trim().toLowerCase();
    if (fileUuid.isEmpty() && ! file.existsAsFile())
        fileUuid = uuidHint.trim().toLowerCase();

    const auto id = resolveCalibrationId (calibrationIdHint, file);
    const auto name = adopted.calibrationName.isNotEmpty() ? adopted.calibrationName : file.getFileNameWithoutExtension();

    {
        const std::lock_guard lock (stateMutex);
        configPath = file.getFullPathName();
        fileName = name;
        uuid = fileUuid;
        calibrationId = id;
        numInputs = adopted.inputNames.size();
        numOutputs = adopted.outputNames.size();
        // Set after the configuration was installed, so that the flag does not announce a
        // calibration whose configuration is not yet current.
        isConfigurationLoaded = true;
        hasRefLoudness = adopted.hasRefLoudness;
        refLoudnessDb = adopted.refLoudnessDb;
        loudnessGroup = adopted.loudnessGroup;
        measurementId = adopted.measurementId;
        // A successful load settles whatever was still pending or had failed, so snapshots stop
        // reporting a pending identity.
        resolveFailureName.clear();
        pendingIdentity = {};
        lastFailedConfiguration = nullptr;
    }

    // Sent after the lock is released, since listeners are likely to ask for a snapshot, which
    // takes the same mutex.
    sendChangeMessage();
    return {};
}

// Moves each configuration back one place: current becomes previous, and the former previous is
// retired. After installing A, B and C in turn, C is current, B previous and A in the retired
// list. Nothing is destroyed here, so a replaced configuration is not freed under the lock or
// while a reader may still depend on it.
void ConfigurationManager::installConfiguration (std::shared_ptr<NPZConfigLoader> config)
{
    if (config == nullptr)
        return;

    const std::lock_guard lock (stateMutex);
    // Must come first, as the next line overwrites previousConfiguration. It is null only until
    // something has been installed over the initial configuration.
    if (previousConfiguration != nullptr)
        retiredConfigurations.push_back (std::move (previousConfiguration));
    previousConfiguration = std::move (currentConfiguration);
    currentConfiguration = std::move (config);
}

void ConfigurationManager::clearConfiguration()
{
    {
        const std::lock_guard lock (stateMutex);
        // Lowered before the empty configuration goes in, the reverse of the order in adopt. The
        // pending identity and the last failure are left as they are.
        isConfigurationLoaded = false;
        configPath.clear();
        fileName.clear();
        uuid.clear();
        calibrationId.clear();
        numInputs = 0;
        numOutputs = 0;
        hasRefLoudness = false;
        refLoudnessDb = 0.0;
        loudnessGroup.clear();
        measurementId.clear();
    }
    // Called after the block because installConfiguration locks stateMutex itself.
    installConfiguration (std::make_shared<NPZConfigLoader>());
    autoLoadedMark = false;
    sendChangeMessage();
}

// Returns an empty text when the calibration fits, else "io:inputs:outputs:capacity:suggested".
// With 20 input names, a highest output channel of 33 and a capacity of 16, the need is 34; 32 is
// too small, so the result is "io:20:34:16:64".
juce::String ConfigurationManager::getChannelCapacityShortfall (const NPZConfigLoader& config) const
{
    const std::int64_t capacity = channelCapacity > 0 ? channelCapacity : plainBuildChannels;

    // 64-bit, so that a channel number near the 32-bit limit cannot overflow the +1.
    std::int64_t in = config.inputNames.size();
    // Names may be fewer than the channels in use. Channel numbers count from 0, so the highest
    // one plus 1 is the least width that reaches it, and the larger of the two figures counts.
    std::int64_t out = config.outputNames.size();
    for (const auto& [input, channel] : config.inputs)
    {
        in = std::max<std::int64_t> (in, std::int64_t { input } + 1);
        for (const auto& [output, chain] : channel.routes)
            out = std::max<std::int64_t> (out, std::int64_t { output } + 1);
    }

    const auto need = std::max (in, out);
    if (need <= capacity)
        return {};

    // Stays 0 when even the largest build is too small, for instance for a need of 70.
    std::int32_t suggested = 0;
    for (const auto size : fixedBuildSizes)
    {
        if (capacity < size && need <= size)
        {
            suggested = size;
            break;
        }
    }

    return "io:" + juce::String (in) + ":" + juce::String (out) + ":" + juce::String (capacity) + ":" + juce::String (suggested);
}

juce::File ConfigurationManager::getCalibrationsFolder()
{
    return getDefaultCalibrationsFolder();
}

juce::File ConfigurationManager::getDefaultCalibrationsFolder()
{
    return Platform::namedFolder (Platform::NamedFolder::Calibrations);
}

// A hint from the caller wins over the id in the file name; either way the id is in lower case.
juce::String ConfigurationManager::resolveCalibrationId (const juce::String& calibrationIdHint, const juce::File& file)
{
    if (calibrationIdHint.isNotEmpty())
        return calibrationIdHint.trim().toLowerCase();
    return calibrationIdFromFileName (file.getFileName());
}

//==============================================================================

std::optional<ConfigurationManager::RedirectRecord> ConfigurationManager::readRedirectRecord (const juce::File& file)
{
    // Anything that is not a well-formed record yields nullopt rather than an error, which lets
    // applyRedirects treat the file as the end of the chain.
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        return std::nullopt;

    // The size decides before anything is read.
    const auto size = file.getSize();
    // Spares reading a full calibration just to learn that it is no redirect.
    if (size < Format::minFileSize || size > Format::maxFileSize)
        return std::nullopt;

    juce::MemoryBlock bytes;
    // The file may have changed since getSize, so the length actually read is checked again before
    // the leading bytes are compared.
    if (OutsideFile::readAll (file, Format::maxFileSize, bytes).failed() || bytes.getSize() < Format::minFileSize)
        return std::nullopt;

    const auto* data = static_cast<const std::uint8_t*> (bytes.getData());
    if (std::memcmp (data, Format::magic, sizeof (Format::magic)) != 0 || data[sizeof (Format::magic)] != Format::version)
        return std::nullopt;

    juce::var body;
    const auto text = strictUtf8UpToZero (data + Format::bodyOffset, bytes.getSize() - Format::bodyOffset);
    if (parseStrictJson (text, body).failed() || ! detail::isJsonObject (body))
        return std::nullopt;

    RedirectRecord record;
    record.to = detail::jsonText (body.getProperty (Format::toKey, {}));
    record.written = detail::jsonText (body.getProperty (Format::writtenKey, {}));
    record.fromUuid = identifier (body, Format::fromUuidKey);
    record.toUuid = identifier (body, Format::toUuidKey);
    record.calibrationId = identifier (body, Format::calibrationIdKey);

    // A record that names an unacceptable target counts as no record at all. Whether the target
    // exists is left to applyRedirects.
    if (resolveRedirectTarget (file, record) == juce::File())
        return std::nullopt;

    return record;
}

// Keeps a redirect inside the folder of its record: "../x" and "sub/x" change the parent, and
// "./x" changes the name, so all of them return an empty File.
juce::File ConfigurationManager::resolveRedirectTarget (const juce::File& recordFile, const RedirectRecord& record)
{
    if (record.to.isEmpty() || recordFile.getFullPathName().isEmpty())
        return {};

    // Separators, "." and ".." segments and absolute names all change the parent or the name.
    const auto folder = recordFile.getParentDirectory();
    const auto target = folder.getChildFile (record.to);
    if (target.getParentDirectory().getFullPathName() != folder.getFullPathName() || target.getFileName() != record.to)
        return {};

    if (! target.hasFileExtension (Format::replacementExtension))
        return {};

    return target;
}

// Walks from record to record until a file is no record. For A to B to C it returns C with hops 2,
// the fromUuid of A and B as superseded, and the toUuid of B's record; with maxHops 1 it fails at
// B. On failure finalFile stays empty, so callers must test failed first.
ConfigurationManager::RedirectChain ConfigurationManager::applyRedirects (const juce::File& file, int maxHops)
{
    RedirectChain chain;
    juce::StringArray visited;
    auto current = file;

    for (;;)
    {
        const auto record = readRedirectRecord (current);
        if (! record)
        {
            // Also reached for a missing file, which is no record either, so callers check for
            // themselves that finalFile exists.
            chain.finalFile = current;
            return chain;
        }

        // Set before the checks, so it is true for a broken chain as well and does not by itself
        // mean success.
        chain.redirected = true;

        // In lower case, so that a loop is noticed even where two spellings name the same file.
        const auto key = current.getFullPathName().toLowerCase();
        if (chain.hops >= maxHops || visited.contains (key))
        {
            chain.failed = true;
            return chain;
        }
        visited.add (key);

        const auto target = resolveRedirectTarget (current, *record);
        if (target == juce::File() || ! target.existsAsFile())
        {
            chain.failed = true;
            return chain;
        }

        // Empty uuids are kept out, or an empty wanted uuid would match a redirected file.
        if (record->fromUuid.isNotEmpty())
            chain.supersededUuids.addIfNotAlreadyThere (record->fromUuid);
        chain.lastToUuid = record->toUuid;
        ++chain.hops;
        current = target;
    }
}
} // namespace RezovErizo
