/*
 * Connects the measurement library and the interrupted upload to the wizard controller through two
 * host objects, each implementing the interface its user calls. Page events, log lines and the
 * sign-in note go to the controller itself, while job updates, the resume-or-fork reset and the
 * microphone calibration parse go to the part that owns them, found at the moment of the call.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/capture_flow/mic_calibration_files.h"

#include "wizard/calibration_jobs/interrupted_upload.h"
#include "wizard/resume/measurement_library.h"
#include "wizard/resume/session_adoption.h"
#include "wizard/calibration_jobs/job_monitor.h"

namespace RezovErizo::Wizard
{
// What the measurement library and the interrupted upload reach of the controller. Message thread.
struct WebWizardController::Parts::LibraryHost final : MeasurementLibraryHost
{
    explicit LibraryHost (WebWizardController& controller) : owner (controller) {}

    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    void pushToPage (const juce::String& event) override { owner.pushToJS (event); }
    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void noteSignInRequired() override { owner.noteSignInRequired(); }
    // The order matters: the speaker table is pushed after the stored map has been loaded, so that
    // the page receives the measurement's speakers and not the ones from before.
    void loadSpeakerMap (const juce::var& meta, const juce::String& measurementId, bool loadGroups) override
    {
        owner.loadSpeakerMapFromMeta (meta, measurementId, loadGroups, nullptr);
        // The page's speakers are the stored measurement's now, whatever device is open: the
        // groups screen and its gate know its speakers by this table.
        owner.pushSpeakerConfig();
    }

    WebWizardController& owner;
};

struct WebWizardController::Parts::InterruptedUploadHostImpl final : InterruptedUploadHost
{
    explicit InterruptedUploadHostImpl (WebWizardController& controller) : owner (controller) {}

    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    void pushToPage (const juce::String& event) override { owner.pushToJS (event); }
    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushJobUpdate (const juce::String& error, bool authRequired) override { owner.parts->jobMonitor->pushJobUpdate (error, authRequired); }
    void resetResumeOrForkFlow() override { owner.parts->sessionAdoption->resetResumeOrForkFlow(); }
    // Hands out a reference into the calibration files part, so the caller works on that part's
    // own parse state and must not keep the reference beyond the part's life.
    ResumeMicCalParse& micCalParse() override { return owner.parts->micCalFiles->resumeParse(); }

    // The controller is borrowed and must outlive the host.
    WebWizardController& owner;
};

// The two factories are the only way to get these hosts, whose types are defined in this source
// file alone.
std::unique_ptr<MeasurementLibraryHost> WebWizardController::Parts::makeLibraryHost (WebWizardController& owner)
{
    return std::make_unique<LibraryHost> (owner);
}

std::unique_ptr<InterruptedUploadHost> WebWizardController::Parts::makeInterruptedUploadHost (WebWizardController& owner)
{
    return std::make_unique<InterruptedUploadHostImpl> (owner);
}
} // namespace RezovErizo::Wizard
