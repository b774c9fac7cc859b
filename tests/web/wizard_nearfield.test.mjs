// The nearfield screen: the auto-gain limits, the too-quiet offer and the hold line as pure
// functions, then the capture cycle, the dialogue and the leaving rules on the real page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { withWizardPage, until, modalCover, savePicture } from "./page_harness.mjs";
import { fakeProgram, programSetUp, ROAD_STEPS, pressDialogButton, walkNewMeasurementTo, twoDeviceSetUp, TWO_DEVICE_STEPS, backTo, shownScreen } from "./wizard_fake_program.mjs";

const { nearfieldScreen: nf } = loadWizardScript("nearfield_screen.js", ["nearfieldScreen"], { GEO_DEFAULT_STANDOFF_MM: 53.98 });
const own = (value) => JSON.parse(JSON.stringify(value));

test("the auto-gain limit stays within the headroom", () => {
  const cases = [
    // headroom, cap, options, stored limit, limit used
    [15, 12, [0, 6, 12], 18, 12],
    [-15, 12, [0, 6, 12], 6, 6],
    [null, 24, [0, 6, 12, 18, 24], 24, 24],
    [0, 24, [0, 6, 12, 18, 24], 7, 6],
    [5, 0, [0], 6, 0],
    [30, 24, [0, 6, 12, 18, 24], -3, 0],
    [18, 18, [0, 6, 12, 18], 24, 18],
  ];
  for (const [headroom, cap, options, stored, used] of cases) {
    assert.equal(nf.gainCap(headroom), cap, `headroom ${headroom}`);
    assert.deepEqual(own(nf.gainOptions(cap)), options, `headroom ${headroom}: options`);
    assert.equal(nf.normalizedLimit(stored, cap), used, `headroom ${headroom}: ${stored} dB`);
  }
  assert.deepEqual([0, 6, 24].map(nf.gainText), ["0 dB", "+6 dB", "+24 dB"]);
});

test("the too-quiet dialogue offers raises within the cap and the spare room", () => {
  const report = (cap_db, room_db, deficit_db) => ({ cap_db, room_db, deficit_db });
  const cases = [
    ["the documented case", [report(6, 20, 7.2)], 6, 24, [6, 12, 18], 12, null],
    ["the largest report counts", [report(3, 4, 2), report(6, 20, 7.2)], 6, 24, [6, 12, 18], 12, null],
    ["spare room ends the list after the raise that reaches it", [report(6, 7, 3)], 6, 24, [6, 12], 6, null],
    ["a deficit beyond every raise: the largest", [report(0, 40, 30)], 6, 24, [6, 12, 18, 24], 24, null],
    ["no spare room", [report(6, 0.05, 3)], 6, 24, [], null, "This speaker is already playing at your system's full output."],
    ["at the headroom's cap", [report(12, 20, 3)], 12, 12, [], null, "The limit can't go above your headroom setting (+12 dB)."],
    ["at the maximum", [report(24, 20, 3)], 24, 24, [], null, "The limit is already at its maximum (+24 dB)."],
    ["no cap reported: the limit", [{ room_db: 20, deficit_db: 1 }], 18, 24, [6], 6, null],
  ];
  for (const [name, reports, limit, cap, raises, preselected, reason] of cases) {
    const offer = nf.raiseOffer(reports, limit, cap);
    assert.deepEqual(own(offer.raises), raises, name);
    assert.equal(offer.preselected, preselected, `${name}: preselected`);
    if (reason) assert.equal(nf.noRaiseReason(offer, cap, 1), reason, `${name}: reason`);
  }
  assert.equal(nf.noRaiseReason({ spare: 0 }, 24, 2), "These speakers are already playing at your system's full output.");
});

test("the hold line names the Left speaker unless its name says no more than that", () => {
  const named = (part) => "Measure " + part + " to continue. You can skip the rest after that.";
  const cases = [
    ["", named("your Left speaker")], ["L", named("your Left speaker")], ["left", named("your Left speaker")],
    [" LEFT ", named("your Left speaker")], ["Front L", named("your Left speaker (Front L)")],
    [null, "Measure one of your main speakers to continue. You can skip the rest after that."],
  ];
  for (const [name, text] of cases) assert.equal(nf.holdMessage(name), text, JSON.stringify(name));
});

test("a capture's envelope is drawn in dB below its loudest peak", () => {
  // Bar heights of the path ("M x top V bottom" per peak), as fractions of the drawing's height.
  const bars = (peaks) => [...nf.envelopePath(peaks, 72, 18).matchAll(/M[\d.]+ ([\d.]+)V([\d.]+)/g)].map((m) => (Number(m[2]) - Number(m[1])) / 18);
  const [loud, tenth, hundredth, floor] = bars([1, 0.1, 0.01, 0.0001]);
  assert.equal(loud, 1, "the loudest peak fills the height");
  assert.ok(Math.abs(tenth - (1 - 20 / 60)) < 0.01, `20 dB down draws ${tenth}`);
  assert.ok(Math.abs(hundredth - (1 - 40 / 60)) < 0.01, `40 dB down draws ${hundredth}`);
  assert.equal(floor, 0, "80 dB down lies below the range");
  assert.equal(nf.envelopePath([0, 0], 72, 18), "", "silence draws nothing");
  // A capture's silent lead-in and tail are left out: the sound spans the drawing.
  const capture = [...Array(80).fill(0.0001), ...Array.from({ length: 20 }, (_, i) => 0.5 * Math.pow(0.8, i)), ...Array(260).fill(0.0001)];
  const drawn = bars(capture);
  assert.ok(drawn.length < 40, `the silence is cut (${drawn.length} bars)`);
  assert.ok(drawn.filter((bar) => bar > 0.5).length >= drawn.length / 3, "the sound fills the drawing");
});

