/* ===== Seat-area guide ===== */

// The measurement screen's guide bar: it asks for a few marked points around the seats,
// fits an elliptical seat area on the room map, proposes the emptiest spot of it and
// gauges up to which frequency the recorded positions cover the area. It works on the
// solved positions of the room map's layout; everything runs on the page's one thread
// and the guide's state lives in measGuide only.

const GUIDE_BASELINE_HZ = 160;
const GUIDE_OVERSAMPLE = 1.5;
const GUIDE_MIN_POINTS = 15;
const GUIDE_MIN_SEMIAXIS_M = 0.15;
const GUIDE_GRID_N = 21;
const GUIDE_REGION_MARGIN_FRAC = 0.1;
const GUIDE_REGION_MARGIN_M = 0.05;
const GUIDE_SPEED_OF_SOUND_MPS = 343;
const GUIDE_LABEL = "Seat area";

const GUIDE_ROLES = ["center", "low", "high", "front", "back", "left", "right"];
const GUIDE_DEF_COPY = {
  center: "Place the microphone at your main listening position, centered between the speakers at ear height.",
  low: "Keep the microphone in the same spot, at the lowest ear height you want covered.",
  high: "Keep the microphone in the same spot, at the highest ear height you want covered.",
  front: "Move the microphone straight forward, to the front edge of the seating area.",
  back: "Move the microphone straight back, to the rear edge of the seating area.",
  left: "Move the microphone to the left edge of the seating area.",
  right: "Move the microphone to the right edge, the same distance from center as the left one.",
};
const GUIDE_FLAT_CUES = ["at ear height", "slightly below ear height", "slightly above ear height"];
const GUIDE_HEIGHT_CUES = ["at your ear height", "at the lowest height you marked", "at the highest height you marked"];

const measGuide = {
  stage: 0,
  roles: null,
  boundNums: {},
  region: null,
  target: null,
  targetZ: null,
  fitted: false,
  bootstrapped: false,
  shown: { text: null, gauge: null, note: null },
};

const guideIsPrimary = (type) => type === "main" || type === "primary";
const guideWithMargin = (halfExtent) => halfExtent * (1 + GUIDE_REGION_MARGIN_FRAC) + GUIDE_REGION_MARGIN_M;

/** The roles to mark: with height speakers in three dimensions also the lowest and the
    highest ear height. */
function measGuideActiveRoles(decode) {
  const withHeight = Boolean(decode && decode.dim === 3 && decode.hasHeight);
  return withHeight ? GUIDE_ROLES.slice() : GUIDE_ROLES.filter((role) => role !== "low" && role !== "high");
}

function measGuideSpan(values) {
  const low = Math.min(...values);
  const high = Math.max(...values);
  return { mid: (low + high) / 2, half: (high - low) / 2 };
}

/** The area around points: the centre of their bounding box, each semi-axis half the
    extent with the margin (the horizontal ones at least the minimum). */
function measGuideFitRegion(points) {
  if (points.length === 0) return null;
  const x = measGuideSpan(points.map((p) => p.x));
  const y = measGuideSpan(points.map((p) => p.y));
  const z = measGuideSpan(points.map((p) => p.z || 0));
  return {
    cx: x.mid, cy: y.mid, cz: z.mid,
    ax: Math.max(GUIDE_MIN_SEMIAXIS_M, guideWithMargin(x.half)),
    ay: Math.max(GUIDE_MIN_SEMIAXIS_M, guideWithMargin(y.half)),
    az: guideWithMargin(z.half),
  };
}

/** The area from marked points (role -> point): the width comes from the left and right
    points, the centre's x from the others. */
function measGuideFitBoundRegion(byRole) {
  const points = Object.values(byRole);
  if (points.length === 0) return null;
  const { left, right } = byRole;
  const middle = Object.entries(byRole).filter(([role]) => role !== "left" && role !== "right").map(([, p]) => p);
  let cx;
  if (middle.length > 0) cx = middle.reduce((sum, p) => sum + p.x, 0) / middle.length;
  else if (left && right) cx = (left.x + right.x) / 2;
  else cx = (left || right).x;
  let halfWidth = 0;
  if (left && right) halfWidth = Math.hypot(right.x - left.x, right.y - left.y) / 2;
  else if (left || right) halfWidth = Math.abs((left || right).x - cx);
  const y = measGuideSpan(points.map((p) => p.y));
  const z = measGuideSpan(points.map((p) => p.z || 0));
  return {
    cx, cy: y.mid, cz: z.mid,
    ax: Math.max(GUIDE_MIN_SEMIAXIS_M, guideWithMargin(halfWidth)),
    ay: Math.max(GUIDE_MIN_SEMIAXIS_M, guideWithMargin(y.half)),
    az: guideWithMargin(z.half),
  };
}

