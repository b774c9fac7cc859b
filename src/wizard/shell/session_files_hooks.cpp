/*
 * Supplies the session files with what they record about devices, settings and the sweep, read
 * from the controller at the moment of each call. The adapter caches nothing, so two calls can
 * differ if the device or the wizard state changed between them. Describing the sweep is the one
 * call that also writes, since it first brings the measurement manager up to date.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/upload/session_upload.h"

#include "wizard/audio/capture/measurement_manager.h"
#include "wizard/session_files/session_files.h"

namespace RezovErizo::Wizard
{
// What the session files reach of the controller. Message thread.

struct WebWizardController::Parts::FilesHost final : SessionFilesHost
{
    explicit FilesHost (WebWizardController& controller) : owner (controller) {}

    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    void log (int level, const juce::String& message) override { owner.log (level, message); }

    GeoManifestInputs geoManifestInputs() override
    {
        auto& devices = owner.deviceManager;
        // An empty input or output name falls back to the name of the open device. With no device
        // open the name stays empty, and the manifest inputs carry it that way.
        const auto deviceName = [&devices] (bool input) {
            auto name = input ? devices.getCurrentInputDeviceName() : devices.getCurrentOutputDeviceName();
            if (name.isEmpty())
                if (auto* open = devices.getJuceDeviceManager().getCurrentAudioDevice())
                    name = open->getName();
            return name;
        };
        GeoManifestInputs inputs;
        inputs.multiTakeSession = owner.capture.multiTakeSessionMode;
        inputs.deviceRateHz = devices.getCurrentSampleRate();
        inputs.playbackDevice = deviceName (false);
        inputs.micDevice = deviceName (true);
        // Locked means that the selection runs on one clock; two clocks give false.
        inputs.clockLocked = ! owner.wizardState.deviceSelection.hasTwoClocks();
        return inputs;
    }

    // Can be null, as the guard in describeSessionSweep shows, so callers must check it.
    MeasurementManager* measurementManager() override { return owner.measurementManager.get(); }
    juce::var uploadMetadata() override { return owner.parts->sessionUpload->buildUploadMetadata(); }
    juce::String applicationVersion() const override { return WebWizardController::applicationVersion; }
    // The pointer belongs to JUCE's device manager and is null when nothing is open; it must not
    // be kept across a close or reopen.
    juce::AudioIODevice* openAudioDevice() override { return owner.deviceManager.getJuceDeviceManager().getCurrentAudioDevice(); }
    double deviceSampleRate() const override { return owner.deviceManager.getCurrentSampleRate(); }
    int pageMicInputChannel() const override { return owner.wizardState.micInputChannel; }
    bool useThxCrossovers() const override { return owner.wizardState.useThxCrossovers; }
    void describeSessionSweep (int samplingRateHz) override
    {
        if (auto* manager = owner.measurementManager.get())
        {
            // The session mode and the frozen profile are handed over first, so the manager holds
            // the controller's current values when it describes the sweep. Without a manager the
            // call does nothing.
            manager->setMultiTakeSessionMode (owner.capture.multiTakeSessionMode);
            manager->freezeMultiTakeProfile (owner.capture.frozenMultiTakeProfile);
            manager->describeSessionSweep (samplingRateHz);
        }
    }

    WebWizardController& owner;
};

std::unique_ptr<SessionFilesHost> WebWizardController::Parts::makeFilesHost (WebWizardController& owner)
{
    return std::make_unique<FilesHost> (owner);
}
} // namespace RezovErizo::Wizard
