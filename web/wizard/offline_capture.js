/* Offline capture: a measurement taken with no request to the service, its recordings
   saved as a measurement bundle that "Upload a Measurement Bundle" later uploads from a
   computer that is online. Started from the welcome screen or the offline screen; the
   save replaces the upload on screen 11. Runs on the page's one thread; paths and names
   go in as text. */
const offlineCapture = (() => {
  const UPLOAD_PAGE = 11;
  let saving = false;

  const armed = () => flowState.offlineCapture === true;

  /** Switches the run to offline capture, then starts a new measurement. */
  async function start() {
    const answer = await callNative("offlineSessionArm");
    if (!answer || answer.ok !== true) {
      await pageDialog.tell("Offline capture", "Offline capture could not be switched on.");
      return;
    }
    pageFlows.startMeasureOffline();
  }

  function formatBytes(bytes) {
    const value = Number(bytes) || 0;
    if (value >= 1e9) return (value / 1e9).toFixed(1) + " GB";
    if (value >= 1e6) return (value / 1e6).toFixed(1) + " MB";
    return Math.round(value / 1e3) + " kB";
  }

  /** Next on screen 11 while offline: the recordings written as a bundle (a save dialog picks where). */
  async function save() {
    if (saving) return;
    saving = true;
    setText("bundle-save-status", "Choose where to save the bundle\u2026");
    show("bundle-save-status", true);
    let reply;
    try {
      reply = (await callNative("saveMeasurementBundle", flowState.measurementName.trim(), flowState.calibrationName.trim())) || {};
    } finally {
      saving = false;
    }
    if (reply.ok === true) {
      setPathText("bundle-save-status", "Saved to ", reply.path || "");
      const skipped = Number(reply.skipped) || 0;
      await pageDialog.tell("Measurement bundle saved", [
        String(reply.path || ""), (Number(reply.files) || 0) + " files, " + formatBytes(reply.bytes),
        skipped > 0 ? skipped + (skipped === 1 ? " recording was" : " recordings were") + " left out: their files are gone." : "",
        "On a computer that is online, choose \u201cUpload a Measurement Bundle\u201d on the welcome screen to upload it.",
      ]);
      return;
    }
    show("bundle-save-status", false);
    if (reply.cancelled === true) return;
    await pageDialog.tell("Measurement bundle", String(reply.error || "The bundle could not be saved."));
  }

  /** "onBundleWriteProgress" {done, total}. */
  function writeProgress(progress) {
    const done = Number(progress && progress.done);
    const total = Number(progress && progress.total);
    if (currentPage !== UPLOAD_PAGE || !(total > 0) || !(done >= 0)) return;
    setText("bundle-save-status", "Saving the bundle\u2026 " + Math.min(done, total) + " of " + total);
    show("bundle-save-status", true);
  }

  function install() {
    byId("welcome-offline").addEventListener("click", () => start());
    byId("offline-measure").addEventListener("click", () => start());
    pageFlows.register(UPLOAD_PAGE, { enter: () => {
      show("bundle-save-status", false);
      setText("upload-offline-hint", armed() ? "You are measuring offline: the recordings are saved as a measurement bundle on this computer, " +
        "and the calibration is made under the name below once the bundle is uploaded." : "");
      show("upload-offline-hint", armed());
    } });
  }

  return { install, armed, save, writeProgress };
})();
