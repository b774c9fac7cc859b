// The plug-in page's calibration update flow: which calibrations can be updated, the
// update dialog and its notes, the header pill from queue to download, the job socket
// with its back-off and the polling fallback, and updates owned by another instance.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withPluginPage, fullState, until } from "./page_harness.mjs";

const FOLDER = "/home/u/Documents/RezovErizo/Calibrations/";
const server = (id, name, meta, extra = {}) => ({
  calibration_id: id, name, status: "completed", created_at: "2026-01-02T10:00:00Z", job_meta: meta, ...extra,
});
const OLD = server("aaaa1111-0000-4000-8000-000000000001", "Old", { speaker_calibration_version: 2 });
const SOURCE = server("bbbb2222-0000-4000-8000-000000000002", "Source", { speaker_calibration_version: 2 });
const DERIVATIVE = server("cccc3333-0000-4000-8000-000000000003", "Derivative", { speaker_calibration_version: 3, source_calibration_id: SOURCE.calibration_id });
const NO_MEASUREMENT = server("dddd4444-0000-4000-8000-000000000004", "No measurement", { speaker_calibration_version: 2 }, { measurement_available: false });
const PARTIAL = server("eeee5555-0000-4000-8000-000000000005", "Partial", { speaker_calibration_version: 1 }, { position_progress: 2, position_needed: 3 });
const HEADPHONE = server("ffff6666-0000-4000-8000-000000000006", "Headphone", { headphone_calibration_version: 1 });
const UNVERSIONED = server("12345678-0000-4000-8000-000000000007", "Unversioned", {});
const ALL = [OLD, SOURCE, DERIVATIVE, NO_MEASUREMENT, PARTIAL, HEADPHONE, UNVERSIONED];
const oldFile = { filePath: FOLDER + "Old_calibration_aaaa1111.tessaly-recipe", fileName: "Old_calibration_aaaa1111.tessaly-recipe", calibrationName: "Old", jobId: "aaaa1111", speakerCalVersion: 2 };
const oldLoaded = { ...fullState, configFileName: oldFile.fileName, configFilePath: oldFile.filePath };
const JOB = "job-77";
const NEW = server("99990000-0000-4000-8000-000000000009", "Old (updated)", { speaker_calibration_version: 3, source_calibration_id: OLD.calibration_id }, { job_id: JOB });

/** The page signed in with the old calibration loaded and the service publishing speaker
    version `published` (none when null); the page runs on the fake clock when asked. */
async function withUpdates({ published = 3, calibrations = ALL, quota = { calibrations: { used: 2, limit: 10 } }, clock = false, answers = {} }, body) {
  const doc = published === null ? { headphone_calibration_version: 2 } : { speaker_calibration_version: published, headphone_calibration_version: 2 };
  await withPluginPage({ clock, answers, routes: { [fullState.installerVersionUrl]: { json: doc } } }, async (opened) => {
    const { page, send, advance } = opened;
    await send("onState", oldLoaded);
    await send("onCalibrationList", { calibrations, updateRequiredIds: [], quota });
    await send("onLocalCalibrationList", { calibrations: [oldFile] });
    if (clock) await advance(1000);
    await until(() => page.evaluate(() => publishedCalibrationVersions.headphone === 2), "the published versions");
    await body(opened);
  });
}

const pill = (page) => page.evaluate(() => (byId("calUpdatePill").hidden ? null : { text: byId("calUpdatePill").textContent, title: byId("calUpdatePill").title }));
const note = (page) => page.evaluate(() => (byId("calUpdateNote").hidden ? null : byId("calUpdateNote").textContent));
const dialogRows = (page) => page.evaluate(() => Array.from(document.querySelectorAll("#calUpdateList .cu-row"), (r) => ({
  name: r.querySelector(".cu-name").textContent, state: r.querySelector(".cu-state").textContent,
  enabled: !r.querySelector("input").disabled, checked: r.querySelector("input").checked,
})));
const badges = (page) => page.evaluate(() => Array.from(document.querySelectorAll("#calPickerList .cal-row"))
  .filter((r) => r.querySelector(".badge"))
  .map((r) => [r.querySelector(".label").textContent.replace(/ \(.*\)$/, ""), r.querySelector(".badge").textContent]));

