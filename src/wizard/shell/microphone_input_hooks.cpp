/*
 * Lets the microphone page, the sensitivity test and the microphone calibration files act on the
 * controller through three host objects. Calls for devices, tones and the measurement processor go
 * to the controller's members, and the rest to its parts. The microphone page and the sensitivity
 * test share the controller's one polling timer, so they ask for it to stop only if idle. Metering
 * has an order to keep: the spectrum state is reset at the start, and the analyser is detached
 * before its thread is stopped.
 */
#include "wizard/shell/controller_parts.h"

#include "wizard/calibration_jobs/interrupted_upload.h"
#include "wizard/capture_flow/mic_calibration_files.h"
#include "wizard/capture_flow/microphone_input.h"
#include "wizard/capture_flow/sensitivity_test.h"
#include "wizard/session_files/session_files.h"
#include "wizard/upload/session_upload.h"
#include "wizard/capture_flow/speaker_settings.h"
#include "wizard/device_selection/session_rate_info.h"

namespace RezovErizo::Wizard
{
// What the microphone page, the sensitivity test and the microphone calibration files reach of
// the controller. Message thread.

namespace
{
// The longest wait, in milliseconds, for the analyser thread to end when metering stops.
constexpr int analyserStopTimeoutMs = 1000;
} // namespace

struct WebWizardController::Parts::MicrophoneInputHostImpl final : MicrophoneInputHost
{
    explicit MicrophoneInputHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }

    // Works with or without a spectrum analyser. Without one the device manager receives a null
    // analyser, input monitoring is still started and the spectrum is marked as disabled.
    void startInputMetering (int channel) override
    {
        auto* analyser = owner.spectrumAnalyzer.get();
        owner.deviceManager.startInputMonitoring (&owner, channel, analyser);
        auto& monitoring = owner.parts->microphoneInput->spectrum();
        monitoring.spectrumEnabled = analyser != nullptr;
        // Clears the ready flag left from an earlier run, so the placeholder bins below aren't
        // announced as a finished spectrum.
        monitoring.spectrumReady.store (false);
        // The lock covers only the bins. Each band is set to the lowest level, so the values of
        // the previous channel or device don't linger until new ones arrive.
        const juce::SpinLock::ScopedLockType lock (monitoring.spectrumLock);
        monitoring.spectrumBins.assign ((size_t) MicrophoneInput::spectrumBandCount, (float) MicrophoneInput::spectrumMinDb);
    }
    // The analyser's own rate comes first because the bins belong to it; the device's current rate
    // is used only when there is no analyser.
    double spectrumRateHz() const override
    {
        auto* analyser = owner.spectrumAnalyzer.get();
        return analyser != nullptr ? analyser->analysisRate() : owner.deviceManager.getCurrentSampleRate();
    }
    // Detach, stop monitoring, mark the spectrum disabled, then stop the thread: taken in this
    // order, the device manager no longer holds the analyser when its thread ends. The analyser
    // object itself is kept for the next start.
    void stopInputMetering() override
    {
        owner.deviceManager.setSpectrumAnalyzer (nullptr); // before the analyser's thread stops
        owner.deviceManager.stopInputMonitoring();
        owner.parts->microphoneInput->spectrum().spectrumEnabled = false;
        if (owner.spectrumAnalyzer != nullptr)
            owner.spectrumAnalyzer->stopAnalyserThread (analyserStopTimeoutMs);
    }
    void setMeteredChannel (int channel) override { owner.deviceManager.setMonitoringChannel (channel); }
    void keepPolling() override { owner.startTimer (pollIntervalMs); }
    // The sensitivity test runs on the same timer, so stopping it outright here could end polling
    // that is still needed.
    void stopPollingIfIdle() override { owner.stopTimerIfIdle(); }

