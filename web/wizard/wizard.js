/* ===== Helpers ===== */

const byId = (id) => document.getElementById(id);

/** Texts from the program, the service or the user always go in as text, never as markup. */
function setText(id, text) {
  const element = byId(id);
  if (element) element.textContent = text === undefined || text === null ? "" : String(text);
}

/** A text ending in a file path: a long path breaks only after its separators, never
    inside a name. */
function setPathText(id, lead, path) {
  const element = byId(id);
  if (!element) return;
  const span = document.createElement("span");
  span.className = "path";
  for (const part of String(path === undefined || path === null ? "" : path).split(/(?<=\/)/)) {
    span.append(part);
    if (part.endsWith("/")) span.append(document.createElement("wbr"));
  }
  element.replaceChildren(String(lead), span);
}

function show(id, visible) {
  const element = byId(id);
  if (element) element.hidden = !visible;
}

/* ===== Native functions ===== */

// Calls waiting for their completion, by call number.
const pendingCalls = new Map();
let nextCallNumber = 0;

function juceBackend() {
  return window.__JUCE__ && window.__JUCE__.backend;
}

function installCompletionListener() {
  const backend = juceBackend();
  if (!backend) {
    console.error("JUCE bridge init failed: window.__JUCE__.backend is " + typeof backend);
    return;
  }
  backend.addEventListener("__juce__complete", ({ promiseId, result }) => {
    const resolve = pendingCalls.get(promiseId);
    if (!resolve) return;
    pendingCalls.delete(promiseId);
    resolve(result);
  });
}

/** Calls the program's function name with the arguments; a promise of its result. */
function callNative(name, ...args) {
  const backend = juceBackend();
  if (!backend) {
    console.warn("callNative('" + name + "'): backend unavailable");
    return Promise.resolve(undefined);
  }
  const resultId = nextCallNumber++;
  return new Promise((resolve) => {
    pendingCalls.set(resultId, resolve);
    backend.emitEvent("__juce__invoke", { name, params: args, resultId });
  });
}

function wizardWebLog(text) {
  const line = text === undefined || text === null ? "" : String(text);
  if (juceBackend()) callNative("webDebugLog", line);
  else console.debug("[wizard-web]", line);
}

/* ===== User activity ===== */

const WHEEL_ACTIVITY_INTERVAL_MS = 300;
let lastWheelActivity = -Infinity;

function installActivityReports() {
  const report = () => callNative("userActivity");
  for (const type of ["pointerdown", "keydown", "touchstart"]) window.addEventListener(type, report, true);
  window.addEventListener("wheel", () => {
    const now = Date.now();
    if (now - lastWheelActivity < WHEEL_ACTIVITY_INTERVAL_MS) return;
    lastWheelActivity = now;
    report();
  }, { capture: true, passive: true });
}

/* ===== Zoom ===== */

const ZOOM_STEPS = [0.5, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];
const NARROW_WIDTH_PX = 760;
let zoomFactor = 1;
let zoomChangedByUser = false;

/** The nearest step to the value clamped to 0.5..2; null for a value that is not a number. */
function zoomStepFor(value) {
  const number = Number(value);
  if (typeof value === "boolean" || value === null || value === "" || !Number.isFinite(number)) return null;
  const clamped = Math.min(2, Math.max(0.5, number));
  return ZOOM_STEPS.reduce((best, step) => (Math.abs(step - clamped) < Math.abs(best - clamped) ? step : best));
}

function applyZoom(factor) {
  zoomFactor = factor;
  document.documentElement.style.zoom = factor === 1 ? "" : String(factor);
  const width = window.innerWidth / factor;
  const height = window.innerHeight / factor;
  document.documentElement.style.setProperty("--vw", width / 100 + "px");
  document.documentElement.style.setProperty("--vh", height / 100 + "px");
  document.body.classList.toggle("narrow", width <= NARROW_WIDTH_PX);
}

function zoomByUser(factor) {
  zoomChangedByUser = true;
  if (Math.abs(factor - zoomFactor) <= 0.000001) return;
  applyZoom(factor);
  callNative("setZoom", factor);
}