async function openDialogFromPill(page) {
  await page.click("#calUpdatePill");
  await until(() => page.evaluate(() => isOverlayOpen("calUpdateOverlay")), "the update dialog");
}

async function enqueue(opened, record) {
  await openDialogFromPill(opened.page);
  await opened.page.click("#calUpdateOkBtn");
  await until(async () => (await opened.callsOf("reoptimizeCalibration")).length === 1, "the re-optimise request");
  await opened.send("onCalibrationUpdateEnqueued", { ok: true, jobId: JOB, calibrationId: OLD.calibration_id, ...record });
}

test("only older speaker calibrations with their measurement, all positions and no current derivative can be updated", async () => {
  await withUpdates({}, async ({ page, callsOf }) => {
    assert.deepEqual(await badges(page), [["Old", "Update"], ["Unversioned", "Update"]], "no version counts as 0");
    assert.deepEqual(await pill(page), { text: "Calibration Update Available", title: "A newer calibration algorithm is available for the loaded calibration" });
    await openDialogFromPill(page);
    assert.deepEqual(await dialogRows(page), [
      { name: "Old", state: "", enabled: true, checked: true },
      { name: "Source", state: "Already updated", enabled: false, checked: false },
      { name: "Derivative", state: "Up to date", enabled: false, checked: false },
      { name: "No measurement", state: "Measurement deleted", enabled: false, checked: false },
      { name: "Partial", state: "2 of 3 positions", enabled: false, checked: false },
      { name: "Unversioned", state: "", enabled: true, checked: false },
    ]);
    assert.equal(await page.isDisabled("#calUpdateOkBtn"), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "calUpdateOkBtn");
    await page.check("#calUpdateAutoLoad");
    await page.click("#calUpdateOkBtn");
    await until(async () => (await callsOf("reoptimizeCalibration")).length === 1, "the request");
    assert.deepEqual((await callsOf("reoptimizeCalibration"))[0], [OLD.calibration_id, true]);
    assert.equal(await page.isDisabled("#calUpdateOkBtn"), true, "busy until the answer");
  });
  await withUpdates({ published: null }, async ({ page }) => {
    assert.deepEqual(await badges(page), []);
    assert.equal(await pill(page), null);
  });
});

test("a full quota keeps Update disabled with its note until one calibration is deleted from the dialog", async () => {
  for (const choice of ["all", "keep"]) {
    await withUpdates({ quota: { calibrations: { used: 10, limit: 10 } } }, async ({ page, send, callsOf }) => {
      await openDialogFromPill(page);
      assert.equal(await page.isDisabled("#calUpdateOkBtn"), true);
      assert.equal(await note(page), "Note: You have reached the limit of 10 calibrations. Delete one to make room for the update.");
      await page.locator("#calUpdateList .cu-row", { hasText: "Partial" }).locator(".cal-delete").click();
      if (choice === "keep") await send("onKeepLocalPreparation", { calibrationId: PARTIAL.calibration_id, success: true, localPath: FOLDER + "Partial.tessaly-recipe" });
      await page.click(`#deleteServerActions [data-delete="${choice}"]`);
      await until(async () => (await callsOf("deleteServerCalibration")).length === 1, "the delete");
      assert.equal((await dialogRows(page)).some((r) => r.name === "Partial"), false);
      assert.equal(await page.isDisabled("#calUpdateOkBtn"), false, choice);
      assert.equal(await note(page), null);
      assert.equal(await page.evaluate(() => document.activeElement.closest(".cu-row").dataset.id), UNVERSIONED.calibration_id, "focus on the next row's delete");
    });
  }
});

