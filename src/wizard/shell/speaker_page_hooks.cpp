/*
 * Gives the loudspeaker page and the groups page a narrow way into the controller. Two adapters
 * implement the page interfaces by forwarding calls to the controller, its parts or its device
 * manager, and two factories return them behind the interface type. An adapter keeps a reference
 * and no state of its own, so the controller has to outlive it. Parts are looked up when a call
 * arrives, not when the adapter is built, so a part must exist by the time its call is made.
 */
#include "wizard/shell/controller_parts.h"

#include "wizard/session_files/session_files.h"
#include "wizard/capture_flow/speaker_groups_page.h"
#include "wizard/resume/speaker_removal.h"
#include "wizard/capture_flow/speaker_settings.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/device_selection/stream_watch.h"

#include <juce_audio_devices/juce_audio_devices.h>

namespace RezovErizo::Wizard
{
// What the loudspeaker page and the groups page reach of the controller. Message thread.

struct WebWizardController::Parts::SpeakerSettingsHostImpl final : SpeakerSettingsHost
{
    explicit SpeakerSettingsHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void syncSpeakerConfigWithDevice() override { owner.syncSpeakerConfigWithDevice(); }
    void pushSpeakerGroups() override { owner.pushSpeakerGroups(); }
    void pushSessionRateState() override { owner.parts->sessionRate->pushSessionRateState (false); }
    // Returns the live list, not a copy: what the page adds or takes out changes the removal state
    // at once.
    juce::Array<int>& pendingRemovals() override { return owner.parts->speakerRemoval->state().disabledSpeakerChannels; }
    // Only raises a flag; the manifest itself waits for a later flush of the pending sidecars.
    void markGeoManifestPending() override { owner.parts->speakerRemoval->state().geoManifestPending = true; }
    void flushPendingSidecars() override { owner.parts->speakerRemoval->flushPendingSidecars(); }
    void syncMetadataAutosaver() override { owner.syncMetadataAutosaver(); }
    void holdMetadataSaves() override
    {
        // Without an autosaver there are no saves to hold, so a missing one is skipped.
        if (owner.metadataAutosaver != nullptr)
            owner.metadataAutosaver->idle();
    }
    const juce::Array<GeoSpeakerRow>& geoSpeakerRows() const override { return owner.parts->sessionFiles->state().geoSpeakerRows; }
    int openOutputCount() const override
    {
        // Counts the output channel names the open device lists, not the channels in use, and
        // gives 0 when no device is open.
        auto* open = owner.deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
        return open != nullptr ? open->getOutputChannelNames().size() : 0;
    }
    bool deviceOpen() const override { return owner.deviceManager.hasCurrentDevice(); }
    double deviceRateHz() const override { return owner.deviceManager.getCurrentSampleRate(); }
    TestToneGenerator* testTone() override { return owner.testToneGenerator.get(); }
    void addToMixer (TestToneGenerator& tone) override { owner.deviceManager.addAudioSource (&tone); }
    void removeFromMixer (TestToneGenerator& tone) override { owner.deviceManager.removeAudioSource (&tone); }
    void switchToMonitoring() override
    {
        if (owner.measurementManager != nullptr)
            owner.measurementManager->switchToMonitoringMode();
    }
    void endGeoTestSweep() override { owner.parts->streamWatch->finishTestSweep ("Identify started", true, true); }

    WebWizardController& owner;
};

struct WebWizardController::Parts::SpeakerGroupsPageHostImpl final : SpeakerGroupsPageHost
{
    explicit SpeakerGroupsPageHostImpl (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushSpeakerGroups() override { owner.pushSpeakerGroups(); }
    void resetSpeakerGroups() override { owner.resetSpeakerGroups(); }

    WebWizardController& owner;
};

std::unique_ptr<SpeakerSettingsHost> WebWizardController::Parts::makeSpeakerSettingsHost (WebWizardController& owner)
{
    return std::make_unique<SpeakerSettingsHostImpl> (owner);
}

std::unique_ptr<SpeakerGroupsPageHost> WebWizardController::Parts::makeSpeakerGroupsPageHost (WebWizardController& owner)
{
    return std::make_unique<SpeakerGroupsPageHostImpl> (owner);
}

} // namespace RezovErizo::Wizard
