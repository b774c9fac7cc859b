/*
 * Arms offline capture, lets the page choose a measurement bundle and gives the bundle code its
 * reach into the controller. The armed flag and the captured rows live in the session files'
 * state, which the page call, the row clearing and BundleHost share. Choosing a bundle hands the
 * page's completion to the bundles part, and the host then supplies names, metadata and paths. A
 * submit asked for through the host is only noted in the job part, to follow the uploads.
 */
#include "wizard/shell/controller_parts.h"
#include "wizard/upload/session_upload.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/offline_capture_mode.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/bundles/measurement_bundles.h"
#include "wizard/session_files/session_files.h"
#include "wizard/session_files/session_housekeeping.h"
#include "wizard/resume/speaker_removal.h"

namespace RezovErizo::Wizard
{
// Offline capture, the page calls of measurement bundles (bundles answers them) and what
// the bundles reach of the controller. Message thread.
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

juce::var okReply()
{
    // The var takes a counted reference to the new object, so it is freed with the last var that
    // holds it and must not be deleted by hand.
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("ok", true);
    return juce::var (reply);
}
} // namespace

void WebWizardController::nativeOfflineSessionArm (const juce::Array<juce::var>&, Completion completion)
{
    // Two flags are set: the one in the session state is what offlineCaptureArmed() and the row
    // clearing read, while offlineCaptureMode is held apart from the session. Both are set before
    // the reply, so a page that receives ok finds the mode armed. Arming a second time changes
    // neither.
    parts->sessionFiles->state().offlineCaptureArmed = true;
    offlineCaptureMode.store (true);
    log (WizardDebugLogger::info,
         juce::String::fromUTF8 ("WebWizard: offline capture armed \xe2\x80\x94 no network request will be issued this run"));
    completion (okReply());
}

void WebWizardController::clearOfflineCaptureRows()
{
    auto& rows = parts->sessionFiles->state().offlineCaptureRows;
    // Rows are kept when offline capture is not armed, even if there are some; an empty list
    // returns without a log line.
    if (! parts->sessionFiles->state().offlineCaptureArmed || rows.isEmpty())
        return;
    // Logged before the clear because the line needs the count: with three rows, size() is 3 here
    // and 0 after the next statement.
    log (WizardDebugLogger::info, offlineRowsClearedLine (rows.size()));
    rows.clear();
}

void WebWizardController::nativeChooseMeasurementBundle (const juce::Array<juce::var>&, Completion completion)
{
    // The completion is moved away, so it must not be called here afterwards; the bundles part now
    // holds the duty to answer the page.
    parts->bundles->chooseMeasurementBundle (std::move (completion));
}

struct WebWizardController::Parts::BundleHost final : BundleIngestHost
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

std::unique_ptr<BundleIngestHost> WebWizardController::Parts::makeBundleHost (WebWizardController& owner) { return std::make_unique<BundleHost> (owner); }

// What the measurement bundles reach of the controller.
void WebWizardController::Parts::BundleHost::pushToPage (const juce::String& event, const juce::var& payload)
{
    owner.pushToJS (event, payload);
}

void WebWizardController::Parts::BundleHost::log (int level, const juce::String& message)
{
    owner.log (level, message);
}

juce::String WebWizardController::Parts::BundleHost::measurementName() const { return owner.wizardState.measurementName; }
void WebWizardController::Parts::BundleHost::setMeasurementName (const juce::String& name) { owner.wizardState.setMeasurementName (name); }
juce::String WebWizardController::Parts::BundleHost::calibrationName() const { return owner.parts->job->calibrationName(); }
void WebWizardController::Parts::BundleHost::setCalibrationName (const juce::String& name) { owner.parts->job->setCalibrationName (name); }

juce::var WebWizardController::Parts::BundleHost::buildUploadMetadata()
{
    auto metadata = owner.parts->sessionUpload->buildUploadMetadata();
    // Only an object counts as a full record. A void result, a plain value or an array falls
    // through to the record of names below.
    if (metadata.getDynamicObject() != nullptr && ! metadata.isArray())
        return metadata;
    // Until the measurement library builds the full record, the names are what a bundle
    // can carry of it.
    auto* names = new juce::DynamicObject();
    names->setProperty ("measurement_name", owner.wizardState.measurementName);
    // An empty calibration name leaves its property out, while measurement_name is written even
    // when empty. A measurement "A" without a calibration name gives just measurement_name "A".
    if (owner.parts->job->calibrationName().isNotEmpty())
        names->setProperty ("calibration_name", owner.parts->job->calibrationName());
    return juce::var (names);
}

// Hands out the live list, not a copy: what the bundles change through it is what
// clearOfflineCaptureRows later counts and empties.
OfflineCaptureRows& WebWizardController::Parts::BundleHost::offlineCaptureRows() { return owner.parts->sessionFiles->state().offlineCaptureRows; }
void WebWizardController::Parts::BundleHost::clearOfflineCaptureRows() { owner.clearOfflineCaptureRows(); }

juce::String WebWizardController::Parts::BundleHost::sessionsRoot() const
{
    const auto root = sessionTemporaryRoot();
    // An unset root yields an empty string instead of a "Sessions" path with no parent, so callers
    // have to test for empty. A root of /tmp/w gives /tmp/w/Sessions.
    return root == juce::File() ? juce::String() : root.getChildFile ("Sessions").getFullPathName();
}

juce::String WebWizardController::Parts::BundleHost::lastDeliveredCalibrationPath() const { return owner.parts->job->calibrationPath(); }

bool WebWizardController::Parts::BundleHost::offlineCaptureArmed() const { return owner.parts->sessionFiles->state().offlineCaptureArmed; }
bool WebWizardController::Parts::BundleHost::signedIn() const { return owner.authService.isSignedIn(); }
void WebWizardController::Parts::BundleHost::clearStoredSpeakerBookkeeping() { owner.parts->speakerRemoval->clearBookkeeping(); }

void WebWizardController::Parts::BundleHost::submitAfterUploads (const juce::String& calibrationName)
{
    // Nothing is submitted here. The name is stored before the flag is raised, so whoever acts on
    // the flag finds the name already in place.
    owner.parts->job->setCalibrationName (calibrationName);
    owner.parts->job->setSubmitAfterUploads (true);
}

void WebWizardController::Parts::BundleHost::pushUploadProgress() { owner.parts->sessionUpload->pushUploadProgress(); }
} // namespace RezovErizo::Wizard