function nextZoomStep(direction) {
  const steps = direction > 0 ? ZOOM_STEPS : [...ZOOM_STEPS].reverse();
  const next = steps.find((step) => (direction > 0 ? step - zoomFactor : zoomFactor - step) > 0.000001);
  return next === undefined ? zoomFactor : next;
}

function installZoomKeys() {
  window.addEventListener("keydown", (event) => {
    if (!(event.metaKey || event.ctrlKey) || event.altKey || event.repeat) return;
    let factor = null;
    if (event.key === "=" || event.key === "+" || event.code === "NumpadAdd") factor = nextZoomStep(1);
    else if (event.key === "-" || event.code === "NumpadSubtract") factor = nextZoomStep(-1);
    else if (event.key === "0" || event.code === "Numpad0") factor = 1;
    if (factor === null) return;
    event.preventDefault();
    zoomByUser(factor);
  });
  window.addEventListener("resize", () => applyZoom(zoomFactor));
}

/* ===== Pages ===== */

const LANDING_PAGE = 0;
const SIGN_IN_PAGE = 1;
const WELCOME_PAGE = 2;
const MEASUREMENT_PAGE = 10;
const NEARFIELD_PAGE = 18;
const OFFLINE_PAGE = 29;
let currentPage = LANDING_PAGE;

function showPage(number) {
  pageFlows.navigateTo(number);
}

/* ===== Start-up and routing ===== */

const PROBE_WAIT_MS = 8000;
const CHECK_AUTH_DELAY_MS = 100;
const SIGN_IN_WAIT_MS = 20000;

const startUp = {
  probeVerdict: null,        // "reachable", "no_network", ...
  probeConfirmed: false,     // false when the wait ran out
  signInVerdict: null,       // "success" or "none"
  signInRound: 0,
  username: "",
  hasMeasurements: undefined,
  routed: false,
};

const OFFLINE_TEXTS = {
  no_network: "No network connection. Check your connection; the wizard needs the service to measure and calibrate.",
};

function offlineText(verdict) {
  return OFFLINE_TEXTS[verdict] || "The service cannot be reached right now (" + verdict + "). Try again in a few minutes.";
}

function recordProbeVerdict(verdict, confirmed) {
  if (startUp.probeVerdict !== null) return;
  startUp.probeVerdict = verdict;
  startUp.probeConfirmed = confirmed;
  if (verdict === "reachable") serviceNotices.serviceReachable();
  routeFromLanding();
}

function recordSignInVerdict(verdict) {
  if (startUp.signInVerdict !== null) return;
  startUp.signInVerdict = verdict;
  routeFromLanding();
}

function startUpSignInAnswer(result) {
  const answer = result || {};
  if (answer.round !== undefined && String(answer.round) !== String(startUp.signInRound)) return;
  if (answer.status === "success") {
    if (startUp.signInVerdict === null) {
      startUp.username = answer.username || "";
      startUp.hasMeasurements = answer.has_measurements;
      setText("welcome-user", startUp.username);
    }
    recordSignInVerdict("success");
  } else {
    recordSignInVerdict("none");
  }
}

function routeFromLanding() {
  if (startUp.routed || currentPage !== LANDING_PAGE || startUp.probeVerdict === null) return;
  if (startUp.probeVerdict !== "reachable") {
    startUp.routed = true;
    setText("offline-text", offlineText(startUp.probeVerdict));
    showPage(OFFLINE_PAGE);
    return;
  }
  if (startUp.signInVerdict === null) return;
  startUp.routed = true;
  showPage(startUp.signInVerdict === "success" ? WELCOME_PAGE : SIGN_IN_PAGE);
}

function startUpCalls() {
  callNative("getZoom").then((stored) => {
    const factor = zoomStepFor(stored);
    if (factor !== null && !zoomChangedByUser) applyZoom(factor);
  });
  callNative("getAppVersion").then((version) => setText("app-version", version ? "Version " + version : ""));
  callNative("probeBackend").then((result) => recordProbeVerdict((result && result.verdict) || "no_network", true));
  setTimeout(() => recordProbeVerdict("no_network", false), PROBE_WAIT_MS);
  setTimeout(() => {
    const round = ++startUp.signInRound;
    callNative("checkAuth", String(round));
    setTimeout(() => {
      if (round === startUp.signInRound) recordSignInVerdict("none");
    }, SIGN_IN_WAIT_MS);
  }, CHECK_AUTH_DELAY_MS);
}

