/* Screen 12, the measurement's way through the service: upload, queue, calibration and
   completion (or the upload alone when the run only saves). The job's statuses arrive
   through serviceSockets.jobStatus; this keeps the steps, the titles and the cancel,
   retry and reprocess rules. Runs on the page's one thread. */
const processingScreen = (() => {
  const PROC_PHASES = ["upload", "queue", "calibrate", "complete"];
  const SUBTITLES = {
    upload: "Your measurements are being uploaded and processed.",
    queue: "Waiting for a calibration slot\u2026",
    calibrate: "Your room correction profile is being generated.",
  };
  const RESUBMITTING = "Resubmitting for calibration\u2026";
  const SERVICE_LOST = "The service cannot be reached right now, so the calibration's progress is not known. " +
    "Your measurement is kept on the service and the wizard keeps trying; press Retry to try now, or Cancel.";
  const UPLOAD_LOST = "The service cannot be reached right now, so the upload is waiting. Your recordings are kept on this " +
    "computer and the upload is tried again by itself; press Retry to check now, or Cancel.";
  const DOWNLOAD_LOST = "The service cannot be reached right now, so your finished calibration could not be downloaded. " +
    "It is kept on the service: check your connection, then press Retry to download it, or Back.";
  const QUEUE_FAILED_SAVED = "Could not queue calibration job. Your measurement has been saved.";
  const QUEUE_FAILED_UNSAVED = "Could not queue calibration job. The service did not confirm that your measurement " +
    "was saved: press Retry to send it again, or Back.";
  const UPLOAD_QUIET_MS = 10000;   // an upload this long without progress is checked against the service
  const RECHECK_MS = 5000;         // and again this often while the service does not answer

  const run = {
    phase: null,
    errorPhase: null,
    cancelled: false,
    cancelPhase: null,
    saveOnly: false,
    storedCalibrationJobId: "",   // a calibration created from a stored measurement
    storedMeasurementId: "",
    interruptedUpload: false,     // finishing an interrupted upload
    bundle: null,                 // [path, measurement name, calibration name] of a bundle being uploaded
    ingestNumber: 0,              // the bundle ingest whose answer the screen waits for
    offered: false,               // Retry or Process again shown and not yet pressed
    uploadWatch: null,            // the timer of the next check of a quiet upload
    uploadCheck: 0,               // the check whose answer counts
    downloadJobId: "",            // the job whose finished calibration is being (or was last) downloaded
    downloadLost: false,          // that download failed with the service gone: the notice's Retry downloads again
    downloadCheck: 0,             // the check of a failed download whose answer counts
  };

  /** The queue's wait: "< 1 min", "~2 min", "~1 hr", "~1 hr 2 min". */
  function formatWait(seconds) {
    if (seconds < 60) return "< 1 min";
    const minutes = Math.ceil(seconds / 60);
    if (minutes < 60) return "~" + minutes + " min";
    const hours = Math.floor(minutes / 60);
    const rest = minutes % 60;
    return "~" + hours + " hr" + (rest === 0 ? "" : " " + rest + " min");
  }

  function queuePositionText(position, total) {
    const p = Number(position);
    if (position === undefined || position === null || !Number.isFinite(p)) return "\u2014";
    return Number(total) > 0 ? p + " / " + Number(total) : String(p);
  }

  function queueWaitText(seconds) {
    const s = Number(seconds);
    if (seconds === undefined || seconds === null || !Number.isFinite(s) || s < 0) return "\u2014";
    return s > 0 ? formatWait(s) : "Starting soon";
  }

  /* ----- Drawing ----- */

  function setStep(phase, status) {
    const element = document.querySelector(`#processing-steps [data-phase="${phase}"]`);
    if (element) element.dataset.status = status;
  }

  function stepStatus(phase) {
    const element = document.querySelector(`#processing-steps [data-phase="${phase}"]`);
    return element ? element.dataset.status : "";
  }

  function bar(id, percent) {
    byId(id).style.width = Math.max(0, Math.min(100, percent)) + "%";
  }

  function titles(title, subtitle) {
    setText("processing-title", title);
    setText("processing-subtitle", subtitle);
  }

  function clearQueueAndBars() {
    setText("processing-queue-position", "\u2014");
    setText("processing-queue-wait", "\u2014");
    show("processing-queue-detail", true);
    bar("processing-calibrate-fill", 0);
    setText("processing-calibrate-text", "");
    show("processing-calibrate-bar", true);
    show("processing-download", false);
    bar("processing-download-fill", 0);
  }

  /** The error's Retry, with its row: hidden, it leaves no gap above the notice below it. */
  function showErrorRetry(visible) {
    byId("processing-retry").parentElement.hidden = !visible;
  }

  /* ----- A quiet upload checked against the service ----- */

  const uploading = () => currentPage === 12 && run.phase === "upload" && processingActive();

  function watchUpload(delay) {
    clearTimeout(run.uploadWatch);
    run.uploadWatch = setTimeout(checkUploadService, delay);
  }

  /** An upload without progress may be waiting for a service that is gone: asked, and said
      on the screen until the service answers again. */
  async function checkUploadService() {
    clearTimeout(run.uploadWatch);
    run.uploadWatch = null;
    const round = ++run.uploadCheck;
    if (!uploading()) return;
    const answers = await pageFlows.serviceAnswers();
    if (round !== run.uploadCheck || !uploading()) return;
    pageFlows.serviceLostNotice("processing", answers ? "" : UPLOAD_LOST);
    watchUpload(answers ? UPLOAD_QUIET_MS : RECHECK_MS);
  }

  /** Starts the display: previouslyUploaded for a calibration from a stored measurement. */
  function initProcessingPipeline(previouslyUploaded, saveOnly) {
    run.phase = null;
    run.errorPhase = null;
    run.cancelled = false;
    run.cancelPhase = null;
    run.saveOnly = !!saveOnly && !previouslyUploaded;
    for (const id of ["processing-error", "processing-cancelled", "processing-done", "processing-cancel-failed", "processing-resume"]) show(id, false);
    run.offered = false;
    run.downloadJobId = "";
    run.downloadLost = false;
    ++run.downloadCheck;
    pageFlows.serviceLostNotice("processing", "");
    showErrorRetry(true);
    show("processing-status", true);
    run.cancelWaitingJobId = "";
    for (const phase of PROC_PHASES) setStep(phase, "pending");
    bar("processing-upload-fill", 0);
    clearQueueAndBars();
    for (const phase of ["queue", "calibrate", "complete"]) show("processing-step-" + phase, !run.saveOnly);
    setText("processing-upload-label", run.saveOnly ? "Uploading and saving" : "Upload");
    if (run.saveOnly) {
      run.phase = "upload";
      setStep("upload", "active");
      setText("processing-upload-text", "Preparing upload\u2026");
      titles("Saving measurement", "Uploading your files and metadata. No calibration job will run until you have enough " +
        "positions\u2014you can resume later from Previous Measurements.");
    } else if (previouslyUploaded) {
      bar("processing-upload-fill", 100);
      setText("processing-upload-text", "Previously uploaded");
      setProcPhase("queue");
      titles("Processing Calibration", "Creating new calibration\u2026");
    } else {
      setProcPhase("upload");
      setText("processing-upload-text", "Preparing upload\u2026");
      titles("Processing Calibration", SUBTITLES.upload);
    }
    flowState.processingRunning = true;
    render();
    if (run.phase === "upload") watchUpload(UPLOAD_QUIET_MS);
  }

  function setProcPhase(phase) {
    const at = PROC_PHASES.indexOf(phase);
    if (at < 0) return;
    if (run.phase === "upload" && phase !== "upload") pageFlows.serviceLostNotice("processing", "");
    run.phase = phase;
    PROC_PHASES.forEach((p, i) => setStep(p, phase === "complete" || i < at ? "done" : i === at ? "active" : "pending"));
    // A queue left behind has no position or wait: its last "Starting soon" would outlive the job.
    const queueLeft = at > PROC_PHASES.indexOf("queue");
    show("processing-queue-detail", !queueLeft);
    if (queueLeft) {
      setText("processing-queue-position", "\u2014");
      setText("processing-queue-wait", "\u2014");
    }
    if (phase === "complete") {
      setText("processing-title", "Calibration Complete");
      setText("processing-subtitle", "");
      show("processing-done", true);
      // The transfer never reports its end (the finished file does): its line would stay at 99 %.
      show("processing-download", false);
      run.storedCalibrationJobId = "";
      run.downloadJobId = "";
      run.downloadLost = false;
      flowState.processingRunning = false;
    } else {
      setText("processing-subtitle", SUBTITLES[phase]);
    }
    render();
  }

  function uploadProgress(percent) {
    if (currentPage !== 12) return;
    const value = Math.max(0, Math.min(100, Number(percent) || 0));
    bar("processing-upload-fill", value);
    setText("processing-upload-text", value < 100 ? "Uploading\u2026 " + Math.round(value) + "%" : "Upload complete");
    // Progress is the service answering.
    pageFlows.serviceLostNotice("processing", "");
    if (value < 100) {
      if (uploading()) watchUpload(UPLOAD_QUIET_MS);
      return;
    }
    if (run.saveOnly) {
      setStep("upload", "done");
      setText("processing-subtitle", "Finalizing upload and saving metadata\u2026");
    } else {
      setProcPhase("queue");
    }
  }

  /** "onBundleIngestProgress" {phase "verify" or "expand", done, total}: a bundle unpacked before its upload. */
  function bundleIngestProgress(progress) {
    if (currentPage !== 12 || !progress || typeof progress !== "object") return;
    const total = Number(progress.total);
    const done = Number(progress.done);
    if (!(total > 0) || !(done >= 0)) return;
    const percent = Math.min(100, Math.round((done / total) * 100));
    const verb = progress.phase === "verify" ? "Checking the bundle's files" : "Unpacking the bundle";
    setText("processing-status", verb + "\u2026 " + Math.min(done, total) + " of " + total);
    byId("processing-bar-fill").style.width = percent + "%";
    byId("processing-bar-fill").parentElement.hidden = false;
  }

  function setProcError(text) {
    run.errorPhase = run.phase;
    if (run.phase) setStep(run.phase, "error");
    // The error says it once: the job's status line would repeat it, and a download cut
    // short stays at its last percent.
    show("processing-status", false);
    if (!byId("processing-download").hidden) setText("processing-download-text", "Download failed");
    setText("processing-error-text", text);
    show("processing-error", true);
    run.offered = true;
    titles("Calibration Failed", "Something went wrong during processing.");
    flowState.processingRunning = false;
    render();
  }

  /* ----- The finished calibration's download ----- */

  /** The calibration is made: its download's bar in place of the calibration's. */
  function showDownload(percent) {
    if (run.phase !== "calibrate") setProcPhase("calibrate");
    show("processing-calibrate-bar", false);
    setText("processing-calibrate-text", "Calibration complete");
    show("processing-download", true);
    bar("processing-download-fill", percent);
    setText("processing-download-text", "Downloading calibration\u2026 " + percent + "%");
  }

  /** Asks the program to download the job's finished calibration; its progress and its end
      come back as job statuses. */
  function downloadCalibration(jobId) {
    run.downloadJobId = String(jobId || "");
    run.downloadLost = false;
    if (currentPage === 12 && processingActive()) showDownload(0);
    callNative("jobCompleted", run.downloadJobId);
  }

  const downloadFailed = () => currentPage === 12 && run.errorPhase !== null && !!run.downloadJobId && !run.cancelled;

  /** A failed download may have met a service that is gone: asked, and if so said, with the
      notice's Retry (which downloads the kept calibration again) in place of the error's,
      which would queue a new job. */
  async function checkDownloadService() {
    const round = ++run.downloadCheck;
    const answers = await pageFlows.serviceAnswers();
    if (round !== run.downloadCheck || !downloadFailed()) return;
    if (answers && !run.downloadLost) return;
    if (!answers) {
      run.downloadLost = true;
      showErrorRetry(false);
      pageFlows.serviceLostNotice("processing", DOWNLOAD_LOST);
      return;
    }
    // The service answers again: the calibration is downloaded again.
    pageFlows.serviceLostNotice("processing", "");
    show("processing-error", false);
    showErrorRetry(true);
    run.offered = false;
    run.errorPhase = null;
    const at = PROC_PHASES.indexOf(run.phase);
    PROC_PHASES.forEach((p, i) => setStep(p, i < at ? "done" : i === at ? "active" : "pending"));
    setText("processing-status", "");
    show("processing-status", true);
    titles("Processing Calibration", SUBTITLES[run.phase] || "");
    flowState.processingRunning = true;
    render();
    downloadCalibration(run.downloadJobId);
  }

  /** The job's status could not be asked (the service did not answer): the screen says so
      while the job is followed, until a status arrives again. */
  function serviceLost() {
    if (currentPage !== 12 || !processingActive()) return;
    pageFlows.serviceLostNotice("processing", SERVICE_LOST);
  }

  /** The words for a job the service did not queue: its reason, else whether the service
      confirmed that the measurement was saved (only then is it said saved). */
  function queueFailedText(message) {
    if (typeof message.error === "string" && message.error !== "") return message.error;
    return message.measurementSaved === true ? QUEUE_FAILED_SAVED : QUEUE_FAILED_UNSAVED;
  }

  /** What one job status means for the steps (the status line itself is the sockets'). */
  function jobStatus(message) {
    pageFlows.serviceLostNotice("processing", "");
    const status = message.status;
    const fraction = Number(message.progress);
    const percent = Math.round(Math.max(0, Math.min(1, Number.isFinite(fraction) ? fraction : 0)) * 100);
    switch (status) {
      case "queued":
        if (run.phase !== "queue") setProcPhase("queue");
        setText("processing-queue-position", queuePositionText(message.position, message.totalInQueue));
        setText("processing-queue-wait", queueWaitText(message.estimatedWaitSeconds));
        break;
      case "processing":
        if (run.phase !== "calibrate") setProcPhase("calibrate");
        bar("processing-calibrate-fill", percent);
        setText("processing-calibrate-text", percent < 100 ? "Cooking\u2026 " + percent + "%" : "Calibration complete");
        break;
      case "calibration_download":
        showDownload(percent);
        break;
      case "completed":
      case "complete":
        if (message.calibrationPath) setProcPhase("complete");
        break;
      case "saved_without_calibration":
        setProcPhase("complete");
        setText("processing-title", "Measurement saved");
        // A measurement cut short and saved as it was goes on by resuming it from the service.
        show("processing-resume", run.interruptedUpload);
        break;
      case "queue_failed":
        // No job runs: the screen ends on the error, with Retry and Back.
        setProcError(queueFailedText(message));
        break;
      case "error":
      case "failed":
        if (message.authRequired) break;
        setProcError(String(message.error_message || message.error || "Processing failed."));
        if (run.downloadJobId) checkDownloadService();
        break;
      default:
        break;
    }
  }

  /* ----- A measurement bundle ----- */

  function hideIngestProgress() {
    setText("processing-status", "");
    byId("processing-bar-fill").style.width = "0%";
    byId("processing-bar-fill").parentElement.hidden = true;
  }

  /** Asks the program to unpack and upload the bundle; a refusal or a failure ends on the error with Retry. */
  function ingestBundle() {
    const number = ++run.ingestNumber;
    initProcessingPipeline(false, false);
    hideIngestProgress();
    Promise.resolve(callNative("ingestMeasurementBundle", ...run.bundle)).then((answer) => {
      if (number !== run.ingestNumber || !run.bundle || currentPage !== 12) return;
      if (!answer || typeof answer !== "object" || answer.ok !== false) return;
      const text = typeof answer.error === "string" && answer.error ? answer.error
        : "The bundle could not be uploaded. Check your internet connection, then press Retry.";
      hideIngestProgress();
      setText("processing-upload-text", "Not uploaded");
      setProcError(text);
      if (answer.authRequired === true) {
        pageDialog.ask(typeof answer.reauthTitle === "string" && answer.reauthTitle ? answer.reauthTitle : "Sign in", [text],
          [{ label: "Not now", value: false }, { label: "Sign in", value: true, primary: true }])
          .then((choice) => { if (choice === true) callNative("login"); });
      }
    });
  }

  /** The welcome screen's bundle upload: the bundle's path and names as the program takes them. */
  function startBundleIngest(path, measurementName, calibrationName) {
    run.interruptedUpload = false;
    run.storedMeasurementId = "";
    run.storedCalibrationJobId = "";
    run.bundle = [String(path || ""), String(measurementName || ""), String(calibrationName || "")];
    ingestBundle();
  }

  /* ----- Cancel, retry, reprocess ----- */

  const processingActive = () => ["upload", "queue", "calibrate"].includes(run.phase) && stepStatus(run.phase) === "active" &&
    run.errorPhase === null && !run.cancelled;

  function showCancelled() {
    setStep(run.phase, "error");
    // What the job was doing is over: only the cancel's own words stay.
    setText("processing-status", "");
    setText("processing-calibrate-text", "");
    show("processing-calibrate-bar", false);
    show("processing-download", false);
    show("processing-cancelled", true);
    run.offered = true;
    setText("processing-title", "Processing Cancelled");
    setText("processing-subtitle", "");
    flowState.processingRunning = false;
    render();
  }

  /** Cancel: a job the service holds is said cancelled only once the service agreed. */
  function cancelCurrentProcessing() {
    const followed = serviceSockets.currentJob();
    const jobId = run.storedCalibrationJobId || (followed ? followed.jobId : "");
    run.followedBeforeCancel = followed;
    run.cancelled = true;
    run.cancelPhase = run.phase;
    run.cancelWaitingJobId = jobId;
    run.titlesBeforeCancel = [byId("processing-title").textContent, byId("processing-subtitle").textContent];
    serviceSockets.closeJob();
    show("processing-cancel-failed", false);
    if (run.storedCalibrationJobId) callNative("cancelCalibrationJob", run.storedCalibrationJobId);
    else callNative("cancelProcessing");
    if (!jobId) {
      showCancelled();
      return;
    }
    setText("processing-title", "Cancelling\u2026");
    setText("processing-subtitle", "Asking the service to stop the calibration job\u2026");
    render();
  }

  /** "onJobCancelled" (the job id): the service stopped the job. */
  function jobCancelled(jobId) {
    if (!run.cancelWaitingJobId || (jobId && String(jobId) !== run.cancelWaitingJobId)) return false;
    run.cancelWaitingJobId = "";
    showCancelled();
    return true;
  }

  /** "onJobCancelFailed" {jobId, error}: the job runs on; the screen keeps its state and says so. */
  function jobCancelFailed(failure) {
    const f = failure && typeof failure === "object" ? failure : {};
    if (!run.cancelWaitingJobId || (f.jobId && String(f.jobId) !== run.cancelWaitingJobId)) return false;
    run.cancelWaitingJobId = "";
    run.cancelled = false;
    run.cancelPhase = null;
    const [title, subtitle] = run.titlesBeforeCancel || ["Processing Calibration", ""];
    setText("processing-title", title);
    setText("processing-subtitle", subtitle);
    setText("processing-cancel-failed-text", String(f.error || "The calibration job could not be cancelled on the service."));
    show("processing-cancel-failed", true);
    // Follow the job again: its statuses keep the screen current.
    if (run.followedBeforeCancel) serviceSockets.connectJob(run.followedBeforeCancel);
    render();
    return true;
  }

  function restartStoredCalibration() {
    initProcessingPipeline(true, false);
    callNative("setDevOverrides", ...flowState.devOverrides.map(Boolean));
    callNative("createCalibration", run.storedMeasurementId);
  }

  function resubmit() {
    initProcessingPipeline(false, false);
    bar("processing-upload-fill", 100);
    setText("processing-upload-text", "Previously uploaded");
    setProcPhase("queue");
    setText("processing-subtitle", RESUBMITTING);
    callNative("retryCalibration");
  }

  function retryProcessing() {
    serviceSockets.closeJob();
    const failedAt = run.errorPhase;
    if (run.storedMeasurementId) return restartStoredCalibration();
    if (run.bundle) return ingestBundle();
    if (run.interruptedUpload) {
      initProcessingPipeline(false, true);
      callNative("retryInterruptedUpload");
      return;
    }
    if (failedAt === "upload" || failedAt === null) {
      initProcessingPipeline(false, flowState.deferCalibrationIntent);
      pageFlows.startUpload();
      return;
    }
    show("processing-error", false);
    run.errorPhase = null;
    const at = PROC_PHASES.indexOf(failedAt);
    PROC_PHASES.forEach((p, i) => setStep(p, i < at ? "done" : i === at ? "active" : "pending"));
    run.phase = failedAt;
    clearQueueAndBars();
    // The error hid the status line: the resubmitted job's words (its finished file among
    // them) show there again.
    setText("processing-status", "");
    show("processing-status", true);
    titles("Processing Calibration", RESUBMITTING);
    flowState.processingRunning = true;
    callNative("retryCalibration");
    render();
  }

  function reprocessAfterCancel() {
    const cancelledAt = run.cancelPhase;
    run.cancelled = false;
    run.cancelPhase = null;
    show("processing-cancelled", false);
    if (run.interruptedUpload) {
      initProcessingPipeline(false, true);
      callNative("retryInterruptedUpload");
    } else if (run.storedMeasurementId) {
      restartStoredCalibration();
    } else if (cancelledAt === "upload") {
      initProcessingPipeline(false, flowState.deferCalibrationIntent);
      pageFlows.startUpload();
    } else {
      resubmit();
      titles("Processing Calibration", RESUBMITTING);
    }
  }

  /** Back reads "Cancel" while the job runs. */
  function render() {
    if (currentPage !== 12) return;
    byId("flow-back").textContent = processingActive() ? "Cancel" : "Back";
  }

  /** Back once the run is over, for a run the screens before this one cannot start again
      (a bundle, or a stored measurement's finished calibration): it leads to the welcome
      screen, not to a name screen whose Next would queue another job. */
  const backLeadsHome = () => !processingActive() && (!!run.bundle || (!!run.storedMeasurementId && run.phase === "complete"));

  /** Back on this screen: true when it cancelled the job (the user stays). */
  function backPressed() {
    if (!processingActive()) return false;
    cancelCurrentProcessing();
    return true;
  }

  function install() {
    // One press is one resubmission: a second press (or a click that reaches the button
    // after its section went) waits until the screen offers the way on again.
    const onePress = (action) => () => {
      if (!run.offered) return;
      run.offered = false;
      action();
    };
    byId("processing-retry").addEventListener("click", onePress(retryProcessing));
    byId("processing-reprocess").addEventListener("click", onePress(reprocessAfterCancel));
    byId("processing-again").addEventListener("click", () => {
      pageFlows.resetTransientState();
      pageFlows.navigateTo(2);
    });
    byId("processing-resume").addEventListener("click", () => {
      pageFlows.resetTransientState();
      pageFlows.resumeFork();
    });
    byId("processing-finish").addEventListener("click", () => callNative("finish"));
    byId("processing-service-retry").addEventListener("click", () => {
      byId("processing-service-retry").disabled = true;
      setText("processing-service-lost-text", "Trying to reach the service\u2026");
      if (run.phase === "upload") checkUploadService();
      else if (run.downloadLost) checkDownloadService();
      else serviceSockets.resyncNow();
    });
    pageFlows.register(12, { enter: render, leave: () => { byId("flow-back").textContent = "Back"; } });
  }

  return {
    formatWait, queuePositionText, queueWaitText, queueFailedText, install, initProcessingPipeline, uploadProgress, jobStatus, backPressed, backLeadsHome,
    jobCancelled, jobCancelFailed, bundleIngestProgress, startBundleIngest, serviceLost, downloadCalibration,
    /** A status was asked and answered: the notice of a lost service goes. */
    serviceReached: () => pageFlows.serviceLostNotice("processing", ""),
    /** A calibration from a stored measurement: its measurement, then the job id once created. */
    startStoredCalibration: (measurementId) => { run.storedMeasurementId = String(measurementId || ""); run.interruptedUpload = false; run.bundle = null; },
    createCalJobCreated: (payload) => { if (payload && payload.job_id) run.storedCalibrationJobId = String(payload.job_id); },
    startInterruptedUpload: () => { run.interruptedUpload = true; run.storedMeasurementId = ""; run.bundle = null; },
    startRun: () => { run.interruptedUpload = false; run.storedMeasurementId = ""; run.storedCalibrationJobId = ""; run.bundle = null; },
    resubmitStarted: () => {
      setProcPhase("queue");
      bar("processing-upload-fill", 100);
      setText("processing-upload-text", "Previously uploaded");
      setText("processing-subtitle", "Creating new calibration\u2026");
    },
  };
})();
