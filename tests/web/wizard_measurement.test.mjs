// The measurement screen: its rules (the sample-rate verdict, renumbering, the channel
// label, the cue channel) as pure functions, then the screen's cycle on the real page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgram, programSetUp, walkNewMeasurementTo, skipNearfield } from "./wizard_fake_program.mjs";

const { captureRateCheck } = loadWizardScript("capture_rate_check.js", ["captureRateCheck"]);
const { measurementScreen: ms } = loadWizardScript("measurement_screen.js", ["measurementScreen"]);
const own = (value) => JSON.parse(JSON.stringify(value));

test("a reported rate passes within 1 Hz of the intended one", () => {
  const cases = [
    [48000, "pass"], [48000.6, "pass"], [47999.4, "pass"], [48001, "drift"], [47999, "drift"], [44100, "drift"],
    [{ rate: 48000 }, "pass"], [{ rate: 0 }, "unavailable"], [0, "unavailable"], [-1, "unavailable"],
    [undefined, "failed"], [null, "failed"], ["", "failed"], ["fast", "failed"], [{}, "failed"], [true, "failed"],
  ];
  for (const [answer, verdict] of cases) assert.equal(captureRateCheck.verdict(48000, answer), verdict, JSON.stringify(answer));
  for (const [hz, text] of [[44100, "44.1 kHz"], [48000, "48 kHz"], [88200, "88.2 kHz"], [192000, "192 kHz"]])
    assert.equal(captureRateCheck.kHzText(hz), text);
});

test("positions: the channel label, renumbering after a delete", () => {
  assert.equal(ms.channelsLabel([0, 1, 2]), "Ch 1,2,3");
  assert.equal(ms.channelsLabel([]), "Ch ");
  const four = [1, 2, 3, 4].map((num) => ({ num, channels: [num] }));
  assert.deepEqual(own(ms.withoutPosition(four, 2)), [{ num: 1, channels: [1] }, { num: 2, channels: [3] }, { num: 3, channels: [4] }]);
  assert.deepEqual(own(ms.withoutPosition(four, 9)).map((p) => p.num), [1, 2, 3, 4], "an unknown number changes nothing");
  // The selected and main positions follow the renumbering.
  for (const [reference, expected] of [[1, 1], [2, null], [3, 2], [4, 3], [null, null]])
    assert.equal(ms.renumberedReference(reference, 2), expected, `position ${reference}`);
});

test("the completion beep plays on the first channel group's main speaker, never on a subwoofer", () => {
  const speakers = [{ index: 0, type: "Speaker" }, { index: 1, type: "Speaker" }, { index: 2, type: "Subwoofer" }, { index: 3, type: "Height" }];
  const g = (fields) => ({ main: -1, main2: -1, phantom: false, isLfe: false, support: [], ...fields });
  const cases = [
    ["a group's main", [g({ main: 1 })], [0, 1, 2], 1],
    ["LFE groups are passed over", [g({ isLfe: true, main: 2 }), g({ main: 0 })], [0, 1, 2], 0],
    ["a phantom group's first main", [g({ phantom: true, main: 1, main2: 0 })], [0, 1], 1],
    ["a phantom group without its first main: its second", [g({ phantom: true, main2: 0 })], [0, 1], 0],
    ["a group without a main: its first support", [g({ support: [3, 1] })], [0, 1], 3],
    ["a subwoofer main: the position's first other channel", [g({ main: 2 })], [2, 3, 0], 3],
    ["a subwoofer main on a subwoofer-only position: the first other speaker", [g({ main: 2 })], [2], 0],
    ["no group: the position's first channel", [], [3, 1], 3],
    ["nothing at all", [], [], -1],
  ];
  for (const [name, groups, channels, expected] of cases) assert.equal(ms.cueChannel(groups, speakers, channels), expected, name);
  assert.equal(ms.cueChannel([g({ main: 2 })], [{ index: 2, type: "Subwoofer" }], [2]), 2, "only subwoofers: the group's own");
});

