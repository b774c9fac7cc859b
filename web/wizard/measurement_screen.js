/* ===== Measurement screen (screen 10) ===== */

// The listening positions: Measure counts down, checks the sample rate, asks native code
// to record one position (a sweep through every enabled speaker) and adds what comes back
// to the list, where each position can be played back or deleted. The positions' arrival
// rows and the map are the room map's (room_map.js); this screen keeps the list, the cycle
// and the counts the flows read (flowState.primaryPositions, secondaryPositions,
// measurementBusy). Runs on the page's one thread; timers die with the cycle they belong to.
const measurementScreen = (() => {
  const SCREEN = 10;
  const NEARFIELD_SCREEN = 18;
  const DEVICE_TIMING_SCREEN = 30;
  const COUNTDOWN_STEP_MS = 1000;
  const COMPLETE_STATUS_MS = 2500;
  const AUTO_NEXT_FIRST_MS = 50;
  const AUTO_NEXT_SECOND_MS = 100;
  const DEFAULT_DELAY_S = 7;
  const AUTO_NEXT_DELAY_S = 10;
  const DELAYS_S = [3, 5, 7, 10, 15, 20, 25, 30, 40, 50, 60];
  const CLIPPING_TEXT = "Clipping was detected. Turn the input gain down slightly and try again.";
  const TYPE_HINTS = { main: "Recording primary listening positions.", client: "Recording secondary listening positions." };

  const state = {
    positions: [],            // {num, type, channels, envelopes, imported, wavFilenames once a removal named them}
    positionType: "main",
    measuring: false,         // a sweep runs
    takeEnded: false,         // the last take ended and no other began: its late reports are stale
    countingDown: false,      // from the first check until the sweep is asked for
    checkingToStart: false,   // the first check is in flight: no countdown shows yet
    countdownTimer: null,
    remaining: 0,
    delay: DEFAULT_DELAY_S,   // the countdown's full scale
    abortAwaited: false,      // abortSweep was called; onSweepAborted ends the cycle
    autoNext: false,
    userChangedDelay: false,
    autoChain: 0,             // the current automatic-next chain; older ones are cancelled
    statusTimer: null,
    statusText: "",           // the cycle's own status line text
    guideStatus: "",          // the seat-area guide's advice, shown while idle
    playing: -1,              // the position being played
    playQueue: [],            // its channels still to play
    downloading: new Set(),   // imported positions being fetched for playback
  };

  /* ----- Pure rules ----- */

  /** "Ch 1,2,3" for channels 0, 1 and 2. */
  function channelsLabel(channels) {
    return "Ch " + (channels || []).map((c) => Number(c) + 1).join(",");
  }

  const isSecondary = (type) => type === "client" || type === "secondary";

  /** The positions without number num, numbered 1, 2, 3… again in order. */
  function withoutPosition(positions, num) {
    return positions.filter((p) => p.num !== num).map((p, i) => ({ ...p, num: i + 1 }));
  }

  /** A position number after position deleted went: null when it was that one. */
  function renumberedReference(reference, deleted) {
    if (reference === null || reference === undefined) return reference;
    if (reference === deleted) return null;
    return reference > deleted ? reference - 1 : reference;
  }

  /** The positions after channel left the measurement: answered ([{index, channels,
      wav_filenames}], index being the position's number) gives the new channel lists and
      file names; the removed channel and its envelope go from every position. */
  function positionsAfterRemoval(positions, channel, answered) {
    const answers = new Map((Array.isArray(answered) ? answered : []).filter((a) => a && typeof a === "object").map((a) => [Number(a.index), a]));
    return positions.map((position) => {
      const answer = answers.get(position.num);
      const channels = (answer && Array.isArray(answer.channels) ? answer.channels.map(Number) : position.channels)
        .filter((c) => c !== channel);
      const envelopeOf = (c) => {
        const at = position.channels.indexOf(c);
        return Array.isArray(position.envelopes) && at >= 0 && at < position.envelopes.length ? position.envelopes[at] : null;
      };
      const next = { ...position, channels, envelopes: Array.isArray(position.envelopes) ? channels.map(envelopeOf) : position.envelopes };
      if (answer && Array.isArray(answer.wav_filenames)) next.wavFilenames = answer.wav_filenames.map(String);
      return next;
    });
  }

  /** The channel the completion beep plays on: groups [{main, main2, phantom, isLfe,
      support}], speakers [{index, type}] (enabled ones), channels of the position. -1: none. */
  function cueChannel(groups, speakers, channels) {
    const isSub = (c) => speakers.some((s) => s.index === c && s.type === "Subwoofer");
    const valid = (c) => Number.isInteger(c) && c >= 0;
    const group = (groups || []).find((g) => g && !g.isLfe);
    let channel = -1;
    if (group) {
      const support = Array.isArray(group.support) ? group.support : [];
      const picks = group.phantom ? [group.main, group.main2] : [group.main, support[0]];
      channel = picks.find(valid);
      if (channel === undefined) channel = -1;
    }
    const positionChannels = (channels || []).map(Number);
    if (channel >= 0) {
      if (!isSub(channel)) return channel;
      const inPosition = positionChannels.find((c) => !isSub(c));
      if (inPosition !== undefined) return inPosition;
      const speaker = speakers.find((s) => s.type !== "Subwoofer");
      return speaker ? speaker.index : channel;
    }
    return positionChannels.length > 0 ? positionChannels[0] : -1;
  }

  /* ----- The screen ----- */

  const onScreen = () => currentPage === SCREEN;
  const busy = () => state.countingDown || state.measuring;

  function enabledSpeakerCount() {
    return flowState.speakers.filter((s) => s && s.enabled).length;
  }

  function countPositions() {
    flowState.primaryPositions = state.positions.filter((p) => !isSecondary(p.type)).length;
    flowState.secondaryPositions = state.positions.length - flowState.primaryPositions;
  }

  /** The status line: the cycle's own text, else (while idle) the seat-area guide's advice. */
  function renderStatus() {
    setText("meas-status", state.statusText || (busy() ? "" : state.guideStatus));
  }

  function setStatus(text) {
    clearTimeout(state.statusTimer);
    state.statusTimer = null;
    state.statusText = text;
    renderStatus();
  }

  /** The seat-area guide proposes what the idle status line says ("" for nothing). */
  function showGuideStatus(text) {
    state.guideStatus = text;
    renderStatus();
  }

  function showError(text) {
    setText("meas-error", text);
    show("meas-error", !!text);
  }

  /** The Measure button: its label and the ring's fill (0..1). */
  function showButton(label, fill) {
    setText("meas-measure-label", label);
    byId("meas-ring").style.setProperty("--fill", String(Math.max(0, Math.min(1, fill))));
    show("meas-ring", fill > 0);
  }

  /** Disables what must not change while counting down or measuring (E), or enables it. */
  function lockControls() {
    const locked = busy();
    for (const id of ["meas-type-main", "meas-type-client", "meas-delay", "meas-auto-next", "meas-guide-reset"]) byId(id).disabled = locked;
    byId("flow-back").disabled = locked && onScreen();
    flowState.measurementBusy = locked;
    show("meas-abort", locked);
    renderStatus();
    renderList();
    pageFlows.render();
  }

  function idle() {
    state.countingDown = false;
    state.measuring = false;
    stopCountdownTimer();
    showButton("Measure", 0);
    lockControls();
  }

  function stopCountdownTimer() {
    clearInterval(state.countdownTimer);
    state.countdownTimer = null;
  }

  function cancelAutoNext() {
    state.autoChain++;
  }

  function chosenDelay() {
    const value = Number(byId("meas-delay").value);
    return Number.isFinite(value) ? value : DEFAULT_DELAY_S;
  }

  /* ----- The cycle ----- */

  function press() {
    // Until the first rate check answers no countdown shows: a press then does nothing.
    if (state.checkingToStart) return;
    if (busy()) {
      abort();
      return;
    }
    showError("");
    startCountdown();
  }

  async function startCountdown() {
    if (busy() || captureRateCheck.isInFlight() || !onScreen()) return;
    if (sessionRateDialogs.refusesCapture()) return;
    cancelAutoNext();
    if (liveLocate.on) stopLiveLocate();
    state.countingDown = true;
    state.checkingToStart = true;
    const verdict = await captureRateCheck.check();
    state.checkingToStart = false;
    if (!state.countingDown) return;
    if (verdict !== "pass" || !onScreen()) {
      idle();
      return;
    }
    const seconds = chosenDelay();
    state.remaining = seconds;
    state.delay = seconds > 0 ? seconds : DEFAULT_DELAY_S;
    lockControls();
    showButton(String(seconds), 1);
    setStatus("Move away from the microphone\u2026");
    state.countdownTimer = setInterval(tick, COUNTDOWN_STEP_MS);
  }

  async function tick() {
    state.remaining--;
    if (state.remaining > 0) {
      showButton(String(state.remaining), state.remaining / state.delay);
      return;
    }
    stopCountdownTimer();
    const verdict = await captureRateCheck.check();
    if (!state.countingDown) return;
    if (verdict !== "pass" || !onScreen()) {
      setStatus("");
      idle();
      return;
    }
    state.countingDown = false;
    state.measuring = true;
    state.takeEnded = false;
    showButton("0%", 0);
    setStatus("Measuring\u2026");
    lockControls();
    callNative("recordPosition", state.positionType);
  }

  function abort() {
    cancelAutoNext();
    const countingDown = state.countingDown;
    stopCountdownTimer();
    if (state.measuring) {
      if (state.abortAwaited) return;
      state.abortAwaited = true;
      setStatus("");
      callNative("abortSweep");
      return;
    }
    if (countingDown) captureRateCheck.invalidate();
    setStatus("");
    idle();
  }

  /** Counts down again after a completed sweep while "Auto next" is on (G). */
  function scheduleAutoNext() {
    if (!state.autoNext || !onScreen()) return;
    const chain = ++state.autoChain;
    const stillWanted = () => chain === state.autoChain && onScreen() && state.autoNext && !busy();
    setTimeout(() => {
      if (!stillWanted()) return;
      setTimeout(() => {
        if (stillWanted()) startCountdown();
      }, AUTO_NEXT_SECOND_MS);
    }, AUTO_NEXT_FIRST_MS);
  }

  /** Stops a countdown (not a sweep) that can no longer lead to a capture; true when one ran. */
  function cancelCountdown() {
    if (!state.countingDown) return false;
    abort();
    return true;
  }

  /* ----- Events ----- */

  function onProgress(payload) {
    if (currentPage === DEVICE_TIMING_SCREEN) return;
    if (currentPage === NEARFIELD_SCREEN) {
      nearfieldScreen.onProgress(payload);
      return;
    }
    // A sweep's own end report can come after its position (which ended the sweep here) and
    // after the next press began a countdown: it belongs to the sweep that is over.
    if (state.countingDown && !state.measuring) return;
    const raw = Number(payload !== null && typeof payload === "object" ? payload.percent : payload);
    if (!Number.isFinite(raw)) return;
    const percent = Math.max(0, Math.min(100, raw));
    if (percent > 0 && percent < 100) {
      showButton(Math.round(percent) + "%", percent / 100);
      setStatus("Measuring\u2026");
      show("meas-abort", true);
      return;
    }
    state.measuring = false;
    state.takeEnded = true;
    state.countingDown = false;
    state.abortAwaited = false;
    showButton("Measure", 0);
    if (percent === 0) {
      setStatus("");
    } else {
      setStatus("Sweep complete!");
      state.statusTimer = setTimeout(() => setStatus(""), COMPLETE_STATUS_MS);
      scheduleAutoNext();
    }
    lockControls();
  }

  function onSweepProcessing() {
    if (currentPage === NEARFIELD_SCREEN) {
      nearfieldScreen.onSweepProcessing();
      return;
    }
    if (state.measuring && !state.abortAwaited) setStatus("Analyzing sweep\u2026");
  }

  function onPositionRecorded(payload) {
    const record = payload || {};
    const channels = Array.isArray(record.channels) ? record.channels.map(Number) : [];
    const cue = cueChannel(flowState.groups, geoEnabledSpeakers(), channels);
    if (cue >= 0) callNative("playMeasurementCueBeep", cue);
    if (currentPage !== NEARFIELD_SCREEN) onProgress(100);
    state.playing = -1;
    state.playQueue = [];
    const num = state.positions.length + 1;
    const type = typeof record.type === "string" && record.type ? record.type : state.positionType;
    state.positions.push({ num, type, channels, envelopes: record.envelopes === undefined ? null : record.envelopes, imported: false });
    measGuideOnPositionRecorded(num, type, measGuideContext());
    flowState.lastPositionRecordedAt = Date.now();
    roomMap.selectedPosition = num;
    changed();
  }

  function onPositionDeleted(payload) {
    const num = Number(payload !== null && typeof payload === "object" ? payload.num : payload);
    if (!state.positions.some((p) => p.num === num)) return;
    state.positions = withoutPosition(state.positions, num);
    roomMap.selectedPosition = renumberedReference(roomMap.selectedPosition, num);
    roomMap.mainPosition = renumberedReference(roomMap.mainPosition, num);
    state.downloading.clear();
    if (state.playing >= 0) callNative("stopPlayback");
    state.playing = -1;
    state.playQueue = [];
    changed();
  }

  function onAllCleared() {
    state.positions = [];
    state.playing = -1;
    state.playQueue = [];
    state.downloading.clear();
    changed();
  }

  /** A resumed measurement's positions (null for none), all imported. */
  function onResumePositions(list) {
    const imported = (Array.isArray(list) ? list : []).map((p, i) => ({
      num: i + 1, type: p && typeof p.type === "string" && p.type ? p.type : "main",
      channels: p && Array.isArray(p.channelIndices) ? p.channelIndices.map(Number) : [], envelopes: null, imported: true,
    }));
    state.positions = imported;
    state.playing = -1;
    state.playQueue = [];
    state.downloading.clear();
    changed();
  }

  /** A speaker was removed from the recorded positions. */
  function onSpeakerRemoved(channel, answered) {
    state.positions = positionsAfterRemoval(state.positions, channel, answered);
    changed();
  }

  /** A take that was refused (clipping, a capture check) is over: the screen is idle again,
      with the refusal in its error line, not "Measuring…" beside it. */
  function takeRefused(text) {
    showError(text);
    if (!state.measuring) return;
    state.measuring = false;
    state.takeEnded = true;
    state.countingDown = false;
    state.abortAwaited = false;
    showButton("Measure", 0);
    setStatus("");
    lockControls();
  }

  function onClipping() {
    takeRefused(CLIPPING_TEXT);
  }

  function onRefused(text) {
    takeRefused(text === undefined || text === null ? "" : String(text));
  }

  function onTakeNoiseRetry() {
    cancelAutoNext();
    state.measuring = true;
    state.takeEnded = false;
    lockControls();
  }

  /** True when the abort was this screen's (the nearfield screen then ignores it). */
  function onSweepAborted() {
    if (!state.abortAwaited && !(busy() && onScreen())) return false;
    state.abortAwaited = false;
    state.measuring = false;
    state.takeEnded = true;
    state.countingDown = false;
    stopCountdownTimer();
    showButton("Measure", 0);
    // Progress 0: the status goes idle (a take the device's loss aborted named its speaker).
    setStatus("");
    lockControls();
    return true;
  }

  function onPlaybackStarted(payload) {
    const num = Number(payload !== null && typeof payload === "object" ? payload.num : payload);
    state.downloading.delete(num);
    if (state.playing !== num) state.playQueue = [];
    state.playing = num;
    renderList();
  }

  /** onPlaybackError (text): the recording could not be played; the queue is dropped. */
  function onPlaybackError(text) {
    state.playing = -1;
    state.playQueue = [];
    showError(text === undefined || text === null ? "" : String(text));
    renderList();
  }

  /** onMeasurementChannelStarted (channel): the sweep of one speaker of a position started. */
  function onChannelStarted(channel) {
    // A take that ended meanwhile (its device gone at its start) names no speaker any more.
    if (state.takeEnded && !state.measuring) return;
    const speaker = flowState.speakers[Number(channel)];
    const name = speaker && speaker.name ? speaker.name : "speaker " + (Number(channel) + 1);
    setStatus("Measuring " + name + "…");
  }

  function onPlaybackStopped() {
    if (state.playing >= 0 && state.playQueue.length > 0) {
      callNative("playbackPosition", state.playing, state.playQueue.shift(), true);
      return;
    }
    state.playing = -1;
    state.playQueue = [];
    renderList();
  }

  /** "onResumeDownloadStarted" {positionIndex, channelOrdinal}: an imported position fetched for playback. */
  function onDownloadStarted(payload) {
    const num = Number(payload && payload.positionIndex);
    if (!Number.isFinite(num)) return;
    state.downloading.add(num);
    renderList();
  }

  function onDownloadEnded(payload) {
    const num = Number(payload && payload.positionIndex);
    if (Number.isFinite(num)) state.downloading.delete(num);
    else state.downloading.clear();
    renderList();
  }

  function onDownloadError(payload) {
    onDownloadEnded(payload);
    const text = payload !== null && typeof payload === "object" ? payload.error : payload;
    if (text) showError("The recording could not be downloaded: " + text);
  }

  function changed() {
    countPositions();
    renderList();
    renderGeoMap();
    pageFlows.render();
  }

  /* ----- The list and the counter ----- */

  function play(position) {
    if (state.playing === position.num) {
      callNative("stopPlayback");
      return;
    }
    if (position.imported) {
      state.downloading.add(position.num);
      callNative("downloadResumePositionFile", position.num, 0);
      renderList();
      return;
    }
    if (position.channels.length === 0) return;
    state.playing = position.num;
    state.playQueue = position.channels.slice(1);
    callNative("playbackPosition", position.num, position.channels[0], true);
    renderList();
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function renderList() {
    const list = byId("meas-positions");
    const locked = busy();
    list.replaceChildren(...state.positions.map((position) => {
      const row = element("li", "meas-row" + (state.playing === position.num ? " playing" : ""));
      row.dataset.num = String(position.num);
      row.append(element("span", "meas-num", String(position.num)));
      row.append(element("span", "meas-badge" + (isSecondary(position.type) ? " sec" : ""), isSecondary(position.type) ? "SEC" : "PRI"));
      if (position.imported) row.append(element("span", "meas-badge imported", "IMPORTED"));
      if (roomMap.mainPosition === position.num) row.append(element("span", "meas-badge main", "Main"));
      row.append(element("span", "meas-channels", channelsLabel(position.channels)));
      const downloading = state.downloading.has(position.num);
      const playButton = element("button", "meas-play", downloading ? "Downloading\u2026" : state.playing === position.num ? "Stop" : "Play");
      playButton.type = "button";
      playButton.disabled = locked || downloading;
      playButton.addEventListener("click", () => play(position));
      const deleteButton = element("button", "meas-delete", "Delete");
      deleteButton.type = "button";
      deleteButton.disabled = locked || downloading;
      deleteButton.addEventListener("click", () => callNative("deletePosition", position.num));
      row.append(playButton, deleteButton);
      return row;
    }));
    fitPositionsToWindow();
    list.scrollTop = list.scrollHeight;
    const required = flowPages.requiredPositions(enabledSpeakerCount());
    const counted = flowPages.positionsCounted(flowState.primaryPositions, flowState.secondaryPositions);
    setText("meas-requirement", counted + " / " + required + " " + (counted >= required ? "Minimum met" : "Below minimum"));
    byId("meas-requirement").classList.toggle("met", counted >= required);
  }

  /* ----- Controls ----- */

  function choosePositionType(type) {
    state.positionType = type;
    callNative("setPositionType", type);
    byId("meas-type-main").classList.toggle("chosen", type === "main");
    byId("meas-type-client").classList.toggle("chosen", type === "client");
    setText("meas-type-hint", TYPE_HINTS[type]);
  }

  function setAutoNext(on) {
    state.autoNext = on;
    if (!on) {
      cancelAutoNext();
      return;
    }
    if (!state.userChangedDelay) {
      byId("meas-delay").value = String(AUTO_NEXT_DELAY_S);
      callNative("setPreSweepDelay", AUTO_NEXT_DELAY_S);
    }
  }

  function leave() {
    if (liveLocate.on) stopLiveLocate();
    cancelAutoNext();
    captureRateCheck.invalidate();
    stopCountdownTimer();
    state.countingDown = false;
    // Leaving aborts a running sweep (the flows call abortSweep); the screen is idle again.
    state.measuring = false;
    state.abortAwaited = false;
    state.playing = -1;
    state.playQueue = [];
    showButton("Measure", 0);
    setStatus("");
    flowState.measurementBusy = false;
    byId("flow-back").disabled = false;
    show("meas-abort", false);
  }

  function install() {
    const delay = byId("meas-delay");
    delay.replaceChildren(...DELAYS_S.map((s) => {
      const option = element("option", "", s + " s");
      option.value = String(s);
      return option;
    }));
    delay.value = String(DEFAULT_DELAY_S);
    delay.addEventListener("change", () => {
      state.userChangedDelay = true;
      callNative("setPreSweepDelay", Number(delay.value));
    });
    byId("meas-type-main").addEventListener("click", () => choosePositionType("main"));
    byId("meas-type-client").addEventListener("click", () => choosePositionType("client"));
    byId("meas-auto-next").addEventListener("change", (event) => setAutoNext(event.target.checked));
    byId("meas-measure").addEventListener("click", press);
    byId("meas-abort").addEventListener("click", abort);
    byId("meas-type-main").classList.add("chosen");
    setText("meas-type-hint", TYPE_HINTS.main);
    showButton("Measure", 0);
    renderList();
    pageFlows.register(SCREEN, { enter: renderList, leave });
    sessionRateDialogs.registerCountdown({ screen: SCREEN, cancel: cancelCountdown, stopReason: showError });
  }

  return {
    install, cancelCountdown, isBusy: busy, choosePositionType, showGuideStatus, onProgress, onSweepProcessing, onPositionRecorded, onPositionDeleted, onAllCleared, onResumePositions,
    onSpeakerRemoved,
    onClipping, onRefused, onTakeNoiseRetry, onSweepAborted, onPlaybackStarted, onPlaybackStopped, onPlaybackError, onChannelStarted, onDownloadEnded,
    onDownloadStarted, onDownloadError, state,
    // Pure rules, for tests.
    channelsLabel, withoutPosition, renumberedReference, cueChannel, positionsAfterRemoval,
  };
})();