test("a subwoofer's completion beep plays on the first other speaker", () => {
  const speakers = [{ index: 2, type: "Subwoofer" }, { index: 0, type: "Speaker" }, { index: 1, type: "Height" }];
  for (const [parked, cue] of [[2, 0], [0, 0], [1, 1], [7, 7]]) assert.equal(nf.cueChannel(parked, speakers), cue, `parked ${parked}`);
  assert.equal(nf.cueChannel(2, [{ index: 2, type: "Subwoofer" }]), 2, "only subwoofers");
});

/* ----- On the page ----- */

const SPEAKERS = [
  { index: 0, name: "Front L", type: "Speaker", enabled: true },
  { index: 1, name: "Right", type: "Speaker", enabled: true },
  { index: 2, name: "Sub", type: "Subwoofer", enabled: true },
  { index: 3, name: "Off", type: "Speaker", enabled: false },
];

/** Opens the page on the nearfield screen of a new measurement walked by clicks: on one
    device with a microphone input, or with twoDevices on two devices with separate clocks
    and the acoustic timing reference chosen (screens 21 to 24 as a person passes them). The
    captures are answered by each test; steps adds or replaces what is done on a screen. */
async function atNearfield(options, body) {
  const { speakers = SPEAKERS, twoDevices = false, steps = {}, ...pageOptions } = options;
  const setUp = twoDevices ? twoDeviceSetUp(speakers.map((s) => s.enabled), { speakers }) : { ...programSetUp, speakers };
  const answers = { ...fakeProgram(setUp), recordGeoPosition: null, deleteGeoCapture: null,
    getMicrophonePermissionStatus: { status: "authorized" }, ...(options.answers || {}) };
  const roads = twoDevices ? { ...TWO_DEVICE_STEPS, 24: async ({ page }) => {
    await page.click('#timing-cards [data-choice="acoustic"]');
    await page.click("#flow-next");
  } } : {};
  await withWizardPage({ clock: true, ...pageOptions, answers }, async (opened) => {
    await walkNewMeasurementTo(opened, 19, { ...roads, ...steps });
    // The meter the microphone's screen ran before: the nearfield screen's own come after.
    opened.monitorsBefore = (await opened.callsOf("startLevelMonitor")).length;
    await walkNewMeasurementTo(opened, 18, { ...roads, ...steps });
    await opened.advance(10);
    await body(opened);
  });
}

const press = (page) => page.click("#nf-measure");
const label = (opened) => opened.text("#nf-measure-label");
// The rows' texts; a capture's envelope drawing has none (the word beside it does).
const checklist = (page) => page.$$eval("#nf-list li", (items) => items.map((li) => [...li.children].filter((c) => c.tagName !== "svg")
  .map((c) => c.querySelector(".nf-chip-status") ? c.querySelector(".nf-chip-status").textContent : c.textContent).join(" ")));

/** Runs the countdown of the current speaker until its capture is asked for. */
async function capture(opened, seconds = 3) {
  await press(opened.page);
  await until(async () => (await label(opened)) === String(seconds), "the countdown");
  const before = (await opened.callsOf("recordGeoPosition")).length;
  await opened.advance(seconds * 1000);
  await until(async () => (await opened.callsOf("recordGeoPosition")).length === before + 1, "recordGeoPosition");
  return (await opened.callsOf("recordGeoPosition")).at(-1);
}

test("a headroom of 15 dB offers 0, 6 and 12 dB, and a limit of 18 dB chosen before becomes 12", async () => {
  // 25 dB of headroom first, the limit raised to 18 dB, then back to lower the headroom.
  const headroom = (value, reset = false) => async ({ page }) => {
    await page.selectOption("#speaker-headroom", value);
    // Past the speaker screen a change starts the later set-up over.
    if (reset) await pressDialogButton(page, "Reset later setup?", "Reset & continue");
    await ROAD_STEPS[5]({ page });
  };
  await atNearfield({ steps: { 5: headroom("-25") } }, async (opened) => {
    const { page } = opened;
    if (await page.isVisible("#nf-gain-notice")) await page.click("#nf-gain-notice-ok");
    assert.deepEqual(await page.$$eval("#nf-gain-limit option", (o) => o.map((x) => x.textContent)), ["0 dB", "+6 dB", "+12 dB", "+18 dB", "+24 dB"]);
    await page.selectOption("#nf-gain-limit", "18");
    await backTo(page, 5);
    await walkNewMeasurementTo(opened, 18, { 5: headroom("-15", true) });
    await opened.advance(10);
    assert.deepEqual(await page.$$eval("#nf-gain-limit option", (o) => o.map((x) => x.textContent)), ["0 dB", "+6 dB", "+12 dB"]);
    assert.equal(await page.inputValue("#nf-gain-limit"), "12");
    assert.equal(await opened.visible("#nf-gain-notice"), true, "the levels notice");
    assert.match(await opened.text("#nf-gain-notice"), /up to \+12 dB.*We are not responsible for damage to your speakers\./s);
    await page.click("#nf-gain-notice-ok");
    assert.equal(await opened.visible("#nf-gain-notice"), false);
  });
});

