// Resolution of a calibration identity (a linked instance's, a snapshot slot's, a saved
// session's) to a local calibration file: by its path, by its uuid in the calibrations
// folder, by its calibration id in the folder's file names, and finally through the
// server-calibration resolver, which may download it.

#include "plugin/calibration/configuration_manager.h"

#include "plugin/calibration/calibration_identity_match.h"
#include "plugin/calibration/calibration_paths.h"
#include "plugin/calibration/configuration_discovery.h"
#include "plugin/calibration/detail/file_status.h"
#include "plugin/calibration/recipe_header.h"

namespace RezovErizo
{
namespace
{
constexpr int idKeyLength = 8;

bool isUsableFile (const juce::File& file)
{
    return file.getFullPathName().isNotEmpty() && file.existsAsFile();
}

/** The file a calibration file's redirects lead to and the uuids superseded on the way;
    nothing when the walk failed or led nowhere usable. */
std::optional<ConfigurationManager::RedirectChain> followRedirects (const juce::File& file)
{
    auto chain = ConfigurationManager::applyRedirects (file, ConfigurationManager::maxRedirectHops);
    if (chain.failed || ! isUsableFile (chain.finalFile))
        return std::nullopt;
    return chain;
}

juce::String uuidOf (const juce::File& file)
{
    return readCalibrationFileUuid (file).trim().toLowerCase();
}

juce::Array<juce::File> recipesIn (const juce::File& folder)
{
    juce::Array<juce::File> files;
    if (folder.isDirectory())
        files = folder.findChildFiles (juce::File::findFiles, false, ConfigurationDiscovery::calibrationFileWildcard);
    return files;
}
} // namespace

juce::File ConfigurationManager::resolveIdentityToFile (const CalibrationIdentity& identity)
{
    const auto& wantedUuid = identity.uuid;

    // 1. The path the calibration was loaded from.
    if (classifyPath (identity.configPath) == PathKind::localAbsolute)
    {
        const juce::File file (identity.configPath);
        if (isUsableFile (file))
            if (const auto chain = followRedirects (file))
            {
                const auto found = uuidOf (chain->finalFile);
                const bool matches = (wantedUuid.isEmpty() && found.isEmpty()) || found == wantedUuid
                                  || (found.isNotEmpty() && chain->supersededUuids.contains (wantedUuid));
                if (matches)
                    return chain->finalFile;
            }
    }

    const auto folder = getCalibrationsFolder();

    // 2. A recipe in the calibrations folder that carries the uuid, or superseded it.
    if (wantedUuid.isNotEmpty())
        for (const auto& file : recipesIn (folder))
            if (juce::File match; uuidOfFileIfItMatches (file, wantedUuid, &match).isNotEmpty())
                return match;

    // 3. The newest current file named with the calibration id, else the server.
    if (identity.calibrationId.isEmpty())
        return {};

    const auto key = identity.calibrationId.substring (0, idKeyLength).toLowerCase();
    juce::File newest;
    std::int64_t newestTime = 0;
    for (const auto& file : recipesIn (folder))
    {
        if (calibrationIdFromFileName (file.getFileName()) != key || readRedirectRecord (file))
            continue;
        const auto time = detail::readFileStatus (file).modifiedMs;
        if (newest == juce::File() || time > newestTime)
        {
            newest = file;
            newestTime = time;
        }
    }
    if (isUsableFile (newest))
        return newest;

    std::function<juce::File (const juce::String&)> resolver;
    {
        const std::lock_guard lock (resolverMutex);
        resolver = calibrationFileResolver;
    }
    if (resolver)
    {
        const auto fetched = resolver (identity.calibrationId);
        if (isUsableFile (fetched))
            return fetched;
    }
    return {};
}
} // namespace RezovErizo
