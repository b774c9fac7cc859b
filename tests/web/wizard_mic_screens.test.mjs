// The microphone screens: the gate, the feedback texts and the meter's motion as pure
// functions, then the channel choice, the sensitivity test and the preamp reminder on
// the real page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { withWizardPage, until, savePicture } from "./page_harness.mjs";
import { fakeProgram, programSetUp, walkNewMeasurementTo, skipNearfield, backTo, pickStored, pressDialogButton, shownScreen } from "./wizard_fake_program.mjs";

const { micScreens } = loadWizardScript("mic_screens.js", ["micScreens"]);

test("the level gate of the microphone input", () => {
  const cases = [[-80.0, true], [-80.1, false], [-12, true], [NaN, false], [-100, false]];
  for (const [db, passes] of cases) assert.equal(micScreens.levelPassesGate(db), passes, `${db} dBFS`);
});

test("sensitivity feedback and the microphone's own level line", () => {
  const cases = [
    [{ feedback: "tooLow", gain_delta_db: -0.4, peak: -40 }, "Signal is too quiet. Raise your microphone gain."],
    [{ feedback: "tooLow", gain_delta_db: 0.6, peak: -40 }, "Signal is too quiet. Raise your microphone gain by about 1 dB."],
    [{ feedback: "tooLow", gain_delta_db: 30, peak: -61 }, /^Almost no signal reached the microphone\./],
    [{ feedback: "tooHigh", gain_delta_db: -6.4, peak: -10 }, "Signal is too loud. Lower your microphone gain by about 6 dB."],
    [{ feedback: "good", gain_delta_db: 2, peak: -22 }, "Microphone level is good! You may proceed."],
    [{ feedback: "other" }, ""],
  ];
  for (const [result, expected] of cases) {
    const text = micScreens.sensitivityText(result);
    if (expected instanceof RegExp) assert.match(text, expected);
    else assert.equal(text, expected, JSON.stringify(result));
  }
  const level = (fields) => micScreens.inputLevelText({ umik: true, level: { readable: true, platform: "mac", gain_stage: "device", ...fields } });
  assert.equal(level({ db: 3.25 }), "Input level for this microphone: +3.3 dB (applied inside the microphone). " +
    "The level at each recording is stored with the measurement.");
  assert.match(level({ db: -12 }), /: -12\.0 dB/);
  assert.deepEqual([level({ db: 0.05 }), level({ db: 3, gain_stage: "element0" }), level({ readable: false, db: 3 }), level({})], ["", "", "", ""]);
  assert.equal(micScreens.inputLevelText({ umik: false, level: { readable: true, gain_stage: "device", db: 3 } }), "");
  assert.equal(micScreens.speakerSnapshot([{ enabled: true }, { enabled: false }, { enabled: true }]), "[0,2]");
});

test("the meter jumps up, holds its peak for 2 s and falls at 11.76 dB/s", () => {
  const m = { target: -20, shown: -100, peak: -100, peakAt: 0 };
  micScreens.meterStep(m, 0.016, 10);
  assert.deepEqual([m.shown, m.peak], [-20, -20], "up at once");
  m.target = -100;
  micScreens.meterStep(m, 1, 11);
  assert.ok(Math.abs(m.shown - (-20 - 1.176)) < 1e-9, "a frame step is at most 0.1 s");
  assert.equal(m.peak, -20, "the peak holds");
  micScreens.meterStep(m, 0.1, 12.5);
  assert.ok(m.peak < -20, "after 2 s the peak falls");
  for (let t = 13; t < 120; t += 0.1) micScreens.meterStep(m, 0.1, t);
  assert.equal(micScreens.meterStep(m, 0.1, 121), false, "at rest it stops");
  assert.deepEqual([-100, -20.04].map(micScreens.meterLabel), ["— dBFS", "-20.0 dBFS"]);
});

/* ----- On the page ----- */

const nextDisabled = (page) => page.evaluate(() => document.getElementById("flow-next").disabled);
const speakers = [{ index: 0, name: "Left", type: "Speaker", enabled: true }, { index: 1, name: "Right", type: "Speaker", enabled: true }];

/** A new measurement on Left and Right walked by clicks to screen (or a stored one resumed,
    with meta over its stored metadata); the meter's levels and the level test's results are
    sent by each test, as the program would. */
