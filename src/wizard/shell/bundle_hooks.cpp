#include "wizard/shell/web_wizard_controller.h"
#include "wizard/shell/session_upload.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/offline_capture_mode.h"
#include "wizard/shell/job_submission.h"
#include "wizard/shell/measurement_bundles.h"
#include "wizard/shell/session_files.h"
#include "wizard/shell/session_housekeeping.h"
#include "wizard/shell/speaker_removal.h"

namespace RezovErizo::Wizard
{
// Offline capture, the page calls of measurement bundles (bundles answers them) and what
// the bundles reach of the controller. Message thread.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

juce::var okReply()
{
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("ok", true);
    return juce::var (reply);
}
} // namespace

void WebWizardController::nativeOfflineSessionArm (const juce::Array<juce::var>&, Completion completion)
{
    sessionFiles->state().offlineCaptureArmed = true;
    offlineCaptureMode.store (true);
    log (WizardDebugLogger::info,
         juce::String::fromUTF8 ("WebWizard: offline capture armed \xe2\x80\x94 no network request will be issued this run"));
    completion (okReply());
}

void WebWizardController::clearOfflineCaptureRows()
{
    auto& rows = sessionFiles->state().offlineCaptureRows;
    if (! sessionFiles->state().offlineCaptureArmed || rows.isEmpty())
        return;
    log (WizardDebugLogger::info, offlineRowsClearedLine (rows.size()));
    rows.clear();
}

void WebWizardController::nativeSaveMeasurementBundle (const juce::Array<juce::var>& args, Completion completion)
{
    bundles->saveMeasurementBundle (args, std::move (completion));
}

void WebWizardController::nativeChooseMeasurementBundle (const juce::Array<juce::var>&, Completion completion)
{
    bundles->chooseMeasurementBundle (std::move (completion));
}

void WebWizardController::nativeSaveRecipeCopyAs (const juce::Array<juce::var>& args, Completion completion)
{
    bundles->saveRecipeCopyAs (args, std::move (completion));
}

void WebWizardController::nativeIngestMeasurementBundle (const juce::Array<juce::var>& args, Completion completion)
{
    bundles->ingestMeasurementBundle (args, std::move (completion));
}

void WebWizardController::clearStoredSpeakerBookkeeping()
{
    speakerRemoval->clearBookkeeping();
}

struct WebWizardController::BundleHost final : BundleIngestHost
{
    explicit BundleHost (WebWizardController& controller) : owner (controller) {}
    void pushToPage (const juce::String& event, const juce::var& payload) override;
    void log (int level, const juce::String& message) override;
    juce::String measurementName() const override;
    void setMeasurementName (const juce::String& name) override;
    juce::String calibrationName() const override;
    void setCalibrationName (const juce::String& name) override;
    juce::var buildUploadMetadata() override;
    OfflineCaptureRows& offlineCaptureRows() override;
    void clearOfflineCaptureRows() override;
    juce::String sessionsRoot() const override;
    juce::String lastDeliveredCalibrationPath() const override;
    bool offlineCaptureArmed() const override;
    bool signedIn() const override;
    void clearStoredSpeakerBookkeeping() override;
    void submitAfterUploads (const juce::String& calibrationName) override;
    void pushUploadProgress() override;
    WebWizardController& owner;
};

std::unique_ptr<BundleIngestHost> WebWizardController::makeBundleHost() { return std::make_unique<BundleHost> (*this); }

// What the measurement bundles reach of the controller.
void WebWizardController::BundleHost::pushToPage (const juce::String& event, const juce::var& payload)
{
    owner.pushToJS (event, payload);
}

void WebWizardController::BundleHost::log (int level, const juce::String& message)
{
    owner.log (level, message);
}

juce::String WebWizardController::BundleHost::measurementName() const { return owner.wizardState.measurementName; }
void WebWizardController::BundleHost::setMeasurementName (const juce::String& name) { owner.wizardState.setMeasurementName (name); }
juce::String WebWizardController::BundleHost::calibrationName() const { return owner.job->calibrationName(); }
void WebWizardController::BundleHost::setCalibrationName (const juce::String& name) { owner.job->setCalibrationName (name); }

juce::var WebWizardController::BundleHost::buildUploadMetadata()
{
    auto metadata = owner.sessionUpload->buildUploadMetadata();
    if (metadata.getDynamicObject() != nullptr && ! metadata.isArray())
        return metadata;
    // Until the measurement library builds the full record, the names are what a bundle
    // can carry of it.
    auto* names = new juce::DynamicObject();
    names->setProperty ("measurement_name", owner.wizardState.measurementName);
    if (owner.job->calibrationName().isNotEmpty())
        names->setProperty ("calibration_name", owner.job->calibrationName());
    return juce::var (names);
}

OfflineCaptureRows& WebWizardController::BundleHost::offlineCaptureRows() { return owner.sessionFiles->state().offlineCaptureRows; }
void WebWizardController::BundleHost::clearOfflineCaptureRows() { owner.clearOfflineCaptureRows(); }

juce::String WebWizardController::BundleHost::sessionsRoot() const
{
    const auto root = sessionTemporaryRoot();
    return root == juce::File() ? juce::String() : root.getChildFile ("Sessions").getFullPathName();
}

juce::String WebWizardController::BundleHost::lastDeliveredCalibrationPath() const { return owner.job->calibrationPath(); }

bool WebWizardController::BundleHost::offlineCaptureArmed() const { return owner.sessionFiles->state().offlineCaptureArmed; }
bool WebWizardController::BundleHost::signedIn() const { return owner.authService.isSignedIn(); }
void WebWizardController::BundleHost::clearStoredSpeakerBookkeeping() { owner.clearStoredSpeakerBookkeeping(); }

void WebWizardController::BundleHost::submitAfterUploads (const juce::String& calibrationName)
{
    owner.job->setCalibrationName (calibrationName);
    owner.job->setSubmitAfterUploads (true);
}

void WebWizardController::BundleHost::pushUploadProgress() { owner.sessionUpload->pushUploadProgress(); }
} // namespace RezovErizo::Wizard
