// The room map: the arrival store and its epoch bridges, the layout maths (checked against
// NumPy/SciPy answers in fixtures/room_map_reference.json, written by
// tests/support/make_room_map_fixtures.py) and the map card on the real page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { withWizardPage, modalCover, savePicture } from "./page_harness.mjs";
import { fakeProgram, programSetUp, ROAD_STEPS, walkNewMeasurementTo, backTo, shownScreen, waitFor, locatedSetUp, walkToLocatedMeasurement, measureOnePosition, LOCATED_SPOTS } from "./wizard_fake_program.mjs";

const reference = JSON.parse(readFileSync(new URL("./fixtures/room_map_reference.json", import.meta.url), "utf8"));
const { GeoArrivalStore } = loadWizardScript("room_arrivals.js", ["GeoArrivalStore"]);
const geo = loadWizardScript("room_geometry.js", [
  "geoJacobiEig", "geoSolvePseudorange", "geoSnrWeight", "geoClassicalScaling", "geoBuildSpeakerGeometry",
  "geoDecodeLayout", "geoReciprocityGate", "geoLayoutReadings",
]);

const C = 343;
const FS = 48000;
const STANDOFF_MM = 53.98;
const dist = (p, q) => Math.hypot(p[0] - q[0], p[1] - q[1], (p[2] || 0) - (q[2] || 0));
const near = (actual, expected, tolerance, what) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} is not within ${tolerance} of ${expected}`);

/** Nearfield rows of speakers at known places, the microphone at each speaker in turn:
    speaker s emits at emission[s] on the row's clock, its own arrival comes after its
    standoff, every other after the distance. */
function nearfieldRows(places, { standoffMm = () => STANDOFF_MM, epoch = "e1", shift = 0, extra = {}, snr = 30, distance = (p, s) => dist(places[p], places[s]) } = {}) {
  const channels = Object.keys(places).map(Number);
  const emission = (s) => 0.05 + 0.4 * s + shift;
  return channels.map((parked) => ({
    parkedChannel: parked,
    epoch_key: epoch,
    single_clock: true,
    arrivals: channels.map((s) => ({
      out_ch: s,
      fs: FS,
      snr_db: snr,
      arrival_samples: FS * (emission(s) + (s === parked ? standoffMm(s) / 1000 : distance(parked, s)) / C),
    })),
    ...extra,
  }));
}

function positionRow(index, places, mic, { bias = 0, epoch = "e1", shift = 0, snr = 25, error = {} } = {}) {
  return {
    index,
    type: "main",
    epoch_key: epoch,
    single_clock: true,
    arrivals: Object.entries(places).map(([s, place]) => ({
      out_ch: Number(s), fs: FS, snr_db: snr, arrival_samples: FS * (0.05 + 0.4 * Number(s) + shift + bias + (dist(place, mic) + (error[s] || 0)) / C),
    })),
  };
}

function layoutOf(speakers, rows, positions = [], { standoffMm = (ch) => (speakers.find((s) => s.index === ch)?.type === "Subwoofer" ? 0 : STANDOFF_MM) } = {}) {
  const store = new GeoArrivalStore({ isSubwoofer: (ch) => speakers.find((s) => s.index === ch)?.type === "Subwoofer" });
  for (const row of rows) store.addNearfieldRow(row);
  for (const row of positions) store.addPositionRow(row);
  const lines = [];
  return { store, speakers, standoffMm, log: (line) => lines.push(line), lines };
}

const speakersNamed = (...names) => names.map((name, index) => ({ index, name, type: "Speaker" }));
const point = (p) => [p.x, p.y, p.z];
// Results come from the scripts' own context: compare them as plain data.
const same = (actual, expected, what) => assert.deepEqual(JSON.parse(JSON.stringify(actual)), expected, what);

/** Every pairwise distance of the located points matches the true layout's. */
function assertSameShape(located, truth, tolerance, what) {
  const keys = Object.keys(truth);
  for (const a of keys) for (const b of keys) if (a < b) near(dist(point(located[a]), point(located[b])), dist(truth[a], truth[b]), tolerance, `${what} ${a}-${b}`);
}

const FIVE = { 0: [-1.5, 2.0, 0], 1: [0, 2.3, 0], 2: [1.5, 2.0, 0], 3: [-2.1, -1.4, 0], 4: [2.0, -1.3, 0] };
const FIVE_NAMES = speakersNamed("Left", "Center", "Right", "Left Surround", "Right Surround");

/* ----- Two speakers ----- */

test("two speakers 10 ms apart each way with credit-card standoffs stand 3.48398 m apart", () => {
  const rows = [
    { parkedChannel: 0, epoch_key: "e", single_clock: true, arrivals: [
      { out_ch: 0, fs: FS, arrival_samples: 0.1 * FS }, { out_ch: 1, fs: FS, arrival_samples: 0.11 * FS }] },
    { parkedChannel: 1, epoch_key: "e", single_clock: true, arrivals: [
      { out_ch: 1, fs: FS, arrival_samples: 0.2 * FS }, { out_ch: 0, fs: FS, arrival_samples: 0.21 * FS }] },
  ];
  const result = geo.geoBuildSpeakerGeometry(layoutOf(speakersNamed("A", "B"), rows));
  assert.equal(result.ok, true);
  assert.equal(result.stereoPair, true);
  assert.equal(result.dim, 2);
  near(result.pairDistM["0|1"], 3.48398, 1e-9, "distance");
  near(result.speakers[0].x, -3.48398 / 2, 1e-9, "first at the left");
  near(result.speakers[1].x, 3.48398 / 2, 1e-9, "second at the right");
  same(result.recipRepairedPairs, []);
});

test("the two-speaker layout puts Right at the larger x whatever the channel order", () => {
  const cases = [
    [["Left", "Right"], 1],
    [["Right", "Left"], 0],
    [["Front Right", "Front Left"], 0],
    [["Speaker A", "Right"], 1],
    [["Right", "Speaker B"], 0],
  ];
  for (const [names, right] of cases) {
    const result = geo.geoBuildSpeakerGeometry(layoutOf(speakersNamed(...names), nearfieldRows({ 0: [0, 0, 0], 1: [3, 0, 0] })));
    assert.ok(result.speakers[right].x > result.speakers[1 - right].x, `${names}: channel ${right} at the larger x`);
  }
});

test("a pair heard one way only uses that reading and notes it; none either way gives no layout", () => {
  const rows = nearfieldRows({ 0: [0, 0, 0], 1: [2.5, 0, 0] });
  rows[1].arrivals = rows[1].arrivals.filter((a) => a.out_ch === 1);
  const result = geo.geoBuildSpeakerGeometry(layoutOf(speakersNamed("Left", "Right"), rows));
  near(result.pairDistM["0|1"], 2.5, 1e-9, "one-way distance");
  same(result.recipRepairedPairs, [{ a: 0, b: 1, why: "single-direction" }]);

  rows[0].arrivals = rows[0].arrivals.filter((a) => a.out_ch === 0);
  const none = geo.geoBuildSpeakerGeometry(layoutOf(speakersNamed("Left", "Right"), rows));
  assert.equal(none.ok, false);
  same(none.speakers, {});
});

test("subwoofers and speakers without an own arrival do not take part", () => {
  const speakers = [...speakersNamed("Left", "Right"), { index: 2, name: "Sub", type: "Subwoofer" }];
  const rows = nearfieldRows({ 0: [0, 0, 0], 1: [2, 0, 0], 2: [1, 1, 0] });
  const result = geo.geoBuildSpeakerGeometry(layoutOf(speakers, rows));
  assert.equal(result.stereoPair, true);
  same(result.pairParks, [0, 1]);
  assert.equal(geo.geoBuildSpeakerGeometry(layoutOf(speakersNamed("Left", "Right"), rows.slice(0, 1))).ok, false);
});

/* ----- Three or more speakers ----- */

test("five speakers come out in the room's frame: Right at larger x, Center ahead, true distances", () => {
  const layout = layoutOf(FIVE_NAMES, nearfieldRows(FIVE));
  const result = geo.geoBuildSpeakerGeometry(layout);
  assert.equal(result.ok, true);
  assert.equal(result.stereoPair, false);
  assert.equal(result.dim, 2);
  assertSameShape(result.speakers, FIVE, 1e-6, "distance");
  assert.ok(result.speakers[2].x > result.speakers[0].x, "Right at the larger x");
  const others = [0, 2, 3, 4].map((ch) => result.speakers[ch].y);
  assert.ok(result.speakers[1].y > others.reduce((a, b) => a + b) / 4, "Center ahead of the others");
  near(result.rankRatio, 1, 1e-9, "rank ratio");
  same(result.pairParks, [0, 1, 2, 3, 4]);
  assert.match(layout.lines[0], /^recip: parks=5 asym_n=10 /);
});

test("height is kept only with height speakers, and points up", () => {
  const places = { ...FIVE, 5: [-1, 0.5, 2.2], 6: [1, 0.6, 2.1] };
  const flat = [...FIVE_NAMES, { index: 5, name: "Top L", type: "Speaker" }, { index: 6, name: "Top R", type: "Speaker" }];
  const withHeight = flat.map((s) => (s.index >= 5 ? { ...s, type: "Height" } : s));
  assert.equal(geo.geoBuildSpeakerGeometry(layoutOf(flat, nearfieldRows(places))).dim, 2);
  const result = geo.geoBuildSpeakerGeometry(layoutOf(withHeight, nearfieldRows(places)));
  assert.equal(result.dim, 3);
  assert.equal(result.hasHeight, true);
  assertSameShape(result.speakers, places, 1e-6, "distance");
  assert.ok(result.speakers[5].z > 0 && result.speakers[6].z > 0, "heights above the floor");
});

test("a reading above 30 m is dropped, and with three speakers that leaves no layout", () => {
  const places = { 0: [0, 0, 0], 1: [31, 0, 0], 2: [15.5, 3, 0] };
  const result = geo.geoBuildSpeakerGeometry(layoutOf(speakersNamed("Left", "Right", "Center"), nearfieldRows(places)));
  assert.equal(result.ok, false);
  same(result.speakers, {});
  // The same with a fourth speaker: the worst-connected speaker goes and three remain.
  const four = { ...places, 3: [15.5, -3, 0] };
  const pruned = geo.geoBuildSpeakerGeometry(layoutOf(speakersNamed("Left", "Right", "Center", "Back"), nearfieldRows(four)));
  assert.equal(pruned.ok, true);
  same(pruned.pairParks, [1, 2, 3]);
});

test("a pair whose two readings disagree far beyond the others keeps the shorter one", () => {
  const rows = nearfieldRows(FIVE);
  // Speaker 3 reaches the microphone at speaker 0 0.6 m late (a reflection picked up).
  const late = rows[0].arrivals.find((a) => a.out_ch === 3);
  late.arrival_samples += (0.6 / C) * FS;
  const layout = layoutOf(FIVE_NAMES, rows);
  const result = geo.geoBuildSpeakerGeometry(layout);
  same(result.recipRepairedPairs, [{ a: 0, b: 3, why: "arbitrated" }]);
  near(result.pairDistM["0|3"], dist(FIVE[0], FIVE[3]), 1e-9, "the shorter reading");
  assertSameShape(result.speakers, FIVE, 1e-6, "distance");
  assert.match(layout.lines[0], / 0-3:dab=\d+\.\d\d,dba=\d+\.\d\d,w=10\.80,scale=0\.00,trip=T,keep=min,mad=T /);
  // A disagreement within the pair's standoffs is no disagreement.
  late.arrival_samples -= (0.5 / C) * FS;
  same(geo.geoBuildSpeakerGeometry(layoutOf(FIVE_NAMES, rows)).recipRepairedPairs, []);
});

test("the gate needs three pairs with both readings before it trips one", () => {
  const rows = nearfieldRows({ 0: [0, 0, 0], 1: [2, 0, 0], 2: [1, 2, 0] });
  rows[0].arrivals.find((a) => a.out_ch === 1).arrival_samples += (1 / C) * FS;
  rows[2].single_clock = false; // pairs with speaker 2 have no directed readings
  const layout = layoutOf(speakersNamed("Left", "Right", "Center"), rows);
  const gate = geo.geoReciprocityGate([0, 1, 2], geo.geoLayoutReadings(layout));
  same(gate.pairs.map((p) => [p.a, p.b, p.trip, p.keep]), [[0, 1, null, "sym"], [0, 2, null, "na"], [1, 2, null, "na"]]);
});

test("a pair heard one way only enters the table, checked against the other paths", () => {
  const rows = nearfieldRows(FIVE);
  rows[4].arrivals = rows[4].arrivals.filter((a) => a.out_ch !== 1); // speaker 1 unheard at speaker 4
  const layout = layoutOf(FIVE_NAMES, rows);
  const result = geo.geoBuildSpeakerGeometry(layout);
  same(result.recipRepairedPairs, [{ a: 1, b: 4, why: "single-direction" }]);
  assertSameShape(result.speakers, FIVE, 1e-6, "distance");
  assert.match(layout.lines[0], / oneway=\[1-4:d=\d+\.\d\d,ub=\d+\.\d\d,lb=\d+\.\d\d,m=10\.80,admit,none\/none\]$/);
  // Unreadable when the rows are on unrelated clocks: the pair stays unknown and speaker 1 or 4 goes.
  rows[4].epoch_key = "e2";
  const pruned = geo.geoBuildSpeakerGeometry(layoutOf(FIVE_NAMES, rows));
  assert.equal(pruned.pairParks.length, 4);
});

/* ----- Epoch bridges ----- */

test("a speaker measured again in a new epoch bridges the epochs by its own arrival", () => {
  const places = { 0: [0, 0, 0], 1: [2.4, 0, 0] };
  const before = nearfieldRows(places, { epoch: "e1" });
  const after = nearfieldRows(places, { epoch: "e2", shift: 2.5 });
  const shadows = [];
  const store = new GeoArrivalStore({ onReparkShadow: (r) => shadows.push(r) });
  store.addNearfieldRow(before[0]);
  store.addNearfieldRow(before[1]);
  store.addNearfieldRow(after[0]);
  near(store.offset("e1", "e2"), 2.5, 1e-9, "bridge");
  near(store.offset("e2", "e1"), -2.5, 1e-9, "back");
  assert.equal(store.newer.get("e1"), "e2");
  assert.equal(store.bridgeMethod.get("e1|e2"), "re-park");
  same(shadows, [], "no shadow record without clock maps");
  const readings = geo.geoLayoutReadings({ store, standoffMm: () => STANDOFF_MM });
  near(readings.directed(1, 0), 2.4, 1e-9, "speaker 1 into the microphone at 0, across epochs");
  near(readings.directed(0, 1), 2.4, 1e-9, "and the other way");
});

test("re-park bridges need single clocks or clock maps, known own arrivals and no subwoofer", () => {
  const places = { 0: [0, 0, 0], 1: [2, 0, 0] };
  const cases = [
    ["both single-clock", {}, {}, false, true],
    ["one multi-clock", { single_clock: false }, {}, false, false],
    ["both mapped, multi-clock", { single_clock: false, clock_map: { quality: "hardware" } }, { single_clock: false, clock_map: {} }, false, true],
    ["a subwoofer", {}, {}, true, false],
  ];
  for (const [what, first, second, sub, bridged] of cases) {
    const store = new GeoArrivalStore({ isSubwoofer: () => sub });
    store.addNearfieldRow({ ...nearfieldRows(places, { epoch: "e1" })[0], ...first });
    store.addNearfieldRow({ ...nearfieldRows(places, { epoch: "e2", shift: 1 })[0], ...second });
    assert.equal(store.offset("e1", "e2") !== null, bridged, what);
  }
});

test("a re-park between clock-mapped epochs records its shadow", () => {
  const places = { 0: [0, 0, 0], 1: [2, 0, 0] };
  const shadows = [];
  const store = new GeoArrivalStore({ onReparkShadow: (r) => shadows.push(r) });
  const maps = [[{ quality: "hardware", latency_frames: 120, steps: 2 }, { quality: "hardware", latency_frames: 95.5, steps: 1 }, "hardware"],
    [{ quality: "hardware", latency_frames: "x" }, { quality: "arrival" }, "arrival"], [{}, {}, ""]];
  for (const [from, to, quality] of maps) {
    store.clear();
    shadows.length = 0;
    store.addNearfieldRow(nearfieldRows(places, { epoch: "a", extra: { clock_map: from } })[1]);
    store.addNearfieldRow(nearfieldRows(places, { epoch: "b", shift: 0.25, extra: { clock_map: to } })[1]);
    assert.equal(shadows.length, 1);
    near(shadows[0].dL_repark, 0.25, 1e-9, "offset");
    same({ ...shadows[0], dL_repark: 0 }, {
      parkedChannel: 1, dL_repark: 0,
      latency_frames_from: Number.isFinite(from.latency_frames) ? from.latency_frames : null,
      latency_frames_to: Number.isFinite(to.latency_frames) ? to.latency_frames : null,
      quality_in: quality, quality_out: quality, steps: (from.steps || 0) + (to.steps || 0),
      from_epoch_key: "a", to_epoch_key: "b",
    });
  }
});

test("the stream anchor bridges rows of the same offset class; clock bridges do not serve absolute timing", () => {
  const row = (ch, epoch, extra) => ({ parkedChannel: ch, epoch_key: epoch, single_clock: true, offset_class: "usb", stream_offset_frames: 1000, arrivals: [], ...extra });
  const cases = [
    ["clock", { epoch_key: "anchor", offset_class: "usb", stream_offset_frames: 5800, fs: 48000, method: "clock" }, {}, 0.1, null],
    ["asio", { epoch_key: "anchor", offset_class: "usb", fs: 48000, method: "asio_constant" }, {}, 0, 0],
    ["another class", { epoch_key: "anchor", offset_class: "pci", stream_offset_frames: 5800, fs: 48000, method: "clock" }, {}, null, null],
    ["multi-clock row", { epoch_key: "anchor", offset_class: "usb", fs: 48000, method: "asio_constant" }, { single_clock: false }, null, null],
    ["no rate", { epoch_key: "anchor", offset_class: "usb", stream_offset_frames: 5800, fs: 0, method: "clock" }, {}, null, null],
    ["unknown method", { epoch_key: "anchor", offset_class: "usb", fs: 48000 }, {}, null, null],
  ];
  for (const [what, anchor, extra, offset, usable] of cases) {
    const store = new GeoArrivalStore();
    store.addNearfieldRow(row(0, "e1", extra));
    store.addNearfieldRow(row(1, "e1", extra));
    assert.equal(store.setStreamAnchor(anchor), offset !== null, what);
    if (offset === null) assert.equal(store.offset("e1", "anchor"), null, what);
    else near(store.offset("e1", "anchor"), offset, 1e-12, what);
    assert.equal(store.usableOffset("e1", "anchor"), usable, what);
  }
  // A row arriving after the anchor is bridged at once; a re-park bridge is never replaced.
  const store = new GeoArrivalStore();
  store.setStreamAnchor({ epoch_key: "anchor", offset_class: "usb", fs: 48000, method: "asio_constant" });
  store.addNearfieldRow(row(0, "e1"));
  assert.equal(store.offset("e1", "anchor"), 0);
  store.setBridge("e2", "anchor", 0.5, "re-park");
  store.addNearfieldRow(row(1, "e2"));
  assert.equal(store.offset("e2", "anchor"), 0.5);
});

test("nearfield rows merge, refused arrivals delete, missing rate and SNR take defaults", () => {
  const store = new GeoArrivalStore();
  store.addNearfieldRow({ parkedChannel: 2, arrivals: [{ out_ch: 2, arrival_samples: 9600 }, { out_ch: 0, fs: 48000, arrival_samples: 4800, snr_db: 12 }] });
  same(store.arrival(2, 2), { t: 0.1, snr: 20 });
  store.addNearfieldRow({ parkedChannel: 2, arrivals: [{ out_ch: 0, refused: true }, { out_ch: 1, fs: 48000, arrival_samples: 480 }] });
  assert.equal(store.arrival(2, 0), undefined);
  assert.equal(store.ownArrival(2), 0.1);
  assert.equal(store.arrival(2, 1).t, 0.01);
  assert.equal(store.rowMeta.get(2).epochKey, null);
});

test("position rows: one per number, refused skipped, reference peaks only unclipped; deleting renumbers", () => {
  const store = new GeoArrivalStore();
  for (const index of [1, 2, 3, 4]) store.addPositionRow({ index, arrivals: [{ out_ch: 0, fs: 48000, arrival_samples: 480 * index }] });
  store.addPositionRow({ index: 2, type: "client", arrivals: [
    { out_ch: 0, fs: 48000, arrival_samples: 4800, mlp_peak_linear: 0.5 },
    { out_ch: 1, fs: 48000, arrival_samples: 4800, mlp_peak_linear: 0.5, clipped: true },
    { out_ch: 2, refused: true, arrival_samples: 1 }] });
  const second = store.positionRows[1];
  same([second.type, [...second.t.keys()], [...second.refPeak.keys()]], ["client", [0, 1], [0]]);
  assert.equal(store.positionRows[0].type, "main");
  store.deletePosition(2);
  same(store.positionRows.map((r) => [r.num, r.t.get(0)]), [[1, 0.01], [2, 0.03], [3, 0.04]]);
});

/* ----- Positions, refinement, subwoofers ----- */

test("listening positions are found in the speakers' frame, a capture's own offset solved", () => {
  const mics = { 1: [0.2, -0.5, 0], 2: [-0.6, -0.1, 0] };
  const layout = layoutOf(FIVE_NAMES, nearfieldRows(FIVE), [positionRow(1, FIVE, mics[1]), positionRow(2, FIVE, mics[2])]);
  const result = geo.geoDecodeLayout(layout);
  same(result.mics.map((m) => [m.num, m.type, m.z]), [[1, "main", 0], [2, "main", 0]]);
  for (const mic of result.mics) {
    for (const ch of Object.keys(FIVE)) near(dist(point(mic), point(result.speakers[ch])), dist(mics[mic.num], FIVE[ch]), 1e-5, `position ${mic.num} to ${ch}`);
  }
  // Three speakers (no refinement): a position captured 20 ms off the speakers' clock.
  const three = { 0: FIVE[0], 1: FIVE[1], 2: FIVE[2] };
  const offset = geo.geoDecodeLayout(layoutOf(FIVE_NAMES.slice(0, 3), nearfieldRows(three), [positionRow(1, three, mics[1], { bias: 0.02 })]));
  for (const ch of [0, 1, 2]) near(dist(point(offset.mics[0]), point(offset.speakers[ch])), dist(mics[1], three[ch]), 1e-6, `offset position to ${ch}`);
  // Too few speakers heard: no position.
  const row = positionRow(1, three, mics[1]);
  row.arrivals.pop();
  same(geo.geoDecodeLayout(layoutOf(FIVE_NAMES.slice(0, 3), nearfieldRows(three), [row])).mics, []);
});

test("with two speakers a position needs one clock and lands in front of them", () => {
  const places = { 0: [-1.2, 0, 0], 1: [1.2, 0, 0] };
  const mic = [0.3, -2, 0];
  const cases = [
    ["one epoch", positionRow(1, places, mic, { bias: 0 }), nearfieldRows(places), true],
    ["bridged epoch", positionRow(1, places, mic, { bias: 0, epoch: "p", shift: 3 }), nearfieldRows(places), true],
    ["unbridged epoch", positionRow(1, places, mic, { bias: 0, epoch: "q" }), nearfieldRows(places), false],
    ["multi-clock row", { ...positionRow(1, places, mic, { bias: 0 }), single_clock: false }, nearfieldRows(places), false],
  ];
  for (const [what, row, rows, solved] of cases) {
    const layout = layoutOf(speakersNamed("Left", "Right"), rows, [row]);
    layout.store.setBridge("e1", "p", 3, "re-park");
    const result = geo.geoDecodeLayout(layout);
    assert.equal(result.mics.length, solved ? 1 : 0, what);
    if (!solved) continue;
    assert.ok(result.mics[0].y < 0, what + ": in front");
    near(dist(point(result.mics[0]), point(result.speakers[0])), dist(mic, places[0]), 1e-6, what + ": to Left");
    near(dist(point(result.mics[0]), point(result.speakers[1])), dist(mic, places[1]), 1e-6, what + ": to Right");
  }
});

test("a subwoofer is placed from the others' arrivals at its grille", () => {
  const sub = [0.8, 2.6, 0];
  const speakers = [...FIVE_NAMES, { index: 5, name: "Sub", type: "Subwoofer" }];
  const rows = nearfieldRows({ ...FIVE, 5: sub }, { standoffMm: (ch) => (ch === 5 ? 0 : STANDOFF_MM) });
  const result = geo.geoDecodeLayout(layoutOf(speakers, rows));
  assert.equal(result.speakers[5].type, "Subwoofer");
  assertSameShape(result.speakers, { ...FIVE, 5: sub }, 1e-5, "distance");

  const stereo = { 0: [-1, 0, 0], 1: [1, 0, 0], 2: [0.5, 1.5, 0] };
  const pair = [...speakersNamed("Left", "Right"), { index: 2, name: "Sub", type: "Subwoofer" }];
  const two = geo.geoDecodeLayout(layoutOf(pair, nearfieldRows(stereo, { standoffMm: (ch) => (ch === 2 ? 0 : STANDOFF_MM) })));
  assert.ok(two.speakers[2].y > 0, "behind the pair's line, away from the listener");
  near(dist(point(two.speakers[2]), point(two.speakers[0])), dist(stereo[2], stereo[0]), 1e-6, "sub to Left");
});

test("refinement keeps rounds that fit better and undoes one that fits worse", () => {
  const mics = [positionRow(1, FIVE, [0.1, -0.3, 0]), positionRow(2, FIVE, [1, 0.2, 0]), positionRow(3, FIVE, [-0.7, 0.5, 0])];
  // Speaker readings a few cm off, the positions exact: the rounds pull the speakers into shape.
  const offBy = (p, s) => dist(FIVE[p], FIVE[s]) + 0.04 * Math.sin(7 * p + 3 * s);
  const layout = layoutOf(FIVE_NAMES, nearfieldRows(FIVE, { distance: offBy }), mics);
  const unrefined = geo.geoBuildSpeakerGeometry(layout);
  const helped = geo.geoDecodeLayout(layout);
  assert.equal(helped.refineDeclined, null);
  const error = (speakers) => Object.keys(FIVE).reduce((sum, a) => sum + Object.keys(FIVE).reduce((s2, b) =>
    s2 + Math.abs(dist(point(speakers[a]), point(speakers[b])) - dist(FIVE[a], FIVE[b])), 0), 0);
  assert.ok(error(helped.speakers) < 0.8 * error(unrefined.speakers), "closer to the true layout");
  for (const ch of Object.keys(FIVE)) assert.ok(dist(point(helped.speakers[ch]), point(unrefined.speakers[ch])) <= 0.5 + 1e-9, "moved at most 0.5 m");

  // Speaker 3's nearfield readings far too short, the positions' readings strong: the
  // rounds would move the speakers further, but never more than 0.5 m from the start.
  const short = (p, s) => dist(FIVE[p], FIVE[s]) * ((p === 3) !== (s === 3) ? 0.3 : 1);
  const strong = [[0.1, -0.3, 0], [1, 0.2, 0], [-0.7, 0.5, 0], [0.5, -1, 0]].map((m, i) => positionRow(i + 1, FIVE, m, { snr: 38 }));
  const far = layoutOf(FIVE_NAMES, nearfieldRows(FIVE, { distance: short, snr: 0 }), strong);
  const start = geo.geoBuildSpeakerGeometry(far);
  const clamped = geo.geoDecodeLayout(far);
  assert.equal(clamped.refineDeclined, null);
  const moves = Object.keys(FIVE).map((ch) => dist(point(clamped.speakers[ch]), point(start.speakers[ch])));
  assert.ok(Math.max(...moves) <= 0.5 + 1e-9 && Math.max(...moves) > 0.5 - 1e-6, "moves held to 0.5 m: " + moves);

  // One position hears speaker 3 0.8 m short (a strong, wrong reading): round 1 fits worse.
  const wrong = [positionRow(1, FIVE, [0.1, -0.3, 0], { snr: 38, error: { 3: -0.8 } }), positionRow(2, FIVE, [1, 0.2, 0], { snr: 38 })];
  const bad = layoutOf(FIVE_NAMES, nearfieldRows(FIVE, { snr: 0 }), wrong);
  const before = geo.geoBuildSpeakerGeometry(bad);
  const declined = geo.geoDecodeLayout(bad);
  assert.equal(declined.refineDeclined, "contraction:iter1");
  same(declined.speakers, JSON.parse(JSON.stringify(before.speakers)), "the speakers as they were");
  const { geoMultilaterateMics } = loadWizardScript("room_geometry.js", ["geoMultilaterateMics"]);
  same(declined.mics, JSON.parse(JSON.stringify(geoMultilaterateMics(bad, before))), "the positions as they were");
});

test("refinement waits for a layout that scaling could flatten and for four speakers", () => {
  // Four speakers each 2 m from every other cannot lie on a floor: the flat layout holds 2/3 of it.
  const square = { 0: [0, 0, 0], 1: [1, 0, 0], 2: [1, 1, 0], 3: [0, 1, 0] };
  const names = speakersNamed("Left", "Right", "Left Surround", "Right Surround");
  const rows = nearfieldRows(square, { distance: () => 2 });
  const result = geo.geoDecodeLayout(layoutOf(names, rows, [positionRow(1, square, [0.5, 0.5, 0])]));
  near(result.rankRatio, 2 / 3, 1e-9, "rank ratio");
  assert.equal(result.refineDeclined, "gate:rank_ratio");
  const three = geo.geoDecodeLayout(layoutOf(FIVE_NAMES.slice(0, 3), nearfieldRows({ 0: FIVE[0], 1: FIVE[1], 2: FIVE[2] }),
    [positionRow(1, FIVE, [0, 0, 0])]));
  assert.equal(three.refineDeclined, null);
});

/* ----- The maths against NumPy and SciPy ----- */

test("eigenpairs match numpy.linalg.eigh", () => {
  for (const { name, matrix, values, vectors } of reference.eigen) {
    const ours = geo.geoJacobiEig(matrix);
    values.forEach((value, k) => near(ours.values[k], value, 1e-9, `${name} value ${k}`));
    values.forEach((value, k) => {
      const separated = values.every((other, j) => j === k || Math.abs(other - value) > 1e-6);
      if (!separated) return;
      const dot = ours.vectors[k].reduce((sum, x, i) => sum + x * vectors[k][i], 0);
      near(Math.abs(dot), 1, 1e-9, `${name} vector ${k}`);
    });
  }
});

test("classical scaling matches NumPy's, compared by pairwise distances", () => {
  for (const { name, distances, allowHeight, points, dim, rankRatio } of reference.scaling) {
    const ours = geo.geoClassicalScaling(distances, allowHeight);
    assert.equal(ours.dim, dim, name);
    near(ours.rankRatio, rankRatio, 1e-9, name + " rank ratio");
    for (let i = 0; i < points.length; i++)
      for (let j = i + 1; j < points.length; j++) near(dist(ours.points[i], ours.points[j]), dist(points[i], points[j]), 1e-9, `${name} ${i}-${j}`);
  }
});

test("range solves match scipy.optimize.least_squares", () => {
  for (const { name, anchors, ranges, weights, dims, withBias, solution, bias } of reference.pseudorange) {
    const ours = geo.geoSolvePseudorange(anchors, ranges, weights, dims, withBias, null);
    for (const anchor of anchors) near(dist(point(ours), point(anchor)), dist(point(solution), point(anchor)), 1e-7, name);
    near(ours.bias, bias, 1e-7, name + " bias");
  }
});

test("range solves: start point, weights limited to 0.05 … 8, and nothing finite gives null", () => {
  const anchors = [{ x: 0, y: 0 }, { x: 4, y: 0 }];
  const solved = geo.geoSolvePseudorange(anchors, [2.5, 2.5], null, 2, false, { x: 2, y: -1, z: 0 });
  near(solved.x, 2, 1e-9, "x");
  near(solved.y, -1.5, 1e-9, "the side of the start");
  assert.equal(geo.geoSolvePseudorange(anchors, [NaN, 1], null, 2, false, null), null);
  same([-40, 20, 30, 60, undefined].map((snr) => geo.geoSnrWeight(snr)), [0.05, 1, Math.pow(10, 0.5), 8, 1]);
});

/* ----- The map card on the page ----- */

const config = (names, types = {}) => names.map((name, index) => ({ index, name, type: types[index] || "Speaker", enabled: true }));
const marks = (page, view, kind) => page.evaluate(([v, k]) => [...document.querySelectorAll(`#geo-view-${v} .geo-${k}`)].map((g) => {
  const shape = g.querySelector("rect, circle");
  const x = Number(shape.getAttribute("x") ?? shape.getAttribute("cx"));
  const y = Number(shape.getAttribute("y") ?? shape.getAttribute("cy"));
  return { label: g.querySelector("text")?.textContent, title: g.querySelector("title")?.textContent, x, y, cls: g.getAttribute("class") };
}), [view, kind]);

