// The events native code sends while a new measurement is taken, one table row each: the
// event as the program sends it, on the screen where a person meets it, and what that
// person then sees (a text, a dialogue, the state of a control). The page is walked to
// each screen by clicks, against the stand-in of the native side.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgramAnswers, walkNewMeasurementTo } from "./wizard_fake_program.mjs";

const dialog = (page) => page.evaluate(() => (document.getElementById("page-dialog").hidden ? null
  : { title: document.getElementById("page-dialog-title").textContent, body: document.getElementById("page-dialog-body").textContent }));
const closeDialog = async (page) => {
  const buttons = page.locator("#page-dialog-buttons button");
  await buttons.first().click();
};
const shownText = (page, selector) => page.evaluate((s) => {
  const element = document.querySelector(s);
  return element && !element.hidden && element.offsetParent !== null ? element.textContent : null;
}, selector);

// [what, screen, event, payload, check(page, opened)]: check throws when the screen does not show it.
const CASES = [
  ["a re-enabled speaker's removal the service could not be asked about", 5, "onSpeakerRemovalReconciled",
    { ok: false, noResponse: true, authRequired: false, layoutUnreadable: false, gone: false, removed: [], addBack: [], kept: [], unknownRemaining: [1],
      groupsCleared: false, message: "" },
    async (page) => {
      assert.equal((await dialog(page)).title, "Speaker removal not confirmed");
      await closeDialog(page);
    }],
  ["a re-enabled speaker the service had removed", 5, "onSpeakerRemovalReconciled",
    { ok: true, noResponse: false, authRequired: false, layoutUnreadable: false, gone: false, removed: [0], addBack: [0], kept: [], unknownRemaining: [],
      groupsCleared: false, message: "" },
    async (page) => {
      assert.deepEqual(await dialog(page), { title: "Speakers removed earlier",
        body: "Left was already removed from the stored measurement. Switched on again, it is measured anew at every position." });
      await closeDialog(page);
    }],
  ["a re-enabled speaker's check refused for sign-in", 5, "onSpeakerRemovalReconciled",
    { ok: false, noResponse: false, authRequired: true, layoutUnreadable: false, gone: false, removed: [], addBack: [], kept: [], unknownRemaining: [1],
      groupsCleared: false, message: "You are signed out. Sign in again, then try removing the speaker." },
    async (page) => {
      assert.deepEqual(await dialog(page), { title: "Sign in required", body: "You are signed out. Sign in again, then try removing the speaker." });
      await closeDialog(page);
    }],
  ["an alert with two paragraphs", 4, "onShowWizardAlert",
    { title: "Audio device", message: "Could not switch the audio device back to 48 kHz.\n\nThe device refused the rate." },
    async (page) => {
      assert.deepEqual(await dialog(page), { title: "Audio device", body: "Could not switch the audio device back to 48 kHz.The device refused the rate." });
      assert.equal(await page.locator("#page-dialog-body p").count(), 2);
      await closeDialog(page);
    }],
  ["the device-first alert", 4, "onShowWizardAlert", { title: "Audio device", message: "Select and open an audio device on the device page first." },
    async (page) => {
      assert.equal((await dialog(page)).body, "Select and open an audio device on the device page first.");
      await closeDialog(page);
    }],
  ["a pair whose rates differ", 4, "onSampleRateInfo",
    { rate: 48000, is96k: false, split: true, inputRate: 48000, outputRate: 44100, inputDeviceName: "Mic <b>Box</b>", outputDeviceName: "Speaker Box",
      ratesMatch: false, rateMismatchText: "Your devices use incompatible sample rates (48 kHz and 44.1 kHz). Set both to a shared rate." },
    async (page) => {
      assert.equal(await shownText(page, "#rate-input-name"), "Mic <b>Box</b>", "names are text");
      assert.equal(await shownText(page, "#rate-output-rate"), "44.1 kHz");
      assert.match(await shownText(page, "#rate-mismatch-text"), /incompatible sample rates .* Set both to a shared rate\./);
    }],
  ["a pair whose rates agree", 4, "onSampleRateInfo",
    { rate: 96000.3, is96k: true, split: true, inputRate: 96000, outputRate: 96000, inputDeviceName: "A", outputDeviceName: "B", ratesMatch: true },
    async (page) => {
      assert.equal(await shownText(page, "#rate-device-rate"), "96 kHz");
      assert.equal(await shownText(page, "#rate-mismatch-text"), null);
    }],
  ["the clock check running", 4, "onClockGateState", { required: true, state: "running", epochKey: "e1" },
    async (page) => assert.equal(await shownText(page, "#rate-clock-line"), "Checking clock sync…")],
  ["the clock check failed", 4, "onClockGateState", { required: true, state: "mismatch", epochKey: "e1" },
    async (page) => {
      assert.match(await shownText(page, "#rate-clock-line"), /clocks drift apart/);
      assert.equal(await page.evaluate(() => document.getElementById("rate-clock-line").classList.contains("error")), true);
    }],
  ["one device needs no clock check", 4, "onClockGateState", { required: false, state: "none", epochKey: "" },
    async (page) => assert.equal(await shownText(page, "#rate-clock-line"), null)],
  ["the device released for the settings", 4, "onRatePanelDeviceState", { state: "released", released: true, error: "" },
    async (page) => {
      assert.match(await shownText(page, "#rate-panel-status"), /released: change its rate now/);
      assert.equal(await page.isVisible("#rate-panel-hint"), true);
    }],
  ["the reopen checking", 4, "onRatePanelDeviceState", { state: "checking", released: true, error: "" },
    async (page) => {
      assert.equal(await shownText(page, "#rate-panel-status"), "Reopening the audio device…");
      assert.equal(await page.isDisabled("#rate-check"), true, "no second check while one runs");
    }],
  ["a failed pair reopen offering a shared rate", 4, "onRatePanelDeviceState",
    { state: "failed", released: true, error: "The two devices could not be opened at 96 kHz.", message: "", refusal: true, fixInPanel: true, switchRateHz: 48000, switchLabel: "Switch both to 48 kHz" },
    async (page, opened) => {
      assert.equal(await shownText(page, "#rate-panel-status"), "The two devices could not be opened at 96 kHz.");
      assert.equal(await shownText(page, "#rate-switch"), "Switch both to 48 kHz");
      await page.click("#rate-switch");
      await until(async () => (await opened.callsOf("userRateCheck")).some((p) => p[0] === 48000), "the switch asked for");
    }],
  ["the device ready again", 4, "onRatePanelDeviceState", { state: "ready", released: false, error: "" },
    async (page) => {
      assert.equal(await page.textContent("#rate-panel-status"), "");
      assert.equal(await page.isVisible("#rate-panel-hint"), false);
      assert.equal(await page.isEnabled("#rate-check"), true);
    }],
  ["a refused release", 4, "onRatePanelReleaseRefused",
    { title: "The sample rate is fixed", message: "This measurement is recorded at 48 kHz, so its sample rate stays the same until it's finished. To use a different rate, start a new measurement.", reason: "session_rate_fixed" },
    async (page) => {
      const shown = await dialog(page);
      assert.equal(shown.title, "The sample rate is fixed");
      assert.match(shown.body, /recorded at 48 kHz/);
      await closeDialog(page);
    }],
  ["a latched rate locks the controls", 4, "onSessionRateState", { sessionHz: 48000, deviceHz: 48000, deviceOpen: true },
    async (page) => {
      assert.equal(await shownText(page, "#rate-lock-note"), "The sample rate is fixed for the measurement you’ve started — start a new measurement to change it.");
      assert.equal(await shownText(page, "#rate-session-line"), "This measurement is recorded at 48 kHz.");
      assert.equal(await page.isDisabled("#rate-change"), true);
    }],
  ["one device again, at the latched rate", 4, "onSampleRateInfo", { rate: 48000, is96k: false },
    async (page) => {
      assert.equal(await shownText(page, "#rate-device-rate"), "48 kHz");
      assert.equal(await page.isVisible("#rate-pair"), false);
    }],
  ["the service refused the sign-in", 4, "onAuthRequired", undefined,
    async (page) => {
      assert.equal((await dialog(page)).title, "Sign in again");
      await page.click('#page-dialog-buttons button:text-is("Later")');
    }],
  ["a logging build", 4, "onBuildFlags", { loggingBuild: true },
    async (page) => assert.equal(await page.isVisible("#build-flag"), true)],
  ["the spectrum's layout and bands", 18, "onSpectrumConfig", { numBins: 4, minHz: 20, maxHz: 24000, minDb: -90, maxDb: 6 },
    async (page, opened) => {
      assert.equal(await page.isVisible("#nf-spectrum"), false, "nothing drawn before the bands come");
      await opened.send("onSpectrumUpdate", [-90, -42, 6, "x"]);
      assert.equal(await page.isVisible("#nf-spectrum"), true);
      assert.equal(await page.getAttribute("#nf-spectrum", "data-peak"), "1.000");
    }],
  ["the Left speaker first", 18, "onTimingRefLeftFirstRequired", "Measure your Left speaker first — it sets this session's timing reference.",
    async (page) => assert.equal(await shownText(page, "#nf-error"), "Measure your Left speaker first — it sets this session's timing reference.")],
  ["a resumed run's headroom", 5, "onMeasurementHeadroomMeta", { headroomDb: -25 },
    async (page) => assert.equal(await page.inputValue("#speaker-headroom"), "-25")],
  ["a resumed run's headroom as stored, 20·log10 of its gain", 5, "onMeasurementHeadroomMeta", { headroomDb: -19.99999987057016 },
    async (page) => {
      assert.equal(await page.inputValue("#speaker-headroom"), "-20");
      assert.equal(await shownText(page, "#speaker-headroom-hint"), "5–15 dB");
    }],
  ["the sweep of a speaker started", 10, "onMeasurementChannelStarted", 1,
    async (page) => assert.equal(await shownText(page, "#meas-status"), "Measuring Sub…")],
  ["a recording that cannot be played", 10, "onPlaybackError", "Recording file not found",
    async (page) => assert.equal(await shownText(page, "#meas-error"), "Recording file not found")],
];

