// The plug-in page's calibration library: the picker's rows from the server and local
// lists, choosing (load or download), progress and banners, the load-failure name, the
// calibration gate, refreshing, and the delete dialog's steps with the keep-local copy.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withPluginPage, fullState, until } from "./page_harness.mjs";

const FOLDER = "/home/u/Documents/RezovErizo/Calibrations/";
const LIVING = { calibration_id: "AB12CD34-0000-4000-8000-000000000001", name: "Living room", status: "completed", created_at: "2026-01-02T10:00:00Z" };
const STUDIO = { calibration_id: "ef56ab78-0000-4000-8000-000000000002", name: "Studio", status: "completed", created_at: "2026-01-03T10:00:00Z" };
const RUNNING = { calibration_id: "99999999-0000-4000-8000-000000000003", name: "Running", status: "processing" };
const livingFile = { filePath: FOLDER + "Living room_calibration_ab12cd34.tessaly-recipe", fileName: "Living room_calibration_ab12cd34.tessaly-recipe", calibrationName: "Living room", jobId: "ab12cd34", createdAt: "2026-01-02T10:00:00Z" };
const sameNameFile = { filePath: FOLDER + "Studio.tessaly-recipe", fileName: "Studio.tessaly-recipe", calibrationName: "studio" };
const localOnly = { filePath: FOLDER + "Kitchen.tessaly-recipe", fileName: "Kitchen.tessaly-recipe", createdAt: "2026-01-04T10:00:00Z" };
const notLoaded = { ...fullState, configLoaded: false, configFileName: "", configFilePath: "" };
const livingLoaded = { ...fullState, configFileName: livingFile.fileName, configFilePath: livingFile.filePath };

async function withLibrary(options, body) {
  await withPluginPage(options, async (opened) => {
    await opened.send("onState", options.state || notLoaded);
    await opened.send("onCalibrationList", { calibrations: [LIVING, STUDIO, RUNNING], updateRequiredIds: [], quota: { used: 2, limit: 10 } });
    await opened.send("onLocalCalibrationList", { calibrations: options.local || [livingFile, sameNameFile, localOnly] });
    await body(opened);
  });
}

const rowLabels = (page) => page.evaluate(() => Array.from(byId("calPickerList").children, (e) => e.querySelector(".label") ? e.querySelector(".label").textContent.replace(/ \(.*\)$/, "") : e.textContent));
const rowOf = (page, name) => page.locator("#calPickerList .cal-row", { has: page.locator(".label", { hasText: name }) });
const banner = (page) => page.evaluate(() => (byId("calBanner").hidden ? null : byId("calBannerText").textContent));

test("the picker lists server calibrations once, matched local files under them, and other local files as local only", async () => {
  await withLibrary({}, async ({ page }) => {
    assert.deepEqual(await rowLabels(page), ["+ Create new calibration…", "+ Add headphone…", "Living room", "Studio", "Local Only", "Kitchen"]);
    assert.match(await page.textContent("#calPickerList .cal-row:nth-child(3) .label"), /^Living room \(.+\)$/, "with the local date");
    assert.equal(await page.textContent("#calPickerBtn"), "Select a calibration…");
  });
  await withPluginPage({}, async ({ page, send }) => {
    await send("onState", notLoaded);
    await send("onCalibrationList", { calibrations: [RUNNING], updateRequiredIds: [] });
    assert.deepEqual(await rowLabels(page), ["+ Create new calibration…", "+ Add headphone…", "No calibrations found"]);
  });
});

test("choosing a server calibration that is on disk loads the file without a download", async () => {
  await withLibrary({}, async ({ page, callsOf }) => {
    await page.click("#calPickerBtn");
    await rowOf(page, "Living room").click();
    await until(async () => (await callsOf("loadLocalCalibration")).length === 1, "the load");
    assert.deepEqual((await callsOf("loadLocalCalibration"))[0], [livingFile.filePath]);
    assert.deepEqual(await callsOf("selectCalibration"), []);
    assert.equal(await page.isVisible("#calPickerList"), false);
    assert.equal(await page.textContent("#calPickerBtn"), "Living room");
  });
});