/** The measurement screen of a new measurement walked by clicks, the program's speakers
    named names (typed as types); the test sends the arrivals, as the program sends them. */
async function onMeasurementScreen(names, types, body) {
  const speakers = config(names, types);
  await withWizardPage({ answers: fakeProgram({ ...programSetUp, speakers }), clock: true }, async (opened) => {
    await walkNewMeasurementTo(opened, 10);
    await body(opened);
  });
}

// Next where the screen still holds what was chosen before, else what is done there first.
const next = async (opened) => ((await opened.page.isEnabled("#flow-next")) ? opened.page.click("#flow-next") : ROAD_STEPS[await shownScreen(opened.page)](opened));
/** On from the nearfield screen with what it holds, agreeing to skip the rest if asked. */
async function passNearfield({ page }) {
  await page.click("#flow-next");
  const asked = () => page.evaluate(() => (document.getElementById("page-dialog").hidden ? "" : document.getElementById("page-dialog-title").textContent));
  await waitFor(async () => (await asked()) !== "" || (await shownScreen(page)) !== 18, "the nearfield screen left");
  if ((await asked()) !== "") await page.click('#page-dialog-buttons button:text-is("Continue")');
}

/** Back to the nearfield screen and on to the measurement screen again, by clicks. */
async function reenter(opened) {
  await backTo(opened.page, 18);
  await walkNewMeasurementTo(opened, 10, { 18: next, 7: next, 8: next, 9: next });
}

