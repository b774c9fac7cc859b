/* ===== Room map: the layout computed from arrival times ===== */

// Pure functions: no page, no timers. A layout is computed from
//   { store: GeoArrivalStore, speakers: [{index, name, type}] (the enabled speakers in
//     order), standoffMm(channel), log(line) }
// Distances are metres, times seconds.

const GEO_SPEED_OF_SOUND_MPS = 343;
const GEO_MAX_SPEAKER_DISTANCE_M = 30;
const GEO_MIN_SPEAKER_DISTANCE_M = 0.01;
const GEO_RECIP_MEDIAN_K = 3 * 1.4826;
const GEO_RECIP_MIN_PAIRS = 3;
const MAX_GEO_DRIFT_M = 0.5;
const GEO_REFINE_ROUNDS = 3;
const GEO_REFINE_MIN_RANK_RATIO = 0.8;

const geoPairKey = (a, b) => Math.min(a, b) + "|" + Math.max(a, b);
const geoIsSub = (speaker) => speaker.type === "Subwoofer";
const geoIsHeight = (speaker) => speaker.type === "Height";
const geoNameSays = (speaker, words) => words.some((word) => String(speaker.name || "").toLowerCase().includes(word));
const geoSaysLeft = (speaker) => geoNameSays(speaker, ["left"]);
const geoSaysRight = (speaker) => geoNameSays(speaker, ["right"]);
const geoSaysFront = (speaker) => geoNameSays(speaker, ["front", "center", "centre", "screen"]);

