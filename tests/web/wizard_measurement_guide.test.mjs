// The measurement screen joined with the seat-area guide, live locating and the
// session-rate dialogue, and the nearfield screen's countdown with that dialogue, in
// headless Chromium with fake timers.
import { test } from "node:test";
import assert from "node:assert/strict";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgram, programSetUp, walkNewMeasurementTo, skipNearfield, locatedSetUp, walkToLocatedMeasurement, shownScreen, waitFor } from "./wizard_fake_program.mjs";

const SPEAKERS = [
  { index: 0, name: "Left", type: "Speaker", enabled: true },
  { index: 1, name: "Right", type: "Speaker", enabled: true },
  { index: 2, name: "Center", type: "Speaker", enabled: true },
  { index: 3, name: "Rear", type: "Speaker", enabled: true },
];
const FIRST_POINT = "Place the microphone at your main listening position, centered between the speakers at ear height.";
const latched = { sessionHz: 48000, deviceHz: 48000 };

/** The measurement screen of a new measurement at 48 kHz walked by clicks, the program
    hearing four speakers at known places: the nearfield set complete, position 1 (main)
    recorded before the set was finished and the layout located from the program's arrivals. */
async function atGuidedMeasurement(body) {
  const answers = { ...fakeProgram(locatedSetUp()), refreshSampleRateInfo: 48000, getMicrophonePermissionStatus: { status: "authorized" } };
  await withWizardPage({ clock: true, answers }, async (opened) => {
    await walkToLocatedMeasurement(opened, { beforeSet: true });
    await body(opened);
  });
}

const press = (page) => page.click("#meas-measure");
const label = (opened) => opened.text("#meas-measure-label");
const countingDown = (opened, seconds = 7) => until(async () => (await label(opened)) === String(seconds), "the countdown");

test("the guide's advice is the idle status line; a recorded position is bound to the guide's point", async () => {
  await atGuidedMeasurement(async (opened) => {
    const { page } = opened;
    assert.equal(await opened.text("#meas-status"), "Move the microphone to the blue ring, slightly below ear height, then press Measure.");
    assert.equal(await page.locator("#meas-guide-status").count(), 0, "the bar has no status line of its own");

    await page.click("#meas-guide-reset");
    assert.equal(await opened.text("#meas-status"), FIRST_POINT);
    await press(page);
    await countingDown(opened);
    assert.equal(await opened.text("#meas-status"), "Move away from the microphone\u2026", "the cycle's text wins while busy");
    await opened.advance(7000);
    await until(async () => (await opened.callsOf("recordPosition")).length === 2, "recordPosition");
    await until(async () => (await opened.text("#meas-guide-text")) === "Seat area \u00b7 point 2 of 5", "position 2 marking the first point");
    assert.equal(await opened.text("#meas-status"), "Sweep complete!");
    await opened.advance(2500);
    assert.match(await opened.text("#meas-status"), /^Move the microphone straight forward/, "the next point's advice once the sweep's text is gone");

    await page.click("#meas-type-client");
    await press(page);
    await countingDown(opened);
    await opened.advance(7000);
    await until(async () => (await opened.callsOf("recordPosition")).length === 3, "the secondary position");
    await until(async () => (await opened.page.locator("#meas-positions li").count()) === 3, "position 3 listed");
    assert.equal(await opened.text("#meas-guide-text"), "Seat area \u00b7 point 2 of 5", "a secondary position marks nothing");
  });
});

test("the guide's reset waits for the cycle and goes back to primary positions", async () => {
  await atGuidedMeasurement(async (opened) => {
    const { page } = opened;
    await page.click("#meas-type-client");
    await press(page);
    await countingDown(opened);
    assert.equal(await page.isDisabled("#meas-guide-reset"), true, "disabled while counting down");
    await page.evaluate(() => byId("meas-guide-reset").dispatchEvent(new Event("click")));
    assert.equal(await opened.text("#meas-guide-text"), "Seat area", "a forced click changes nothing");
    await page.click("#meas-abort");

    assert.equal(await page.isDisabled("#meas-guide-reset"), false);
    await page.click("#meas-guide-reset");
    assert.equal(await opened.text("#meas-guide-text"), "Seat area \u00b7 point 1 of 5");
    assert.deepEqual((await opened.callsOf("setPositionType")).at(-1), ["main"]);
    assert.equal(await page.getAttribute("#meas-type-main", "class"), "chosen");
    assert.equal(await opened.text("#meas-type-hint"), "Recording primary listening positions.");
  });
});