async function sendLayout(opened, { places = FIVE, names = FIVE_NAMES.map((s) => s.name), types = {}, rows = nearfieldRows(places), positions = [] } = {}) {
  await opened.send("onSpeakerConfig", config(names, types));
  for (const row of rows) await opened.send("onGeoArrivals", row);
  for (const row of positions) await opened.send("onPositionArrivals", row);
}

test("the card draws the layout 150 ms after the last arrivals, framed on Left and Right", async () => {
  await onMeasurementScreen(FIVE_NAMES.map((s) => s.name), {}, async (opened) => {
    const { page } = opened;
    const rows = nearfieldRows(FIVE);
    rows[0].arrivals.find((a) => a.out_ch === 3).arrival_samples += (0.6 / C) * FS;
    await sendLayout(opened, { rows, positions: [positionRow(1, FIVE, [0.1, -0.3, 0]), positionRow(2, FIVE, [0.8, -0.6, 0])] });
    await opened.advance(100);
    assert.equal(await opened.visible("#geo-map-card"), false, "not before the decode");
    await opened.advance(60);
    assert.equal(await opened.visible("#geo-map-card"), true);
    assert.equal(await opened.text("#geo-map-status"), "1 reading disagreed");
    assert.equal(await page.getAttribute("#geo-map-status", "title"),
      "Each speaker pair is measured from both ends: 1 reading disagreed, so the wizard kept the shorter reading.");
    const speakers = await marks(page, "top", "speaker");
    same(speakers.map((s) => [s.label, s.title]), [["Lef", "Left"], ["Cen", "Center"], ["Rig", "Right"], ["LS", "Left Surround"], ["RS", "Right Surround"]]);
    const [left, center, right] = speakers;
    assert.ok(right.x > left.x, "Right drawn right of Left");
    assert.ok(center.y < left.y, "Center drawn above (ahead of) Left");
    const positions = await marks(page, "top", "position");
    same(positions.map((p) => p.label), ["1", "2"]);
    assert.ok(positions.every((p) => p.y > left.y && p.y > right.y), "positions in front of the speakers");
    for (const m of [...speakers, ...positions]) assert.ok(m.x > 0 && m.x < 360 && m.y > 0 && m.y < 260, "inside the view");
    assert.equal(await opened.visible("#geo-view-front"), false, "no height, no front view");
    assert.equal(await opened.visible("#geo-perspective-row"), false);
    const logged = (await opened.callsOf("webDebugLog")).map((p) => p[0]);
    assert.ok(logged.some((line) => line.startsWith("recip: parks=5 ")), "the reciprocity line logged");
    // The one-time notice shows on entering the screen with a nearfield capture in.
    assert.equal(await opened.visible("#geo-dev-notice"), false, "not when entered before the card showed");
    await reenter(opened);
    assert.equal(await opened.text("#geo-dev-notice p"), "The layout preview is still in development");
    // A box over the screen: the backdrop takes the heading, Measure and the map behind it.
    await savePicture(page, "measurement-layout-notice");
    assert.deepEqual(await modalCover(page, "#geo-dev-notice", ["#page-10 h1", "#meas-measure", "#geo-map-card"]),
      { covers: true, dims: true, taken: [true, true, true] });
    await page.click("#geo-dev-notice-ok");
    assert.equal(await opened.visible("#geo-dev-notice"), false);
    await reenter(opened);
    assert.equal(await opened.visible("#geo-dev-notice"), false, "once per page load");
  });
});