test("choosing a server calibration that is not on disk shows the download at once and follows its transfer", async () => {
  await withLibrary({ state: livingLoaded }, async ({ page, send, callsOf }) => {
    await page.click("#calPickerBtn");
    await rowOf(page, "Studio").click();
    assert.equal(await banner(page), "Downloading calibration…");
    assert.equal(await page.textContent("#calPickerBtn"), "Studio");
    await until(async () => (await callsOf("selectCalibration")).length === 1, "the selection");
    assert.deepEqual((await callsOf("selectCalibration"))[0], [STUDIO.calibration_id, "Studio"]);

    const id = STUDIO.calibration_id;
    await send("onCalibrationTransferProgress", { calibrationId: id, phase: "pending", progress: 0, indeterminate: true });
    assert.equal(await banner(page), "In queue; waiting to download…");
    await send("onCalibrationTransferProgress", { calibrationId: id, phase: "download", progress: 0.424, indeterminate: false });
    assert.equal(await banner(page), "Downloading calibration… 42%");
    assert.equal(await page.textContent(`#calPickerList .cal-row[data-server-id="${id}"] .cal-progress-text`), "Downloading…");
    await send("onCalibrationTransferProgress", { calibrationId: id, phase: "load", progress: 1, indeterminate: true });
    assert.equal(await banner(page), "Loading calibration…");
    await send("onCalibrationTransferProgress", { calibrationId: id, phase: "error", message: "no" });
    assert.equal(await banner(page), null);
    assert.equal(await page.textContent("#calPickerBtn"), "Living room", "back to the loaded calibration");
  });
});

test("a pending selection ends when its file is loaded", async () => {
  await withLibrary({}, async ({ page, send }) => {
    await page.click("#calPickerBtn");
    await rowOf(page, "Studio").click();
    await send("onState", { configLoaded: true, configFileName: "Studio_calibration_ef56ab78.tessaly-recipe", configFilePath: FOLDER + "Studio_calibration_EF56AB78.tessaly-recipe" });
    assert.equal(await page.evaluate(() => libPending), null);
    await send("onCalibrationTransferProgress", { calibrationId: STUDIO.calibration_id, phase: "idle" });
    assert.equal(await banner(page), null);
  });
});

test("transfers running at start-up and the intended calibration show as the pending selection", async () => {
  await withLibrary({}, async ({ page, send }) => {
    await send("onActiveTransfers", { transfers: [{ calibrationId: STUDIO.calibration_id, phase: "download", progress: 0.5, indeterminate: false }], intendedCalibrationId: STUDIO.calibration_id });
    assert.equal(await banner(page), "Downloading calibration… 50%");
    assert.equal(await page.textContent("#calPickerBtn"), "Studio");
  });
});

test("a file load shows its banner and closes Settings; the engine's rebuild has its own banner", async () => {
  await withLibrary({}, async ({ page, send }) => {
    await page.click("#settingsBtn");
    await send("onCalibrationTransferProgress", { filePath: localOnly.filePath, phase: "load", progress: 0, indeterminate: true });
    assert.equal(await banner(page), "Loading calibration…");
    assert.equal(await page.evaluate(() => isOverlayOpen("settingsOverlay")), false);
    await send("onCalibrationTransferProgress", { filePath: localOnly.filePath, phase: "idle" });
    assert.equal(await banner(page), null);
    await send("onState", { engineBusy: true });
    assert.equal(await banner(page), "Preparing audio engine…");
  });
});

