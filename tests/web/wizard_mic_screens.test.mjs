// The microphone screens: the gate, the feedback texts and the meter's motion as pure
// functions, then the channel choice, the sensitivity test and the preamp reminder on
// the real page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { withWizardPage, until } from "./page_harness.mjs";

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

const signedIn = { probeBackend: { verdict: "reachable" }, getMicrophonePermissionStatus: "not_applicable" };
const nextDisabled = (page) => page.evaluate(() => document.getElementById("flow-next").disabled);

async function onScreen(screen, fields, body, answers = {}) {
  await withWizardPage({ answers: { ...signedIn, ...answers } }, async (opened) => {
    await until(async () => (await opened.callsOf("checkAuth")).length === 1, "checkAuth");
    await opened.send("onAutoLoginResult", { round: "1", status: "success", username: "Ada" });
    await until(async () => (await opened.page.evaluate(() => currentPage)) === 2, "the welcome screen");
    await opened.page.evaluate(([s, f]) => {
      Object.assign(flowState, { currentFlowType: "measure", measureActionMode: "new", deviceTopology: "duplex", holdState: "complete",
        speakers: [{ name: "Left", type: "Speaker", enabled: true }, { name: "Right", type: "Speaker", enabled: true }], headroomDb: -30 }, f);
      pageFlows.navigateTo(s);
    }, [screen, fields]);
    await until(async () => (await opened.page.evaluate(() => currentPage)) === screen, "screen " + screen);
    await body(opened);
  });
}

// The permission as the program answers it ({ status }) and as the bare word.
for (const permission of [{ status: "authorized" }, "not_applicable"])
test(`screen 6: a chosen channel starts the meter; -80 dBFS on it opens Next (permission ${JSON.stringify(permission)})`, async () => {
  await onScreen(6, {}, async (opened) => {
    const { page } = opened;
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
    await until(async () => (await opened.text("#page-6 .level-label")) !== "— dBFS", "the meter draws");
    await page.click('#mic-channel-list .device-card[data-index="0"]');
    assert.equal(await nextDisabled(page), true, "a new choice clears the gate");
    await until(async () => (await opened.callsOf("startLevelMonitor")).length >= 2, "the monitor on the new channel");
  }, { getMicrophonePermissionStatus: permission });
});

test("screen 7: the test, its feedback, and a result kept only while the speakers stay the same", async () => {
  await onScreen(7, {}, async (opened) => {
    const { page } = opened;
    assert.equal(await nextDisabled(page), true);
    await page.click("#sensitivity-test");
    assert.deepEqual(await opened.callsOf("testSensitivity"), [[-30]]);
    assert.equal(await opened.text("#sensitivity-test"), "Stop");
    await opened.send("onSensitivityResult", { peak: -22, feedback: "good", gain_delta_db: 0, umik: false });
    assert.equal(await opened.text("#sensitivity-feedback"), "Microphone level is good! You may proceed.");
    assert.equal(await opened.text("#sensitivity-test"), "Test");
    assert.equal(await nextDisabled(page), false);
    // Away and back with the same speakers: the result stays.
    await page.evaluate(() => { pageFlows.navigateTo(8); pageFlows.navigateTo(7); });
    assert.equal(await nextDisabled(page), false);
    // A speaker switched off since: the result is gone.
    await page.evaluate(() => { pageFlows.navigateTo(8); flowState.speakers[1].enabled = false; pageFlows.navigateTo(7); });
    assert.equal(await nextDisabled(page), true);
    assert.equal(await opened.text("#sensitivity-feedback"), "");
    await opened.send("onSensitivityResult", { peak: -40, feedback: "tooLow", gain_delta_db: -0.4 });
    assert.equal(await opened.text("#sensitivity-feedback"), "Signal is too quiet. Raise your microphone gain.");
    assert.equal(await nextDisabled(page), false, "too low lets the user on");
    await page.evaluate(() => pageFlows.navigateTo(8));
    await opened.send("onSensitivityResult", { peak: -10, feedback: "tooHigh", gain_delta_db: -9 });
    assert.equal(await page.evaluate(() => flowState.sensitivityResult), "tooLow", "a result off screen 7 changes nothing");
  });
});

test("screen 20 names the stored gain, or says it was not stored; Next needs both ticks", async () => {
  for (const [gain, text] of [[24, "Please make sure you've set your mic preamp gain to: 24 dB"],
    [null, "Please match the same mic preamp gain you used when this measurement was recorded (gain was not saved in metadata)."]]) {
    await onScreen(20, { measureActionMode: "resume", measureFlowVariant: "resumeFork", resume: { topology: "duplex", micGainDb: gain } }, async (opened) => {
      const { page } = opened;
      assert.equal(await opened.text("#preamp-gain-label"), text);
      assert.equal(await nextDisabled(page), true);
      await page.check('#page-20 input[data-confirmation="0"]');
      assert.equal(await nextDisabled(page), true);
      await page.check('#page-20 input[data-confirmation="1"]');
      assert.equal(await nextDisabled(page), false);
    });
  }
});
