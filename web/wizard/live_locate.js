/* ===== Live mic locating ===== */

// "Locate Mic" on the measurement screen: native code follows the microphone from a
// continuous test signal while the user carries it; the page decides when that is
// possible, hands over at most 8 speakers chosen for good geometry around the
// microphone with their timing facts, and shows the fixes and every refusal. The pure
// functions take a layout record (liveLocateLayout); the page's state lives in
// liveLocate only. Everything runs on the page's one thread.

const LIVE_LOCATE_MAX_SPEAKERS = 8;
const LIVE_LOCATE_MAX_HEIGHTS = 4;
const LIVE_LOCATE_BAND_HZ = [500, 8000];
const LIVE_LOCATE_MAX_RANGE_M = 30;
const LIVE_LOCATE_SPEED_OF_SOUND_MPS = 343;
const LIVE_LOCATE_SCHEME_KEY = "velko_live_locate_scheme";
const LIVE_LOCATE_GAIN_LAW_KEY = "velko_live_locate_gain_law";
const LIVE_LOCATE_DIAG_KEY = "velko_live_locate_diag";
const LIVE_LOCATE_STRUCTURAL_REASONS = ["counters", "few_stamps", "quality", "disagree", "epoch"];

const LIVE_LOCATE_TEXT = {
  rebuilding: "Still loading this measurement\u2019s layout \u2014 live locating turns on when it finishes.",
  nearfieldIncomplete: "Live locating features needs a nearfield measurement from every speaker.",
  firstPosition: "Record your primary listening position first \u2014 live locating needs it.",
  tooFew: "Live mic locating needs at least 3 located speakers",
  stereoStructural: "The input and output devices could not be clock-matched closely enough for two-speaker live locating on this setup. Put the mic and speakers on one audio interface.",
  stereoLostSync: "The input and output devices lost sync during the nearfield measurement. Wait a moment, then re-measure the nearfield to enable two-speaker live locating.",
  stereoRemeasure: "Re-measure one speaker's nearfield to enable live locating in this session",
  weak: "Weak solution \u2014 dot paused. Check the speaker layout, or try the other mode.",
  weakFallback: "Weak solution \u2014 dot paused. Check the speaker layout.",
  fallback: "Chain delays are from an earlier session \u2014 running Mode 2 (wide window) for this run.",
};

function liveLocateStoredFlag(key, fallback) {
  try {
    const value = window.localStorage.getItem(key);
    return value === null ? fallback : value;
  } catch (error) {
    return fallback;
  }
}

const liveLocate = {
  on: false,
  scheme: liveLocateStoredFlag(LIVE_LOCATE_SCHEME_KEY, "cyclic") === "zc" ? "zc" : "cyclic",
  gainLaw: liveLocateStoredFlag(LIVE_LOCATE_GAIN_LAW_KEY, "1") !== "0",
  diag: liveLocateStoredFlag(LIVE_LOCATE_DIAG_KEY, "0") === "1",
  developerMode: false,
  fallback: false,
  nativeNotice: "",
  selectionNotice: "",
  lastFix: null,              // {x, y, z, time}
  lastRecordedAt: 0,          // when the last listening position was recorded (ms)
  selection: null,
  mic: null,                  // {x, y, z, residualMs, speakers, valid}
};

/* ----- The layout's facts ----- */

// A layout record: {decode, store, speakers (the nearfield order: enabled {index, name,
// type}), standoffM(ch), mainPosition, micChannel, rebuilding}.

const liveIsAbsolute = (meta) => Boolean(meta && (meta.singleClock || meta.alignedClock));

function liveNearfieldComplete(layout) {
  return layout.speakers.length > 0 && layout.speakers.every((s) => layout.store.ownArrival(s.index) !== null);
}

/** The row whose reference peaks are sent: the main position's when it has any, else the
    lowest-numbered primary row that has some. */
function liveLocateReferenceRow(layout) {
  const rows = layout.store.positionRows;
  const main = rows.find((row) => row.num === layout.mainPosition);
  if (main && main.refPeak.size > 0) return main;
  const primaries = rows.filter((row) => (row.type === "main" || row.type === "primary") && row.refPeak.size > 0);
  return primaries.sort((a, b) => a.num - b.num)[0] || null;
}

