// The processing screen: the queue's texts as pure functions, then the steps, cancel,
// retry and reprocess on the real page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgram, programSetUp, walkNewMeasurementTo, measureOnePosition, skipNearfield, shownScreen } from "./wizard_fake_program.mjs";

const { processingScreen } = loadWizardScript("processing_screen.js", ["processingScreen"]);

test("the queue's wait, position and their empty forms", () => {
  const waits = [[0, "< 1 min"], [59, "< 1 min"], [60, "~1 min"], [61, "~2 min"], [3540, "~59 min"], [3541, "~1 hr"],
    [3600, "~1 hr"], [3700, "~1 hr 2 min"], [7200, "~2 hr"], [7260, "~2 hr 1 min"]];
  for (const [seconds, text] of waits) assert.equal(processingScreen.formatWait(seconds), text, `${seconds} s`);
  assert.deepEqual([0, 59, undefined, null, "x", -3].map(processingScreen.queueWaitText), ["Starting soon", "< 1 min", "—", "—", "—", "—"]);
  assert.deepEqual([[3, 10], [3, 0], [3, undefined], [undefined, 10], [0, 4]].map(([p, t]) => processingScreen.queuePositionText(p, t)),
    ["3 / 10", "3", "3", "—", "0 / 4"]);
});

/* ----- On the page ----- */

const steps = (page) => page.$$eval("#processing-steps li", (items) => items.filter((i) => !i.hidden).map((i) => i.dataset.phase + ":" + i.dataset.status).join(" "));
const visible = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);

const stored = { ...programSetUp.stored.measurements[0], measurement_id: "m-7" };
// The job's creation and its cancel are answered by each test, as the service would.
const answers = { ...fakeProgram({ ...programSetUp, stored: { measurements: [stored], calibrations: [] } }), createCalibration: null, cancelCalibrationJob: null };

/** The page on screen 12 after start(opened) took a run there by clicks. */
async function processing(start, body) {
  await withWizardPage({ clock: true, answers }, async (opened) => {
    await until(async () => (await shownScreen(opened.page)) === 2, "the welcome screen");
    await start(opened);
    await until(async () => (await shownScreen(opened.page)) === 12, "the processing screen");
    await body(opened);
  });
}

/** A new measurement's upload screen, named and sent on; calibrate: enough positions for one. */
const uploadRoad = (calibrate) => async (opened) => {
  const { page } = opened;
  await walkNewMeasurementTo(opened, calibrate ? 10 : 11, { 18: skipNearfield });
  if (calibrate) {
    await page.selectOption("#meas-delay", "3");
    while (!(await opened.text("#meas-requirement")).includes("Minimum met")) await measureOnePosition(opened);
    await page.click("#flow-next");
    await until(async () => (await shownScreen(page)) === 11, "the upload screen");
  }
  await page.fill("#upload-measurement-name", " Den ");
  await page.fill("#upload-calibration-name", "Den cal");
  // The press that opened the screen is ignored for a moment.
  await opened.advance(600);
  await page.click("#flow-next");
};
const fromUpload = uploadRoad(true);
// A calibration made from the stored measurement: its row, a group, the name.
const fromStored = async (opened) => {
  const { page } = opened;
  await page.click("#welcome-create");
  await until(async () => (await page.locator("#measurement-list .library-row").count()) === 1, "the stored row");
  await page.click("#measurement-list .library-row .library-name");
  await walkNewMeasurementTo(opened, 15, {}, 14);
  await page.fill("#calibration-name", "Den cal");
  await page.click("#flow-next");
};

