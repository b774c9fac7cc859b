/* A stored measurement resumed without its saved set-up: the wizard recovers from the
   recordings the service holds what the set-up would have said. Leaving the device screen
   reads the recordings' sample rate; leaving the speaker screen checks that the recordings
   make whole positions for the enabled speakers, and on the user's word trims the last
   incomplete position. Runs on the page's one thread; the service's texts go in as text. */
const recoveryChecks = (() => {
  const SESSION_CHANGED = "The measurement session changed. Please go back and try again.";
  const SNAG = "The number of files we have on the server doesn't seem to match the number of speakers enabled. " +
    "Are you sure you've enabled the correct outputs? If you are sure, we will delete the measurements for the last incomplete position.";

  const active = () => flowPages.isResumeOrFork(flowState) && !!flowState.resume && !!flowState.resume.missingSetup;
  const failed = (answer) => !answer || typeof answer !== "object" || answer.ok !== true;
  const errorText = (answer, otherwise) => (answer && typeof answer === "object" && answer.error ? String(answer.error) : otherwise);

  /** Next on the device screen (3, or 23 with two devices): the stored recordings' rate. */
  async function afterDevice() {
    if (!active()) return true;
    const screen = currentPage;
    const answer = await callNative("probeRecoveryMeasurementWavSampleRate");
    if (failed(answer)) {
      if (currentPage === screen) {
        await pageDialog.tell("Sample rate", answer && answer.error === "session_changed"
          ? "The measurement session changed while reading files. Please go back and try again."
          : errorText(answer, "Could not read measurement audio."));
      }
      return false;
    }
    const rate = Number(answer.sampleRateHz);
    if (flowState.resume) flowState.resume.expectedSampleRate = rate > 0 ? rate : 0;
    callNative("refreshSampleRateInfo");
    return true;
  }

  /** Next on the speaker screen: the recordings against the enabled speakers. */
  async function afterSpeakers() {
    if (!active()) return true;
    const check = await callNative("checkRecoveryWavSpeakerAlignment");
    if (failed(check)) {
      await pageDialog.tell("Recovery", check && check.error === "session_changed" ? SESSION_CHANGED
        : errorText(check, "Could not verify measurement files."));
      return false;
    }
    if (check.aligned === true) return true;
    const sure = await pageDialog.ask("We've hit a snag!", SNAG,
      [{ label: "Let me check again", value: false, primary: true }, { label: "Yes, I'm sure", value: true, danger: true }]);
    if (sure !== true) return false;
    const trim = await callNative("trimRecoveryIncompletePositionWavs");
    if (failed(trim)) {
      await pageDialog.tell("Recovery", trim && trim.error === "session_changed" ? SESSION_CHANGED
        : errorText(trim, "Could not trim measurement files."));
      return false;
    }
    if (flowState.resume) flowState.resume.existingFileCount = Number(trim.existing_file_count) || 0;
    flowState.resumeImportedPositionsNeeded = true;
    return true;
  }

  return { afterDevice, afterSpeakers };
})();
