// The seat-area guide: the area fitted from marked points, the frequency rules, the
// point floor, coverage with its target, and the guide's steps through marking,
// deleting and syncing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";

const NAMES = [
  "measGuide", "measGuideFitRegion", "measGuideFitBoundRegion", "measGuideCoverage", "measGuidePointsForFrequency",
  "measGuideFrequencyForPoints", "measGuideFloor", "measGuideSync", "measGuideOnPositionRecorded",
  "measGuideOnPositionDeleted", "resetMeasGuide", "GUIDE_DEF_COPY",
];
// Each test gets a guide of its own: the guide keeps its state at the top level.
const freshGuide = () => loadWizardScript("seat_guide.js", NAMES);
const plain = (value) => JSON.parse(JSON.stringify(value));
const near = (actual, expected, tolerance, what) => assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} vs ${expected}`);

const FLAT_MARKS = { center: { x: 0, y: 0 }, front: { x: 0, y: 0.5 }, back: { x: 0, y: -0.5 }, left: { x: -1, y: 0 }, right: { x: 1, y: 0 } };

test("the area from marked points and from all points", () => {
  const g = freshGuide();
  const marked = g.measGuideFitBoundRegion(FLAT_MARKS);
  near(marked.ax, 1.15, 1e-12, "x semi-axis from left and right 2 m apart");
  near(marked.ay, 0.6, 1e-12, "y semi-axis from the front and back");
  near(marked.cx, 0, 1e-12, "centre x from the middle points");

  const cases = [
    { name: "only left and right", marks: { left: { x: -1, y: 0 }, right: { x: 1.4, y: 0 } }, cx: 0.2, ax: 1.2 * 1.1 + 0.05 },
    { name: "one side to the centre", marks: { center: { x: 0.5, y: 0 }, left: { x: -0.5, y: 0 } }, cx: 0.5, ax: 1.15 },
    { name: "no sides: the minimum", marks: { center: { x: 0, y: 0 }, front: { x: 0, y: 1 } }, cx: 0, ax: 0.15 },
  ];
  for (const c of cases) {
    const region = g.measGuideFitBoundRegion(c.marks);
    near(region.cx, c.cx, 1e-12, c.name + " cx");
    near(region.ax, c.ax, 1e-12, c.name + " ax");
  }
  const all = g.measGuideFitRegion([{ x: 1, y: 2, z: 0 }, { x: 3, y: 2.1, z: 0 }]);
  assert.deepEqual(plain(all).cx, 2);
  near(all.ax, 1.15, 1e-12, "bounding box x");
  near(all.ay, 0.15, 1e-12, "a narrow extent keeps the minimum");
  assert.equal(g.measGuideFitRegion([]), null);
});

test("frequency rules and the point floor", () => {
  const g = freshGuide();
  const region = { ax: 1.15, ay: 0.6, az: 0 };
  assert.equal(g.measGuidePointsForFrequency(160, region), 29);
  assert.equal(g.measGuideFrequencyForPoints(0, region), 0);
  for (const f of [40, 160, 500]) {
    const needed = g.measGuidePointsForFrequency(f, region);
    assert.ok(g.measGuideFrequencyForPoints(needed, region) >= f - 1e-9, f + " Hz is reached with the points it needs");
    assert.ok(g.measGuideFrequencyForPoints(needed - 1, region) < f, f + " Hz is not reached with one fewer");
  }
  const floors = [[0, 15], [10, 15], [11, 17], [12, 18], [20, 30]];
  for (const [speakers, floor] of floors) assert.equal(g.measGuideFloor(speakers), floor, speakers + " speakers");
});

test("coverage counts the positions inside and finds the emptiest spot", () => {
  const g = freshGuide();
  const region = { cx: 0, cy: 0, ax: 1, ay: 1 };
  const empty = g.measGuideCoverage(region, []);
  assert.deepEqual(plain(empty), { inside: 0, fill: 1e9, target: { x: 0, y: -1 } });
  const some = g.measGuideCoverage(region, [{ x: 0, y: 0 }, { x: 1.04, y: 0 }, { x: 1.06, y: 0 }, { x: 0, y: -1 }]);
  assert.equal(some.inside, 3, "the 5 % slack takes 1.04 but not 1.06");
  const across = g.measGuideCoverage(region, [{ x: 0, y: -1 }]);
  assert.deepEqual(plain(across), { inside: 1, fill: 2, target: { x: 0, y: 1 } }, "the far side of the area");
});

/** A guide with a flat layout and positions solved at the given points. */
function layoutWith(points, { dim = 2, hasHeight = false, speakers = 5 } = {}) {
  return {
    decode: { ok: true, dim, hasHeight, speakers: {}, mics: points.map((p, i) => ({ num: i + 1, type: "main", x: p.x, y: p.y, z: p.z || 0 })) },
    nearfieldComplete: true, enabledSpeakers: speakers, rebuilding: false, gateMessage: "gate", primaryNums: points.map((_, i) => i + 1),
  };
}

test("marking the roles one by one, deleting one asks for it again", () => {
  const g = freshGuide();
  const order = ["center", "front", "back", "left", "right"];
  const points = order.map((role) => FLAT_MARKS[role]);
  let view = g.measGuideSync(layoutWith([]));
  assert.deepEqual(plain([view.text, view.status, view.reset]), ["Seat area \u00b7 point 1 of 5", g.GUIDE_DEF_COPY.center, false]);

  for (let k = 0; k < 3; k++) {
    g.measGuideOnPositionRecorded(k + 1, "main", layoutWith(points.slice(0, k + 1)));
  }
  view = g.measGuideSync(layoutWith(points.slice(0, 3)));
  assert.deepEqual(plain([view.text, view.status, view.reset]), ["Seat area \u00b7 point 4 of 5", g.GUIDE_DEF_COPY.left, true]);

  g.measGuideOnPositionDeleted(2);
  view = g.measGuideSync(layoutWith([points[0], points[2]]));
  assert.equal(view.status, g.GUIDE_DEF_COPY.front, "the front point is asked for again");
  assert.equal(g.measGuide.boundNums.back, 2, "the back point followed the renumbering");

  g.measGuideOnPositionRecorded(3, "secondary", layoutWith([points[0], points[2]]));
  assert.equal(g.measGuide.boundNums.front, undefined, "a secondary position marks nothing");
});

test("five marked points fit the area and the gauge counts toward the baseline", () => {
  const g = freshGuide();
  const order = ["center", "front", "back", "left", "right"];
  const points = order.map((role) => FLAT_MARKS[role]);
  for (let k = 0; k < 5; k++) g.measGuideOnPositionRecorded(k + 1, "main", layoutWith(points.slice(0, k + 1)));
  const view = g.measGuideSync(layoutWith(points, { speakers: 12 }));
  near(g.measGuide.region.ax, 1.15, 1e-12, "x semi-axis");
  assert.match(view.gauge, /^~\d+ Hz \u00b7 160 Hz needs ~29 pts \(5 now\)$/);
  assert.equal(view.status, "Move the microphone to the blue ring, slightly above ear height, then press Measure.");
  assert.equal(g.measGuide.targetZ, null, "a flat area has no height target");
  assert.ok(g.measGuide.target, "a target");
});

test("the gauge's forms once the area is covered", () => {
  const g = freshGuide();
  // A dense grid over a small area: high supported frequency.
  const grid = [];
  for (let i = -4; i <= 4; i++) for (let j = -4; j <= 4; j++) grid.push({ x: i * 0.02, y: j * 0.02 });
  const met = g.measGuideSync(layoutWith(grid, { speakers: 5 }));
  assert.equal(g.measGuide.fitted, true, "positions already there: the area is fitted");
  assert.match(met.gauge, /^~\d+ Hz \u2713 160 \u00b7 next \u2192 ~\d+ Hz$/);
  assert.equal(met.met, true);

  const g2 = freshGuide();
  const short = g2.measGuideSync(layoutWith(grid.slice(0, 12), { speakers: 5 }));
  assert.match(short.gauge, /^~\d+ Hz \u00b7 need \u226515 pts \(12 now\)$/);
});

test("without a layout or a complete nearfield set the bar shows the gate or hides", () => {
  const g = freshGuide();
  const cases = [
    { name: "no layout", context: { decode: null, nearfieldComplete: false, rebuilding: false, gateMessage: "gate" }, hidden: true, text: "" },
    { name: "nearfield incomplete", context: { ...layoutWith([]), nearfieldComplete: false }, hidden: false, text: "gate" },
    { name: "rebuilding", context: { ...layoutWith([]), nearfieldComplete: false, rebuilding: true }, hidden: true, text: "" },
  ];
  for (const c of cases) {
    const view = g.measGuideSync(c.context);
    assert.deepEqual(plain([view.hidden, view.text, view.status]), [c.hidden, c.text, null], c.name);
  }
});

test("with height speakers the low and high points give the area its height", () => {
  const g = freshGuide();
  const marks = [{ x: 0, y: 0, z: 1.1 }, { x: 0, y: 0, z: 0.9 }, { x: 0, y: 0, z: 1.3 }, { x: 0, y: 0.5, z: 1.1 }, { x: 0, y: -0.5, z: 1.1 },
    { x: -1, y: 0, z: 1.1 }, { x: 1, y: 0, z: 1.1 }];
  const options = { dim: 3, hasHeight: true };
  for (let k = 0; k < 7; k++) g.measGuideOnPositionRecorded(k + 1, "main", layoutWith(marks.slice(0, k + 1), options));
  assert.deepEqual(plain(g.measGuide.roles), ["center", "low", "high", "front", "back", "left", "right"]);
  const view = g.measGuideSync(layoutWith(marks, options));
  near(g.measGuide.region.az, 0.2 * 1.1 + 0.05, 1e-12, "z semi-axis");
  // Seven inside: remainder 1, the lowest height.
  near(g.measGuide.targetZ, 1.1 - 0.27, 1e-12, "height target");
  assert.match(view.status, /at the lowest height you marked/);

  g.resetMeasGuide({ dim: 3, hasHeight: true });
  assert.deepEqual(plain([g.measGuide.stage, g.measGuide.boundNums, g.measGuide.fitted]), [0, {}, false]);
});