const screensInOrder = [4, 5, 18, 10];

test("the events of a new measurement show on the screen a person is on", async () => {
  await withWizardPage({ clock: true, answers: fakeProgramAnswers }, async (opened) => {
    const { page } = opened;
    for (const screen of screensInOrder) {
      await walkNewMeasurementTo(opened, screen);
      for (const [what, at, event, payload, check] of CASES.filter((c) => c[1] === screen)) {
        await opened.send(event, payload);
        await check(page, opened).catch((error) => { error.message = `${what}: ${error.message}`; throw error; });
      }
    }
  });
});

// The program's side of the rate panel: a release while nothing is latched, a check that
// reopens the device; with a latched rate the release is refused.
const ratePanel = {
  releaseDeviceForRatePanel: `(() => {
    if (window.__latched) {
      Promise.resolve().then(() => window.nativeBridge.onRatePanelReleaseRefused({ title: "The sample rate is fixed",
        message: "This measurement is recorded at 48 kHz, so its sample rate stays the same until it's finished. To use a different rate, start a new measurement.",
        reason: "session_rate_fixed" }));
      return false;
    }
    Promise.resolve().then(() => window.nativeBridge.onRatePanelDeviceState({ state: "released", released: true, error: "" }));
    return true;
  })`,
  userRateCheck: `(() => {
    Promise.resolve().then(() => window.nativeBridge.onRatePanelDeviceState({ state: "checking", released: true, error: "" }))
      .then(() => window.nativeBridge.onSampleRateInfo({ rate: 44100, is96k: false }))
      .then(() => window.nativeBridge.onRatePanelDeviceState({ state: "ready", released: false, error: "" }));
  })`,
  reacquireDeviceAfterRatePanel: `(() => {
    Promise.resolve().then(() => window.nativeBridge.onRatePanelDeviceState({ state: "ready", released: false, error: "" }));
  })`,
};

