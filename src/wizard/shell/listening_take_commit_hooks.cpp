/*
 * Adapts the controller to the interface through which a listening take's commit logs, reads
 * device and speaker state, runs DSP jobs and moves the capture on. Calls are forwarded straight
 * to the controller, one of its parts or its listening capture, and no state is kept here. The
 * host stores only a reference and looks the target up on each call, so it can be built before the
 * parts are filled, but a part must exist by the time a call needs it. It must not outlive the
 * controller.
 */
#include "wizard/shell/controller_parts.h"

#include "wizard/listening/listening_take_commit.h"
#include "wizard/session_files/session_files.h"
#include "wizard/listening/capture_status_dispatch.h"
#include "wizard/listening/listening_capture.h"
#include "wizard/device_selection/session_rate_info.h"
#include "wizard/clock/session_timing.h"
#include "wizard/clock/timing_references.h"

namespace RezovErizo::Wizard
{
// What the listening channels' commit reaches of the controller. Message thread.

struct WebWizardController::Parts::TakeCommitHost final : ListeningTakeCommitHost
{
    explicit TakeCommitHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    WizardDebugLogger* logger() const override { return owner.logger; }
    MeasurementManager* engine() override { return owner.measurementManager.get(); }
    double deviceRateHz() const override { return owner.deviceManager.getCurrentSampleRate(); }
    bool twoDevicePair() const override { return owner.parts->sessionRate->isTwoDevicePair(); }
    // Channels are zero-based. A channel outside the table counts as no subwoofer: with six
    // entries, -1 and 6 both give false without an index being read.
    bool isSubwoofer (int channel) const override
    {
        const auto& subs = owner.wizardState.speakerTable.isSub;
        return channel >= 0 && channel < (int) subs.size() && subs[(std::size_t) channel];
    }
    juce::File positionsFolder() override { return owner.parts->sessionFiles->getSessionSubfolder ("Positions"); }
    // Both callables are moved on, so the caller's copies must not be used after this call.
    void runDspJob (DspJobRunner::Job job, std::function<void()> completion, bool announce) override
    {
        owner.runDspJob (std::move (job), std::move (completion), announce);
    }
    bool readTimingReference (double& reference, juce::String& mode) override { return owner.sessionTiming->readTimingReference (reference, mode); }
    // Either source is enough: the timing reference's left channel is asked first, and the left
    // output channel only when that lookup gives a negative index.
    bool leftSpeakerKnown() override { return owner.parts->timingReferences->leftTimingReferenceChannel() >= 0 || owner.parts->timingReferences->findLeftOutputChannel() >= 0; }
    void advanceOntoCanonicalTimeline (juce::AudioBuffer<float>& buffer, const char* kind) override
    {
        owner.parts->timingReferences->advanceCaptureOntoCanonicalTimeline (buffer, kind);
    }
    void pushSessionRateState() override { owner.parts->sessionRate->pushSessionRateState (false); }
    // Hands out the capture's own state by reference, so what the commit writes there is what the
    // capture reads next.
    ChannelCaptureState& channelCaptureState (int channel) override { return owner.listeningCapture->channelState (channel); }
    void startListeningChannelCapture() override { owner.listeningCapture->startChannel(); }
    void checkPositionComplete() override { owner.listeningCapture->checkPositionComplete(); }
    void stopPosition() override { owner.parts->captureStatus->stopped(); }

    WebWizardController& owner;
};

std::unique_ptr<ListeningTakeCommitHost> WebWizardController::Parts::makeTakeCommitHost (WebWizardController& owner)
{
    return std::make_unique<TakeCommitHost> (owner);
}

} // namespace RezovErizo::Wizard