function geoMedian(values) {
  if (values.length === 0) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

/* ----- Linear algebra ----- */

/** Eigenpairs of a symmetric matrix (array of rows) by cyclic Jacobi rotations:
    {values (descending), vectors (vectors[k] belongs to values[k])}. */
function geoJacobiEig(matrix) {
  const n = matrix.length;
  const a = matrix.map((row) => row.map(Number));
  const v = Array.from({ length: n }, (_, i) => Array.from({ length: n }, (_, j) => (i === j ? 1 : 0)));
  for (let sweep = 0; sweep < 100; sweep++) {
    let off = 0;
    for (let i = 0; i < n; i++) for (let j = 0; j < n; j++) if (i !== j) off += a[i][j] * a[i][j];
    if (off < 1e-18) break;
    for (let p = 0; p < n - 1; p++) {
      for (let q = p + 1; q < n; q++) {
        const apq = a[p][q];
        if (Math.abs(apq) <= 1e-14 * (Math.abs(a[p][p]) + Math.abs(a[q][q]))) continue;
        const theta = (a[q][q] - a[p][p]) / (2 * apq);
        const t = (theta >= 0 ? 1 : -1) / (Math.abs(theta) + Math.sqrt(theta * theta + 1));
        const c = 1 / Math.sqrt(t * t + 1);
        const s = t * c;
        for (let k = 0; k < n; k++) {
          const akp = a[k][p];
          const akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (let k = 0; k < n; k++) {
          const apk = a[p][k];
          const aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (let k = 0; k < n; k++) {
          const vkp = v[k][p];
          const vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }
  const order = Array.from({ length: n }, (_, i) => i).sort((i, j) => a[j][j] - a[i][i]);
  return { values: order.map((i) => a[i][i]), vectors: order.map((i) => v.map((row) => row[i])) };
}

/** Solves m x = b in place by Gaussian elimination with partial pivoting; null when a
    pivot is below 1e-12. */
function geoSolveLinear(m, b) {
  const n = b.length;
  for (let col = 0; col < n; col++) {
    let pivot = col;
    for (let row = col + 1; row < n; row++) if (Math.abs(m[row][col]) > Math.abs(m[pivot][col])) pivot = row;
    if (!(Math.abs(m[pivot][col]) >= 1e-12)) return null;
    [m[col], m[pivot]] = [m[pivot], m[col]];
    [b[col], b[pivot]] = [b[pivot], b[col]];
    for (let row = col + 1; row < n; row++) {
      const factor = m[row][col] / m[col][col];
      for (let k = col; k < n; k++) m[row][k] -= factor * m[col][k];
      b[row] -= factor * b[col];
    }
  }
  const x = new Array(n).fill(0);
  for (let row = n - 1; row >= 0; row--) {
    let sum = b[row];
    for (let k = row + 1; k < n; k++) sum -= m[row][k] * x[k];
    x[row] = sum / m[row][row];
  }
  return x;
}

/** Weight of a reading from its SNR in dB. */
function geoSnrWeight(snrDb) {
  const snr = Number.isFinite(snrDb) ? snrDb : 20;
  return Math.min(8, Math.max(0.05, Math.pow(10, (snr - 20) / 20)));
}

/** The point (and, withBias, a range offset common to all readings) that best fits the
    ranges from the anchors ({x, y, z}), by weighted Gauss-Newton from start (else the
    anchors' centroid): {x, y, z, bias}, or null when it did not come out finite. */
function geoSolvePseudorange(anchors, ranges, weights, dims, withBias, start) {
  const count = anchors.length;
  if (count === 0) return null;
  const axes = ["x", "y", "z"].slice(0, dims);
  const point = start
    ? [start.x, start.y, start.z || 0].map(Number)
    : [0, 1, 2].map((k) => anchors.reduce((sum, a) => sum + (Number(a[["x", "y", "z"][k]]) || 0), 0) / count);
  if (dims < 3 && !start) point[2] = 0;
  let bias = 0;
  const unknowns = dims + (withBias ? 1 : 0);
  for (let iteration = 0; iteration < 40; iteration++) {
    const normal = Array.from({ length: unknowns }, () => new Array(unknowns).fill(0));
    const rhs = new Array(unknowns).fill(0);
    for (let i = 0; i < count; i++) {
      const delta = axes.map((axis, k) => point[k] - (Number(anchors[i][axis]) || 0));
      const distance = Math.max(1e-6, Math.hypot(...delta));
      const residual = distance + bias - ranges[i];
      const row = delta.map((d) => d / distance);
      if (withBias) row.push(1);
      const w = weights ? weights[i] : 1;
      for (let r = 0; r < unknowns; r++) {
        rhs[r] += w * row[r] * residual;
        for (let c = 0; c < unknowns; c++) normal[r][c] += w * row[r] * row[c];
      }
    }
    let diagonal = 0;
    for (let k = 0; k < unknowns; k++) diagonal += normal[k][k];
    const damping = diagonal / unknowns > 0 ? 1e-6 * (diagonal / unknowns) : 1e-6;
    for (let k = 0; k < unknowns; k++) normal[k][k] += damping;
    const step = geoSolveLinear(normal, rhs);
    if (!step) break;
    for (let k = 0; k < dims; k++) point[k] -= step[k];
    if (withBias) bias -= step[dims];
    if (step.reduce((sum, s) => sum + s * s, 0) < 1e-10) break;
  }
  if (!Number.isFinite(point[0]) || !Number.isFinite(point[1])) return null;
  return { x: point[0], y: point[1], z: point[2], bias };
}

/* ----- Speaker geometry ----- */

/** Coordinates of points from their distance table by classical scaling:
    {points: [[x, y, z]], dim, values (all eigenvalues, descending), rankRatio}. */
function geoClassicalScaling(distances, allowHeight) {
  const n = distances.length;
  const squared = distances.map((row) => row.map((d) => d * d));
  const rowMeans = squared.map((row) => row.reduce((a, b) => a + b, 0) / n);
  const grand = rowMeans.reduce((a, b) => a + b, 0) / n;
  const b = squared.map((row, i) => row.map((d2, j) => -0.5 * (d2 - rowMeans[i] - rowMeans[j] + grand)));
  const { values, vectors } = geoJacobiEig(b);
  const dim = allowHeight && n >= 3 && values[2] > Math.max(0.0001, 0.02 * values[0]) ? 3 : 2;
  const points = Array.from({ length: n }, (_, i) =>
    [0, 1, 2].map((k) => (k < dim && k < n ? Math.sqrt(Math.max(0, values[k])) * vectors[k][i] : 0)));
  const total = values.reduce((sum, value) => sum + Math.abs(value), 0);
  const kept = values.slice(0, dim).reduce((sum, value) => sum + Math.max(0, value), 0);
  return { points, dim, values, rankRatio: total <= 1e-12 ? 0 : kept / total };
}

/** Puts the layout in the room's frame: centred, Right to the right of Left, the front
    ahead of the rest, heights up. Points are {x, y, z} with their speaker. */
function geoGaugeFix(points, speakers, dim) {
  const mean = (list, axis) => list.reduce((sum, i) => sum + points[i][axis], 0) / list.length;
  const all = points.map((_, i) => i);
  for (const axis of ["x", "y", "z"]) {
    const centre = mean(all, axis);
    for (const point of points) point[axis] -= centre;
  }
  const mirror = (axis) => { for (const point of points) point[axis] = -point[axis]; };
  const lefts = all.filter((i) => geoSaysLeft(speakers[i]));
  const rights = all.filter((i) => geoSaysRight(speakers[i]));
  if (lefts.length && rights.length && mean(rights, "x") < mean(lefts, "x")) mirror("x");
  const fronts = all.filter((i) => geoSaysFront(speakers[i]));
  const others = all.filter((i) => !geoSaysFront(speakers[i]));
  if (fronts.length && others.length && mean(fronts, "y") < mean(others, "y")) mirror("y");
  const heights = all.filter((i) => geoIsHeight(speakers[i]));
  if (dim === 3 && heights.length && mean(heights, "z") < 0) mirror("z");
}

/** What the layout's inputs say about one speaker pair, channel by channel. */
function geoLayoutReadings(layout) {
  const { store } = layout;
  const c = GEO_SPEED_OF_SOUND_MPS;
  const standoff = (ch) => (Number(layout.standoffMm(ch)) || 0) / 1000;
  const arrivalT = (row, ch) => { const e = store.arrival(row, ch); return e ? e.t : null; };
  return {
    standoff,
    arrivalT,
    /** Speaker b to the microphone parked at a, both rows on one clock; null when unknown. */
    directed(b, a) {
      const heard = arrivalT(a, b);
      const own = store.ownArrival(b);
      const metaA = store.rowMeta.get(a);
      const metaB = store.rowMeta.get(b);
      if (heard === null || own === null || !store.isAbsolute(metaA) || !store.isAbsolute(metaB)) return null;
      const offset = store.usableOffset(metaB.epochKey, metaA.epochKey);
      if (offset === null) return null;
      return c * (heard - (own - standoff(b) / c + offset));
    },
    /** Both ways round: the epochs' offsets cancel. Null without both cross arrivals. */
    twoWay(i, j) {
      const tij = arrivalT(i, j);
      const tji = arrivalT(j, i);
      const tii = store.ownArrival(i);
      const tjj = store.ownArrival(j);
      if (tij === null || tji === null || tii === null || tjj === null) return null;
      return (c * ((tij - tii) + (tji - tjj))) / 2 + (standoff(i) + standoff(j)) / 2;
    },
    /** The one directed reading of a pair heard in one direction only, or null. */
    oneWay(i, j) {
      if (arrivalT(i, j) !== null) return this.directed(j, i);
      if (arrivalT(j, i) !== null) return this.directed(i, j);
      return null;
    },
  };
}

/** Compares each pair's two directed readings: a pair trips when they disagree by more
    than its standoffs plus a robust spread of the other pairs. Map pair key -> verdict. */
function geoReciprocityGate(parks, readings) {
  const pairs = [];
  for (let i = 0; i < parks.length; i++) {
    for (let j = i + 1; j < parks.length; j++) {
      const [a, b] = [Math.min(parks[i], parks[j]), Math.max(parks[i], parks[j])];
      const dab = readings.directed(b, a);
      const dba = readings.directed(a, b);
      const asym = dab !== null && dba !== null ? Math.abs(dab - dba) : null;
      pairs.push({ a, b, dab, dba, asym, width: readings.standoff(a) + readings.standoff(b) });
    }
  }
  const known = pairs.filter((p) => p.asym !== null);
  const median = geoMedian(known.map((p) => p.asym));
  const mad = known.length >= 2 ? geoMedian(known.map((p) => Math.abs(p.asym - median))) : null;
  const verdicts = new Map();
  for (const pair of pairs) {
    pair.scale = null;
    pair.trip = null;
    if (pair.asym !== null && known.length >= GEO_RECIP_MIN_PAIRS) {
      pair.scale = GEO_RECIP_MEDIAN_K * geoMedian(known.filter((p) => p !== pair).map((p) => p.asym));
      pair.trip = pair.asym > pair.width + pair.scale;
    }
    pair.keep = pair.asym === null ? "na" : pair.trip ? "min" : "sym";
    pair.madTrip = pair.asym !== null && mad !== null ? pair.asym > pair.width + GEO_RECIP_MEDIAN_K * mad : null;
    verdicts.set(geoPairKey(pair.a, pair.b), pair);
  }
  return { pairs, verdicts, known: known.length, median, mad };
}

const geoCm = (metres) => (metres === null || metres === undefined || !Number.isFinite(metres) ? "na" : (metres * 100).toFixed(2));
const geoFlag = (value) => (value === null ? "na" : value ? "T" : "F");

function geoRecipLogLine(parkCount, gate, candidates) {
  const pairs = gate.pairs.map((p) =>
    `${p.a}-${p.b}:dab=${geoCm(p.dab)},dba=${geoCm(p.dba)},w=${geoCm(p.width)},scale=${geoCm(p.scale)},trip=${geoFlag(p.trip)},keep=${p.keep},mad=${geoFlag(p.madTrip)}`);
  const oneWay = candidates.map((o) =>
    `${o.a}-${o.b}:d=${geoCm(o.d)},ub=${geoCm(o.upper)},lb=${geoCm(o.lower)},m=${geoCm(o.margin)},${o.admitted ? "admit" : "refuse(range)"},${o.upperClass}/${o.lowerClass}`);
  return `recip: parks=${parkCount} asym_n=${gate.known} median=${geoCm(gate.median)} mad=${geoCm(gate.mad)}` +
    ` pairs=[${pairs.join(" ")}] oneway=[${oneWay.join(" ")}]`;
}

function geoEmptyResult(speakers) {
  return {
    speakers: {},
    mics: [],
    hasHeight: speakers.some(geoIsHeight),
    dim: 2,
    ok: false,
    stereoPair: false,
    recipRepaired: 0,
    recipRepairedPairs: [],
    pairDistM: {},
    pairParks: [],
    rankRatio: 0,
    refineDeclined: null,
  };
}

const geoUsableDistance = (d) => Number.isFinite(d) && d <= GEO_MAX_SPEAKER_DISTANCE_M;
const geoAtLeastMin = (d) => (d > 0 ? d : GEO_MIN_SPEAKER_DISTANCE_M);

function geoNoteRepair(result, a, b, why) {
  result.recipRepairedPairs.push({ a: Math.min(a, b), b: Math.max(a, b), why });
  result.recipRepaired = result.recipRepairedPairs.length;
}

function geoPlaceSpeaker(result, speaker, point) {
  const ch = speaker.index;
  result.speakers[ch] = { ch, name: speaker.name || "Ch " + (ch + 1), type: speaker.type, x: point.x, y: point.y, z: point.z };
}

function geoStereoGeometry(layout, result, parks, readings, log) {
  const [first, second] = parks;
  const gate = geoReciprocityGate([first.index, second.index], readings);
  log(geoRecipLogLine(2, gate, []));
  let distance = readings.twoWay(first.index, second.index);
  if (distance === null) {
    distance = readings.oneWay(first.index, second.index);
    if (distance === null) return result;
    geoNoteRepair(result, first.index, second.index, "single-direction");
  }
  if (!geoUsableDistance(distance)) return geoEmptyResult(layout.speakers);
  distance = geoAtLeastMin(distance);
  const swap = (geoSaysLeft(second) && !geoSaysLeft(first)) || (geoSaysRight(first) && !geoSaysRight(second));
  const [left, right] = swap ? [second, first] : [first, second];
  geoPlaceSpeaker(result, left, { x: -distance / 2, y: 0, z: 0 });
  geoPlaceSpeaker(result, right, { x: distance / 2, y: 0, z: 0 });
  result.pairDistM[geoPairKey(first.index, second.index)] = distance;
  result.pairParks = [first.index, second.index];
  Object.assign(result, { dim: 2, ok: true, stereoPair: true, rankRatio: 1 });
  return result;
}

/** The speaker geometry (speakers, dim, ok, pair distances and repairs, rankRatio). */
function geoBuildSpeakerGeometry(layout) {
  const log = layout.log || (() => {});
  const result = geoEmptyResult(layout.speakers);
  const readings = geoLayoutReadings(layout);
  let parks = layout.speakers.filter((s) => !geoIsSub(s) && layout.store.ownArrival(s.index) !== null);
  if (parks.length < 2) return result;
  if (parks.length === 2) return geoStereoGeometry(layout, result, parks, readings, log);

  const channels = parks.map((s) => s.index);
  const gate = geoReciprocityGate(channels, readings);
  const n = parks.length;
  const table = Array.from({ length: n }, (_, i) => Array.from({ length: n }, (_, j) => (i === j ? 0 : null)));
  const twoWayTable = table.map((row) => row.slice());
  const set = (t, i, j, d) => { t[i][j] = d; t[j][i] = d; };
  const candidates = [];
  for (let i = 0; i < n; i++) {
    for (let j = i + 1; j < n; j++) {
      let d = readings.twoWay(channels[i], channels[j]);
      if (d !== null) {
        const verdict = gate.verdicts.get(geoPairKey(channels[i], channels[j]));
        const arbitrated = verdict && verdict.trip === true;
        if (arbitrated) d = Math.min(verdict.dab, verdict.dba);
        if (!geoUsableDistance(d)) continue;
        if (arbitrated) geoNoteRepair(result, channels[i], channels[j], "arbitrated");
        d = geoAtLeastMin(d);
        set(table, i, j, d);
        set(twoWayTable, i, j, d);
      } else {
        d = readings.oneWay(channels[i], channels[j]);
        if (d !== null) candidates.push({ i, j, a: Math.min(channels[i], channels[j]), b: Math.max(channels[i], channels[j]), d });
      }
    }
  }
  const candidateOf = (i, j) => candidates.find((o) => (o.i === i && o.j === j) || (o.i === j && o.j === i));
  for (const candidate of candidates) {
    const { i, j } = candidate;
    let upper = null;
    let lower = null;
    for (let k = 0; k < n; k++) {
      if (k === i || k === j) continue;
      const leg = (p, q) => (twoWayTable[p][q] !== null ? twoWayTable[p][q] : candidateOf(p, q) ? candidateOf(p, q).d : null);
      const ik = leg(i, k);
      const kj = leg(k, j);
      if (ik !== null && kj !== null && (upper === null || ik + kj < upper)) upper = ik + kj;
      if (twoWayTable[i][k] !== null && twoWayTable[k][j] !== null) {
        const gap = Math.abs(twoWayTable[i][k] - twoWayTable[k][j]);
        if (lower === null || gap > lower) lower = gap;
      }
    }
    candidate.upper = upper;
    candidate.lower = lower;
    candidate.margin = readings.standoff(channels[i]) + readings.standoff(channels[j]);
    candidate.upperClass = upper !== null && candidate.d > upper + candidate.margin ? "long" : "none";
    candidate.lowerClass = lower !== null && candidate.d < lower - candidate.margin ? "short" : "none";
    candidate.admitted = geoUsableDistance(candidate.d);
    if (!candidate.admitted) continue;
    const d = geoAtLeastMin(candidate.d);
    set(table, i, j, d);
    geoNoteRepair(result, channels[i], channels[j], "single-direction");
    if (candidate.upperClass === "none" && candidate.lowerClass === "none") set(twoWayTable, i, j, d);
  }
  log(geoRecipLogLine(n, gate, candidates));

  let kept = parks.map((_, i) => i);
  while (kept.length >= 3) {
    const unknown = kept.map((i) => kept.filter((j) => table[i][j] === null).length);
    const worst = Math.max(...unknown);
    if (worst === 0) break;
    kept.splice(unknown.indexOf(worst), 1);
  }
  if (kept.length < 3) return geoEmptyResult(layout.speakers);
  parks = kept.map((i) => parks[i]);
  const scaling = geoClassicalScaling(kept.map((i) => kept.map((j) => table[i][j])), result.hasHeight);
  const points = scaling.points.map(([x, y, z]) => ({ x, y, z }));
  geoGaugeFix(points, parks, scaling.dim);
  parks.forEach((speaker, i) => geoPlaceSpeaker(result, speaker, points[i]));
  const pairDistM = {};
  for (const i of kept) for (const j of kept) if (i < j) pairDistM[geoPairKey(channels[i], channels[j])] = table[i][j];
  const keptChannels = parks.map((s) => s.index);
  result.recipRepairedPairs = result.recipRepairedPairs.filter((p) => keptChannels.includes(p.a) && keptChannels.includes(p.b));
  result.recipRepaired = result.recipRepairedPairs.length;
  Object.assign(result, { dim: scaling.dim, ok: true, pairDistM, pairParks: keptChannels, rankRatio: scaling.rankRatio });
  return result;
}

/* ----- Listening positions, refinement, subwoofers ----- */

/** Locates the microphone of one capture row from the speakers' emission references.
    heard(ch) is the arrival of speaker ch in the row; rowEpoch and rowMeta the row's. In
    the two-speaker layout the clocks must line up (no bias, the microphone on side). */
function geoLocateFromSpeakers(layout, result, channels, heard, snrOf, rowMeta, side) {
  const { store } = layout;
  const c = GEO_SPEED_OF_SOUND_MPS;
  const readings = geoLayoutReadings(layout);
  const anchors = [];
  const ranges = [];
  const weights = [];
  for (const ch of channels) {
    const t = heard(ch);
    const own = store.ownArrival(ch);
    if (t === null || t === undefined || own === null) continue;
    let reference = own - readings.standoff(ch) / c;
    if (result.stereoPair) {
      const meta = store.rowMeta.get(ch);
      if (!store.isAbsolute(rowMeta) || !store.isAbsolute(meta)) continue;
      const offset = store.usableOffset(meta.epochKey, rowMeta.epochKey);
      if (offset === null) continue;
      reference += offset;
    }
    anchors.push(result.speakers[ch]);
    ranges.push(c * (t - reference));
    weights.push(geoSnrWeight(snrOf(ch)));
  }
  if (result.stereoPair) {
    if (anchors.length < 2) return null;
    const [p0, p1] = anchors;
    const spread = Math.max(1, Math.abs(p1.x - p0.x));
    const solved = geoSolvePseudorange(anchors, ranges, weights, 2, false, { x: (p0.x + p1.x) / 2, y: side * spread, z: 0 });
    if (solved && solved.y * side < 0) solved.y = -solved.y;
    return solved && { ...solved, z: 0 };
  }
  if (anchors.length < (result.dim === 3 ? 4 : 3)) return null;
  const solved = geoSolvePseudorange(anchors, ranges, weights, result.dim, true, null);
  return solved && (result.dim === 3 ? solved : { ...solved, z: 0 });
}

function geoLocatedNonSubs(result) {
  return Object.values(result.speakers).filter((s) => !geoIsSub(s)).map((s) => s.ch);
}

function geoSolvePositionRow(layout, result, row, channels) {
  const solved = geoLocateFromSpeakers(layout, result, channels,
    (ch) => (row.t.has(ch) ? row.t.get(ch) : null), (ch) => row.snr.get(ch), row, -1);
  return solved && { num: row.num, type: row.type, x: solved.x, y: solved.y, z: solved.z };
}

/** The listening positions of the position rows. */
function geoMultilaterateMics(layout, result) {
  const channels = geoLocatedNonSubs(result);
  return layout.store.positionRows.map((row) => geoSolvePositionRow(layout, result, row, channels)).filter(Boolean);
}

/** Moves the speakers (by at most MAX_GEO_DRIFT_M) and positions together to fit the
    pair distances and the positions' ranges better; keeps a round only when it helps. */
function geoJointRefine(layout, result) {
  const { store } = layout;
  const c = GEO_SPEED_OF_SOUND_MPS;
  const readings = geoLayoutReadings(layout);
  const refined = result.pairParks.filter((ch) => result.speakers[ch] && !geoIsSub(result.speakers[ch]));
  if (refined.length < 4 || result.mics.length === 0) return;
  if (!(result.rankRatio >= GEO_REFINE_MIN_RANK_RATIO)) {
    result.refineDeclined = "gate:rank_ratio";
    return;
  }
  const copy = (p) => ({ ...p });
  const origin = new Map(refined.map((ch) => [ch, copy(result.speakers[ch])]));
  const pairSnr = (e, f) => {
    const snrs = [store.arrival(e, f), store.arrival(f, e)].filter(Boolean).map((entry) => entry.snr);
    return snrs.length ? Math.min(...snrs) : 20;
  };
  const observations = (e, places, mics) => {
    const list = [];
    for (const f of refined) {
      const d = result.pairDistM[geoPairKey(e, f)];
      if (f !== e && d !== undefined) list.push({ anchor: places.get(f), range: d, weight: geoSnrWeight(pairSnr(e, f)) });
    }
    const own = store.ownArrival(e);
    for (const mic of mics) {
      const row = store.positionRows.find((r) => r.num === mic.num);
      if (!row || !row.t.has(e) || own === null) continue;
      list.push({ anchor: mic, range: c * (row.t.get(e) - own + readings.standoff(e) / c), weight: geoSnrWeight(row.snr.get(e)) });
    }
    return list;
  };
  const cost = (places, mics) => {
    let sum = 0;
    let weight = 0;
    let count = 0;
    for (const e of refined) {
      const p = places.get(e);
      for (const o of observations(e, places, mics)) {
        const distance = Math.hypot(p.x - o.anchor.x, p.y - o.anchor.y, (p.z || 0) - (o.anchor.z || 0));
        sum += o.weight * (distance - o.range) ** 2;
        weight += o.weight;
        count += 1;
      }
    }
    return { value: weight > 0 ? Math.sqrt(sum / weight) : NaN, count };
  };
  let places = new Map(refined.map((ch) => [ch, copy(result.speakers[ch])]));
  let mics = result.mics.map(copy);
  let previous = cost(places, mics);
  const needed = result.dim === 3 ? 4 : 3;
  for (let round = 1; round <= GEO_REFINE_ROUNDS; round++) {
    const trial = { ...result, speakers: { ...result.speakers } };
    for (const [ch, place] of places) trial.speakers[ch] = place;
    const nextMics = store.positionRows.map((row) => geoSolvePositionRow(layout, trial, row, refined)).filter(Boolean);
    // Each speaker moves against the others' latest places.
    const nextPlaces = new Map(places);
    for (const e of refined) {
      const here = nextPlaces.get(e);
      const seen = observations(e, nextPlaces, nextMics);
      let moved = seen.length >= needed
        ? geoSolvePseudorange(seen.map((o) => o.anchor), seen.map((o) => o.range), seen.map((o) => o.weight), result.dim, false, here)
        : null;
      if (!moved) moved = here;
      const start = origin.get(e);
      const drift = Math.hypot(moved.x - start.x, moved.y - start.y, (moved.z || 0) - (start.z || 0));
      const shrink = drift > MAX_GEO_DRIFT_M ? MAX_GEO_DRIFT_M / drift : 1;
      nextPlaces.set(e, {
        ...here,
        x: start.x + (moved.x - start.x) * shrink,
        y: start.y + (moved.y - start.y) * shrink,
        z: result.dim === 3 ? start.z + ((moved.z || 0) - start.z) * shrink : 0,
      });
    }
    const next = cost(nextPlaces, nextMics);
    if (next.count !== previous.count) {
      result.refineDeclined = "solve:incomparable";
      break;
    }
    if (!Number.isFinite(next.value) || next.value > 1.0001 * previous.value) {
      result.refineDeclined = "contraction:iter" + round;
      break;
    }
    places = nextPlaces;
    mics = nextMics;
    previous = next;
  }
  for (const [ch, place] of places) result.speakers[ch] = place;
  result.mics = mics;
}

/** Places each measured subwoofer from the other speakers' arrivals at its grille. */
function geoLocalizeSubs(layout, result) {
  const { store } = layout;
  const channels = geoLocatedNonSubs(result);
  for (const speaker of layout.speakers) {
    if (!geoIsSub(speaker) || !store.matrix.has(speaker.index)) continue;
    const sub = speaker.index;
    const heard = (ch) => { const e = store.arrival(sub, ch); return e ? e.t : null; };
    const snrOf = (ch) => { const e = store.arrival(sub, ch); return e ? e.snr : undefined; };
    const solved = geoLocateFromSpeakers(layout, result, channels, heard, snrOf, store.rowMeta.get(sub), 1);
    if (solved) geoPlaceSpeaker(result, speaker, result.dim === 3 ? solved : { ...solved, z: 0 });
  }
}

/** The whole layout: speakers, then (with a geometry) positions, refinement and subwoofers. */
function geoDecodeLayout(layout) {
  const result = geoBuildSpeakerGeometry(layout);
  if (!result.ok) return result;
  result.mics = geoMultilaterateMics(layout, result);
  geoJointRefine(layout, result);
  geoLocalizeSubs(layout, result);
  return result;
}