/** The speakers that can be sent: located, in the nearfield order, not subwoofers. */
function liveLocateSpeakers(layout) {
  const { decode, store } = layout;
  if (!decode) return [];
  const reference = liveLocateReferenceRow(layout);
  const candidates = [];
  for (const speaker of layout.speakers) {
    const located = decode.speakers[speaker.index];
    if (!located || speaker.type === "Subwoofer") continue;
    const own = store.ownArrival(speaker.index);
    const peak = reference ? reference.refPeak.get(speaker.index) : undefined;
    candidates.push({
      ch: speaker.index, x: located.x, y: located.y, z: located.z || 0,
      tau: own === null ? null : own - layout.standoffM(speaker.index) / LIVE_LOCATE_SPEED_OF_SOUND_MPS,
      ref_peak: peak > 0 ? peak : null,
      isHeight: speaker.type === "Height",
    });
  }
  return candidates;
}

/** The two-speaker layout's common absolute epoch: {key, offsets: ch -> seconds} or null. */
function liveLocateStereoInfo(layout) {
  const { decode, store } = layout;
  if (!decode || !decode.stereoPair) return null;
  const located = Object.values(decode.speakers).filter((s) => s.type !== "Subwoofer");
  if (located.length !== 2) return null;
  const metas = located.map((s) => store.rowMeta.get(s.ch));
  if (!metas.every((meta) => liveIsAbsolute(meta) && meta.epochKey)) return null;
  const [a, b] = metas.map((meta) => meta.epochKey);
  let key = null;
  if (a === b) key = a;
  else if (store.newer.get(a) === b) key = b;
  else if (store.newer.get(b) === a) key = a;
  if (key === null) return null;
  const offsets = {};
  for (let i = 0; i < 2; i++) {
    const offset = store.usableOffset(metas[i].epochKey, key);
    if (offset === null || !Number.isFinite(offset)) return null;
    offsets[located[i].ch] = offset;
  }
  return { key, offsets };
}

/** At least this many speakers are needed. */
function liveLocateMinSpeakers(layout) {
  if (liveLocateStereoInfo(layout)) return 2;
  return layout.decode && layout.decode.dim === 3 ? 4 : 3;
}

function liveLocateNeedsFirstPosition(layout) {
  return !layout.store.positionRows.some((row) => row.type === "main");
}

/** Why two speakers cannot locate: the title of the button. */
function liveLocateStereoGateTitle(layout) {
  for (const speaker of layout.speakers) {
    const meta = layout.store.rowMeta.get(speaker.index);
    if (!meta || liveIsAbsolute(meta) || meta.singleClock || !meta.alignedReason) continue;
    return LIVE_LOCATE_STRUCTURAL_REASONS.includes(meta.alignedReason) ? LIVE_LOCATE_TEXT.stereoStructural : LIVE_LOCATE_TEXT.stereoLostSync;
  }
  return LIVE_LOCATE_TEXT.stereoRemeasure;
}

/** The button: {label, disabled, title, notice} and whether locating is possible. */
function liveLocateButtonState(layout) {
  const running = liveLocate.on;
  const label = running ? "Stop locating" : "Locate Mic";
  let why = "";
  let notice = "";
  if (!layout.decode || !liveNearfieldComplete(layout)) {
    why = layout.rebuilding ? LIVE_LOCATE_TEXT.rebuilding : LIVE_LOCATE_TEXT.nearfieldIncomplete;
  } else if (liveLocateNeedsFirstPosition(layout)) {
    why = LIVE_LOCATE_TEXT.firstPosition;
    notice = why;
  } else if (liveLocateSpeakers(layout).length < liveLocateMinSpeakers(layout)) {
    why = layout.decode.stereoPair ? liveLocateStereoGateTitle(layout) : LIVE_LOCATE_TEXT.tooFew;
  } else if (!(layout.micChannel >= 0)) {
    why = "Choose the microphone input first.";
  }
  const possible = why === "";
  return { label, disabled: !possible && !running, title: why, notice, possible };
}

/* ----- Choosing the speakers ----- */

