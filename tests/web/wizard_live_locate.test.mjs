// Live mic locating's decisions on a real arrival store: which speakers go to native
// code and with which timing facts, when locating may start, and the texts of the
// button and of native refusals.
import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { withWizardPage } from "./page_harness.mjs";
import { fakeProgram, locatedSetUp, walkToLocatedMeasurement, walkNewMeasurementTo, measureOnePosition } from "./wizard_fake_program.mjs";

const roles = loadWizardScript("speaker_roles.js", ["identifySpeakerRole", "isHeightRole"]);
const { GeoArrivalStore } = loadWizardScript("room_arrivals.js", ["GeoArrivalStore"]);
const { geoJacobiEig } = loadWizardScript("room_geometry.js", ["geoJacobiEig"]);
const NAMES = [
  "liveLocate", "liveLocateStartRequest", "liveLocateButtonState", "liveLocateMinSpeakers", "liveLocateStereoInfo",
  "liveLocateRefusalText", "liveLocateSelectionLog", "liveLocateSpeakers",
];
// A fresh page state per test; the map's frame pair comes from the room map's own code.
function freshLocate() {
  const map = loadWizardScript("room_map.js", ["geoFramePair"], { GeoArrivalStore, ...roles });
  return loadWizardScript("live_locate.js", NAMES, { geoJacobiEig, geoFramePair: map.geoFramePair });
}
const plain = (value) => JSON.parse(JSON.stringify(value));

const FS = 48000;
const arrival = (ch, seconds, extra = {}) => ({ out_ch: ch, arrival_samples: seconds * FS, fs: FS, snr_db: 30, ...extra });

/** A layout of speakers [{name, type, x, y, z}] with their own nearfield arrivals, one
    recorded main position solved at `mic`, and the rows' clock facts from `meta(ch)`. */
function makeLayout(speakers, { mic = { x: 0, y: 0, z: 0 }, dim = 3, stereoPair = false, meta = () => ({ epoch_key: "e1", single_clock: true }), positions = true, micChannel = 0 } = {}) {
  const store = new GeoArrivalStore();
  const located = {};
  speakers.forEach((s, ch) => {
    const type = s.type || "Speaker";
    store.addNearfieldRow({ parkedChannel: ch, arrivals: [arrival(ch, 0.01 + ch * 1e-4)], ...meta(ch) });
    if (type !== "Subwoofer" || s.located) located[ch] = { ch, name: s.name, type, x: s.x, y: s.y, z: s.z || 0 };
  });
  if (positions) {
    store.addPositionRow({ index: 1, type: "main", single_clock: true, epoch_key: "e1",
      arrivals: speakers.map((_, ch) => arrival(ch, 0.02, { mlp_peak_linear: 0.5 })) });
  }
  return {
    decode: { ok: true, dim, stereoPair, hasHeight: speakers.some((s) => s.type === "Height"), speakers: located,
      mics: positions ? [{ num: 1, type: "main", ...mic }] : [] },
    store,
    speakers: speakers.map((s, index) => ({ index, name: s.name, type: s.type || "Speaker" })),
    standoffM: () => 0.05,
    mainPosition: positions ? 1 : null,
    micChannel,
    rebuilding: false,
  };
}

const ring = (names, radius, z, type) => names.map((name, k) => {
  const angle = (2 * Math.PI * k) / names.length;
  return { name, type, x: radius * Math.sin(angle), y: radius * Math.cos(angle), z };
});
const TWELVE = [
  ...ring(["Left", "Right", "Center", "Left Surround", "Right Surround", "Left Rear"], 3, 0, "Speaker"),
  ...ring(["Top Front Left", "Top Front Right", "Top Middle Left", "Top Middle Right", "Top Rear Left", "Top Rear Right"], 2.5, 2.2, "Height"),
];
// Left and Right as the room map names them: the first floor pair by name.
TWELVE[0] = { ...TWELVE[0], x: -1.5, y: 2.6 };
TWELVE[1] = { ...TWELVE[1], x: 1.5, y: 2.6 };