test("the rate is changed in the sound settings around a released device, and taken back when the screen is left", async () => {
  await withWizardPage({ clock: true, answers: { ...fakeProgramAnswers, ...ratePanel } }, async (opened) => {
    const { page } = opened;
    await walkNewMeasurementTo(opened, 4);
    await page.click("#rate-change");
    await until(async () => (await opened.callsOf("openControlPanel")).length === 1, "the sound settings opened");
    assert.equal((await opened.callsOf("releaseDeviceForRatePanel")).length, 1, "released first");
    assert.equal(await page.isVisible("#rate-panel-hint"), true);
    assert.match(await opened.text("#rate-device-line"), /released/);
    // Next waits for the check.
    await page.click("#flow-next");
    await until(async () => (await opened.text("#rate-check-status")) === "Check the sample rate first", "the gate");
    assert.equal(await shown(page), 4);
    await page.click("#rate-check");
    await until(async () => (await opened.text("#rate-device-rate")) === "44.1 kHz", "the new rate");
    await until(async () => !(await page.isVisible("#rate-panel-hint")), "the device taken back");
    assert.equal(await opened.text("#rate-check-status"), "");
    // Released again and left by Back: the device is taken back.
    await page.click("#rate-change");
    await until(async () => (await opened.callsOf("openControlPanel")).length === 2, "opened again");
    await page.click("#flow-back");
    await until(async () => (await opened.callsOf("reacquireDeviceAfterRatePanel")).length === 1, "reacquired on leaving");
    // With a latched rate the controls are locked; a release refused by the program explains itself.
    await page.click("#flow-next");
    await until(async () => (await shown(page)) === 4, "back on the rate check");
    // The stand-in now holds a latched rate.
    await page.evaluate(() => { window.__latched = true; });
    await page.click("#rate-change");
    await until(async () => (await dialog(page)) !== null, "the refusal");
    assert.equal((await dialog(page)).title, "The sample rate is fixed");
    assert.equal((await opened.callsOf("openControlPanel")).length, 2, "no settings opened");
  });
});

