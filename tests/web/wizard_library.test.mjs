// The account's stored measurements and calibrations on the page, walked by clicks against
// the stand-in program: the rows and the quota, deleting after asking (and a refused
// delete), and a new calibration made from a stored measurement.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgram, programSetUp, walkNewMeasurementTo, pressDialogButton, shownScreen, ROAD_STEPS } from "./wizard_fake_program.mjs";

const dialogTitle = (page) => page.evaluate(() => (document.getElementById("page-dialog").hidden ? null : document.getElementById("page-dialog-title").textContent));
const rowTexts = (page, list) => page.locator(`#${list} .library-row`).allTextContents();

/** The stand-in with these quota and refused deletes. */
function program({ quota = programSetUp.quota, refuseDeletes = [] } = {}) {
  const answers = fakeProgram({ ...programSetUp, quota });
  return { answers, refuseDeletes };
}

async function opened(options, body) {
  const { answers, refuseDeletes } = program(options);
  await withWizardPage({ clock: true, answers }, async (run) => {
    await until(async () => (await shownScreen(run.page)) === 2, "the welcome screen");
    if (refuseDeletes.length) await run.page.evaluate((ids) => { window.__program.refuseDeletes = ids; }, refuseDeletes);
    await body(run);
  });
}

test("a new calibration from a stored measurement: picked on the list, grouped, named, processed", async () => {
  await opened({}, async (run) => {
    const { page } = run;
    await page.click("#welcome-create");
    await until(async () => (await rowTexts(page, "measurement-list")).length === 1, "the stored row");
    const [row] = await rowTexts(page, "measurement-list");
    assert.match(row, /^Den/);
    assert.match(row, /2 speakers/);
    assert.match(row, /48 kHz/);
    assert.match(row, /2026/);
    await until(async () => (await run.text("#measurement-quota")) === "Measurements stored: 1 of 5", "the quota");
    assert.equal(await run.visible("#flow-next"), false, "the row itself is the choice");
    await page.click("#measurement-list .library-row .library-name");
    await until(async () => (await shownScreen(page)) === 8, "the groups screen");
    const [selected] = await run.callsOf("selectMeasurement");
    assert.equal(selected[0].measurement_id, "m-den");
    assert.equal(selected[0].blank_groups, true);
    assert.equal(selected[0].meta.measurement_name, "Den");
    assert.equal(await run.text("#flow-next"), "Calibrate");
    await walkNewMeasurementTo(run, 15, { 8: ROAD_STEPS[8] });
    await page.fill("#calibration-name", "  Den, evening  ");
    await page.click("#flow-next");
    await until(async () => (await shownScreen(page)) === 12, "the processing screen");
    assert.deepEqual(await run.callsOf("setCalibrationName"), [["Den, evening"]]);
    assert.deepEqual(await run.callsOf("createCalibration"), [["m-den"]]);
    // The service refuses to cancel the job: the screen says so and follows the job on.
    await run.page.evaluate(() => { window.__program.refuseCancel = true; });
    await until(async () => (await run.text("#flow-back")) === "Cancel", "the job running");
    await page.click("#flow-back");
    await until(async () => await run.visible("#processing-cancel-failed"), "the refusal");
    assert.equal(await run.text("#processing-cancel-failed-text"), "Failed to cancel job on server (HTTP 404)");
    assert.deepEqual(await run.callsOf("cancelCalibrationJob"), [["job-m-den"]]);
    assert.equal(await run.visible("#processing-cancelled"), false);
    assert.equal(await shownScreen(page), 12);
  });
});

