// Auto-load: one attempt at a time to load the newest calibration of the calibrations
// folder while none is loaded. Everything here runs on the message thread; discovery
// lists the folder on its own worker.

#include "plugin/calibration/configuration_manager.h"

#include "plugin/calibration/configuration_discovery.h"

namespace RezovErizo
{
void ConfigurationManager::startAutoLoadLatestConfiguration()
{
    if (autoLoadInProgress.exchange (true))
        return;

    ConfigurationDiscovery::findLatestConfigurationAsync ([weak = juce::WeakReference<ConfigurationManager> (this)] (ConfigurationDiscovery::ConfigInfo latest) {
        auto* manager = weak.get();
        if (manager == nullptr)
            return;

        const auto finish = [manager] {
            manager->sendChangeMessage();
            manager->autoLoadInProgress = false;
        };

        // No file, an invalid newest file, or a calibration already loaded: nothing to load.
        if (! latest.isValid || manager->isConfigurationLoaded.load())
        {
            finish();
            return;
        }

        std::function<void (const juce::File&, std::function<void (juce::Result)>)> asyncHandler;
        {
            const std::lock_guard lock (manager->handlerMutex);
            asyncHandler = manager->asyncLoadFileHandler;
        }
        if (asyncHandler)
        {
            asyncHandler (latest.file, [weak] (juce::Result result) {
                auto* m = weak.get();
                if (m == nullptr)
                    return;
                if (result.wasOk())
                    m->autoLoadedMark = true;
                m->sendChangeMessage();
                m->autoLoadInProgress = false;
            });
            return;
        }

        std::function<juce::Result (const juce::File&)> syncHandler;
        {
            const std::lock_guard lock (manager->handlerMutex);
            syncHandler = manager->loadFileHandler;
        }
        const bool loaded = syncHandler ? syncHandler (latest.file).wasOk() : manager->loadConfigurationFile (latest.file, {}).isEmpty();
        if (loaded)
            manager->autoLoadedMark = true;
        finish();
    });
}
} // namespace RezovErizo
