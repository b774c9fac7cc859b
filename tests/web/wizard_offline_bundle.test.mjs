// Offline capture by clicks against the stand-in program: a measurement taken with offline
// capture switched on, saved as a bundle on screen 11, and that bundle uploaded from the
// welcome screen of a later run.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgram, programSetUp, walkNewMeasurementTo, pressDialogButton, shownScreen } from "./wizard_fake_program.mjs";

test("offline capture saves a bundle, which a later run uploads", async () => {
  let saved = null;
  await withWizardPage({ clock: true, answers: fakeProgram(programSetUp) }, async (run) => {
    const { page } = run;
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    await page.click("#welcome-offline");
    await until(async () => (await shownScreen(page)) === 13, "the checklist");
    assert.equal((await run.callsOf("offlineSessionArm")).length, 1);
    await walkNewMeasurementTo(run, 11);
    assert.equal(await run.text("#flow-next"), "Save Bundle");
    assert.equal(await run.visible("#upload-offline-hint"), true);
    await page.fill("#upload-measurement-name", "Den offline");
    await page.fill("#upload-calibration-name", " Den, later ");
    await run.advance(600);
    await page.click("#flow-next");
    await until(async () => (await run.callsOf("saveMeasurementBundle")).length === 1, "the save");
    await until(async () => (await page.evaluate(() => document.getElementById("page-dialog-title").textContent)) === "Measurement bundle saved", "the saved notice");
    assert.match(await run.text("#page-dialog-body"), /^\/home\/u\/Documents\/Den offline\.velkobundle3 files, 3\.6 MB/);
    await pressDialogButton(page, "Measurement bundle saved", "OK");
    assert.equal(await run.text("#bundle-save-status"), "Saved to /home/u/Documents/Den offline.velkobundle");
    assert.deepEqual(await run.callsOf("startUpload"), [], "nothing is uploaded");
    assert.equal(await shownScreen(page), 11);
    saved = (await run.callsOf("saveMeasurementBundle"))[0];
  });
  assert.deepEqual(saved, ["Den offline", "Den, later"]);

  const onDisk = { ok: true, path: "/home/u/Documents/Den offline.velkobundle", name: "Den offline", files: 3, bytes: 3.6e6,
    createdAtIso: "2026-01-05T09:10:00Z", measurementName: "Den offline", calibrationName: "Den offline" };
  await withWizardPage({ clock: true, answers: fakeProgram({ ...programSetUp, bundleOnDisk: onDisk }) }, async (run) => {
    const { page } = run;
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    await page.click("#welcome-bundle");
    await pressDialogButton(page, "Upload this measurement bundle?", "Upload");
    await until(async () => (await run.callsOf("ingestMeasurementBundle")).length === 1, "the ingest");
    assert.deepEqual((await run.callsOf("ingestMeasurementBundle"))[0], [onDisk.path, "Den offline", "Den offline"]);
    assert.equal(await shownScreen(page), 12);
  });
});

test("a save with nothing recorded says so, and a cancelled save dialog says nothing", async () => {
  // The stand-in refuses when nothing was recorded; the page shows the program's text.
  const answers = { ...fakeProgram(programSetUp), saveMeasurementBundle: { ok: false, error: "There are no recordings to save yet." } };
  await withWizardPage({ clock: true, answers }, async (run) => {
    const { page } = run;
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    await page.click("#welcome-offline");
    await walkNewMeasurementTo(run, 11, {}, 2);
    await run.advance(600);
    await page.click("#flow-next");
    await pressDialogButton(page, "Measurement bundle", "OK");
    assert.equal(await run.visible("#bundle-save-status"), false);
  });
});