/** Where the microphone probably is: {point, source}. */
function liveLocateSelectionSeed(layout) {
  const fix = liveLocate.lastFix;
  if (fix && fix.time > liveLocate.lastRecordedAt) return { point: fix, source: "last_fix" };
  const mics = layout.decode ? layout.decode.mics : [];
  const nums = layout.store.positionRows.map((row) => row.num);
  if (nums.length > 0) {
    const last = mics.find((m) => m.num === Math.max(...nums));
    if (last) return { point: last, source: "recorded_pos" };
  }
  const main = mics.find((m) => m.num === layout.mainPosition);
  const primary = main || mics.filter((m) => m.type === "main" || m.type === "primary").sort((a, b) => a.num - b.num)[0];
  if (primary) return { point: primary, source: "primary" };
  return { point: { x: 0, y: 0, z: 0 }, source: "centroid" };
}

/** The smallest eigenvalue of the weighted covariance of unit vectors; 0 for fewer than
    dimensions + 1 of them. */
function liveLocateSpreadScore(members, dim) {
  if (members.length < dim + 1) return 0;
  const total = members.reduce((sum, m) => sum + m.weight, 0);
  const mean = Array.from({ length: dim }, (_, i) => members.reduce((sum, m) => sum + m.weight * m.u[i], 0) / total);
  const matrix = Array.from({ length: dim }, (_, i) => Array.from({ length: dim }, (_, j) =>
    members.reduce((sum, m) => sum + m.weight * (m.u[i] - mean[i]) * (m.u[j] - mean[j]), 0) / total));
  const { values } = geoJacobiEig(matrix);
  return values[values.length - 1];
}

/** At most 8 speakers around the seed, Left and Right first, at most 4 heights; sorted by
    channel. Returns {chosen, record}. */
function liveLocateSelectSpeakers(layout, candidates) {
  const dim = layout.decode && layout.decode.dim === 3 ? 3 : 2;
  const seed = liveLocateSelectionSeed(layout);
  const p = seed.point;
  const items = candidates.map((c) => {
    const v = [c.x - p.x, c.y - p.y, dim === 3 ? c.z - (p.z || 0) : 0];
    const d = Math.max(0.05, Math.hypot(...v));
    return { candidate: c, d, u: v.slice(0, dim).map((x) => x / d) };
  });
  const nearest = Math.min(...items.map((item) => item.d));
  for (const item of items) item.weight = (nearest / item.d) ** 2;

  const taken = [];
  const pair = geoFramePair(layout.decode);
  for (const side of pair || []) {
    const item = items.find((i) => i.candidate.ch === side.ch);
    if (item && !taken.includes(item)) taken.push(item);
  }
  const heights = () => taken.filter((i) => i.candidate.isHeight).length;
  while (taken.length < LIVE_LOCATE_MAX_SPEAKERS) {
    let best = null;
    let bestScore = -Infinity;
    for (const item of items) {
      if (taken.includes(item) || (item.candidate.isHeight && heights() >= LIVE_LOCATE_MAX_HEIGHTS)) continue;
      const score = liveLocateSpreadScore([...taken, item], dim);
      // Within 1e-9 the scores are equal: the nearer speaker wins.
      if (best === null || score > bestScore + 1e-9 || (Math.abs(score - bestScore) <= 1e-9 && item.d < best.d)) {
        best = item;
        bestScore = score;
      }
    }
    if (!best) break;
    taken.push(best);
  }
  const chosen = taken.map((i) => i.candidate).sort((a, b) => a.ch - b.ch);
  const channelOf = (side) => (side && taken.some((i) => i.candidate.ch === side.ch) ? side.ch : null);
  return {
    chosen,
    record: {
      sent: chosen.map((c) => c.ch),
      total: candidates.length,
      seedSource: seed.source,
      lambdaChosen: liveLocateSpreadScore(taken, dim),
      lambdaFull: liveLocateSpreadScore(items, dim),
      left: channelOf(pair && pair[0]),
      right: channelOf(pair && pair[1]),
      heights: heights(),
    },
  };
}

/* ----- Timing facts ----- */

