/*
 * Ties a calibration id to its files on disk through an eight-character key held in the file name.
 * The same key is cut from the id when a name is made and from each name when the folder is
 * searched, so both sides must lower-case it alike. Format versions come from the name where
 * possible, otherwise from parsing the archive.
 */
#include "plugin/cloud/downloaded_calibration_files.h"

#include "plugin/calibration/calibration_archive_parser.h"
#include "plugin/calibration/configuration_manager.h"

namespace RezovErizo
{
namespace
{
namespace Names = LocalCalibrationFiles;

juce::int64 modifiedMs (const juce::File& file)
{
    return file.getLastModificationTime().toMilliseconds();
}
} // namespace

juce::String calibrationFileKey (const juce::String& calibrationId)
{
    // "0A1B2C3D-77" gives "0a1b2c3d"; "ab/cdefgh" is cut to "ab/cdefg" and then loses the slash,
    // leaving seven characters, which isDownloadableCalibrationId refuses.
    return juce::File::createLegalFileName (calibrationId.substring (0, Names::keyLength).toLowerCase());
}

bool isDownloadableCalibrationId (const juce::String& calibrationId)
{
    return calibrationFileKey (calibrationId).length() == Names::keyLength;
}

juce::String downloadedCalibrationFileName (const juce::String& calibrationId, int formatVersion, juce::Time localTime)
{
    return Names::namePrefix + calibrationFileKey (calibrationId) + "_v" + juce::String (formatVersion) + "_"
           + localTime.formatted ("%Y%m%d_%H%M%S") + Names::extension;
}

juce::String fileNameKey (const juce::String& fileName)
{
    if (! fileName.startsWith (Names::namePrefix) || fileName.length() < Names::minNameLength)
        return {};
    return fileName.substring (Names::keyStart, Names::keyStart + Names::keyLength).toLowerCase();
}

juce::File findNewestLocalCalibration (const juce::String& calibrationId)
{
    const auto key = calibrationFileKey (calibrationId);
    const auto folder = ConfigurationManager::getDefaultCalibrationsFolder();
    if (key.isEmpty() || ! folder.isDirectory())
        return {};

    juce::File newest;
    juce::int64 newestMs = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, Names::wildcard, juce::File::findFiles))
    {
        const auto file = entry.getFile();
        if (fileNameKey (file.getFileName()) != key || ConfigurationManager::readRedirectRecord (file).has_value())
            continue;
        const auto ms = modifiedMs (file);
        // The first match is taken whatever its time, even 0; after that only a strictly later
        // time replaces it.
        if (newest == juce::File() || ms > newestMs)
        {
            newest = file;
            newestMs = ms;
        }
    }
    return newest;
}

juce::File findUsableLocalCalibration (const juce::String& calibrationId, bool requireCurrentFormat)
{
    const auto copy = findNewestLocalCalibration (calibrationId);
    if (copy == juce::File() || copy.isDirectory())
        return {};
    if (requireCurrentFormat && calibrationFileVersion (copy) < Names::currentFormatVersion)
        return {};
    return copy;
}

int calibrationFileVersion (const juce::File& file)
{
    if (! file.existsAsFile())
        return 0;

    const auto name = file.getFileName();
    // In "calibration_0a1b2c3d_v3_20250131_120000.tessaly-recipe" the key ends at 19, "_v" stands
    // at 20 and 21, and the digits from 22 give 3. A saved headphone profile has no "_v" there, so
    // its archive is parsed instead.
    if (name.length() > Names::minNameLength && name.substring (20, 22) == "_v")
    {
        const auto digits = name.substring (22).initialSectionContainingOnly ("0123456789");
        // At most nine digits are accepted, which keeps the number within an int; zero or a longer
        // run falls through to the archive.
        if (digits.isNotEmpty() && digits.length() < 10 && digits.getIntValue() > 0)
            return digits.getIntValue();
    }

    NPZConfigLoader config;
    const bool accepted = loadNpzConfigurationFromFile (config, file);
    return formatVersionOfParse (accepted, config, 0);
}

int formatVersionOfBytes (const void* data, std::size_t size)
{
    NPZConfigLoader config;
    const bool accepted = loadNpzConfiguration (config, data, size);
    return formatVersionOfParse (accepted, config, 1);
}

} // namespace RezovErizo