test("a run walks upload, queue and calibration to completion; progress elsewhere changes nothing", async () => {
  await processing(fromUpload, async (opened) => {
    const { page } = opened;
    assert.equal(await steps(page), "upload:active queue:pending calibrate:pending complete:pending");
    assert.equal(await opened.text("#flow-back"), "Cancel");
    await opened.send("onUploadProgress", 42.4);
    assert.equal(await opened.text("#processing-upload-text"), "Uploading… 42%");
    await opened.send("onUploadProgress", 130);
    assert.equal(await opened.text("#processing-upload-text"), "Upload complete");
    assert.equal(await steps(page), "upload:done queue:active calibrate:pending complete:pending");
    assert.equal(await opened.text("#processing-subtitle"), "Waiting for a calibration slot…");
    await opened.send("onJobUpdate", { status: "queued", position: 2, totalInQueue: 5, estimatedWaitSeconds: 3700 });
    assert.deepEqual([await opened.text("#processing-queue-position"), await opened.text("#processing-queue-wait")], ["2 / 5", "~1 hr 2 min"]);
    await opened.send("onJobUpdate", { status: "queued", position: 0, totalInQueue: 5, estimatedWaitSeconds: 0 });
    assert.equal(await opened.text("#processing-queue-wait"), "Starting soon");
    await opened.send("onJobUpdate", { status: "processing", progress: 0.5 });
    assert.equal(await opened.text("#processing-calibrate-text"), "Cooking… 50%");
    assert.equal(await opened.visible("#processing-queue-detail"), false, "a queue left behind shows no wait");
    await opened.send("onJobUpdate", { status: "calibration_download", progress: 0.25 });
    assert.equal(await opened.text("#processing-download-text"), "Downloading calibration… 25%");
    await opened.send("onJobUpdate", { status: "completed", calibrationPath: "/tmp/Den.tessaly-recipe" });
    assert.equal(await steps(page), "upload:done queue:done calibrate:done complete:done");
    assert.equal(await opened.text("#processing-title"), "Calibration Complete");
    assert.equal(await opened.visible("#processing-download"), false, "the finished download's line goes");
    assert.equal(await opened.text("#processing-calibrate-text"), "Calibration complete");
    assert.equal(await opened.text("#flow-back"), "Back");
    await page.click("#flow-back");
    await until(async () => (await shownScreen(page)) === 11, "back on the upload screen");
    await opened.send("onUploadProgress", 10);
    assert.equal(await page.evaluate(() => document.getElementById("processing-upload-text").textContent), "Upload complete");
  });
});

test("the save-only run shows the upload alone", async () => {
  await processing(uploadRoad(false), async (opened) => {
    assert.equal(await steps(opened.page), "upload:active");
    assert.equal(await opened.text("#processing-title"), "Saving measurement");
    assert.equal(await opened.text("#processing-upload-label"), "Uploading and saving");
    await opened.send("onUploadProgress", 100);
    assert.equal(await steps(opened.page), "upload:done");
    assert.equal(await opened.text("#processing-subtitle"), "Finalizing upload and saving metadata…");
    await opened.send("onJobUpdate", { status: "saved_without_calibration", measurementSaved: true });
    assert.equal(await opened.text("#processing-title"), "Measurement saved");
    // A measurement taken to its end and saved has nothing to resume from here.
    assert.equal(await opened.visible("#processing-resume"), false);
    assert.equal(await opened.visible("#processing-again"), true);
  });
});

test("cancel while queued for a stored measurement cancels its job; reprocess creates it again", async () => {
  await processing(fromStored, async (opened) => {
    const { page } = opened;
    assert.equal(await steps(page), "upload:done queue:active calibrate:pending complete:pending");
    assert.equal(await opened.text("#processing-upload-text"), "Previously uploaded");
    await opened.send("onCreateCalJobCreated", { job_id: "job-9" });
    await page.click("#flow-back");
    assert.deepEqual(await opened.callsOf("cancelCalibrationJob"), [["job-9"]]);
    assert.deepEqual(await opened.callsOf("cancelProcessing"), []);
    // Cancelled only once the service agreed.
    assert.equal(await opened.text("#processing-title"), "Cancelling…");
    assert.equal(await opened.visible("#processing-cancelled"), false);
    await opened.send("onJobCancelled", "job-9");
    assert.equal(await opened.text("#processing-title"), "Processing Cancelled");
    assert.equal(await steps(page), "upload:done queue:error calibrate:pending complete:pending");
    assert.equal(await page.evaluate(() => currentPage), 12, "the user stays to see it");
    const [created, overrides] = [(await opened.callsOf("createCalibration")).length, (await opened.callsOf("setDevOverrides")).length];
    await page.click("#processing-reprocess");
    assert.deepEqual((await opened.callsOf("createCalibration")).slice(created), [["m-7"]]);
    assert.equal((await opened.callsOf("setDevOverrides")).length - overrides, 1);
  });
});