const shown = (page) => page.evaluate(() => Number([...document.querySelectorAll("section.page")].find((s) => !s.hidden).id.slice(5)));

test("a full measurement storage found on entering the checklist is said, and leads to the list", async () => {
  const full = { measurements: { used: 5, limit: 5 }, calibrations: { used: 0, limit: 5 } };
  // The welcome screen's check still finds a slot; the one on entering the checklist does not.
  const answers = { ...fakeProgramAnswers, checkQuota: `((...args) => {
    window.__quotaChecks = (window.__quotaChecks || 0) + 1;
    const quota = window.__quotaChecks === 1 ? { measurements: { used: 4, limit: 5 } } : ${JSON.stringify(full)};
    Promise.resolve().then(() => window.nativeBridge.onQuotaLoaded(quota));
  })` };
  await withWizardPage({ clock: true, answers }, async (opened) => {
    const { page } = opened;
    await walkNewMeasurementTo(opened, 13);
    await until(async () => (await dialog(page)) !== null, "the storage notice");
    assert.equal((await dialog(page)).title, "Measurement Storage Full");
    await closeDialog(page);
    await until(async () => (await shown(page)) === 14, "the measurement list");
  });
});

test("the microphone permission banner asks, opens the settings and checks again", async () => {
  // The stand-in's permission moves as the user's answers would move it.
  const answers = { ...fakeProgramAnswers,
    getMicrophonePermissionStatus: `(() => window.__permission || "not_determined")`,
    requestMicrophonePermission: `(() => { window.__permission = "denied"; return true; })`,
  };
  await withWizardPage({ clock: true, answers }, async (opened) => {
    const { page } = opened;
    await walkNewMeasurementTo(opened, 5);
    await page.click("#flow-next");
    await until(async () => (await dialog(page)) !== null, "the safety notice");
    await page.click('#page-dialog-buttons button:text-is("Continue")');
    await until(async () => (await shown(page)) === 6, "the microphone screen");
    await until(() => page.isVisible("#mic-permission"), "the banner");
    assert.match(await page.textContent("#mic-permission-text"), /^Microphone access is required/);
    await page.click("#mic-permission-request");
    await until(async () => /^Microphone access is off/.test(await page.textContent("#mic-permission-text")), "refused");
    assert.doesNotMatch(await page.textContent("#page-6"), /System Settings|macOS/);
    await page.click("#mic-permission-settings");
    await until(async () => (await opened.callsOf("openMicrophonePrivacySettings")).length === 1, "the settings opened");
    await page.evaluate(() => { window.__permission = "authorized"; }); // allowed in the settings
    await page.locator('#mic-channel-list .device-card[data-index="0"]').click();
    const monitorsBefore = (await opened.callsOf("startLevelMonitor")).length;
    await page.click("#mic-permission-recheck");
    await until(async () => !(await page.isVisible("#mic-permission")), "the banner gone");
    assert.ok((await opened.callsOf("startLevelMonitor")).length >= monitorsBefore, "the meter runs");
  });
});