/** How many positions lie inside the area (5 % slack) and the emptiest grid point:
    {inside, fill, target}. */
function measGuideCoverage(region, positions) {
  const { cx, cy, ax, ay } = region;
  const inside = positions.filter((p) => ((p.x - cx) / (1.05 * ax)) ** 2 + ((p.y - cy) / (1.05 * ay)) ** 2 <= 1).length;
  let fill = -1;
  let target = null;
  for (let row = 0; row < GUIDE_GRID_N; row++) {
    const y = cy - ay + (2 * ay * row) / (GUIDE_GRID_N - 1);
    for (let column = 0; column < GUIDE_GRID_N; column++) {
      const x = cx - ax + (2 * ax * column) / (GUIDE_GRID_N - 1);
      if (((x - cx) / ax) ** 2 + ((y - cy) / ay) ** 2 > 1.0001) continue;
      const nearest = positions.length === 0 ? 1e9 : Math.min(...positions.map((p) => Math.hypot(p.x - x, p.y - y)));
      if (nearest > fill) { fill = nearest; target = { x, y }; }
    }
  }
  return { inside, fill: Math.max(0, fill), target };
}

const guideLargestSemiAxis = (region) => Math.max(region.ax, region.ay, region.az || 0);

/** Positions needed to cover the area up to f. */
function measGuidePointsForFrequency(f, region) {
  const k = (2 * Math.PI * f * guideLargestSemiAxis(region)) / GUIDE_SPEED_OF_SOUND_MPS;
  return Math.ceil(GUIDE_OVERSAMPLE * (k + 1) ** 2);
}

/** The frequency n positions cover the area up to. */
function measGuideFrequencyForPoints(n, region) {
  if (n < 1) return 0;
  return (GUIDE_SPEED_OF_SOUND_MPS / (2 * Math.PI * guideLargestSemiAxis(region))) * (Math.sqrt(n / GUIDE_OVERSAMPLE) - 1);
}

function measGuideSupportedHz(coverage, region) {
  const byFill = coverage.fill >= 1e-6 && coverage.fill <= 1e8 ? GUIDE_SPEED_OF_SOUND_MPS / (4 * coverage.fill) : 0;
  return Math.max(0, Math.min(measGuideFrequencyForPoints(coverage.inside, region), byFill));
}

/** Positions an area needs at least, whatever the frequency. */
function measGuideFloor(enabledSpeakers) {
  return Math.max(Math.ceil(GUIDE_OVERSAMPLE * enabledSpeakers), GUIDE_MIN_POINTS);
}

function guideFirstUnmarked() {
  const at = measGuide.roles.findIndex((role) => measGuide.boundNums[role] === undefined);
  return at < 0 ? measGuide.roles.length : at;
}

function guideEnsureRoles(decode) {
  if (!measGuide.roles) measGuide.roles = measGuideActiveRoles(decode);
}

/** A position was recorded. context: {decode, nearfieldComplete, primaryNums}. */
function measGuideOnPositionRecorded(num, type, context) {
  if (!guideIsPrimary(type) || !context.nearfieldComplete) return;
  guideEnsureRoles(context.decode);
  if (!measGuide.bootstrapped) {
    measGuide.bootstrapped = true;
    if ((context.primaryNums || []).some((other) => other !== num)) {
      measGuide.fitted = true;
      return;
    }
  }
  if (measGuide.fitted || measGuide.stage >= measGuide.roles.length) return;
  measGuide.boundNums[measGuide.roles[measGuide.stage]] = num;
  measGuide.stage = guideFirstUnmarked();
}

/** A position was deleted; renumber maps each remaining number to its new one. */
function measGuideOnPositionDeleted(num, renumber = (n) => (n > num ? n - 1 : n)) {
  for (const [role, bound] of Object.entries(measGuide.boundNums)) {
    if (bound === num) delete measGuide.boundNums[role];
    else measGuide.boundNums[role] = renumber(bound);
  }
  measGuide.region = null;
  measGuide.target = null;
  measGuide.targetZ = null;
  if (!measGuide.fitted && measGuide.roles) measGuide.stage = guideFirstUnmarked();
}

/** Starts the guide over (not while a capture runs). */
function resetMeasGuide(decode) {
  measGuide.boundNums = {};
  measGuide.region = null;
  measGuide.target = null;
  measGuide.targetZ = null;
  measGuide.fitted = false;
  measGuide.stage = 0;
  measGuide.roles = measGuideActiveRoles(decode);
}

