// Auto-load: one attempt at a time to load the newest calibration of the calibrations
// folder that loads, while none is loaded. Everything here runs on the message thread;
// discovery lists the folder on its own worker.

#include "plugin/calibration/configuration_manager.h"

#include "plugin/calibration/configuration_discovery.h"

namespace RezovErizo
{
namespace
{
// Failures that say nothing about the file: the load gave way to a session restore or
// was cancelled, so the older files are not tried in its place.
bool isVerdictOnTheFile (const juce::String& message)
{
    return message != "Load yielded to the session restore" && message != "Load cancelled";
}
} // namespace

void ConfigurationManager::startAutoLoadLatestConfiguration()
{
    if (autoLoadInProgress.exchange (true))
        return;

    ConfigurationDiscovery::findLoadCandidatesAsync ([weak = juce::WeakReference<ConfigurationManager> (this)] (juce::Array<ConfigurationDiscovery::ConfigInfo> found) {
        auto* manager = weak.get();
        if (manager == nullptr)
            return;

        auto files = std::make_shared<std::vector<juce::File>>();
        for (const auto& info : found)
            if (info.isValid)
                files->push_back (info.file);
        manager->continueAutoLoad (std::move (files), 0);
    });
}

void ConfigurationManager::continueAutoLoad (std::shared_ptr<const std::vector<juce::File>> candidates, std::size_t index)
{
    const auto finish = [this] {
        sendChangeMessage();
        autoLoadInProgress = false;
    };

    // No file left, or a calibration already loaded: nothing (more) to load.
    if (index >= candidates->size() || isConfigurationLoaded.load())
    {
        finish();
        return;
    }

    const auto file = (*candidates)[index];

    std::function<void (const juce::File&, std::function<void (juce::Result)>)> asyncHandler;
    std::function<juce::Result (const juce::File&)> syncHandler;
    {
        const std::lock_guard lock (handlerMutex);
        asyncHandler = asyncLoadFileHandler;
        syncHandler = loadFileHandler;
    }

    // A file that fails on its own account is passed over for the next newest.
    const auto skipped = [this, file] (const juce::String& reason) {
        std::function<void (const juce::File&, const juce::String&)> tell;
        {
            const std::lock_guard lock (handlerMutex);
            tell = autoLoadSkipHandler;
        }
        if (tell)
            tell (file, reason);
    };

    if (asyncHandler)
    {
        asyncHandler (file, [weak = juce::WeakReference<ConfigurationManager> (this), candidates, index, skipped] (juce::Result result) {
            auto* m = weak.get();
            if (m == nullptr)
                return;
            if (result.wasOk())
                m->autoLoadedMark = true;
            else if (isVerdictOnTheFile (result.getErrorMessage()) && ! m->isConfigurationLoaded.load())
            {
                skipped (result.getErrorMessage());
                m->continueAutoLoad (candidates, index + 1);
                return;
            }
            m->sendChangeMessage();
            m->autoLoadInProgress = false;
        });
        return;
    }

    const auto result = syncHandler ? syncHandler (file) : [this, &file] {
        const auto status = loadConfigurationFile (file, {});
        return status.isEmpty() ? juce::Result::ok() : juce::Result::fail (status);
    }();

    if (result.wasOk())
        autoLoadedMark = true;
    else if (isVerdictOnTheFile (result.getErrorMessage()) && ! isConfigurationLoaded.load())
    {
        skipped (result.getErrorMessage());
        continueAutoLoad (candidates, index + 1);
        return;
    }
    finish();
}
} // namespace RezovErizo