/* ----- On the page ----- */

const SPEAKERS = [
  { index: 0, name: "Left", type: "Speaker", enabled: true },
  { index: 1, name: "Right", type: "Speaker", enabled: true },
  { index: 2, name: "Sub", type: "Subwoofer", enabled: true },
];

/** The measurement screen of a new measurement at 48 kHz, walked by clicks; the device's
    rate is window.__rate (a function answer, so a test can change it). The recordings are
    sent by each test, as the program sends them. */
async function atMeasurement(options, body) {
  const answers = { ...fakeProgram({ ...programSetUp, speakers: SPEAKERS }), recordPosition: null,
    refreshSampleRateInfo: "(() => (\"__rate\" in window ? window.__rate : 48000))", ...(options.answers || {}) };
  await withWizardPage({ clock: true, ...options, answers }, async (opened) => {
    await walkNewMeasurementTo(opened, 10, { 18: skipNearfield });
    await body(opened);
  });
}

const press = (page) => page.click("#meas-measure");
const label = (opened) => opened.text("#meas-measure-label");
const rows = (page) => page.$$eval("#meas-positions li", (items) => items.map((li) => li.textContent));
const dialogTitle = (page) => page.evaluate(() => (document.getElementById("page-dialog").hidden ? null : document.getElementById("page-dialog-title").textContent));
const recorded = (opened, payload) => opened.send("onPositionRecorded", { type: "main", channels: [0, 1, 2], envelopes: [], ...payload });

/** Presses Measure and runs the countdown until the position is asked for. */
async function measureOnce(opened, seconds = 7) {
  await press(opened.page);
  await until(async () => (await label(opened)) === String(seconds), "the countdown");
  const before = (await opened.callsOf("recordPosition")).length;
  await opened.advance(seconds * 1000);
  await until(async () => (await opened.callsOf("recordPosition")).length === before + 1, "recordPosition");
}

test("a measurement cycle: countdown, sweep, the recorded position and the counter", async () => {
  await atMeasurement({}, async (opened) => {
    const { page } = opened;
    assert.equal(await opened.text("#meas-requirement"), "0 / 30 Below minimum");
    assert.equal(await page.isEnabled("#flow-next"), false, "no position yet");
    await press(page);
    await until(async () => (await label(opened)) === "7", "the countdown");
    assert.equal(await opened.text("#meas-status"), "Move away from the microphone…");
    assert.equal(await opened.visible("#meas-abort"), true);
    for (const id of ["#meas-type-main", "#meas-delay", "#meas-auto-next", "#flow-back"])
      assert.equal(await page.isEnabled(id), false, `${id} while counting down`);
    await opened.advance(1000);
    assert.equal(await label(opened), "6");
    await page.screenshot({ path: "/tmp/measure-shots/measurement-countdown.png" });
    await opened.advance(6000);
    await until(async () => (await opened.callsOf("recordPosition")).length === 1, "recordPosition");
    assert.deepEqual(await opened.callsOf("recordPosition"), [["main"]]);
    assert.equal(await label(opened), "0%");
    assert.equal(await opened.text("#meas-status"), "Measuring…");
    await opened.send("onMeasurementProgress", 41.6);
    assert.equal(await label(opened), "42%");
    await opened.send("onSweepProcessing");
    assert.equal(await opened.text("#meas-status"), "Analyzing sweep…");
    await recorded(opened, {});
    // The cue beeps on the first group's main speaker.
    assert.deepEqual(await opened.callsOf("playMeasurementCueBeep"), [[0]]);
    assert.deepEqual(await rows(page), ["1PRICh 1,2,3PlayDelete"]);
    assert.equal(await opened.text("#meas-status"), "Sweep complete!");
    assert.equal(await label(opened), "Measure");
    assert.equal(await opened.visible("#meas-abort"), false);
    assert.equal(await opened.text("#meas-requirement"), "1 / 30 Below minimum");
    assert.equal(await page.isEnabled("#flow-next"), true);
    assert.equal(await page.isEnabled("#flow-back"), true);
    await opened.advance(2500);
    assert.equal(await opened.text("#meas-status"), "");
    await page.screenshot({ path: "/tmp/measure-shots/measurement.png" });
  });
});

