// Resume, modify and fork of a stored measurement, walked by clicks from the welcome screen
// against the stand-in program: the action, the row picked on the list, the device check,
// and on to the measurement screen.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgram, fakeProgramAnswers, programSetUp, walkNewMeasurementTo, shownScreen, pressDialogButton, pickStored } from "./wizard_fake_program.mjs";

/** The position list of screen 10 as a person reads it, one text per row. */
const positionRows = (page) => page.locator("#meas-positions > *").evaluateAll((rows) =>
  rows.map((row) => [...row.querySelectorAll("span")].map((s) => s.textContent.trim()).filter(Boolean).join(" ")));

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
      // The stored position is listed as imported; a new one numbers after it.
      await until(async () => (await positionRows(page)).length > 0, "the imported position listed");
      assert.deepEqual(await positionRows(page), ["1 PRI IMPORTED Ch 1,2"]);
      assert.equal(await run.text("#step-text"), "Step 11 of 13 — Measurement");
      await walkNewMeasurementTo(run, 11);
      assert.equal(await page.inputValue("#upload-measurement-name"), "Den", "the stored measurement's name carried over");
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
    // The speakers are set up again: switching one off and on asks nothing and clears nothing.
    for (let i = 0; i < 2; ++i) {
      await page.click('#speaker-rows tr[data-index="1"] input[type="checkbox"]');
      await until(async () => (await run.callsOf("toggleSpeaker")).length === i + 1, "the switch");
    }
    assert.equal(await page.evaluate(() => document.getElementById("page-dialog").hidden), true, "no question");
    assert.deepEqual([await run.callsOf("clearAllMeasurements"), await run.callsOf("removeSpeakerFromMeasurements")], [[], []]);
    await page.click("#flow-next");
    // The choice that deletes recordings is not the one the dialogue leads to.
    await until(async () => (await page.textContent("#page-dialog-title")) === "We've hit a snag!", "the question");
    assert.deepEqual(await page.$$eval("#page-dialog-buttons button", (all) => all.map((b) => [b.textContent, b.className])),
      [["Let me check again", "primary"], ["Yes, I'm sure", "danger"]]);
    await pressDialogButton(page, "We've hit a snag!", "Let me check again");
    assert.equal(await shownScreen(page), 5);
    assert.deepEqual(await run.callsOf("trimRecoveryIncompletePositionWavs"), []);
    await page.click("#flow-next");
    await pressDialogButton(page, "We've hit a snag!", "Yes, I'm sure");
    await pressDialogButton(page, "Speaker Safety Notice", "Continue");
    await until(async () => (await shownScreen(page)) === 6, "on to the microphone");
    assert.equal((await run.callsOf("trimRecoveryIncompletePositionWavs")).length, 1);
    // The four recordings left make two whole positions, listed as imported.
    await walkNewMeasurementTo(run, 10);
    await until(async () => (await positionRows(page)).length > 0, "the imported positions listed");
    assert.deepEqual(await positionRows(page), ["1 PRI IMPORTED Ch 1,2", "2 PRI IMPORTED Ch 1,2"]);
  });
});

/** The nearfield checklist as a person reads it: each row's name, status and whether it
    draws its capture's level envelope (and with how many bars). */
const nearfieldRows = (page) => page.locator("#nf-list .nf-row").evaluateAll((rows) => rows.map((row) => {
  const drawing = row.querySelector("svg.nf-envelope");
  const bars = drawing ? (drawing.querySelector("path").getAttribute("d").match(/M/g) || []).length : 0;
  return [row.querySelector(".nf-name").textContent, row.querySelector(".nf-chip-status").textContent,
    drawing ? drawing.getAttribute("aria-label") + " (" + bars + " bars)" : null];
}));

// The envelopes of a resumed measurement's captures come back from the service while the
// user walks on, before or after the nearfield screen opens; the program sends each
// accepted item, also one whose capture the page holds already.
for (const [name, before] of [["before the nearfield screen", true], ["while it is shown", false]]) {
  test(`a resumed speaker's nearfield row draws the envelope fetched back from the service ${name}`, async () => {
    const setUp = { ...programSetUp, resumeGeoChannels: [0] };
    const envelopes = [
      { name: "geo/000000.wav", env: [0, 120, 800, 400, 60] },
      { name: "geo/000001.wav", env: [0, 30, 90] },  // the Sub's sweep in the Left row: not the Sub's own capture
      { name: "", env: [1, 2] },                      // no name, no entry
      { name: "geo/001001.wav", env: "not peaks" },    // no peaks, no drawing
    ];
    await withWizardPage({ clock: true, answers: fakeProgram(setUp) }, async (run) => {
      const { page } = run;
      await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
      await pickStored(run, "resume");
      await page.click("#flow-next");
      await until(async () => ![14, 4].includes(await shownScreen(page)), "past the checks");
      if (before) await run.send("onResumeEnvelopes", envelopes);
      await walkNewMeasurementTo(run, 18);
      if (await page.isVisible("#nf-gain-notice")) await page.click("#nf-gain-notice-ok");
      if (!before) {
        assert.deepEqual(await nearfieldRows(page), [["Left", "Done", null], ["Sub", "Pending", null]], "nothing fetched yet");
        await run.send("onResumeEnvelopes", envelopes);
      }
      assert.deepEqual(await nearfieldRows(page), [["Left", "Done", "Level envelope of Left's capture (5 bars)"], ["Sub", "Pending", null]]);
      assert.equal(await page.locator("#nf-list .nf-row").first().locator("svg.nf-envelope").isVisible(), true);

      // The Sub measured here draws its own capture's envelope.
      await page.locator("#nf-list .nf-row").nth(1).locator(".nf-name").click();
      assert.equal(await run.text("#nf-card-title"), "Ch 2 \u2014 Sub");
      await page.click("#nf-measure");
      await until(async () => (await run.callsOf("recordGeoPosition")).length === 1 || (await run.advance(500), false), "the Sub's capture");
      await until(async () => (await nearfieldRows(page))[1][1] === "Done", "the Sub done");
      assert.deepEqual((await nearfieldRows(page))[1], ["Sub", "Done", "Level envelope of Sub's capture (2 bars)"]);

      // Discarding Left's imported capture takes its envelope with it, also from a later rebuild.
      await page.locator("#nf-list .nf-row").first().locator(".nf-chip").click();
      await pressDialogButton(page, "Discard this measurement?", "Discard");
      await until(async () => (await nearfieldRows(page))[0][1] === "Pending", "Left back to pending");
      assert.deepEqual((await run.callsOf("deleteGeoCapture"))[0], [0]);
      assert.deepEqual((await nearfieldRows(page))[0], ["Left", "Pending", null]);
      await page.locator("#nf-list .nf-row").first().locator(".nf-name").click();
      await page.click("#nf-measure");
      await until(async () => (await run.callsOf("recordGeoPosition")).length === 2 || (await run.advance(500), false), "Left measured again");
      await until(async () => (await nearfieldRows(page))[0][1] === "Done", "Left done again");
      assert.deepEqual((await nearfieldRows(page))[0], ["Left", "Done", "Level envelope of Left's capture (2 bars)"], "the new capture's own");
    });
  });
}
