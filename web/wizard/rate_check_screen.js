/* Screen 4, Sample Rate Check: the rate the device runs at (both rates and names for an
   input/output pair, with native code's sentence when they disagree), the measurement's
   latched rate, the clock check of a pair, and the controls that change the rate in the
   system's sound settings. The device is released (releaseDeviceForRatePanel) before the
   settings program opens, so that the program can change it, and taken back with
   userRateCheck when the user says the rate is set, or with reacquireDeviceAfterRatePanel
   when the user leaves the screen without saying so (away from this screen native code
   takes it back by itself when the window is active again). Native code reports
   through onSampleRateInfo, onRatePanelDeviceState, onRatePanelReleaseRefused and
   onClockGateState. Runs on the page's one thread; device names go in as text. */
const rateCheckScreen = (() => {
  const RATE_CHECK_PAGE = 4;
  const CLOCK_TEXTS = {
    running: "Checking clock sync\u2026",
    // What a pass established, whatever drift it passed: the ratio of the two clocks holds
    // still, and the recordings are kept in step by following it.
    pass: "The two devices' clocks were checked: their drift is steady, and the wizard follows it.",
    mismatch: "The two devices' clocks drift apart. Set both to the same rate, or let one follow the other's clock, then check again.",
    fail: "The clock check failed. Check the sample rate again.",
  };
  const INTRO_TEXTS = {
    one: "The measurement is recorded at the rate your audio device runs at. Check it before you go on: it stays the same for the whole measurement.",
    pair: "The measurement is recorded at one rate on both of your audio devices. Check it before you go on: it stays the same for the whole measurement, and the two devices' clocks are checked against each other.",
  };
  const LOST_TEXTS = {
    pair: "The two devices are not open. Press \u201cCheck the sample rate\u201d to restart them.",
    one: "The audio device is not open. Press \u201cCheck the sample rate\u201d to restart it.",
  };
  // The panel's progress by its state, for one device or both devices of a pair.
  const PANEL_TEXTS = {
    released: {
      one: "The audio device is released: change its rate now, then press \u201cCheck the sample rate\u201d.",
      pair: "The two devices are released: change their rate now, the same on both, then press \u201cCheck the sample rate\u201d.",
    },
    checking: { one: "Reopening the audio device\u2026", pair: "Reopening the two devices\u2026" },
    clock: { one: "Checking clock sync\u2026", pair: "Checking clock sync\u2026" },
    ready: { one: "", pair: "" },
  };
  // Beside the rate while the person has the device (or pair) released for the sound settings.
  const RELEASED_TEXTS = {
    one: "The audio device is released for the sound settings.",
    pair: "The two devices are released for the sound settings.",
  };
  const HINT_TEXTS = {
    one: "Set the rate in your system\u2019s sound settings, then press \u201cCheck the sample rate\u201d: the wizard reopens the device at the new rate.",
    pair: "Set the same rate on both devices in your system\u2019s sound settings, then press \u201cCheck the sample rate\u201d: the wizard reopens them at the new rate.",
  };

  const info = { rate: 0, split: false, inputRate: 0, outputRate: 0, inputName: "", outputName: "", ratesMatch: true, mismatchText: "" };
  let clock = { required: false, state: "none" };
  let panel = { state: "", error: "", switchRateHz: 0, switchLabel: "", rateConflict: false };
  // The person released the device for the sound settings (Change), as opposed to native code
  // closing it for a reopen or a clock check.
  let releasedByPerson = false;

  const kHz = (hz) => sessionRateState.khzValue(hz) + " kHz";
  const rateCheck = () => flowState.rateCheck;

  /** The open device's rate, or both devices' rates for a pair. */
  function deviceRateLine(deviceHz) {
    if (!info.split) return "Your audio device runs at " + kHz(deviceHz) + ".";
    if (info.ratesMatch || !(info.inputRate > 0 && info.outputRate > 0)) return "Both audio devices run at " + kHz(deviceHz) + ".";
    return "Your input device runs at " + kHz(info.inputRate) + " and your output device at " + kHz(info.outputRate) + ".";
  }

  function render() {
    const rate = rateCheck();
    const session = sessionRateDialogs.state();
    // A device (or pair) lost and not open again has no rate to show, nor clocks to check.
    const lost = !session.deviceOpen && !rate.deviceReleased;
    const pair = session.split || flowState.deviceTopology === "split";
    setText("rate-intro", pair ? INTRO_TEXTS.pair : INTRO_TEXTS.one);
    const deviceHz = lost ? 0 : info.rate > 0 ? info.rate : rate.deviceRateHz;
    setText("rate-device-rate", deviceHz > 0 ? kHz(deviceHz) : "\u2014");
    const wording = pair ? "pair" : "one";
    // While the clocks are checked the devices are the wizard's again: no line says they are
    // released, and "Checking clock sync…" is said once.
    const checkingClocks = panel.state === "clock" || (clock.required && clock.state === "running");
    const releasedForSettings = rate.deviceReleased && releasedByPerson && !checkingClocks;
    setText("rate-device-line", releasedForSettings ? RELEASED_TEXTS[wording]
      : lost ? (pair ? LOST_TEXTS.pair : LOST_TEXTS.one)
        : deviceHz > 0 ? deviceRateLine(deviceHz) : "No audio device is open yet.");
    show("rate-pair", info.split && !lost);
    if (info.split) {
      setText("rate-input-name", info.inputName);
      setText("rate-input-rate", info.inputRate > 0 ? kHz(info.inputRate) : "");
      setText("rate-output-name", info.outputName);
      setText("rate-output-rate", info.outputRate > 0 ? kHz(info.outputRate) : "");
    }
    const failed = panel.state === "failed";
    // A failed reopen that says the same as the rates' sentence says it once.
    const mismatchText = info.mismatchText ||
      "Your input and output devices run at different sample rates. Set both to a shared rate, then check again.";
    const mismatch = info.split && !lost && !info.ratesMatch && !(failed && panel.error === mismatchText);
    setText("rate-mismatch-text", mismatch ? mismatchText : "");
    show("rate-mismatch-text", mismatch);

    show("rate-session-line", session.sessionHz > 0);
    setText("rate-session-line", session.sessionHz > 0 ? "This measurement is recorded at " + kHz(session.sessionHz) + "." : "");
    const locked = sessionRateState.rateControlsLocked(session);
    show("rate-lock-note", locked);
    byId("rate-change").disabled = locked || panel.state === "checking" || panel.state === "clock";
    byId("rate-check").disabled = panel.state === "checking" || panel.state === "clock";
    setText("rate-panel-hint", HINT_TEXTS[wording]);
    show("rate-panel-hint", releasedForSettings);

    // A pass does not stand beside a failed reopen: the pair it was for is closed.
    const clockText = !clock.required || lost || (failed && clock.state === "pass") ? ""
      : CLOCK_TEXTS[clock.state] || "The two devices' clocks have not been checked yet.";
    setText("rate-clock-line", clockText);
    show("rate-clock-line", !!clockText);
    byId("rate-clock-line").classList.toggle("error", clock.required && (clock.state === "mismatch" || clock.state === "fail"));

    const switchButton = byId("rate-switch");
    // A reopen refused for rates the devices no longer run at: what it said and offered is past,
    // and the devices are opened again by the check.
    const conflictGone = failed && panel.rateConflict && panel.ratesSeenApart && info.split && info.ratesMatch && info.inputRate > 0
      && info.inputRate === info.outputRate;
    switchButton.hidden = !(failed && panel.switchRateHz > 0) || conflictGone;
    switchButton.textContent = panel.switchLabel || (panel.switchRateHz > 0 ? "Switch both to " + kHz(panel.switchRateHz) : "");
    const statusText = conflictGone ? "Both devices run at " + kHz(info.inputRate) + " now. Press \u201cCheck the sample rate\u201d to open them again."
      : failed ? panel.error : panel.message || (PANEL_TEXTS[panel.state] || {})[wording] || "";
    setText("rate-panel-status", statusText);
    // The clock line says no more than the status beside it does.
    if (clockText && clockText === statusText) show("rate-clock-line", false);
    byId("rate-panel-status").classList.toggle("error", failed && !conflictGone);
    rate.reopenFailed = failed;
    // Next waits for the devices open again, their rates shared and their clocks passed: the
    // screen says what is missing, so no dialogue repeats it.
    rate.nextBlocked = lost || (info.split && !info.ratesMatch) || (clock.required && clock.state !== "pass");
    if (currentPage === RATE_CHECK_PAGE) pageFlows.render();
  }

  /** onSampleRateInfo {rate, is96k, split?, inputRate, outputRate, inputDeviceName, outputDeviceName, ratesMatch, rateMismatchText?}. */
  function sampleRateInfo(payload) {
    const p = payload && typeof payload === "object" ? payload : {};
    const number = (value) => (Number.isFinite(Number(value)) && Number(value) > 0 ? Number(value) : 0);
    info.rate = p.is96k === true ? 96000 : number(p.rate);
    info.split = p.split === true;
    info.inputRate = info.split ? number(p.inputRate) : info.rate;
    info.outputRate = info.split ? number(p.outputRate) : info.rate;
    info.inputName = typeof p.inputDeviceName === "string" ? p.inputDeviceName : "";
    info.outputName = typeof p.outputDeviceName === "string" ? p.outputDeviceName : "";
    info.ratesMatch = !info.split || p.ratesMatch !== false;
    info.mismatchText = typeof p.rateMismatchText === "string" ? p.rateMismatchText : "";
    if (panel.state === "failed" && info.split && !info.ratesMatch) panel.ratesSeenApart = true;
    const rate = rateCheck();
    if (info.rate > 0) rate.deviceRateHz = info.rate;
    rate.inputRateHz = info.inputRate;
    rate.outputRateHz = info.outputRate;
    render();
  }

  /** onRatePanelDeviceState {state, released, error, message?, refusal?, fixInPanel?, switchRateHz?, switchLabel?}. */
  function ratePanelDeviceState(payload) {
    const p = payload && typeof payload === "object" ? payload : {};
    const state = typeof p.state === "string" ? p.state : "";
    panel = {
      state,
      error: typeof p.error === "string" ? p.error : "",
      message: typeof p.message === "string" ? p.message : "",
      switchRateHz: Number(p.switchRateHz) > 0 ? Number(p.switchRateHz) : 0,
      switchLabel: typeof p.switchLabel === "string" ? p.switchLabel : "",
      // A refusal that offers a shared rate is about the devices' rates.
      rateConflict: state === "failed" && Number(p.switchRateHz) > 0,
      // The devices' rates were seen apart since (or as) the reopen failed: a later sight of
      // them together is a change the failure does not describe.
      ratesSeenApart: info.split && !info.ratesMatch,
    };
    rateCheck().deviceReleased = p.released === true && state !== "ready";
    if (state === "released") releasedByPerson = true;
    else if (!rateCheck().deviceReleased) releasedByPerson = false;
    if (state === "ready") setText("rate-check-status", "");
    render();
  }

  /** onRatePanelReleaseRefused {title, message, reason}: the device stays open. */
  function releaseRefused(payload) {
    const p = payload && typeof payload === "object" ? payload : {};
    pageDialog.tell(typeof p.title === "string" && p.title ? p.title : "The sample rate is fixed",
      typeof p.message === "string" ? p.message.split(/\n\n+/) : "");
  }

  /** onClockGateState {required, state, epochKey}: a pair records only after its clocks passed. */
  function clockGateState(payload) {
    const p = payload && typeof payload === "object" ? payload : {};
    clock = { required: p.required === true, state: typeof p.state === "string" ? p.state : "none" };
    rateCheck().clockGateBlocks = clock.required && clock.state !== "pass";
    // The check is over, whichever way, and its progress goes with it: a verdict of a check
    // begun on the device screens is followed by no state of this screen's own.
    if (panel.state === "clock" && clock.state !== "running") panel = { ...panel, state: "", message: "" };
    render();
  }

  async function changeRate() {
    const released = await callNative("releaseDeviceForRatePanel");
    if (released !== true) return; // refused: native code explains it with onRatePanelReleaseRefused
    rateCheck().deviceReleased = true;
    releasedByPerson = true;
    render();
    callNative("openControlPanel");
  }

  function checkRate() {
    setText("rate-check-status", "");
    callNative("userRateCheck");
  }

  function switchBoth() {
    const rate = panel.switchRateHz;
    panel.switchRateHz = 0;
    render();
    if (rate > 0) callNative("userRateCheck", rate);
  }

  /** A device left released without a check is taken back: measuring needs it open. */
  function reacquireIfReleased() {
    if (rateCheck().deviceReleased) callNative("reacquireDeviceAfterRatePanel");
  }

  function entered() {
    panel = { state: "", error: "", message: "", switchRateHz: 0, switchLabel: "", rateConflict: false };
    releasedByPerson = releasedByPerson && rateCheck().deviceReleased;
    setText("rate-check-status", "");
    render();
  }

  function install() {
    byId("rate-change").addEventListener("click", () => changeRate());
    byId("rate-check").addEventListener("click", () => checkRate());
    byId("rate-switch").addEventListener("click", () => switchBoth());
    pageFlows.register(RATE_CHECK_PAGE, { enter: entered, leave: reacquireIfReleased });
  }

  return { install, render, sampleRateInfo, ratePanelDeviceState, releaseRefused, clockGateState };
})();