test("deleting a stored measurement asks first; a refused delete says why and keeps the row", async () => {
  const full = { measurements: { used: 5, limit: 5 }, calibrations: { used: 0, limit: 5 } };
  for (const refused of [false, true]) {
    await opened({ quota: full, refuseDeletes: refused ? ["m-den"] : [] }, async (run) => {
      const { page } = run;
      await page.click("#welcome-measure");
      await pressDialogButton(page, "Measurement Storage Full", "OK");
      await until(async () => (await rowTexts(page, "measurement-list")).length === 1, "the stored row");
      assert.equal(await run.text("#measurement-quota"), "Measurements stored: 5 of 5");
      await page.click("#measurement-list .library-delete");
      await pressDialogButton(page, "Delete this measurement?", "Cancel");
      assert.deepEqual(await run.callsOf("deleteMeasurement"), []);
      await page.click("#measurement-list .library-delete");
      await pressDialogButton(page, "Delete this measurement?", "Delete");
      await until(async () => (await run.callsOf("deleteMeasurement")).length === 1, "the delete");
      assert.deepEqual(await run.callsOf("deleteMeasurement"), [["m-den"]]);
      if (refused) {
        await until(async () => (await dialogTitle(page)) === "Could not delete the measurement", "the refusal");
        assert.equal(await run.text("#page-dialog-body"), "Delete failed (HTTP 409)");
        await pressDialogButton(page, "Could not delete the measurement", "OK");
        assert.equal((await rowTexts(page, "measurement-list")).length, 1);
        assert.match((await rowTexts(page, "measurement-list"))[0], /Delete$/, "the row can be deleted again");
      } else {
        await until(async () => await run.visible("#measurement-list-empty"), "the empty list");
        assert.equal((await rowTexts(page, "measurement-list")).length, 0);
        // The list and the quota are asked again after a delete.
        assert.equal((await run.callsOf("fetchMeasurements")).length, 1);
      }
    });
  }
});

test("a full calibration storage leads to the calibration list, where one is deleted", async () => {
  const full = { measurements: { used: 1, limit: 5 }, calibrations: { used: 3, limit: 3, in_progress: 1 } };
  await opened({ quota: full }, async (run) => {
    const { page } = run;
    await page.click("#welcome-create");
    await pressDialogButton(page, "Calibration Storage Full", "OK");
    await until(async () => (await rowTexts(page, "calibration-list")).length === 1, "the stored calibration");
    assert.match((await rowTexts(page, "calibration-list"))[0], /^Den calibration.*From Den/);
    assert.equal(await run.text("#calibration-quota"), "Calibrations stored: 3 of 3 (1 in progress)");
    await page.click("#calibration-list .library-delete");
    await pressDialogButton(page, "Delete this calibration?", "Delete");
    await until(async () => await run.visible("#calibration-list-empty"), "the empty list");
    assert.deepEqual(await run.callsOf("deleteCalibration"), [["c-den"]]);
    // Back from the calibrations goes home.
    await page.click("#flow-back");
    await until(async () => (await shownScreen(page)) === 2, "home");
  });
});