// The map is placed once: the first drawing leaves room in front of the speakers for the
// listener, so a position measured there adds its dot and moves nothing drawn before; and the
// labels of speakers standing close together do not print over each other.
test("a position adds its dot without moving the speakers, and close speakers keep readable labels", async () => {
  // What the view drew, as the browser lays it out: each label's box, and each mark's with
  // the label it carries; a label may not cover another label nor another mark.
  const labels = (page) => page.$$eval("#geo-view-top .geo-mark", (groups) => groups.map((g, index) => {
    const text = g.querySelector("text");
    const shape = g.querySelector("rect, circle").getBBox();
    const box = text ? text.getBBox() : null;
    return { index, text: text ? text.textContent : "", label: box && { left: box.x, right: box.x + box.width, top: box.y, bottom: box.y + box.height },
      mark: { left: shape.x, right: shape.x + shape.width, top: shape.y, bottom: shape.y + shape.height } };
  }));
  const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  const overprinted = (drawn) => drawn.some((a) => a.label && drawn.some((b) => b.index !== a.index
    && ((b.label && b.index > a.index && meet(a.label, b.label)) || meet(a.label, b.mark))));
  const cases = [
    ["a stereo pair 2.4 m apart", { 0: [-1.2, 2.0, 0], 1: [1.2, 2.0, 0] }, [0.05, 0.1, 0]],
    ["a pair 6 cm apart", { 0: [-0.03, 2.0, 0], 1: [0.03, 2.0, 0] }, [0, 1.9, 0]],
    // Close together and the seat far in front of them (direct sounds 2 and 40 ms apart).
    ["a pair 30 cm apart, the seat 2.3 m away", { 0: [-0.15, 2.0, 0], 1: [0.15, 2.0, 0] }, [0.1, -0.3, 0]],
    ["a pair 3 cm apart, the seat 0.7 m away", { 0: [-0.015, 2.0, 0], 1: [0.015, 2.0, 0] }, [0, 1.3, 0]],
    ["a pair 2.4 m apart, the seat beyond the left one", { 0: [-1.2, 2.0, 0], 1: [1.2, 2.0, 0] }, [-2.0, 0.9, 0]],
    ["five speakers", FIVE, [0.1, -0.3, 0]],
  ];
  for (const [name, places, mic] of cases) {
    const names = ["Left", "Right", "Center", "Left Surround", "Right Surround"].slice(0, Object.keys(places).length);
    await onMeasurementScreen(names, {}, async (opened) => {
      const { page } = opened;
      await sendLayout(opened, { places, names });
      await opened.advance(200);
      const before = await marks(page, "top", "speaker");
      assert.equal(before.length, names.length, name);
      assert.equal(overprinted(await labels(page)), false, `${name}: labels apart`);
      await opened.send("onPositionArrivals", positionRow(1, places, mic));
      // Drawn with the position, not a moment after it.
      assert.equal((await marks(page, "top", "position")).length, 1, `${name}: the position's dot at once`);
      await opened.advance(200);
      assert.equal((await marks(page, "top", "position")).length, 1, `${name}: the position's dot`);
      // To a tenth of a pixel: the refinement with a position may move a speaker by far less.
      const drawn = (list) => list.map((m) => [m.x.toFixed(1), m.y.toFixed(1)]);
      same(drawn(await marks(page, "top", "speaker")), drawn(before), `${name}: the speakers stay where they were`);
      assert.equal(overprinted(await labels(page)), false, `${name}: labels apart with the position`);
      // More positions measured at the same spot: their marks lie on one another, their
      // numbers do not.
      for (let num = 2; num <= 4; ++num) await opened.send("onPositionArrivals", positionRow(num, places, mic));
      await opened.advance(200);
      assert.equal((await marks(page, "top", "position")).length, 4, `${name}: four dots`);
      same(drawn(await marks(page, "top", "speaker")), drawn(before), `${name}: the speakers stay with four positions`);
      assert.equal(overprinted(await labels(page)), false, `${name}: labels apart with four positions at one spot`);
    });
  }
});

