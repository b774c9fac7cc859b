// The service going away while a screen that needs it is shown: the lists and the
// processing screen say so in words, offer Retry beside Back (or Cancel), and come back
// once the service answers again. The stand-in program's `program.offline` is the outage:
// the reachability check fails, lists load empty and the job's status cannot be asked.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgram, programSetUp, walkNewMeasurementTo, pressDialogButton, shownScreen, skipNearfield, ROAD_STEPS } from "./wizard_fake_program.mjs";

const rowTexts = (page, list) => page.locator(`#${list} .library-row`).allTextContents();

/** The stand-in with an outage switch: while offline it answers as a program does when no request reaches the service. */
function program(setUp) {
  const answers = fakeProgram(setUp);
  const fn = (body) => `((...args) => { const program = window.__program; ${body} })`;
  answers.probeBackend = fn(`return { verdict: program && program.offline ? "server_down" : "reachable" };`);
  answers.resyncJobStatus = fn(`
    if (program.offline) return { ok: false, retry: true, reason: "offline" };
    Promise.resolve().then(() => window.nativeBridge.onJobUpdate({ status: "processing", progress: 0.5 }));
    return { ok: true };`);
  return answers;
}

const setOffline = (page, offline) => page.evaluate((down) => {
  const p = window.__program;
  if (down && !p.offline) [p.kept, p.stored] = [p.stored, { measurements: [], calibrations: [] }];
  if (!down && p.offline) p.stored = p.kept;
  p.offline = down;
}, offline);

const LISTS_LOST = {
  measurement: "The service cannot be reached right now, so your stored measurements cannot be listed. Check your internet connection, then press Retry, or press Back.",
  calibration: "The service cannot be reached right now, so your calibrations cannot be listed. Check your internet connection, then press Retry, or press Back.",
};
const UPLOAD_LOST = "The service cannot be reached right now, so the upload is waiting. Your recordings are kept on this computer " +
  "and the upload is tried again by itself; press Retry to check now, or Cancel.";
const JOB_LOST = "The service cannot be reached right now, so the calibration's progress is not known. Your measurement is kept on the service " +
  "and the wizard keeps trying; press Retry to try now, or Cancel.";

const DOWNLOAD_LOST = "The service cannot be reached right now, so your finished calibration could not be downloaded. It is kept on " +
  "the service: check your connection, then press Retry to download it, or Back.";

/** From the welcome screen to a new calibration of the stored measurement, its job running. */
async function storedCalibrationRunning(run) {
  const { page } = run;
  await page.click("#welcome-create");
  await until(async () => (await rowTexts(page, "measurement-list")).length === 1, "the stored row");
  await page.click("#measurement-list .library-row .library-name");
  await walkNewMeasurementTo(run, 15, { 8: ROAD_STEPS[8] });
  await page.fill("#calibration-name", "Den, evening");
  await page.click("#flow-next");
  await until(async () => (await shownScreen(page)) === 12, "the processing screen");
  await run.send("onJobUpdate", { status: "processing", progress: 0.25 });
}

/** Each screen that needs the service: how a person reaches it, the notice's prefix, its
    text, the Back button's label, and what shows once the service answers again. */
