/* The wizard's flows on the page: navigation between screens (every change is reported
   with pageChanged), the step indicator and footer, Next with each screen's gate, Back,
   the welcome screen's actions and the page-side work on entering and leaving a screen.
   The run's facts come from flowState, which the screens fill; screens that need more
   than that register hooks with pageFlows.register. Runs on the page's one thread. */
const pageFlows = (() => {
  const HOLD_SCREENS = [3, 4, 14, 22, 23];
  const DEVICE_CHOICE_SCREENS = [3, 22, 23];
  const NO_FOOTER_SCREENS = [0, 1, 2, 29];
  const NO_NEXT_SCREENS = [12, 16, 17, 14];
  const HOLD_OVERLAY_DELAY_MS = 300;
  // A press arriving this soon after the upload screen opened is the one that opened it.
  const UPLOAD_PRESS_GUARD_MS = 500;
  const RATE_MATCH_HZ = 1;

  const hooks = {};               // screen -> {enter, leave, commitRemovals, typeCheck}
  let waitingNavigation = null;   // the screen to open once the desktop host's hold settles
  let holdOverlayTimer = null;
  let shownAt = 0;
  let quotaWaiter = null;         // the action waiting for onQuotaLoaded
  let resumeCalibrationsWaiter = null;  // {generation, resolve}: Next waiting for onResumeCalibrations
  let nextBusy = false;

  const pages = () => flowPages.pagesFor(flowState, currentPage);
  const resumeOrFork = () => flowPages.isResumeOrFork(flowState);
  const enabledSpeakers = () => flowState.speakers.filter((s) => s && s.enabled);

  /** Adds a screen's hooks; enter and leave hooks of several areas all run, in order. */
  function register(screen, screenHooks) {
    const existing = hooks[screen] || {};
    const merged = { ...existing, ...screenHooks };
    for (const name of ["enter", "leave"]) {
      const first = existing[name];
      const second = screenHooks[name];
      if (first && second) merged[name] = (...args) => { first(...args); second(...args); };
    }
    hooks[screen] = merged;
  }

  function runHook(screen, name, ...args) {
    const hook = hooks[screen] && hooks[screen][name];
    return hook ? hook(...args) : undefined;
  }

  /* ----- Step indicator and footer ----- */

  const stepText = () => flowPages.stepFor(flowState, currentPage);

  function onlyNearfieldCaptures() {
    return flowState.primaryPositions + flowState.secondaryPositions === 0 && flowState.nearfieldCaptures > 0;
  }

  function nextLabel() {
    if (currentPage === 14 && resumeOrFork()) return flowState.measureActionMode === "fork" ? "Fork" : "Resume";
    if (currentPage === 10 && onlyNearfieldCaptures()) return "Save";
    if (currentPage === 11 && offlineCapture.armed()) return "Save Bundle";
    if (currentPage === 11) return flowState.deferCalibrationIntent ? "Save" : "Calibrate";
    if (currentPage === 8 && flowState.currentFlowType === "create") return "Calibrate";
    if (currentPage === 18 && !flowState.nearfieldSetComplete && flowState.nearfieldPartialExitAllowed) return "Skip";
    return "Next";
  }

  function nextShown() {
    const list = pages();
    const at = list.indexOf(currentPage);
    // Off the flow's list there is nowhere to go on to.
    if (at < 0 || at === list.length - 1) return false;
    if (currentPage === 14) return resumeOrFork();
    return !NO_NEXT_SCREENS.includes(currentPage);
  }

  function mainSpeakerIsEnabled(index) {
    const speaker = flowState.speakers[index];
    return !!speaker && speaker.enabled;
  }

  /** Whether Next may be pressed on the screen shown. */
  function nextEnabled() {
    const s = flowState;
    switch (currentPage) {
      case 13: return s.checklist.every(Boolean) && (!s.checklistNeedsMic || s.micLevelGatePassed);
      case 20: return s.gainConfirmations.every(Boolean);
      case 3: return s.deviceOpen;
      case 4: return !s.rateCheck.reopenFailed && !s.rateCheck.nextBlocked;
      case 21: return s.deviceTopology === "duplex" || s.deviceTopology === "split";
      case 22: return s.inputDeviceOpen;
      case 23: return s.outputDeviceOpen;
      case 5: return flowPages.mainSpeakerCount(s.speakers) > 0 && !s.speakerRemovalCommitting;
      case 6: return s.micChannel >= 0 && s.micLevelGatePassed;
      case 7: return s.sensitivityResult === "good" || s.sensitivityResult === "tooLow";
      case 10: return !s.measurementBusy && (s.primaryPositions + s.secondaryPositions > 0 || onlyNearfieldCaptures());
      case 8: return s.groups.length > 0 && !s.groupProblem;
      case 14: return !resumeOrFork() || !!s.pickedMeasurement;
      case 24: return s.wizardUseLoopback === true || s.wizardUseLoopback === false;
      case 25: return s.loopbackInputChannel >= 0 && s.loopbackOutputChannel >= 0;
      case 26: return s.leftTimingRefMeasured;
      case 27: return s.leftRightPair.left >= 0 && s.leftRightPair.right >= 0 && s.leftRightPair.left !== s.leftRightPair.right;
      case 30: return !s.startOffsetBlocking;
      case 18: return !s.reparkOwed;
      default: return true;
    }
  }

  /** Redraws the step indicator and the footer; screens call it when their state changes. */
  function render() {
    const step = stepText();
    show("step-indicator", step !== null);
    if (step) {
      setText("step-text", step.text);
      byId("step-bar-fill").style.width = (step.fraction * 100).toFixed(2) + "%";
    }
    const footer = !NO_FOOTER_SCREENS.includes(currentPage);
    show("flow-footer", footer);
    // A screen without Back and Next needs no room kept clear for them at its end.
    byId("pages").classList.toggle("footerless", !footer);
    const next = byId("flow-next");
    next.hidden = !nextShown();
    next.textContent = nextLabel();
    next.disabled = nextBusy || !nextEnabled();
  }

  /* ----- The desktop host's hold ----- */

  function showHoldOverlay() {
    clearTimeout(holdOverlayTimer);
    holdOverlayTimer = null;
    show("hold-overlay", true);
    show("hold-cancel", flowState.holdState === "busy");
  }

  function hideHoldOverlay() {
    clearTimeout(holdOverlayTimer);
    holdOverlayTimer = null;
    show("hold-overlay", false);
  }

  /** False when the screen must wait for the hold; the navigation is then remembered. */
  function holdLetsThrough(screen) {
    const hold = flowState.holdState;
    if (hold === "pending" || hold === "busy") {
      waitingNavigation = screen;
      showHoldOverlay();
      return false;
    }
    if (hold === "failed" || hold === "cancelled") {
      waitingNavigation = screen;
      flowState.holdState = "pending";
      callNative("retryVasqHold");
      clearTimeout(holdOverlayTimer);
      holdOverlayTimer = setTimeout(() => {
        holdOverlayTimer = null;
        if (flowState.holdState === "pending") showHoldOverlay();
      }, HOLD_OVERLAY_DELAY_MS);
      return false;
    }
    return true;
  }

  /** The text with its last "support" as a link to the support address. */
  function textWithSupportLink(text) {
    const paragraph = document.createElement("p");
    const at = text.lastIndexOf("support");
    if (at < 0) {
      paragraph.textContent = text;
      return paragraph;
    }
    const link = document.createElement("a");
    link.href = "#";
    link.textContent = "support";
    link.addEventListener("click", (event) => {
      event.preventDefault();
      callNative("openUrl", "mailto:" + pageAddresses.supportEmail);
    });
    paragraph.append(text.slice(0, at), link, text.slice(at + "support".length));
    return paragraph;
  }

  function holdStateChanged(payload) {
    const record = payload || {};
    const state = typeof record.state === "string" ? record.state : "none";
    flowState.holdState = state;
    if (state === "pending" || state === "busy") {
      if (waitingNavigation !== null && (state === "busy" || !byId("hold-overlay").hidden)) showHoldOverlay();
      return;
    }
    hideHoldOverlay();
    const waiting = waitingNavigation;
    waitingNavigation = null;
    if (state === "complete" && waiting !== null) navigateTo(waiting);
    else if (state === "failed") pageDialog.tell("Audio device", textWithSupportLink(String(record.message || "The audio device could not be taken over.")));
  }

  /* ----- Navigation ----- */

  function navigateTo(screen) {
    if (!Number.isInteger(screen) || screen < 0 || screen > 30 || !byId("page-" + screen)) return;
    if (HOLD_SCREENS.includes(screen) && !holdLetsThrough(screen)) return;
    const previous = currentPage;
    leave(previous);
    setText("device-open-status", "");
    if (DEVICE_CHOICE_SCREENS.includes(previous) && !DEVICE_CHOICE_SCREENS.includes(screen)) flowState.reselectionRateHz = 0;
    for (const section of document.querySelectorAll("section.page")) section.hidden = section.id !== "page-" + screen;
    currentPage = screen;
    shownAt = performance.now();
    nextBusy = false;
    render();
    callNative("pageChanged", screen);
    window.scrollTo(0, 0);
    enter(screen);
  }

  function goToNextInList() {
    const list = pages();
    const at = list.indexOf(currentPage);
    if (at >= 0 && at < list.length - 1) navigateTo(list[at + 1]);
  }

  const ratesMatch = (a, b) => a > 0 && b > 0 && Math.abs(a - b) <= RATE_MATCH_HZ;
  const kHz = (hz) => String(Math.round(hz / 10) / 100) + " kHz";

  /** Screen 4's checks; true when the flow may move on. */
  async function sampleRateGate() {
    const s = flowState;
    const rate = s.rateCheck;
    const open = s.deviceTopology === "split" ? s.inputDeviceOpen && s.outputDeviceOpen : s.deviceOpen;
    if (!open) {
      callNative("userRateCheck");
      return false;
    }
    if (rate.deviceReleased) {
      setText("rate-check-status", "Check the sample rate first");
      return false;
    }
    if (rate.clockGateBlocks) {
      callNative("userRateCheck");
      return false;
    }
    if (s.deviceTopology === "split" && !ratesMatch(rate.inputRateHz, rate.outputRateHz)) {
      await pageDialog.tell("Sample rates do not match", "Your input device runs at " + kHz(rate.inputRateHz) +
        " and your output device at " + kHz(rate.outputRateHz) + ". Set both to the same rate, then try again.");
      return false;
    }
    const expected = rate.sessionRateHz > 0 ? rate.sessionRateHz : s.resume ? s.resume.expectedSampleRate || 0 : 0;
    if (expected > 0 && !ratesMatch(expected, rate.deviceRateHz)) {
      await pageDialog.tell("Sample rate mismatch", "This measurement was recorded at " + kHz(expected) +
        ", but your audio device runs at " + kHz(rate.deviceRateHz) + ". Set it to " + kHz(expected) + ", then try again.");
      return false;
    }
    if (resumeOrFork() && s.resume) {
      const differences = [];
      const counts = s.deviceChannelCounts;
      if (s.resume.expectedInputCount >= 0 && counts.inputs !== s.resume.expectedInputCount)
        differences.push("input channels (original had " + s.resume.expectedInputCount + ", current device has " + counts.inputs + ")");
      if (s.resume.expectedOutputCount >= 0 && counts.outputs !== s.resume.expectedOutputCount)
        differences.push("output channels (original had " + s.resume.expectedOutputCount + ", current device has " + counts.outputs + ")");
      if (s.resume.lastMicInputChannel >= 0 && counts.inputs >= 0 && s.resume.lastMicInputChannel >= counts.inputs)
        differences.push("the microphone input " + (s.resume.lastMicInputChannel + 1) + " is not on this device");
      if (differences.length > 0) {
        await pageDialog.tell("Device does not match", ["This device differs from the one the measurement was recorded on:", ...differences]);
        return false;
      }
    }
    s.intendedSessionRateHz = rate.deviceRateHz;
    callNative("relatchChannelCounts");
    return true;
  }

  async function safetyNotice() {
    if (flowState.safetyNoticeAccepted) return true;
    const answer = await pageDialog.ask("Speaker Safety Notice", [
      "The measurement plays loud test sweeps through your speakers.",
      "Start with your monitoring volume low and raise it only as far as the level check asks.",
    ], [{ label: "Go Back", value: false }, { label: "Continue", value: true, primary: true }]);
    flowState.safetyNoticeAccepted = answer === true;
    return flowState.safetyNoticeAccepted;
  }

  const goBackOrContinue = (title, text) =>
    pageDialog.ask(title, text, [{ label: "Go Back", value: false }, { label: "Continue", value: true, primary: true }]).then((a) => a === true);

  function groupMembers(group) {
    return [group.main, group.main2, ...(Array.isArray(group.support) ? group.support : [])].filter((i) => Number.isInteger(i) && i >= 0);
  }

  /** Screen 8's validation; true when the groups may be used. */
  async function groupsGate() {
    const groups = flowState.groups;
    if (groups.length === 0) return false;
    const speakerType = (i) => (flowState.speakers[i] || {}).type;
    // A main is a speaker that is there and on: a select shows "None" for any other number.
    const present = (i) => Number.isInteger(i) && i >= 0 && mainSpeakerIsEnabled(i);
    const invalid = groups.map((g, i) => {
      if (g.isLfe) return present(g.lfeTimingRef) && speakerType(g.lfeTimingRef) !== "Subwoofer" ? -1 : i;
      const mainsPresent = g.phantom ? present(g.main) && present(g.main2) : present(g.main);
      return mainsPresent ? -1 : i;
    }).filter((i) => i >= 0);
    flowState.invalidGroups = invalid;
    if (invalid.length > 0) {
      runHook(8, "highlight", invalid);
      return false;
    }
    const lfeGroups = groups.filter((g) => g.isLfe);
    if (lfeGroups.some((g) => !groupMembers(g).some(mainSpeakerIsEnabled))) {
      await pageDialog.tell("LFE group has no speakers", "Add at least one enabled speaker to the LFE group.");
      return false;
    }
    if (lfeGroups.length === groups.length) {
      await pageDialog.tell("Add a speaker group", "An LFE group needs at least one speaker group beside it.");
      return false;
    }
    if (lfeGroups.some((g) => !groupMembers(g).some((i) => speakerType(i) === "Subwoofer")))
      return goBackOrContinue("LFE Group Notice", "An LFE group has no subwoofer. Its low frequencies will be handled by the speakers in it.");
    return true;
  }

  /** Screen 10: enough positions, or the run saved without a calibration. */
  async function positionsGate() {
    const s = flowState;
    if (s.primaryPositions + s.secondaryPositions === 0) {
      if (s.nearfieldCaptures === 0) return false;
      s.deferCalibrationIntent = true;
      return true;
    }
    const required = flowPages.requiredPositions(enabledSpeakers().length);
    const counted = flowPages.positionsCounted(s.primaryPositions, s.secondaryPositions);
    if (counted < required) {
      const go = await goBackOrContinue("Saving Progress", [
        counted + " / " + required + " positions measured.",
        "A calibration needs " + required + ". Continue to save your measurements now and add the rest later.",
      ]);
      if (go) s.deferCalibrationIntent = true;
      return go;
    }
    s.deferCalibrationIntent = false;
    return true;
  }

  async function nearfieldGate() {
    const s = flowState;
    if (s.reparkOwed) return false;
    if (s.nearfieldCaptures === 0)
      return goBackOrContinue("Skip nearfield measurements?", "Without nearfield measurements the room layout is estimated from the listening positions alone.");
    if (!s.nearfieldSetComplete && s.nearfieldNeedsTimingRef) {
      const skip = await goBackOrContinue("Skip the remaining speakers?", "The speakers not measured yet are left out of the nearfield set.");
      // A re-park may have become owed while the question was open.
      return skip && !s.reparkOwed;
    }
    return true;
  }

  function sendDevOverrides() {
    callNative("setDevOverrides", ...flowState.devOverrides.map(Boolean));
  }

  function startUpload() {
    const s = flowState;
    sendDevOverrides();
    const gain = s.resume && s.resume.micGainDb !== undefined && s.resume.micGainDb !== null ? s.resume.micGainDb : s.micGainDb;
    callNative("startUpload", s.measurementName.trim(), s.calibrationName.trim(), s.deferCalibrationIntent,
      gain === undefined ? null : gain, s.micName);
  }

  /** The gate of the screen shown: true to move on to the next screen of the list. */
  async function gate(event) {
    const s = flowState;
    switch (currentPage) {
      case 11:
        if (performance.now() - shownAt < UPLOAD_PRESS_GUARD_MS || (event && event.detail > 1)) return false;
        if (offlineCapture.armed()) {
          await offlineCapture.save();
          return false;
        }
        processingScreen.startRun();
        processingScreen.initProcessingPipeline(false, s.deferCalibrationIntent);
        startUpload();
        return true;
      case 5:
        if (s.speakerRemovalsPending) {
          // The navigation goes on only when every removal went through.
          const committed = await runHook(5, "commitRemovals");
          if (committed === false || s.speakerRemovalsPending) return false;
          return gate(event);
        }
        if (hooks[5] && hooks[5].typeCheck && !(await runHook(5, "typeCheck"))) return false;
        return safetyNotice();
      case 3:
      case 23:
        return recoveryChecks.afterDevice();
      case 4: return sampleRateGate();
      case 6: return resumeOrFork() ? safetyNotice() : true;
      case 7:
        return s.sensitivityResult !== "tooLow" ||
          goBackOrContinue("Microphone level", "The microphone's level is low. Raise the preamp gain for better results, or continue as it is.");
      case 8: return groupsGate();
      case 9:
      case 19:
        if (s.guideSlidesViewed[currentPage]) return true;
        await pageDialog.tell("Review All Slides", "Look through every slide of the guide before you go on.");
        return false;
      case 10: return positionsGate();
      case 30: return !s.startOffsetBlocking;
      case 18: return nearfieldGate();
      case 15:
        if (s.currentFlowType !== "create") return true;
        callNative("setCalibrationName", s.calibrationName.trim());
        sendDevOverrides();
        processingScreen.startStoredCalibration(s.pickedMeasurement ? s.pickedMeasurement.measurement_id : "");
        processingScreen.initProcessingPipeline(true, false);
        callNative("createCalibration", s.pickedMeasurement ? s.pickedMeasurement.measurement_id : "");
        navigateTo(12);
        return false;
      case 14:
        if (!resumeOrFork()) return true;
        if (!s.pickedMeasurement) return false;
        await resumeStart.start();
        return false;
      default: return true;
    }
  }

  async function next(event) {
    const list = pages();
    const at = list.indexOf(currentPage);
    if (nextBusy || at < 0 || at === list.length - 1 || !nextShown() || !nextEnabled()) return;
    const screen = currentPage;
    nextBusy = true;
    let go = false;
    try {
      go = await gate(event);
    } finally {
      if (currentPage === screen) nextBusy = false;
    }
    if (!go || currentPage !== screen) {
      render();
      return;
    }
    const following = pages()[pages().indexOf(screen) + 1];
    if (following === 8 && flowState.resume && flowState.resume.calibrationsNeeded) {
      // The groups screen opens on the resumed measurement's calibrations: wait for the list.
      nextBusy = true;
      render();
      await fetchResumeCalibrations();
      if (currentPage !== screen) return;
      nextBusy = false;
    }
    goToNextInList();
  }

  /** Asks for the resumed measurement's calibrations; resolves once their list arrived. */
  function fetchResumeCalibrations() {
    const generation = ++flowState.resumeCalibrationRequest;
    return new Promise((resolve) => {
      resumeCalibrationsWaiter = { generation, resolve };
      callNative("fetchResumeCalibrations", generation, flowState.pickedMeasurement ? flowState.pickedMeasurement.measurement_id : "");
    });
  }

  /** "onResumeCalibrations" {generation, calibrations}: answers to older requests are dropped. */
  function resumeCalibrationsLoaded(payload) {
    const record = payload || {};
    const waiter = resumeCalibrationsWaiter;
    if (!waiter || Number(record.generation) !== waiter.generation) return;
    resumeCalibrationsWaiter = null;
    flowState.resumeCalibrations = Array.isArray(record.calibrations) ? record.calibrations : [];
    if (flowState.resume) flowState.resume.calibrationsNeeded = false;
    waiter.resolve();
  }

  /** "onSpeakerConfig": the flows' speakers, one per output channel at its index. */
  function speakerConfig(list) {
    const speakers = [];
    for (const entry of Array.isArray(list) ? list : []) {
      const index = Number(entry && entry.index);
      if (!Number.isInteger(index) || index < 0) continue;
      speakers[index] = { index, name: String(entry.name || ""), type: String(entry.type || "Speaker"), enabled: !!entry.enabled };
    }
    flowState.speakers = speakers;
    render();
  }

  async function back() {
    const s = flowState;
    if (s.forkInProgress) {
      serviceSockets.cancelFork();
      return;
    }
    if (currentPage === 5 && s.speakerRemovalsPending) {
      const committed = await runHook(5, "commitRemovals");
      if (committed === false || s.speakerRemovalsPending) return;
    }
    if (currentPage === 29) return;
    if (currentPage === 12) {
      if (s.finishInterruptedUpload) {
        callNative("cancelProcessing");
        navigateTo(2);
        return;
      }
      // The processing screen shows the cancelled job; the user leaves from there.
      if (processingScreen.backPressed()) return;
      if (processingScreen.backLeadsHome()) {
        resetTransientState();
        navigateTo(2);
        return;
      }
    }
    const target = flowPages.backTarget(s, currentPage, pages());
    if (target !== null) navigateTo(target);
  }

  /* ----- Enter and leave ----- */

  function timingReferenceChoosesItself() {
    return !flowState.loopbackChannelsAvailable && !flowState.sessionHasCaptures;
  }

  function defaultMeasurementName(now) {
    const month = now.toLocaleString("en-GB", { month: "short" });
    const time = String(now.getHours()).padStart(2, "0") + ":" + String(now.getMinutes()).padStart(2, "0");
    return "My Studio \u2014 " + now.getDate() + " " + month + " " + now.getFullYear() + " " + time;
  }

  function setField(id, value) {
    const input = byId(id);
    if (input) input.value = value;
  }

  function enter(screen) {
    const s = flowState;
    switch (screen) {
      case 1:
        callNative("login");
        break;
      case 2:
        show("welcome-loading", true);
        checkService();
        if (s.resumeSetUp) {
          callNative("releaseResumeForkNavOnly");
          s.resumeSetUp = false;
        }
        serviceSockets.leaveArrivals();
        resetFlow();
        break;
      case 3: callNative("refreshDevices"); break;
      case 5: callNative("setHeadroom", s.headroomDb); break;
      case 6:
      case 7:
        if (screen === 7 && s.sensitivityResult !== "good" && s.sensitivityResult !== "tooLow") s.sensitivityResult = null;
        if (s.micPermission === "authorized" || s.micPermission === "not_applicable") callNative("startLevelMonitor");
        break;
      case 8:
        if (s.currentFlowType === "create") callNative("checkQuota");
        break;
      case 9:
      case 19:
        runHook(screen, "firstSlide");
        break;
      case 10:
        if (!s.arrivalsAsked) {
          s.arrivalsAsked = true;
          callNative("retryArrivalsHydrate");
        }
        if (s.resumeImportedPositionsNeeded) {
          s.resumeImportedPositionsNeeded = false;
          callNative("rebuildResumeImportedPositions");
        }
        break;
      case 12:
        setText("processing-status", "");
        byId("processing-bar-fill").style.width = "0";
        show("processing-recipe-copy", false);
        break;
      case 29: serviceSockets.leaveArrivals(); break;
      case 11: {
        // A new measurement is named after the time its last position was recorded.
        const name = s.resume && s.resume.name ? s.resume.name : defaultMeasurementName(new Date(s.lastPositionRecordedAt || Date.now()));
        if (!s.measurementName) s.measurementName = name;
        if (!s.calibrationName) s.calibrationName = s.measurementName;
        setField("upload-measurement-name", s.measurementName);
        setField("upload-calibration-name", s.calibrationName);
        callNative("checkQuota");
        break;
      }
      case 13:
        s.micLevelGatePassed = false;
        callNative("checkQuota");
        break;
      case 14:
        setText("page-14-heading", s.measureActionMode === "fork" ? "Fork a Measurement"
          : resumeOrFork() ? "Resume or Modify a Measurement" : "Previous Measurements");
        break;
      case 15:
        if (!s.calibrationName) s.calibrationName = defaultMeasurementName(new Date());
        setField("calibration-name", s.calibrationName);
        break;
      case 16:
        if (s.resumeSetUp) {
          callNative("releaseResumeForkNavOnly");
          s.resumeSetUp = false;
        }
        break;
      case 22: callNative("refreshSplitDevices"); break;
      case 23:
        if (s.splitDeviceListsEmpty) callNative("refreshSplitDevices");
        break;
      case 24:
        if (timingReferenceChoosesItself()) {
          s.wizardUseLoopback = false;
          callNative("setUseLoopback", false);
          navigateTo(19);
          return;
        }
        break;
      case 25:
        callNative("stopLoopbackTest");
        callNative("setLoopbackLevelDbfs", s.loopbackLevelDbfs);
        break;
      default: break;
    }
    runHook(screen, "enter");
  }

  function leave(screen) {
    switch (screen) {
      case 2: show("welcome-loading", false); break;
      case 5: callNative("stopIdentify"); break;
      case 6:
      case 13:
        callNative("stopLevelMonitor");
        break;
      case 7:
        callNative("stopTestTone");
        callNative("stopLevelMonitor");
        break;
      case 10:
        callNative("stopLevelMonitor");
        callNative("abortSweep");
        callNative("stopPlayback");
        break;
      case 12: serviceSockets.closeJob(); break;
      case 25: callNative("stopLoopbackTest"); break;
      case 30: callNative("abortSweep"); break;
      default: break;
    }
    runHook(screen, "leave");
  }

  /* ----- The welcome screen ----- */

  /** Forgets the flow's choices; the audio set-up and the session are the screens' own. */
  function resetFlow() {
    flowState.currentFlowType = "";
    flowState.measureActionMode = null;
    flowState.measureFlowVariant = null;
    flowState.deferCalibrationIntent = false;
    flowState.finishInterruptedUpload = false;
    flowState.pickedMeasurement = null;
    flowState.resume = null;
    flowState.forkInProgress = false;
  }

  /** Resets what one run collected, keeping what outlives runs (the hold, the clone ids). */
  function resetTransientState() {
    // Offline capture lasts for the rest of the run.
    const keep = { holdState: flowState.holdState, lastCloneIds: flowState.lastCloneIds, micPermission: flowState.micPermission,
      offlineCapture: flowState.offlineCapture };
    Object.assign(flowState, freshFlowState(), keep);
    // Nor the positions or nearfield rows of the measurement shown before (a resumed one's
    // imported rows, or those measured in it).
    measurementScreen.onAllCleared();
    nearfieldScreen.onAllCleared();
  }

  /* ----- The service, as the welcome screen tells of it ----- */

  const SERVICE_RECHECK_MS = 5000;
  let serviceCheck = 0;
  let serviceLost = false;

  /** Asks whether the service answers; while it does not, the welcome screen says so and
      asks again; once it answers again, the measurements are listed anew. */
  async function checkService() {
    const round = ++serviceCheck;
    const result = await callNative("probeBackend");
    if (round !== serviceCheck || currentPage !== 2) return;
    const reachable = ((result && result.verdict) || "no_network") === "reachable";
    setText("welcome-offline-notice", reachable ? "" : "The service cannot be reached right now. The wizard keeps " +
      "checking; meanwhile you can measure offline.");
    show("welcome-offline-notice", !reachable);
    if (!reachable) {
      show("welcome-loading", false);
      setTimeout(() => { if (round === serviceCheck && currentPage === 2) checkService(); }, SERVICE_RECHECK_MS);
    } else if (serviceLost) {
      callNative("fetchMeasurements");
    }
    serviceLost = !reachable;
  }

  /* ----- The service lost on a screen that needs it ----- */

  /** Shows the notice of a screen that needs the service (the elements prefix +
      "-service-lost", "-service-lost-text" and "-service-retry") with its text, or hides it
      when the text is empty. */
  function serviceLostNotice(prefix, text) {
    setText(prefix + "-service-lost-text", text || "");
    show(prefix + "-service-lost", !!text);
    byId(prefix + "-service-retry").disabled = false;
  }

  /** Resolves true when the service answers the reachability check. */
  async function serviceAnswers() {
    const result = await callNative("probeBackend");
    return ((result && result.verdict) || "no_network") === "reachable";
  }

  /** Calls checkQuota (with the argument given) and resolves with the answer. */
  function askQuota(...args) {
    if (quotaWaiter) quotaWaiter(undefined);
    return new Promise((resolve) => {
      quotaWaiter = resolve;
      callNative("checkQuota", ...args);
    });
  }

  /** The quota of an action the user started: undefined when another action took its
      place, null when the check failed, which the user is told (nothing is started). */
  async function askQuotaFor(...args) {
    const quota = await askQuota(...args);
    if (quota === null) {
      await pageDialog.tell("Storage check failed", "Your cloud storage could not be checked, so nothing was started. " +
        "Check your connection and try again, or measure offline and save a bundle.");
      if (currentPage === 2) checkService();
    }
    return quota;
  }

  function quotaLoaded(quota) {
    libraryScreens.quotaLoaded(quota);
    const waiter = quotaWaiter;
    quotaWaiter = null;
    if (waiter) {
      waiter(quota);
      return;
    }
    // The checks on entering the checklist and the upload screen: a full storage is said at once.
    if (currentPage === 13 && flowState.currentFlowType === "measure" && !flowPages.slotFree(quota, "measurements")) {
      storageFull("measurements").then(() => { if (currentPage === 13) navigateTo(14); });
    } else if (currentPage === 11) {
      const kind = flowState.deferCalibrationIntent ? "measurements" : "calibrations";
      // The recordings stay on this computer: the user frees a slot and saves from here.
      if (!flowPages.slotFree(quota, kind)) pageDialog.tell(STORAGE_FULL[kind][0], "Your cloud storage for " + kind +
        " is full, or your plan no longer includes enough space. Your recordings are kept on this computer: delete one or more " +
        kind + " from your account, then press " + nextLabel() + " again.");
    }
  }

  function enterMeasurementFlow() {
    callNative("enterMeasurementFlow");
    if (flowState.holdState !== "busy") flowState.holdState = "pending";
  }

  const STORAGE_FULL = {
    measurements: ["Measurement Storage Full", "Your cloud storage for measurements is full, or your plan no longer includes enough space. " +
      "Delete one or more measurements on the next screen, then try again."],
    calibrations: ["Calibration Storage Full", "Your cloud storage for calibrations is full, or your plan no longer includes enough space. " +
      "Delete one or more calibrations on the next screen, then try again."],
  };

  async function storageFull(kind) {
    await pageDialog.tell(...STORAGE_FULL[kind]);
  }

  async function measureNew() {
    resetTransientState();
    callNative("resetSpeakerGroupsForNewMeasureFlow");
    callNative("startFreshMeasurementSession");
    enterMeasurementFlow();
    flowState.currentFlowType = "measure";
    flowState.measureActionMode = "new";
    const quota = await askQuotaFor();
    if (quota === undefined || quota === null) return;
    if (flowPages.slotFree(quota, "measurements")) {
      navigateTo(13);
    } else {
      await storageFull("measurements");
      navigateTo(14);
    }
  }

  /** A new measurement in offline capture: no quota to ask, nothing uploaded. */
  function startMeasureOffline() {
    resetTransientState();
    flowState.offlineCapture = true;
    callNative("resetSpeakerGroupsForNewMeasureFlow");
    callNative("startFreshMeasurementSession");
    enterMeasurementFlow();
    flowState.currentFlowType = "measure";
    flowState.measureActionMode = "new";
    navigateTo(13);
  }

  async function createNew() {
    flowState.currentFlowType = "create";
    flowState.measureActionMode = null;
    const quota = await askQuotaFor();
    if (quota === undefined || quota === null) return;
    if (flowPages.slotFree(quota, "calibrations")) {
      navigateTo(14);
    } else {
      await storageFull("calibrations");
      navigateTo(17);
    }
  }

  async function resumeFork() {
    enterMeasurementFlow();
    flowState.currentFlowType = "measure";
    flowState.measureFlowVariant = "resumeFork";
    navigateTo(16);
    const quota = await askQuota({ flowStart: true });
    if (quota === undefined || flowPages.slotFree(quota, "measurements")) return;
    await storageFull("measurements");
    navigateTo(14);
  }

  async function finishInterrupted() {
    const answer = await pageDialog.ask("Finish saving your last measurement",
      "Your last measurement was not uploaded completely. Finish the upload now?",
      [{ label: "Finish upload", value: "finish", primary: true }, { label: "Not now", value: "later" }, { label: "Discard recordings", value: "discard" }]);
    if (answer === "finish") {
      const quota = await askQuotaFor();
      if (quota === undefined || quota === null) return;
      if (!flowPages.slotFree(quota, "measurements")) {
        await storageFull("measurements");
        return;
      }
      flowState.finishInterruptedUpload = true;
      processingScreen.startInterruptedUpload();
      processingScreen.initProcessingPipeline(false, true);
      navigateTo(12);
      callNative("resumeInterruptedUpload");
    } else if (answer === "discard") {
      const sure = await pageDialog.ask("Discard this unfinished measurement?", "Its recordings are deleted from this computer.",
        [{ label: "Keep", value: false }, { label: "Discard", value: true, primary: true }]);
      if (sure === true) callNative("discardInterruptedUpload");
    }
  }

  function formatBytes(bytes) {
    const value = Number(bytes) || 0;
    if (value >= 1e9) return (value / 1e9).toFixed(1) + " GB";
    if (value >= 1e6) return (value / 1e6).toFixed(1) + " MB";
    return Math.round(value / 1e3) + " kB";
  }

  async function uploadBundle() {
    const bundle = (await callNative("chooseMeasurementBundle")) || {};
    if (!bundle.ok) {
      if (!bundle.cancelled && bundle.error) await pageDialog.tell("Measurement bundle", String(bundle.error));
      return;
    }
    const name = String(bundle.measurementName || bundle.name || "");
    const sure = await pageDialog.ask("Upload this measurement bundle?", [
      name, libraryScreens.formatDate(bundle.createdAtIso), bundle.files + " files, " + formatBytes(bundle.bytes),
    ], [{ label: "Cancel", value: false }, { label: "Upload", value: true, primary: true }]);
    if (sure !== true) return;
    resetFlow();
    navigateTo(12);
    processingScreen.startBundleIngest(bundle.path, name, bundle.calibrationName || name);
  }

  let offeredUploadId = "";        // the measurement whose cut-short upload is offered to finish

  /** "onInterruptedUploadFound" (the offer) and "onInterruptedUploadCleared" (none). */
  function showInterruptedUploadOffer(offer) {
    const record = offer && typeof offer === "object" ? offer : null;
    offeredUploadId = record && typeof record.measurementId === "string" ? record.measurementId : "";
    show("welcome-finish-upload", !!offer);
    libraryScreens.uploadOfferChanged();
  }

  /* ----- Wiring ----- */

  function install() {
    byId("flow-next").addEventListener("click", (event) => next(event));
    byId("flow-back").addEventListener("click", () => back());
    byId("hold-cancel").addEventListener("click", () => callNative("cancelVasqHold"));
    byId("welcome-measure").addEventListener("click", () => measureNew());
    byId("welcome-create").addEventListener("click", () => createNew());
    byId("welcome-resume").addEventListener("click", () => resumeFork());
    byId("welcome-finish-upload").addEventListener("click", () => finishInterrupted());
    byId("welcome-bundle").addEventListener("click", () => uploadBundle());
    const bindText = (id, field) => byId(id).addEventListener("input", (event) => { flowState[field] = event.target.value; });
    bindText("upload-measurement-name", "measurementName");
    bindText("upload-calibration-name", "calibrationName");
    bindText("calibration-name", "calibrationName");
    window.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.isComposing || event.keyCode === 229 || event.metaKey || event.ctrlKey || event.altKey) return;
      const nextButton = byId("flow-next");
      if (byId("flow-footer").hidden || nextButton.hidden || nextButton.disabled || pageDialog.isOpen()) return;
      if (event.target instanceof HTMLButtonElement) return;
      event.preventDefault();
      next(event);
    });
  }

  return {
    register, render, navigateTo, next, back, holdStateChanged, quotaLoaded, showInterruptedUploadOffer, install,
    offeredUploadId: () => offeredUploadId, finishInterrupted, serviceLostNotice, serviceAnswers,
    pages, nextEnabled, startUpload, resetTransientState, resumeCalibrationsLoaded, speakerConfig, goOn: goToNextInList, startMeasureOffline, resumeFork,
  };
})();
