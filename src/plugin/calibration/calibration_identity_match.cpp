/*
 * Follows a file's redirects, then compares the uuid of the calibration at their end, and the
 * uuids replaced on the way, with the wanted one.
 */
#include "plugin/calibration/calibration_identity_match.h"

#include "plugin/calibration/configuration_manager.h"
#include "plugin/calibration/recipe_header.h"

namespace RezovErizo
{
juce::String uuidOfFileIfItMatches (const juce::File& file, const juce::String& wantedUuid, juce::File* match)
{
    const auto chain = ConfigurationManager::applyRedirects (file, ConfigurationManager::maxRedirectHops);
    if (chain.failed || ! chain.finalFile.existsAsFile())
        return {};

    const auto wanted = wantedUuid.trim().toLowerCase();
    const auto found = readCalibrationFileUuid (chain.finalFile).trim().toLowerCase();
    // An empty wanted uuid matches nothing: found must be non-empty, and applyRedirects never
    // records an empty superseded uuid. It stores them trimmed and in lower case, so they compare
    // directly.
    const bool matches = (found.isNotEmpty() && found == wanted) || chain.supersededUuids.contains (wanted);
    if (! matches)
        return {};

    if (match != nullptr)
        *match = chain.finalFile;
    return found;
}
} // namespace RezovErizo