const SCREENS = [
  {
    screen: 14, prefix: "measurement", text: LISTS_LOST.measurement, back: "Back",
    reach: async (run) => {
      await setOffline(run.page, true);
      await run.page.click("#welcome-create");
    },
    recovered: async (run) => assert.match((await rowTexts(run.page, "measurement-list")).join("|"), /^Den/),
  },
  {
    screen: 17, prefix: "calibration", text: LISTS_LOST.calibration, back: "Back",
    setUp: { quota: { measurements: { used: 1, limit: 5 }, calibrations: { used: 3, limit: 3 } } },
    reach: async (run) => {
      await run.page.click("#welcome-create");
      await pressDialogButton(run.page, "Calibration Storage Full", "OK");
      await until(async () => (await shownScreen(run.page)) === 17, "the calibrations");
      await setOffline(run.page, true);
      await run.page.click("#flow-back");
      await until(async () => (await shownScreen(run.page)) === 2, "home");
      await run.page.click("#welcome-create");
      await pressDialogButton(run.page, "Calibration Storage Full", "OK");
    },
    recovered: async (run) => assert.match((await rowTexts(run.page, "calibration-list")).join("|"), /^Den calibration/),
  },
  {
    // A measurement saved without a calibration: its upload makes no progress.
    screen: 12, prefix: "processing", text: UPLOAD_LOST, back: "Cancel",
    reach: async (run) => {
      const { page } = run;
      await walkNewMeasurementTo(run, 11, { 18: skipNearfield });
      await page.fill("#upload-measurement-name", "Den");
      await run.advance(600);
      await setOffline(page, true);
      await page.click("#flow-next");
      await until(async () => (await shownScreen(page)) === 12, "the processing screen");
      assert.equal(await run.visible("#processing-service-lost"), false, "not before the upload has been quiet a while");
      await run.advance(10000);
    },
    recovered: async (run) => {
      await run.send("onUploadProgress", 40);
      assert.equal(await run.text("#processing-upload-text"), "Uploading\u2026 40%");
    },
  },
  {
    screen: 12, prefix: "processing", text: JOB_LOST, back: "Cancel",
    reach: async (run) => {
      const { page } = run;
      await storedCalibrationRunning(run);
      await setOffline(page, true);
      // The job's socket cannot reach the service; its status is asked again after 3 s.
      await run.send("connectJobWebSocket", { wsUrl: "ws://127.0.0.1:9/jobs/j1", jobId: "j1", token: "tok" });
      await until(async () => (await run.callsOf("webDebugLog")).some(([line]) => /re-synchronising in 3000 ms/.test(line)), "the resync scheduled");
      await run.advance(3000);
    },
    recovered: async (run) => assert.equal(await run.text("#processing-calibrate-text"), "Cooking\u2026 50%"),
  },
  {
    // The job finished, and its calibration's download failed with the service gone: the
    // failure keeps its words, and the one Retry shown downloads the kept calibration
    // again (the error's own would queue a new job).
    screen: 12, prefix: "processing", text: DOWNLOAD_LOST, back: "Back",
    reach: async (run) => {
      await storedCalibrationRunning(run);
      await setOffline(run.page, true);
      await run.send("onJobUpdate", { status: "completed", job_id: "j1" });
      await until(async () => (await run.callsOf("jobCompleted")).length === 1, "the download");
      await run.send("onJobUpdate", { status: "error", error: "Failed to download calibration file" });
    },
    shown: async (run) => {
      assert.equal(await run.text("#processing-title"), "Calibration Failed");
      assert.equal(await run.text("#processing-error-text"), "Failed to download calibration file");
      assert.equal(await run.text("#processing-calibrate-text"), "Calibration complete", "the job is done, only its download failed");
      assert.equal(await run.text("#processing-download-text"), "Download failed");
      assert.equal(await run.visible("#processing-retry"), false, "one Retry, the download's");
    },
    recovered: async (run) => {
      await until(async () => (await run.callsOf("jobCompleted")).length === 2, "the download again");
      assert.deepEqual(await run.callsOf("jobCompleted"), [["j1"], ["j1"]]);
      assert.equal(await run.callsOf("retryCalibration").then((c) => c.length), 0, "no new job");
      assert.equal(await run.text("#processing-title"), "Processing Calibration");
      assert.equal(await run.visible("#processing-error"), false);
      assert.equal(await run.text("#flow-back"), "Cancel");
      await run.send("onJobUpdate", { status: "complete", calibrationPath: "/home/u/Documents/RezovErizo/Calibrations/calibration_j1.tessaly-recipe" });
      assert.equal(await run.text("#processing-title"), "Calibration Complete");
    },
  },
];

test("a service lost on a screen that needs it is said there, with Retry, until it answers again", async () => {
  for (const { screen, prefix, text, back, setUp, reach, shown, recovered } of SCREENS) {
    const answers = program({ ...programSetUp, ...(setUp || {}) });
    await withWizardPage({ clock: true, answers }, async (run) => {
      await until(async () => (await shownScreen(run.page)) === 2, "the welcome screen");
      await reach(run);
      await until(async () => await run.visible(`#${prefix}-service-lost`), `screen ${screen}: the notice`);
      assert.equal(await shownScreen(run.page), screen);
      assert.equal(await run.text(`#${prefix}-service-lost-text`), text, `screen ${screen}`);
      assert.equal(await run.visible(`#${prefix}-service-retry`), true, `screen ${screen}: Retry`);
      assert.equal(await run.text("#flow-back"), back, `screen ${screen}: the way back`);
      if (shown) await shown(run);
      const body = await run.page.evaluate(() => document.body.innerText);
      assert.doesNotMatch(body, /HTTP \d|No (measurements|calibrations) are stored/, `screen ${screen}: no code, no empty list`);
      // Retry while still offline: tried, and said again.
      await run.page.click(`#${prefix}-service-retry`);
      await until(async () => (await run.text(`#${prefix}-service-lost-text`)) === text && !(await run.page.isDisabled(`#${prefix}-service-retry`)),
        `screen ${screen}: still lost after Retry`);
      await setOffline(run.page, false);
      await run.page.click(`#${prefix}-service-retry`);
      await until(async () => !(await run.visible(`#${prefix}-service-lost`)), `screen ${screen}: the notice gone`);
      await recovered(run);
      assert.equal(await shownScreen(run.page), screen);
    });
  }
});