async function onScreen(screen, body, { answers = {}, resumed = null } = {}) {
  const den = programSetUp.stored.measurements[0];
  const setUp = { ...programSetUp, speakers,
    stored: { measurements: [{ ...den, meta: { ...den.meta, speaker_names: ["Left", "Right"], ...(resumed || {}) } }], calibrations: [] } };
  const program = { ...fakeProgram(setUp), startLevelMonitor: null, testSensitivity: null, ...answers };
  await withWizardPage({ clock: true, answers: program }, async (opened) => {
    await until(async () => (await shownScreen(opened.page)) === 2, "the welcome screen");
    if (resumed) {
      await pickStored(opened, "resume");
      await opened.page.click("#flow-next");
      await walkNewMeasurementTo(opened, screen, { 18: skipNearfield }, 14);
    } else {
      await walkNewMeasurementTo(opened, screen, { 6: levelGate(opened), 7: levelGood(opened), 18: skipNearfield });
    }
    await body(opened);
  });
}

/** Screen 6 with the first input chosen and a level on it, as the program meters it. */
const levelGate = (opened) => async ({ page }) => {
  await page.locator("#mic-channel-list .device-card").first().click();
  await until(async () => (await opened.callsOf("startLevelMonitor")).length >= 1, "the monitor");
  await opened.send("onLevelUpdate", -24);
  await until(() => page.isEnabled("#flow-next"), "the level gate");
  await page.click("#flow-next");
};
/** Screen 7 with a good level heard. */
const levelGood = (opened) => async ({ page }) => {
  await page.click("#sensitivity-test");
  await opened.send("onSensitivityResult", { peak: -22, feedback: "good", gain_delta_db: 0, umik: false });
  await until(() => page.isEnabled("#flow-next"), "a good level");
  await page.click("#flow-next");
};
const go = async (page, button, screen) => {
  await page.click(button);
  await until(async () => (await shownScreen(page)) === screen, "screen " + screen);
};

// The permission as the program answers it ({ status }) and as the bare word.
for (const permission of [{ status: "authorized" }, "not_applicable"])
test(`screen 6: a chosen channel starts the meter; -80 dBFS on it opens Next (permission ${JSON.stringify(permission)})`, async () => {
  await onScreen(6, async (opened) => {
    const { page } = opened;
    // The program's own list as the screen opened comes first.
    await until(async () => (await page.locator("#mic-channel-list .device-card").count()) === 2, "the program's inputs");
    await opened.send("onMicChannels", []);
    assert.equal(await opened.text("#mic-channel-empty"), "No input channels available.");
    await opened.send("onMicChannels", [{ index: 0, name: "In 1 <i>L</i>" }, { index: 1, name: "In 2" }]);
    assert.equal(await page.locator("#mic-channel-list i").count(), 0, "names are text");
    await opened.send("onLevelUpdate", -10);
    assert.equal(await nextDisabled(page), true, "no channel chosen yet");
    await page.focus('#mic-channel-list .device-card[data-index="0"]');
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    assert.deepEqual(await opened.callsOf("selectMicChannel"), [[1]]);
    await until(async () => (await opened.callsOf("startLevelMonitor")).length >= 1, "the monitor");
    await opened.send("onLevelUpdate", -80.1);
    assert.equal(await nextDisabled(page), true);
    await opened.send("onLevelUpdate", -80.0);
    assert.equal(await nextDisabled(page), false);
    // The meter draws on the page's timers.
    await until(async () => (await opened.text("#page-6 .level-label")) !== "— dBFS" || (await opened.advance(50), false), "the meter draws");
    await page.click('#mic-channel-list .device-card[data-index="0"]');
    assert.equal(await nextDisabled(page), true, "a new choice clears the gate");
    await until(async () => (await opened.callsOf("startLevelMonitor")).length >= 2, "the monitor on the new channel");
  }, { answers: { getMicrophonePermissionStatus: permission } });
});