test("the levels notice stands over a backdrop that covers the screen until OK", async () => {
  await atNearfield({ viewport: { width: 1100, height: 728 } }, async (opened) => {
    const { page } = opened;
    assert.equal(await opened.visible("#nf-gain-notice"), true);
    await savePicture(page, "nearfield-levels-notice");
    const cover = await modalCover(page, "#nf-gain-notice", ["#page-18 h1", "#page-18 > .hint", "#nf-measure", "#flow-next"]);
    assert.deepEqual(cover, { covers: true, dims: true, taken: [true, true, true, true] },
      "the heading, the instructions, Measure and Next lie under the backdrop");
    await page.click("#nf-gain-notice-ok");
    assert.equal(await opened.visible("#nf-gain-notice"), false);
    assert.equal(await page.evaluate(() => document.elementFromPoint(...(() => {
      const r = document.getElementById("nf-measure").getBoundingClientRect();
      return [r.left + 8, r.top + r.height / 2];
    })()).closest("#nf-measure") !== null), true, "Measure takes clicks once the notice is gone");
  });
});

test("the capture cycle walks the checklist; a subwoofer is measured on its grille and beeps elsewhere", async () => {
  await atNearfield({}, async (opened) => {
    const { page } = opened;
    await page.click("#nf-gain-notice-ok");
    assert.deepEqual(await checklist(page), ["1 Front L Speaker Pending", "2 Right Speaker Pending", "3 Sub Sub Pending"]);
    assert.equal(await opened.text("#nf-progress"), "0 / 3 measured");
    assert.equal(await opened.text("#nf-card-title"), "Ch 1 — Front L");
    assert.deepEqual((await opened.callsOf("startLevelMonitor")).slice(opened.monitorsBefore), [[]], "the meter runs with a permitted microphone");
    await press(page);
    await until(async () => (await label(opened)) === "3", "the countdown");
    assert.equal(await opened.text("#nf-status"), "Stand clear — sweep starting…");
    assert.equal(await opened.visible("#nf-abort"), true);
    await opened.advance(3000);
    await until(async () => (await opened.callsOf("recordGeoPosition")).length === 1, "recordGeoPosition");
    assert.deepEqual((await opened.callsOf("recordGeoPosition"))[0], [0, 53.98, 6, false]);
    assert.equal(await opened.text("#nf-status"), "Measuring from Front L… sweeping every speaker to map the layout — keep the room quiet.");
    await opened.send("onMeasurementProgress", 50);
    assert.equal(await label(opened), "50%");
    await opened.send("onSweepProcessing");
    assert.equal(await opened.text("#nf-status"), "Analyzing sweep…");
    await opened.send("onGeoPositionRecorded", { parkedChannel: 0, envelope: [0.1, 0.2] });
    assert.deepEqual(await opened.callsOf("playMeasurementCueBeep"), [[0]]);
    assert.equal(await opened.text("#nf-status"), "Front L captured. Next: Right — park the mic, then press Measure.");
    assert.equal(await opened.text("#nf-progress"), "1 / 3 measured");
    assert.equal(await opened.text("#nf-card-title"), "Ch 2 — Right");
    assert.equal(await opened.text("#flow-next"), "Skip", "a partial set may be left");

    // The subwoofer: no standoff shown or sent, and the beep on the first other speaker.
    await page.click("#nf-list li[data-channel='2']");
    assert.equal(await opened.visible("#nf-standoff-row"), false);
    assert.equal(await opened.visible("#nf-grille"), true);
    assert.deepEqual(await capture(opened), [2, 0, 6, false]);
    await opened.send("onGeoPositionRecorded", { posCh: 2 });
    assert.deepEqual((await opened.callsOf("playMeasurementCueBeep")).at(-1), [0]);
    assert.deepEqual(await checklist(page), ["1 Front L Speaker Level Done", "2 Right Speaker Pending", "3 Sub Sub Done"]);
    assert.equal(await opened.text("#nf-status"), "Sub captured. Next: Right — park the mic, then press Measure.");

    // A chosen standoff goes with the capture; the last capture completes the set.
    await page.selectOption("#nf-standoff", "20");
    assert.deepEqual(await capture(opened), [1, 20, 6, false]);
    await opened.send("onGeoPositionRecorded", { parkedChannel: 1 });
    assert.equal(await opened.text("#nf-status"), "Right captured. All speakers handled.");
    assert.equal(await opened.text("#nf-card-title"), "All speakers handled");
    assert.equal(await label(opened), "Measure");
    assert.equal(await opened.text("#flow-next"), "Next");
    assert.deepEqual(await page.evaluate(() => [flowState.nearfieldCaptures, flowState.nearfieldSetComplete]), [3, true]);
    await page.screenshot({ path: "/tmp/measure-shots/nearfield.png" });
  });
});

