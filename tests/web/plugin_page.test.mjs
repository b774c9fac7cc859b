// The plug-in's page (web/plugin/plugin.html) against a stub of the plug-in: its start-up
// calls, how it shows the state record, meters and notices, that texts from the plug-in
// stay text, and that a call's promise resolves with the plug-in's answer.

import { test } from "node:test";
import assert from "node:assert/strict";
import { openPage } from "./page_harness.mjs";

const page = "plugin/plugin.html";

const fullState = {
  configLoaded: true,
  configFileName: "Living room.tessaly-recipe",
  volume: 0.5,
  bypass: false,
  dim: true,
  dimAmountDb: -20,
  mute: false,
  authState: "authenticated",
  authEmail: "someone@example.com",
  engine: "cpu",
  engineActive: "cpu",
  sampleRate: 48000,
  blockSize: 512,
  latencyQ: 1,
  latencyOptions: [{ q: 0, ms: 0, text: "Off" }, { q: 1, ms: 10.666, text: "10.7 ms (1 block)" }],
  routingTitle: "Active Routes (1)",
  routingText: "Input 1\n  -> Output 1\n\n",
  buildInfo: "Version 1.0.0345\nBuilt 2026-01-02 03:04:05",
};

async function withPage(options, body) {
  const opened = await openPage(page, options);
  try {
    await body(opened);
    assert.deepEqual(opened.pageErrors, [], "the page's script raised no error");
  } finally {
    await opened.close();
  }
}

test("the page asks for the whole state and the account's calibrations first, then reports its viewport", async () => {
  await withPage({ viewport: { width: 900, height: 640 } }, async ({ page, calls }) => {
    await page.waitForFunction(() => window.__stubCalls.length >= 3);
    const made = await calls();
    assert.equal(made[0].name, "getState");
    assert.deepEqual(made[0].params, []);
    assert.equal(made[1].name, "getCalibrations");
    assert.deepEqual(made[1].params, []);
    assert.equal(made[2].name, "reportViewport");
    assert.deepEqual(made[2].params.slice(0, 2), [900, 640]);
  });
});

test("a failed calibration list is shown as a message, as text", async () => {
  await withPage({}, async ({ page, send, text }) => {
    await send("onCalibrationList", { calibrations: [], currentConfig: "", updateRequiredIds: [] });
    assert.equal(await text("#events"), "");
    await send("onCalibrationError", "Failed to load calibrations (error <b>404</b>)");
    assert.equal(await text("#events li:last-child"), "Failed to load calibrations (error <b>404</b>)");
    assert.equal(await page.locator("#events b").count(), 0);
  });
});

test("a state record is shown, and a later partial record changes only its fields", async () => {
  await withPage({}, async ({ send, text }) => {
    await send("onState", fullState);
    assert.equal(await text("#configFileName"), "Living room.tessaly-recipe");
    assert.equal(await text("#volume"), "-6.0 dB");
    assert.equal(await text("#muteDim"), "Not muted / Dimmed -20 dB");
    assert.equal(await text("#authState"), "someone@example.com");
    assert.equal(await text("#latency"), "10.7 ms (1 block)");
    assert.equal(await text("#routingTitle"), "Active Routes (1)");
    assert.equal(await text("#buildInfo"), "Version 1.0.0345\nBuilt 2026-01-02 03:04:05");
    assert.equal(await text("#connection"), "Connected");

    await send("onState", { volume: 1.0 });
    assert.equal(await text("#volume"), "0.0 dB");
    assert.equal(await text("#configFileName"), "Living room.tessaly-recipe");
    assert.equal(await text("#buildInfo"), "Version 1.0.0345\nBuilt 2026-01-02 03:04:05");
  });
});

test("texts from the plug-in are shown as text, never run as markup", async () => {
  await withPage({}, async ({ page, send, text }) => {
    const hostile = '<img src=x onerror="window.__ran = true">';
    await send("onState", { configLoaded: true, configFileName: hostile, routingText: hostile });
    await send("onCalibrationLoadFailed", { name: hostile });
    await send("onWarningDialog", { title: hostile, message: "m" });
    assert.equal(await text("#configFileName"), hostile);
    assert.equal(await page.evaluate(() => window.__ran === undefined && document.querySelectorAll("img").length === 0), true);
  });
});

test("meters follow the channel counts of each message", async () => {
  await withPage({}, async ({ page, send }) => {
    await send("onMeterData", { in: [1.0, 0.001], out: [0.1, 0.0, 0.5] });
    assert.equal(await page.locator("#inputMeters .meter").count(), 2);
    assert.equal(await page.locator("#outputMeters .meter").count(), 3);
    assert.equal(await page.locator("#inputMeters .meter > span").first().evaluate((e) => e.style.height), "100%");
    await send("onMeterData", { in: [], out: [0.0] });
    assert.equal(await page.locator("#inputMeters .meter").count(), 0);
    assert.equal(await page.locator("#outputMeters .meter > span").first().evaluate((e) => e.style.height), "0%");
  });
});

test("the calibration status line shows warnings in the warning colour", async () => {
  await withPage({}, async ({ page, send, text }) => {
    await send("onCalibrationStatusWarning", { message: "Ondrel not found. Please reinstall Tessaly." });
    assert.equal(await text("#calibrationStatus"), "Ondrel not found. Please reinstall Tessaly.");
    assert.equal(await page.locator("#calibrationStatus").getAttribute("class"), "warning");
    await send("onCalibrationTransferProgress", { phase: "idle" });
    assert.equal(await text("#calibrationStatus"), "");
  });
});

test("a call resolves with the plug-in's answer, and events the page does not know do nothing", async () => {
  await withPage({ answers: { openUrl: "((url) => url.startsWith('https://www.rezoverizo.com/'))" } }, async ({ page, send }) => {
    const results = await page.evaluate(async () => [
      await window.velkoPage.callNative("openUrl", "https://www.rezoverizo.com/help"),
      await window.velkoPage.callNative("openUrl", "https://example.com/"),
      (await window.velkoPage.callNative("getState")) === undefined,
    ]);
    assert.deepEqual(results, [true, false, true]);
    await send("onSomethingNew", { x: 1 });
  });
});

test("the user's activity on the page is reported to the plug-in", async () => {
  await withPage({}, async ({ page, calls }) => {
    await page.keyboard.press("a");
    await page.mouse.click(10, 10);
    await page.waitForFunction(() => window.__stubCalls.filter((c) => c.name === "userActivity").length >= 2);
    assert.ok((await calls()).some((c) => c.name === "userActivity"));
  });
});
