#pragma once

#include "wizard/audio/capture/device_manager_measurement_layer.h"
#include "wizard/audio/capture/measurement_audio_processor.h"
#include "wizard/audio/capture/measurement_completion.h"
#include "wizard/audio/capture/measurement_status_listener.h"
#include "wizard/audio/capture/pre_recorded_sweep_source.h"
#include "wizard/audio/capture/session_metadata.h"
#include "wizard/audio/capture/sweep_profile_tables.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace RezovErizo::Wizard
{
class InputMonitor;
class SweepResourceManager;
class WizardAudioDeviceManager;
class WizardDebugLogger;

/** The sweep of a geometry capture, as the caller describes it. */
struct GeoSweepSpec
{
    std::int32_t kind = 0; // 0: a high band whose end is limited to half the rate; else the end is kept
    double fStart = 0.0;   // Hz; also the high-pass corner
    double fEnd = 0.0;     // Hz
    std::int32_t sweepSamples = 0;
    double fadeInSeconds = 0.0;
    double fadeOutSeconds = 0.0;
    double preSilenceSeconds = 0.0;
    double postSilenceSeconds = 0.0;
};

/** What capture processing says of a recording it saves; the export writes only the rate. */
struct RecordingDescription
{
    juce::String name;               // empty from the capture pages
    std::int32_t outputChannel = -1;
    std::int64_t timestampMs = 0;    // since the Unix epoch
    double sampleRate = 0.0;         // Hz, the file's rate
};

/** The controller's one entry into the capture engine: validates the device, works out the
    session's sweep proportions (cached per rate, multi-take mode and profile), prepares and
    starts the processor it owns, and moves the master callback into Measurement mode,
    confirming on the running device that the audio thread switched. The completion handler
    it owns is the processor's listener; the controller's timer calls pollCompletion.

    Threads: message thread, except exportRecording, which runs on the thread that saves a
    recording and reports its failure to the status listener there. switchToMeasurementMode
    sleeps on the message thread (up to 100 x 10 ms) while the audio threads run. The device manager, logger and sweep resources are borrowed
    and outlive the manager. The members the page controller calls are virtual, so that its
    tests can record them on the real class. */
class MeasurementManager
{
public:
    using StatusListener = MeasurementStatusListener;
    static constexpr int verificationAttempts = 100;

    /** logger and sweepResources may be null. Builds its own processor. */
    MeasurementManager (WizardAudioDeviceManager& deviceManager, WizardDebugLogger* logger,
                        SweepResourceManager* sweepResources, const MeasurementProcessorSettings& settings);
    /** Without a processor: the owner builds one over getDeviceLayer and hands it over with
        setProcessor before anything else is asked. logger may be null. */
    MeasurementManager (WizardAudioDeviceManager& deviceManager, WizardDebugLogger* logger);
    virtual ~MeasurementManager();

    /** Takes the processor over and becomes its listener; once, before the first capture. */
    virtual void setProcessor (std::unique_ptr<MeasurementAudioProcessor> newProcessor);
    /** The device layer a processor for this manager is made over. */
    IMeasurementDeviceLayer& getDeviceLayer() noexcept { return layer; }

    /** Borrowed; null: none. */
    virtual void setStatusListener (StatusListener* listener);
    /** The input monitor whose level ring and spectrum analyser the captures feed while they
        record (borrowed; null: no metering). Clear it before the monitor goes away. */
    void setInputMonitor (InputMonitor* monitor) noexcept { layer.setInputMonitor (monitor); }

    /** Writes a mono recording as a WAV file at the description's rate, replacing the file;
        a failure is reported (status listener included) and returns false. Any thread. */
    bool exportRecording (const juce::File& file, const juce::AudioBuffer<float>& recording,
                          const RecordingDescription& description);

    /** One capture of takes sweeps on outputChannel; true when it runs in Measurement mode. */
    bool startChannelMeasurement (int outputChannel, int takes);
    /** One geometry capture of the plan's sweep on outputChannel at the given linear gain. */
    virtual bool startGeoChannelMeasurement (int outputChannel, const GeoSweepSpec& plan, int takes, float gain);
    /** The spec's synchronized sweep with its silences, high-passed at its start frequency;
        none for a band that is empty at this rate (rateTooLow set) or invalid parameters.
        Uses no manager state: safe on any thread that may log. */
    static std::unique_ptr<PreRecordedSweepSource> generateCustomGeoSweep (const GeoSweepSpec& spec, WizardDebugLogger* logger,
                                                                          bool* rateTooLow, double sampleRate);
    bool switchToMeasurementMode();
    virtual void switchToMonitoringMode();
    virtual void stopMeasurement();
    void setInputChannel (int channel);
    void setMultiTakeSessionMode (bool on);
    /** Pins the session to the multi-take table of this row; null: the current table. */
    void freezeMultiTakeProfile (const MultiTakeProfile* profile);
    SweepTiming getSweepTiming() const;
    /** Logs the message and tells the status listener. */
    void reportError (const juce::String& message);
    /** The controller's timer: the processor's events and completion. */
    virtual void pollCompletion()
    {
        if (processor != nullptr)
            processor->pollCompletion();
    }

    MeasurementAudioProcessor& getProcessor() noexcept { return *processor; }
    const CaptureCheckResults& lastChecks() const noexcept { return completion.lastChecks(); }
    int getCurrentOutputChannel() const noexcept { return completion.getCurrentOutputChannel(); }
    int getInputChannel() const noexcept { return inputChannel; }
    bool isMultiTakeSession() const noexcept { return multiTakeSession; }
    const MultiTakeProfile* getFrozenProfile() const noexcept { return frozenProfile; }

    /** The session's metadata record; null until the owner hands one over. The manager
        keeps its sweep members current: each listening capture that starts rewrites them. */
    SessionMetadata* getSessionMetadata() noexcept { return sessionMetadata.get(); }
    void setSessionMetadata (std::unique_ptr<SessionMetadata> record) { sessionMetadata = std::move (record); }
    /** Fills the record's sweep members (lengths, silences, sweep file, multi-take and
        clock-drift layout) with the session sweep at this device rate, as a capture would
        play it; nothing without a record, a rate or a table row for it. Called by each
        listening capture that starts, and by the owner before the first. */
    void describeSessionSweep (double rate);
    std::int64_t getSessionTotalSamples() const noexcept { return totalSamples; }
    std::int64_t getSessionPreRollSamples() const noexcept { return preRollSamples; }
    std::int64_t getSessionSweepSamples() const noexcept { return sweepSamples; }
    std::int64_t getSessionPostRollSamples() const noexcept { return postRollSamples; }

private:
    /** The largest block the session's device can deliver (the output device of a pair). */
    int sessionBufferSize() const;
    void computeSessionSweepParameters (double rate);
    void info (const juce::String& text) const;
    void error (const juce::String& text) const;

    WizardAudioDeviceManager& deviceManager;
    WizardDebugLogger* const logger;
    DeviceManagerMeasurementLayer layer;
    MeasurementCompletionHandler completion;
    std::unique_ptr<MeasurementAudioProcessor> processor;
    std::unique_ptr<SessionMetadata> sessionMetadata; // may be null
    std::atomic<StatusListener*> statusListener { nullptr }; // read by exportRecording's thread
    int inputChannel = 0;
    std::int64_t totalSamples = 0;
    std::int64_t preRollSamples = 0;
    std::int64_t sweepSamples = 0;
    std::int64_t postRollSamples = 0;
    double cachedSampleRate = 0.0;
    bool cachedMultiTake = false;
    std::int64_t cachedProfileTotal = 0;
    bool sweepParametersValid = false;
    bool multiTakeSession = false;
    const MultiTakeProfile* frozenProfile = nullptr;

    JUCE_DECLARE_NON_COPYABLE (MeasurementManager)
};
} // namespace RezovErizo::Wizard