test("deleted positions and captures redraw; clearing all measurements empties the card", async () => {
  await onMeasurementScreen(FIVE_NAMES.map((s) => s.name), {}, async (opened) => {
    const { page } = opened;
    const mics = [[0.1, -0.3, 0], [0.8, -0.6, 0], [-0.5, -0.2, 0]];
    await sendLayout(opened, { positions: mics.map((m, i) => positionRow(i + 1, FIVE, m)) });
    await opened.advance(150);
    same((await marks(page, "top", "position")).map((p) => p.label), ["1", "2", "3"]);
    assert.equal(await opened.text("#geo-map-status"), "");
    await opened.send("onPositionDeleted", 2);
    await opened.send("onGeoCaptureDeleted", 4);
    await opened.advance(150);
    same((await marks(page, "top", "position")).map((p) => p.label), ["1", "2"]);
    same((await marks(page, "top", "speaker")).map((s) => s.title), ["Left", "Center", "Right", "Left Surround"]);
    // Left Surround switched off on the speaker screen leaves the recordings as the screen is left.
    await backTo(page, 5);
    await page.click('#speaker-rows tr[data-index="3"] input[type="checkbox"]');
    await page.click("#flow-next");
    await waitFor(async () => (await opened.callsOf("removeSpeakerFromMeasurements")).length === 1, "the removal");
    await waitFor(async () => (await shownScreen(page)) !== 5, "the speaker screen left");
    await opened.advance(10);
    same((await marks(page, "top", "speaker")).map((s) => s.title), ["Left", "Center", "Right"]);
    await walkNewMeasurementTo(opened, 10, { 18: passNearfield, 7: next, 8: next, 9: next });
    await opened.send("onAllMeasurementsCleared");
    assert.equal(await opened.visible("#geo-map-card"), false);
  });
});