test("Measure aborts: a countdown without a native call, a sweep once, busy until the abort arrives", async () => {
  await atMeasurement({}, async (opened) => {
    const { page } = opened;
    await press(page);
    await until(async () => (await label(opened)) === "7", "the countdown");
    await press(page);
    assert.equal(await label(opened), "Measure");
    await opened.advance(8000);
    assert.deepEqual(await opened.callsOf("recordPosition"), [], "the countdown ended");
    assert.deepEqual(await opened.callsOf("abortSweep"), []);

    await measureOnce(opened);
    await press(page);
    await page.click("#meas-abort");
    assert.equal((await opened.callsOf("abortSweep")).length, 1, "abortSweep once");
    assert.equal(await page.isEnabled("#meas-delay"), false, "still busy");
    await opened.send("onSweepAborted", "user");
    assert.equal(await page.isEnabled("#meas-delay"), true);
    assert.equal(await label(opened), "Measure");
    assert.equal(await opened.visible("#meas-abort"), false);
  });
});

test("the sample rate is checked before the countdown and again before the sweep", async () => {
  const cases = [
    ["0.6 Hz off passes", 48000.6, null, true],
    ["1 Hz off fails", 48001, "Sample rate changed", false],
    ["no rate", 0, "Sample rate unavailable", false],
    ["no answer", undefined, "Sample rate check failed", false],
    ["drifted during the countdown", "later:44100", "Sample rate changed", false],
  ];
  for (const [name, rate, title, records] of cases) {
    await atMeasurement({}, async (opened) => {
      const { page } = opened;
      const later = typeof rate === "string";
      await page.evaluate((r) => { window.__rate = r; }, later ? 48000 : rate);
      await press(page);
      // The first check answers asynchronously; a rate that passes it starts the countdown,
      // and the clock is moved only once it runs.
      if (later || records) await until(async () => (await label(opened)) === "7", `${name}: the countdown`);
      if (later) await page.evaluate(() => { window.__rate = 44100; });
      await opened.advance(7000);
      await opened.advance(10);
      if (title) await until(async () => (await dialogTitle(page)) === title, `${name}: ${title}`);
      // A passing check goes on to the sweep by itself: wait for it rather than count at once.
      if (records) await until(async () => (await opened.callsOf("recordPosition")).length === 1, `${name}: the sweep`);
      assert.equal((await opened.callsOf("recordPosition")).length, records ? 1 : 0, name);
      if (!records) assert.equal(await label(opened), "Measure", `${name}: idle again`);
      if (title === "Sample rate changed") assert.match(await page.textContent("#page-dialog-body"), later ? /44\.1 kHz.*48 kHz/ : /48\.001 kHz.*48 kHz/, name);
    });
  }
});