test("screen 7: the test, its feedback, and a result kept only while the speakers stay the same", async () => {
  await onScreen(7, async (opened) => {
    const { page } = opened;
    assert.equal(await nextDisabled(page), true);
    await page.click("#sensitivity-test");
    assert.deepEqual(await opened.callsOf("testSensitivity"), [[-30]]);
    assert.equal(await opened.text("#sensitivity-test"), "Stop");
    // Too loud holds the person here: that one reads as an error.
    await opened.send("onSensitivityResult", { peak: -4, feedback: "tooHigh", gain_delta_db: -9 });
    assert.equal(await page.getAttribute("#sensitivity-feedback", "class"), "error");
    assert.equal(await nextDisabled(page), true);
    await opened.send("onSensitivityResult", { peak: -22, feedback: "good", gain_delta_db: 0, umik: false });
    assert.equal(await page.getAttribute("#sensitivity-feedback", "class"), "good");
    assert.equal(await opened.text("#sensitivity-feedback"), "Microphone level is good! You may proceed.");
    assert.equal(await opened.text("#sensitivity-test"), "Test");
    assert.equal(await nextDisabled(page), false);
    // Away and back with the same speakers: the result stays.
    await go(page, "#flow-next", 8);
    await go(page, "#flow-back", 7);
    assert.equal(await nextDisabled(page), false);
    // A speaker switched off since: the result is gone.
    await backTo(page, 5);
    await page.click('#speaker-rows tr[data-index="1"] input[type="checkbox"]');
    await walkNewMeasurementTo(opened, 7, { 6: levelGate(opened), 18: skipNearfield });
    assert.equal(await nextDisabled(page), true);
    assert.equal(await opened.text("#sensitivity-feedback"), "");
    await opened.send("onSensitivityResult", { peak: -40, feedback: "tooLow", gain_delta_db: -0.4 });
    assert.equal(await opened.text("#sensitivity-feedback"), "Signal is too quiet. Raise your microphone gain.");
    assert.equal(await page.getAttribute("#sensitivity-feedback", "class"), "warn", "a warning, not the error colour");
    await savePicture(page, "sensitivity-too-quiet");
    assert.equal(await nextDisabled(page), false, "too low lets the user on");
    await page.click("#flow-next");
    await pressDialogButton(page, "Microphone level", "Continue");
    await until(async () => (await shownScreen(page)) === 8, "the groups screen");
    await opened.send("onSensitivityResult", { peak: -10, feedback: "tooHigh", gain_delta_db: -9 });
    assert.equal(await page.evaluate(() => flowState.sensitivityResult), "tooLow", "a result off screen 7 changes nothing");
  });
});

test("screen 7's meter reads the test's live level or its result, never another screen's", async () => {
  // Screen 6 left the meter at -24 dBFS (levelGate); after the result the program's level keeps
  // coming, silent once the test tone ended.
  await onScreen(7, async (opened) => {
    const { page } = opened;
    const label = async () => { await opened.advance(50); return opened.text("#page-7 .level-label"); };
    const steps = [
      ["screen 7 entered, nothing played", async () => {}, "— dBFS"],
      ["a live level before Test", () => opened.send("onLevelUpdate", -61.5), "-61.5 dBFS"],
      ["the test's live level", async () => { await page.click("#sensitivity-test"); await opened.send("onLevelUpdate", -30); }, "-30.0 dBFS"],
      ["the result", () => opened.send("onSensitivityResult", { peak: -23.6, feedback: "good", gain_delta_db: 0, umik: false }), "-23.6 dBFS"],
      ["silence after the tone", () => opened.send("onLevelUpdate", -100), "-23.6 dBFS"],
      ["away and back with the result kept", async () => { await go(page, "#flow-next", 8); await go(page, "#flow-back", 7); }, "-23.6 dBFS"],
      ["a new test clears it", async () => { await page.click("#sensitivity-test"); await opened.send("onLevelUpdate", -100); }, "— dBFS"],
    ];
    for (const [name, act, shown] of steps) {
      await act();
      assert.equal(await label(), shown, name);
    }
    assert.equal(await opened.text("#sensitivity-feedback"), "", "the new test cleared the old result's words too");
  });
});

test("screen 20 names the stored gain, or says it was not stored; Next needs both ticks", async () => {
  for (const [gain, text] of [[24, "Please make sure you've set your mic preamp gain to: 24 dB"],
    [null, "Please match the same mic preamp gain you used when this measurement was recorded (gain was not saved in metadata)."]]) {
    await onScreen(20, async (opened) => {
      const { page } = opened;
      assert.equal(await opened.text("#preamp-gain-label"), text);
      assert.equal(await nextDisabled(page), true);
      await page.check('#page-20 input[data-confirmation="0"]');
      assert.equal(await nextDisabled(page), true);
      await page.check('#page-20 input[data-confirmation="1"]');
      assert.equal(await nextDisabled(page), false);
    }, { resumed: gain === null ? {} : { mic_gain_db: gain } });
  }
});
