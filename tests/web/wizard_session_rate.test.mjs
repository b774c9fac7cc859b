// The session-rate dialogues: what a session-rate state means, as pure functions, then
// the dialogue on the real page (rate change, stopped and restarted devices, countdowns,
// capture refusal, the closing on Sample Rate Check, the missing microphone signal).

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { withWizardPage, until, savePicture } from "./page_harness.mjs";
import { fakeProgram, programSetUp, walkNewMeasurementTo, skipNearfield, shownScreen } from "./wizard_fake_program.mjs";

const { sessionRateState } = loadWizardScript("session_rate_state.js", ["sessionRateState"]);
const kindOf = (fields) => sessionRateState.derive(sessionRateState.normalise(fields));

test("a session-rate state's dialogue kind and block", () => {
  const latched = { sessionHz: 48000, deviceHz: 48000 };
  const cases = [
    ["nothing latched, device open", {}, "none", false],
    ["a mismatch flag without a latched rate", { mismatch: true }, "none", false],
    ["rate changed", { ...latched, deviceHz: 44100, mismatch: true }, "rate", true],
    ["a mismatch without a device rate: the device is not open", { ...latched, deviceHz: 0, mismatch: true }, "stoppedSilent", true],
    ["not open, two devices", { ...latched, deviceOpen: false, split: true }, "stoppedPair", true],
    ["not open, the chooser action", { deviceOpen: false, action: "chooser" }, "stoppedPair", true],
    ["a recovery other than the rate check is not a pair", { deviceOpen: false, split: true, recovery: "retry" }, "stoppedSilent", true],
    ["recovery through the rate check is a pair", { deviceOpen: false, recovery: "sampleRateCheck" }, "stoppedPair", true],
    ["restarting", { deviceOpen: false, restarting: true }, "restarting", true],
    ["needs the user", { deviceOpen: false, needsUser: true }, "stoppedNeedsUser", true],
    ["restarted", { ...latched, restarted: true }, "restarted", true],
    ["restarted but the rate is off: the rate comes first", { ...latched, deviceHz: 44100, mismatch: true, restarted: true }, "rate", true],
    ["mistyped members keep their defaults", { sessionHz: "x", deviceOpen: "no", mismatch: 1 }, "none", false],
  ];
  for (const [name, fields, kind, blocked] of cases) {
    const derived = kindOf(fields);
    assert.equal(derived.kind, kind, name);
    assert.equal(derived.blocked, blocked, name);
  }
  assert.deepEqual(["stoppedPair", "stoppedNeedsUser", "restarted", "stoppedSilent", "rate"].map(sessionRateState.opensItself),
    [true, true, true, false, false]);
});

test("rates in kHz, rate matching, hold screens and the rate check's block", () => {
  assert.deepEqual([44100, 48000, 88200, 96000, 44056.25, 0].map(sessionRateState.khzValue), ["44.1", "48", "88.2", "96", "44.056", "0"]);
  assert.deepEqual([[48000, 48001], [48000, 48001.5], [0, 0], [48000, 0]].map(([a, b]) => sessionRateState.ratesMatch(a, b)),
    [true, false, false, false]);
  const pages = [13, 21, 3, 4, 5, 6, 19, 18, 7, 8, 9, 10, 11, 12];
  assert.deepEqual([5, 10, 13, 11, 4, 3, 12].map((s) => sessionRateState.isHoldScreen(s, pages)), [true, true, false, false, false, false, false],
    "between the rate check and the upload only; 13 comes before 4 in this flow");
  assert.equal(sessionRateState.isHoldScreen(13, [16, 14, 4, 5, 13, 19]), true);
  const state = (fields) => sessionRateState.normalise(fields);
  assert.equal(sessionRateState.rateCheckBlocked(state({ sessionHz: 48000 }), 44100, 0), true, "latched rate differs");
  assert.equal(sessionRateState.rateCheckBlocked(state({}), 44100, 48000), true, "the stored rate of a resume differs");
  assert.equal(sessionRateState.rateCheckBlocked(state({}), 48000.5, 48000), false);
  assert.equal(sessionRateState.rateCheckBlocked(state({}), 44100, 0), false, "nothing expected");
  assert.equal(sessionRateState.rateControlsLocked(state({ sessionHz: 48000 })), true);
  assert.equal(sessionRateState.rateControlsLocked(state({ sessionHz: 48000, reopenError: "busy" })), false);
});

/* ----- On the page ----- */

const dialog = (page) => page.evaluate(() => (document.getElementById("rate-dialog").hidden ? null : {
  title: document.getElementById("rate-dialog-title").textContent,
  fact: document.getElementById("rate-dialog-fact").textContent,
  fix: document.getElementById("rate-dialog-fix").textContent,
  status: document.getElementById("rate-dialog-status").hidden ? "" : document.getElementById("rate-dialog-status").textContent,
  action: document.getElementById("rate-dialog-action").hidden ? null : document.getElementById("rate-dialog-action").textContent,
}));