test("the next press after a position: its countdown outlives the sweep's late end report; presses while the rate is asked do nothing", async () => {
  await atMeasurement({ held: ["refreshSampleRateInfo"] }, async (opened) => {
    const { page } = opened;
    const asked = async (n) => until(async () => (await opened.callsOf("refreshSampleRateInfo")).length === n, `rate check ${n}`);
    const answer = () => opened.release("refreshSampleRateInfo", 48000);
    await press(page);
    await asked(1);
    await answer();
    await until(async () => (await label(opened)) === "7", "the first countdown");
    await opened.advance(7000);
    await asked(2);
    await answer();
    await until(async () => (await opened.callsOf("recordPosition")).length === 1, "the first sweep");
    await recorded(opened, {});
    assert.equal(await label(opened), "Measure");

    // The next press, while the program is still busy with the position it just reported.
    await press(page);
    await asked(3);
    await press(page);
    await press(page);
    assert.equal((await opened.callsOf("refreshSampleRateInfo")).length, 3, "one check in flight");
    // The program then sends the finished sweep's end, and only after it answers the check.
    await opened.send("onMeasurementProgress", 100);
    await answer();
    await until(async () => (await label(opened)) === "7", "the second countdown");
    await opened.advance(1000);
    assert.equal(await label(opened), "6", "the countdown runs");
    await opened.advance(6000);
    await asked(4);
    await answer();
    await until(async () => (await opened.callsOf("recordPosition")).length === 2, "the second sweep");
    assert.equal(await label(opened), "0%");
  });
});

test("a latched session rate the device is off refuses the capture", async () => {
  await atMeasurement({}, async (opened) => {
    const { page } = opened;
    // The program reports the device off the session's rate; its dialogue, if it opened by
    // itself, is closed, and the press is refused again.
    await opened.send("onSessionRateState", { sessionHz: 48000, deviceHz: 44100, mismatch: true });
    if (await opened.visible("#rate-dialog")) await page.click("#rate-dialog-ok");
    const asked = (await opened.callsOf("refreshSampleRateInfo")).length;
    await press(page);
    // The session-rate dialogue shows the refusal.
    const rateDialog = () => page.evaluate(() => (document.getElementById("rate-dialog").hidden ? null : document.getElementById("rate-dialog-title").textContent));
    await until(async () => (await rateDialog()) === "Sample rate changed", "the refusal");
    assert.match(await opened.text("#rate-dialog-fact"), /running at 44\.1 kHz, but this measurement is being recorded at 48 kHz/);
    assert.equal(await label(opened), "Measure");
    assert.deepEqual((await opened.callsOf("refreshSampleRateInfo")).slice(asked), []);
  });
});

test("deleting position 2 of 4 renumbers the rest 1, 2, 3", async () => {
  // (How the selected and main positions follow a deletion is renumberedReference's, above.)
  await atMeasurement({}, async (opened) => {
    const { page } = opened;
    for (const channels of [[0], [1], [2], [0, 2]]) await recorded(opened, { channels });
    await page.click("#meas-positions li[data-num='2'] .meas-delete");
    assert.deepEqual(await opened.callsOf("deletePosition"), [[2]]);
    await opened.send("onPositionDeleted", 2);
    assert.deepEqual(await rows(page), ["1PRICh 1PlayDelete", "2PRICh 3PlayDelete", "3PRICh 1,3PlayDelete"]);
    assert.deepEqual(await page.evaluate(() => [roomMap.selectedPosition, flowState.primaryPositions]), [3, 3]);
    assert.equal(await opened.text("#meas-requirement"), "3 / 30 Below minimum");
    await opened.send("onAllMeasurementsCleared");
    assert.deepEqual(await rows(page), []);
    assert.equal(await page.isEnabled("#flow-next"), false);
  });
});

test("secondary positions are recorded as such and counted once 30 primary exist", async () => {
  await atMeasurement({}, async (opened) => {
    const { page } = opened;
    await page.click("#meas-type-client");
    assert.deepEqual(await opened.callsOf("setPositionType"), [["client"]]);
    assert.equal(await opened.text("#meas-type-hint"), "Recording secondary listening positions.");
    await measureOnce(opened);
    assert.deepEqual((await opened.callsOf("recordPosition")).at(-1), ["client"]);
    await opened.send("onPositionRecorded", { channels: [0] });
    assert.deepEqual(await rows(page), ["1SECCh 1PlayDelete"], "the type it was recorded as");
    assert.equal(await opened.text("#meas-requirement"), "0 / 30 Below minimum");
    for (let i = 0; i < 30; i++) await recorded(opened, { channels: [0] });
    assert.equal(await opened.text("#meas-requirement"), "31 / 30 Minimum met");
  });
});