/** The area the guide works with now, or null. Its height counts only where the lowest
    and the highest ear height were marked and solved. */
function guideRegion(decode, primaries) {
  const solved = {};
  for (const [role, num] of Object.entries(measGuide.boundNums)) {
    const mic = decode.mics.find((m) => m.num === num);
    if (mic) solved[role] = mic;
  }
  const fromMarks = !measGuide.fitted && Object.keys(solved).length >= 3;
  const region = fromMarks ? measGuideFitBoundRegion(solved) : measGuideFitRegion(primaries);
  if (!region) return null;
  const withHeight = decode.dim === 3 && decode.hasHeight && !measGuide.fitted && solved.low && solved.high;
  return withHeight ? region : { ...region, cz: 0, az: 0 };
}

function guideGauge(supported, met, inside, floor, required, next) {
  const head = "~" + Math.round(supported) + " Hz";
  if (next === null) return head + (met ? " \u2713 " + GUIDE_BASELINE_HZ : " \u00b7 baseline " + GUIDE_BASELINE_HZ + " Hz");
  if (met) return head + " \u2713 " + GUIDE_BASELINE_HZ + " \u00b7 next \u2192 ~" + Math.round(next) + " Hz";
  if (supported >= GUIDE_BASELINE_HZ) return head + " \u00b7 need \u2265" + floor + " pts (" + inside + " now)";
  return head + " \u00b7 " + GUIDE_BASELINE_HZ + " Hz needs ~" + required + " pts (" + inside + " now)";
}

/** What the bar says of the primary positions measured but not on the map (the guide counts
    only those on it), or "". unplacedAfterReopen: the ones left off were measured on a
    reopened audio device, whose timing the speakers' nearfield captures do not share. */
function guideUnplacedNote(measured, placed, unplacedAfterReopen) {
  const missing = measured - placed;
  if (!(missing > 0)) return "";
  const subject = missing + " of " + measured + " positions " + (missing === 1 ? "is" : "are") + " not on the map";
  return subject + (unplacedAfterReopen ? ": measured after the audio device was reopened" : "") + ".";
}

/** One step of the guide on a redraw. context: {decode, nearfieldComplete, enabledSpeakers,
    rebuilding, gateMessage, measuredPrimaries, unplacedAfterReopen}. Returns what the bar
    shows: {hidden, text, gauge, met, status, reset, note}; status null means the guide
    proposes none. */
function measGuideSync(context) {
  const { decode } = context;
  const bar = { hidden: false, text: "", gauge: "", met: false, status: null, reset: false, note: "" };
  if (!decode || !context.nearfieldComplete) {
    measGuide.target = null;
    measGuide.targetZ = null;
    const showGate = Boolean(decode) && !context.rebuilding;
    return { ...bar, hidden: !showGate, text: showGate ? context.gateMessage : "" };
  }
  guideEnsureRoles(decode);
  const primaries = (decode.mics || []).filter((m) => guideIsPrimary(m.type));
  bar.note = guideUnplacedNote(context.measuredPrimaries, primaries.length, Boolean(context.unplacedAfterReopen));
  if (!measGuide.bootstrapped) {
    measGuide.bootstrapped = true;
    if (Object.keys(measGuide.boundNums).length === 0 && primaries.length > 0) measGuide.fitted = true;
    else measGuide.stage = guideFirstUnmarked();
  }
  const rolesLeft = !measGuide.fitted && measGuide.stage < measGuide.roles.length;
  measGuide.region = rolesLeft ? null : guideRegion(decode, primaries);
  bar.reset = measGuide.region !== null || measGuide.stage > 0;

  if (rolesLeft) {
    measGuide.target = null;
    measGuide.targetZ = null;
    return { ...bar, text: GUIDE_LABEL + " \u00b7 point " + (measGuide.stage + 1) + " of " + measGuide.roles.length,
      status: GUIDE_DEF_COPY[measGuide.roles[measGuide.stage]] };
  }
  const region = measGuide.region;
  if (!region) {
    return { ...bar, text: GUIDE_LABEL, status: measGuide.fitted
      ? "Place the microphone at your main listening position and press Measure."
      : "Working out the seat area from the points you marked \u2014 this takes a moment." };
  }

  const coverage = measGuideCoverage(region, primaries);
  const supported = measGuideSupportedHz(coverage, region);
  const floor = measGuideFloor(context.enabledSpeakers);
  const required = Math.max(measGuidePointsForFrequency(GUIDE_BASELINE_HZ, region), floor);
  const met = supported >= GUIDE_BASELINE_HZ && coverage.inside >= floor;
  measGuide.target = coverage.target;
  if (!coverage.target) {
    measGuide.targetZ = null;
    return { ...bar, text: GUIDE_LABEL, gauge: guideGauge(supported, met, coverage.inside, floor, required, null), met,
      status: "Move the microphone anywhere inside the seat area and press Measure." };
  }
  const withTarget = measGuideCoverage(region, [...primaries, coverage.target]);
  const next = measGuideSupportedHz(withTarget, region);
  const remainder = coverage.inside % 3;
  const hasHeight = region.az > 0;
  measGuide.targetZ = hasHeight ? [region.cz, region.cz - region.az, region.cz + region.az][remainder] : null;
  const cue = (hasHeight ? GUIDE_HEIGHT_CUES : GUIDE_FLAT_CUES)[remainder];
  return { ...bar, text: GUIDE_LABEL, gauge: guideGauge(supported, met, coverage.inside, floor, required, next), met,
    status: "Move the microphone to the blue ring, " + cue + ", then press Measure." };
}