test("a new measurement started after one with nearfield rows lists none of them", async () => {
  await atNearfield({}, async (opened) => {
    const { page } = opened;
    await page.click("#nf-gain-notice-ok");
    await capture(opened);
    await opened.send("onGeoPositionRecorded", { parkedChannel: 0, envelope: [0.1, 0.2] });
    assert.equal(await opened.text("#nf-progress"), "1 / 3 measured");
    await backTo(page, 2);
    await walkNewMeasurementTo(opened, 18);
    await opened.advance(10);
    assert.equal(await opened.text("#nf-progress"), "0 / 3 measured");
    assert.deepEqual(await checklist(page), ["1 Front L Speaker Pending", "2 Right Speaker Pending", "3 Sub Sub Pending"]);
    assert.equal(await opened.text("#nf-status"), "", "nothing said of the captures gone");
  });
});

test("a speaker renamed on the speaker screen is shown by its new name here at once", async () => {
  // The program keeps a name set from the speaker screen and sends no new list for it.
  const answers = { ...fakeProgram({ ...programSetUp, speakers: SPEAKERS }), getMicrophonePermissionStatus: { status: "authorized" } };
  await withWizardPage({ clock: true, answers }, async (opened) => {
    const { page } = opened;
    await walkNewMeasurementTo(opened, 5);
    const name = '#speaker-rows tr[data-index="0"] input[data-field="name"]';
    await page.click(name);
    await page.keyboard.press("Control+A");
    await page.keyboard.type("Desk L");
    await page.keyboard.press("Escape");
    await page.click('#speaker-rows tr[data-index="1"] input[data-field="name"]');
    assert.deepEqual((await opened.callsOf("setSpeakerName")).at(-1), [0, "Desk L"]);
    await walkNewMeasurementTo(opened, 18);
    await opened.advance(10);
    if (await page.isVisible("#nf-gain-notice")) await page.click("#nf-gain-notice-ok");
    assert.equal(await opened.text("#nf-card-title"), "Ch 1 — Desk L");
    assert.deepEqual(await checklist(page), ["1 Desk L Speaker Pending", "2 Right Speaker Pending", "3 Sub Sub Pending"]);
  });
});

test("presses while the device's rate is asked do nothing; the countdown starts with the answer", async () => {
  await atNearfield({ held: ["refreshSampleRateInfo"] }, async (opened) => {
    const { page } = opened;
    await page.click("#nf-gain-notice-ok");
    await press(page);
    await until(async () => (await opened.callsOf("refreshSampleRateInfo")).length === 1, "the rate check");
    await press(page);
    await press(page);
    assert.equal((await opened.callsOf("refreshSampleRateInfo")).length, 1, "one check in flight");
    await opened.release("refreshSampleRateInfo", 48000);
    await until(async () => (await label(opened)) === "3", "the countdown");
    await opened.advance(3000);
    await until(async () => (await opened.callsOf("refreshSampleRateInfo")).length === 2, "the check before the sweep");
    await opened.release("refreshSampleRateInfo", 48000);
    await until(async () => (await opened.callsOf("recordGeoPosition")).length === 1, "recordGeoPosition");
  });
});

test("too quiet: +6, +12 and +18 dB offered with +12 preselected; a test plays; Increase level re-measures seeded", async () => {
  await atNearfield({ held: ["geoTestSweep"] }, async (opened) => {
    const { page } = opened;
    await page.click("#nf-gain-notice-ok");
    await capture(opened);
    await opened.send("onGeoCrossLevelShort", { out_ch: 1, parked_ch: 0, cap_db: 6, room_db: 20, deficit_db: 7.2 });
    await opened.send("onGeoPositionRecorded", { parkedChannel: 0 });
    assert.equal(await opened.visible("#nf-quiet"), true);
    assert.equal(await opened.text("#nf-quiet-title"), "Some speakers are too quiet");
    assert.deepEqual(await page.$$eval("#nf-quiet-list li", (l) => l.map((x) => x.textContent)), ["Right: about 8 dB short"]);
    assert.deepEqual(await page.$$eval("#nf-quiet-raise option", (o) => o.map((x) => x.textContent)), ["+6 dB", "+12 dB", "+18 dB"]);
    assert.equal(await page.inputValue("#nf-quiet-raise"), "12");
    await page.screenshot({ path: "/tmp/measure-shots/nearfield-quiet.png" });

    // A test at the level the next capture would use; events before its id are kept.
    await page.click("#nf-quiet-test");
    await until(async () => (await opened.callsOf("geoTestSweep")).length === 1, "geoTestSweep");
    assert.deepEqual((await opened.callsOf("geoTestSweep"))[0], [0, 18]);
    assert.equal(await page.isEnabled("#nf-quiet-increase"), false, "the other controls wait for the test");
    await opened.send("onGeoTestSweep", { test_id: 5, out_ch: 1, idx: 0, total: 1 });
    await opened.release("geoTestSweep", 5);
    await until(async () => (await opened.text("#nf-quiet-test-status")) === "Playing Right (1 of 1)", "the early step replayed");
    await opened.send("onGeoTestSweepDone", { test_id: 4, stopped: false });
    assert.equal(await opened.text("#nf-quiet-test-status"), "Playing Right (1 of 1)", "another test's end");
    await opened.send("onGeoTestSweepDone", { test_id: 5, stopped: false });
    assert.equal(await opened.text("#nf-quiet-test-status"), "Test finished");
    // A test that does not start.
    await page.click("#nf-quiet-test");
    await until(async () => (await opened.callsOf("geoTestSweep")).length === 2, "the second test");
    await opened.release("geoTestSweep", 0);
    await until(async () => (await opened.text("#nf-quiet-test-status")) === "Couldn't start the test.", "the failed start");
    // Escape while a test runs stops it, and only then closes.
    await page.click("#nf-quiet-test");
    await until(async () => (await opened.callsOf("geoTestSweep")).length === 3, "the third test");
    await page.keyboard.press("Escape");
    assert.equal((await opened.callsOf("geoTestSweepStop")).length, 1);
    assert.equal(await opened.visible("#nf-quiet"), true);

    await page.click("#nf-quiet-increase");
    assert.equal(await opened.visible("#nf-quiet"), false);
    await until(async () => (await label(opened)) === "3", "the capture again");
    await opened.advance(3000);
    await until(async () => (await opened.callsOf("recordGeoPosition")).length === 2, "the seeded capture");
    assert.deepEqual((await opened.callsOf("recordGeoPosition"))[1], [0, 53.98, 18, true]);
    assert.equal(await page.inputValue("#nf-gain-limit"), "18");

    // Accept current: the dialogue stays away while the page is loaded.
    await opened.send("onGeoCrossLevelShort", { out_ch: 1, parked_ch: 0, cap_db: 18, room_db: 20, deficit_db: 2 });
    await opened.send("onGeoPositionRecorded", { parkedChannel: 0 });
    await page.click("#nf-quiet-accept");
    await capture(opened);
    await opened.send("onGeoCrossLevelShort", { out_ch: 1, parked_ch: 0, cap_db: 18, room_db: 20, deficit_db: 2 });
    await opened.send("onGeoPositionRecorded", { parkedChannel: 1 });
    assert.equal(await opened.visible("#nf-quiet"), false);
  });
});