test("with 12 candidates 8 are sent around the recorded position, at most 4 of them heights", () => {
  const live = freshLocate();
  const layout = makeLayout(TWELVE, { mic: { x: 0.3, y: -0.2, z: 1.1 } });
  const request = live.liveLocateStartRequest(layout);
  const sent = plain(request.payload.speakers).map((s) => s.ch);
  assert.equal(sent.length, 8);
  assert.deepEqual(sent, [...sent].sort((a, b) => a - b), "sorted by channel");
  assert.ok(sent.includes(0) && sent.includes(1), "Left and Right are taken first");
  assert.ok(sent.filter((ch) => TWELVE[ch].type === "Height").length <= 4, "at most 4 heights");
  assert.equal(request.record.seedSource, "recorded_pos");
  assert.equal(request.record.total, 12);
  assert.ok(request.record.lambdaChosen > 0);
  assert.match(live.liveLocateSelectionLog(request.record),
    /^live locate: 8 of 12 speakers \(L=ch0, R=ch1, heights [0-4], seed=recorded_pos, \u03bbmin \d+\.\d\d of full \d+\.\d\d\)$/);

  const p = plain(request.payload);
  assert.deepEqual([p.micChannel, p.dim, p.band, p.scheme, p.gain_law, p.absolute, p.epoch_key, p.tau_epoch_key],
    [0, 3, [500, 8000], "cyclic", true, false, "", "e1"]);
  assert.ok(!("diag" in p), "the recording flag goes only in developer mode");
  const farthest = Math.max(...sent.map((ch) => Math.hypot(TWELVE[ch].x - 0.3, TWELVE[ch].y + 0.2, TWELVE[ch].z - 1.1)));
  assert.ok(Math.abs(p.mic_range_max_m - farthest) < 1e-9, "the microphone range reaches the farthest sent speaker");
  const tau0 = p.speakers.find((s) => s.ch === 0).tau;
  assert.ok(Math.abs(tau0 - (0.01 - 0.05 / 343)) < 1e-12, "tau is the own arrival less the standoff's travel");
  assert.equal(p.speakers[0].ref_peak, 0.5);

  // Eight heights and four floor speakers: the heights stop at 4, the floor fills up.
  const heavy = [...TWELVE.slice(0, 4), ...ring(["H1", "H2", "H3", "H4", "H5", "H6", "H7", "H8"], 2, 2.2, "Height")];
  const heavySent = plain(live.liveLocateStartRequest(makeLayout(heavy, { mic: { x: 0, y: 0, z: 1 } })).payload.speakers).map((s) => s.ch);
  assert.deepEqual(heavySent.filter((ch) => ch < 4), [0, 1, 2, 3]);
  assert.equal(heavySent.filter((ch) => ch >= 4).length, 4);

  // A live fix newer than the last recorded position seeds the next choice.
  live.liveLocate.lastFix = { x: 2, y: 2, z: 1, time: 20 };
  live.liveLocate.lastRecordedAt = 10;
  assert.equal(live.liveLocateStartRequest(layout).record.seedSource, "last_fix");
});

test("with 8 or fewer candidates every one is sent and nothing is chosen", () => {
  const live = freshLocate();
  const speakers = [...TWELVE.slice(0, 6), { name: "Sub", type: "Subwoofer", x: 0, y: 3, z: 0 }];
  const request = live.liveLocateStartRequest(makeLayout(speakers));
  assert.deepEqual(plain(request.payload.speakers).map((s) => s.ch), [0, 1, 2, 3, 4, 5], "the subwoofer is never a candidate");
  assert.equal(request.record, null);
  assert.equal(request.total, 6);
});