test("the enqueue answer: the ETA in the pill, or the reason the update did not start", async () => {
  for (const [eta, text] of [[45, "waiting for queue... ETA: 45s"], [600, "waiting for queue... ETA: 10 min"], [7200, "waiting for queue... ETA: 2h 0m"], [0, "waiting for queue..."]]) {
    await withUpdates({}, async (opened) => {
      await enqueue(opened, { etaSeconds: eta });
      assert.equal((await pill(opened.page)).text, text, `ETA ${eta}`);
      assert.equal(await opened.page.evaluate(() => isOverlayOpen("calUpdateOverlay")), false);
      assert.deepEqual(await badges(opened.page), [["Old", "Updating…"], ["Unversioned", "Update"]]);
    });
  }
  const refusals = [
    [{ ok: false, errorCode: "http_500" }, "Error: The server refused the request (http_500)."],
    [{ ok: false, errorCode: "network" }, "Error: The update could not be started."],
    [{ ok: false, errorCode: "x", error: "<b>No</b> room" }, "Error: <b>No</b> room"],
    [{ ok: false, errorCode: "update_in_progress" }, "Note: An update is already in progress."],
    [{ ok: true, jobId: "" }, "Error: The server accepted the update but did not return a job."],
  ];
  for (const [record, expected] of refusals) {
    await withUpdates({}, async (opened) => {
      await enqueue(opened, record);
      assert.equal(await note(opened.page), expected, JSON.stringify(record));
      assert.equal(await opened.page.evaluate(() => document.querySelector("#calUpdateNote b")), null, "service text stays text");
      assert.deepEqual(await opened.callsOf("getJobStatus"), []);
    });
  }
  await withUpdates({}, async ({ page, send }) => {
    await send("onCalibrationUpdateEnqueued", { ok: false, errorCode: "http_502" });
    assert.deepEqual(await pill(page), { text: "Update failed click to dismiss", title: "The server refused the request (http_502)." });
    await page.click("#calUpdatePill");
    assert.equal((await pill(page)).text, "Calibration Update Available");
  });
});

test("the job socket authenticates, shows progress, and on closing backs off 1, 2, 4 s … at most 60 s, polling from the second close", async () => {
  await withUpdates({ clock: true }, async (opened) => {
    const { page, send, advance, callsOf } = opened;
    // The first socket opens; later attempts go on to the closed port and fail.
    const sockets = [];
    let attempts = 0;
    let accept = true;
    await page.routeWebSocket("ws://127.0.0.1:9/jobs", (ws) => {
      attempts += 1;
      if (!accept) {
        ws.connectToServer();
        return;
      }
      const socket = { ws, messages: [] };
      ws.onMessage((m) => socket.messages.push(JSON.parse(m)));
      sockets.push(socket);
    });
    await enqueue(opened, { etaSeconds: 30 });
    await send("connectJobWebSocket", { wsUrl: "ws://127.0.0.1:9/jobs", jobId: "another", token: "t" });
    await send("connectJobWebSocket", { wsUrl: "ws://127.0.0.1:9/jobs", jobId: JOB, token: "secret" });
    await until(() => sockets.length === 1 && sockets[0].messages.length === 1, "the socket's auth message");
    assert.deepEqual(sockets[0].messages[0], { type: "auth", token: "secret" });
    await send("connectJobWebSocket", { wsUrl: "ws://127.0.0.1:9/jobs", jobId: JOB, token: "secret" });

    sockets[0].ws.send(JSON.stringify({ job_id: JOB, status: "processing", progress: 0.4 }));
    await until(async () => (await pill(page)).text === "Processing... 40%", "the progress");
    sockets[0].ws.send(JSON.stringify({ job_id: JOB, status: "error", error: "ignored" }));
    sockets[0].ws.send(JSON.stringify({ job_id: "another", status: "error" }));
    sockets[0].ws.send(JSON.stringify({ job_id: JOB, status: "queued", estimatedWaitSeconds: 120 }));
    await until(async () => (await pill(page)).text === "waiting for queue... ETA: 2 min", "the queue position");

    accept = false;
    await sockets[0].ws.close();
    const waits = [1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000];
    for (const [i, wait] of waits.entries()) {
      await until(() => page.evaluate(() => cuSocket.socket === null && cuSocket.retryTimer !== null), `failure ${i + 1}`);
      assert.equal((await callsOf("getJobStatus")).length > 0, i >= 1, `polling after failure ${i + 1}`);
      if (i === waits.length - 1) accept = true;
      await advance(wait - 1);
      assert.equal(attempts, i + 1, `no new attempt before ${wait} ms`);
      await advance(1);
      await until(() => attempts === i + 2, `the attempt after ${wait} ms`);
    }
    await until(() => sockets.length === 2 && sockets[1].messages.length === 1, "the new socket's auth");
    const polls = (await callsOf("getJobStatus")).length;
    await advance(30000);
    assert.equal((await callsOf("getJobStatus")).length, polls, "an open socket stops polling");
    assert.deepEqual((await callsOf("getJobStatus"))[0], [JOB]);
  });
});

