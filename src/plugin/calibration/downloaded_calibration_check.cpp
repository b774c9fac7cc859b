#include "plugin/calibration/downloaded_calibration_check.h"

#include "plugin/calibration/recipe_header.h"

#include <new>

namespace RezovErizo
{
namespace
{
// The format version of bytes that need a newer program: the first current one.
constexpr int neededNewerProgramVersion = 2;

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
} // namespace

int formatVersionOfParse (bool accepted, const NPZConfigLoader& config, int unreadable)
{
    if (accepted)
        return juce::jmax (1, static_cast<int> (config.formatVersion));
    return config.loadStatus == NPZConfigLoader::loadStatusNeedsNewerProgram ? neededNewerProgramVersion : unreadable;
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
        check.formatVersion = formatVersionOfParse (accepted, config, 1);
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