test("while the server rebuilds the card says so, with whole minutes from one minute on", async () => {
  await onMeasurementScreen(FIVE_NAMES.map((s) => s.name), {}, async (opened) => {
    await opened.send("onGeoComputing", true);
    assert.equal(await opened.visible("#geo-map-card"), true);
    assert.equal(await opened.text("#geo-map-status"), "Rebuilding on the server\u2026");
    await opened.advance(30000);
    assert.equal(await opened.text("#geo-map-status"), "Rebuilding on the server\u2026");
    await opened.advance(30000);
    assert.equal(await opened.text("#geo-map-status"), "Rebuilding on the server\u2026 1 min");
    await opened.advance(90000);
    assert.equal(await opened.text("#geo-map-status"), "Rebuilding on the server\u2026 2 min");
    await opened.send("onGeoComputing", false);
    assert.equal(await opened.visible("#geo-map-card"), false, "nothing located");
  });
});

test("a layout with height shows front and side views, or the perspective view when chosen", async () => {
  const places = { ...FIVE, 5: [-1, 0.5, 2.2], 6: [1, 0.6, 2.1] };
  const names = [...FIVE_NAMES.map((s) => s.name), "Top Front Left", "Top Front Right"];
  await onMeasurementScreen(names, { 5: "Height", 6: "Height" }, async (opened) => {
    const { page } = opened;
    await sendLayout(opened, { places, names, types: { 5: "Height", 6: "Height" } });
    await opened.advance(150);
    assert.equal(await opened.visible("#geo-view-front"), true);
    assert.equal(await opened.visible("#geo-view-side"), true);
    const front = await marks(page, "front", "speaker");
    assert.ok(front[5].y < front[0].y && front[6].y < front[2].y, "heights drawn above the floor speakers");
    same(front.slice(5).map((s) => s.label), ["TFL", "TFR"]);
    await page.check("#geo-perspective");
    assert.equal(await opened.visible("#geo-view-perspective"), true);
    assert.equal(await opened.visible("#geo-view-front"), false);
    assert.equal((await marks(page, "perspective", "speaker")).length, 7);
  });
});