/* ===== Sign-in page ===== */

function signInShowState(state) {
  const record = state || {};
  const status = record.status;
  const waiting = status === "codeReceived" || status === "polling";
  show("signin-code-box", waiting);
  show("signin-polling", status === "polling");
  show("signin-error", status === "error");
  show("signin-start", status === "idle" || status === undefined);
  show("signin-retry", status === "error");
  show("signin-cancel", waiting);
  if (status === "codeReceived") {
    setText("signin-user-code", record.userCode);
    setText("signin-address", record.verificationUriComplete || record.verificationUri);
    setText("signin-polling", "");
  } else if (status === "polling") {
    if (record.userCode) setText("signin-user-code", record.userCode);
    setText("signin-polling", "Waiting for you to approve the sign-in (check " + record.attempt + " of " + record.maxAttempts + ")\u2026");
  } else if (status === "error") {
    setText("signin-error", record.error || "Sign-in failed.");
  } else if (status === "success") {
    setText("welcome-user", record.username);
    serviceSockets.signedIn();
    if (currentPage === SIGN_IN_PAGE) showPage(WELCOME_PAGE);
  }
}

function installSignInPage() {
  byId("signin-start").addEventListener("click", () => callNative("login"));
  byId("signin-retry").addEventListener("click", () => callNative("retryAuth"));
  byId("signin-cancel").addEventListener("click", () => {
    callNative("cancelAuth");
    signInShowState({ status: "idle" });
  });
  byId("signin-reopen").addEventListener("click", () => callNative("reopenAuthBrowser"));
  byId("welcome-logout").addEventListener("click", () => {
    callNative("logout").then(() => {
      signInShowState({ status: "idle" });
      showPage(SIGN_IN_PAGE);
    });
  });
}

/* ===== Crash-report consent (welcome screen) ===== */

// The box shows only the stored answer: it stays hidden until the program's answer arrives
// (the page's own unticked default is no answer), and only the latest read is shown.
let crashConsentRead = 0;

async function showCrashConsent() {
  const read = ++crashConsentRead;
  const answer = await callNative("getCrashConsent");
  if (read !== crashConsentRead || !answer || typeof answer !== "object") return;
  byId("crash-consent").checked = answer.consent === true;
  const pending = Number(answer.pendingReports) || 0;
  setText("crash-pending", pending > 0 ? "(" + pending + (pending === 1 ? " report waits" : " reports wait") + " to be sent)" : "");
  show("crash-consent-row", true);
}

function installCrashConsent() {
  byId("crash-consent").addEventListener("change", (event) => {
    // A read still on its way predates this answer: only the read after the write counts.
    ++crashConsentRead;
    callNative("setCrashConsent", event.target.checked).then(() => showCrashConsent());
  });
  pageFlows.register(WELCOME_PAGE, { enter: showCrashConsent });
}

/* ===== Notices from native code ===== */

/** onShowWizardAlert {title, message}: a notice; blank lines in the message part paragraphs. */
function showWizardAlert(alert) {
  const record = alert && typeof alert === "object" ? alert : {};
  const title = typeof record.title === "string" && record.title ? record.title : "Ondrel";
  const message = typeof record.message === "string" ? record.message : "";
  pageDialog.tell(title, message.split(/\n\s*\n/).map((part) => part.trim()).filter(Boolean));
}

let authNoticeOpen = false;

/** onAuthRequired: the service refused the sign-in; the user signs in again from the sign-in screen. */
async function authRequired() {
  if (authNoticeOpen || currentPage === SIGN_IN_PAGE) return;
  authNoticeOpen = true;
  const answer = await pageDialog.ask("Sign in again", [
    "Your sign-in has expired, so the service refused the request.",
    "Sign in again to continue. Your recordings on this computer are kept.",
  ], [{ label: "Later", value: false }, { label: "Sign in", value: true, primary: true }]);
  authNoticeOpen = false;
  if (answer === true) showPage(SIGN_IN_PAGE);
}

