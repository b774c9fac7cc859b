/* ===== Nearfield measurement screen (screen 18) ===== */

// Maps the room before any listening position: the microphone is parked a known distance
// in front of one speaker at a time (on the grille for a subwoofer) and native code sweeps
// every speaker, so each capture gives that speaker's own arrival and everyone else's. The
// screen keeps the per-speaker checklist, the standoff and auto-gain choices, the capture
// cycle, the too-quiet dialogue with its test playback, and the rules for leaving, which it
// hands to the flows in flowState (nearfieldCaptures, nearfieldSetComplete,
// nearfieldPartialExitAllowed, nearfieldNeedsTimingRef, reparkOwed). Arrival rows are the
// room map's. Runs on the page's one thread.
const nearfieldScreen = (() => {
  const SCREEN = 18;
  const COUNTDOWN_STEP_MS = 1000;
  const DEFAULT_DELAY_S = 3;
  const DELAYS_S = [3, 5, 7, 10, 15, 20, 25, 30, 40, 50, 60];
  const STANDOFFS = [
    { mm: 20, label: "2 cm" }, { mm: 25.4, label: "1 inch" }, { mm: GEO_DEFAULT_STANDOFF_MM, label: "Credit card (short side)" },
  ];
  /** The standoff option's words for a standoff in mm, else the millimetres. */
  function standoffLabel(mm) {
    const option = STANDOFFS.find((o) => Math.abs(o.mm - mm) < 0.01);
    return option ? option.label : `${Math.round(mm * 10) / 10} mm`;
  }
  const GEO_CROSS_GAIN_LIMIT_OPTIONS_DB = [0, 6, 12, 18, 24];
  const GEO_CROSS_GAIN_LIMIT_DEFAULT_DB = 6;
  const GEO_CROSS_GAIN_LIMIT_MAX_DB = 24;
  const GEO_CROSS_GAIN_LIMIT_STEP_DB = 6;
  const QUIET_PEAK_DBFS = -60;
  const STOP_REASONS_WITHOUT_TEXT = ["rateMismatch", "deviceNotOpen", "clockCheckNeeded", "noMicSignal"];
  const CLIPPING_TEXT = "Clipping was detected. Turn the input gain down slightly and try again.";
  const ROLE_LABELS = { Speaker: "Speaker", Height: "Height", Subwoofer: "Sub" };

  const state = {
    speakers: new Map(),        // channel -> {index, name, type, status, standoffMm, envelope}
    order: [],                  // enabled channels in order
    current: -1,
    standoffMm: GEO_DEFAULT_STANDOFF_MM,
    gainLimitDb: GEO_CROSS_GAIN_LIMIT_DEFAULT_DB,
    countingDown: false,
    checkingToStart: false,     // the first rate check is in flight: no countdown shows yet
    countdownTimer: null,
    remaining: 0,
    delay: DEFAULT_DELAY_S,
    measuring: false,
    abortAwaited: false,
    userAborted: false,
    restoredChannel: -1,        // onGeoRowRestored came just before the abort
    keptName: "",               // the speaker whose previous capture the last abort kept
    identifyChannel: -1,
    seedChannel: -1,            // its next capture starts at a raised level
    shortReports: new Map(),    // out_ch -> the last too-quiet report of the running capture
    acceptLevels: false,
    noConfirmDelete: false,
    timingRefChannel: null,     // autoSelectLeftChannel's answer: null while asked, -1 for none
    reparkChannel: -1,          // the owed Left re-park: null while asked, -1 for none
    importedChannels: new Set(),
    importedEnvelopes: new Map(), // capture name ("geo/CCCCCC.wav") -> level envelope of a resumed measurement
    playEnvelopes: null,
    test: null,                 // {id, parked, early: [events before the id]} while a test runs
    entryGeneration: 0,
  };

  /* ----- Pure rules ----- */

  /** The largest auto-gain limit the headroom allows; 24 dB when the headroom is unknown. */
  function gainCap(headroomDb) {
    const magnitude = Math.abs(Number(headroomDb));
    const bound = Number.isFinite(magnitude) && magnitude > 0 ? Math.min(magnitude, GEO_CROSS_GAIN_LIMIT_MAX_DB) : GEO_CROSS_GAIN_LIMIT_MAX_DB;
    const allowed = GEO_CROSS_GAIN_LIMIT_OPTIONS_DB.filter((o) => o <= bound);
    return allowed.length ? allowed[allowed.length - 1] : GEO_CROSS_GAIN_LIMIT_OPTIONS_DB[0];
  }

  function gainOptions(cap) {
    return GEO_CROSS_GAIN_LIMIT_OPTIONS_DB.filter((o) => o <= cap);
  }

  /** A limit within the cap and on an option: the largest option not above it (else the first). */
  function normalizedLimit(limitDb, cap) {
    const limit = Math.min(Number(limitDb), cap);
    const below = GEO_CROSS_GAIN_LIMIT_OPTIONS_DB.filter((o) => o <= limit);
    return below.length ? below[below.length - 1] : GEO_CROSS_GAIN_LIMIT_OPTIONS_DB[0];
  }

  /** "+6 dB", "0 dB". */
  const gainText = (db) => (db > 0 ? "+" : "") + db + " dB";

  /** What the too-quiet dialogue offers: reports [{cap_db, room_db, deficit_db}], the
      current limit and the auto-gain cap. */
  function raiseOffer(reports, limitDb, capDb) {
    const numbers = (key) => reports.map((r) => Number(r[key])).filter(Number.isFinite);
    const caps = numbers("cap_db");
    const currentCap = Math.round(caps.length ? Math.max(...caps) : limitDb);
    const rooms = numbers("room_db");
    const spare = rooms.length && Math.max(...rooms) > 0.1 ? Math.max(...rooms) : 0;
    const deficits = numbers("deficit_db").map(Math.ceil);
    const deficit = deficits.length ? Math.max(...deficits) : 0;
    const raises = [];
    for (let raise = GEO_CROSS_GAIN_LIMIT_STEP_DB; currentCap + raise <= capDb; raise += GEO_CROSS_GAIN_LIMIT_STEP_DB) {
      const previous = raises.length ? raises[raises.length - 1] : 0;
      if (!(previous < spare)) break;
      raises.push(raise);
    }
    const covering = raises.find((r) => r >= deficit);
    const preselected = covering !== undefined ? covering : raises.length ? raises[raises.length - 1] : null;
    return { currentCap, spare, deficit, raises, preselected };
  }

  /** Why no raise is possible (the dialogue's reason line). */
  function noRaiseReason(offer, capDb, speakerCount) {
    if (!(offer.spare > 0)) return speakerCount > 1
      ? "These speakers are already playing at your system's full output."
      : "This speaker is already playing at your system's full output.";
    if (capDb < GEO_CROSS_GAIN_LIMIT_MAX_DB) return "The limit can't go above your headroom setting (" + gainText(capDb) + ").";
    return "The limit is already at its maximum (" + gainText(GEO_CROSS_GAIN_LIMIT_MAX_DB) + ").";
  }

  /** The hold line while the timing reference is missing; leftName null: none was named. */
  function holdMessage(leftName) {
    if (leftName === null) return "Measure one of your main speakers to continue. You can skip the rest after that.";
    const name = String(leftName).trim();
    const plain = name === "" || name.toLowerCase() === "l" || name.toLowerCase() === "left";
    return "Measure " + (plain ? "your Left speaker" : "your Left speaker (" + name + ")") + " to continue. You can skip the rest after that.";
  }

  /** The completion beep's channel: the parked one, or for a subwoofer the first enabled
      speaker that is not one. speakers [{index, type}]. */
  function cueChannel(parked, speakers) {
    const speaker = speakers.find((s) => s.index === parked);
    if (!speaker || speaker.type !== "Subwoofer") return parked;
    const other = speakers.find((s) => s.type !== "Subwoofer");
    return other ? other.index : parked;
  }

  /** The server name of a speaker's own nearfield capture: "geo/" + channel + channel, three digits each. */
  const ownCaptureName = (channel) => "geo/" + String(channel).padStart(3, "0") + String(channel).padStart(3, "0") + ".wav";

  /** The SVG path of a level envelope (peaks, any scale) in a box w by h: one bar per peak,
      scaled to the loudest; "" when there is nothing to draw. */
  // The envelope is drawn in dB below its loudest peak, down to this range: on a linear scale a
  // sweep among quiet stretches is one block on a line, which reads as a slider's knob.
  const ENVELOPE_RANGE_DB = 60;

  // The drawing spans the sound itself (what lies within this many dB of the loudest peak, and
  // a tenth of that again on each side), not the capture's silent lead-in and tail.
  const ENVELOPE_SPAN_DB = 40;

  function envelopePath(peaks, w, h) {
    if (!Array.isArray(peaks)) return "";
    const all = peaks.map((v) => Math.abs(Number(v))).map((v) => (Number.isFinite(v) ? v : 0));
    const loudest = Math.max(0, ...all);
    if (!all.length || !(loudest > 0)) return "";
    const heard = loudest * Math.pow(10, -ENVELOPE_SPAN_DB / 20);
    const first = all.findIndex((v) => v >= heard);
    const last = all.length - 1 - [...all].reverse().findIndex((v) => v >= heard);
    const margin = Math.ceil((last - first + 1) / 10);
    const values = all.slice(Math.max(0, first - margin), Math.min(all.length, last + 1 + margin));
    const step = w / values.length;
    return values.map((v, i) => {
      const below = v > 0 ? 20 * Math.log10(v / loudest) : -Infinity;
      const half = Math.max(0, 1 + below / ENVELOPE_RANGE_DB) * (h / 2);
      const x = (i + 0.5) * step;
      return "M" + x.toFixed(2) + " " + (h / 2 - half).toFixed(2) + "V" + (h / 2 + half).toFixed(2);
    }).join("");
  }

  /* ----- Facts of the run ----- */

  const onScreen = () => currentPage === SCREEN;
  const busy = () => state.countingDown || state.measuring;
  const entries = () => state.order.map((c) => state.speakers.get(c));
  const handled = (entry) => !!entry && entry.status === "done";
  const nameOf = (channel) => {
    const entry = state.speakers.get(channel);
    return entry ? entry.name : "A speaker";
  };

  function twoClocks() {
    return flowPages.runsOnTwoDevices(flowState) && !flowState.sameHardware;
  }

  function timingRefRequired() {
    if (flowPages.runsOnTwoDevices(flowState)) return !flowState.sameHardware && flowState.wizardUseLoopback !== true;
    return !!flowState.deviceIsAggregate;
  }

  function timingRefMeasured() {
    if (state.timingRefChannel === null) return false;
    if (state.timingRefChannel >= 0) return handled(state.speakers.get(state.timingRefChannel));
    return entries().some((e) => handled(e) && e.type !== "Height" && e.type !== "Subwoofer");
  }

  const partialExitAllowed = () => !timingRefRequired() || timingRefMeasured();
  const reparkOwed = () => state.reparkChannel === null || state.reparkChannel >= 0;
  const everyFloorSpeakerHandled = () => entries().every((e) => e.type === "Height" || handled(e));

  function cap() {
    return gainCap(flowState.headroomDb);
  }

  /** Hands the leaving rules to the flows and redraws the footer. */
  function publish() {
    flowState.nearfieldCaptures = entries().filter(handled).length;
    flowState.nearfieldSetComplete = everyFloorSpeakerHandled();
    flowState.nearfieldNeedsTimingRef = timingRefRequired();
    flowState.nearfieldPartialExitAllowed = partialExitAllowed();
    flowState.reparkOwed = reparkOwed() || !partialExitAllowed() || busy();
    if (onScreen()) pageFlows.render();
  }

  /* ----- Checklist (A) ----- */

  function rebuild() {
    const enabled = geoEnabledSpeakers();
    const next = new Map();
    for (const speaker of enabled) {
      const existing = state.speakers.get(speaker.index);
      const sub = speaker.type === "Subwoofer";
      next.set(speaker.index, existing
        ? { ...existing, name: speaker.name, type: speaker.type }
        : {
          index: speaker.index, name: speaker.name, type: speaker.type,
          status: state.importedChannels.has(speaker.index) ? "done" : "pending",
          standoffMm: sub ? 0 : state.standoffMm, envelope: state.importedEnvelopes.get(ownCaptureName(speaker.index)) || null,
        });
    }
    state.speakers = next;
    state.order = enabled.map((s) => s.index);
    if (!state.speakers.has(state.current)) {
      const open = entries().find((e) => !handled(e));
      state.current = open ? open.index : state.order.length ? state.order[0] : -1;
    }
  }

  /* ----- Drawing ----- */

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function setStatus(text) {
    setText("nf-status", text);
  }

  function showError(text) {
    setText("nf-error", text);
    show("nf-error", !!text);
  }

  function showButton(label, fill) {
    setText("nf-measure-label", label);
    byId("nf-ring").style.setProperty("--fill", String(Math.max(0, Math.min(1, fill))));
    show("nf-ring", fill > 0);
  }

  const SVG = "http://www.w3.org/2000/svg";
  const ENVELOPE_W = 72;
  const ENVELOPE_H = 18;

  /** The row's drawing of its capture's level envelope, or null without one. */
  function envelopeDrawing(entry) {
    const d = envelopePath(entry.envelope, ENVELOPE_W, ENVELOPE_H);
    if (!d) return null;
    const svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("class", "nf-envelope");
    svg.setAttribute("viewBox", "0 0 " + ENVELOPE_W + " " + ENVELOPE_H);
    svg.setAttribute("width", String(ENVELOPE_W));
    svg.setAttribute("height", String(ENVELOPE_H));
    svg.setAttribute("role", "img");
    svg.setAttribute("aria-label", "Level envelope of " + entry.name + "'s capture");
    // A box of its own behind the drawing: a small chart, not a control on the row.
    const frame = document.createElementNS(SVG, "rect");
    frame.setAttribute("class", "nf-envelope-frame");
    frame.setAttribute("width", String(ENVELOPE_W));
    frame.setAttribute("height", String(ENVELOPE_H));
    frame.setAttribute("rx", "2");
    const path = document.createElementNS(SVG, "path");
    path.setAttribute("d", d);
    const title = document.createElementNS(SVG, "title");
    title.textContent = "Level of the capture over time";
    svg.append(title, frame, path);
    return svg;
  }

  function render() {
    const list = byId("nf-list");
    const locked = busy() || state.test !== null;
    list.replaceChildren(...entries().map((entry) => {
      const row = element("li", "nf-row" + (entry.index === state.current ? " current" : "") + (handled(entry) ? " done" : ""));
      row.dataset.channel = String(entry.index);
      row.append(element("span", "meas-num", String(entry.index + 1)), element("span", "nf-name", entry.name),
        element("span", "nf-role", ROLE_LABELS[entry.type] || "Speaker"));
      const drawing = handled(entry) ? envelopeDrawing(entry) : null;
      // The drawing says what it is: without a word it reads as a slider.
      if (drawing) row.append(element("span", "nf-envelope-label", "Level"), drawing);
      const chip = element("button", "nf-chip " + entry.status);
      chip.type = "button";
      chip.append(element("span", "nf-chip-status", entry.status[0].toUpperCase() + entry.status.slice(1)));
      if (handled(entry)) {
        chip.append(element("span", "nf-chip-delete", "Delete"));
        chip.addEventListener("click", (event) => {
          event.stopPropagation();
          if (!locked) confirmDelete(entry.index);
        });
      }
      chip.disabled = locked && handled(entry);
      row.append(chip);
      row.addEventListener("click", () => {
        if (busy() || state.test !== null) return;
        stopIdentify();
        state.current = entry.index;
        render();
      });
      return row;
    }));
    const all = entries();
    setText("nf-progress", all.filter(handled).length + " / " + all.length + " measured");

    const current = state.speakers.get(state.current);
    show("nf-current-fields", !!current);
    if (current) {
      setText("nf-card-title", "Ch " + (current.index + 1) + " \u2014 " + current.name);
      setText("nf-card-text", current.type === "Subwoofer" ? "Hold the microphone on the subwoofer's grille." : "Park the microphone in front of this speaker at the distance below.");
    } else if (all.length) {
      setText("nf-card-title", "All speakers handled");
      setText("nf-card-text", "Every speaker is measured. Re-measure any row from the list, or continue.");
    } else {
      setText("nf-card-title", "No enabled speakers");
      setText("nf-card-text", "Enable speakers on the Speaker Configuration page first.");
    }
    const sub = !!current && current.type === "Subwoofer";
    show("nf-standoff-row", !sub);
    show("nf-grille", sub);
    const noMic = !(flowState.micChannel >= 0);
    show("nf-no-mic", noMic && !!current);
    if (!busy()) showButton(current && handled(current) ? "Re-measure" : "Measure", 0);
    byId("nf-measure").disabled = !busy() && (!current || noMic || state.test !== null);
    show("nf-abort", busy());
    setText("nf-identify", state.identifyChannel >= 0 ? "Stop" : "Identify");
    for (const id of ["nf-identify", "nf-standoff", "nf-delay", "nf-gain-limit"]) byId(id).disabled = locked || (id === "nf-identify" && !current);
    byId("flow-back").disabled = busy() && onScreen();
    renderHold();
    publish();
  }

  /** The hold lines of D and E in the error line, unless something else is shown there. */
  function renderHold() {
    const line = byId("nf-hold");
    let text = "";
    if (!busy()) {
      if (twoClocks() && reparkOwed()) {
        text = "Measure your Left speaker first \u2014 it sets this session's timing reference.";
      } else if (!partialExitAllowed()) {
        const named = state.timingRefChannel !== null && state.timingRefChannel >= 0 ? state.speakers.get(state.timingRefChannel) : null;
        text = holdMessage(named ? named.name : state.timingRefChannel === null ? "" : null);
      }
    }
    line.textContent = text;
    line.hidden = !text;
  }

  function syncGainList() {
    const limitCap = cap();
    state.gainLimitDb = normalizedLimit(state.gainLimitDb, limitCap);
    const select = byId("nf-gain-limit");
    select.replaceChildren(...gainOptions(limitCap).map((db) => {
      const option = element("option", "", gainText(db));
      option.value = String(db);
      return option;
    }));
    select.value = String(state.gainLimitDb);
  }

  /* ----- Native questions ----- */

  function askTimingReference() {
    state.timingRefChannel = null;
    const generation = state.entryGeneration;
    callNative("autoSelectLeftChannel").then((answer) => {
      if (generation !== state.entryGeneration) return;
      const channel = Number(answer);
      state.timingRefChannel = answer !== null && answer !== "" && answer !== undefined && Number.isInteger(channel) && channel >= 0 ? channel : -1;
      render();
    });
  }

  function askRepark(selectIt) {
    if (!twoClocks()) {
      state.reparkChannel = -1;
      return;
    }
    state.reparkChannel = null;
    callNative("crossSessionResumeLeftFirstChannel").then((answer) => {
      const channel = Number(answer);
      state.reparkChannel = answer !== null && answer !== "" && answer !== undefined && Number.isInteger(channel) && channel >= 0 ? channel : -1;
      if (selectIt && state.reparkChannel >= 0 && state.speakers.has(state.reparkChannel) && !busy()) state.current = state.reparkChannel;
      render();
    });
  }

  function stopIdentify() {
    if (state.identifyChannel < 0) return;
    state.identifyChannel = -1;
    callNative("stopIdentify");
  }

  /* ----- Capture cycle (G) ----- */

  function press() {
    // Until the first rate check answers no countdown shows: a press then does nothing.
    if (state.checkingToStart) return;
    if (busy()) {
      abort();
      return;
    }
    showError("");
    state.shortReports.clear();
    start();
  }

  async function start() {
    const current = state.speakers.get(state.current);
    if (!current || busy()) return;
    if (sessionRateDialogs.refusesCapture()) return;
    if (captureRateCheck.isInFlight()) return;
    stopIdentify();
    state.countingDown = true;
    state.checkingToStart = true;
    const verdict = await captureRateCheck.check();
    state.checkingToStart = false;
    if (!state.countingDown) return;
    if (verdict !== "pass" || !onScreen() || state.current !== current.index) {
      reset();
      return;
    }
    const seconds = Number(byId("nf-delay").value);
    state.delay = seconds > 0 ? seconds : DEFAULT_DELAY_S;
    state.remaining = state.delay;
    setStatus("Stand clear \u2014 sweep starting\u2026");
    showButton(String(state.remaining), 1);
    render();
    state.countdownTimer = setInterval(tick, COUNTDOWN_STEP_MS);
  }

  async function tick() {
    state.remaining--;
    if (state.remaining > 0) {
      showButton(String(state.remaining), state.remaining / state.delay);
      return;
    }
    stopCountdown();
    state.countingDown = true;
    const verdict = await captureRateCheck.check();
    if (!state.countingDown) return;
    if (verdict !== "pass" || !onScreen()) {
      setStatus("");
      reset();
      return;
    }
    fire();
  }

  function fire() {
    const current = state.speakers.get(state.current);
    state.countingDown = false;
    if (!current) {
      reset();
      return;
    }
    state.measuring = true;
    state.userAborted = false;
    state.restoredChannel = -1;
    current.status = "measuring";
    showButton("0%", 0);
    setStatus("Measuring from " + current.name + "\u2026 sweeping every speaker to map the layout \u2014 keep the room quiet.");
    const seed = state.seedChannel === current.index;
    if (seed) state.seedChannel = -1;
    render();
    // A subwoofer is measured on its grille: no standoff.
    const standoff = current.type === "Subwoofer" ? 0 : current.standoffMm > 0 ? current.standoffMm : state.standoffMm;
    callNative("recordGeoPosition", current.index, standoff, state.gainLimitDb, seed);
  }

  function stopCountdown() {
    clearInterval(state.countdownTimer);
    state.countdownTimer = null;
    state.countingDown = false;
  }

  /** Back to idle: the buttons as they are between captures. */
  function reset() {
    stopCountdown();
    state.measuring = false;
    const current = state.speakers.get(state.current);
    if (current && current.status === "measuring") current.status = "pending";
    render();
  }

  /** Stops a countdown that can no longer lead to a capture; true when one ran. */
  function cancelCountdown() {
    if (!state.countingDown) return false;
    state.keptName = "";
    captureRateCheck.invalidate();
    stopCountdown();
    state.seedChannel = -1;
    reset();
    return true;
  }

  /** Why the session stopped this screen's capture, in the status line; a kept previous
      capture is named after it. */
  function stopReason(text) {
    setStatus(text + (state.keptName ? " " + state.keptName + "\u2019s previous measurement was kept." : ""));
  }

  /** A new stream anchor may settle (or create) an owed re-park: ask again. */
  function onStreamAnchor() {
    if (onScreen()) askRepark(false);
  }

  /** The speaker configuration changed: the checklist follows it. */
  function onSpeakersChanged() {
    rebuild();
    if (onScreen()) render();
    else publish();
  }

  function abort() {
    stopTest();
    const wasCountingDown = state.countingDown;
    stopCountdown();
    state.seedChannel = -1;
    if (state.measuring) {
      if (state.abortAwaited) return;
      state.abortAwaited = true;
      state.userAborted = true;
      if (byId("nf-status").textContent === "Analyzing sweep\u2026") setStatus("");
      callNative("abortSweep");
      return;
    }
    if (wasCountingDown) captureRateCheck.invalidate();
    setStatus("");
    reset();
  }

  /* ----- Events ----- */

  function onProgress(payload) {
    if (!state.measuring) return;
    const raw = Number(payload !== null && typeof payload === "object" ? payload.percent : payload);
    if (!Number.isFinite(raw)) return;
    const percent = Math.max(0, Math.min(100, raw));
    showButton(Math.round(percent) + "%", percent / 100);
  }

  function onSweepProcessing() {
    if (state.measuring && !state.userAborted) setStatus("Analyzing sweep\u2026");
  }

  function onPositionRecorded(payload) {
    const record = payload || {};
    const parked = Number(record.parkedChannel !== undefined ? record.parkedChannel : record.posCh);
    if (record.playEnvelopes !== undefined) state.playEnvelopes = record.playEnvelopes;
    callNative("playMeasurementCueBeep", cueChannel(parked, geoEnabledSpeakers()));
    state.measuring = false;
    state.abortAwaited = false;
    stopCountdown();
    // A capture ends any other speaker's "measuring" (native code may park elsewhere).
    for (const other of state.speakers.values()) if (other.status === "measuring") other.status = "pending";
    const entry = state.speakers.get(parked);
    if (entry) {
      entry.status = "done";
      entry.envelope = record.envelope === undefined ? null : record.envelope;
    }
    askRepark(false);
    const at = state.order.indexOf(parked);
    let nextChannel = -1;
    for (let step = 1; at >= 0 && step <= state.order.length; step++) {
      const candidate = state.order[(at + step) % state.order.length];
      if (!handled(state.speakers.get(candidate))) {
        nextChannel = candidate;
        break;
      }
    }
    // With every speaker handled there is no current one: the card says so.
    state.current = nextChannel;
    const name = entry ? entry.name : nameOf(parked);
    setStatus(name + " captured. " + (nextChannel >= 0 ? "Next: " + nameOf(nextChannel) + " \u2014 park the mic, then press Measure." : "All speakers handled."));
    render();
    if (state.shortReports.size > 0 && !state.acceptLevels && onScreen()) openQuietDialog(parked);
  }

  function onRowRestored(payload) {
    const record = payload || {};
    const channel = Number(record.parkedChannel);
    const entry = state.speakers.get(channel);
    if (record.playEnvelopes !== undefined) state.playEnvelopes = record.playEnvelopes;
    state.restoredChannel = channel;
    if (!entry) return;
    entry.status = "done";
    if (record.envelope !== undefined) entry.envelope = record.envelope;
    if (Number(record.standoffMm) > 0) entry.standoffMm = Number(record.standoffMm);
    render();
  }

  /** True when the abort was this screen's capture. */
  function onSweepAborted(payload) {
    if (!state.abortAwaited && !state.measuring && !state.countingDown) return false;
    const reason = payload !== null && typeof payload === "object" ? payload.reason : payload;
    const userAborted = state.userAborted;
    const restored = state.restoredChannel;
    state.abortAwaited = false;
    state.userAborted = false;
    state.restoredChannel = -1;
    state.measuring = false;
    stopCountdown();
    state.shortReports.clear();
    closeQuietDialog();
    const current = state.speakers.get(state.current);
    if (current && current.index !== restored) current.status = "pending";
    state.keptName = current && current.index === restored ? current.name : "";
    // The user's own abort needs no explanation; the capture's line goes.
    if (userAborted) setStatus("");
    else if (!STOP_REASONS_WITHOUT_TEXT.includes(reason)) {
      setStatus(current && current.index === restored
        ? "Measurement stopped \u2014 " + current.name + "'s previous measurement was kept."
        : "Measurement stopped. Ready to try again.");
    }
    if (onScreen()) startMeter();
    askRepark(false);
    render();
    return true;
  }

  function onCrossLevelShort(report) {
    if (!report || typeof report !== "object") return;
    state.shortReports.set(Number(report.out_ch), report);
  }

  function onLevelOutOfRange(payload) {
    const record = payload || {};
    const peak = Number(record.peak_dbfs);
    if (record.too_low && peak < QUIET_PEAK_DBFS) {
      showError("Measurement cancelled \u2014 almost no signal was picked up (peaked at " + Math.round(peak) +
        " dBFS). Check the microphone connection, phantom power, and input gain, then measure again.");
      return;
    }
    const delta = Math.round(Math.abs(Number(record.gain_delta_db)));
    showError("Your input gain is too " + (record.too_low ? "low" : "high") + ". Please " + (record.too_low ? "raise" : "lower") +
      " the input gain" + (delta > 0 ? " " + delta + " dB" : "") + " so that the peak lands in the green band of the meter.");
  }

  function onAutoTrimCapped(payload) {
    const record = payload || {};
    const entry = state.speakers.get(Number(record.out_ch));
    const name = entry ? entry.name : "A speaker";
    showError(name + (record.too_low
      ? " stayed below the target level even at maximum boost \u2014 check it is connected, unmuted and turned up. The measurement continued at the best level available."
      : " stayed above the target level \u2014 turn it down at the amplifier or receiver. The measurement continued at the best level available."));
  }

  function onClipping() {
    showError(CLIPPING_TEXT);
  }

  function onCaptureDeleted(payload) {
    const channel = Number(payload !== null && typeof payload === "object" ? payload.channel : payload);
    const entry = state.speakers.get(channel);
    state.importedChannels.delete(channel);
    // The capture's imported envelopes go with it: every row it was parked for, and its
    // own sweep in every other row.
    const row = "geo/" + String(channel).padStart(3, "0");
    const own = String(channel).padStart(3, "0") + ".wav";
    for (const name of [...state.importedEnvelopes.keys()]) if (name.startsWith(row) || name.endsWith(own)) state.importedEnvelopes.delete(name);
    if (entry) {
      entry.status = "pending";
      entry.envelope = null;
    }
    // What the status line said of the captures ("… All speakers handled.") no longer stands.
    setStatus("");
    askRepark(false);
    render();
  }

  function onResumeGeoPositions(channels) {
    state.importedChannels = new Set((Array.isArray(channels) ? channels : []).map(Number));
    for (const channel of state.importedChannels) {
      const entry = state.speakers.get(channel);
      if (entry) {
        entry.status = "done";
        if (!entry.envelope) entry.envelope = state.importedEnvelopes.get(ownCaptureName(channel)) || null;
      }
    }
    if (onScreen()) render();
    else publish();
  }

  /** onResumeEnvelopes ([{name, env}]): the level envelopes of a resumed measurement's
      captures, fetched back from the service (they may come after its nearfield rows). An
      imported speaker's row shows its own capture's envelope; one the page holds already
      (captured in this session) stays. */
  function onResumeEnvelopes(items) {
    for (const item of Array.isArray(items) ? items : []) {
      if (!item || typeof item !== "object" || typeof item.name !== "string" || !item.name || !Array.isArray(item.env)) continue;
      state.importedEnvelopes.set(item.name, item.env);
    }
    for (const channel of state.importedChannels) {
      const entry = state.speakers.get(channel);
      if (entry && handled(entry) && !entry.envelope) entry.envelope = state.importedEnvelopes.get(ownCaptureName(channel)) || null;
    }
    if (onScreen()) render();
  }

  function onAllCleared() {
    state.importedChannels.clear();
    state.importedEnvelopes.clear();
    for (const entry of state.speakers.values()) {
      entry.status = "pending";
      entry.envelope = null;
    }
    state.playEnvelopes = null;
    // Nor what the status line said of the captures gone.
    setStatus("");
    showError("");
    if (onScreen()) render();
    else publish();
  }

  /* ----- Deleting a capture ----- */

  async function confirmDelete(channel) {
    if (!state.noConfirmDelete) {
      const box = element("input");
      box.type = "checkbox";
      const label = element("label", "nf-dont-ask");
      label.append(box, " Don't ask again this session");
      const answer = await pageDialog.ask("Discard this measurement?", [
        "This removes the nearfield recording for " + nameOf(channel) + ". You can re-measure it any time.", label,
      ], [{ label: "Cancel", value: false }, { label: "Discard", value: true, primary: true }]);
      if (answer !== true) return;
      if (box.checked) state.noConfirmDelete = true;
    }
    callNative("deleteGeoCapture", channel);
  }

  /* ----- Too-quiet dialogue (J) ----- */

  function openQuietDialog(parked) {
    const reports = [...state.shortReports.values()];
    const limitCap = cap();
    const offer = raiseOffer(reports, state.gainLimitDb, limitCap);
    const dialog = byId("nf-quiet");
    dialog.dataset.parked = String(parked);
    dialog.dataset.currentCap = String(offer.currentCap);
    const list = byId("nf-quiet-list");
    list.replaceChildren(...reports.map((r) => element("li", "", nameOf(Number(r.out_ch)) + ": about " + Math.ceil(Number(r.deficit_db)) + " dB short")));
    const select = byId("nf-quiet-raise");
    select.replaceChildren(...offer.raises.map((raise) => {
      const option = element("option", "", gainText(raise));
      option.value = String(raise);
      return option;
    }));
    if (offer.preselected !== null) select.value = String(offer.preselected);
    const canRaise = offer.raises.length > 0;
    show("nf-quiet-raise-row", canRaise);
    byId("nf-quiet-increase").hidden = !canRaise;
    setText("nf-quiet-reason", canRaise ? "" : noRaiseReason(offer, limitCap, reports.length));
    show("nf-quiet-reason", !canRaise);
    setText("nf-quiet-test-status", "");
    dialog.hidden = false;
    renderQuietButtons();
  }

  function closeQuietDialog() {
    stopTest();
    byId("nf-quiet").hidden = true;
  }

  const quietOpen = () => !byId("nf-quiet").hidden;

  /** The level the next capture would use with the chosen raise. */
  function raisedLimit() {
    const currentCap = Number(byId("nf-quiet").dataset.currentCap);
    const raise = Number(byId("nf-quiet-raise").value) || 0;
    return Math.min(cap(), Math.max(state.gainLimitDb, currentCap + raise));
  }

  function renderQuietButtons() {
    const testing = state.test !== null;
    setText("nf-quiet-test", testing ? "Stop" : "Test");
    for (const id of ["nf-quiet-increase", "nf-quiet-accept", "nf-quiet-raise"]) byId(id).disabled = testing;
  }

  async function startTest() {
    const parked = Number(byId("nf-quiet").dataset.parked);
    const test = { id: 0, early: [] };
    state.test = test;
    renderQuietButtons();
    render();
    const answer = await callNative("geoTestSweep", parked, raisedLimit());
    if (state.test !== test) return;
    const id = Number(answer);
    if (!(id > 0)) {
      state.test = null;
      setText("nf-quiet-test-status", "Couldn't start the test.");
      renderQuietButtons();
      render();
      return;
    }
    test.id = id;
    for (const [kind, event] of test.early.splice(0)) (kind === "step" ? onTestStep : onTestDone)(event);
  }

  function stopTest() {
    if (state.test === null) return;
    state.test = null;
    callNative("geoTestSweepStop");
    if (byId("nf-quiet")) renderQuietButtons();
  }

  function onTestStep(event) {
    const record = event || {};
    const test = state.test;
    if (!test) return;
    if (test.id === 0) {
      test.early.push(["step", record]);
      return;
    }
    if (Number(record.test_id) !== test.id) return;
    setText("nf-quiet-test-status", "Playing " + nameOf(Number(record.out_ch)) + " (" + (Number(record.idx) + 1) + " of " + Number(record.total) + ")");
  }

  function onTestDone(event) {
    const record = event || {};
    const test = state.test;
    if (!test) return;
    if (test.id === 0) {
      test.early.push(["done", record]);
      return;
    }
    if (Number(record.test_id) !== test.id) return;
    state.test = null;
    if (!record.stopped) setText("nf-quiet-test-status", "Test finished");
    renderQuietButtons();
    render();
  }

  function increaseLevel() {
    const parked = Number(byId("nf-quiet").dataset.parked);
    state.gainLimitDb = normalizedLimit(raisedLimit(), cap());
    syncGainList();
    state.seedChannel = parked;
    closeQuietDialog();
    if (state.speakers.has(parked)) state.current = parked;
    showError("");
    state.shortReports.clear();
    render();
    start();
  }

  /* ----- Entering and leaving (B, M) ----- */

  function startMeter() {
    if (!(flowState.micChannel >= 0)) return;
    callNative("getMicrophonePermissionStatus").then((answer) => {
      const status = answer && typeof answer === "object" ? answer.status : answer;
      if (onScreen() && (status === "authorized" || status === "not_applicable")) callNative("startLevelMonitor");
    });
  }

  function enter() {
    state.entryGeneration++;
    rebuild();
    showError("");
    askTimingReference();
    const option = STANDOFFS.find((s) => Math.abs(s.mm - state.standoffMm) <= 0.01);
    byId("nf-standoff").value = String(option ? option.mm : GEO_DEFAULT_STANDOFF_MM);
    syncGainList();
    if (!state.abortAwaited) state.measuring = false;
    stopCountdown();
    render();
    if (state.abortAwaited) {
      showButton("0%", 0);
      show("nf-abort", true);
    }
    startMeter();
    askRepark(true);
    if (state.gainLimitDb > 0) {
      setText("nf-gain-notice-text", "While the microphone is parked at one speaker, the far speakers are turned up by up to " +
        gainText(state.gainLimitDb) + " so that every speaker is heard clearly.");
      show("nf-gain-notice", true);
    }
  }

  function leave() {
    captureRateCheck.invalidate();
    stopCountdown();
    stopIdentify();
    if (state.measuring && !state.abortAwaited) {
      state.abortAwaited = true;
      callNative("abortSweep");
    }
    if (!state.abortAwaited) state.measuring = false;
    closeQuietDialog();
    show("nf-gain-notice", false);
    callNative("stopLevelMonitor");
    byId("flow-back").disabled = false;
    publish();
  }

  function install() {
    const fill = (id, values) => byId(id).replaceChildren(...values.map(([value, label]) => {
      const option = element("option", "", label);
      option.value = String(value);
      return option;
    }));
    fill("nf-standoff", STANDOFFS.map((s) => [s.mm, s.label]));
    fill("nf-delay", DELAYS_S.map((s) => [s, s + " s"]));
    byId("nf-delay").value = String(DEFAULT_DELAY_S);
    byId("nf-standoff").addEventListener("change", (event) => {
      state.standoffMm = Number(event.target.value);
      const current = state.speakers.get(state.current);
      if (current && current.type !== "Subwoofer") {
        current.standoffMm = state.standoffMm;
        roomMap.setStandoff(current.index, state.standoffMm);
      }
    });
    byId("nf-gain-limit").addEventListener("change", (event) => {
      state.gainLimitDb = normalizedLimit(Number(event.target.value), cap());
    });
    byId("nf-measure").addEventListener("click", press);
    byId("nf-abort").addEventListener("click", abort);
    byId("nf-identify").addEventListener("click", () => {
      if (state.identifyChannel >= 0) {
        stopIdentify();
      } else if (state.current >= 0) {
        state.identifyChannel = state.current;
        callNative("playIdentifyTone", state.current);
      }
      render();
    });
    byId("nf-gain-notice-ok").addEventListener("click", () => show("nf-gain-notice", false));
    byId("nf-quiet-test").addEventListener("click", () => (state.test ? stopTest() : startTest()));
    byId("nf-quiet-increase").addEventListener("click", increaseLevel);
    byId("nf-quiet-accept").addEventListener("click", () => {
      state.acceptLevels = true;
      closeQuietDialog();
    });
    window.addEventListener("keydown", (event) => {
      if (event.key !== "Escape" || !quietOpen()) return;
      if (state.test) stopTest();
      else closeQuietDialog();
    });
    showButton("Measure", 0);
    pageFlows.register(SCREEN, { enter, leave });
    sessionRateDialogs.registerCountdown({ screen: SCREEN, cancel: cancelCountdown, stopReason });
  }

  return {
    install, cancelCountdown, onSpeakersChanged, onStreamAnchor, onProgress, onSweepProcessing, onPositionRecorded, onRowRestored, onSweepAborted, onCrossLevelShort,
    onLevelOutOfRange, onAutoTrimCapped, onClipping, onCaptureDeleted, onResumeGeoPositions, onResumeEnvelopes, onAllCleared,
    onTestStep, onTestDone, state, standoffLabel,
    // Pure rules, for tests.
    gainCap, gainOptions, normalizedLimit, gainText, raiseOffer, noRaiseReason, holdMessage, cueChannel, envelopePath, ownCaptureName,
  };
})();