const setUp = { ...programSetUp, speakers: [{ index: 0, name: "Left", type: "Speaker", enabled: true }] };
// Screens passed once already: their choices stand, Next goes on.
const onward = (screen) => async ({ page }) => {
  await until(() => page.isEnabled("#flow-next"), "Next on screen " + screen);
  await page.click("#flow-next");
};
const again = { 5: onward(5), 6: onward(6), 7: onward(7), 8: onward(8), 9: onward(9), 19: onward(19), 18: skipNearfield };

/** The page in a new one-device measurement walked by clicks to screen. */
async function inMeasurement(screen, body) {
  await withWizardPage({ clock: true, answers: fakeProgram(setUp) }, async (opened) => {
    await walkNewMeasurementTo(opened, screen, { 18: skipNearfield });
    await body(opened);
  });
}

/** On to screen again by Next, past screens already done. */
const forwardTo = (opened, screen) => walkNewMeasurementTo(opened, screen, again);

const latched = { sessionHz: 48000, deviceHz: 48000 };

test("a changed rate names both rates and offers the switch back", async () => {
  await inMeasurement(6, async (opened) => {
    const { page } = opened;
    await opened.send("onSessionRateState", latched);
    assert.equal(await dialog(page), null);
    await opened.send("onSessionRateState", { ...latched, deviceHz: 44100, mismatch: true, action: "switch" });
    const shown = await dialog(page);
    assert.equal(shown.title, "Sample rate changed");
    assert.equal(shown.fact, "Your audio interface is now running at 44.1 kHz, but this measurement is being recorded at 48 kHz.");
    assert.equal(shown.action, "Switch back to 48 kHz");
    assert.equal(shown.status, "Waiting for 48 kHz…");
    await page.click("#rate-dialog-action");
    assert.equal((await opened.callsOf("userRateCheck")).length, 1);
    const cases = [
      ["panel: Linux has no rate panel", { action: "panel" }, /with your audio interface’s own controls or software/, null],
      ["a failed reopen", { action: "switch", reopenError: "Device busy.." },
        null, "Switch back to 48 kHz", "The audio device couldn’t be reopened at 48 kHz: Device busy. Press “Switch back to 48 kHz” to try again."],
      ["an action label", { action: "switch", actionLabel: "Reset the rate" }, null, "Reset the rate"],
    ];
    for (const [name, fields, fix, action, status] of cases) {
      await opened.send("onSessionRateState", { ...latched, deviceHz: 44100, mismatch: true, ...fields });
      const now = await dialog(page);
      if (fix) assert.match(now.fix, fix, name);
      assert.equal(now.action, action, name);
      if (status) assert.equal(now.status, status, name);
    }
    await opened.send("onSessionRateState", latched);
    assert.equal(await dialog(page), null, "back at the rate: the dialogue closes");
  });
});

test("a stopped device pair sends the user to Sample Rate Check, where stopped dialogues close themselves", async () => {
  await inMeasurement(8, async (opened) => {
    const { page } = opened;
    await opened.send("onSessionRateState", { ...latched, deviceOpen: false, split: true, repark: true });
    const shown = await dialog(page);
    assert.equal(shown.title, "Audio device stopped");
    assert.equal(shown.fact, "The audio devices stopped.");
    assert.equal(shown.fix, "Your measurements are kept. The wizard will take you back to Sample Rate Check to restart both devices." +
      " You will then measure your Left speaker again before you continue.");
    await page.click("#rate-dialog-action");
    assert.equal(await page.evaluate(() => currentPage), 4);
    assert.equal(await dialog(page), null);
    // No Next while the pair is not open; restarted there, the user goes on.
    assert.equal(await page.isEnabled("#flow-next"), false);
    await opened.send("onSessionRateState", { ...latched, split: true });
    // A single device stops while the user is on Sample Rate Check: nothing stays open there.
    await forwardTo(opened, 5);
    await opened.send("onSessionRateState", { ...latched, deviceOpen: false, needsUser: true, lossText: "The <b>USB</b> device was unplugged." });
    assert.equal((await dialog(page)).fact, "The <b>USB</b> device was unplugged.");
    assert.equal((await dialog(page)).action, "Retry");
    // Retry leads, and each button says what it does.
    assert.deepEqual(await page.evaluate(() => ["rate-dialog-ok", "rate-dialog-action"].map((id) => {
      const button = document.getElementById(id);
      return [button.textContent, button.className, button.title];
    })), [["OK", "", "Close this message: nothing is measured until the audio device is back"],
      ["Retry", "primary", "Open the audio device again"]]);
    await savePicture(page, "device-stopped-single");
    await page.click("#rate-dialog-action");
    assert.equal((await opened.callsOf("retryLostDevice")).length, 1);
    await opened.send("onSessionRateState", { ...latched, deviceOpen: false, needsUser: true, reopening: true });
    assert.equal((await dialog(page)).status, "Restarting audio device…");
    await page.click("#rate-dialog-action", { force: true });
    assert.equal((await opened.callsOf("retryLostDevice")).length, 1, "no retry while a reopen runs");
    // The dialogue covers the footer: a person closes it, then goes back.
    await page.click("#rate-dialog-ok");
    await page.click("#flow-back");
    await until(async () => (await shownScreen(page)) === 4, "back on Sample Rate Check");
    assert.equal(await dialog(page), null, "entering Sample Rate Check closes it");
    await opened.send("onSessionRateState", { ...latched, deviceOpen: false, needsUser: true, reopenError: "failed" });
    assert.equal(await dialog(page), null, "on 4 it does not open again");
  });
});

