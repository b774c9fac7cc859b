// The calibration of a saved plug-in state: reading and writing its identity, and
// bringing it back from a file, from the bytes saved with the state, or as an
// unresolved identity that a later save keeps.

#include "plugin/calibration/configuration_manager.h"

#include "common/diagnostics/diagnostic_line.h"
#include "plugin/calibration/calibration_archive_parser.h"
#include "plugin/calibration/calibration_paths.h"
#include "plugin/calibration/recipe_header.h"

#include <utility>

namespace RezovErizo
{
namespace
{
// What the log names for the calibration bytes a saved session carries.
juce::String savedWithTheSession (const ConfigurationManager::CalibrationIdentity& identity)
{
    return "the calibration saved with the session"
           + (identity.fileName.isNotEmpty() ? " (" + identity.fileName + ")" : juce::String());
}

using Keys = ConfigurationManager::SavedStateKeys;

/** The id in a file name, or the id of the part of a foreign path after its last separator. */
juce::String idFromForeignPath (const juce::String& text)
{
    const auto slashes = text.replaceCharacter ('\\', '/');
    const int last = slashes.lastIndexOfChar ('/');
    return calibrationIdFromFileName (last < 0 ? slashes : slashes.substring (last + 1));
}

const juce::MemoryBlock* embeddedBytesOf (const juce::ValueTree& state)
{
    const auto& value = state.getProperty (Keys::embeddedData);
    return value.isBinaryData() ? value.getBinaryData() : nullptr;
}

juce::String recipeUuidOf (const juce::MemoryBlock& bytes)
{
    return readUuidFromMetadata (parseRecipeHeader (bytes.getData(), bytes.getSize())).trim().toLowerCase();
}
} // namespace

ConfigurationManager::CalibrationIdentity ConfigurationManager::readStateIdentity (const juce::ValueTree& state)
{
    CalibrationIdentity identity;
    identity.fileName = state.getProperty (Keys::fileName).toString();
    identity.uuid = state.getProperty (Keys::fileUuid).toString().trim().toLowerCase();
    identity.calibrationId = state.getProperty (Keys::calibrationId).toString().trim().toLowerCase();

    const auto pathText = state.getProperty (Keys::configPath).toString();
    if (classifyPath (pathText) == PathKind::localAbsolute)
        identity.configPath = juce::File (pathText).getFullPathName();
    else if (pathText.isNotEmpty())
        identity.hasForeignPath = true;

    const auto* embedded = embeddedBytesOf (state);
    identity.hasEmbeddedData = embedded != nullptr && embedded->getSize() > 0;

    if (identity.calibrationId.isEmpty() && identity.configPath.isNotEmpty())
        identity.calibrationId = calibrationIdFromFileName (juce::File (identity.configPath).getFileName());
    if (identity.calibrationId.isEmpty() && identity.hasForeignPath)
        identity.calibrationId = idFromForeignPath (pathText);
    if (identity.calibrationId.isEmpty())
        identity.calibrationId = calibrationIdFromFileName (identity.fileName);

    if (identity.uuid.isEmpty() && identity.hasEmbeddedData)
        identity.uuid = recipeUuidOf (*embedded);
    return identity;
}

void ConfigurationManager::writeStateIdentity (juce::ValueTree& state, const juce::String& path, const juce::String& name,
                                               const juce::String& fileUuid, const juce::String& id)
{
    const std::pair<const char*, const juce::String*> properties[] = {
        { Keys::configPath, &path }, { Keys::fileName, &name }, { Keys::fileUuid, &fileUuid }, { Keys::calibrationId, &id }
    };
    for (const auto& [key, text] : properties)
        if (text->isNotEmpty())
            state.setProperty (key, *text, nullptr);
}

bool ConfigurationManager::namesCalibration (const CalibrationIdentity& identity) noexcept
{
    return identity.hasEmbeddedData || identity.uuid.isNotEmpty() || identity.calibrationId.isNotEmpty()
        || identity.configPath.isNotEmpty() || identity.hasForeignPath;
}

juce::String ConfigurationManager::getUnresolvedName() const
{
    const std::lock_guard lock (stateMutex);
    return resolveFailureName;
}

juce::String ConfigurationManager::restoreState (const juce::ValueTree& state, const juce::File& resolvedFile)
{
    const auto settingsTree = state.getChildWithName (AutoLoadSettings::treeType);
    if (settingsTree.isValid())
    {
        const auto settings = AutoLoadSettings::fromValueTree (settingsTree);
        const std::lock_guard lock (stateMutex);
        autoLoadSettings = settings;
    }

    const auto identity = readStateIdentity (state);
    const bool named = namesCalibration (identity);
    juce::String alreadyWritten;
    {
        const std::lock_guard lock (stateMutex);
        alreadyWritten = std::exchange (lineBeforeFirstRestore, {});
        restoreBegun = true;
        resolveFailureName.clear();
        autoLoadRequestedByRestore = false;
        pendingIdentity = named ? identity : CalibrationIdentity();
    }

    // From the file the identity resolved to.
    const bool fileFound = resolvedFile.getFullPathName().isNotEmpty() && resolvedFile.existsAsFile();
    if (fileFound)
    {
        // One line for the file that did not load: the start-up auto-load, which may have
        // reached the same file before the host restored its session, may have written it.
        const auto result = loadFile (resolvedFile, identity.calibrationId);
        if (result.isNotEmpty())
        {
            const auto line = refusedLogLine (resolvedFile.getFullPathName(), result);
            if (line != alreadyWritten)
                writeDiagnosticLine (line);
        }
        if (result.isEmpty())
        {
            autoLoadedMark = false;
            sendChangeMessage();
            return {};
        }
        if (isRefusal (result))
        {
            {
                const std::lock_guard lock (stateMutex);
                pendingIdentity.configPath = resolvedFile.getFullPathName();
            }
            clearConfiguration();
            return result;
        }
        // Any other failure falls back to the bytes saved with the state.
    }

    // From the bytes saved with the state.
    bool bytesFailed = false;
    if (const auto* embedded = embeddedBytesOf (state); embedded != nullptr && embedded->getSize() > 0)
    {
        auto config = std::make_shared<NPZConfigLoader>();
        // A failed parse is never installed: its configuration may be half filled.
        if (loadNpzConfiguration (*config, embedded->getData(), embedded->getSize()))
        {
            const auto shortfall = getChannelCapacityShortfall (*config);
            if (shortfall.isNotEmpty())
            {
                writeDiagnosticLine (refusedLogLine (savedWithTheSession (identity), refusalText (shortfall)));
                clearConfiguration();
                return refusalText (shortfall);
            }

            const auto& adopted = *config;
            const auto inputs = adopted.inputNames.size();
            const auto outputs = adopted.outputNames.size();
            const bool refLoudness = adopted.hasRefLoudness;
            const double refDb = adopted.refLoudnessDb;
            const auto group = adopted.loudnessGroup;
            const auto measurement = adopted.measurementId;
            installConfiguration (std::move (config));

            const auto name = identity.fileName.isNotEmpty() ? identity.fileName : juce::String (embeddedCalibrationName);
            auto path = rescueEmbeddedCalibration (*embedded, identity);
            if (path.isEmpty())
                path = identity.configPath;
            const auto fileUuid = identity.uuid.isNotEmpty() ? identity.uuid : recipeUuidOf (*embedded);
            const auto id = identity.calibrationId.isNotEmpty() ? identity.calibrationId
                                                                : calibrationIdFromFileName (juce::File (path).getFileName());
            {
                const std::lock_guard lock (stateMutex);
                fileName = name;
                if (path.isNotEmpty())
                    configPath = path;
                uuid = fileUuid;
                calibrationId = id;
                numInputs = inputs;
                numOutputs = outputs;
                hasRefLoudness = refLoudness;
                refLoudnessDb = refDb;
                loudnessGroup = group;
                measurementId = measurement;
                isConfigurationLoaded = true;
                resolveFailureName.clear();
                pendingIdentity = {};
                lastFailedConfiguration = nullptr;
            }
            autoLoadedMark = false;
            sendChangeMessage();
            return {};
        }
        writeDiagnosticLine (refusedLogLine (savedWithTheSession (identity), failureText ("Failed to load NPZ file", config->errorMessage)));
        bytesFailed = true;
    }

    // Named but not found: remembered, so that a later save keeps it.
    if (named)
    {
        auto name = identity.fileName;
        if (name.isEmpty() && identity.configPath.isNotEmpty())
            name = juce::File (identity.configPath).getFileNameWithoutExtension();
        if (name.isEmpty())
            name = unnamedCalibrationName;
        {
            const std::lock_guard lock (stateMutex);
            resolveFailureName = name;
        }
        // A file that did not load says so, as a file picked any other way does; one that
        // was there and failed has said it already, and so have bytes of the session that
        // stood for no file.
        const auto path = resolvedFile.getFullPathName().isNotEmpty() ? resolvedFile.getFullPathName() : identity.configPath;
        if (! fileFound && (path.isNotEmpty() || ! bytesFailed))
        {
            const auto missing = path.isNotEmpty() ? path : name;
            writeDiagnosticLine (refusedLogLine (missing, failureText ("File not found: " + missing, "Configuration file required")));
        }
        clearConfiguration();
        return {};
    }

    // Nothing named: the newest calibration, when the settings ask for it.
    bool autoLoad = false;
    {
        const std::lock_guard lock (stateMutex);
        autoLoad = autoLoadSettings.enabled && autoLoadSettings.loadOnStartup;
        if (autoLoad)
            autoLoadRequestedByRestore = true;
    }
    if (autoLoad)
        juce::MessageManager::callAsync ([weak = juce::WeakReference<ConfigurationManager> (this)] {
            if (auto* manager = weak.get())
                manager->startAutoLoadLatestConfiguration();
        });
    return {};
}

juce::String ConfigurationManager::rescueEmbeddedCalibration (const juce::MemoryBlock& bytes, const CalibrationIdentity& identity)
{
    if (bytes.getSize() == 0)
        return {};

    const auto folder = getCalibrationsFolder();
    if (! folder.isDirectory() && ! folder.createDirectory().wasOk())
        return {};

    auto name = identity.configPath.isNotEmpty() ? juce::File (identity.configPath).getFileName() : juce::String();
    if (! name.endsWithIgnoreCase (recipeFileExtension))
    {
        // The uuid becomes part of a file name: keep only characters that cannot
        // leave the folder or change the name's meaning.
        const auto safeUuid = juce::File::createLegalFileName (identity.uuid).removeCharacters ("/\\");
        name = rescuedFilePrefix
             + (safeUuid.isNotEmpty() && ! hasDotSegment (safeUuid) ? safeUuid : juce::Time::getCurrentTime().formatted ("%Y%m%d_%H%M%S"))
             + recipeFileExtension;
    }

    auto target = folder.getChildFile (name);
    if (target.getParentDirectory() != folder)
        return {};
    if (target.existsAsFile() && target.getSize() == static_cast<juce::int64> (bytes.getSize()))
        return target.getFullPathName();
    if (target.exists())
        target = folder.getNonexistentChildFile (target.getFileNameWithoutExtension(), target.getFileExtension(), true);

    return target.replaceWithData (bytes.getData(), bytes.getSize()) ? target.getFullPathName() : juce::String();
}
} // namespace RezovErizo
