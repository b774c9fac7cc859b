/* The start of a resume or fork from the measurement picker (screen 14): the snapshot of
   the stored measurement, the check that its audio hardware is here before native code
   starts (a fork also opens it first), the progress overlay, and the answers
   onResumeReady and onResumeError. Runs on the page's one thread; names from the stored
   measurement and the service go in as text. */
const resumeStart = (() => {
  const RATE_CHECK_PAGE = 4;
  let deviceReady = false;        // a fork opened the original hardware before it started
  let overlayCancelled = false;

  const text = (value) => (value === undefined || value === null ? "" : String(value));
  const count = (value) => (typeof value === "number" && Number.isFinite(value) ? value : -1);

  /** A stored measurement lacks what a resume needs to skip the set-up. */
  function metadataMissing(meta) {
    return !meta || typeof meta !== "object" || !Array.isArray(meta.speaker_names) || meta.speaker_names.length === 0 ||
      !(Number(meta.sampling_rate) > 0);
  }

  /** The snapshot of a picked row for mode "resume" or "fork"; null without a row. */
  function buildSnapshot(mode, picked) {
    if (!picked || !picked.measurement_id) return null;
    const meta = picked.meta && typeof picked.meta === "object" ? picked.meta : {};
    const info = meta.device_info && typeof meta.device_info === "object" ? meta.device_info : {};
    const inputName = text(info.input_device).trim();
    const outputName = text(info.output_device).trim();
    const topology = inputName && outputName ? "split" : "duplex";
    const stored = info.timing_reference && typeof info.timing_reference === "object" ? info.timing_reference : null;
    // The stored metadata keeps the channel counts and the microphone input with the devices.
    const selected = Number(info.selected_input);
    return {
      mode, originalMeasurementId: String(picked.measurement_id), newMeasurementId: "", baseName: text(meta.measurement_name),
      name: text(meta.measurement_name), originalDeviceName: text(info.interface).trim(),
      originalInputDeviceName: inputName, originalOutputDeviceName: outputName,
      originalDeviceUid: text(info.interface_uid), originalInputDeviceUid: text(info.input_device_uid),
      originalOutputDeviceUid: text(info.output_device_uid), originalDriver: text(info.driver),
      originalTopology: topology, topology,
      expectedSampleRate: Number(meta.sampling_rate) > 0 ? Number(meta.sampling_rate) : 0,
      expectedInputCount: count(info.input_channels), expectedOutputCount: count(info.output_channels),
      existingFileCount: 0,
      lastMicInputChannel: info.selected_input !== null && info.selected_input !== undefined && Number.isInteger(selected) ? selected : -1,
      timingReference: stored, leftRightPin: meta.left_right_pin || null, micGainDb: meta.mic_gain_db === undefined ? null : meta.mic_gain_db,
      speakerNames: Array.isArray(meta.speaker_names) ? meta.speaker_names.map(text) : [],
      speakerChannels: Array.isArray(meta.speaker_channels) ? meta.speaker_channels : null,
      missingSetup: false, calibrationsNeeded: true, requiresLoopback: !!stored && stored.mode === "loopback",
      requiresNearfieldTiming: !!stored && stored.mode === "nearfield_left",
      // A pair recorded on one piece of hardware says so; a pair on two clocks always kept a
      // timing reference, so a pair with neither ran on one device too.
      storedOnOneDevice: topology === "split" && (info.same_hardware === true || !stored),
    };
  }

  /* ----- The overlay ----- */

  function overlay(title, message, cancellable) {
    setText("resume-overlay-title", title);
    setText("resume-overlay-text", message);
    show("resume-cancel", cancellable);
    show("resume-overlay", true);
  }

  const closeOverlay = () => show("resume-overlay", false);

  /* ----- Hardware checks ----- */

  function missingDialog(snapshot) {
    const names = snapshot.topology === "split" ? [snapshot.originalInputDeviceName, snapshot.originalOutputDeviceName].filter(Boolean)
      : [snapshot.originalDeviceName].filter(Boolean);
    if (names.length === 0) {
      return pageDialog.tell("Original interface unknown", "This measurement does not include the name of the audio interface used " +
        "when it was recorded. Resume and fork require that interface.");
    }
    return pageDialog.tell("Original interface not found", [names.join(" + "), "cannot be found.",
      "Make sure that the original device is connected, then try Resume or Fork again."]);
  }

  /** The listed rows of the original hardware, or null when it is not all here. */
  async function findOriginal(snapshot) {
    if (snapshot.topology === "split") {
      const lists = await deviceScreens.refreshedLists("split");
      if (!lists) return null;
      const input = deviceMatching.matchDeviceInList({ name: snapshot.originalInputDeviceName, uid: snapshot.originalInputDeviceUid }, lists.inputs);
      const output = deviceMatching.matchDeviceInList({ name: snapshot.originalOutputDeviceName, uid: snapshot.originalOutputDeviceUid }, lists.outputs);
      if (input.status !== "hit" || output.status !== "hit" || input.row.exclusiveBlocked || output.row.exclusiveBlocked) return null;
      return { input: input.row, output: output.row };
    }
    const list = await deviceScreens.refreshedLists("duplex");
    if (!list || !snapshot.originalDeviceName) return null;
    const match = deviceMatching.matchDeviceInList({ name: snapshot.originalDeviceName, uid: snapshot.originalDeviceUid }, list);
    return match.status === "hit" ? { device: match.row } : null;
  }

  /** Opens the original hardware; true when it opened. */
  async function openOriginal(found) {
    overlay("Opening recording interface", "This can take a few seconds\u2026", false);
    const opened = deviceScreens.nextOpenResult();
    if (found.device) callNative("selectDevice", found.device.id, 0);
    else callNative("selectSplitDevices", found.input.id, found.output.id, 0);
    const result = await opened;
    return !!result && !!result.success;
  }

  /* ----- The start ----- */

  function callStart(mode, picked) {
    const id = picked.measurement_id;
    callNative("startResumeOrFork", mode, id, picked.row === undefined ? null : picked.row, flowState.lastCloneIds[id] || "");
  }

  /** Next on screen 14 with a measurement picked. */
  async function start() {
    const picked = flowState.pickedMeasurement;
    if (!picked) return;
    const fork = flowState.measureActionMode === "fork";
    deviceReady = false;
    overlayCancelled = false;
    flowState.leftRightPair = { left: -1, right: -1 };
    if (metadataMissing(picked.meta)) {
      await pageDialog.tell("Corrupted Measurement", fork
        ? "It seems like the metadata for this measurement is corrupted, so it cannot be cloned. It can still be resumed: the wizard takes you through the full set-up."
        : "It seems like the metadata for this measurement is corrupted. Perhaps the wizard crashed in the final steps of uploading. " +
          "You can still resume it: the wizard takes you through the full set-up.");
      // The stored devices survive a lost set-up: a two-device measurement asks for both again.
      const kept = buildSnapshot("resume", picked) || { topology: "duplex" };
      flowState.resume = { ...kept, mode: "resume", missingSetup: true };
      callStart("resume", picked);
      return;
    }
    const snapshot = buildSnapshot(fork ? "fork" : "resume", picked);
    if (!snapshot) {
      await pageDialog.tell("Cannot resume or fork yet", "Refresh the measurements list or sign in again, then retry.");
      return;
    }
    flowState.resume = snapshot;
    const leftRight = snapshot.leftRightPin;
    if (leftRight && Number.isInteger(leftRight.left) && Number.isInteger(leftRight.right)) flowState.leftRightPair = { left: leftRight.left, right: leftRight.right };
    overlay(fork ? "Preparing fork" : "Preparing measurement", "Checking devices and connecting\u2026", true);
    const found = await findOriginal(snapshot);
    if (overlayCancelled) return;
    if (!found) {
      closeOverlay();
      await missingDialog(snapshot);
      return;
    }
    if (fork) {
      if (!(await openOriginal(found))) {
        closeOverlay();
        await pageDialog.tell("Could not open the original interface",
          "Measurements can only be forked, resumed, or modified on the device where they were originally created.");
        return;
      }
      deviceReady = true;
      // Nothing is cloned for speakers the opened interface cannot play.
      if (await refuseMismatch(snapshot, null)) return;
    }
    callStart(snapshot.mode, picked);
  }

  /* ----- The answers ----- */

  function nextScreenAfter(screen, list) {
    const at = list.indexOf(screen);
    return at >= 0 && at < list.length - 1 ? list[at + 1] : null;
  }

  /** Why the stored speakers cannot play on the opened device's outputs (the paragraphs of
      the notice), or null when they fit or the outputs are not known. */
  function speakerMismatch(snapshot) {
    const outputs = flowState.deviceChannelCounts.outputs;
    const names = snapshot.speakerNames || [];
    const channels = snapshot.speakerChannels;
    const device = snapshot.originalOutputDeviceName || snapshot.originalDeviceName || "The interface";
    const again = "Resume and fork need the interface the measurement was recorded with, with all of its outputs. " +
      "Connect it, then try Resume or Fork again.";
    if (channels && channels.length < names.length) {
      return [snapshot.name || "This measurement", "names " + names.length + " speakers but stores the outputs of only " +
        channels.length + " of them, so it cannot be resumed or forked. Start a new measurement instead."];
    }
    if (!(outputs >= 0)) return null;
    if (names.length > outputs) {
      return [(snapshot.name || "This measurement") + " has " + names.length + " speakers, but " + device + " has " +
        (outputs === 1 ? "1 output." : outputs + " outputs."), again];
    }
    const beyond = (channels || []).findIndex((c) => !(Number.isInteger(c) && c >= 0 && c < outputs));
    if (beyond >= 0) {
      return [(names[beyond] || "Speaker " + (beyond + 1)) + " was recorded on output " + (Number(channels[beyond]) + 1) + ", but " + device +
        " has " + (outputs === 1 ? "1 output." : outputs + " outputs."), again];
    }
    return null;
  }

  /** The stored speakers do not fit the opened device: the resume or fork ends with the notice. */
  async function refuseMismatch(snapshot, payload) {
    const why = speakerMismatch(snapshot);
    if (!why) return false;
    closeOverlay();
    await abandon(payload);
    await pageDialog.tell("Speakers do not match the interface", why);
    return true;
  }

  function channelCountsMatch(snapshot) {
    const counts = flowState.deviceChannelCounts;
    return (snapshot.expectedInputCount < 0 || counts.inputs === snapshot.expectedInputCount) &&
      (snapshot.expectedOutputCount < 0 || counts.outputs === snapshot.expectedOutputCount);
  }

  /** After the original hardware opened: past Sample Rate Check when everything matches. The
      session-rate state the program sent while the device was still closed says so until its
      next report: the rate is asked first, so that the skip is decided on the opened device. */
  async function continueOpened(target) {
    const snapshot = flowState.resume;
    if (snapshot && (await refuseMismatch(snapshot, null))) return;
    const expected = snapshot ? snapshot.expectedSampleRate : 0;
    if (snapshot && expected > 0) await callNative("refreshSampleRateInfo");
    if (flowState.resume !== snapshot) return;
    const rateState = sessionRateDialogs.state();
    const skip = !!snapshot && !flowState.rateCheck.clockGateBlocks && expected > 0 &&
      !sessionRateState.rateCheckBlocked(rateState, flowState.rateCheck.deviceRateHz, expected) && channelCountsMatch(snapshot);
    closeOverlay();
    if (!skip) {
      pageFlows.navigateTo(target);
      return;
    }
    flowState.intendedSessionRateHz = expected;
    callNative("relatchChannelCounts");
    snapshot.rateCheckSkipped = true;
    const list = pageFlows.pages();
    const after = nextScreenAfter(RATE_CHECK_PAGE, list);
    pageFlows.navigateTo(after !== null ? after : list.includes(13) ? 13 : 8);
  }

  async function abandon(payload) {
    const created = (payload && typeof payload === "object" && payload.newMeasurementId) || (flowState.resume && flowState.resume.newMeasurementId);
    if (created) callNative("cancelResumeOrFork");
    flowState.resume = null;
    flowState.intendedSessionRateHz = 0;
    flowState.primaryPositions = 0;
    flowState.secondaryPositions = 0;
    flowState.nearfieldCaptures = 0;
    closeOverlay();
  }

  /** "onResumeReady": true (the program's answer) or an object; nothing when absent. */
  async function resumeReady(payload) {
    if (!payload) {
      closeOverlay();
      return;
    }
    const snapshot = flowState.resume;
    if (snapshot && typeof payload === "object" && payload.newMeasurementId) snapshot.newMeasurementId = String(payload.newMeasurementId);
    const pair = flowState.leftRightPair;
    const validPair = Number.isInteger(pair.left) && Number.isInteger(pair.right) && pair.left >= 0 && pair.right >= 0 && pair.left !== pair.right;
    if (!validPair) flowState.leftRightPair = { left: -1, right: -1 };
    callNative("setLeftRightPin", validPair ? pair.left : -1, validPair ? pair.right : -1);
    flowState.resumeSetUp = true;
    const target = nextScreenAfter(currentPage, pageFlows.pages()) || RATE_CHECK_PAGE;
    if (!snapshot) {
      closeOverlay();
      pageFlows.navigateTo(target);
      return;
    }
    if (snapshot.missingSetup) {
      // The full set-up starts at the device choice: the one device, or the input of two.
      closeOverlay();
      pageFlows.navigateTo(flowPages.runsOnTwoDevices(flowState) ? 22 : 3);
      return;
    }
    overlay("Finishing setup", "Refreshing devices and opening your interface\u2026", false);
    if (snapshot.mode === "fork" && deviceReady) {
      continueOpened(target);
      return;
    }
    const found = await findOriginal(snapshot);
    if (!found || !(await openOriginal(found))) {
      await abandon(payload);
      if (found) await pageDialog.tell("Could not open the original interface",
        "Measurements can only be forked, resumed, or modified on the device where they were originally created.");
      else await missingDialog(snapshot);
      return;
    }
    continueOpened(target);
  }

  /** "onResumeState": the adopted measurement as the program holds it (its new id, the
      stored file count, what the preflight already knows). */
  function resumeState(state) {
    const snapshot = flowState.resume;
    if (!snapshot || !state || typeof state !== "object") return;
    if (state.originalMeasurementId && snapshot.originalMeasurementId && String(state.originalMeasurementId) !== snapshot.originalMeasurementId) return;
    if (state.newMeasurementId) snapshot.newMeasurementId = text(state.newMeasurementId);
    if (Number.isFinite(Number(state.existingFileCount))) snapshot.existingFileCount = Number(state.existingFileCount);
    snapshot.preflightMicInputKnown = state.preflightMicInputKnown === true;
    snapshot.preflightMicGainKnown = state.preflightMicGainKnown === true;
    if (state.baseName && !snapshot.name) snapshot.name = text(state.baseName);
  }

  function resumeError(error) {
    const mode = flowState.resume ? flowState.resume.mode : flowState.measureActionMode;
    flowState.resume = null;
    flowState.resumeSetUp = false;
    closeOverlay();
    serviceSockets.endFork();
    const e = error && typeof error === "object" ? error : {};
    const detail = text(e.detail) || text(e.message) || (typeof error === "string" ? error : "") || "Failed to start resume or fork";
    pageDialog.tell(mode === "resume" ? "Could not resume measurement" : mode === "fork" ? "Could not fork measurement" : "Could not continue", detail);
  }

  /* ----- Screen 16 ----- */

  const PICKER_DELAY_MS = 160;

  /** The action chosen on screen 16: "new", "resume" or "fork". */
  function chooseAction(action) {
    if (action === "new") {
      flowState.resume = null;
      flowState.resumeSetUp = false;
      flowState.pickedMeasurement = null;
      flowState.measureActionMode = "new";
      flowState.measureFlowVariant = null;
      callNative("cancelResumeOrFork");
      deviceScreens.clearChoice();
      pageFlows.navigateTo(13);
      return;
    }
    flowState.measureActionMode = action;
    flowState.pickedMeasurement = null;
    setTimeout(() => { if (currentPage === 16) pageFlows.navigateTo(14); }, PICKER_DELAY_MS);
  }

  function install() {
    for (const button of document.querySelectorAll("#page-16 [data-action]"))
      button.addEventListener("click", () => chooseAction(button.dataset.action));
    byId("resume-cancel").addEventListener("click", () => {
      overlayCancelled = true;
      callNative("cancelResumeOrFork");
      closeOverlay();
    });
  }

  return { metadataMissing, buildSnapshot, install, start, resumeReady, resumeState, resumeError };
})();
