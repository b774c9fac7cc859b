#pragma once

#include "common/network/network_helper.h"
#include "wizard/resume/measurement_library_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class AuthenticationService;
class JobSubmission;
class MeasurementUploads;
class UploadManager;
class WizardDebugLogger;

/** The library screens of the page: the account's stored measurements and calibrations,
    their deletes, the storage quota, the choice of a stored measurement, and what a sign-in
    refreshes. The newest list request's id and the quota's SPL anchor flag are kept by
    MeasurementUploads; the chosen measurement by JobSubmission.

    Threads: every member runs on the message thread; no lock. Each request runs on a
    detached worker of its own with copies, and its answer comes back through a weak
    reference to this object. Nothing is cancelled: a late measurement list is told apart by
    its request id. The workers get no logger: a detached worker may outlive it. The host,
    the sign-in service, the upload manager, the logger and the two collaborators outlive
    this object. */
class MeasurementLibrary
{
public:
    using Host = MeasurementLibraryHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    MeasurementLibrary (Host& host, AuthenticationService& auth, UploadManager* uploads, WizardDebugLogger* logger,
                        MeasurementUploads& flags, JobSubmission& job);
    ~MeasurementLibrary();

    /** A sign-in completed: pending uploads belong to the account, and its calibrations are fetched. */
    void afterSignIn();
    void handleFetchMeasurements();
    void handleFetchCalibrations();

    // The page's calls; each answers undefined at once, the outcomes come as page events.
    void nativeFetchMeasurements (const juce::Array<juce::var>&, Completion);
    void nativeSelectMeasurement (const juce::Array<juce::var>&, Completion);
    void nativeFetchCalibrations (const juce::Array<juce::var>&, Completion);
    void nativeDeleteMeasurement (const juce::Array<juce::var>&, Completion);
    void nativeDeleteCalibration (const juce::Array<juce::var>&, Completion);
    void nativeCheckQuota (const juce::Array<juce::var>&, Completion);

private:
    void handleDeleteMeasurement (const juce::String& id);
    void handleDeleteCalibration (const juce::String& id);
    /** Deletes one stored item (kind "measurement" or "calibration") and reports it. */
    void deleteLibraryItem (const juce::String& kind, const juce::String& id);
    void handleCheckQuota (bool flowStart);
    void handleMeasurementList (int requestId, const NetworkHelper::Response& response);
    void handleCalibrationList (const NetworkHelper::Response& response);
    void handleQuotaAnswer (const NetworkHelper::Response& response);
    /** The page's sign-in prompt; the sign-in code releases the wait. */
    void askForSignIn();
    /** The access token after a refresh when due; empty when none can be had. Blocks. */
    juce::String accessTokenIfUsable();

    Host& host;
    AuthenticationService& auth;
    UploadManager* uploadManager;
    WizardDebugLogger* logger;
    MeasurementUploads& flags;
    JobSubmission& job;

    JUCE_DECLARE_WEAK_REFERENCEABLE (MeasurementLibrary)
    JUCE_DECLARE_NON_COPYABLE (MeasurementLibrary)
};
} // namespace RezovErizo::Wizard