/* ----- The bar on the measurement screen ----- */

const MEAS_NEARFIELD_INCOMPLETE = "Live locating features needs a nearfield measurement from every speaker.";

/** Every enabled speaker has its own nearfield arrival. */
function measNearfieldSetComplete() {
  const speakers = geoEnabledSpeakers();
  return speakers.length > 0 && speakers.every((s) => roomMap.store.ownArrival(s.index) !== null);
}

/** True when, in the two-speaker layout (whose positions need the speakers' absolute timing),
    every primary position row left off the map has an epoch that no located speaker's nearfield
    row shares and that no usable bridge joins to them: positions measured on a reopened device. */
function measUnplacedAfterReopen(decode) {
  if (!decode || !decode.ok || !decode.stereoPair) return false;
  const store = roomMap.store;
  const placed = new Set(decode.mics.map((m) => m.num));
  const unplaced = store.positionRows.filter((row) => guideIsPrimary(row.type) && !placed.has(row.num));
  const speakerEpochs = Object.values(decode.speakers).map((s) => store.rowMeta.get(s.ch)).filter(Boolean).map((meta) => meta.epochKey);
  return unplaced.length > 0 && unplaced.every((row) => row.epochKey !== null
    && speakerEpochs.some((epoch) => epoch !== row.epochKey && store.usableOffset(epoch, row.epochKey) === null));
}

function measGuideContext() {
  const decode = roomMap.decode && roomMap.decode.ok ? roomMap.decode : null;
  return {
    decode,
    measuredPrimaries: flowState.primaryPositions,
    unplacedAfterReopen: measUnplacedAfterReopen(decode),
    nearfieldComplete: measNearfieldSetComplete(),
    enabledSpeakers: geoEnabledSpeakers().length,
    rebuilding: roomMap.rebuildingSince !== null,
    gateMessage: MEAS_NEARFIELD_INCOMPLETE,
    primaryNums: roomMap.decode ? roomMap.decode.mics.filter((m) => guideIsPrimary(m.type)).map((m) => m.num) : [],
  };
}

/** Writes the guide bar from one sync; called on every map redraw. The status it
    proposes goes to the measurement screen's status line. */
function renderMeasGuide() {
  const bar = byId("meas-guide-bar");
  if (!bar) return;
  const view = measGuideSync(measGuideContext());
  bar.hidden = view.hidden;
  if (measGuide.shown.text !== view.text) {
    measGuide.shown.text = view.text;
    setText("meas-guide-text", view.text);
  }
  if (measGuide.shown.gauge !== view.gauge) {
    measGuide.shown.gauge = view.gauge;
    setText("meas-guide-gauge", view.gauge);
  }
  if (measGuide.shown.note !== view.note) {
    measGuide.shown.note = view.note;
    setText("meas-guide-note", view.note);
    show("meas-guide-note", view.note !== "");
  }
  byId("meas-guide-gauge").classList.toggle("met", view.met);
  show("meas-guide-reset", view.reset);
  measurementScreen.showGuideStatus(view.status || "");
  fitPositionsToWindow();
}

/** The blue ring of the next spot, for the map. */
function measGuideTargetMark() {
  const target = measGuide.target;
  return target ? { x: target.x, y: target.y, z: measGuide.targetZ === null ? 0 : measGuide.targetZ } : null;
}

function installMeasGuide() {
  const reset = byId("meas-guide-reset");
  if (!reset) return;
  reset.addEventListener("click", () => {
    if (measurementScreen.isBusy()) return;
    resetMeasGuide(roomMap.decode);
    measurementScreen.choosePositionType("main");
    renderGeoMap();
  });
}