// A cancel while the job calibrates or downloads leaves no progress standing beside "Processing
// Cancelled"; processing again starts the bars afresh.
test("a cancelled job's progress goes with it", async () => {
  for (const [name, update] of [
    ["calibrating", { status: "processing", progress: 0.25 }],
    ["downloading", { status: "calibration_download", progress: 0.25 }],
  ]) {
    await processing(fromStored, async (opened) => {
      const { page } = opened;
      await opened.send("onCreateCalJobCreated", { job_id: "job-9" });
      await opened.send("onJobUpdate", update);
      await page.click("#flow-back");
      await opened.send("onJobCancelled", "job-9");
      assert.equal(await opened.text("#processing-title"), "Processing Cancelled", name);
      assert.equal(await opened.text("#processing-calibrate-text"), "", name);
      assert.deepEqual([await opened.visible("#processing-calibrate-bar"), await opened.visible("#processing-download")], [false, false], name);
      await page.click("#processing-reprocess");
      assert.equal(await opened.visible("#processing-calibrate-bar"), true, `${name}: processing again`);
    });
  }
});

// The finished calibration's path on a narrow window: lines break after the path's separators,
// never inside a folder's or the file's name.
test("the calibration's path breaks only at its separators", async () => {
  const path = "/home/someone/.local/share/RezovErizo/Calibrations/Living room with the long sofa 2027-01-02/Living room with the long sofa.tessaly-recipe";
  await processing(fromUpload, async (opened) => {
    const { page } = opened;
    await opened.send("onUploadProgress", 100);
    await opened.send("onJobUpdate", { status: "completed", calibrationPath: path });
    assert.equal(await opened.text("#processing-status"), "Your calibration is ready: " + path);
    await page.setViewportSize({ width: 360, height: 800 });
    const split = await page.evaluate(() => {
      const span = document.querySelector("#processing-status .path");
      const broken = [];
      for (const node of span.childNodes) {
        if (node.nodeType !== Node.TEXT_NODE) continue;
        // A name with spaces may wrap at a space; no word of it may be cut.
        const text = node.textContent;
        for (const match of text.matchAll(/[^\s]+/g)) {
          const range = document.createRange();
          range.setStart(node, match.index);
          range.setEnd(node, match.index + match[0].length);
          const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
          if (lines.size > 1) broken.push(match[0]);
        }
      }
      return { broken, height: span.getBoundingClientRect().height, lineHeight: parseFloat(getComputedStyle(span).lineHeight) || 20 };
    });
    assert.ok(split.height > split.lineHeight * 1.5, "the path does wrap at this width");
    assert.deepEqual(split.broken, [], "no word of the path cut across lines");
  });
});

test("a cancel the service refuses says so, and the job's state stays", async () => {
  await processing(fromStored, async (opened) => {
    const { page } = opened;
    await opened.send("onCreateCalJobCreated", { job_id: "job-9" });
    const before = await opened.text("#processing-title");
    await page.click("#flow-back");
    await opened.send("onJobCancelFailed", { jobId: "job-9", error: "Failed to cancel job on server (HTTP 404)" });
    assert.equal(await opened.text("#processing-cancel-failed-text"), "Failed to cancel job on server (HTTP 404)");
    assert.equal(await opened.visible("#processing-cancel-failed"), true);
    assert.equal(await opened.visible("#processing-cancelled"), false);
    assert.equal(await opened.text("#processing-title"), before);
    assert.equal(await steps(page), "upload:done queue:active calibrate:pending complete:pending");
    assert.equal(await opened.text("#flow-back"), "Cancel", "it can be cancelled again");
    // An answer about another job changes nothing here.
    await page.click("#flow-back");
    await opened.send("onJobCancelled", "job-other");
    assert.equal(await opened.visible("#processing-cancelled"), false);
    await opened.send("onJobCancelled", "job-9");
    assert.equal(await opened.visible("#processing-cancelled"), true);
  });
});

