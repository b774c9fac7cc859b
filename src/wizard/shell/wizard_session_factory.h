#pragma once

#include "wizard/shell/wizard_neighbours.h"

#include <memory>

namespace RezovErizo::Wizard
{
/** Where the page controller gets the objects of a measurement session that other
    parts of the wizard provide, and the process-wide handshake session and settings.
    The controller asks for each once, at construction, on the message thread, in the
    order it builds them; computeLoopbackPairMap is asked from whichever thread maps a
    loopback position. Tests give recording fakes; sessionObjectFactory gives the
    process's own objects. */
class WizardSessionFactory
{
public:
    virtual ~WizardSessionFactory() = default;

    virtual std::unique_ptr<SpectrumAnalyzer> makeSpectrumAnalyzer() = 0;
    virtual std::unique_ptr<TestToneGenerator> makeTestToneGenerator() = 0;
    virtual std::unique_ptr<LocalizationController> makeLocalizationController (WizardAudioDeviceManager& deviceManager,
                                                                                WizardDebugLogger* logger) = 0;

    /** A manager without its processor; the controller makes one and hands it over. */
    virtual std::unique_ptr<MeasurementManager> makeMeasurementManager (WizardAudioDeviceManager& deviceManager,
                                                                        WizardDebugLogger* logger) = 0;
    /** The processor over the manager's device layer; logger and sweepResources may be null. */
    virtual std::unique_ptr<MeasurementAudioProcessor> makeMeasurementAudioProcessor (IMeasurementDeviceLayer& deviceLayer,
                                                                                      WizardDebugLogger* logger,
                                                                                      SweepResourceManager* sweepResources,
                                                                                      const MeasurementProcessorSettings& settings) = 0;
    /** The pair clock that reads the device layer's stream clocks. */
    virtual std::unique_ptr<MeasurementAudioProcessor::PairClock> makeDeviceManagerPairClock (WizardAudioDeviceManager& deviceManager) = 0;
    virtual std::unique_ptr<OptimizedExportManager> makeOptimizedExportManager (WizardDebugLogger* logger) = 0;

    virtual std::unique_ptr<LoopbackController> makeLoopbackController() = 0;
    virtual std::unique_ptr<PlaybackManager> makePlaybackManager (WizardDebugLogger* logger) = 0;
    virtual std::unique_ptr<DiagArchiver> makeDiagArchiver (WizardDebugLogger* logger) = 0;
    virtual std::unique_ptr<MetadataAutosaver> makeMetadataAutosaver (const MetadataAutosaver::Setup& setup) = 0;

    /** The process-wide handshake session, made on the first call. */
    virtual VasqHandshakeSession& handshakeSession() = 0;
    virtual WizardSettings& settings() = 0;

    /** The map between the pair's output and input stream positions from the device
        layer's pair clock (cache holds the epoch's last fresh map). */
    virtual void computeLoopbackPairMap (PairSampleMap& result, PairSampleMapCache& cache,
                                         WizardAudioDeviceManager& deviceManager) = 0;

    /** Ends live microphone locating and the loopback marker state it armed. Message
        thread. */
    virtual void resetLiveLocateState (LoopbackController& loopback, LocalizationController& localization) = 0;
};

/** The process's session objects: the capture engine's, playback's, localization's and
    uploads' own classes, the release handshake with the desktop host, the pair map of the
    device layer's pair clock and the wizard settings file (WizardConfig). One stand-in
    remains: the optimized export manager (StandInExportManager), which keeps what it is
    handed and does nothing else. */
WizardSessionFactory& sessionObjectFactory();
} // namespace RezovErizo::Wizard