test("names go in as text; a re-park between clock-mapped epochs reaches the program", async () => {
  const places = { 0: [-1.2, 0, 0], 1: [1.2, 0, 0] };
  const names = ["<img src=x onerror=window.__hit=1>", ""];
  await onMeasurementScreen(names, {}, async (opened) => {
    const { page } = opened;
    await sendLayout(opened, { places, names, rows: nearfieldRows(places, { extra: { clock_map: { quality: "hardware", steps: 1 } } }) });
    await opened.send("onGeoArrivals", nearfieldRows(places, { epoch: "e2", shift: 0.5, extra: { clock_map: { quality: "hardware", steps: 2 } } })[0]);
    await opened.advance(150);
    same((await marks(page, "top", "speaker")).map((s) => [s.label, s.title]), [["<SO", "<img src=x onerror=window.__hit=1>"], ["C2", "Channel 2"]]);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#geo-map-card img").length + (window.__hit || 0)), 0);
    const shadows = await opened.callsOf("recordReparkShadow");
    assert.equal(shadows.length, 1);
    same([shadows[0][0].parkedChannel, shadows[0][0].quality_in, shadows[0][0].steps, shadows[0][0].from_epoch_key, shadows[0][0].to_epoch_key], [0, "hardware", 3, "e1", "e2"]);
  });
});