test("a restarted device refuses captures until the rate is checked", async () => {
  await inMeasurement(10, async (opened) => {
    const { page } = opened;
    await opened.send("onSessionRateState", { ...latched, restarted: true });
    assert.equal((await dialog(page)).title, "Audio device restarted");
    await page.click("#rate-dialog-ok");
    assert.equal(await page.evaluate(() => currentPage), 4, "OK opens Sample Rate Check");
    await forwardTo(opened, 10);
    // A capture is refused with the dialogue.
    await page.click("#meas-measure");
    assert.equal(await opened.visible("#rate-dialog"), true, "the capture refused");
    assert.equal(await opened.text("#meas-measure-label"), "Measure");
    const shown = await dialog(page);
    assert.equal(shown.fact, "The audio device was interrupted unexpectedly.");
    await page.click("#rate-dialog-fix a");
    assert.deepEqual(await opened.callsOf("openUrl"), [["mailto:support@rezoverizo.com"]]);
    await opened.send("onSessionRateState", latched);
    await page.click("#meas-measure");
    await until(async () => (await opened.text("#meas-measure-label")) === "7", "the capture starts: no longer refused");
  });
});

test("a device that stops silently ends a running countdown with its reason", async () => {
  await inMeasurement(10, async (opened) => {
    const { page } = opened;
    // The measurement screen's countdown runs.
    await page.click("#meas-measure");
    await until(async () => (await opened.text("#meas-measure-label")) === "7", "the countdown");
    await opened.send("onSessionRateState", { ...latched, deviceOpen: false });
    assert.deepEqual([await opened.text("#meas-measure-label"), await opened.text("#meas-error")], ["Measure", "The audio device stopped. Press Measure to try again."]);
    assert.equal(await dialog(page), null, "a silent stop opens no dialogue by itself");
    // Sweep aborts: session reasons open the dialogue, the others go to the capturing screen.
    await opened.send("onSweepAborted", "deviceNotOpen");
    assert.equal((await dialog(page)).title, "Audio device stopped");
    await page.click("#rate-dialog-ok");
    await opened.send("onSessionRateState", latched);
    await opened.send("onSweepAborted", "deviceRestart");
    // The measurement screen owns screen 10's captures: the reason goes to its error line.
    assert.equal(await opened.text("#meas-error"),
      "The audio device restarted, so this take was stopped. Press Measure to record it again.");
  });
});

test("a restart in progress shows the waiting message, then the dialogue of what is left", async () => {
  await inMeasurement(7, async (opened) => {
    const { page } = opened;
    await opened.send("onSessionRateState", { ...latched, deviceOpen: false, restarting: true });
    assert.equal((await dialog(page)).status, "Restarting audio device…");
    await opened.send("onSessionRateState", latched);
    assert.equal(await dialog(page), null);
    await opened.send("onSessionRateState", { ...latched, deviceOpen: false, restarting: true });
    await opened.send("onSessionRateState", { ...latched, deviceOpen: false });
    assert.equal((await dialog(page)).fact, "The audio device stopped.", "the waiting message gives way to the stopped dialogue");
  });
});

test("no microphone signal: retry once, a refusal shows its text, two clocks go to Sample Rate Check", async () => {
  await inMeasurement(10, async (opened) => {
    const { page } = opened;
    await opened.send("onNoMicSignal", {});
    let shown = await dialog(page);
    assert.equal(shown.title, "No microphone signal");
    assert.equal(shown.fact, "No signal is coming from the microphone. Please check that it is connected and not muted, then try again.");
    assert.equal(shown.action, "Retry");
    await page.click("#rate-dialog-action");
    await page.click("#rate-dialog-action", { force: true });
    assert.equal((await opened.callsOf("retryNoMicSignal")).length, 1, "busy until the answer");
    await opened.send("onNoMicRetryResult", { refused: true, text: "Still <i>silent</i>." });
    assert.equal((await dialog(page)).status, "Still <i>silent</i>.");
    await page.click("#rate-dialog-action");
    await opened.send("onNoMicRetryResult", {});
    assert.equal(await dialog(page), null);
    await opened.send("onNoMicSignal", { twoClock: true, split: true, text: "Nothing arrived." });
    shown = await dialog(page);
    assert.equal(shown.fix, "To restart both devices, go to Sample Rate Check.");
    assert.equal(shown.action, "Go to Sample Rate Check");
    await page.click("#rate-dialog-action");
    await opened.send("onNoMicRetryResult", {});
    assert.equal(await page.evaluate(() => currentPage), 4);
    // A silent stop closes a no-signal dialogue.
    await forwardTo(opened, 10);
    await opened.send("onNoMicSignal", {});
    await opened.send("onSessionRateState", { ...latched, deviceOpen: false });
    assert.equal(await dialog(page), null);
  });
});