test("Auto next sets 10 s and counts down again 150 ms after a sweep; leaving the screen cancels it", async () => {
  await atMeasurement({}, async (opened) => {
    const { page } = opened;
    await page.check("#meas-auto-next");
    assert.deepEqual(await opened.callsOf("setPreSweepDelay"), [[10]]);
    assert.equal(await page.inputValue("#meas-delay"), "10");
    await measureOnce(opened, 10);
    await recorded(opened, {});
    await opened.advance(140);
    assert.equal(await label(opened), "Measure");
    await opened.advance(20);
    await until(async () => (await label(opened)) === "10", "the next countdown");

    // A completed sweep, then the user leaves before the chain fires.
    await page.click("#meas-abort");
    await measureOnce(opened, 10);
    await recorded(opened, {});
    await page.click("#flow-back");
    await until(async () => (await page.evaluate(() => currentPage)) === 9, "the guide before");
    await opened.advance(500);
    await page.click("#flow-next");
    await until(async () => (await page.evaluate(() => currentPage)) === 10, "the measurement screen again");
    await opened.advance(500);
    assert.equal(await label(opened), "Measure", "no countdown after leaving");

    // A delay the user picked stays when Auto next is turned on again.
    await page.uncheck("#meas-auto-next");
    await page.selectOption("#meas-delay", "3");
    await page.check("#meas-auto-next");
    assert.equal(await page.inputValue("#meas-delay"), "3");
    assert.deepEqual((await opened.callsOf("setPreSweepDelay")).at(-1), [3]);
  });
});

test("playback plays a position channel by channel; an imported one is downloaded first", async () => {
  await atMeasurement({}, async (opened) => {
    const { page } = opened;
    await recorded(opened, { channels: [0, 1] });
    await page.click("#meas-positions li[data-num='1'] .meas-play");
    assert.deepEqual(await opened.callsOf("playbackPosition"), [[1, 0, true]]);
    await opened.send("onPlaybackStarted", 1);
    assert.equal(await opened.text("#meas-positions li[data-num='1'] .meas-play"), "Stop");
    await opened.send("onPlaybackStopped");
    assert.deepEqual((await opened.callsOf("playbackPosition")).at(-1), [1, 1, true], "the next channel");
    await opened.send("onPlaybackStopped");
    assert.equal(await opened.text("#meas-positions li[data-num='1'] .meas-play"), "Play");
    assert.equal((await opened.callsOf("playbackPosition")).length, 2);

    // Pressing the playing row stops it.
    await page.click("#meas-positions li[data-num='1'] .meas-play");
    await opened.send("onPlaybackStarted", 1);
    await page.click("#meas-positions li[data-num='1'] .meas-play");
    assert.deepEqual(await opened.callsOf("stopPlayback"), [[]]);

    await opened.send("onResumePositions", [{ index: 1, type: "main", imported: true, channelCount: 2, channelIndices: [1, 2] }, { index: 2, type: "client", imported: true, channelCount: 0, channelIndices: null }]);
    assert.deepEqual(await rows(page), ["1PRIIMPORTEDCh 2,3PlayDelete", "2SECIMPORTEDCh PlayDelete"]);
    await page.click("#meas-positions li[data-num='1'] .meas-play");
    assert.deepEqual(await opened.callsOf("downloadResumePositionFile"), [[1, 0]]);
    assert.equal(await opened.text("#meas-positions li[data-num='1'] .meas-play"), "Downloading…");
    assert.equal(await page.isEnabled("#meas-positions li[data-num='1'] .meas-delete"), false, "no delete while it downloads");
    await opened.send("onResumeDownloadError", { positionIndex: 1, channelOrdinal: 0, error: "HTTP 404" });
    assert.equal(await opened.text("#meas-error"), "The recording could not be downloaded: HTTP 404");
    assert.equal(await page.isEnabled("#meas-positions li[data-num='1'] .meas-delete"), true);
  });
});