test("a calibration that failed to load names itself on the picker until the picker is opened", async () => {
  await withLibrary({ state: livingLoaded }, async ({ page, send, callsOf }) => {
    await send("onCalibrationLoadFailed", { name: "Attic" });
    assert.equal(await page.textContent("#calPickerBtn"), "Attic failed to load");
    assert.equal(await page.getAttribute("#calPickerBtn", "title"), "This calibration could not be found on this computer. Open the list to pick another.");
    await page.click("#calPickerBtn");
    await page.click("#calPickerBtn");
    await page.click("#calPickerBtn");
    await new Promise((r) => setTimeout(r, 100));
    assert.equal((await callsOf("clearCalibrationLoadFailure")).length, 1);
    assert.equal(await page.textContent("#calPickerBtn"), "Living room");
    await send("onState", { calibrationResolveFailureName: "Porch" });
    assert.equal(await page.textContent("#calPickerBtn"), "Porch failed to load");
  });
});

test("gated calibrations carry their badge, cannot be chosen, and the gate's warning explains why", async () => {
  const gatedLiving = { ...livingFile, gated: true, gateReason: "io:24:24:16:32" };
  await withLibrary({ local: [gatedLiving, { ...localOnly, gated: true, gateReason: "unreadable" }] }, async ({ page, send, callsOf }) => {
    await send("onCalibrationList", { calibrations: [LIVING, STUDIO], updateRequiredIds: [STUDIO.calibration_id] });
    const badges = await page.evaluate(() => Array.from(document.querySelectorAll("#calPickerList .badge"), (b) => b.textContent));
    assert.deepEqual(badges, ["Too many channels", "Update required", "Couldn't be read"]);
    await page.click("#calPickerBtn");
    await rowOf(page, "Studio").click({ force: true });
    await rowOf(page, "Living room").click({ force: true });
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(await callsOf("selectCalibration"), []);
    assert.deepEqual(await callsOf("loadLocalCalibration"), []);
  });
  const messages = [
    ["io:24:24:16:32", "This calibration needs 24 inputs and 24 outputs. Velko Pellisk 16x16 has 16 of each. Use Velko Pellisk 32x32 instead, or Velko Pellisk, whose channel count follows the track."],
    ["io:1:40:32:0", "This calibration needs 1 input and 40 outputs. Velko Pellisk 32x32 has 32 of each. Use Velko Pellisk instead; its channel count follows the track."],
    ["io:24:24:0:32", "This calibration needs more inputs or outputs than this version of the plugin has. Use Velko Pellisk instead; its channel count follows the track."],
    ["io:24:x", "This calibration needs more inputs or outputs than this version of the plugin has. Use Velko Pellisk instead; its channel count follows the track."],
    ["invalid", "This calibration file is missing or has invalid metadata and can't be loaded."],
  ];
  await withPluginPage({}, async ({ page, send }) => {
    await send("onState", fullState);
    for (const [reason, message] of messages) {
      await send("onCalibrationGateBlocked", { reason });
      assert.equal(await page.textContent("#warningTitle"), "Can't load this calibration");
      assert.equal(await page.textContent("#warningMessage"), message, reason);
      assert.equal(await page.isVisible("#warningDownloadBtn"), false);
      await page.click("#warningOkBtn");
      await until(async () => !(await page.isVisible("#warningOkBtn")), "the warning closed");
    }
  });
});

test("refresh spins until 800 ms after the local list answered; the wizard row starts the wizard", async () => {
  await withLibrary({ clock: true, held: ["getLocalCalibrations"] }, async ({ page, send, callsOf, release, advance }) => {
    await release("getLocalCalibrations");
    await page.click("#calRefreshBtn");
    const spinning = () => page.evaluate(() => byId("calRefreshBtn").classList.contains("spinning"));
    assert.equal(await spinning(), true);
    await advance(2000);
    assert.equal(await spinning(), true, "still waiting for the answer");
    await release("getLocalCalibrations");
    await until(async () => page.evaluate(() => pendingCalls.size === 0), "the answer");
    await advance(790);
    assert.equal(await spinning(), true);
    await advance(20);
    assert.equal(await spinning(), false);
    assert.equal((await callsOf("getCalibrations")).length, 2);

    await page.click("#calPickerBtn");
    await page.click("text=+ Create new calibration…");
    await until(async () => (await callsOf("launchWizard")).length === 1, "the wizard");
    await send("onCalibrationStatusWarning", { message: "Ondrel not found. Please reinstall Tessaly." });
    assert.equal(await page.textContent("#calibrationStatus"), "Ondrel not found. Please reinstall Tessaly.");
    assert.equal(await page.getAttribute("#calibrationStatus", "class"), "warning");
  });
});