test("locating cannot start without what it needs", () => {
  const live = freshLocate();
  const cases = [
    { name: "no microphone input", layout: makeLayout(TWELVE.slice(0, 4), { micChannel: -1 }), refusal: "mic" },
    { name: "no main position", layout: makeLayout(TWELVE.slice(0, 4), { positions: false }), refusal: "position" },
    { name: "too few in 3-D", layout: makeLayout(TWELVE.slice(0, 3)), refusal: "speakers" },
    { name: "no layout", layout: { ...makeLayout(TWELVE.slice(0, 4)), decode: null }, refusal: "nearfield" },
  ];
  const incomplete = makeLayout(TWELVE.slice(0, 4));
  incomplete.store.deleteNearfieldRow(2);
  cases.push({ name: "a speaker without its own arrival", layout: incomplete, refusal: "nearfield" });
  for (const c of cases) assert.equal(live.liveLocateStartRequest(c.layout).refusal, c.refusal, c.name);

  const titles = [
    { layout: makeLayout(TWELVE.slice(0, 4), { positions: false }), title: "Record your primary listening position first \u2014 live locating needs it." },
    { layout: makeLayout(TWELVE.slice(0, 3)), title: "Live mic locating needs at least 3 located speakers" },
    { layout: incomplete, title: "Live locating features needs a nearfield measurement from every speaker." },
    { layout: { ...incomplete, rebuilding: true }, title: "Still loading this measurement\u2019s layout \u2014 live locating turns on when it finishes." },
  ];
  for (const t of titles) {
    const state = live.liveLocateButtonState(t.layout);
    assert.deepEqual(plain([state.label, state.disabled, state.title]), ["Locate Mic", true, t.title]);
  }
  assert.equal(live.liveLocateButtonState(makeLayout(TWELVE.slice(0, 4))).disabled, false);
});

test("two speakers need a common absolute epoch", () => {
  const live = freshLocate();
  const pair = TWELVE.slice(0, 2);
  const options = (meta) => ({ dim: 2, stereoPair: true, meta });
  const apart = makeLayout(pair, options((ch) => ({ epoch_key: ch === 0 ? "a" : "b", single_clock: true })));
  assert.equal(live.liveLocateStereoInfo(apart), null);
  assert.equal(live.liveLocateMinSpeakers(apart), 3);
  assert.equal(live.liveLocateStartRequest(apart).refusal, "speakers");
  assert.equal(live.liveLocateButtonState(apart).title, "Re-measure one speaker's nearfield to enable live locating in this session");

  const together = makeLayout(pair, options(() => ({ epoch_key: "a", single_clock: true })));
  assert.equal(live.liveLocateMinSpeakers(together), 2);
  const request = live.liveLocateStartRequest(together);
  assert.deepEqual(plain([request.payload.absolute, request.payload.epoch_key, request.payload.speakers.length]), [true, "a", 2]);

  const gates = [
    { reason: "epoch", title: "The input and output devices could not be clock-matched closely enough for two-speaker live locating on this setup. Put the mic and speakers on one audio interface." },
    { reason: "drift", title: "The input and output devices lost sync during the nearfield measurement. Wait a moment, then re-measure the nearfield to enable two-speaker live locating." },
  ];
  for (const g of gates) {
    const layout = makeLayout(pair, options(() => ({ epoch_key: "a", single_clock: false, aligned_clock: false, aligned_reason: g.reason })));
    assert.equal(live.liveLocateButtonState(layout).title, g.title, g.reason);
  }
});

test("the notices for native refusals", () => {
  const live = freshLocate();
  const cases = [
    [{ reason: "epoch" }, "Re-measure one speaker\u2019s nearfield to enable live locating this session."],
    [{ reason: "epoch", aligned: false, aligned_reason: "few_stamps" }, "Live locate can\u2019t start: the input and output devices can\u2019t be clock-matched closely enough for two-speaker live locating on this setup. Put the mic and speakers on one audio interface."],
    [{ reason: "epoch", aligned: false, aligned_reason: "drift" }, "Live locate can\u2019t start: the input and output devices aren\u2019t holding sync right now. Wait a moment and try again."],
    [{ reason: "delay_budget", stale: true, fixable_by_repark: true }, "Live locating needs chain-delay data from this session \u2014 re-measure any one main speaker\u2019s nearfield (not the subwoofer) to re-anchor it."],
    [{ reason: "delay_budget", stale: true, suggest_zc: true }, "This rig\u2019s chain delays don\u2019t fit Mode 1 at this sample rate \u2014 switch to Mode 2 and try again."],
    [{ reason: "delay_budget", suggest_zc: true }, "Your speakers are spread too wide for Mode 1 at this sample rate \u2014 switch to Mode 2 and try again."],
    [{ reason: "delay_budget", budget_ms: 42.26, window_ms: 21.33 }, "Live locate can\u2019t fit this layout: the longest speaker path works out to 42.3 ms, more than the 21.3 ms window at this sample rate. Check the speaker and listening positions for an entry that\u2019s off by a factor."],
    [{ reason: "delay_budget", stale: true, budget_ms: 50, window_ms: 21.3 }, "Live locate can\u2019t fit this rig: the chain delay from an earlier session plus the longest speaker path comes to 50.0 ms, more than the 21.3 ms window at this sample rate. Check the speaker and listening positions for an entry that\u2019s off by a factor."],
    [{ reason: "busy" }, "Live locating isn\u2019t available right now."],
    [null, "Live locating isn\u2019t available right now."],
  ];
  for (const [refusal, text] of cases) assert.equal(live.liveLocateRefusalText(refusal), text, JSON.stringify(refusal));
});

