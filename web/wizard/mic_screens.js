/* The microphone screens: 6 (the input channel and its live level), 7 (the sensitivity
   test) and 20 (the preamp gain of a resumed measurement), with the level meter that the
   measuring screens share. On Linux the microphone permission follows the device open, so
   there is no permission banner: the status is only asked before the meter starts. Runs
   on the page's one thread; channel names go in as text. */
const micScreens = (() => {
  const MIC_INPUT_NEXT_MIN_DBFS = -80;
  const QUIET_PEAK_DBFS = -60;
  const NO_SIGNAL = "Almost no signal reached the microphone. Check that it is connected to the input you selected, " +
    "and that phantom power is on if your mic needs it.";

  /** The gate of screen 6: a level of at least -80 dBFS. */
  const levelPassesGate = (db) => Number.isFinite(db) && db >= MIC_INPUT_NEXT_MIN_DBFS;

  /** " by about n dB" when the rounded change is at least 1 dB, else "". */
  function gainHint(delta) {
    const n = Math.round(Math.abs(Number(delta)));
    return Number.isFinite(n) && n >= 1 ? " by about " + n + " dB" : "";
  }

  /** The feedback line of a sensitivity result. */
  function sensitivityText(result) {
    const hint = gainHint(result.gain_delta_db);
    switch (result.feedback) {
      case "tooLow":
        return Number(result.peak) < QUIET_PEAK_DBFS ? NO_SIGNAL : "Signal is too quiet. Raise your microphone gain" + hint + ".";
      case "tooHigh": return "Signal is too loud. Lower your microphone gain" + hint + ".";
      case "good": return "Microphone level is good! You may proceed.";
      default: return "";
    }
  }

  /** The line for a microphone that applies its own input level, or "". */
  function inputLevelText(result) {
    const level = result.umik === true && result.level && typeof result.level === "object" ? result.level : null;
    if (!level || !level.readable || level.gain_stage !== "device") return "";
    const db = Number(level.db);
    if (level.db === undefined || level.db === null || !Number.isFinite(db) || Math.abs(db) <= 0.05) return "";
    return "Input level for this microphone: " + (db > 0 ? "+" : "") + db.toFixed(1) + " dB (applied inside the microphone). " +
      "The level at each recording is stored with the measurement.";
  }

  /** The enabled speakers at a test, to see later whether they changed. */
  function speakerSnapshot(speakers) {
    return JSON.stringify((speakers || []).map((s, i) => (s && s.enabled ? i : -1)).filter((i) => i >= 0).sort((a, b) => a - b));
  }

  /* ----- The level meter ----- */

  const METER_DECAY_RATE = 11.76;   // dB per second
  const METER_HOLD_TIME = 2;        // seconds
  const MAX_FRAME_STEP = 0.1;       // seconds
  const REST_DB = -100;
  const meter = { target: REST_DB, shown: REST_DB, peak: REST_DB, peakAt: 0, lastFrame: null, running: false };

  /** One frame of the meter after dt seconds at time now (seconds). */
  function meterStep(state, dt, now) {
    const step = Math.min(MAX_FRAME_STEP, Math.max(0, dt));
    const fall = METER_DECAY_RATE * step;
    state.shown = state.target >= state.shown ? state.target : Math.max(state.target, state.shown - fall);
    if (state.target >= state.peak) {
      state.peak = state.target;
      state.peakAt = now;
    } else if (now - state.peakAt > METER_HOLD_TIME) {
      state.peak = Math.max(state.target, state.peak - fall);
    }
    return state.shown > -99 || state.peak > -99;
  }

  /* The band a level should reach on the visible screen ({min_dbfs, max_dbfs}), drawn
     behind the meter; null draws none. */
  let sensitivityBand = null;

  function meterLabel(db) {
    return db <= REST_DB ? "\u2014 dBFS" : db.toFixed(1) + " dBFS";
  }

  function drawMeter() {
    const section = byId("page-" + currentPage);
    // The microphone's meter, never the loopback screen's two.
    const element = section && section.querySelector(".level-meter:not(.loopback-meter)");
    if (!element) return;
    const percent = Math.max(0, Math.min(100, 100 + meter.shown));
    const fill = element.querySelector(".level-fill");
    fill.style.width = percent + "%";
    fill.classList.toggle("hot", percent > 95);
    fill.classList.toggle("good", percent > 30 && percent <= 95);
    element.querySelector(".level-peak").style.left = Math.max(0, Math.min(100, 100 + meter.peak)) + "%";
    element.querySelector(".level-label").textContent = meterLabel(meter.target <= REST_DB ? REST_DB : meter.shown);
  }

  function drawBand() {
    const band = byId("sensitivity-band");
    if (!band) return;
    const min = sensitivityBand ? Number(sensitivityBand.min_dbfs) : NaN;
    const max = sensitivityBand ? Number(sensitivityBand.max_dbfs) : NaN;
    const shown = Number.isFinite(min) && Number.isFinite(max) && max > min;
    band.hidden = !shown;
    if (!shown) return;
    const at = (db) => Math.max(0, Math.min(100, 100 + db));
    band.style.left = at(min) + "%";
    band.style.width = at(max) - at(min) + "%";
    band.title = "Aim for a peak between " + min + " and " + max + " dBFS";
  }

  /** The level-gate bands native code uses ({two_device, offset_db, sensitivity, geo}). */
  function levelGateBands(bands) {
    const sensitivity = bands && typeof bands === "object" ? bands.sensitivity : null;
    sensitivityBand = sensitivity && typeof sensitivity === "object" ? sensitivity : null;
    drawBand();
  }

  function frame(time) {
    const now = time / 1000;
    const dt = meter.lastFrame === null ? 0 : now - meter.lastFrame;
    meter.lastFrame = now;
    meter.running = meterStep(meter, dt, now);
    drawMeter();
    if (meter.running) requestAnimationFrame(frame);
    else meter.lastFrame = null;
  }

  /** The meter at db at once, with no fall from what an earlier screen left on it. */
  function restMeter(db) {
    const level = Number.isFinite(db) ? Math.max(REST_DB, db) : REST_DB;
    meter.target = meter.shown = meter.peak = level;
    meter.peakAt = performance.now() / 1000;
    drawMeter();
  }

  function setLevel(db) {
    meter.target = Number.isFinite(db) ? Math.max(REST_DB, db) : REST_DB;
    if (!meter.running) {
      meter.running = true;
      requestAnimationFrame(frame);
    }
  }

  /* ----- Screen 6 ----- */

  let channels = [];
  let testing = false;
  let resultPeak = null; // the peak of the sensitivity result on screen 7, null: none

  function renderChannels() {
    const list = byId("mic-channel-list");
    const cards = channels.map((channel) => {
      const element = document.createElement("div");
      element.className = "device-card" + (channel.index === flowState.micChannel ? " selected" : "");
      element.setAttribute("role", "option");
      element.setAttribute("aria-selected", channel.index === flowState.micChannel ? "true" : "false");
      element.tabIndex = -1;
      element.dataset.index = String(channel.index);
      const name = document.createElement("span");
      name.className = "device-name";
      name.textContent = channel.name;
      element.append(name);
      element.addEventListener("click", () => handleMicChannelSelect(channel.index));
      return element;
    });
    list.replaceChildren(...cards);
    setText("mic-channel-empty", cards.length === 0 ? "No input channels available." : "");
    const focus = cards.find((c) => c.classList.contains("selected")) || cards[0];
    if (focus) focus.tabIndex = 0;
  }

  function micChannelsLoaded(list) {
    channels = (Array.isArray(list) ? list : [])
      .filter((c) => c && Number.isInteger(Number(c.index)))
      .map((c) => ({ index: Number(c.index), name: c.name === undefined || c.name === null ? "Input " + (Number(c.index) + 1) : String(c.name) }));
    renderChannels();
  }

  /** The permission's state from native code's answer: its "status" ({ status }), or the word itself. */
  async function permissionStatus() {
    const answer = await callNative("getMicrophonePermissionStatus");
    return answer && typeof answer === "object" ? answer.status : answer;
  }

  async function handleMicChannelSelect(index) {
    flowState.micLevelGatePassed = false;
    flowState.micChannel = index;
    renderChannels();
    pageFlows.render();
    callNative("selectMicChannel", index);
    timingReference.recheckLoopbackChannels();
    const status = await permissionStatus();
    if (typeof status === "string") flowState.micPermission = status;
    if (status === "authorized" || status === "not_applicable") callNative("startLevelMonitor");
  }

  /* ----- The microphone permission (screen 6) ----- */

  const PERMISSION_TEXTS = {
    not_determined: "Microphone access is required to measure input levels. Click the button below, then approve if your system asks.",
    denied: "Microphone access is off for Ondrel. Allow it in your system\u2019s sound settings (the input may be muted or blocked there), then return here.",
    restricted: "Microphone access is restricted on this computer (for example by parental controls or device management).",
  };

  function showPermission(status) {
    const text = PERMISSION_TEXTS[status];
    show("mic-permission", !!text);
    setText("mic-permission-text", text || "");
    show("mic-permission-request", status === "not_determined");
    show("mic-permission-settings", status === "denied");
    show("mic-permission-recheck", status === "denied");
  }

  /** Asks for the permission and shows it; on screen 6 with a channel the meter starts once allowed. */
  async function refreshPermission() {
    const status = await permissionStatus();
    if (typeof status !== "string") {
      show("mic-permission", false); // a failed call hides the banner
      return;
    }
    const wasAllowed = flowState.micPermission === "authorized" || flowState.micPermission === "not_applicable";
    flowState.micPermission = status;
    showPermission(status);
    const allowed = status === "authorized" || status === "not_applicable";
    if (allowed && !wasAllowed && currentPage === 6 && flowState.micChannel >= 0) callNative("startLevelMonitor");
  }

  async function requestPermission() {
    await callNative("requestMicrophonePermission");
    await refreshPermission();
  }

  function levelUpdate(level) {
    const db = Number(level);
    // Screen 7 shows the test's own level: live while it plays, then the result's peak.
    if (currentPage === 7 && !testing && resultPeak !== null) return;
    setLevel(level === null || level === "" ? NaN : db);
    if (currentPage === 6 && flowState.micChannel >= 0 && !flowState.micLevelGatePassed && levelPassesGate(db)) {
      flowState.micLevelGatePassed = true;
      pageFlows.render();
    }
  }

  /* ----- Screen 7 ----- */

  function setTesting(on) {
    testing = on;
    setText("sensitivity-test", on ? "Stop" : "Test");
  }

  function clearResult() {
    flowState.sensitivityResult = null;
    resultPeak = null;
    setText("sensitivity-feedback", "");
    setText("sensitivity-level-line", "");
    pageFlows.render();
  }

  function testPressed() {
    if (testing) {
      setTesting(false);
      callNative("stopTestTone");
      return;
    }
    clearResult();
    setTesting(true);
    callNative("testSensitivity", flowState.headroomDb);
  }

  function sensitivityResult(payload) {
    if (currentPage !== 7 || !payload || typeof payload !== "object") return;
    setTesting(false);
    const peak = Number(payload.peak);
    resultPeak = Number.isFinite(peak) ? peak : null;
    setLevel(peak);
    const feedback = ["good", "tooLow", "tooHigh"].includes(payload.feedback) ? payload.feedback : null;
    setText("sensitivity-feedback", sensitivityText(payload));
    // Too quiet still lets the person on (after a question): a warning, not an error.
    byId("sensitivity-feedback").className = { good: "good", tooLow: "warn", tooHigh: "error" }[feedback] || "";
    setText("sensitivity-level-line", inputLevelText(payload));
    flowState.sensitivityResult = feedback;
    if (feedback === "good" || feedback === "tooLow") flowState.sensitivitySnapshot = speakerSnapshot(flowState.speakers);
    pageFlows.render();
  }

  async function enterSensitivity() {
    setTesting(false);
    const kept = flowState.sensitivityResult === "good" && flowState.sensitivitySnapshot === speakerSnapshot(flowState.speakers);
    if (!kept) clearResult();
    // Nothing plays until Test: the meter starts at rest, or at the kept result's peak.
    restMeter(kept && resultPeak !== null ? resultPeak : REST_DB);
    const info = await callNative("getInputLevelInfo");
    if (info && typeof info === "object" && info.bands) levelGateBands(info.bands);
  }

  /** A resumed flow without screen 7 takes the level on screen 6 as the test. */
  function leaveMicChannel() {
    if (flowPages.isResumeOrFork(flowState) && !pageFlows.pages().includes(7) && flowState.micChannel >= 0) {
      flowState.sensitivityResult = "good";
      flowState.sensitivitySnapshot = speakerSnapshot(flowState.speakers);
    }
  }

  /* ----- Screen 20 ----- */

  function enterPreampGain() {
    const gain = flowState.resume ? flowState.resume.micGainDb : null;
    const label = byId("preamp-gain-label");
    if (gain === undefined || gain === null || gain === "") {
      label.textContent = "Please match the same mic preamp gain you used when this measurement was recorded (gain was not saved in metadata).";
    } else {
      const value = document.createElement("strong");
      value.textContent = typeof gain === "number" ? gain + " dB" : String(gain);
      label.replaceChildren("Please make sure you've set your mic preamp gain to: ", value);
    }
    document.querySelectorAll("#page-20 input[data-confirmation]").forEach((box) => {
      box.checked = !!flowState.gainConfirmations[Number(box.dataset.confirmation)];
    });
  }

  function install() {
    byId("sensitivity-test").addEventListener("click", () => testPressed());
    byId("mic-channel-list").addEventListener("keydown", (event) => {
      const cards = [...byId("mic-channel-list").querySelectorAll(".device-card")];
      const at = cards.indexOf(document.activeElement);
      if ((event.key === "Enter" || event.key === " ") && at >= 0) {
        event.preventDefault();
        event.stopPropagation();
        cards[at].click();
        return;
      }
      const move = { ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1 }[event.key];
      if (!move) return;
      event.preventDefault();
      const to = cards[Math.max(0, Math.min(cards.length - 1, at + move))];
      if (to) to.focus();
    });
    document.querySelectorAll("#page-20 input[data-confirmation]").forEach((box) => box.addEventListener("change", () => {
      flowState.gainConfirmations[Number(box.dataset.confirmation)] = box.checked;
      pageFlows.render();
    }));
    pageFlows.register(6, { enter: () => { flowState.micLevelGatePassed = false; renderChannels(); pageFlows.render(); refreshPermission(); }, leave: leaveMicChannel });
    byId("mic-permission-request").addEventListener("click", () => requestPermission());
    byId("mic-permission-settings").addEventListener("click", () => callNative("openMicrophonePrivacySettings"));
    byId("mic-permission-recheck").addEventListener("click", () => refreshPermission());
    pageFlows.register(7, { enter: enterSensitivity, leave: () => setTesting(false) });
    pageFlows.register(20, { enter: enterPreampGain });
  }

  return {
    levelPassesGate, gainHint, sensitivityText, inputLevelText, speakerSnapshot, meterStep, meterLabel,
    install, micChannelsLoaded, levelUpdate, sensitivityResult, levelGateBands,
    measurementMicMeta: (meta) => {
      const index = Number(meta && meta.selectedInput);
      if (meta && meta.selectedInput !== null && meta.selectedInput !== undefined && Number.isInteger(index) && index >= 0) {
        flowState.micChannel = index;
        renderChannels();
      }
    },
  };
})();