test("polling fails the update after 30 soft or 2 hard failures in a row, and a success resets the count", async () => {
  const cases = [
    { failures: ["network", 29], failed: null },
    { failures: ["network", 20, "ok", 1, "network", 29], failed: null },
    { failures: ["network", 30], failed: "Lost contact with the server while the update was running." },
    { failures: ["http_404", 1, "network", 1, "http_404", 1], failed: null },
    { failures: ["http_404", 2], failed: "The server no longer has this update job." },
    { failures: ["http_403", 2], failed: "This update is no longer available to this account." },
  ];
  for (const c of cases) {
    await withUpdates({}, async (opened) => {
      const { page, send, callsOf } = opened;
      await enqueue(opened, {});
      // An address the page may not connect to leaves it polling.
      await send("connectJobWebSocket", { wsUrl: "ws://updates.example.com/jobs", jobId: JOB, token: "t" });
      await until(async () => (await callsOf("getJobStatus")).length === 1, "the first poll");
      for (let i = 0; i < c.failures.length; i += 2) {
        for (let n = 0; n < c.failures[i + 1]; n += 1) {
          await send("onJobStatus", c.failures[i] === "ok"
            ? { ok: true, jobId: JOB, status: "processing", progress: 0.5 }
            : { ok: false, jobId: JOB, status: "unknown", progress: 0, errorCode: c.failures[i] });
        }
      }
      const shown = await pill(page);
      if (c.failed) assert.deepEqual(shown, { text: "Update failed click to dismiss", title: c.failed }, JSON.stringify(c.failures));
      else assert.notEqual(shown.text, "Update failed click to dismiss", JSON.stringify(c.failures));
    });
  }
});

test("a completed job without auto-load downloads the new calibration without loading it, then clears the pill", async () => {
  await withUpdates({}, async (opened) => {
    const { page, send, callsOf } = opened;
    await enqueue(opened, {});
    await send("connectJobWebSocket", { wsUrl: "ws://updates.example.com/jobs", jobId: JOB, token: "t" });
    await send("onJobStatus", { ok: true, jobId: JOB, status: "completed", progress: 1 });
    assert.equal((await pill(page)).text, "Downloading...");
    await until(async () => (await callsOf("getCalibrations")).length >= 3, "the list refresh");
    await send("onCalibrationList", { calibrations: [...ALL, NEW], updateRequiredIds: [], quota: { calibrations: { used: 3, limit: 10 } } });
    await until(async () => (await callsOf("downloadServerCalibration")).length === 1, "the download");
    assert.deepEqual((await callsOf("downloadServerCalibration"))[0], [NEW.calibration_id]);
    assert.deepEqual(await callsOf("selectCalibration"), []);
    await send("onCalibrationTransferProgress", { calibrationId: NEW.calibration_id, phase: "download", progress: 0.5, indeterminate: false });
    assert.equal((await pill(page)).text, "Downloading... 50%");
    await send("onCalibrationTransferProgress", { calibrationId: NEW.calibration_id, phase: "idle", filePath: FOLDER + "x.tessaly-recipe" });
    await until(async () => (await callsOf("clearCalibrationUpdateIntent")).length === 1, "the intent cleared");
    assert.deepEqual(await badges(page), [["Unversioned", "Update"]], "the old one now has a current derivative");
    assert.equal(await pill(page), null);
  });
});

