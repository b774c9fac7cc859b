/* The flows' screen lists: which list a flow uses, how the audio set-up rewrites it, and
   the counts the measurement screen's Next needs. Pure: the flow's state comes in as a
   record, so the lists can be tried outside the page. */
const flowPages = (() => {
  const PAGE_NAMES = {
    0: "Welcome", 1: "Sign In", 2: "Welcome Back", 3: "Select Device", 4: "Sample Rate Check",
    5: "Speaker Configuration", 6: "Select Microphone Input", 7: "Adjust Sensitivity", 8: "Speaker Groups",
    9: "Microphone Placement", 10: "Measurement", 11: "Upload Measurements", 12: "Processing",
    13: "Pre-flight Checklist", 14: "Previous Measurements", 15: "Calibration Name", 16: "Resume / Modify / Fork",
    17: "Your Calibrations", 18: "Nearfield Measurements", 19: "Nearfield Guide", 20: "Mic Preamp Gain",
    21: "Audio Setup", 22: "Select Input Device", 23: "Select Output Device", 24: "Timing Reference",
    25: "Loopback Setup", 26: "Timing Reference Measurement", 27: "Left & Right Speakers", 29: "Offline",
    30: "Device Timing Measurement",
  };

  // The measure flows' step names differ from the screen names on two screens.
  const MEASURE_STEP_NAMES = { ...PAGE_NAMES, 11: "Calibrate", 14: "Pick Measurement" };

  const LISTS = {
    measureFlowPagesNew: [13, 21, 3, 4, 5, 6, 19, 18, 7, 8, 9, 10, 11, 12],
    measureFlowPagesWithPick: [16, 14, 4, 13, 19, 18, 20, 8, 9, 10, 11, 12],
    measureFlowPagesWithPickManualMic: [16, 14, 4, 6, 13, 19, 18, 20, 8, 9, 10, 11, 12],
    measureFlowPagesWithPickBypassDevice: [16, 14, 3, 4, 13, 6, 19, 18, 20, 8, 9, 10, 11, 12],
    measureFlowPagesResumeFullSetup: [16, 14, 3, 4, 5, 6, 13, 19, 18, 7, 8, 9, 10, 11, 12],
    createFlowPages: [14, 8, 15, 12],
  };

  const MAIN_SPEAKER_EXCLUDED_TYPES = ["Height", "Subwoofer"];

  /** A resume or fork of a stored measurement (also while the mode is not chosen yet). */
  function isResumeOrFork(state) {
    return state.currentFlowType === "measure" &&
      (state.measureActionMode === "resume" || state.measureActionMode === "fork" || state.measureFlowVariant === "resumeFork");
  }

  /** The name of the base list the flow uses; "" for no flow. */
  function baseListName(state) {
    if (state.currentFlowType === "create") return "createFlowPages";
    if (state.currentFlowType !== "measure") return "";
    if (!isResumeOrFork(state)) return "measureFlowPagesNew";
    const resume = state.resume || {};
    if (resume.missingSetup) return "measureFlowPagesResumeFullSetup";
    if (resume.pickDeviceAgain) return "measureFlowPagesWithPickBypassDevice";
    if (resume.pickMicAgain) return "measureFlowPagesWithPickManualMic";
    return "measureFlowPagesWithPick";
  }

  function mainSpeakerCount(speakers) {
    return (speakers || []).filter((s) => s && s.enabled && !MAIN_SPEAKER_EXCLUDED_TYPES.includes(s.type)).length;
  }

  function runsOnTwoDevices(state) {
    if (isResumeOrFork(state)) return !!state.resume && state.resume.topology === "split";
    return state.deviceTopology === "split";
  }

  function insertAfter(list, anchor, ...screens) {
    const at = list.indexOf(anchor);
    if (at >= 0) list.splice(at + 1, 0, ...screens);
  }

  function insertBefore(list, anchor, ...screens) {
    const at = list.indexOf(anchor);
    if (at >= 0) list.splice(at, 0, ...screens);
  }

  /** The flow's screens in order, rewritten for the set-up; currentPage keeps the start-offset
      screen in the list while it is shown. */
  function pagesFor(state, currentPage) {
    const name = baseListName(state);
    if (!name) return [];
    const list = [...LISTS[name]];
    const resume = state.resume || {};
    const twoDevices = runsOnTwoDevices(state);
    const separateClocks = twoDevices && !state.sameHardware;
    if (twoDevices) {
      const at = list.indexOf(3);
      if (at >= 0) list.splice(at, 1, 22, 23);
    }
    if (separateClocks && list.includes(19) &&
        (state.loopbackChannelsAvailable || resume.requiresLoopback || resume.requiresNearfieldTiming)) {
      if (state.wizardUseLoopback === true) insertBefore(list, 19, 24, 25);
      else insertBefore(list, 19, 24);
    }
    if (separateClocks && state.wizardUseLoopback === false && state.nearfieldTimingRefSkipped) insertAfter(list, 18, 26);
    if (isResumeOrFork(state) && list.includes(4) && !list.includes(5)) insertAfter(list, 4, 5);
    if (state.currentFlowType === "measure" && mainSpeakerCount(state.speakers) > 1) insertAfter(list, 5, 27);
    if ((state.startOffsetState && state.startOffsetState !== "none") || currentPage === 30) insertBefore(list, 18, 30);
    return list;
  }

  /** The step names parallel to pagesFor(state, currentPage). */
  function stepNamesFor(state, currentPage) {
    const names = state.currentFlowType === "create" ? PAGE_NAMES : MEASURE_STEP_NAMES;
    return pagesFor(state, currentPage).map((page) => names[page]);
  }

  /** Listening positions a calibration needs. */
  function requiredPositions(enabledSpeakers) {
    return Math.max(30, 2 * enabledSpeakers);
  }

  /** Positions counted toward the requirement: secondary positions count once 30 primary exist. */
  function positionsCounted(primary, secondary) {
    return primary < 30 ? primary : primary + secondary;
  }

  /** Whether the quota leaves room for one more of kind ("measurements" or "calibrations"). */
  function slotFree(quota, kind) {
    const entry = quota && typeof quota === "object" ? quota[kind] : undefined;
    if (!entry || typeof entry !== "object") return true;
    const limit = Number(entry.limit);
    const used = Number(entry.used);
    return limit > 0 && used < limit;
  }

  // No step indicator on the welcome and sign-in screens.
  const NO_STEP_SCREENS = [0, 1, 2];

  /** The step indicator on currentPage: {text, fraction}, or null when it is hidden (the
      welcome and sign-in screens, a screen outside the flow's list). */
  function stepFor(state, currentPage) {
    const list = pagesFor(state, currentPage);
    const at = list.indexOf(currentPage);
    if (NO_STEP_SCREENS.includes(currentPage) || at < 0) return null;
    const name = currentPage === 11 && state.deferCalibrationIntent ? "Save measurements" : stepNamesFor(state, currentPage)[at];
    return { text: "Step " + (at + 1) + " of " + list.length + " \u2014 " + name, fraction: (at + 1) / list.length };
  }

  /** Where Back leads from currentPage along the flow's list: a screen, or null to stay.
      Offline stays; Your Calibrations, a flow's first screen and a screen outside the list
      go home; Timing Reference is stepped over when it moves on by itself (no loopback
      channel free and nothing captured yet); a skipped Sample Rate Check leads back to the
      picker. */
  function backTarget(state, currentPage, list) {
    if (currentPage === 29) return null;
    if (currentPage === 17) return 2;
    const at = list.indexOf(currentPage);
    if (at < 0) return currentPage > 2 ? 2 : null;
    if (at === 0) return 2;
    let previous = list[at - 1];
    if (previous === 24 && !state.loopbackChannelsAvailable && !state.sessionHasCaptures && at >= 2) previous = list[at - 2];
    if (previous === 4 && state.resume && state.resume.rateCheckSkipped) return 14;
    return previous;
  }

  return {
    PAGE_NAMES, LISTS, backTarget, stepFor, isResumeOrFork, baseListName, mainSpeakerCount, runsOnTwoDevices, pagesFor, stepNamesFor,
    requiredPositions, positionsCounted, slotFree,
  };
})();