/** The common epoch of the sent speakers' rows: {key, offsets: ch -> seconds} or null. */
function liveLocateTauEpochInfo(layout, chosen) {
  const { store } = layout;
  let key = null;
  const keys = {};
  for (const speaker of chosen) {
    const meta = store.rowMeta.get(speaker.ch);
    if (!meta || !meta.epochKey) return null;
    const newer = store.newer.get(meta.epochKey);
    // Only a single-clock row may stand in for the epoch that superseded its own.
    if (newer !== undefined && !meta.singleClock) return null;
    const common = newer === undefined ? meta.epochKey : newer;
    if (key !== null && common !== key) return null;
    key = common;
    keys[speaker.ch] = meta.epochKey;
  }
  if (key === null) return null;
  const offsets = {};
  for (const speaker of chosen) {
    const offset = store.offset(keys[speaker.ch], key);
    if (offset === null || !Number.isFinite(offset)) return null;
    offsets[speaker.ch] = offset;
  }
  return { key, offsets };
}

/** The farthest the microphone can be from a sent speaker (m); 0 when unknown. */
function liveLocateMicRangeMaxM(layout, chosen, stereo) {
  let range = 0;
  for (const mic of layout.decode ? layout.decode.mics : []) {
    for (const s of chosen) {
      const d = Math.hypot(mic.x - s.x, mic.y - s.y, (mic.z || 0) - (s.z || 0));
      if (d <= LIVE_LOCATE_MAX_RANGE_M && d > range) range = d;
    }
  }
  if (range > 0 || !stereo) return range;
  for (const row of layout.store.positionRows) {
    if ((row.type !== "main" && row.type !== "primary") || !liveIsAbsolute(row)) continue;
    for (const s of chosen) {
      const arrival = row.t.get(s.ch);
      if (arrival === undefined || s.tau === null) continue;
      const d = LIVE_LOCATE_SPEED_OF_SOUND_MPS * (arrival - s.tau + (stereo.offsets[s.ch] || 0));
      if (d > range) range = d;
    }
  }
  return range;
}

/** What startLocalization gets: {payload, record} or {refusal} when it cannot start. */
function liveLocateStartRequest(layout) {
  if (!layout.decode || !liveNearfieldComplete(layout)) return { refusal: "nearfield" };
  const candidates = liveLocateSpeakers(layout);
  const selection = candidates.length > LIVE_LOCATE_MAX_SPEAKERS ? liveLocateSelectSpeakers(layout, candidates) : null;
  const chosen = selection ? selection.chosen : candidates;
  if (chosen.length < liveLocateMinSpeakers(layout)) return { refusal: "speakers" };
  if (!(layout.micChannel >= 0)) return { refusal: "mic" };
  if (liveLocateNeedsFirstPosition(layout)) return { refusal: "position" };

  const stereo = liveLocateStereoInfo(layout);
  const timing = stereo || liveLocateTauEpochInfo(layout, chosen);
  const speakers = chosen.map((s) => ({
    ch: s.ch, x: s.x, y: s.y, z: s.z,
    tau: s.tau === null ? null : s.tau + (timing ? timing.offsets[s.ch] || 0 : 0),
    ref_peak: s.ref_peak,
  }));
  const payload = {
    micChannel: layout.micChannel,
    dim: layout.decode.dim || 2,
    band: LIVE_LOCATE_BAND_HZ.slice(),
    speakers,
    scheme: liveLocate.scheme,
    gain_law: liveLocate.gainLaw,
    absolute: Boolean(stereo),
    epoch_key: stereo ? stereo.key : "",
    tau_epoch_key: timing ? timing.key : "",
    mic_range_max_m: liveLocateMicRangeMaxM(layout, chosen, stereo),
  };
  if (liveLocate.developerMode) payload.diag = liveLocate.diag;
  return { payload, record: selection ? selection.record : null, total: candidates.length };
}