test("an update another instance follows shows nothing here and opens neither socket nor polling", async () => {
  await withUpdates({ clock: true }, async (opened) => {
    const { page, send, advance, callsOf } = opened;
    let connections = 0;
    await page.routeWebSocket(/.*/, () => { connections += 1; });
    await send("onCalibrationUpdateState", { jobId: JOB, calibrationId: OLD.calibration_id, autoLoad: true, owned: false });
    assert.equal((await pill(page)).text, "Calibration Update Available");
    assert.deepEqual(await badges(page), [["Old", "Updating…"], ["Unversioned", "Update"]]);
    await send("connectJobWebSocket", { wsUrl: "ws://127.0.0.1:9/jobs", jobId: JOB, token: "t" });
    await advance(60000);
    assert.equal(connections, 0);
    assert.deepEqual(await callsOf("getJobStatus"), []);

    // Taken over by this instance: it shows the queue and polls once the grace has passed.
    await send("onCalibrationUpdateState", { jobId: "job-78", calibrationId: OLD.calibration_id, autoLoad: false });
    assert.equal((await pill(page)).text, "waiting for queue...");
    await advance(4999);
    assert.deepEqual(await callsOf("getJobStatus"), []);
    await advance(1);
    await until(async () => (await callsOf("getJobStatus")).length === 1, "the resumed polling");
    await send("onCalibrationUpdateState", { jobId: "job-78", owned: false });
    assert.equal((await pill(page)).text, "Calibration Update Available");
  });
});

test("the calibration being updated cannot be deleted from the update dialog", async () => {
  // The update starts (here from another instance) while the dialog is open.
  await withUpdates({}, async (opened) => {
    const { page, send } = opened;
    await openDialogFromPill(page);
    await send("onCalibrationUpdateState", { jobId: JOB, calibrationId: OLD.calibration_id, autoLoad: false });
    assert.equal(await note(page), "Note: An update is already in progress.");
    const control = page.locator("#calUpdateList .cu-row", { hasText: "Old" }).locator(".cal-delete");
    assert.equal(await control.getAttribute("title"), "An update is running from this calibration");
    await control.dispatchEvent("click");
    assert.equal(await page.evaluate(() => isOverlayOpen("deleteOverlay")), false);
  });
  // It starts while its delete is being confirmed: the delete is refused.
  await withUpdates({}, async (opened) => {
    const { page, send, callsOf } = opened;
    await openDialogFromPill(page);
    await page.locator("#calUpdateList .cu-row", { hasText: "Old" }).locator(".cal-delete").click();
    await until(() => page.evaluate(() => isOverlayOpen("deleteOverlay")), "the delete dialog");
    // It is the loaded one: unloaded first, then asked about the service's copy.
    await page.click('#deleteLoadedActions [data-delete="unload"]');
    await send("onCalibrationUpdateState", { jobId: JOB, calibrationId: OLD.calibration_id, autoLoad: false });
    await page.click('#deleteServerActions [data-delete="all"]');
    assert.equal(await note(page), "Note: That calibration is being updated right now — wait for it to finish before deleting it.");
    assert.deepEqual(await callsOf("deleteServerCalibration"), []);
  });
});
