#pragma once

#include "wizard/bundles/bundle_dialogs.h"
#include "wizard/bundles/bundle_ingest_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <memory>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
class UploadManager;

/** The page calls that write, choose and ingest measurement bundles, and the ingest's state
    while its uploads and its job run: the bundle dialogs, the ingest worker, its working
    folder, and the hand-over to the ordinary upload and submit path.

    Threads: every member belongs to the message thread. The ingest worker runs on a thread
    of its own with copies, the shared cancel flag and weak references to this object and
    to the upload manager, and posts everything it has back to the message thread. The
    ingest-busy flag is atomic so that it may be read anywhere; it is written on the
    message thread. The host and the upload manager outlive this object. */
class MeasurementBundles
{
public:
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    using Host = BundleIngestHost;

    /** uploadManager may be null (no service). */
    MeasurementBundles (Host& host, UploadManager* uploadManager);
    ~MeasurementBundles();

    // The page calls.
    void saveMeasurementBundle (const juce::Array<juce::var>& args, Completion completion);
    void chooseMeasurementBundle (Completion completion);
    void saveRecipeCopyAs (const juce::Array<juce::var>& args, Completion completion);
    void ingestMeasurementBundle (const juce::Array<juce::var>& args, Completion completion);

    /** An ingest runs until its job is submitted or it failed. Any thread. */
    bool ingestBusy() const noexcept { return busy.load(); }
    /** The ingest no longer holds the page: it was submitted, failed, or the page moved on. */
    void endIngestBusy() noexcept { busy.store (false); }
    /** The ingest's worker has not answered yet: its working folder is in use. */
    bool workerRunning() const noexcept { return ingest.workerRunning; }

    /** An ingested bundle waits for its uploads: the submit sends its metadata. */
    bool holdsIngestedBundle() const { return ingest.metadata.isObject(); }
    const juce::var& ingestedMetadata() const noexcept { return ingest.metadata; }
    int ingestedFileCount() const noexcept { return ingest.fileCount; }
    /** A new upload session starts: an earlier ingest's metadata no longer applies. */
    void forgetIngestedBundle();

    /** A completed job of an ingested bundle: the page learns it came from one, and the
        working folder and the bundle's state go. */
    void finishIngestedBundleJob (juce::var& completedPayload);

    /** Teardown: running workers stop and post nothing more. */
    void cancelWork() { cancelled->store (true); }
    /** Teardown: the ingest's working folder goes with the window. */
    void removeWorkingFolder();

private:
    friend struct Testing::ControllerProbe;

    /** What a measurement bundle's ingest holds while its uploads and job run. */
    struct IngestState
    {
        juce::var metadata;         // void, or the ingested bundle's submit metadata; also known as bundleIngestMetadata (pendingBundleMeta)
        int fileCount = 0;          // uploads the submit waits for; also known as bundleIngestFileCount (pendingBundleFileCount)
        juce::String folder;        // the working folder whose files are being uploaded; also known as bundleIngestFolder (pendingBundleFolder)
        bool workerRunning = false; // its worker has not answered yet: the working folder is in use
        juce::String folderName;    // the working folder's name under "BundleIngest"; also known as bundleIngestId
    };

    void handleIngest (const juce::String& path, const juce::String& measurementName, const juce::String& calibrationName,
                       Completion completion);
    /** The ingest's working folder (made, 0700); juce::File() when it cannot be made. */
    juce::File workingFolder();
    static void answerRefusal (const Completion& completion, const juce::String& error, bool authRequired,
                               const juce::String& reauthTitle);
    /** The worker's posts to the message thread; dropped (the answer still given) once this
        object is gone. */
    static void postProgress (juce::WeakReference<MeasurementBundles> bundles, const juce::String& phase, int done, int total);
    static void postResult (juce::WeakReference<MeasurementBundles> bundles, Completion completion, bool ok,
                            const juce::String& error);
    void handOver (const juce::var& metadata, int fileCount, const juce::String& folder, Completion completion);

    Host& host;
    UploadManager* const uploadManager;
    // Shared with the workers; also known as shutdownFlag.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>> (false);
    // Also known as bundleIngestBusy and bundleIngestInFlight.
    std::atomic<bool> busy { false };
    IngestState ingest;
    BundleDialogs dialogs { host, cancelled }; // also holds chosenBundlePath

    JUCE_DECLARE_WEAK_REFERENCEABLE (MeasurementBundles)
    JUCE_DECLARE_NON_COPYABLE (MeasurementBundles)
};
} // namespace RezovErizo::Wizard
