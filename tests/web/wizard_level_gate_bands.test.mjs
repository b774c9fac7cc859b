// The level-gate bands: fetched on entering the sensitivity screen, and pushed by native
// code, they draw the band the test aims the microphone's peak at behind the meter.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgramAnswers, walkNewMeasurementTo, shownScreen } from "./wizard_fake_program.mjs";

const twoDevices = { two_device: true, offset_db: -6, sensitivity: { min_dbfs: -31, max_dbfs: -25 }, geo: { min_dbfs: -24, max_dbfs: -12 } };
const oneDevice = { two_device: false, offset_db: 0, sensitivity: { min_dbfs: -25, max_dbfs: -19 }, geo: { min_dbfs: -18, max_dbfs: -6 } };

const band = (page) => page.evaluate(() => {
  const element = document.getElementById("sensitivity-band");
  return { hidden: element.hidden, left: element.style.left, width: element.style.width };
});

test("entering screen 7 asks for the input level and passes its bands on", async () => {
  const answers = { ...fakeProgramAnswers, getInputLevelInfo: { umik: false, bands: twoDevices } };
  await withWizardPage({ clock: true, answers }, async (opened) => {
    const { page } = opened;
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    assert.equal((await band(page)).hidden, true, "no band before it is known");
    // A new measurement walked by clicks to the sensitivity screen.
    await walkNewMeasurementTo(opened, 7);
    const asked = (await opened.callsOf("getInputLevelInfo")).length;
    assert.ok(asked >= 1, "the screen asks for the input level");
    await until(async () => !(await band(page)).hidden, "the band");
    assert.deepEqual(await band(page), { hidden: false, left: "69%", width: "6%" }, "-31 to -25 dBFS");
    // The same handler takes the bands native code pushes.
    await opened.send("onLevelGateBands", oneDevice);
    assert.deepEqual(await band(page), { hidden: false, left: "75%", width: "6%" }, "-25 to -19 dBFS");
    for (const broken of [null, {}, { sensitivity: { min_dbfs: -19, max_dbfs: -25 } }, { sensitivity: { min_dbfs: "x", max_dbfs: -25 } }]) {
      await opened.send("onLevelGateBands", broken);
      assert.equal((await band(page)).hidden, true, JSON.stringify(broken));
    }
  });
});