/** onTimingRefLeftFirstRequired (text): a capture refused until the Left speaker set the timing reference. */
function timingRefLeftFirst(text) {
  const message = typeof text === "string" && text ? text : "Measure your Left speaker first.";
  if (currentPage === NEARFIELD_PAGE) {
    setText("nf-error", message);
    show("nf-error", true);
  } else {
    measurementScreen.onRefused(message);
  }
}

/* ===== The events of the program ===== */

window.nativeBridge = {
  connectJobWebSocket: (payload) => serviceSockets.connectJob(payload),
  disconnectJobWebSocket: () => serviceSockets.closeJob(),
  onAllMeasurementsCleared: () => {
    geoResetLiveMap();
    measurementScreen.onAllCleared();
    nearfieldScreen.onAllCleared();
  },
  onAuthRequired: () => authRequired(),
  onAuthStateChanged: (state) => signInShowState(state),
  onAutoLoginResult: (result) => startUpSignInAnswer(result),
  onBuildFlags: (flags) => show("build-flag", !!(flags && flags.loggingBuild === true)),
  onBundleIngestProgress: (progress) => processingScreen.bundleIngestProgress(progress),
  onBundleWriteProgress: (progress) => offlineCapture.writeProgress(progress),
  onCalibrationDeleted: (result) => libraryScreens.deleted("calibration", result),
  onCalibrationsLoaded: (list) => libraryScreens.calibrationsLoaded(list),
  onClippingDetected: () => (currentPage === NEARFIELD_PAGE ? nearfieldScreen.onClipping() : measurementScreen.onClipping()),
  onClockGateState: (state) => rateCheckScreen.clockGateState(state),
  onCreateCalJobCreated: (payload) => processingScreen.createCalJobCreated(payload),
  onDeviceOpenStatus: (payload) => deviceScreens.openStatus(payload),
  onDeviceSelected: (result) => deviceScreens.deviceSelected(result),
  onDevicesLoaded: (devices) => deviceScreens.devicesLoaded(devices),
  onForkCloneSession: (payload) => serviceSockets.forkSession(payload),
  onGeoArrivals: (row) => roomMap.onNearfieldArrivals(row),
  onGeoAutoTrimCapped: (payload) => nearfieldScreen.onAutoTrimCapped(payload),
  onGeoCaptureDeleted: (payload) => {
    // Native code names the row by its parked channel ({parkedChannel}).
    const channel = Number(payload !== null && typeof payload === "object" ? payload.parkedChannel : payload);
    roomMap.onCaptureDeleted(channel);
    nearfieldScreen.onCaptureDeleted(channel);
  },
  onGeoComputing: (flag) => roomMap.onComputing(flag),
  onGeoCrossLevelShort: (report) => nearfieldScreen.onCrossLevelShort(report),
  onGeoLevelOutOfRange: (payload) => nearfieldScreen.onLevelOutOfRange(payload),
  onGeoPositionRecorded: (payload) => nearfieldScreen.onPositionRecorded(payload),
  onGeoRowRestored: (row) => {
    roomMap.setStandoff(row && row.parkedChannel, row && row.standoffMm);
    nearfieldScreen.onRowRestored(row);
  },
  onGeoStatusRetryLater: (payload) => serviceSockets.arrivalsRetryLater(payload),
  onGeoStatusWatch: (payload) => serviceSockets.watchArrivals(payload),
  onGeoTestSweep: (event) => nearfieldScreen.onTestStep(event),
  onGeoTestSweepDone: (event) => nearfieldScreen.onTestDone(event),
  onInterruptedUploadCleared: () => pageFlows.showInterruptedUploadOffer(null),
  onInterruptedUploadFound: (offer) => pageFlows.showInterruptedUploadOffer(offer || null),
  onJobCancelFailed: (failure) => {
    if (processingScreen.jobCancelFailed(failure)) return;
    pageDialog.tell("The job could not be cancelled", [
      String((failure && failure.error) || "The calibration job could not be cancelled on the service."),
      "It may still finish: its calibration then appears among your calibrations.",
    ]);
  },
  onJobCancelled: (jobId) => {
    if (!processingScreen.jobCancelled(jobId)) setText("processing-status", "The calibration job was cancelled on the service. Your measurement is kept.");
  },
  onJobUpdate: (status) => { if (status && typeof status === "object") serviceSockets.jobStatus(status); },
  onLevelGateBands: (bands) => micScreens.levelGateBands(bands),
  onLevelUpdate: (level) => micScreens.levelUpdate(level),
  onLocalizationPeriodScaled: (info) => liveLocateEvents.onLocalizationPeriodScaled(info),
  onLocalizationRefused: (refusal) => liveLocateEvents.onLocalizationRefused(refusal),
  onLocalizationSchemeFallback: () => liveLocateEvents.onLocalizationSchemeFallback(),
  onLocalizationStopped: () => liveLocateEvents.onLocalizationStopped(),
  onLocalizationWeak: () => liveLocateEvents.onLocalizationWeak(),
  onLoopbackMeters: (meters) => timingReference.loopbackMeters(meters),
  onMeasurementChannelStarted: (channel) => measurementScreen.onChannelStarted(channel),
  onMeasurementDeleted: (result) => libraryScreens.deleted("measurement", result),
  onMeasurementHeadroomMeta: (meta) => speakerConfig.headroomMeta(meta),
  onMeasurementMicMeta: (meta) => micScreens.measurementMicMeta(meta),
  onMeasurementProgress: (percent) => measurementScreen.onProgress(percent),
  onMeasurementRefused: (text) => measurementScreen.onRefused(text),
  onMeasurementSaved: () => { flowState.deferCalibrationIntent = false; },
  onMeasurementsLoaded: (list) => {
    show("welcome-loading", false);
    libraryScreens.measurementsLoaded(list);
  },
  onMicCalParseForResume: (request) => micCalSlots.onParseForResume(request),
  onMicChannels: (list) => micScreens.micChannelsLoaded(list),
  onMicPositionUpdate: (fix) => liveLocateEvents.onMicPositionUpdate(fix),
  onNoMicRetryResult: (result) => sessionRateDialogs.noMicRetryResult(result),
  onNoMicSignal: (payload) => sessionRateDialogs.noMicSignal(payload),
  onPlaybackError: (text) => measurementScreen.onPlaybackError(text),
  onPlaybackStarted: (num) => measurementScreen.onPlaybackStarted(num),
  onPlaybackStopped: () => measurementScreen.onPlaybackStopped(),
  onPositionArrivals: (row) => roomMap.onPositionArrivals(row),
  onPositionDeleted: (num) => {
    measurementScreen.onPositionDeleted(num);
    measGuideOnPositionDeleted(Number(num));
    roomMap.onPositionDeleted(num);
  },
  onPositionRecorded: (payload) => {
    measurementScreen.onPositionRecorded(payload);
    liveLocateOnPositionRecorded();
  },
  onQuotaLoaded: (quota) => pageFlows.quotaLoaded(quota),
  onRatePanelDeviceState: (state) => rateCheckScreen.ratePanelDeviceState(state),
  onRatePanelReleaseRefused: (refusal) => rateCheckScreen.releaseRefused(refusal),
  onResubmitStarted: () => processingScreen.resubmitStarted(),
  onResumeCalibrations: (payload) => pageFlows.resumeCalibrationsLoaded(payload),
  onResumeDownloadComplete: (payload) => measurementScreen.onDownloadEnded(payload),
  onResumeDownloadError: (payload) => measurementScreen.onDownloadError(payload),
  onResumeDownloadStarted: (payload) => measurementScreen.onDownloadStarted(payload),
  onResumeEnvelopes: (items) => nearfieldScreen.onResumeEnvelopes(items),
  onResumeError: (error) => resumeStart.resumeError(error),
  onResumeGeoPositions: (channels) => nearfieldScreen.onResumeGeoPositions(channels),
  onResumeMicCalFiles: (files) => micCalSlots.onResumeFiles(files),
  onResumeMicCalUsable: (usable) => micCalSlots.onResumeUsable(usable),
  onResumePositions: (list) => measurementScreen.onResumePositions(list),
  onResumeReady: (payload) => resumeStart.resumeReady(payload),
  onResumeState: (state) => resumeStart.resumeState(state),
  onSampleRateInfo: (info) => rateCheckScreen.sampleRateInfo(info),
  onSelectedDeviceLost: (payload) => deviceScreens.selectedDeviceLost(payload),
  onSelectionFollowed: (payload) => deviceScreens.selectionFollowed(payload),
  onSensitivityResult: (result) => micScreens.sensitivityResult(result),
  onSessionRateState: (state) => {
    sessionRateDialogs.sessionRateStateChanged(state);
    rateCheckScreen.render();
  },
  onShowWizardAlert: (alert) => showWizardAlert(alert),
  onSpeakerConfig: (list) => {
    roomMap.onSpeakerConfig(list);
    pageFlows.speakerConfig(list);
    speakerConfig.onSpeakerConfig(list);
    nearfieldScreen.onSpeakersChanged();
    timingReference.speakersChanged();
  },
  onSpeakerGroups: (data) => {
    roomMap.onSpeakerGroups(data);
    speakerGroups.onSpeakerGroups(data);
  },
  onSpeakerRemovalReconciled: (outcome) => speakerConfig.removalReconciled(outcome),
  onSpeakerRemovalResult: (result) => speakerConfig.removalResult(result),
  onSpeakerRemovalResynced: () => speakerConfig.removalResynced(),
  onSpectrumConfig: (config) => inputSpectrum.spectrumConfig(config),
  onSpectrumUpdate: (bins) => inputSpectrum.spectrumUpdate(bins),
  onSplitDevicesLoaded: (lists) => deviceScreens.splitDevicesLoaded(lists),
  onSplitDevicesSelected: (result) => deviceScreens.splitDevicesSelected(result),
  onSplitInputValidated: (result) => deviceScreens.splitInputValidated(result),
  onStartOffsetResult: (result) => startOffsetScreen.result(result),
  onStreamAnchor: (anchor) => {
    roomMap.onStreamAnchor(anchor);
    nearfieldScreen.onStreamAnchor();
  },
  onSweepAborted: (reason) => {
    if (!measurementScreen.onSweepAborted(reason)) nearfieldScreen.onSweepAborted(reason);
    sessionRateDialogs.sweepAborted(reason);
  },
  onSweepProcessing: () => measurementScreen.onSweepProcessing(),
  onTakeNoiseRetry: () => measurementScreen.onTakeNoiseRetry(),
  onTimingRefLeftFirstRequired: (text) => timingRefLeftFirst(text),
  onUploadProgress: (percent) => processingScreen.uploadProgress(percent),
  onVasqHoldState: (state) => pageFlows.holdStateChanged(state),
};

/* ===== Start-up ===== */

installCompletionListener();
installActivityReports();
installZoomKeys();
installSignInPage();
pageFlows.install();
speakerGroups.install();
serviceSockets.install();
serviceNotices.install();
installRoomMap();
measurementScreen.install();
nearfieldScreen.install();
micCalSlots.install();
installMeasGuide();
installLiveLocate();
developerMode.install((on) => {
  liveLocate.developerMode = on;
  updateLiveLocateButton();
});
deviceScreens.install();
sessionRateDialogs.install();
processingScreen.install();
micScreens.install();
speakerConfig.install();
timingReference.install();
resumeStart.install();
libraryScreens.install();
offlineCapture.install();
startOffsetScreen.install();
installCrashConsent();
checklistScreen.install();
rateCheckScreen.install();
guideSlides.install();
inputSpectrum.install();
pageFlows.register(MEASUREMENT_PAGE, { enter: () => roomMap.onMeasurementScreenEntered() });
applyZoom(1);
byId("page-" + LANDING_PAGE).hidden = false;
startUpCalls();