// The layout stands beside the list of positions and ends above the footer's Back and Next,
// with the first position and with the list full, in Ondrel's window and in a shorter one.
test("the room layout ends above the footer however many positions are measured", async () => {
  const boxes = (page) => page.evaluate(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    const footer = box("flow-footer");
    const card = box("geo-map-card");
    const view = box("geo-view-top");
    return { footerTop: footer.top, cardBottom: card.bottom, cardTop: card.top, viewHeight: view.height, scrolled: window.scrollY,
      locate: box("live-locate-button").bottom, listRight: box("meas-positions").right, cardLeft: card.left,
      guideShown: !document.getElementById("meas-guide-bar").hidden, guide: box("meas-guide-bar").bottom,
      startOver: box("meas-guide-reset").bottom, listHeight: box("meas-positions").height };
  });
  for (const viewport of [{ width: 1100, height: 728 }, { width: 1100, height: 620 }]) {
    await withWizardPage({ clock: true, viewport, answers: fakeProgram(locatedSetUp()) }, async (opened) => {
      const { page } = opened;
      await walkToLocatedMeasurement(opened);
      const tag = viewport.width + "x" + viewport.height;
      const first = await boxes(page);
      await savePicture(page, "measurement-layout-first-position-" + tag);
      assert.equal(first.scrolled, 0);
      assert.ok(first.cardBottom <= first.footerTop, `${tag}: the card (bottom ${first.cardBottom}) ends above the footer (${first.footerTop})`);
      assert.ok(first.locate <= first.footerTop, `${tag}: Locate Mic above the footer`);
      assert.ok(first.listRight <= first.cardLeft, `${tag}: the list beside the card`);
      assert.ok(first.viewHeight >= 140, `${tag}: the view keeps a useful height (${first.viewHeight})`);
      for (let n = 2; n <= 12; ++n) await measureOnePosition(opened);
      await opened.advance(2600);
      const full = await boxes(page);
      await savePicture(page, "measurement-layout-twelve-positions-" + tag);
      assert.equal(full.cardTop, first.cardTop, `${tag}: the card does not move down as the list grows`);
      assert.ok(full.cardBottom <= full.footerTop, `${tag}: still above the footer with twelve positions`);
      // The column beside it too: the list scrolls, the seat-area guide with its Start over and
      // Locate Mic under it stay above the footer.
      assert.ok(full.guideShown, `${tag}: the seat-area guide shows`);
      for (const [what, bottom] of [["the seat-area guide", full.guide], ["Start over", full.startOver], ["Locate Mic", full.locate]])
        assert.ok(bottom <= full.footerTop, `${tag}: ${what} (bottom ${bottom}) ends above the footer (${full.footerTop}) with twelve positions`);
      assert.ok(full.listHeight >= 44, `${tag}: the list shows a row at least (${full.listHeight})`);
      if (viewport.height === 728) {
        await page.setViewportSize({ width: 1100, height: 620 });
        await waitFor(async () => { const b = await boxes(page); return b.startOver <= b.footerTop && b.locate <= b.footerTop; }, "the column fitted to the shorter window");
        const shorter = await boxes(page);
        assert.ok(shorter.startOver <= shorter.footerTop && shorter.cardBottom <= shorter.footerTop, "made 620 high: the column and the card above the footer");
        await page.setViewportSize(viewport);
      }
    });
  }
});

// With a height speaker the front and side views show too: every view ends above the footer,
// in Ondrel's window, in a shorter one and after the window is made shorter.
test("the front and side views of a layout with height end above the footer", async () => {
  const names = ["Left", "Right", "Center", "Rear", "Top Front"];
  const setUp = locatedSetUp(names, {
    places: { ...LOCATED_SPOTS, 4: [0, 1.5, 2.2] },
    speakers: names.map((name, index) => ({ index, name, type: index === 4 ? "Height" : "Speaker", enabled: true })),
  });
  const boxes = (page) => page.evaluate(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    const shown = (id) => !document.getElementById(id).hasAttribute("hidden");
    return { footerTop: box("flow-footer").top, card: box("geo-map-card").bottom, scrolled: window.scrollY,
      views: ["geo-view-top", "geo-view-front", "geo-view-side"].map((id) => ({ id, shown: shown(id), bottom: box(id).bottom, height: box(id).height })),
      listRight: box("meas-positions").right, cardLeft: box("geo-map-card").left };
  });
  const check = (b, tag) => {
    assert.equal(b.scrolled, 0, tag);
    for (const view of b.views) {
      assert.ok(view.shown, `${tag}: ${view.id} shows`);
      assert.ok(view.bottom <= b.footerTop, `${tag}: ${view.id} (bottom ${view.bottom}) ends above the footer (${b.footerTop})`);
      assert.ok(view.height >= 60, `${tag}: ${view.id} keeps a useful height (${view.height})`);
    }
    assert.ok(b.card <= b.footerTop, `${tag}: the card ends above the footer`);
    assert.ok(b.listRight <= b.cardLeft, `${tag}: the list beside the card`);
  };
  for (const viewport of [{ width: 1100, height: 728 }, { width: 1100, height: 620 }]) {
    await withWizardPage({ clock: true, viewport, answers: fakeProgram(setUp) }, async (opened) => {
      const { page } = opened;
      await walkToLocatedMeasurement(opened);
      const tag = viewport.width + "x" + viewport.height;
      await savePicture(page, "measurement-layout-height-" + tag);
      check(await boxes(page), tag);
      if (viewport.height === 728) {
        const sized = () => page.evaluate(() => ["geo-view-top", "geo-view-front"].map((id) => document.getElementById(id).getAttribute("height")).join());
        const before = await sized();
        await page.setViewportSize({ width: 1100, height: 620 });
        // The page's resize handler sizes the views anew.
        await waitFor(async () => (await sized()) !== before, "the views sized for the shorter window");
        await savePicture(page, "measurement-layout-height-resized");
        check(await boxes(page), "made 620 high");
      }
    });
  }
});

// Two devices, the pair reopened after position 1: the positions measured in the new epoch have
// no bridge to the speakers' nearfield epoch, so the two-speaker layout cannot place them. The
// seat-area guide says so instead of reading as if one position was all that was measured, and
// the note goes once a speaker measured again in the new epoch bridges the two.
test("positions the layout cannot place are named beside the seat-area gauge", async () => {
  const places = { 0: [-1.2, 2.0, 0], 1: [1.2, 2.0, 0] };
  const names = ["Left", "Right"];
  const pair = { single_clock: false, aligned_clock: true, aligned_reason: "ok", clock_map: { quality: "hardware", steps: 0 } };
  const measured = async (opened, num, epoch, shift) => {
    await opened.send("onPositionRecorded", { index: num, type: "main", channels: [0, 1], envelopes: [null, null] });
    await opened.send("onPositionArrivals", { ...positionRow(num, places, [0.1 * num, 0.2, 0], { epoch, shift }), ...pair });
  };
  await onMeasurementScreen(names, {}, async (opened) => {
    const { page } = opened;
    await sendLayout(opened, { places, names, rows: nearfieldRows(places, { extra: pair }) });
    await opened.advance(200);
    if (await page.isVisible("#geo-dev-notice")) await page.click("#geo-dev-notice-ok");
    await measured(opened, 1, "e1", 0);
    for (let num = 2; num <= 3; ++num) await measured(opened, num, "e2", 0.7);
    await opened.advance(200);
    assert.equal((await marks(page, "top", "position")).length, 1, "only the position of the nearfield epoch is placed");
    assert.equal(await opened.text("#meas-guide-note"), "2 of 3 positions are not on the map: measured after the audio device was reopened.");
    assert.equal(await page.isVisible("#meas-guide-note"), true);
    const bottoms = await page.evaluate(() => ["flow-footer", "meas-guide-reset", "live-locate-button"]
      .map((id) => document.getElementById(id).getBoundingClientRect()[id === "flow-footer" ? "top" : "bottom"]));
    assert.ok(bottoms[1] <= bottoms[0] && bottoms[2] <= bottoms[0], `the guide with its line and Locate Mic above the footer (${bottoms})`);
    await savePicture(page, "measurement-positions-not-placed");
    // Left measured again on the reopened pair: its own arrival moved by the epochs' offset.
    await opened.send("onGeoArrivals", nearfieldRows(places, { epoch: "e2", shift: 0.7, extra: pair })[0]);
    await opened.advance(200);
    assert.equal((await marks(page, "top", "position")).length, 3, "every position placed once the epochs are bridged");
    assert.equal(await page.isVisible("#meas-guide-note"), false);
  });
});