test("a calibrate-phase error retries without uploading; an upload error uploads again", async () => {
  await processing(fromUpload, async (opened) => {
    const { page } = opened;
    await opened.send("onUploadProgress", 100);
    await opened.send("onJobUpdate", { status: "processing", progress: 0.1 });
    await opened.send("onJobUpdate", { status: "failed", error: "Solver <b>diverged</b>" });
    assert.equal(await opened.text("#processing-title"), "Calibration Failed");
    assert.equal(await opened.text("#processing-error-text"), "Solver <b>diverged</b>");
    assert.equal(await steps(page), "upload:done queue:done calibrate:error complete:pending");
    assert.equal(await opened.text("#flow-back"), "Back");
    const uploads = (await opened.callsOf("startUpload")).length;
    await page.click("#processing-retry");
    assert.equal((await opened.callsOf("retryCalibration")).length, 1);
    assert.deepEqual((await opened.callsOf("startUpload")).slice(uploads), []);
    assert.equal(await opened.text("#processing-subtitle"), "Resubmitting for calibration…");
    assert.equal(await steps(page), "upload:done queue:done calibrate:active complete:pending");
  });
  await processing(fromUpload, async (opened) => {
    await opened.send("onJobUpdate", { status: "error", error: "Upload refused" });
    const uploads = (await opened.callsOf("startUpload")).length;
    await opened.page.click("#processing-retry");
    assert.deepEqual((await opened.callsOf("startUpload")).slice(uploads), [["Den", "Den cal", false, null, ""]]);
    assert.deepEqual(await opened.callsOf("retryCalibration"), []);
  });
});

test("a job the service did not queue ends on the error with Retry and Back, saved only when the service said so", async () => {
  const saved = "Could not queue calibration job. Your measurement has been saved.";
  const unsaved = "Could not queue calibration job. The service did not confirm that your measurement was saved: " +
    "press Retry to send it again, or Back.";
  const rows = [
    { name: "a stored measurement's create without a job", start: fromStored, call: "createCalibration",
      update: { status: "queue_failed", measurementSaved: true }, text: saved },
    { name: "a submit whose answer did not confirm the save", start: fromUpload, call: "retryCalibration", uploaded: true,
      update: { status: "queue_failed", measurementSaved: false }, text: unsaved },
    { name: "a submit saved without a job", start: fromUpload, call: "retryCalibration", uploaded: true,
      update: { status: "queue_failed", measurementSaved: true }, text: saved },
    { name: "the service's own reason", start: fromUpload, call: "retryCalibration", uploaded: true,
      update: { status: "queue_failed", measurementSaved: true, error: "Queue <b>paused</b>" }, text: "Queue <b>paused</b>" },
  ];
  for (const row of rows) {
    await processing(row.start, async (opened) => {
      const { page } = opened;
      if (row.uploaded) await opened.send("onUploadProgress", 100);
      assert.equal(await opened.text("#flow-back"), "Cancel", row.name);
      await opened.send("onJobUpdate", row.update);
      assert.equal(await opened.text("#processing-title"), "Calibration Failed", row.name);
      assert.equal(await opened.text("#processing-error-text"), row.text, row.name);
      assert.equal(await steps(page), "upload:done queue:error calibrate:pending complete:pending", row.name);
      assert.equal(await opened.text("#flow-back"), "Back", row.name);
      assert.equal(await visible(page, "processing-retry"), true, row.name);
      const shown = await page.evaluate(() => document.getElementById("page-12").innerText);
      assert.equal(shown.includes("Your measurement has been saved"), row.text === saved, row.name + ": " + shown);
      const before = (await opened.callsOf(row.call)).length;
      await page.click("#processing-retry");
      assert.equal((await opened.callsOf(row.call)).length - before, 1, row.name);
      assert.equal(await opened.text("#flow-back"), "Cancel", row.name + ": the retry runs");
      // The job the retry queued ends with its file, said on the status line the error hid.
      await opened.send("onJobUpdate", { status: "completed", calibrationPath: "/tmp/Den cal.tessaly-recipe" });
      assert.equal(await opened.text("#processing-title"), "Calibration Complete", row.name);
      assert.equal(await visible(page, "processing-status"), true, row.name);
      assert.match(await opened.text("#processing-status"), /^Your calibration is ready: .*Den cal\.tessaly-recipe$/, row.name);
    });
  }
});