test("an unfinished upload is marked in the list and leads to finishing it, not to a calibration or resume", async () => {
  const meta = programSetUp.stored.measurements[0].meta;
  const stored = { measurements: [
    { measurement_id: "m-left", created_at: "2026-01-03T10:00:00Z", meta: { ...meta, measurement_name: "Killed den" } },
    { measurement_id: "m-away", created_at: "2026-01-03T11:00:00Z", upload_status: " Uploading ", meta: { ...meta, measurement_name: "Attic" } },
    ...programSetUp.stored.measurements,
  ], calibrations: [] };
  const roads = [
    { name: "a new calibration", button: "#welcome-create" },
    { name: "a resume", button: "#welcome-resume", then: '#page-16 [data-action="resume"]' },
  ];
  for (const road of roads) {
    await withWizardPage({ clock: true, answers: fakeProgram({ ...programSetUp, stored }) }, async (run) => {
      const { page } = run;
      await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
      await run.send("onInterruptedUploadFound", { measurementId: "m-left", fileCount: 2, uploadedCount: 1, staleCount: 0, totalBytes: 4e5,
        createdAtIso: "2026-01-03T10:00:00Z", localFolder: "/home/u/.cache/m-left" });
      await page.click(road.button);
      if (road.then) {
        await until(async () => (await shownScreen(page)) === 16, `${road.name}: its choice`);
        await page.click(road.then);
        await run.advance(200);
      }
      await until(async () => (await shownScreen(page)) === 14 && (await rowTexts(page, "measurement-list")).length === 3, `${road.name}: the rows`);
      const rows = await rowTexts(page, "measurement-list");
      assert.match(rows[0], /^Killed den.*Upload not finished/, road.name);
      assert.doesNotMatch(rows[0], /speakers|kHz/, road.name);
      assert.match(rows[1], /^Attic.*Upload not finished/, road.name);
      assert.match(rows[2], /^Den.*2 speakers.*48 kHz/, road.name);

      // Another computer's unfinished upload: what to do, and nothing started.
      await page.click("#measurement-list .library-row:nth-child(2) .library-name");
      await until(async () => (await dialogTitle(page)) === "Upload not finished", `${road.name}: the notice`);
      assert.match(await run.text("#page-dialog-body"), /^Attic.*cut short.*Finish saving it in Ondrel on the computer that recorded it, or delete it here\./, road.name);
      await pressDialogButton(page, "Upload not finished", "OK");
      assert.deepEqual(await run.callsOf("selectMeasurement"), [], road.name);
      assert.equal(await run.page.evaluate(() => flowState.pickedMeasurement), null, `${road.name}: nothing to resume`);

      // This computer's: the offer to finish it, as on the welcome screen.
      await page.click("#measurement-list .library-row:nth-child(1) .library-name");
      await pressDialogButton(page, "Finish saving your last measurement", "Finish upload");
      await until(async () => (await run.callsOf("resumeInterruptedUpload")).length === 1, `${road.name}: the upload finished`);
      assert.equal(await shownScreen(page), 12, road.name);
      assert.deepEqual([await run.callsOf("selectMeasurement"), await run.callsOf("createCalibration"), await run.callsOf("startResumeOrFork")],
        [[], [], []], road.name);
    });
  }
});

test("rows that share a name are told apart in the delete question; rows say what they lack", async () => {
  const meta = programSetUp.stored.measurements[0].meta;
  const stored = { measurements: [
    { measurement_id: "m-a", created_at: "2026-01-03T10:00:00Z", meta: { ...meta, measurement_name: "Simulated room" } },
    { measurement_id: "m-b", created_at: "2026-02-07T10:00:00Z", meta: { measurement_name: "Simulated room" } },
    { measurement_id: "m-c", created_at: "2026-02-08T10:00:00Z", meta: { ...meta, measurement_name: "Porch", device_info: {} } },
  ], calibrations: [] };
  await withWizardPage({ clock: true, answers: fakeProgram({ ...programSetUp, stored }) }, async (run) => {
    const { page } = run;
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    await page.click("#welcome-create");
    await until(async () => (await shownScreen(page)) === 14 && (await rowTexts(page, "measurement-list")).length === 3, "the rows");
    const rows = await rowTexts(page, "measurement-list");
    assert.match(rows[1], /Incomplete: the set-up was not saved/);
    assert.doesNotMatch(rows[1], /speakers?|Interface not recorded/);
    // Details complete but for the interface: the row says a resume or fork has nothing to open.
    assert.match(rows[2], /2 speakers.*48 kHz.*Interface not recorded: it cannot be resumed or forked/);
    assert.doesNotMatch(rows[0], /Interface not recorded/);
    const questions = [];
    for (const at of [1, 2]) {
      await page.click(`#measurement-list .library-row:nth-child(${at}) .library-delete`);
      await until(async () => (await dialogTitle(page)) === "Delete this measurement?", "the question");
      questions.push(await page.locator("#page-dialog-body p").first().textContent());
      await pressDialogButton(page, "Delete this measurement?", "Cancel");
    }
    assert.match(questions[0], /^Simulated room \(.*2026.*\)$/);
    assert.notEqual(questions[0], questions[1]);
  });
});
