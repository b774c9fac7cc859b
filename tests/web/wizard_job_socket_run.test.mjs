// The wizard page following a calibration job over the stand-in service's own job socket
// (the program tests/support/standin_job_service, given by REZOVERIZO_STANDIN_JOB_SERVICE):
// the processing screen walks the queue and the calibration to the completion, asks
// native code for the calibration and shows its download; a socket dropped mid-job is
// re-synchronised through native code and followed again to the end.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { once } from "node:events";
import { createInterface } from "node:readline";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgram, walkNewMeasurementTo, shownScreen } from "./wizard_fake_program.mjs";

const program = process.env.REZOVERIZO_STANDIN_JOB_SERVICE;
const token = "page-token-1";

/** The stand-in program serving the given job scripts; its address, and its report once
    its input is closed. */
async function startService(jobArguments) {
  const child = spawn(program, ["--token", token, ...jobArguments], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  const reader = createInterface({ input: child.stdout });
  reader.on("line", (line) => lines.push(line));
  await until(async () => lines.length > 0 || child.exitCode !== null, "the stand-in's address", 60000);
  assert.match(lines[0] || "", /^http:\/\/127\.0\.0\.1:\d+$/, "the stand-in serves");
  const base = lines[0];
  return {
    socketUrl: (job) => base.replace(/^http:/, "ws:") + "/api/jobs/ws/" + job,
    release: () => child.stdin.write("release\n"),
    /** Stops it: one line per socket connection, "JOB TOKEN authenticated|refused STEPS". */
    stop: async () => {
      child.stdin.end();
      if (child.exitCode === null) await once(child, "exit");
      assert.equal(child.exitCode, 0);
      return lines.slice(1);
    },
  };
}

const steps = (page) => page.$$eval("#processing-steps li", (items) => items.filter((i) => !i.hidden).map((i) => i.dataset.phase + ":" + i.dataset.status).join(" "));

/** The page on the processing screen, reached by clicks and typing: a new calibration of
    the stored measurement (picked on the list, grouped, named), whose job the service took. */
async function onProcessingScreen(options, body) {
  await withWizardPage({ answers: fakeProgram(), ...options }, async (opened) => {
    const { page } = opened;
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    await page.click("#welcome-create");
    await until(async () => (await page.locator("#measurement-list .library-row").count()) === 1, "the stored row");
    await page.click("#measurement-list .library-row .library-name");
    await walkNewMeasurementTo(opened, 15, {}, 14);
    await page.fill("#calibration-name", "Den cal");
    await page.click("#flow-next");
    await until(async () => (await shownScreen(page)) === 12, "the processing screen");
    await body(opened);
  });
}

test("the job socket walks the queue and the calibration, then the calibration is downloaded", { skip: !program && "no stand-in program" }, async () => {
  const service = await startService(["--job", "job-1", "queued:2,hold,processing:0.5,processing:1,completed"]);
  let report;
  try {
    await onProcessingScreen({}, async (opened) => {
      const { page } = opened;
      await opened.send("connectJobWebSocket", { wsUrl: service.socketUrl("job-1"), jobId: "job-1", token });
      await until(async () => (await opened.text("#processing-queue-position")) === "2 / 2", "the queue position", 60000);
      assert.equal(await steps(page), "upload:done queue:active calibrate:pending complete:pending");

      service.release();
      await until(async () => (await opened.callsOf("jobCompleted")).length === 1, "jobCompleted", 60000);
      assert.deepEqual(await opened.callsOf("jobCompleted"), [["job-1"]]);
      // The calibration walked to its end; the queue it left shows no position.
      assert.equal(await opened.text("#processing-calibrate-text"), "Calibration complete");
      assert.equal(await steps(page), "upload:done queue:done calibrate:active complete:pending");
      assert.equal(await opened.visible("#processing-queue-detail"), false, "a queue left behind shows no position");
      assert.equal(await opened.text("#processing-queue-position"), "\u2014");
      // Native code's download of the calibration, as it reports it.
      for (const progress of [0, 0.37, 0.99]) await opened.send("onJobUpdate", { status: "calibration_download", progress });
      assert.equal(await opened.text("#processing-download-text"), "Downloading calibration\u2026 99%");
      await opened.send("onJobUpdate", { status: "complete", calibrationPath: "/home/ada/Documents/RezovErizo/Calibrations/calibration_job-1_20260105_090000.tessaly-recipe" });
      assert.equal(await opened.text("#processing-title"), "Calibration Complete");
      assert.equal(await steps(page), "upload:done queue:done calibrate:done complete:done");
      assert.match(await opened.text("#processing-status"), /calibration_job-1_20260105_090000\.tessaly-recipe/);
      assert.equal((await opened.callsOf("resyncJobStatus")).length, 0, "a finished job is not re-synchronised");
    });
  } finally {
    // Stopped whatever the body met; its own failure is the one reported.
    report = await service.stop();
  }
  assert.deepEqual(report, ["job-1 page-token-1 authenticated 5"]);
});

test("a socket dropped mid-job is re-synchronised and followed again to the end", { skip: !program && "no stand-in program" }, async () => {
  const service = await startService(["--job", "job-2", "processing:0.25,drop", "--job", "job-2", "processing:0.75,completed"]);
  try {
    await onProcessingScreen({ held: ["resyncJobStatus"] }, async (opened) => {
      await opened.send("connectJobWebSocket", { wsUrl: service.socketUrl("job-2"), jobId: "job-2", token });
      await until(async () => (await opened.text("#processing-calibrate-text")) === "Cooking\u2026 25%", "the calibration at 25 %", 60000);
      // The drop asks native code for the job's state (after the page's first back-off).
      await until(async () => (await opened.callsOf("resyncJobStatus")).length === 1, "the resync", 60000);
      assert.equal((await opened.callsOf("jobCompleted")).length, 0);
      await opened.release("resyncJobStatus", { ok: true, retry: false, reason: "live" });
      await opened.send("connectJobWebSocket", { wsUrl: service.socketUrl("job-2"), jobId: "job-2", token });
      await until(async () => (await opened.callsOf("jobCompleted")).length === 1, "jobCompleted", 60000);
      assert.deepEqual(await opened.callsOf("jobCompleted"), [["job-2"]]);
      // The second socket's end: the job done, its calibration's download begun.
      assert.equal(await opened.text("#processing-calibrate-text"), "Calibration complete");
      assert.equal(await opened.text("#processing-download-text"), "Downloading calibration\u2026 0%");
    });
  } finally {
    assert.deepEqual(await service.stop(), ["job-2 page-token-1 authenticated 2", "job-2 page-token-1 authenticated 2"]);
  }
});

test("a token the service refuses shows no progress", { skip: !program && "no stand-in program" }, async () => {
  const service = await startService(["--job", "job-3", "processing:0.5,completed"]);
  try {
    await onProcessingScreen({ held: ["resyncJobStatus"] }, async (opened) => {
      await opened.send("connectJobWebSocket", { wsUrl: service.socketUrl("job-3"), jobId: "job-3", token: "stale" });
      await until(async () => (await opened.callsOf("resyncJobStatus")).length === 1, "the resync after the refusal", 60000);
      assert.notEqual(await opened.text("#processing-calibrate-text"), "Cooking\u2026 50%");
      assert.equal((await opened.callsOf("jobCompleted")).length, 0);
    });
  } finally {
    assert.deepEqual(await service.stop(), ["job-3 stale refused 0"]);
  }
});