test("aborts: the reason decides the status line, a kept capture is named", async () => {
  const cases = [
    ["noMicSignal leaves the status line", "noMicSignal", false, false, "Measuring from Front L… sweeping every speaker to map the layout — keep the room quiet.", "Pending"],
    ["another reason", "sweepFailed", false, false, "Measurement stopped. Ready to try again.", "Pending"],
    ["a kept capture", { reason: "sweepFailed" }, true, false, "Measurement stopped — Front L's previous measurement was kept.", "Done"],
    ["a session's stop reason", "deviceRestart", false, false, "The audio device restarted, so this take was stopped. Press Measure to record it again.", "Pending"],
    ["a session's stop reason, a kept capture", { reason: "deviceRestart" }, true, false,
      "The audio device restarted, so this take was stopped. Press Measure to record it again. Front L\u2019s previous measurement was kept.", "Done"],
    ["the user's abort", "user", false, true, "", "Pending"],
  ];
  for (const [name, reason, restored, byUser, status, chip] of cases) {
    await atNearfield({}, async (opened) => {
      const { page } = opened;
      await page.click("#nf-gain-notice-ok");
      await capture(opened);
      if (byUser) {
        await page.click("#nf-abort");
        assert.deepEqual(await opened.callsOf("abortSweep"), [[]], `${name}: abortSweep`);
        await press(page);
        assert.equal((await opened.callsOf("abortSweep")).length, 1, `${name}: once`);
      }
      if (restored) await opened.send("onGeoRowRestored", { parkedChannel: 0, standoffMm: 25.4, envelope: [1] });
      await opened.send("onSweepAborted", reason);
      assert.equal(await opened.text("#nf-status"), status, name);
      assert.equal(await page.textContent("#nf-list li[data-channel='0'] .nf-chip-status"), chip, `${name}: the row`);
      assert.equal(await label(opened), restored ? "Re-measure" : "Measure", `${name}: idle`);
      assert.equal(await opened.visible("#nf-abort"), false, `${name}: no Abort`);
    });
  }
});