/** The notice for a refusal from native code. */
function liveLocateRefusalText(refusal) {
  const r = refusal || {};
  if (r.reason === "delay_budget") {
    if (r.stale && r.fixable_by_repark) {
      return "Live locating needs chain-delay data from this session \u2014 re-measure any one main speaker\u2019s nearfield (not the subwoofer) to re-anchor it.";
    }
    if (r.suggest_zc) {
      return (r.stale ? "This rig\u2019s chain delays don\u2019t fit Mode 1 at this sample rate \u2014 "
        : "Your speakers are spread too wide for Mode 1 at this sample rate \u2014 ") + "switch to Mode 2 and try again.";
    }
    return (r.stale ? "Live locate can\u2019t fit this rig: the chain delay from an earlier session plus the longest speaker path comes to "
      : "Live locate can\u2019t fit this layout: the longest speaker path works out to ") +
      Number(r.budget_ms).toFixed(1) + " ms, more than the " + Number(r.window_ms).toFixed(1) + " ms window at this sample rate. " +
      "Check the speaker and listening positions for an entry that\u2019s off by a factor.";
  }
  if (r.reason === "epoch") {
    if (r.aligned === false) {
      return LIVE_LOCATE_STRUCTURAL_REASONS.includes(r.aligned_reason)
        ? "Live locate can\u2019t start: the input and output devices can\u2019t be clock-matched closely enough for two-speaker live locating on this setup. Put the mic and speakers on one audio interface."
        : "Live locate can\u2019t start: the input and output devices aren\u2019t holding sync right now. Wait a moment and try again.";
    }
    return "Re-measure one speaker\u2019s nearfield to enable live locating this session.";
  }
  return "Live locating isn\u2019t available right now.";
}

/** The selection's log line. */
function liveLocateSelectionLog(record) {
  return "live locate: " + record.sent.length + " of " + record.total + " speakers (" +
    (record.left !== null ? "L=ch" + record.left + ", " : "") + (record.right !== null ? "R=ch" + record.right + ", " : "") +
    "heights " + record.heights + ", seed=" + record.seedSource + ", \u03bbmin " + record.lambdaChosen.toFixed(2) +
    " of full " + record.lambdaFull.toFixed(2) + ")";
}

/* ----- The page ----- */

/** The room map's layout as live locating reads it. */
function liveLocateLayout() {
  return {
    decode: roomMap.decode && roomMap.decode.ok ? roomMap.decode : null,
    store: roomMap.store,
    speakers: geoEnabledSpeakers(),
    standoffM: (ch) => geoStandoffMm(ch) / 1000,
    mainPosition: roomMap.mainPosition,
    micChannel: flowState.micChannel,
    rebuilding: roomMap.rebuildingSince !== null,
  };
}

function liveLocateShowNotice(text, needsAction) {
  const line = byId("live-locate-notice");
  if (!line) return;
  line.textContent = text;
  line.classList.toggle("needs-action", Boolean(needsAction));
}

function updateLiveLocateButton() {
  const layout = liveLocateLayout();
  if (liveLocate.on && !liveNearfieldComplete(layout)) stopLiveLocate();
  const state = liveLocateButtonState(layout);
  const button = byId("live-locate-button");
  if (!button) return;
  button.textContent = state.label;
  button.disabled = state.disabled;
  if (state.title) button.title = state.title;
  else button.removeAttribute("title");
  if (!liveLocate.on && state.notice) liveLocateShowNotice(state.notice, false);
  // The first position recorded: its request no longer stands beside a button that works.
  else if (!liveLocate.on && byId("live-locate-notice").textContent === LIVE_LOCATE_TEXT.firstPosition) liveLocateShowNotice("", false);
  byId("live-locate-scheme").value = liveLocate.scheme;
  byId("live-locate-scheme").disabled = liveLocate.on;
  const rec = byId("live-locate-rec");
  rec.hidden = !liveLocate.developerMode;
  rec.disabled = liveLocate.on;
  rec.textContent = liveLocate.diag ? "Rec \u25cf" : "Rec";
}

function liveLocateRunningNotice() {
  const text = [liveLocate.nativeNotice, liveLocate.selectionNotice].filter(Boolean).join(" ");
  liveLocateShowNotice(text || "Starting\u2026", false);
}

/** The button: starts locating, or stops it. captureRefused() tells whether the session
    rate refuses a capture now. */