    // Has no effect when no tone generator exists; the level is not stored here for one created
    // later.
    void setTestToneLevel (float level) override
    {
        if (owner.testToneGenerator != nullptr)
            owner.testToneGenerator->setLevel (level);
    }
    // Likewise skipped without a measurement manager, so the gain must be set again once there is
    // one.
    void setSweepOutputGain (float gain) override
    {
        if (owner.measurementManager != nullptr)
            owner.measurementManager->getProcessor().setOutputGain (gain);
    }
    void rewriteSessionMetadata (double headroomDb) override { owner.parts->sessionFiles->rewriteSessionMetadata (headroomDb); }

    bool twoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    bool splAnchorAllowed() const override { return owner.capture.splAnchorAllowed; }
    OsInputLevel readOsInputLevel (const juce::String& inputName, int channel, bool knownAggregate) override
    {
        return owner.deviceManager.readOsInputLevel (inputName, channel, knownAggregate);
    }

    WebWizardController& owner;
};

struct WebWizardController::Parts::SensitivityTestHostImpl final : SensitivityTestHost
{
    explicit SensitivityTestHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    void startTone (int channel) override { owner.parts->speakerSettings->startIdentifyTone (channel); }
    // Moves the generator to another output without starting a tone; startTone does that through
    // the speaker settings.
    void moveTone (int channel) override
    {
        if (owner.testToneGenerator != nullptr)
            owner.testToneGenerator->setOutputChannel (channel);
    }
    void releaseTone() override { owner.parts->speakerSettings->releaseTestTone(); }
    void keepPolling() override { owner.startTimer (pollIntervalMs); }
    void stopPollingIfIdle() override { owner.stopTimerIfIdle(); }
    // Runs the step once on the message thread after the delay, unless the controller has been
    // destroyed by then. With a delay of 500 ms and a controller gone after 200, the step is
    // dropped. The weak reference is needed because the pending call can't be cancelled and the
    // step may reach into objects the controller owns.
    void afterDelay (int delayMs, std::function<void()> step) override
    {
        juce::Timer::callAfterDelay (delayMs, [self = juce::WeakReference<WebWizardController> (&owner), step = std::move (step)] {
            if (self.get() != nullptr)
                step();
        });
    }
    bool twoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    bool splAnchorAllowed() const override { return owner.capture.splAnchorAllowed; }
    OsInputLevel readOsInputLevel (const juce::String& inputName, int channel, bool knownAggregate) override
    {
        return owner.deviceManager.readOsInputLevel (inputName, channel, knownAggregate);
    }

    WebWizardController& owner;
};

struct WebWizardController::Parts::MicCalibrationFilesHostImpl final : MicCalibrationFilesHost
{
    explicit MicCalibrationFilesHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    // Returns the slot inside the session upload's inputs, so changes reach the upload directly.
    // The index must name an existing slot: a negative one would become a huge number in the cast.
    MetadataSources::MicCalSlot& micCalSlot (int index) override { return owner.parts->sessionUpload->inputs().micCal[(size_t) index]; }
    void submitResumedUploadNow() override { owner.parts->interruptedUpload->submitResumedUploadNow(); }

    WebWizardController& owner;
};

// These three factories build the hosts where their types are known. Each host keeps only a
// reference to the controller, which must outlive it.
std::unique_ptr<MicrophoneInputHost> WebWizardController::Parts::makeMicrophoneInputHost (WebWizardController& owner)
{
    return std::make_unique<MicrophoneInputHostImpl> (owner);
}

std::unique_ptr<SensitivityTestHost> WebWizardController::Parts::makeSensitivityTestHost (WebWizardController& owner)
{
    return std::make_unique<SensitivityTestHostImpl> (owner);
}

std::unique_ptr<MicCalibrationFilesHost> WebWizardController::Parts::makeMicCalibrationFilesHost (WebWizardController& owner)
{
    return std::make_unique<MicCalibrationFilesHostImpl> (owner);
}
} // namespace RezovErizo::Wizard