test("Next is held, naming the Left speaker, until the timing reference is measured", async () => {
  await atNearfield({ twoDevices: true, answers: { autoSelectLeftChannel: 0, crossSessionResumeLeftFirstChannel: -1 } }, async (opened) => {
    const { page } = opened;
    await page.click("#nf-gain-notice-ok");
    const hold = "Measure your Left speaker (Front L) to continue. You can skip the rest after that.";
    await until(async () => (await opened.text("#nf-hold")) === hold, "the hold line");
    assert.equal(await page.isEnabled("#flow-next"), false);
    assert.equal(await opened.text("#flow-next"), "Next");
    await page.click("#nf-list li[data-channel='1']");
    await capture(opened);
    assert.equal(await opened.visible("#nf-hold"), false, "not while capturing");
    await opened.send("onGeoPositionRecorded", { parkedChannel: 1 });
    await until(async () => (await opened.text("#nf-hold")) === hold, "still held after another speaker");
    assert.equal(await page.isEnabled("#flow-next"), false);
    // The capture runs at the subwoofer, but native code reports the Left park.
    assert.equal(await opened.text("#nf-card-title"), "Ch 3 — Sub");
    await capture(opened);
    await opened.send("onGeoPositionRecorded", { parkedChannel: 0 });
    assert.equal(await page.textContent("#nf-list li[data-channel='2'] .nf-chip-status"), "Pending", "no speaker stays measuring");
    await until(async () => opened.page.isEnabled("#flow-next"), "Next once Left is measured");
    assert.equal(await opened.visible("#nf-hold"), false);
    assert.equal(await opened.text("#flow-next"), "Skip", "the subwoofer may be skipped");
    await page.screenshot({ path: "/tmp/measure-shots/nearfield-held.png" });
    // Skipping asks first, and checks the holds again once the user agrees.
    const skip = async () => {
      await page.click("#flow-next");
      await until(async () => (await opened.text("#page-dialog-title")) === "Skip the remaining speakers?", "the skip question");
    };
    await skip();
    await page.evaluate(() => { window.__stubAnswers.crossSessionResumeLeftFirstChannel = 0; });
    await opened.send("onStreamAnchor", { epoch_key: "e2" });
    await until(async () => opened.visible("#nf-hold"), "a re-park owed meanwhile");
    await page.click("#page-dialog-buttons button:text-is('Continue')");
    await opened.advance(10);
    assert.equal(await page.evaluate(() => currentPage), 18, "held by the re-park");
    await page.evaluate(() => { window.__stubAnswers.crossSessionResumeLeftFirstChannel = -1; });
    await opened.send("onStreamAnchor", { epoch_key: "e3" });
    await until(async () => opened.page.isEnabled("#flow-next"), "the re-park settled");
    await skip();
    await page.click("#page-dialog-buttons button:text-is('Continue')");
    await until(async () => (await page.evaluate(() => currentPage)) === 7, "skipped on");
  });
  // Without a named Left speaker any main speaker will do; an owed re-park holds first.
  await atNearfield({ twoDevices: true, answers: { autoSelectLeftChannel: "", crossSessionResumeLeftFirstChannel: 1 } }, async (opened) => {
    const { page } = opened;
    await until(async () => (await opened.text("#nf-hold")) === "Measure your Left speaker first — it sets this session's timing reference.", "the re-park line");
    assert.equal(await opened.text("#nf-card-title"), "Ch 2 — Right", "the owed speaker is selected");
    await page.evaluate(() => { window.__stubAnswers.crossSessionResumeLeftFirstChannel = -1; });
    await opened.send("onGeoCaptureDeleted", 2);
    await until(async () => (await opened.text("#nf-hold")) === "Measure one of your main speakers to continue. You can skip the rest after that.", "asked again");
    await page.evaluate(() => { window.__stubAnswers.crossSessionResumeLeftFirstChannel = 0; });
    await opened.send("onStreamAnchor", { epoch_key: "e2", offset_class: "usb", stream_offset_frames: 12, fs: 48000, method: "clock" });
    await until(async () => (await opened.text("#nf-hold")) === "Measure your Left speaker first — it sets this session's timing reference.", "asked after a stream anchor");
    assert.equal((await opened.callsOf("crossSessionResumeLeftFirstChannel")).length, 3);
  });
});