function toggleLiveLocate(captureRefused = () => false) {
  if (liveLocate.on) return stopLiveLocate();
  const layout = liveLocateLayout();
  if (captureRefused()) return;
  const request = liveLocateStartRequest(layout);
  if (request.refusal) {
    updateLiveLocateButton();
    return;
  }
  liveLocate.on = true;
  liveLocate.fallback = false;
  liveLocate.nativeNotice = "";
  liveLocate.selection = request.record;
  const sent = request.payload.speakers.length;
  liveLocate.selectionNotice = sent < request.total
    ? "Locating with " + sent + " of your " + request.total + " speakers, chosen around the " +
      (request.record.seedSource === "centroid" ? "room centre." : "mic.")
    : "";
  if (request.record) wizardWebLog(liveLocateSelectionLog(request.record));
  callNative("startLocalization", request.payload);
  liveLocateRunningNotice();
  updateLiveLocateButton();
}

/** Ends locating; native code is told unless it ended it itself. */
function stopLiveLocate(tellNative = true) {
  liveLocate.on = false;
  liveLocate.fallback = false;
  if (tellNative) callNative("stopLocalization");
  liveLocate.mic = null;
  roomMap.lastLiveFix = null;
  liveLocateShowNotice("", false);
  updateLiveLocateButton();
  renderGeoMap();
}

function setLiveLocateScheme(scheme) {
  if (liveLocate.on || (scheme !== "cyclic" && scheme !== "zc")) return;
  liveLocate.scheme = scheme;
  try { window.localStorage.setItem(LIVE_LOCATE_SCHEME_KEY, scheme); } catch (error) { /* storage off: this page only */ }
}

function setLiveLocateRecording(on) {
  if (!liveLocate.developerMode || liveLocate.on) return;
  liveLocate.diag = Boolean(on);
  try { window.localStorage.setItem(LIVE_LOCATE_DIAG_KEY, on ? "1" : "0"); } catch (error) { /* this page only */ }
}

/** A listening position was recorded: a later live fix seeds the next selection again. */
function liveLocateOnPositionRecorded() {
  liveLocate.lastRecordedAt = Date.now();
}

const liveLocateEvents = {
  onMicPositionUpdate: (fix) => {
    if (!liveLocate.on || !fix) return;
    const x = Number(fix.x);
    const y = Number(fix.y);
    const z = Number(fix.z) || 0;
    if (!Number.isFinite(x) || !Number.isFinite(y)) return;
    liveLocate.mic = { x, y, z, residualMs: Number(fix.residualMs), speakers: Number(fix.speakers), valid: true };
    liveLocate.lastFix = { x, y, z, time: Date.now() };
    roomMap.lastLiveFix = { x, y, z };
    liveLocateShowNotice(Number(fix.speakers) + " spk \u00b7 \u00b1" + Number(fix.residualMs).toFixed(2) + " ms", false);
    renderGeoMap();
  },
  onLocalizationWeak: () => {
    if (liveLocate.on) liveLocateShowNotice(liveLocate.fallback ? LIVE_LOCATE_TEXT.weakFallback : LIVE_LOCATE_TEXT.weak, false);
  },
  onLocalizationSchemeFallback: () => {
    if (!liveLocate.on) return;
    liveLocate.fallback = true;
    liveLocate.nativeNotice = LIVE_LOCATE_TEXT.fallback;
    liveLocateRunningNotice();
  },
  onLocalizationPeriodScaled: (info) => {
    if (!liveLocate.on || !info) return;
    wizardWebLog("live locate: period scaled x" + info.factor + " order " + info.order + ", " + info.period_ms + " ms, first fix " + info.first_fix_s + " s");
  },
  onLocalizationStopped: () => stopLiveLocate(false),
  onLocalizationRefused: (refusal) => {
    liveLocate.on = false;
    liveLocate.fallback = false;
    liveLocate.mic = null;
    roomMap.lastLiveFix = null;
    updateLiveLocateButton();
    liveLocateShowNotice(liveLocateRefusalText(refusal), true);
    renderGeoMap();
  },
};

function installLiveLocate() {
  const button = byId("live-locate-button");
  if (!button) return;
  button.addEventListener("click", () => toggleLiveLocate(sessionRateDialogs.refusesCapture));
  byId("live-locate-scheme").addEventListener("change", (event) => {
    setLiveLocateScheme(event.target.value);
    updateLiveLocateButton();
  });
  byId("live-locate-rec").addEventListener("click", () => {
    setLiveLocateRecording(!liveLocate.diag);
    updateLiveLocateButton();
  });
  updateLiveLocateButton();
}