test("one press of Retry or Process again is one resubmission", async () => {
  // Two clicks reach the button before the page redraws (a double click, or the second of
  // two presses landing where the button was): the service gets one job.
  const twice = (page, id) => page.evaluate((i) => { const b = document.getElementById(i); b.click(); b.click(); }, id);
  const roads = [
    { name: "a failed download of a new measurement's calibration", start: fromUpload, call: "retryCalibration", button: "processing-retry",
      fail: async (opened) => {
        await opened.send("onUploadProgress", 100);
        await opened.send("onJobUpdate", { status: "calibration_download", progress: 0.4 });
        await opened.send("onJobUpdate", { status: "error", error: "Failed to download calibration file" });
      } },
    { name: "a failed download of a stored measurement's calibration", start: fromStored, call: "createCalibration", button: "processing-retry",
      fail: async (opened) => {
        await opened.send("onCreateCalJobCreated", { job_id: "job-3" });
        await opened.send("onJobUpdate", { status: "calibration_download", progress: 0.4 });
        await opened.send("onJobUpdate", { status: "error", error: "Failed to download calibration file" });
      } },
    { name: "a cancelled stored calibration", start: fromStored, call: "createCalibration", button: "processing-reprocess",
      fail: async (opened) => {
        await opened.send("onCreateCalJobCreated", { job_id: "job-3" });
        await opened.page.click("#flow-back");
        await opened.send("onJobCancelled", "job-3");
      } },
  ];
  for (const road of roads) {
    await processing(road.start, async (opened) => {
      await road.fail(opened);
      const before = (await opened.callsOf(road.call)).length;
      await twice(opened.page, road.button);
      assert.equal((await opened.callsOf(road.call)).length - before, 1, road.name);
      // The next failure offers Retry again, and its press resubmits once more.
      await opened.send("onJobUpdate", { status: "error", error: "Failed to download calibration file" });
      await twice(opened.page, "processing-retry");
      assert.equal((await opened.callsOf(road.call)).length - before, 2, road.name);
    });
  }
});

test("Back on a stored measurement's finished calibration leads home, not to another job", async () => {
  await processing(fromStored, async (opened) => {
    const { page } = opened;
    await opened.send("onCreateCalJobCreated", { job_id: "job-3" });
    await opened.send("onJobUpdate", { status: "completed", calibrationPath: "/tmp/Den cal.tessaly-recipe" });
    assert.equal(await opened.text("#processing-title"), "Calibration Complete");
    const created = (await opened.callsOf("createCalibration")).length;
    await page.click("#flow-back");
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    assert.equal((await opened.callsOf("createCalibration")).length, created);
  });
});

test("a failed download says so once, and not as a download still at its last percent", async () => {
  await processing(fromStored, async (opened) => {
    await opened.send("onCreateCalJobCreated", { job_id: "job-3" });
    await opened.send("onJobUpdate", { status: "calibration_download", progress: 0.99 });
    await opened.send("onJobUpdate", { status: "error", error: "Failed to download calibration file" });
    const shown = await opened.page.evaluate(() => document.getElementById("page-12").innerText);
    assert.equal(shown.split("Failed to download calibration file").length - 1, 1, shown);
    assert.equal(await opened.text("#processing-download-text"), "Download failed");
    await opened.page.click("#processing-retry");
    assert.equal(await opened.visible("#processing-status"), true, "the next job's status line shows again");
  });
});