test("level messages, deletion with its confirmation, names as text", async () => {
  const markup = [{ index: 0, name: "<img src=x onerror=\"window.__ran=1\">", type: "Speaker", enabled: true }];
  await atNearfield({}, async (opened) => {
    const { page } = opened;
    await page.click("#nf-gain-notice-ok");
    const cases = [
      ["onGeoLevelOutOfRange", { peak_dbfs: -71.4, too_low: true, gain_delta_db: 30 },
        "Measurement cancelled — almost no signal was picked up (peaked at -71 dBFS). Check the microphone connection, phantom power, and input gain, then measure again."],
      ["onGeoLevelOutOfRange", { peak_dbfs: -30, too_low: true, gain_delta_db: 9.6 },
        "Your input gain is too low. Please raise the input gain 10 dB so that the peak lands in the green band of the meter."],
      ["onGeoLevelOutOfRange", { peak_dbfs: -0.1, too_low: false },
        "Your input gain is too high. Please lower the input gain so that the peak lands in the green band of the meter."],
      ["onGeoAutoTrimCapped", { out_ch: 1, too_low: true },
        "Right stayed below the target level even at maximum boost — check it is connected, unmuted and turned up. The measurement continued at the best level available."],
      ["onGeoAutoTrimCapped", { out_ch: 9, too_low: false },
        "A speaker stayed above the target level — turn it down at the amplifier or receiver. The measurement continued at the best level available."],
      ["onClippingDetected", undefined, "Clipping was detected. Turn the input gain down slightly and try again."],
    ];
    for (const [event, payload, text] of cases) {
      await opened.send(event, payload);
      assert.equal(await opened.text("#nf-error"), text, `${event} ${JSON.stringify(payload)}`);
    }

    await opened.send("onResumeGeoPositions", [0, 1]);
    await opened.send("onGeoPositionRecorded", { parkedChannel: 1 });
    assert.match(await opened.text("#nf-status"), /^Right captured\./);
    await page.click("#nf-list li[data-channel='0'] .nf-chip");
    await until(async () => (await opened.text("#page-dialog-title")) === "Discard this measurement?", "the confirmation");
    assert.match(await opened.text("#page-dialog-body"), /This removes the nearfield recording for Front L\. You can re-measure it any time\./);
    await page.check("#page-dialog-body input[type=checkbox]");
    await page.click("#page-dialog-buttons button:text-is('Discard')");
    await until(async () => (await opened.callsOf("deleteGeoCapture")).length === 1, "deleteGeoCapture");
    assert.deepEqual((await opened.callsOf("deleteGeoCapture"))[0], [0]);
    await opened.send("onGeoCaptureDeleted", 0);
    assert.equal(await page.textContent("#nf-list li[data-channel='0'] .nf-chip-status"), "Pending");
    assert.equal(await opened.text("#nf-status"), "", "what the status line said of the captures goes with one");
    // Not asked again this session.
    await page.click("#nf-list li[data-channel='1'] .nf-chip");
    await until(async () => (await opened.callsOf("deleteGeoCapture")).length === 2, "deleted at once");
    assert.equal(await page.isVisible("#page-dialog"), false);

    // The program's speakers renamed while the screen is shown.
    await opened.send("onSpeakerConfig", markup);
    assert.equal(await opened.text("#nf-card-title"), "Ch 1 — <img src=x onerror=\"window.__ran=1\">");
    assert.equal(await page.locator("#page-18 img").count(), 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
  });
});

test("leaving during a capture aborts it and stops the meter", async () => {
  await atNearfield({}, async (opened) => {
    const { page } = opened;
    await page.click("#nf-gain-notice-ok");
    await capture(opened);
    // The device restarts under the sweep: the dialogue's OK leads to the rate check.
    await opened.send("onSessionRateState", { sessionHz: 48000, deviceHz: 48000, restarted: true });
    await page.click("#rate-dialog-ok");
    await until(async () => (await shownScreen(page)) === 4, "the rate check");
    assert.deepEqual(await opened.callsOf("abortSweep"), [[]]);
    assert.ok((await opened.callsOf("stopLevelMonitor")).length >= 1);
    assert.equal(await opened.visible("#nf-gain-notice"), false);
    // Back on the screen the abort is still awaited: 0 % with Abort, until it arrives.
    await opened.send("onSessionRateState", { sessionHz: 48000, deviceHz: 48000 });
    await walkNewMeasurementTo(opened, 18);
    assert.equal(await label(opened), "0%");
    assert.equal(await opened.visible("#nf-abort"), true);
    await opened.send("onSweepAborted", "user");
    assert.equal(await label(opened), "Measure");
    assert.equal(await opened.visible("#nf-abort"), false);
  });
});

test("a nearfield countdown that can no longer lead to a capture is cancelled", async () => {
  await atNearfield({}, async (opened) => {
    const { page } = opened;
    await page.click("#nf-gain-notice-ok");
    await press(page);
    await until(async () => (await label(opened)) === "3", "the countdown");
    // The device stops under the countdown: it is cancelled with its reason.
    const stopped = "The audio device stopped. Press Measure to try again.";
    await opened.send("onSessionRateState", { sessionHz: 48000, deviceHz: 48000, deviceOpen: false });
    assert.equal(await label(opened), "Measure");
    assert.equal(await opened.text("#nf-status"), stopped);
    await opened.advance(4000);
    assert.deepEqual(await opened.callsOf("recordGeoPosition"), []);
    // Once the sweep runs there is no countdown to cancel: a stop gives no countdown's reason.
    await opened.send("onSessionRateState", { sessionHz: 48000, deviceHz: 48000 });
    await capture(opened);
    const measuring = await opened.text("#nf-status");
    await opened.send("onSessionRateState", { sessionHz: 48000, deviceHz: 48000, deviceOpen: false });
    assert.equal(await opened.text("#nf-status"), measuring, "no countdown: no reason");
    await opened.send("onSweepAborted", "deviceNotOpen");
    assert.equal(await label(opened), "Measure");
    // A speaker switched on while the screen is shown joins the checklist.
    await opened.send("onSpeakerConfig", [{ index: 0, name: "Front L", type: "Speaker", enabled: true }, { index: 3, name: "Top", type: "Height", enabled: true }]);
    assert.deepEqual(await checklist(page), ["1 Front L Speaker Pending", "4 Top Height Pending"]);
  });
});

test("a measured row keeps its envelope and chip inside the checklist, clear of the card, in the window's size", async () => {
  const speakers = [
    { index: 0, name: "Speaker 1", type: "Speaker", enabled: true },
    { index: 1, name: "Bookshelf A", type: "Speaker", enabled: true },
  ];
  await atNearfield({ speakers, viewport: { width: 1280, height: 800 } }, async (opened) => {
    const { page } = opened;
    await page.click("#nf-gain-notice-ok");
    // A capture's envelope: quiet, the sweep, quiet.
    const envelope = Array.from({ length: 360 }, (_, i) => (i >= 190 && i < 260 ? 0.5 : 0.001));
    await opened.send("onGeoPositionRecorded", { parkedChannel: 0, envelope });
    await savePicture(page, "nearfield-row-envelope");
    const boxes = await page.evaluate(() => {
      const box = (element) => element.getBoundingClientRect().toJSON();
      return {
        list: box(document.getElementById("nf-list")),
        card: box(document.querySelector(".nf-card")),
        rows: [...document.querySelectorAll("#nf-list .nf-row")].map((row) => ({
          row: box(row), parts: [...row.children].map((part) => ({ name: part.getAttribute("class"), box: box(part) })),
        })),
      };
    });
    assert.equal(boxes.rows.length, 2);
    assert.ok(boxes.rows[0].parts.some((part) => part.name === "nf-envelope"), "the measured row draws its envelope");
    for (const [n, { row, parts }] of boxes.rows.entries())
      for (const part of parts) {
        assert.ok(part.box.right <= row.right + 0.5 && part.box.left >= row.left - 0.5, `row ${n + 1}: ${part.name} lies inside its row (${JSON.stringify({ part: part.box, row })})`);
        assert.ok(part.box.right <= boxes.card.left, `row ${n + 1}: ${part.name} stays clear of the card`);
      }
    for (const { row } of boxes.rows) assert.ok(row.right <= boxes.list.right + 0.5, "the rows fit their list");
    // Each name on one line, and the drawing named by a word beside it.
    const lines = await page.$$eval("#nf-list .nf-name", (names) => names.map((n) => n.getClientRects().length === 1
      && n.getBoundingClientRect().height < 1.5 * parseFloat(getComputedStyle(n).fontSize) * 1.4));
    assert.deepEqual(lines, [true, true], "no name wraps");
    assert.deepEqual(boxes.rows[0].parts.map((part) => part.name).slice(3, 5), ["nf-envelope-label", "nf-envelope"]);
    assert.equal(await page.textContent("#nf-list .nf-envelope-label"), "Level");
  });
});

test("the whole screen fits Ondrel's window: the heading stays, the input spectrum shows above the footer", async () => {
  const speakers = [
    { index: 0, name: "Speaker 1", type: "Speaker", enabled: true },
    { index: 1, name: "Speaker 2", type: "Speaker", enabled: true },
  ];
  // The window's inner size under the window roads' X server (1100 by 728).
  await atNearfield({ speakers, viewport: { width: 1100, height: 728 } }, async (opened) => {
    const { page } = opened;
    await page.click("#nf-gain-notice-ok");
    // The longest card: a capture's error, its status line and the meter's spectrum.
    await opened.send("onGeoLevelOutOfRange", { peak_dbfs: -66, too_low: true });
    await opened.send("onGeoPositionRecorded", { parkedChannel: 0, envelope: Array.from({ length: 360 }, () => 0.01) });
    await opened.send("onSpectrumUpdate", Array.from({ length: 64 }, (_, i) => -60 + i / 2));
    const seen = await page.evaluate(() => {
      const box = (element) => element.getBoundingClientRect().toJSON();
      const page18 = document.getElementById("page-18");
      return {
        scrolled: document.scrollingElement.scrollTop,
        heading: box(page18.querySelector("h1")),
        step: box(document.getElementById("step-indicator")),
        spectrum: box(document.getElementById("nf-spectrum")),
        spectrumShown: !document.getElementById("nf-spectrum").hidden,
        card: box(page18.querySelector(".nf-card")),
        footer: box(document.getElementById("flow-footer")),
        error: document.getElementById("nf-error").textContent,
        height: window.innerHeight,
      };
    });
    assert.ok(seen.error.length > 0, "the error line is shown");
    assert.ok(seen.spectrumShown, "the spectrum is shown");
    assert.equal(seen.scrolled, 0, "nothing scrolls");
    assert.ok(seen.step.top >= 0 && seen.heading.top >= 0, `the step and the heading are in view (${JSON.stringify(seen.heading)})`);
    for (const [name, part] of [["spectrum", seen.spectrum], ["card", seen.card]])
      assert.ok(part.bottom <= seen.footer.top + 0.5, `the ${name} ends above the footer (${JSON.stringify({ part, footer: seen.footer })})`);
  });
});

// The input spectrum is drawn at the size it is shown, inside its box: a silent room shows
// the axis (not an empty box), and a full-scale band stops short of the box's rounded top.
test("the input spectrum reads as a graph when silent and its loudest band stays inside the box", async () => {
  await atNearfield({ viewport: { width: 1100, height: 728 } }, async (opened) => {
    const { page } = opened;
    await page.click("#nf-gain-notice-ok");
    const drawn = () => page.evaluate(() => {
      const canvas = document.getElementById("nf-spectrum");
      const scale = window.devicePixelRatio || 1;
      const { data, width, height } = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height);
      let inked = 0;
      let barTop = height;
      for (let y = 0; y < height; ++y)
        for (let x = 0; x < width; ++x) {
          const at = (y * width + x) * 4;
          if (data[at + 3] === 0) continue;
          ++inked;
          // The bars' blue (#4f8cff).
          if (data[at] === 0x4f && data[at + 1] === 0x8c && data[at + 2] === 0xff) barTop = Math.min(barTop, y);
        }
      return { inked, barTop: barTop / scale, buffer: [canvas.width / scale, canvas.height / scale],
        shown: [canvas.clientWidth, canvas.clientHeight] };
    });
    await opened.send("onSpectrumUpdate", Array.from({ length: 256 }, () => -120));
    const silent = await drawn();
    assert.deepEqual(silent.buffer, silent.shown, "drawn at its shown size");
    assert.ok(silent.inked > 0, "the axis is drawn when every band is at the floor");
    await savePicture(page, "nearfield-spectrum-silent");
    await opened.send("onSpectrumUpdate", Array.from({ length: 256 }, (_, i) => (i > 100 && i < 140 ? 20 : -70)));
    const loud = await drawn();
    assert.ok(loud.barTop >= 4, `the loudest band ends ${loud.barTop} px below the box's top`);
    await savePicture(page, "nearfield-spectrum-loud");
  });
});