/* ----- On the measurement screen ----- */

/** The measurement screen of a new measurement walked by clicks, the program hearing four
    speakers at known places (one named with markup): the nearfield set complete, one main
    position recorded and the layout located from the program's arrivals. */
async function atLocatingScreen(body, options = {}) {
  const answers = { ...fakeProgram(locatedSetUp(["Left", "Right", "Center", "<b>Rear</b>"])), refreshSampleRateInfo: 48000,
    getMicrophonePermissionStatus: { status: "authorized" } };
  await withWizardPage({ clock: true, ...options, answers }, async (opened) => {
    await walkToLocatedMeasurement(opened, { beforeSet: true });
    await body(opened);
  });
}

test("the request for the first position goes once it is recorded", async () => {
  const answers = { ...fakeProgram(locatedSetUp(["Left", "Right", "Center", "Rear"])), refreshSampleRateInfo: 48000,
    getMicrophonePermissionStatus: { status: "authorized" } };
  await withWizardPage({ clock: true, answers }, async (opened) => {
    const { page } = opened;
    await walkNewMeasurementTo(opened, 10);
    await opened.advance(200);
    if (await page.isVisible("#geo-dev-notice")) await page.click("#geo-dev-notice-ok");
    assert.equal(await page.textContent("#live-locate-notice"), "Record your primary listening position first \u2014 live locating needs it.");
    assert.equal(await page.isEnabled("#live-locate-button"), false);
    await measureOnePosition(opened);
    await opened.advance(200);
    assert.equal(await page.isEnabled("#live-locate-button"), true);
    assert.equal(await page.textContent("#live-locate-notice"), "");
  });
});

test("locating starts, shows its fixes, stops, and a refusal leaves the button ready", async () => {
  await atLocatingScreen(async ({ page, callsOf, send }) => {
    assert.equal(await page.textContent("#live-locate-button"), "Locate Mic");
    await page.click("#live-locate-button");
    const [[payload]] = await callsOf("startLocalization");
    assert.deepEqual(payload.speakers.map((s) => s.ch), [0, 1, 2, 3]);
    assert.deepEqual([payload.micChannel, payload.dim, payload.tau_epoch_key], [0, 2, "e1"]);
    assert.equal(await page.textContent("#live-locate-button"), "Stop locating");
    assert.equal(await page.textContent("#live-locate-notice"), "Starting\u2026");

    await send("onMicPositionUpdate", { x: 0.4, y: 0.2, z: 0, residualMs: 0.1234, speakers: 4 });
    assert.equal(await page.textContent("#live-locate-notice"), "4 spk \u00b7 \u00b10.12 ms");
    assert.equal(await page.locator("#geo-view-top .geo-live").count(), 1, "the live dot is on the map");
    await send("onLocalizationSchemeFallback", {});
    await send("onLocalizationWeak", {});
    assert.equal(await page.textContent("#live-locate-notice"), "Weak solution \u2014 dot paused. Check the speaker layout.");

    await page.click("#live-locate-button");
    assert.equal((await callsOf("stopLocalization")).length, 1);
    assert.equal(await page.locator("#geo-view-top .geo-live").count(), 0, "the live dot is gone");
    assert.equal(await page.textContent("#live-locate-button"), "Locate Mic");

    await page.selectOption("#live-locate-scheme", "zc");
    await page.click("#live-locate-button");
    assert.equal((await callsOf("startLocalization"))[1][0].scheme, "zc");
    assert.equal(await page.evaluate(() => localStorage.getItem("velko_live_locate_scheme")), "zc");
    assert.equal(await page.isDisabled("#live-locate-scheme"), true, "no mode change while running");
    await send("onLocalizationRefused", { reason: "epoch" });
    assert.equal(await page.textContent("#live-locate-notice"), "Re-measure one speaker\u2019s nearfield to enable live locating this session.");
    assert.equal(await page.getAttribute("#live-locate-notice", "class"), "hint needs-action");
    assert.equal(await page.textContent("#live-locate-button"), "Locate Mic");
    assert.equal(await page.isDisabled("#live-locate-button"), false);
    assert.equal((await callsOf("stopLocalization")).length, 1, "a refusal needs no stop call");
    assert.equal(await page.locator("#geo-view-top b").count(), 0, "a speaker named with markup stays text");
  });
});