test("a countdown stops live locating; leaving the screen does too", async () => {
  await atGuidedMeasurement(async (opened) => {
    const { page } = opened;
    await page.click("#live-locate-button");
    assert.equal((await opened.callsOf("startLocalization")).length, 1);
    await press(page);
    await countingDown(opened);
    assert.equal((await opened.callsOf("stopLocalization")).length, 1);
    assert.equal(await opened.text("#live-locate-button"), "Locate Mic");
    await page.click("#meas-abort");

    await page.click("#live-locate-button");
    await page.click("#flow-back");
    await waitFor(async () => (await shownScreen(page)) !== 10, "the screen left");
    assert.equal((await opened.callsOf("stopLocalization")).length, 2);
    assert.equal(await page.evaluate(() => liveLocate.on), false);
  });
});

test("a session that refuses captures keeps live locating and the countdown from starting", async () => {
  const cases = [
    // The restart's dialogue has no way to stay on this screen (its OK opens the rate
    // check), so the controls under it are only ever clicked through it.
    ["restarted", { ...latched, restarted: true }, "Audio device restarted", false],
    ["rate changed", { ...latched, deviceHz: 44100, mismatch: true }, "Sample rate changed", true],
  ];
  const forcedClick = (page, selector) => page.dispatchEvent(selector, "click");
  for (const [name, record, title, closable] of cases) {
    await atGuidedMeasurement(async (opened) => {
      const { page } = opened;
      const recorded = (await opened.callsOf("recordPosition")).length;
      await opened.send("onSessionRateState", record);
      assert.equal(await opened.text("#rate-dialog-title"), title, name + ": the dialogue opens itself");
      const click = closable ? (selector) => page.click(selector) : (selector) => forcedClick(page, selector);
      if (closable) await page.click("#rate-dialog-ok");
      assert.equal(await opened.visible("#rate-dialog"), !closable, name);
      await click("#live-locate-button");
      assert.deepEqual(await opened.callsOf("startLocalization"), [], name);
      assert.equal(await opened.text("#rate-dialog-title"), title, name);
      assert.equal(await opened.visible("#rate-dialog"), true, name);
      assert.equal(await opened.text("#live-locate-button"), "Locate Mic", name);

      if (closable) await page.click("#rate-dialog-ok");
      await click("#meas-measure");
      await opened.advance(8000);
      assert.equal(await label(opened), "Measure", name);
      assert.equal((await opened.callsOf("recordPosition")).length, recorded, name);
      assert.equal(await opened.visible("#rate-dialog"), true, name);
      assert.equal(await shownScreen(page), 10, name);
    });
  }
});

/* ----- Countdowns under the session-rate dialogue ----- */

/** A new measurement on one device with a microphone input, walked by clicks to screen;
    the captures are answered by each test, as the program answers them. */
async function atCaptureScreen(screen, body) {
  const answers = { ...fakeProgram({ ...programSetUp, speakers: SPEAKERS }), recordPosition: null, recordGeoPosition: null,
    refreshSampleRateInfo: 48000, getMicrophonePermissionStatus: { status: "authorized" } };
  await withWizardPage({ clock: true, answers }, async (opened) => {
    await walkNewMeasurementTo(opened, screen, { 18: skipNearfield });
    if (screen === 18 && (await opened.visible("#nf-gain-notice"))) await opened.page.click("#nf-gain-notice-ok");
    await body(opened);
  });
}

const CAPTURE_SCREENS = [
  { name: "measurement", screen: 10, measure: "#meas-measure", label: "#meas-measure-label", seconds: 7, line: "#meas-error", capture: "recordPosition" },
  { name: "nearfield", screen: 18, measure: "#nf-measure", label: "#nf-measure-label", seconds: 3, line: "#nf-status", capture: "recordGeoPosition" },
];

test("a device that stops silently ends a running countdown with its reason", async () => {
  for (const c of CAPTURE_SCREENS) {
    await atCaptureScreen(c.screen, async (opened) => {
      const { page } = opened;
      await page.click(c.measure);
      await until(async () => (await opened.text(c.label)) === String(c.seconds), c.name + " countdown");
      await opened.send("onSessionRateState", { ...latched, deviceOpen: false });
      assert.equal(await opened.text(c.label), "Measure", c.name);
      assert.equal(await opened.text(c.line), "The audio device stopped. Press Measure to try again.", c.name);
      assert.equal(await opened.visible("#rate-dialog"), false, c.name + ": a silent stop opens no dialogue");
      await opened.advance(c.seconds * 1000 + 1000);
      assert.deepEqual(await opened.callsOf(c.capture), [], c.name + ": nothing is captured");

      await page.click(c.measure);
      assert.equal(await opened.visible("#rate-dialog"), true, c.name + ": the next press is refused with the dialogue");
      assert.equal(await opened.text("#rate-dialog-title"), "Audio device stopped", c.name);
    });
  }
});