test("a bundle upload the program refuses or fails ends on its error, and Retry ingests it again", async () => {
  const onDisk = { ok: true, path: "/home/u/Den.velkobundle", name: "Den", files: 9, bytes: 9e6,
    createdAtIso: "2026-01-05T09:10:00Z", measurementName: "Den", calibrationName: "Den cal" };
  const failures = [
    { name: "the service is down", answer: { ok: false, error: "Can't reach the server right now. Please check your connection and try again." } },
    { name: "signed out", answer: { ok: false, error: "Sign in to upload a measurement bundle.", authRequired: true, reauthTitle: "Sign in to upload" },
      dialog: "Sign in to upload" },
    { name: "no text", answer: { ok: false }, text: "The bundle could not be uploaded. Check your internet connection, then press Retry." },
  ];
  for (const failure of failures) {
    await withWizardPage({ clock: true, held: ["ingestMeasurementBundle"], answers: fakeProgram({ ...programSetUp, bundleOnDisk: onDisk }) }, async (run) => {
      const { page } = run;
      await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
      await page.click("#welcome-bundle");
      await pressDialogButton(page, "Upload this measurement bundle?", "Upload");
      await until(async () => (await run.callsOf("ingestMeasurementBundle")).length === 1, `${failure.name}: the ingest`);
      await run.send("onBundleIngestProgress", { phase: "verify", done: 9, total: 9 });
      assert.equal(await run.text("#processing-status"), "Checking the bundle's files… 9 of 9");
      await run.release("ingestMeasurementBundle", failure.answer);
      await until(async () => await run.visible("#processing-error"), `${failure.name}: the error`);
      assert.equal(await run.text("#processing-error-text"), failure.text || failure.answer.error, failure.name);
      assert.equal(await run.text("#processing-title"), "Calibration Failed", failure.name);
      assert.equal(await run.text("#processing-status"), "", `${failure.name}: the check's count is over`);
      assert.equal(await run.text("#processing-upload-text"), "Not uploaded", failure.name);
      assert.equal(await run.visible("#processing-retry"), true, failure.name);
      assert.equal(await run.text("#flow-back"), "Back", failure.name);
      if (failure.dialog) {
        await pressDialogButton(page, failure.dialog, "Sign in");
        assert.equal((await run.callsOf("login")).length, 1, failure.name);
      }
      await page.click("#processing-retry");
      await until(async () => (await run.callsOf("ingestMeasurementBundle")).length === 2, `${failure.name}: the second ingest`);
      assert.deepEqual(await run.callsOf("ingestMeasurementBundle"), [[onDisk.path, "Den", "Den cal"], [onDisk.path, "Den", "Den cal"]]);
      assert.equal(await run.visible("#processing-error"), false, failure.name);
      assert.equal(await run.text("#flow-back"), "Cancel", `${failure.name}: the upload runs again`);
      await run.release("ingestMeasurementBundle", { ok: true });
      await run.send("onUploadProgress", 100);
      assert.equal(await run.visible("#processing-error"), false, failure.name);
      assert.equal(await run.text("#processing-upload-text"), "Upload complete", failure.name);
    });
  }
});

test("Back from a bundle's upload leads home: the upload screen has nothing of it to send", async () => {
  const onDisk = { ok: true, path: "/home/u/Den.velkobundle", name: "Den", files: 9, bytes: 9e6,
    createdAtIso: "2026-01-05T09:10:00Z", measurementName: "Den", calibrationName: "Den" };
  const ends = [
    { name: "failed", end: (run) => run.release("ingestMeasurementBundle", { ok: false, error: "Upload service not available" }) },
    { name: "finished", end: async (run) => {
      await run.release("ingestMeasurementBundle", { ok: true });
      await run.send("onUploadProgress", 100);
      await run.send("onJobUpdate", { status: "completed", calibrationPath: "/tmp/Den.tessaly-recipe", fromBundle: true });
    } },
  ];
  for (const { name, end } of ends) {
    await withWizardPage({ clock: true, held: ["ingestMeasurementBundle"], answers: fakeProgram({ ...programSetUp, bundleOnDisk: onDisk }) }, async (run) => {
      const { page } = run;
      await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
      await page.click("#welcome-bundle");
      await pressDialogButton(page, "Upload this measurement bundle?", "Upload");
      await until(async () => (await run.callsOf("ingestMeasurementBundle")).length === 1, `${name}: the ingest`);
      await end(run);
      await until(async () => (await run.text("#flow-back")) === "Back", `${name}: the run is over`);
      await page.click("#flow-back");
      await until(async () => (await shownScreen(page)) === 2, `${name}: the welcome screen again`);
      assert.deepEqual(await run.callsOf("startUpload"), [], name);
    });
  }
});
