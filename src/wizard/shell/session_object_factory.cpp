/*
 * Builds the concrete objects a wizard session runs on and hands them out through one factory
 * shared by the whole process. The make functions give the caller ownership through a unique_ptr,
 * while the handshake session and the settings come back as references that the caller must not
 * delete. Small adapters turn interface calls into calls on the device manager or the wizard
 * configuration and keep no copies of what they read.
 */
#include "wizard/shell/wizard_session_factory.h"

#include "wizard/audio/capture/device_manager_pair_clock.h"
#include "wizard/localization/device_manager_localization_layer.h"
#include "wizard/settings/wizard_config.h"
#include "wizard/handshake/release_handshake_session.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace RezovErizo::Wizard
{
namespace
{
// The session's objects as the process builds them. Message thread.

/** Holds the device layer the live localizer plays through, so that it is built before the
    localizer and outlives it. */
struct LocalizationLayerHolder
{
    LocalizationLayerHolder (WizardAudioDeviceManager& manager, WizardDebugLogger* logger) : layer (manager, logger) {}
    DeviceManagerLocalizationLayer layer;
};

/** The live localizer on the wizard's device manager. */
struct DeviceLocalizationController final : private LocalizationLayerHolder, LocalizationController
{
    // Bases are built in the order of the base list, whatever the initializer list says. The
    // holder therefore has to stay first there: with the two swapped, LocalizationController would
    // be given a reference to a layer that does not exist yet.
    DeviceLocalizationController (WizardAudioDeviceManager& manager, WizardDebugLogger* logger)
        : LocalizationLayerHolder (manager, logger), LocalizationController (layer, logger)
    {
    }
};

/** The optimized export manager's stand-in until the export exists: it keeps what the
    controller hands it, so that wiring and unwiring stay visible, and does nothing else. */
struct StandInExportManager final : OptimizedExportManager
{
};

/** The device layer's stream clocks as the pair map reads them: its epoch key, and no
    pair clock fit (the device layer does not fit its streams yet). */
struct DeviceLayerPairClock final : PairClockReadings
{
    // Keeps a plain reference, so the device manager has to outlive this object.
    explicit DeviceLayerPairClock (WizardAudioDeviceManager& manager) : devices (manager) {}

    StreamEpoch currentEpoch() const override { return devices.currentEpoch(); }
    std::optional<PairClockFit> clockVerdictForCurrentEpoch (const StreamEpoch& epoch) override
    {
        // The optional is passed on as the device layer returns it; an empty one reaches the pair
        // map as "no fit".
        return devices.clockVerdictForCurrentEpoch (epoch, nullptr);
    }
    std::optional<PairClockFit> clockVerdictNow (const StreamEpoch& epoch, std::int64_t startNs) override
    {
        return devices.clockVerdictNow (epoch, startNs);
    }

    WizardAudioDeviceManager& devices;
};

/** The settings of the wizard settings file. */
struct ConfigSettings final : WizardSettings
{
    // Each getter asks the configuration again on every call, so a changed setting shows up at the
    // next read without any refresh here.
    int ringBufferSize() const override { return WizardConfig::instance().ringBufferSizeInUse(); }
    double preRollDurationSeconds() const override { return WizardConfig::instance().preRollSecondsInUse(); }
    double postRollDurationSeconds() const override { return WizardConfig::instance().postRollSecondsInUse(); }
    float uiZoom() const override { return WizardConfig::instance().uiZoom; }
    // Changes the value in the configuration object and does not call save(); a caller that wants
    // the zoom saved has to do that as a second step.
    void setUiZoom (float zoom) override { WizardConfig::instance().uiZoom = zoom; }
    bool save() override { return WizardConfig::instance().save ({}); }
};

struct SessionObjectFactory final : WizardSessionFactory
{
    std::unique_ptr<SpectrumAnalyzer> makeSpectrumAnalyzer() override { return std::make_unique<SpectrumAnalyzer>(); }
    std::unique_ptr<TestToneGenerator> makeTestToneGenerator() override { return std::make_unique<TestToneGenerator>(); }
    std::unique_ptr<LocalizationController> makeLocalizationController (WizardAudioDeviceManager& deviceManager,
                                                                        WizardDebugLogger* logger) override
    {
        // Returned as its LocalizationController base, which hides the layer from the caller while
        // the layer still lives and dies with the object.
        return std::make_unique<DeviceLocalizationController> (deviceManager, logger);
    }
    std::unique_ptr<MeasurementManager> makeMeasurementManager (WizardAudioDeviceManager& deviceManager, WizardDebugLogger* logger) override
    {
        return std::make_unique<MeasurementManager> (deviceManager, logger);
    }
    std::unique_ptr<MeasurementAudioProcessor> makeMeasurementAudioProcessor (IMeasurementDeviceLayer& deviceLayer, WizardDebugLogger* logger,
                                                                              SweepResourceManager* sweepResources,
                                                                              const MeasurementProcessorSettings& processorSettings) override
    {
        // The processor takes a pointer where the factory takes a reference, so a device layer is
        // always present at this point.
        return std::make_unique<MeasurementAudioProcessor> (&deviceLayer, logger, sweepResources, processorSettings);
    }
    std::unique_ptr<MeasurementAudioProcessor::PairClock> makeDeviceManagerPairClock (WizardAudioDeviceManager& deviceManager) override
    {
        // The namespace qualifier is needed: without it the name would resolve to this member
        // function, which would then call itself without end.
        return Wizard::makeDeviceManagerPairClock (deviceManager);
    }
    std::unique_ptr<OptimizedExportManager> makeOptimizedExportManager (WizardDebugLogger*) override
    {
        return std::make_unique<StandInExportManager>();
    }
    std::unique_ptr<LoopbackController> makeLoopbackController() override { return std::make_unique<LoopbackController>(); }
    std::unique_ptr<PlaybackManager> makePlaybackManager (WizardDebugLogger* logger) override { return std::make_unique<PlaybackManager> (logger); }
    std::unique_ptr<DiagArchiver> makeDiagArchiver (WizardDebugLogger* logger) override { return std::make_unique<DiagArchiver> (logger); }
    std::unique_ptr<MetadataAutosaver> makeMetadataAutosaver (const MetadataAutosaver::Setup& setup) override
    {
        return std::make_unique<MetadataAutosaver> (setup);
    }

    VasqHandshakeSession& handshakeSession() override { return ReleaseHandshakeSession::instance(); }

    WizardSettings& settings() override { return configSettings; }

    void computeLoopbackPairMap (PairSampleMap& result, PairSampleMapCache& cache, WizardAudioDeviceManager& deviceManager) override
    {
        // The adapter lives on the stack for this one call, so neither the result nor the cache
        // may keep a reference to it.
        DeviceLayerPairClock clock (deviceManager);
        // Qualified because the member of the same name hides the free function, and the member
        // takes a device manager where a clock is passed here.
        Wizard::computeLoopbackPairMap (result, cache, clock);
    }

    void resetLiveLocateState (LoopbackController&, LocalizationController&) override {}

    ConfigSettings configSettings;
};
} // namespace

WizardSessionFactory& sessionObjectFactory()
{
    // Built on the first call and kept until the process ends, so the returned reference, and the
    // settings object inside it, can be held by callers.
    static SessionObjectFactory factory;
    return factory;
}
} // namespace RezovErizo::Wizard
