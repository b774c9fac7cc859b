/*
 * Gives the recovery checks a narrow view of the controller through an adapter that holds no state
 * of its own. Calls go straight to the controller or to the part that owns the data, such as the
 * upload grid or the session rate. Only rebinding the upload session adds steps here, because it
 * must cope with an absent upload manager and a failed adoption.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/listening/listening_capture.h"
#include "wizard/upload/measurement_uploads.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/resume/resume_recovery_checks.h"
#include "wizard/device_selection/session_rate_info.h"

namespace RezovErizo::Wizard
{
// What the recovery checks of a resumed measurement's stored recordings reach of the
// controller. Message thread.

struct WebWizardController::Parts::RecoveryChecksHost final : ResumeRecoveryChecksHost
{
    explicit RecoveryChecksHost (WebWizardController& controller) : owner (controller) {}

    void log (int level, const juce::String& message) override { owner.log (level, message); }
    void pushToPage (const juce::String& event, const juce::var& payload) override { owner.pushToJS (event, payload); }
    juce::String serviceBaseAddress() const override { return owner.serviceBaseAddress(); }
    juce::String signInToken() override { return owner.signInTokenOrEmpty(); }
    void pushSampleRateInfo() override { owner.parts->sessionRate->pushSampleRateInfo (true); }
    // The list is exposed read-only; dropping its entries goes through forgetRecordedPositions,
    // which leaves the work to the listening capture.
    const juce::Array<RecordedPosition>& recordedPositions() const override { return owner.capture.recordedPositions; }
    void forgetRecordedPositions() override
    {
        owner.listeningCapture->forgetRecordedPositions();
    }
    void keepUploadGridPast (int ordinal) override { owner.measurementUploads->keepGridPast (ordinal); }
    void rebindUploadSession (const juce::String& measurementId, const juce::StringArray& storedFiles) override
    {
        if (owner.uploadManager == nullptr)
            return;
        // Adoption comes before the file list, so the files are added after the manager was
        // pointed at this measurement. A failure is logged and doesn't end the method.
        const auto bound = owner.uploadManager->adoptExistingMeasurement (measurementId, false);
        if (bound.failed())
            owner.log (WizardDebugLogger::error, "WebWizard: adoptExistingMeasurement after trim failed: " + bound.getErrorMessage());
        owner.uploadManager->addExpectedServerFiles (storedFiles);
    }

    // Not owned: the controller must outlive this host.
    WebWizardController& owner;
};

std::unique_ptr<ResumeRecoveryChecksHost> WebWizardController::Parts::makeRecoveryChecksHost (WebWizardController& owner)
{
    return std::make_unique<RecoveryChecksHost> (owner);
}
} // namespace RezovErizo::Wizard
