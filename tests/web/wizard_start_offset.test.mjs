// The device timing screen: the result texts as a pure function, then the state, the
// measurement and Next on the real page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgramAnswers, walkNewMeasurementTo } from "./wizard_fake_program.mjs";

const { startOffsetScreen } = loadWizardScript("start_offset.js", ["startOffsetScreen"]);

test("start-offset results and their status lines", () => {
  const failed = "Measurement failed. Please try again.";
  const cases = [
    [{ ok: true }, false, "Timing reference captured."],
    [{ ok: false, reason: "noSound", text: "The Left speaker was not heard." }, false, "The Left speaker was not heard."],
    [{ ok: false, reason: "leftUnknown" }, false, failed],
    [{ ok: false, reason: "misplaced", text: "Place it 54 mm in front of Left, then measure again." }, false,
      "Place it 54 mm in front of Left, then measure again."],
    [{ ok: false, reason: "misplaced" }, false, failed],
    [{ ok: false, reason: "noSignal" }, false, /^Almost no signal reached the microphone\./],
    [{ ok: false, reason: "clipping" }, false, "Clipping was detected. Turn the input gain down slightly and try again."],
    [{ ok: false, reason: "noArrival" }, false, failed],
    [{ ok: false, reason: "deviceState" }, true, null],
    [{ ok: false, reason: "deviceState" }, false, failed],
    [{ ok: false, reason: "somethingNew" }, false, null],
    [{ ok: true, reason: "clipping" }, false, "Clipping was detected. Turn the input gain down slightly and try again."],
  ];
  for (const [result, dialogue, expected] of cases) {
    const text = startOffsetScreen.resultText(result, dialogue);
    if (expected instanceof RegExp) assert.match(text, expected);
    else assert.equal(text, expected, JSON.stringify(result));
  }
});

test("an owed start offset holds Next until it is measured", async () => {
  const answers = { ...fakeProgramAnswers,
    startOffsetState: "(() => window.__offsetState || { state: 'owed', channel: 2, label: '', standoffMm: 25, canRemeasure: false })" };
  await withWizardPage({ clock: true, answers }, async (opened) => {
    const { page } = opened;
    // The program's session-rate state says the start offset is owed once the device is open.
    await walkNewMeasurementTo(opened, 6);
    await opened.send("onSessionRateState", { startOffset: { state: "owed", channel: 2, label: "", standoffMm: 25, canRemeasure: false } });
    await walkNewMeasurementTo(opened, 30);
    await until(async () => (await opened.text("#start-offset-channel")) === "Channel 3", "the state");
    assert.equal(await opened.text("#start-offset-standoff"), "Distance from the speaker: 25 mm");
    assert.equal(await page.evaluate(() => document.getElementById("flow-next").disabled), true);
    await page.click("#start-offset-measure");
    assert.equal(await opened.text("#start-offset-status"), "Measuring…");
    assert.equal((await opened.callsOf("measureStartOffset")).length, 1);
    await page.evaluate(() => { window.__offsetState = { state: "done", channel: 2, label: "Left", standoffMm: 25, canRemeasure: true }; });
    await opened.send("onStartOffsetResult", { ok: false, reason: "noSound", text: "The <b>Left</b> speaker was not heard." });
    assert.equal(await opened.text("#start-offset-status"), "The <b>Left</b> speaker was not heard.");
    // A failure or a refusal reads in the screen's error colour, a captured reference in its
    // success colour, "Measuring…" as plain text.
    const statusColour = () => page.evaluate(() => getComputedStyle(document.getElementById("start-offset-status")).color);
    const errorColour = await page.evaluate(() => {
      const probe = document.createElement("span");
      probe.className = "error";
      document.body.append(probe);
      const colour = getComputedStyle(probe).color;
      probe.remove();
      return colour;
    });
    assert.equal(await statusColour(), errorColour);
    const refusal = "The sound of Left arrived 17.3 ms off from where it arrived before, more than your two devices can shift it: "
      + "the microphone was probably not in front of Left. Place it in front of Left, 1 inch away, then measure again.";
    await opened.send("onStartOffsetResult", { ok: false, reason: "misplaced", text: refusal });
    assert.equal(await opened.text("#start-offset-status"), refusal);
    assert.equal(await statusColour(), errorColour);
    await until(async () => !(await page.evaluate(() => document.getElementById("start-offset-measure").disabled)), "Re-measure enabled");
    await page.click("#start-offset-measure");
    assert.notEqual(await statusColour(), errorColour, "Measuring… is not an error");
    await opened.send("onStartOffsetResult", { ok: true });
    assert.equal(await opened.text("#start-offset-status"), "Timing reference captured.");
    assert.notEqual(await statusColour(), errorColour);
    await until(async () => (await opened.text("#start-offset-measure")) === "Re-measure", "the state asked again");
    assert.equal(await opened.text("#start-offset-channel"), "Left");
    assert.equal(await page.evaluate(() => document.getElementById("flow-next").disabled), false);
    // The session-rate state carries it too (and the program answers the same when asked).
    await page.evaluate(() => { window.__offsetState = { state: "owed", channel: 0, label: "", standoffMm: 0, canRemeasure: false }; });
    await opened.send("onSessionRateState", { startOffset: { state: "owed", channel: 0 } });
    assert.equal(await page.evaluate(() => document.getElementById("flow-next").disabled), true);
  });
});

test("the speaker and the distance the microphone is parked at, as the nearfield screen names them", async () => {
  const answers = { ...fakeProgramAnswers,
    startOffsetState: "(() => window.__offsetState || { state: 'owed', channel: 0, label: 'Speaker 1', standoffMm: 53.98, canRemeasure: false })" };
  await withWizardPage({ clock: true, answers }, async (opened) => {
    const { page } = opened;
    await walkNewMeasurementTo(opened, 6);
    await opened.send("onSessionRateState", { startOffset: { state: "owed", channel: 0, label: "Speaker 1", standoffMm: 53.98 } });
    await walkNewMeasurementTo(opened, 30);
    await until(async () => (await opened.text("#start-offset-channel")) === "Speaker 1", "the state");
    const cases = [
      [{ state: "owed", channel: 0, label: "Speaker 1", standoffMm: 53.98 }, "Speaker 1", "Distance from the speaker: Credit card (short side)"],
      [{ state: "owed", channel: 0, label: "Speaker 1", standoffMm: 25.4 }, "Speaker 1", "Distance from the speaker: 1 inch"],
      [{ state: "owed", channel: 1, label: "", standoffMm: 20 }, "Channel 2", "Distance from the speaker: 2 cm"],
      [{ state: "owed", channel: 1, label: "Left", standoffMm: 0 }, "Left", ""],
    ];
    // The screen also asks for the state when it opens, and that answer can land after a state
    // sent here: the program answers what it last sent.
    for (const [startOffset, channel, standoff] of cases) {
      await page.evaluate((state) => { window.__offsetState = { ...state, canRemeasure: false }; }, startOffset);
      await opened.send("onSessionRateState", { startOffset });
      assert.equal(await opened.text("#start-offset-channel"), channel, JSON.stringify(startOffset));
      assert.equal(await opened.text("#start-offset-standoff"), standoff, JSON.stringify(startOffset));
    }
    assert.match(await opened.text("#page-30 .hint"), /Park the microphone in front of the speaker named below/);
  });
});
