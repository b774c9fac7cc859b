#include "wizard/shell/controller_parts.h"

#include "wizard/shell/listening_take_commit.h"
#include "wizard/shell/session_files.h"

namespace RezovErizo::Wizard
{
// What the listening channels' commit reaches of the controller, and the controller's forwards
// to it for the callers not yet moved. Message thread.

struct WebWizardController::Parts::TakeCommitHost final : ListeningTakeCommitHost
{
    explicit TakeCommitHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    WizardDebugLogger* logger() const override { return owner.logger; }
    MeasurementManager* engine() override { return owner.measurementManager.get(); }
    double deviceRateHz() const override { return owner.deviceManager.getCurrentSampleRate(); }
    bool twoDevicePair() const override { return owner.isTwoDevicePair(); }
    bool isSubwoofer (int channel) const override
    {
        const auto& subs = owner.wizardState.speakerTable.isSub;
        return channel >= 0 && channel < (int) subs.size() && subs[(std::size_t) channel];
    }
    juce::File positionsFolder() override { return owner.parts->sessionFiles->getSessionSubfolder ("Positions"); }
    void runDspJob (DspJobRunner::Job job, std::function<void()> completion, bool announce) override
    {
        owner.runDspJob (std::move (job), std::move (completion), announce);
    }
    bool readTimingReference (double& reference, juce::String& mode) override { return owner.readTimingReference (reference, mode); }
    bool leftSpeakerKnown() override { return owner.leftTimingReferenceChannel() >= 0 || owner.findLeftOutputChannel() >= 0; }
    void advanceOntoCanonicalTimeline (juce::AudioBuffer<float>& buffer, const char* kind) override
    {
        owner.advanceCaptureOntoCanonicalTimeline (buffer, kind);
    }
    void pushSessionRateState() override { owner.pushSessionRateState (false); }
    ChannelCaptureState& channelCaptureState (int channel) override { return owner.channelCaptureState (channel); }
    void startListeningChannelCapture() override { owner.startListeningChannelCapture(); }
    void checkPositionComplete() override { owner.checkPositionComplete(); }
    void stopPosition() override { owner.handleMeasurementStopped(); }

    WebWizardController& owner;
};

std::unique_ptr<ListeningTakeCommitHost> WebWizardController::Parts::makeTakeCommitHost (WebWizardController& owner)
{
    return std::make_unique<TakeCommitHost> (owner);
}

void WebWizardController::processMultiTakeCapture (int channel)
{
    parts->takeCommit->processMultiTakeCapture (channel);
}

void WebWizardController::processLegacySingleTakeCapture (int channel)
{
    parts->takeCommit->processLegacySingleTakeCapture (channel);
}

void WebWizardController::makeCaptureSnapshots (std::shared_ptr<const juce::AudioBuffer<float>>& recording,
                                                std::shared_ptr<const MultiTakeProcessor::CaptureAlign>& align,
                                                std::shared_ptr<const MultiTakeProcessor::CaptureIntegrity>& integrity)
{
    parts->takeCommit->makeCaptureSnapshots (recording, align, integrity);
}
} // namespace RezovErizo::Wizard
