#include "plugin/calibration/calibration_download_registry.h"

namespace RezovErizo
{
CalibrationDownloadRegistry& CalibrationDownloadRegistry::instance()
{
    static CalibrationDownloadRegistry registry;
    return registry;
}

std::shared_ptr<CalibrationDownloadRegistry::Control> CalibrationDownloadRegistry::registerDownload (const juce::String& calibrationId,
                                                                                                     const void* owner)
{
    auto control = std::make_shared<Control>();
    control->owner = owner;
    const std::lock_guard lock (mutex);
    downloads[calibrationId] = control;
    return control;
}

void CalibrationDownloadRegistry::unregisterDownload (const juce::String& calibrationId, const std::shared_ptr<Control>& control)
{
    std::shared_ptr<Control> removed; // released after the lock
    const std::lock_guard lock (mutex);
    const auto found = downloads.find (calibrationId);
    if (found != downloads.end() && found->second == control)
    {
        removed = std::move (found->second);
        downloads.erase (found);
    }
}

std::shared_ptr<CalibrationDownloadRegistry::Control> CalibrationDownloadRegistry::find (const juce::String& calibrationId) const
{
    const std::lock_guard lock (mutex);
    const auto found = downloads.find (calibrationId);
    return found != downloads.end() ? found->second : nullptr;
}

std::vector<std::shared_ptr<CalibrationDownloadRegistry::Control>> CalibrationDownloadRegistry::snapshot() const
{
    std::vector<std::shared_ptr<Control>> copies;
    const std::lock_guard lock (mutex);
    copies.reserve (downloads.size());
    for (const auto& entry : downloads)
        copies.push_back (entry.second);
    return copies;
}

namespace
{
void cancelDownload (CalibrationDownloadRegistry::Control& control)
{
    control.cancelled.store (true);
    control.transfer.cancel();
}
} // namespace

void cancelCalibrationDownload (const juce::String& calibrationId)
{
    // The shared reference keeps the record alive even if the download ends meanwhile.
    if (const auto control = CalibrationDownloadRegistry::instance().find (calibrationId))
        cancelDownload (*control);
}

void cancelCalibrationDownloadsOf (const void* owner)
{
    for (const auto& control : CalibrationDownloadRegistry::instance().snapshot())
        if (control->owner == owner)
            cancelDownload (*control);
}
} // namespace RezovErizo
