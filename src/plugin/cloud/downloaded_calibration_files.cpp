#include "plugin/cloud/downloaded_calibration_files.h"

#include "plugin/calibration/calibration_archive_parser.h"
#include "plugin/calibration/configuration_manager.h"
#include "plugin/calibration/recipe_header.h"

#include <new>

namespace RezovErizo
{
namespace
{
namespace Names = LocalCalibrationFiles;

/** The version a parse gives, when reading the archive is how the version is known. */
int versionOfParse (bool accepted, const NPZConfigLoader& config, int unreadable)
{
    if (accepted)
        return juce::jmax (1, static_cast<int> (config.formatVersion));
    return config.loadStatus == NPZConfigLoader::loadStatusNeedsNewerProgram ? Names::currentFormatVersion : unreadable;
}

// True when the bytes end where their zip archive ends: its end-of-central-directory
// record (22 bytes and its comment) closes the body. The archive reader walks the
// members from the start and ignores what follows them, so a calibration with anything
// appended would read as the calibration while the file holds the rest too.
bool archiveEndsTheBytes (const void* data, std::size_t size)
{
    constexpr std::size_t recordBytes = 22, maxCommentBytes = 65535;
    if (size < recordBytes)
        return false;
    const auto* bytes = static_cast<const unsigned char*> (data);
    const auto lowest = size > recordBytes + maxCommentBytes ? size - recordBytes - maxCommentBytes : 0;
    for (auto at = size - recordBytes;; --at)
    {
        if (bytes[at] == 0x50 && bytes[at + 1] == 0x4b && bytes[at + 2] == 0x05 && bytes[at + 3] == 0x06)
        {
            const auto commentBytes = static_cast<std::size_t> (bytes[at + 20]) | (static_cast<std::size_t> (bytes[at + 21]) << 8);
            if (at + recordBytes + commentBytes == size)
                return true;
        }
        if (at == lowest)
            return false;
    }
}

juce::int64 modifiedMs (const juce::File& file)
{
    return file.getLastModificationTime().toMilliseconds();
}
} // namespace

juce::String calibrationFileKey (const juce::String& calibrationId)
{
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
    if (name.length() > Names::minNameLength && name.substring (20, 22) == "_v")
    {
        const auto digits = name.substring (22).initialSectionContainingOnly ("0123456789");
        if (digits.isNotEmpty() && digits.length() < 10 && digits.getIntValue() > 0)
            return digits.getIntValue();
    }

    NPZConfigLoader config;
    const bool accepted = loadNpzConfigurationFromFile (config, file);
    return versionOfParse (accepted, config, 0);
}

int formatVersionOfBytes (const void* data, std::size_t size)
{
    NPZConfigLoader config;
    const bool accepted = loadNpzConfiguration (config, data, size);
    return versionOfParse (accepted, config, 1);
}

DownloadedCalibrationCheck checkDownloadedCalibration (const void* data, std::size_t size, const juce::String& calibrationId)
{
    using Verdict = DownloadedCalibrationCheck::Verdict;
    DownloadedCalibrationCheck check;

    {
        NPZConfigLoader config;
        const bool accepted = loadNpzConfiguration (config, data, size);
        if (config.outOfMemory)
            throw std::bad_alloc();
        if (! accepted && config.loadStatus != NPZConfigLoader::loadStatusNeedsNewerProgram)
        {
            check.detail = config.errorMessage;
            return check;
        }
        check.formatVersion = versionOfParse (accepted, config, 1);
        if (accepted && ! archiveEndsTheBytes (data, size))
        {
            check.detail = "bytes follow the end of the calibration's archive";
            return check;
        }
    }

    const auto uuid = readUuidFromMetadata (parseRecipeHeader (data, size)).trim().toLowerCase();
    check.detail = uuid;
    if (uuid.isEmpty())
        check.verdict = Verdict::noIdentity;
    else if (uuid != calibrationId.trim().toLowerCase())
        check.verdict = Verdict::otherCalibration;
    else
        check.verdict = Verdict::calibration;
    return check;
}
} // namespace RezovErizo
