// Resume, modify and fork of a stored measurement, walked by clicks from the welcome screen
// against the stand-in program: the action, the row picked on the list, the device check,
// and on to the measurement screen.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgram, fakeProgramAnswers, programSetUp, walkNewMeasurementTo, shownScreen, pressDialogButton } from "./wizard_fake_program.mjs";

const ACTIONS = { resume: "Resume or modify a measurement", fork: "Fork a measurement into a new copy" };

/** Welcome → 16 → the action → 14 with the row picked. */
async function pickStored(run, mode) {
  const { page } = run;
  await page.click("#welcome-resume");
  await until(async () => (await shownScreen(page)) === 16, "the action screen");
  await page.click(`#page-16 button:text-is("${ACTIONS[mode]}")`);
  await run.advance(200);
  await until(async () => (await shownScreen(page)) === 14, "the list");
  assert.equal(await run.text("#page-14-heading"), mode === "fork" ? "Fork a Measurement" : "Resume or Modify a Measurement");
  await until(async () => (await page.locator("#measurement-list .library-row").count()) === 1, "the stored row");
  assert.equal(await page.isEnabled("#flow-next"), false, "nothing picked yet");
  await page.click("#measurement-list .library-row .library-name");
  await until(async () => page.isEnabled("#flow-next"), "the pick");
  assert.equal(await run.text("#flow-next"), mode === "fork" ? "Fork" : "Resume");
  assert.match(await page.getAttribute("#measurement-list .library-row", "class"), /selected/);
}

for (const mode of ["resume", "fork"]) {
  test(`${mode} of a listed measurement reaches the measurement screen by clicks`, async () => {
    await withWizardPage({ clock: true, answers: fakeProgramAnswers }, async (run) => {
      const { page } = run;
      await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
      await pickStored(run, mode);
      await page.click("#flow-next");
      await until(async () => (await run.callsOf("startResumeOrFork")).length === 1, "the start");
      assert.deepEqual((await run.callsOf("startResumeOrFork"))[0], [mode, "m-den", 0, ""]);
      // Everything matches the stored measurement: Sample Rate Check is passed over.
      await until(async () => ![14, 4].includes(await shownScreen(page)), "past the checks");
      assert.equal(await run.visible("#resume-overlay"), false);
      assert.ok((await run.callsOf("selectDevice")).length >= 1, "the original interface opened");
      await walkNewMeasurementTo(run, 8);
      assert.deepEqual((await run.callsOf("fetchResumeCalibrations"))[0].slice(1), ["m-den"], "the list asked before the groups screen");
      if (mode === "resume") {
        // The groups of the earlier calibration are taken over.
        await page.click('#resume-calibration-list button:text-is("Use these groups")');
        await until(async () => (await page.locator(".group-card").count()) === 1, "the stored group");
        assert.equal((await run.callsOf("applyResumeCalibration"))[0][0].calibration_id, "c-den");
      }
      await walkNewMeasurementTo(run, 10, mode === "resume" ? { 8: async () => page.click("#flow-next") } : {});
      assert.equal(await page.evaluate(() => flowState.resume.newMeasurementId), mode === "fork" ? "m-den-fork" : "m-den");
    });
  });
}

test("a stored measurement without its set-up is recovered: its rate read, an incomplete position trimmed on the user's word", async () => {
  const broken = { measurement_id: "m-attic", created_at: "2026-01-03T10:00:00Z", meta: { measurement_name: "Attic", sampling_rate: 0,
    device_info: { interface: "Studio Interface" } } };
  // Five recordings for two speakers: two whole positions and one left over.
  const setUp = { ...programSetUp, storedWavs: 5, stored: { measurements: [broken], calibrations: [] } };
  await withWizardPage({ clock: true, answers: fakeProgram(setUp) }, async (run) => {
    const { page } = run;
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    await pickStored(run, "resume");
    assert.match((await page.locator("#measurement-list .library-row").allTextContents())[0], /Incomplete/);
    await page.click("#flow-next");
    await pressDialogButton(page, "Corrupted Measurement", "OK");
    await until(async () => (await shownScreen(page)) === 3, "the full set-up");
    await walkNewMeasurementTo(run, 5);
    assert.equal((await run.callsOf("probeRecoveryMeasurementWavSampleRate")).length, 1, "the rate read on leaving the device screen");
    await page.click("#flow-next");
    await pressDialogButton(page, "We've hit a snag!", "Let me check again");
    assert.equal(await shownScreen(page), 5);
    assert.deepEqual(await run.callsOf("trimRecoveryIncompletePositionWavs"), []);
    await page.click("#flow-next");
    await pressDialogButton(page, "We've hit a snag!", "Yes, I'm sure");
    await pressDialogButton(page, "Speaker Safety Notice", "Continue");
    await until(async () => (await shownScreen(page)) === 6, "on to the microphone");
    assert.equal((await run.callsOf("trimRecoveryIncompletePositionWavs")).length, 1);
    assert.equal(await page.evaluate(() => flowState.resume.existingFileCount), 4);
  });
});
