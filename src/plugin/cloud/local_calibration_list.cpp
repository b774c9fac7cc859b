#include "plugin/cloud/local_calibration_list.h"

#include "plugin/calibration/configuration_manager.h"
#include "plugin/calibration/detail/file_status.h"
#include "plugin/ui/page_events.h"

#include <mutex>
#include <regex>

namespace RezovErizo
{
namespace
{
using ConfigInfo = ConfigurationDiscovery::ConfigInfo;

juce::var pageRecordOf (const ConfigInfo& info)
{
    auto* record = new juce::DynamicObject();
    record->setProperty ("fileName", info.file.getFileName());
    record->setProperty ("filePath", info.file.getFullPathName());
    record->setProperty ("jobId", info.jobId);
    record->setProperty ("createdAt", info.createdAt.toISO8601 (true));
    record->setProperty ("fileSize", static_cast<juce::int64> (info.fileSize));
    if (info.calibrationName.isNotEmpty())
        record->setProperty ("calibrationName", info.calibrationName);
    record->setProperty ("speakerCalVersion", static_cast<juce::int64> (info.speakerCalibrationVersion));
    record->setProperty ("headphoneCalVersion", static_cast<juce::int64> (info.headphoneCalibrationVersion));
    record->setProperty ("metaUserId", static_cast<int> (info.metaUserId));
    const auto reason = LocalCalibrationList::gateReason (info);
    record->setProperty ("gated", reason.isNotEmpty());
    if (reason.isNotEmpty())
        record->setProperty ("gateReason", reason);
    return juce::var (record);
}

bool isPresentFile (const juce::File& file)
{
    return file.getFullPathName().isNotEmpty() && file.existsAsFile();
}
} // namespace

LocalCalibrationList::LocalCalibrationList (ConfigurationManager& managerToUse, PageEvents& pageToUse)
    : manager (managerToUse), page (pageToUse)
{
}

void LocalCalibrationList::scanAndPush()
{
    ConfigurationDiscovery::findAllConfigurationsAsync ([weak = juce::WeakReference<LocalCalibrationList> (this)] (
                                                            juce::Array<ConfigInfo> records) {
        auto* self = weak.get();
        if (self == nullptr || ! self->page.isPageOpen())
            return; // no list, and no deletion, without a page to show it
        self->page.sendEvent (listEvent, self->makeListing (records));
    });
}

juce::var LocalCalibrationList::makeListing (const juce::Array<ConfigInfo>& records)
{
    juce::Array<juce::var> calibrations;
    for (const auto& info : records)
    {
        if (deleteLeftover (info))
            continue;
        if (isPresentFile (info.file))
            calibrations.add (pageRecordOf (info));
        // Otherwise the file vanished, or became a folder, since discovery saw it.
    }

    auto* listing = new juce::DynamicObject();
    listing->setProperty ("calibrations", calibrations);
    juce::String name, path;
    {
        const std::lock_guard<std::mutex> lock (manager.stateMutex);
        name = manager.fileName;
    }
    {
        const std::lock_guard<std::mutex> lock (manager.stateMutex);
        path = manager.configPath;
    }
    listing->setProperty ("currentConfig", name);
    listing->setProperty ("currentConfigPath", path);
    return juce::var (listing);
}

juce::String LocalCalibrationList::gateReason (const ConfigInfo& info)
{
    if (info.unreadable)
        return "unreadable";
    if (info.headerStatus == ConfigurationDiscovery::headerNeedsNewerProgram)
        return "update";
    if (! info.hasMetaCreatedAt)
        return "invalid";
    return {};
}

bool LocalCalibrationList::isDownloadFileName (const juce::String& fileName)
{
    static const std::regex pattern (R"(calibration_[0-9a-f]{8}_v[0-9]+_[0-9]{8}_[0-9]{6}\.tessaly-recipe)");
    return std::regex_match (fileName.toStdString(), pattern);
}

bool LocalCalibrationList::deleteLeftover (const ConfigInfo& info)
{
    if (! info.metadataChecked || info.unreadable || info.hasMetaCreatedAt
        || info.headerStatus != ConfigurationDiscovery::headerReadable || ! isPresentFile (info.file)
        || ! isDownloadFileName (info.file.getFileName()))
        return false;

    // A download still being written has another time or size than discovery saw.
    const auto now = detail::readFileStatus (info.file);
    if (now.modifiedMs != info.modifiedTime || now.size != info.fileSize)
        return false;

    if (autoDeleted.contains (info.jobId) || ! info.file.deleteFile())
        return false;
    autoDeleted.add (info.jobId);
    return true;
}
} // namespace RezovErizo