test("clipping and refusals show in the error line as text", async () => {
  await atMeasurement({}, async (opened) => {
    const { page } = opened;
    await opened.send("onClippingDetected");
    assert.equal(await opened.text("#meas-error"), "Clipping was detected. Turn the input gain down slightly and try again.");
    await opened.send("onMeasurementRefused", "<img src=x onerror=\"window.__ran=1\">Busy");
    assert.equal(await opened.text("#meas-error"), "<img src=x onerror=\"window.__ran=1\">Busy");
    assert.equal(await page.locator("#meas-error img").count(), 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    // The next press hides the line.
    await press(page);
    assert.equal(await opened.visible("#meas-error"), false);
  });
});

test("a take refused while it runs leaves the screen idle beside its refusal", async () => {
  for (const [event, payload, shown] of [
    ["onClippingDetected", undefined, "Clipping was detected. Turn the input gain down slightly and try again."],
    ["onMeasurementRefused", "This recording could not be used: lost samples.", "This recording could not be used: lost samples."],
  ]) {
    await atMeasurement({}, async (opened) => {
      const { page } = opened;
      await measureOnce(opened);
      await opened.send("onMeasurementProgress", 30);
      assert.equal(await opened.text("#meas-status"), "Measuring…");
      await opened.send(event, payload);
      assert.equal(await opened.text("#meas-error"), shown, event);
      assert.equal(await opened.text("#meas-status"), "", `${event}: no "Measuring…" beside the refusal`);
      assert.equal(await label(opened), "Measure");
      assert.equal(await opened.visible("#meas-abort"), false);
      assert.equal(await page.isEnabled("#flow-back"), true);
    });
  }
});

test("a countdown that can no longer lead to a capture is cancelled; a sweep is not", async () => {
  await atMeasurement({}, async (opened) => {
    const { page } = opened;
    // The device stopping silently is what cancels a countdown: its reason shows only for one cancelled.
    const latched = { sessionHz: 48000, deviceHz: 48000 };
    await opened.send("onSessionRateState", { ...latched, deviceOpen: false });
    assert.equal(await opened.text("#meas-error"), "", "nothing runs");
    await opened.send("onSessionRateState", latched);
    await press(page);
    await until(async () => (await label(opened)) === "7", "the countdown");
    await opened.send("onSessionRateState", { ...latched, deviceOpen: false });
    assert.equal(await opened.text("#meas-error"), "The audio device stopped. Press Measure to try again.");
    assert.equal(await label(opened), "Measure");
    await opened.advance(8000);
    assert.deepEqual(await opened.callsOf("recordPosition"), []);
    await opened.send("onSessionRateState", latched);
    await measureOnce(opened);
    await opened.send("onSessionRateState", { ...latched, deviceOpen: false });
    assert.equal(await label(opened), "0%", "a sweep runs on");
    assert.deepEqual(await opened.callsOf("abortSweep"), []);
  });
});

test("a speaker is named while its take runs, never after the take ended", async () => {
  await atMeasurement({}, async (opened) => {
    await measureOnce(opened);
    await opened.send("onMeasurementChannelStarted", 0);
    assert.match(await opened.text("#meas-status"), /^Measuring .+…$/);
    // The device went at the take's start: the take ends, then its late start report comes.
    await opened.send("onMeasurementProgress", 0);
    await opened.send("onMeasurementChannelStarted", 1);
    assert.equal(await opened.text("#meas-status"), "");
    assert.equal(await label(opened), "Measure");
    // A take aborted under way (its device lost) leaves no speaker named either.
    await measureOnce(opened);
    await opened.send("onMeasurementChannelStarted", 0);
    await opened.send("onSweepAborted");
    assert.equal(await opened.text("#meas-status"), "");
    assert.equal(await label(opened), "Measure");
  });
});