const deleteState = (page) => page.evaluate(() => ({
  open: isOverlayOpen("deleteOverlay"),
  title: byId("deleteTitle").textContent,
  message: byId("deleteMessage").textContent,
  keepDisabled: byId("deleteKeepBtn").disabled,
  prep: byId("deletePrep").hidden ? null : (byId("deletePrepBar").hidden ? "" : "bar") + byId("deletePrepText").textContent,
  focused: document.activeElement.textContent,
}));

test("deleting the loaded server calibration asks twice, unloads after the first answer, and prepares a local copy", async () => {
  const loadedStudio = { ...fullState, configFileName: "Studio", configFilePath: "" };
  await withLibrary({ state: loadedStudio, local: [livingFile] }, async ({ page, send, callsOf }) => {
    await page.click("#calPickerBtn");
    await rowOf(page, "Studio").locator(".cal-delete").click();
    assert.deepEqual(await deleteState(page), {
      open: true, title: "Delete Studio", message: "This is the calibration you're currently using. Are you sure you would like to delete it?",
      keepDisabled: false, prep: null, focused: "Cancel",
    });
    await page.click("#deleteLoadedActions [data-delete=unload]");
    await until(async () => (await callsOf("unloadCalibration")).length === 1, "the unload");
    const second = await deleteState(page);
    assert.equal(second.message, "Remove local copy as well?");
    assert.equal(second.keepDisabled, true, "no local file yet");
    assert.equal(second.prep, "bar");
    await until(async () => (await callsOf("prepareLocalCopyForServerDelete")).length === 1, "the preparation");
    assert.deepEqual((await callsOf("prepareLocalCopyForServerDelete"))[0], [STUDIO.calibration_id]);

    await page.keyboard.press("Escape");
    assert.equal((await deleteState(page)).open, false);
    await until(async () => (await callsOf("cancelDeletePreparationDownload")).length === 1, "the cancel");
    assert.deepEqual((await callsOf("cancelDeletePreparationDownload"))[0], [STUDIO.calibration_id]);
    assert.equal((await callsOf("unloadCalibration")).length, 1);
    assert.equal(await page.evaluate(() => document.activeElement.id), "calPickerBtn", "focus back on the picker");
  });
});

test("keeping a local copy: once the copy is ready the server delete keeps it and the row goes at once", async () => {
  await withLibrary({}, async ({ page, send, callsOf }) => {
    const id = STUDIO.calibration_id;
    await page.click("#calPickerBtn");
    await rowOf(page, "Studio").locator(".cal-delete").click();
    assert.equal((await deleteState(page)).message, "Remove local copy as well?");
    await send("onCalibrationTransferProgress", { calibrationId: id, phase: "download", progress: 0.3, indeterminate: false });
    await send("onCalibrationTransferProgress", { calibrationId: id, phase: "idle" });
    await send("onKeepLocalPreparation", { calibrationId: "someone-else", success: true, localPath: "/x" });
    assert.equal((await deleteState(page)).keepDisabled, true, "another calibration's copy does not count");
    await send("onKeepLocalPreparation", { calibrationId: id, success: true, message: "", localPath: FOLDER + "Studio_calibration_ef56ab78.tessaly-recipe" });
    assert.deepEqual(await deleteState(page).then((s) => [s.keepDisabled, s.prep]), [false, null]);
    await page.click("#deleteKeepBtn");
    await until(async () => (await callsOf("deleteServerCalibration")).length === 1, "the delete");
    assert.deepEqual((await callsOf("deleteServerCalibration"))[0], [id, false, FOLDER + "Studio_calibration_ef56ab78.tessaly-recipe"]);
    assert.equal((await deleteState(page)).open, false);
    assert.deepEqual(await rowLabels(page), ["+ Create new calibration…", "+ Add headphone…", "Living room", "Local Only", "studio", "Kitchen"]);
    assert.deepEqual(await callsOf("cancelDeletePreparationDownload"), [], "the copy was ready: nothing to cancel");
    assert.deepEqual(await callsOf("unloadCalibration"), [], "not the loaded one");
  });
});