test("developer mode: stored or switched with Ctrl+Shift+D, it offers Rec and sends the recording flag", async () => {
  const rec = (page) => page.evaluate(() => {
    const button = document.getElementById("live-locate-rec");
    return button.hidden ? null : button.textContent;
  });
  await atLocatingScreen(async ({ page, callsOf }) => {
    assert.equal(await rec(page), null, "off by default: no Rec");
    // The hidden Rec button, clicked through: outside developer mode it arms nothing.
    await page.dispatchEvent("#live-locate-rec", "click");
    await page.click("#live-locate-button");
    assert.ok(!("diag" in (await callsOf("startLocalization"))[0][0]), "no recording flag outside developer mode");
    await page.click("#live-locate-button");
    assert.equal(await page.evaluate(() => localStorage.getItem("velko_live_locate_diag")), null, "nor could it be switched");

    await page.keyboard.press("Control+Shift+D");
    assert.equal(await rec(page), "Rec");
    assert.equal(await page.evaluate(() => localStorage.getItem("velko_wizard_developer")), "1", "the choice is kept");
    await page.click("#live-locate-rec");
    assert.equal(await rec(page), "Rec \u25cf", "armed");
    await page.click("#live-locate-button");
    assert.equal((await callsOf("startLocalization"))[1][0].diag, true);
    assert.equal(await page.isDisabled("#live-locate-rec"), true, "not while locating runs");
    await page.click("#live-locate-button");
    await page.click("#live-locate-rec");
    await page.click("#live-locate-button");
    assert.equal((await callsOf("startLocalization"))[2][0].diag, false, "disarmed");
    await page.click("#live-locate-button");
    await page.keyboard.press("Control+Shift+D");
    assert.equal(await rec(page), null, "switched off again");
  });
  await atLocatingScreen(async ({ page, callsOf }) => {
    assert.equal(await rec(page), "Rec \u25cf", "stored developer mode and recording flag");
    await page.click("#live-locate-button");
    assert.equal((await callsOf("startLocalization"))[0][0].diag, true);
  }, { storage: { velko_wizard_developer: "1", velko_live_locate_diag: "1" } });
});

test("the seat-area guide on the measurement screen: fitted to a recorded position, then started over", async () => {
  await atLocatingScreen(async ({ page }) => {
    assert.equal(await page.isVisible("#meas-guide-bar"), true);
    assert.equal(await page.textContent("#meas-guide-text"), "Seat area");
    assert.match(await page.textContent("#meas-guide-gauge"), /^~\d+ Hz \u00b7 160 Hz needs ~\d+ pts \(1 now\)$/);
    assert.equal(await page.textContent("#meas-status"), "Move the microphone to the blue ring, slightly below ear height, then press Measure.");
    assert.equal(await page.locator("#geo-view-top .geo-target").count(), 1, "the blue ring");
    await page.screenshot({ path: process.env.SHOT || "/dev/null" }).catch(() => {});

    await page.click("#meas-guide-reset");
    assert.equal(await page.textContent("#meas-guide-text"), "Seat area \u00b7 point 1 of 5");
    assert.equal(await page.textContent("#meas-status"),
      "Place the microphone at your main listening position, centered between the speakers at ear height.");
    assert.equal(await page.locator("#geo-view-top .geo-target").count(), 0);
  });
});
