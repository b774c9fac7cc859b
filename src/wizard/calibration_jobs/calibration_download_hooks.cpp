#include "wizard/calibration_jobs/job_monitor.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/calibration_jobs/job_submission.h"
#include "wizard/bundles/measurement_bundles.h"

namespace RezovErizo::Wizard
{
// The download of a completed job's calibration: the page's "jobCompleted" starts it on
// a worker that holds only weak references; progress and the result come back to the
// message thread and are dropped once the monitor is gone.

juce::File JobMonitor::calibrationsFolder()
{
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
        .getChildFile ("RezovErizo")
        .getChildFile ("Calibrations");
}

void JobMonitor::nativeSetCalibrationName (const juce::Array<juce::var>& args,
                                            juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    job.setCalibrationName (args.isEmpty() ? juce::String() : args[0].toString());
    completion (juce::var::undefined());
}

void JobMonitor::nativeJobCompleted (const juce::Array<juce::var>& args,
                                      juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    completion (juce::var::undefined());
    handleJobCompleted (args.isEmpty() ? juce::String() : args[0].toString());
}

void JobMonitor::handleJobCompleted (const juce::String& jobId)
{
    host.log (WizardDebugLogger::info, "WebWizard: Job completed via WebSocket, downloading calibration for " + jobId);
    if (uploadManager == nullptr)
        return;
    // The id goes into an address: one that could leave its path segment is refused.
    if (! UploadManager::isSafeId (jobId))
    {
        host.log (WizardDebugLogger::error, "WebWizard: the completed job's id is not a plain id - nothing downloaded");
        pushJobUpdate ("Failed to download calibration file", false);
        return;
    }

    juce::WeakReference<JobMonitor> monitor (this);
    // Registered while the manager surely exists: its destructor waits for the download,
    // which therefore may use it throughout.
    auto* manager = uploadManager;
    manager->registerDetachedWorker();
    const bool launched = juce::Thread::launch ([monitor, manager, jobId, folder = calibrationsFolder()] {
        auto onProgress = [monitor] (double fraction) {
            juce::MessageManager::callAsync ([monitor, fraction] {
                if (auto* self = monitor.get())
                {
                    auto payload = juce::var (new juce::DynamicObject());
                    payload.getDynamicObject()->setProperty ("status", "calibration_download");
                    payload.getDynamicObject()->setProperty ("progress", fraction);
                    self->host.pushToPage ("onJobUpdate", payload);
                }
            });
        };
        juce::String failure;
        const auto path = manager->downloadCalibrationFile ("/api/jobs/" + jobId + "/calibration", jobId, onProgress, folder,
                                                            UploadManager::defaultMaxCalibrationBytes, &failure);
        manager->unregisterDetachedWorker();
        juce::MessageManager::callAsync ([monitor, path, failure] {
            if (auto* self = monitor.get())
                self->handleCalibrationDownloaded (path, failure);
        });
    });
    if (! launched)
        manager->unregisterDetachedWorker();
}

void JobMonitor::handleCalibrationDownloaded (const juce::String& path, const juce::String& failure)
{
    if (path.isEmpty() || ! juce::File (path).existsAsFile())
    {
        pushJobUpdate (failure.isEmpty() ? juce::String ("Failed to download calibration file")
                                         : "Failed to download calibration file: " + failure, false);
        return;
    }
    if (uploadManager != nullptr)
        uploadManager->markJobComplete();

    auto payload = juce::var (new juce::DynamicObject());
    payload.getDynamicObject()->setProperty ("status", "complete");
    payload.getDynamicObject()->setProperty ("calibrationPath", path);
    job.setCalibrationPath (path); // also known as lastCalibrationPath
    bundles.finishIngestedBundleJob (payload);
    host.pushToPage ("onJobUpdate", payload);
}
} // namespace RezovErizo::Wizard