test("a refused or failed copy keeps Keep Local disabled with the message; Delete All still works", async () => {
  const refusal = "A local file is required before you can keep a copy. Wait for the download to finish or cancel the dialog.";
  for (const [event, payload, text] of [
    ["onKeepLocalPreparation", { success: false, message: refusal, localPath: "" }, refusal],
    ["onKeepLocalPreparation", { success: false }, "Could not download a local copy."],
    ["onCalibrationTransferProgress", { phase: "error", message: "Download failed. Check your connection and try again." }, "Download failed. Check your connection and try again."],
  ]) {
    await withLibrary({}, async ({ page, send, callsOf }) => {
      const id = STUDIO.calibration_id;
      await page.click("#calPickerBtn");
      await rowOf(page, "Studio").locator(".cal-delete").click();
      await send(event, { calibrationId: id, ...payload });
      const s = await deleteState(page);
      assert.deepEqual([s.keepDisabled, s.prep], [true, text], event);
      await page.click("#deleteKeepBtn", { force: true });
      assert.equal((await deleteState(page)).open, true, "a disabled Keep Local does nothing");
      await page.click("#deleteServerActions [data-delete=all]");
      await until(async () => (await callsOf("deleteServerCalibration")).length === 1, "the delete");
      assert.deepEqual((await callsOf("deleteServerCalibration"))[0], [id, true, ""]);
      assert.deepEqual(await callsOf("cancelDeletePreparationDownload"), []);
    });
  }
});

test("deleting a server calibration with its local file and a local-only file", async () => {
  await withLibrary({}, async ({ page, callsOf }) => {
    await page.click("#calPickerBtn");
    await rowOf(page, "Living room").locator(".cal-delete").click();
    assert.equal((await deleteState(page)).keepDisabled, false, "the local file is there");
    await page.click("#deleteServerActions [data-delete=all]");
    await page.click("#calPickerBtn");
    await rowOf(page, "Kitchen").locator(".cal-delete").click();
    assert.equal((await deleteState(page)).message, "This will permanently delete the calibration file. Continue?");
    await page.click("#deleteLocalActions [data-delete=local]");
    await until(async () => (await callsOf("deleteLocalCalibration")).length === 1, "the local delete");
    assert.deepEqual(await callsOf("deleteServerCalibration"), [[LIVING.calibration_id, true, livingFile.filePath]]);
    assert.deepEqual(await callsOf("deleteLocalCalibration"), [[localOnly.filePath]]);
    assert.deepEqual(await callsOf("prepareLocalCopyForServerDelete"), []);
  });
});

test("a failed list refresh is shown on the status line, as text", async () => {
  await withLibrary({}, async ({ page, send }) => {
    await send("onCalibrationError", "Failed to load calibrations (error <b>404</b>)");
    assert.equal(await page.textContent("#calibrationStatus"), "Failed to load calibrations (error <b>404</b>)");
    assert.equal(await page.locator("#calibrationStatus b").count(), 0);
    assert.equal(await page.isVisible("#calibrationStatus"), true);
  });
});

