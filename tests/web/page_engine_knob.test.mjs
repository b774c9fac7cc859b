// The plug-in page's Settings panels for the audio engine and the controller: the engine
// choice, GPU device, clock pin and latency rows with their hints, the error and status
// lines, the out-of-memory notice and the dropout count; the knob status, helper start,
// pair offer, forgetting, the paired-knob list, wireless pairing and instance sync.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withPluginPage, fullState, until } from "./page_harness.mjs";

const NVIDIA = { id: "gpu-nv", name: "GeForce RTX 3060", kind: "discrete", usable: true, reason: "", vendorId: 4318 };
const AMD = { id: "gpu-amd", name: "Radeon RX 6600", kind: "discrete", usable: true, reason: "", vendorId: 4098 };
const INTEL = { id: "gpu-intel", name: "UHD Graphics 770", kind: "igpu", usable: false, reason: "unsupported_device", vendorId: 32902 };
const OPTIONS = [
  { q: 0, ms: 0, text: "Off" }, { q: 1, ms: 10.7, text: "10.7 ms (1 block)" }, { q: 2, ms: 21.3, text: "21.3 ms (2 blocks)" },
];
// An engine group as the plug-in pushes it: GPU chosen and running on the NVIDIA card.
const ENGINE = Object.freeze({
  gpuResolved: true, gpuAvailable: true, gpuReason: "ok", gpuDevices: [NVIDIA, AMD], gpuDevice: "gpu-nv",
  engine: "gpu", engineActive: "gpu", engineForcedCpuForSession: false, engineStatusReason: "",
  engineOomNoticeDismissed: false, engineBuildGeneration: 1, hybridMode: 0, latencyQ: 1, latencyApplies: true,
  engineBackends: { cpu: true, gpu: true, hybrid: true }, latencyOptions: OPTIONS, remember: true,
  clockKeepAlive: false, clockKeepAliveBuilt: false, engineBusy: false, blockSize: 512, sampleRate: 48000, missCount: 0,
});

const engineView = (page) => page.evaluate(() => {
  const hint = (id) => (byId(id).hidden ? "" : byId(id).textContent);
  const options = (id) => Array.from(byId(id).options, (o) => (o.disabled ? "(off) " : "") + o.textContent);
  return {
    choice: byId("engineSelect").value, choices: options("engineSelect"), engineHint: hint("engineHint"),
    error: hint("engineError"),
    devices: options("engineDeviceSelect"), device: byId("engineDeviceSelect").value,
    deviceOff: byId("engineDeviceSelect").disabled, deviceHint: hint("engineDeviceHint"),
    clockRow: !byId("engineClockRow").hidden, clockOff: byId("engineClockToggle").disabled, clockHint: hint("engineClockHint"),
    latencies: options("engineLatencySelect"), latency: byId("engineLatencySelect").value,
    latencyOff: byId("engineLatencySelect").disabled, latencyHint: hint("engineLatencyHint"),
    status: byId("engineStatusLine").hidden ? null : byId("engineStatusLine").textContent,
    marked: byId("engineStatusLine").classList.contains("marked"),
  };
});

const pick = (view, keys) => Object.fromEntries(keys.map((k) => [k, view[k]]));

/** With Settings open, pushes each case's fields over ENGINE (undefined ones left out)
    and compares the panel's view of the keys the case expects. */
async function expectEngineViews({ page, send }, cases) {
  await send("onState", fullState);
  await page.click("#settingsBtn");
  for (const [patch, expected] of cases) {
    const record = { ...ENGINE, ...patch };
    for (const [k, v] of Object.entries(record)) if (v === undefined) delete record[k];
    await send("onState", record);
    assert.deepEqual(pick(await engineView(page), Object.keys(expected)), expected, JSON.stringify(patch));
  }
}

test("the engine choice: CPU while probing, GPU for hybrid, and why GPU can't be chosen", async () => {
  const cases = [
    [{ gpuResolved: false, gpuAvailable: false, gpuReason: "probing", engine: "cpu", engineActive: "cpu" },
      { choice: "cpu", choices: ["CPU", "(off) GPU"], engineHint: "Checking this computer…" }],
    [{ engine: "hybrid", engineActive: "hybrid" }, { choice: "gpu", choices: ["CPU", "GPU"], engineHint: "" }],
    [{ engine: undefined, gpuProcessing: true }, { choice: "gpu", choices: ["CPU", "GPU"], engineHint: "" }],
    [{ gpuAvailable: false, gpuReason: "no_runtime" },
      { choice: "cpu", choices: ["CPU", "(off) GPU"], engineHint: "No graphics driver found for GPU processing" }],
    [{ gpuAvailable: false, gpuReason: "something_new" },
      { choice: "cpu", choices: ["CPU", "(off) GPU"], engineHint: "Not available on this computer" }],
    [{ engineBackends: { cpu: true, gpu: false, hybrid: true } },
      { choice: "cpu", choices: ["CPU", "(off) GPU — not in this version"], engineHint: "GPU processing isn't in this version — running on CPU" }],
  ];
  await withPluginPage({}, async (opened) => {
    await expectEngineViews(opened, cases);
  });
});

test("the device and clock rows follow the GPU, its devices and the running engine", async () => {
  const cases = [
    [{}, { devices: ["(choose…)", "GeForce RTX 3060", "Radeon RX 6600"], device: "gpu-nv", deviceOff: false,
      deviceHint: "Processing runs on this graphics card", clockRow: false }],
    [{ engineActive: "cpu", gpuDevice: "gpu-amd", clockKeepAliveBuilt: true },
      { device: "gpu-amd", deviceHint: "Processing will run on this graphics card", clockRow: false, clockHint: "Only NVIDIA graphics cards can do this" }],
    [{ gpuDevice: "" }, { device: "", deviceOff: false, deviceHint: "" }],
    [{ gpuDevice: "gone" }, { device: "", deviceHint: "" }],
    [{ gpuDevices: [INTEL], gpuDevice: "" },
      { devices: ["(choose…)", "(off) UHD Graphics 770 (integrated) — This graphics card isn't supported"], deviceOff: true,
        deviceHint: "No compatible graphics card found" }],
    [{ gpuDevices: [{ ...AMD, usable: false, reason: "vendor_blocked" }], gpuDevice: "" },
      { devices: ["(choose…)", "(off) Radeon RX 6600 — vendor_blocked"] }],
    [{ gpuResolved: false, gpuAvailable: false, gpuReason: "probing" }, { deviceOff: true, deviceHint: "Checking this computer…" }],
    // The CPU engine: the NVIDIA card's clock row stays in view, but only the GPU engine pins it.
    [{ engine: "cpu", engineActive: "cpu" },
      { deviceOff: true, deviceHint: "Available when Engine is GPU", clockRow: true, clockOff: true, clockHint: "Not available in this version" }],
    [{ engine: "cpu", engineActive: "cpu", clockKeepAliveBuilt: true },
      { clockRow: true, clockOff: true, clockHint: "Available when Engine is GPU" }],
    [{ clockKeepAliveBuilt: true, clockKeepAlive: true }, { clockRow: true, clockOff: false, clockHint: "" }],
  ];
  await withPluginPage({}, async (opened) => {
    await expectEngineViews(opened, cases);
    assert.equal(await opened.page.isChecked("#engineClockToggle"), true, "the pinned clock is shown checked");
  });
});

test("the latency row: the pushed options or a single Off, and when the choice applies", async () => {
  const cases = [
    [{}, { latencies: ["Off", "10.7 ms (1 block)", "21.3 ms (2 blocks)"], latency: "1", latencyOff: false, latencyHint: "" }],
    [{ latencyOptions: [] }, { latencies: ["Off"], latencyOff: false }],
    [{ latencyOptions: [{ q: 0 }, { q: 4 }], latencyQ: 4 }, { latencies: ["Off", "4 blocks"], latency: "4" }],
    [{ engine: "cpu", engineActive: "cpu" }, { latencyOff: true, latencyHint: "Available when Engine is GPU" }],
    [{ latencyApplies: false }, { latencyOff: true, latencyHint: "" }],
    [{ latencyApplies: null, engineActive: "cpu" }, { latencyOff: false, latencyHint: "Available once this engine is running" }],
  ];
  await withPluginPage({}, async (opened) => {
    await expectEngineViews(opened, cases);
  });
});

test("the user's engine, device, latency and box changes reach the plug-in and show at once", async () => {
  await withPluginPage({}, async ({ page, send, callsOf }) => {
    await send("onState", { ...fullState, ...ENGINE, engine: "cpu", engineActive: "cpu", latencyApplies: false });
    await page.click("#settingsBtn");
    await page.selectOption("#engineSelect", "gpu");
    assert.deepEqual(await callsOf("setEngine"), [["gpu"]]);
    const view = await engineView(page);
    assert.deepEqual(pick(view, ["choice", "deviceOff", "latencyOff", "latencyHint"]),
      { choice: "gpu", deviceOff: false, latencyOff: false, latencyHint: "Available once this engine is running" },
      "the engine's earlier word on the latency is forgotten");
    await page.selectOption("#engineDeviceSelect", "gpu-amd");
    assert.deepEqual(await callsOf("setGpuDevice"), [["gpu-amd"]]);
    await page.selectOption("#engineLatencySelect", "2");
    assert.deepEqual(await callsOf("setLatencyQ"), [[2]]);
    await page.click("#engineRememberToggle");
    assert.deepEqual(await callsOf("setRememberEngineSettings"), [[false]]);
    await send("onState", { clockKeepAliveBuilt: true, gpuDevice: "gpu-nv" });
    await page.click("#engineClockToggle");
    assert.deepEqual(await callsOf("setClockKeepAlive"), [[true]]);
    assert.deepEqual(await callsOf("setHybridMode"), [], "the page never offers the hybrid mode");
  });
});

test("the error and status lines: start failures, other reasons, a session forced onto the CPU", async () => {
  const cases = [
    [{ engineStatusReason: "hybrid_bad_geometry", engine: "hybrid", engineActive: "cpu" },
      { error: "Hybrid can't run at this buffer size and latency setting — change Latency, or switch Engine to GPU or CPU",
        status: "Currently running on CPU" }],
    [{ engineStatusReason: "engine_device_stopped" },
      { error: "", status: "The graphics card stopped responding — switch Engine to CPU and back to restart it" }],
    [{ engineStatusReason: "engine_zero_allowance" }, { error: "", status: null }],
    // A remembered hybrid cell runs as the GPU engine, which the choice shows.
    [{ engineStatusReason: "", engine: "hybrid", engineActive: "gpu" }, { error: "", status: null }],
    [{ engineStatusReason: "an_unknown_reason", engineActive: "cpu" },
      { error: "", status: "Currently running on CPU · GPU processing isn't running" }],
    [{ engineStatusReason: "engine_declined", engineForcedCpuForSession: true, engineActive: "cpu" },
      { error: "", status: "Still checking this computer — running on CPU until it finishes" }],
  ];
  await withPluginPage({}, async (opened) => {
    await expectEngineViews(opened, cases);
  });
});

test("out of GPU memory: CPU shown, the notice once per build generation, gone after 30 s or on closing Settings", async () => {
  const OOM = { ...ENGINE, engineStatusReason: "engine_out_of_vram", engineActive: "cpu", engineBuildGeneration: 4 };
  const NOTICE = "GPU processing failed to initialize, not enough vram";
  await withPluginPage({ clock: true }, async ({ page, send, callsOf, advance }) => {
    await send("onState", { ...fullState, ...OOM });
    assert.equal((await engineView(page)).choice, "cpu");
    assert.deepEqual(await callsOf("reportEngineOomNoticeSeen"), [], "not seen while Settings is closed");

    await page.click("#settingsBtn");
    assert.equal((await engineView(page)).error, NOTICE);
    assert.deepEqual(await callsOf("reportEngineOomNoticeSeen"), [[4]]);
    await send("onState", { missCount: 1 });
    await advance(29000);
    assert.equal((await engineView(page)).error, NOTICE);
    assert.deepEqual(await callsOf("clearEngineOomNotice"), []);
    await advance(1000);
    assert.deepEqual(await callsOf("clearEngineOomNotice"), [[4]]);
    assert.equal((await engineView(page)).error, "", "dismissed for this generation");
    await page.click("#settingsCloseBtn");
    await page.click("#settingsBtn");
    assert.equal((await engineView(page)).error, "");
    assert.deepEqual(await callsOf("reportEngineOomNoticeSeen"), [[4]], "seen once per generation");

    // The next build fails the same way: shown again, and closing Settings dismisses it.
    await send("onState", { engineBuildGeneration: 5 });
    assert.equal((await engineView(page)).error, NOTICE);
    assert.deepEqual(await callsOf("reportEngineOomNoticeSeen"), [[4], [5]]);
    await page.click("#settingsCloseBtn");
    assert.deepEqual(await callsOf("clearEngineOomNotice"), [[4], [5]]);
    await advance(31000);
    assert.deepEqual(await callsOf("clearEngineOomNotice"), [[4], [5]], "the 30 s timer was cancelled");

    // The plug-in's own word: a dismissed notice stays hidden in a new page.
    await send("onState", { engineBuildGeneration: 6, engineOomNoticeDismissed: true });
    await page.click("#settingsBtn");
    assert.equal((await engineView(page)).error, "");
    assert.deepEqual(await callsOf("reportEngineOomNoticeSeen"), [[4], [5]]);
  });
});

test("dropouts: counted per episode, with their age, and a click starts a new episode", async () => {
  await withPluginPage({ clock: true }, async ({ page, send, advance }) => {
    await send("onState", { ...fullState, ...ENGINE, missCount: 3 });
    await page.click("#settingsBtn");
    const steps = [
      [0, { missCount: 3 }, "3 dropouts detected earlier in this session", false],
      [6 * 60000, { missCount: 5 }, "2 dropouts detected, most recent just now", true],
      [2 * 60000, null, "2 dropouts detected, most recent 2 minutes ago", true],
      [60000, { missCount: 6 }, "3 dropouts detected, most recent just now", true],
      [6 * 60000, null, "3 dropouts detected, most recent 6 minutes ago", false],
      [60000, { missCount: 7 }, "1 dropout detected, most recent just now", true],
      [0, { missCount: 2 }, "2 dropouts detected earlier in this session", false],
      [0, { missCount: 4, gpuDevice: "gpu-amd" }, null, false],
      [0, { missCount: 5 }, "1 dropout detected, most recent just now", true],
      [0, { missCount: 6, engine: "cpu", engineActive: "cpu" }, null, false],
    ];
    for (const [wait, record, status, marked] of steps) {
      if (wait) await advance(wait);
      if (record) await send("onState", record);
      const view = await engineView(page);
      assert.deepEqual({ status: view.status, marked: view.marked }, { status, marked }, JSON.stringify([wait, record]));
    }

    await send("onState", { engine: "gpu", engineActive: "gpu" });
    await send("onState", { missCount: 9 });
    assert.equal((await engineView(page)).status, "3 dropouts detected, most recent just now");
    await page.click("#engineDropoutBtn");
    assert.equal((await engineView(page)).status, null);
    assert.equal(await page.evaluate(() => document.activeElement.id), "engineLatencySelect");
    await send("onState", { missCount: 10, engine: "cpu", engineActive: "cpu" });
    await send("onState", { missCount: 11 });
    await page.click("#engineDropoutBtn");
    assert.equal(await page.evaluate(() => document.activeElement.id), "engineSelect", "the latency choice is off with the CPU");
  });
});

// The knob block of a helper that is not running, as the plug-in pushes it.
const IDLE_PAIRING = Object.freeze({ state: "idle", message: "", mark: "", dots: false, keepCode: false, cancel: false, open: false, btTrigger: true });
const KNOB = Object.freeze({
  helperStartOffer: false, helperStartEnabled: false, status: "Velko helper not running", kind: "none", firmware: "",
  firmwareState: 0, firmwarePercent: 0, registered: false, target: false, followed: false, pairOffer: "", pairOfferShort: "",
  canPairRadio: false, pairing: IDLE_PAIRING, os: "linux",
});
const knob = (patch) => ({ knob: { ...KNOB, ...patch } });

async function withController(body, options = {}) {
  await withPluginPage(options, async (opened) => {
    await opened.send("onState", { ...fullState, ...ENGINE, ...knob({}), linkedSync: { on: false, available: true, calUnavailable: false } });
    await opened.page.click("#settingsBtn");
    await body(opened);
  });
}

test("knob status, mark and firmware line, with an announcement per state and per ten percent", async () => {
  await withPluginPage({}, async ({ page, send }) => {
    assert.equal(await page.textContent("#knobStatus"), "Velko helper not running", "before the first push");
    await send("onState", { ...fullState, ...knob({}) });
    await page.click("#settingsBtn");
    const view = () => page.evaluate(() => ({
      status: byId("knobStatus").textContent, mark: byId("knobMark").hidden ? "" : byId("knobMark").className, tip: byId("knobMark").title,
      firmware: byId("knobFirmware").hidden ? "" : byId("knobFirmware").textContent, failed: byId("knobFirmware").classList.contains("failed"),
      announced: byId("knobAnnounce").textContent,
    }));
    assert.deepEqual(await view(), { status: "Velko helper not running", mark: "", tip: "Velko helper not running", firmware: "", failed: false, announced: "" });
    await send("onState", knob({ status: "Knob pairing failed — pair it again", kind: "err" }));
    assert.deepEqual(await view(), { status: "Knob pairing failed — pair it again", mark: "knob-mark err", tip: "Knob pairing failed — pair it again", firmware: "", failed: false, announced: "" });

    const download = (percent) => knob({ kind: "ok", status: "Knob connected via USB", firmwareState: 4, firmwarePercent: percent,
      firmware: "Downloading knob firmware 1.0.0345… " + percent + "\u00A0%" });
    const steps = [
      [download(12), false, "Downloading knob firmware 1.0.0345… 12\u00A0%"],
      [download(18), false, "Downloading knob firmware 1.0.0345… 12\u00A0%"],
      [download(21), false, "Downloading knob firmware 1.0.0345… 21\u00A0%"],
      [knob({ firmwareState: 6, firmware: "Knob firmware update failed (no response)" }), true, "Knob firmware update failed (no response)"],
      [knob({ firmwareState: 3, firmware: "Firmware 1.0.0345 failed on this knob — update by USB" }), true, "Firmware 1.0.0345 failed on this knob — update by USB"],
    ];
    for (const [record, failed, announced] of steps) {
      await send("onState", record);
      const shown = await view();
      assert.deepEqual({ firmware: shown.firmware, failed: shown.failed, announced: shown.announced },
        { firmware: record.knob.firmware, failed, announced }, record.knob.firmware);
    }
  });
});

test("Start helper, knobControllerShown on changes only, and focus when the button goes", async () => {
  await withPluginPage({}, async ({ page, send, callsOf }) => {
    await send("onState", { ...fullState, ...knob({ helperStartOffer: true, helperStartEnabled: true }) });
    assert.deepEqual(await callsOf("knobControllerShown"), []);
    await page.click("#settingsBtn");
    await send("onState", knob({ helperStartOffer: true, helperStartEnabled: true, status: "again" }));
    assert.deepEqual(await callsOf("knobControllerShown"), [[true]]);
    await page.click("#knobStartBtn");
    assert.deepEqual(await callsOf("startTilmet"), [[]]);
    assert.equal(await page.evaluate(() => document.activeElement.id), "knobStartBtn");
    await send("onState", knob({ helperStartOffer: true, helperStartEnabled: false, status: "Starting the Tilmet…", kind: "warn" }));
    assert.equal(await page.isDisabled("#knobStartBtn"), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), "settingsCloseBtn");
    await page.click("#knobStartBtn", { force: true });
    assert.equal((await callsOf("startTilmet")).length, 1, "a disabled button starts nothing");
    await send("onState", knob({}));
    assert.equal(await page.isVisible("#knobStartBtn"), false);

    await page.keyboard.press("Escape");
    await page.click("#settingsBtn");
    await page.click("#settingsCloseBtn");
    assert.deepEqual(await callsOf("knobControllerShown"), [[true], [false], [true], [false]]);
  });
});

test("a pair offer is answered once; a new offer id enables Pair and Ignore again", async () => {
  await withController(async ({ page, send, callsOf }) => {
    const offer = (id, short) => knob({ registered: true, status: "New knob found", kind: "warn", pairOffer: id, pairOfferShort: short });
    await send("onState", offer("0102030405060708", "0506"));
    assert.equal(await page.textContent("#knobOfferText"), "Knob ·0506 wants to pair with this computer");
    await page.click("#knobOfferPairBtn");
    assert.deepEqual(await callsOf("confirmKnobPair"), [[true, "0102030405060708"]]);
    const disabled = () => page.evaluate(() => [byId("knobOfferPairBtn").disabled, byId("knobOfferIgnoreBtn").disabled]);
    assert.deepEqual(await disabled(), [true, true]);
    await send("onState", offer("0102030405060708", "0506"));
    assert.deepEqual(await disabled(), [true, true], "the same offer stays answered");
    await send("onState", offer("a1a2a3a4a5a6a7a8", "A5A6"));
    assert.deepEqual(await disabled(), [false, false]);
    await page.click("#knobOfferIgnoreBtn");
    assert.deepEqual(await callsOf("confirmKnobPair"), [[true, "0102030405060708"], [false, "a1a2a3a4a5a6a7a8"]]);
    await send("onState", knob({ registered: true }));
    assert.equal(await page.isVisible("#knobOfferRow"), false);
  });
});

test("forgetting this computer's pairing takes two clicks within 5 s", async () => {
  await withController(async ({ page, send, callsOf, advance }) => {
    await send("onState", knob({ registered: true, canPairRadio: true }));
    const view = () => page.evaluate(() => [byId("knobForgetBtn").textContent, byId("knobForgetBtn").classList.contains("danger"), byId("knobForgetHint").textContent]);
    const HINT = "Clears this computer's pairing, then pairs the next knob connected over USB";
    assert.deepEqual(await view(), ["Forget", false, HINT]);
    await page.click("#knobForgetBtn");
    assert.deepEqual(await view(), ["Click again to forget", true, HINT]);
    await advance(5200);
    assert.deepEqual(await view(), ["Forget", false, HINT], "the arming lapsed");
    await page.click("#knobForgetBtn");
    await advance(4000);
    await page.click("#knobForgetBtn");
    assert.deepEqual(await callsOf("forgetKnob"), [[]]);
    assert.deepEqual(await view(), ["Forget", false, "Pairing cleared. Connect the knob over USB to pair it again."]);

    await page.click("#knobForgetBtn");
    await send("onState", knob({ registered: true, pairOffer: "0102030405060708", pairOfferShort: "0506" }));
    assert.deepEqual(await view(), ["Forget", false, HINT], "a pair offer disarms it");
    await send("onState", knob({ registered: false }));
    assert.equal(await page.isVisible("#knobForgetRow"), false);
    assert.deepEqual(await callsOf("forgetKnob"), [[]]);
  }, { clock: true });
});

const PAIRED_AT = Date.UTC(2025, 10, 3, 12, 0, 0);
const KNOBS = [
  { id: "00000000000a0001", short: "0A00", active: true, badge: 3, connected: true, carrier: "USB", pairedAt: PAIRED_AT },
  { id: "00000000000b0002", short: "0B00", active: false, badge: 1, connected: false, carrier: "Bluetooth", pairedAt: 0 },
  { id: "00000000000c0003", short: "0C00", active: false, badge: 2, connected: false, carrier: "Wi-Fi", pairedAt: 0 },
  { id: "00000000000d0004", short: "0D00", active: false, badge: 0, connected: false, carrier: "Wi-Fi", pairedAt: PAIRED_AT },
  { id: "00000000000e0005", short: "0E00", active: false, badge: 3, connected: true, carrier: "Bluetooth", pairedAt: 0 },
];
const listView = (page) => page.evaluate(() => Array.from(document.querySelectorAll("#knobList .knob-row"), (row) => ({
  label: row.querySelector(".knob-label").textContent,
  meta: row.querySelector(".knob-meta").textContent,
  badge: row.querySelector(".knob-badge").textContent,
  ringed: row.classList.contains("ringed"),
  actions: Array.from(row.querySelector(".knob-actions").children, (a) => (a.disabled ? "(off:" + a.title + ") " : "") + a.textContent),
  note: row.querySelector(".knob-note") ? row.querySelector(".knob-note").textContent : "",
})));

test("the paired-knob list: the active knob first, every row's texts and actions", async () => {
  await withController(async ({ page, send, callsOf }) => {
    const date = await page.evaluate((t) => new Date(t).toLocaleDateString(), PAIRED_AT);
    await send("onState", knob({ registered: true, knobs: KNOBS }));
    assert.equal(await page.isVisible("#knobForgetRow"), false, "the list stands in for the forget row");
    assert.equal(await page.textContent("#knobListHint"),
      "Select an available knob to make it active. Activating a knob disables it in the other loaders unless the instances are synced.");
    const usb = { label: "Knob ·0A00, the knob in use", meta: "Connected via USB · paired " + date, badge: "Connected", ringed: true,
      actions: ["Use this knob", "Connected by cable — unplug to forget"], note: "" };
    assert.deepEqual(await listView(page), [usb], "collapsed: the active knob only");
    assert.equal(await page.textContent("#knobListToggle"), "Show all knobs");
    await page.click("#knobListToggle");
    assert.equal(await page.textContent("#knobListToggle"), "Hide other knobs");
    assert.deepEqual(await listView(page), [
      usb,
      { label: "Knob ·0B00", meta: "", badge: "Available", ringed: false, actions: ["Use this knob", "Forget"], note: "" },
      { label: "Knob ·0C00", meta: "In use on another computer", badge: "Unavailable", ringed: false,
        actions: ["(off:This knob is in use on another computer) Use this knob", "Forget"], note: "" },
      { label: "Knob ·0D00", meta: "Paired " + date, badge: "Disconnected", ringed: false,
        actions: ["(off:This knob is not connected) Use this knob", "Forget"], note: "" },
      { label: "Knob ·0E00", meta: "Connected via Bluetooth", badge: "Connected", ringed: false, actions: ["Use this knob", "Forget"], note: "" },
    ]);

    await page.locator("#knobList .knob-row", { hasText: "0B00" }).locator(".knob-label").click();
    await page.locator("#knobList .knob-row", { hasText: "0D00" }).locator(".knob-label").click();
    await page.locator("#knobList .knob-row", { hasText: "0A00" }).getByText("Use this knob").click();
    assert.deepEqual(await callsOf("selectKnobHere"), [["00000000000b0002"], ["00000000000a0001"]], "a disconnected row is not selectable");

    // This instance drives the ringed knob: it offers no "Use this knob" any more.
    await send("onState", knob({ registered: true, knobs: KNOBS, target: true }));
    assert.deepEqual((await listView(page))[0].actions, ["Connected by cable — unplug to forget"]);
    await send("onState", knob({ registered: true, knobs: [KNOBS[1]] }));
    assert.equal(await page.textContent("#knobListHint"), "The knob this computer is paired to");
    assert.equal(await page.isVisible("#knobListToggle"), false);
  });
});

test("Forget on two rows arms only the second; its note says what forgetting does on this system", async () => {
  const notes = {
    linux: {
      "0D00": "This computer forgets the knob. If it was paired over Bluetooth, this computer also removes it from its Bluetooth devices where it can. A Wi-Fi knob is told only if it is free and can be reached now. Any other computers paired with the knob stay paired.",
      "0E00": "The Bluetooth link is dropped and this computer removes the knob from its Bluetooth devices where it can. Any other computers paired with the knob stay paired.",
    },
    macos: {
      "0D00": "This computer forgets the knob. A Wi-Fi knob is told only if it is free and can be reached now. Any other computers paired with the knob stay paired.",
      "0E00": "The Bluetooth link is dropped. Any other computers paired with the knob stay paired.",
    },
  };
  const wifi = { ...KNOBS[4], id: "00000000000f0006", short: "0F00", carrier: "Wi-Fi" };
  for (const os of ["linux", "macos"]) {
    await withController(async ({ page, send, callsOf, advance }) => {
      await send("onState", knob({ registered: true, knobs: [...KNOBS, wifi], os }));
      await page.click("#knobListToggle");
      const forget = (short) => page.locator("#knobList .knob-row", { hasText: short }).locator('button[data-action="forget"]');
      const armed = async () => (await listView(page)).filter((r) => r.note).map((r) => [r.label, r.note]);
      await forget("0D00").click();
      await forget("0E00").click();
      assert.deepEqual(await armed(), [["Knob ·0E00", notes[os]["0E00"]]]);
      assert.equal(await forget("0E00").textContent(), "Click again to forget");
      await forget("0D00").click();
      assert.deepEqual(await armed(), [["Knob ·0D00", notes[os]["0D00"]]]);
      await forget("0F00").click();
      assert.deepEqual(await armed(), [["Knob ·0F00", "The knob drops its pairing with this computer now. Any other computers paired with the knob stay paired."]]);
      await advance(5200);
      assert.deepEqual(await armed(), [], "the arming lapsed");
      assert.deepEqual(await callsOf("forgetKnobId"), []);
      await forget("0E00").click();
      await advance(4900);
      await forget("0E00").click();
      assert.deepEqual(await callsOf("forgetKnobId"), [["00000000000e0005"]]);
      assert.deepEqual(await callsOf("selectKnobHere"), [], "the buttons do not select their row");
    }, { clock: true });
  }
});

test("the list keeps the focused button across a rebuild, collapses when Settings closes, and hands focus on when it goes", async () => {
  await withController(async ({ page, send }) => {
    await send("onState", knob({ registered: true, knobs: KNOBS }));
    await page.click("#knobListToggle");
    await page.locator("#knobList .knob-row", { hasText: "0D00" }).locator('button[data-action="forget"]').focus();
    const changed = KNOBS.map((k) => (k.short === "0B00" ? { ...k, badge: 0 } : k));
    await send("onState", knob({ registered: true, knobs: changed }));
    assert.equal((await listView(page))[1].badge, "Disconnected", "rebuilt");
    assert.deepEqual(await page.evaluate(() => [document.activeElement.dataset.action, document.activeElement.closest(".knob-row").dataset.knobId]),
      ["forget", "00000000000d0004"]);
    await send("onState", knob({ registered: true, knobs: [] }));
    assert.equal(await page.isVisible("#knobListRow"), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), "settingsCloseBtn");

    await send("onState", knob({ registered: true, knobs: KNOBS }));
    await page.click("#knobListToggle");
    assert.equal((await listView(page)).length, 5);
    await page.click("#settingsCloseBtn");
    await page.click("#settingsBtn");
    assert.equal((await listView(page)).length, 1, "closing Settings collapsed the list");
  });
});

const codeView = (page) => page.evaluate(() => ({
  code: byId("knobCode").value, readOnly: byId("knobCode").readOnly, button: byId("knobPairBtn").textContent, enabled: !byId("knobPairBtn").disabled,
}));

test("the pair code keeps four ASCII digits; Pair sends them, or an empty code for Bluetooth", async () => {
  await withController(async ({ page, send, callsOf }) => {
    await send("onState", knob({ registered: true, canPairRadio: true }));
    assert.deepEqual(await codeView(page), { code: "", readOnly: false, button: "Pair", enabled: true }, "empty: pairs over Bluetooth");
    await page.click("#knobPairBtn");
    assert.deepEqual(await callsOf("setKnobRadioPairing"), [[true, ""]]);

    const cases = [["12a\uFF134", "1234"], ["１２３", "123"], ["98 76-5", "9876"], ["x", ""]];
    for (const [typed, kept] of cases) {
      await page.fill("#knobCode", "");
      await page.click("#knobCode");
      await page.keyboard.type(typed);
      assert.equal(await page.inputValue("#knobCode"), kept, typed);
    }
    await page.fill("#knobCode", "");
    await page.keyboard.type("12a\uFF134");
    assert.deepEqual(await codeView(page), { code: "1234", readOnly: false, button: "Pair", enabled: true });
    await page.keyboard.type("5");
    assert.equal(await page.inputValue("#knobCode"), "1234", "at most four");
    await page.keyboard.press("Enter");
    assert.deepEqual((await callsOf("setKnobRadioPairing")).at(-1), [true, "1234"]);
    await page.keyboard.press("Backspace");
    assert.deepEqual(await codeView(page), { code: "123", readOnly: false, button: "Pair", enabled: false });
    await send("onState", knob({ registered: true, canPairRadio: true, pairing: { ...IDLE_PAIRING, open: true, state: "searching" } }));
    await page.fill("#knobCode", "");
    assert.equal((await codeView(page)).enabled, false, "an empty code pairs over Bluetooth only while no pairing is open");

    await send("onState", knob({ registered: true, canPairRadio: false }));
    assert.equal(await page.isVisible("#knobRadioRow"), false);
  });
});

test("wireless pairing follows the pushed dialog: read-only while exchanging, Cancel, Escape, cleared codes, dots", async () => {
  await withController(async ({ page, send, callsOf, advance }) => {
    const pairing = (patch) => knob({ registered: true, canPairRadio: true, pairing: { ...IDLE_PAIRING, ...patch } });
    await send("onState", pairing({}));
    await page.fill("#knobCode", "4321");
    await send("onState", pairing({ state: "exchanging", message: "Connecting", mark: "warn", dots: true, cancel: true, open: true }));
    assert.deepEqual(await codeView(page), { code: "4321", readOnly: true, button: "Cancel", enabled: true });
    const status = () => page.evaluate(() => [byId("knobPairStatus").textContent, byId("knobPairStatus").className, byId("knobPairStatus").getAttribute("role")]);
    assert.deepEqual(await status(), ["Connecting.", "knob-pair-status warn", null]);
    await page.click("#knobPairBtn");
    assert.equal((await callsOf("setKnobRadioPairing")).length, 0, "a click just after the label changed is ignored");
    await advance(400);
    assert.deepEqual(await status(), ["Connecting..", "knob-pair-status warn", null]);
    await advance(400);
    assert.equal((await status())[0], "Connecting...");
    await advance(400);
    assert.equal((await status())[0], "Connecting.");
    await page.click("#knobPairBtn");
    assert.deepEqual(await callsOf("setKnobRadioPairing"), [[false, ""]]);

    await page.locator("#knobPairStatus").click();
    await page.keyboard.press("Escape");
    assert.deepEqual(await callsOf("setKnobRadioPairing"), [[false, ""], [false, ""]], "Escape cancels the open pairing");
    assert.equal(await page.evaluate(() => isOverlayOpen("settingsOverlay")), true, "and leaves Settings open");

    const RETRY = "Pairing didn't finish. The knob now shows a new code — type that one. If it still shows the same code, swipe out of Wi-Fi Pair Code and open it again.";
    await send("onState", pairing({ state: "retry", message: RETRY, mark: "err", open: true }));
    assert.deepEqual(await codeView(page), { code: "", readOnly: false, button: "Pair", enabled: false });
    assert.deepEqual(await status(), [RETRY, "knob-pair-status err", "alert"]);
    await page.fill("#knobCode", "1111");
    await send("onState", pairing({ state: "expired", message: "Knob not found", mark: "err", keepCode: true }));
    assert.equal((await codeView(page)).code, "1111", "kept when the window closes with keepCode");
    await send("onState", pairing({ state: "searching", open: true, cancel: true }));
    assert.equal((await codeView(page)).button, "Pair", "a typed code pairs rather than cancels");
    await send("onState", pairing({ state: "expired", message: "Pairing timed out. Enter the code the knob shows now.", mark: "err" }));
    assert.equal((await codeView(page)).code, "", "cleared when the window closes without keepCode");
    await page.keyboard.press("Escape");
    assert.equal((await callsOf("setKnobRadioPairing")).length, 2, "no pairing open: Escape closes Settings");
    assert.equal(await page.evaluate(() => isOverlayOpen("settingsOverlay")), false);
  }, { clock: true });
});

test("after every pairing message the box takes the new code typed into it", async () => {
  await withController(async ({ page, send, callsOf }) => {
    const pairing = (patch) => knob({ registered: true, canPairRadio: true, pairing: { ...IDLE_PAIRING, ...patch } });
    const cases = [
      ["Knob not found", { state: "expired", message: "Knob not found", mark: "err", keepCode: true }],
      ["a search with the code", { state: "searching", message: "Connecting", mark: "warn", dots: true, cancel: true, open: true }],
      ["a code spent, the window open", { state: "retry", message: "Pairing didn't finish.", mark: "err", open: true }],
    ];
    for (const [name, patch] of cases) {
      await send("onState", pairing({}));
      await page.fill("#knobCode", "1111");
      await send("onState", pairing(patch));
      await page.click("#knobCode");
      await page.keyboard.press("End");
      await page.keyboard.type("2468");
      assert.equal(await page.inputValue("#knobCode"), "2468", name);
      await page.keyboard.press("Enter");
      assert.deepEqual((await callsOf("setKnobRadioPairing")).at(-1), [true, "2468"], name);
      // Without a new message the box edits as usual: a fifth digit is not taken.
      await page.keyboard.type("9");
      assert.equal(await page.inputValue("#knobCode"), "2468", name + ": then at most four");
    }
  });
});

test("the wireless pairing help tells this system's Bluetooth steps", async () => {
  for (const [os, ending] of [
    ["linux", "You can also add the knob from your computer's Bluetooth settings while the knob's Bluetooth page is open."],
    ["macos", "When your Mac asks for a code, type the four digits the knob shows into that prompt, not here."],
  ]) {
    await withController(async ({ page, send }) => {
      await send("onState", knob({ registered: true, canPairRadio: true, os }));
      await page.click("#knobRadioHelp .help-button");
      const paragraphs = await page.evaluate(() => Array.from(document.querySelectorAll("#knobRadioHelp .help-panel p"), (p) => p.textContent));
      assert.equal(paragraphs.length, 2);
      assert.ok(paragraphs[0].startsWith("Make sure the knob and this computer are on the same network."), paragraphs[0]);
      assert.ok(paragraphs[1].startsWith("On the knob, swipe up to open the menu, then open Connection › Bluetooth"), paragraphs[1]);
      assert.ok(paragraphs[1].endsWith(ending), paragraphs[1]);
      assert.equal(await page.isVisible("#knobRadioHelp .help-panel"), true);
      // The pointer leaves, or a hover over the button shown again would reopen the help.
      await page.mouse.move(0, 0);
      await send("onState", knob({ registered: true, canPairRadio: false, os }));
      await send("onState", knob({ registered: true, canPairRadio: true, os }));
      assert.equal(await page.isVisible("#knobRadioHelp .help-panel"), false, "hiding the row closed its help");
    });
  }
});

test("instance sync: the switch, its status and the linked calibration line", async () => {
  const cases = [
    [{ available: false, on: true, calUnavailable: true }, { checked: false, disabled: true, dimmed: true, status: "Sync unavailable: can't reach the shared folder", cal: false }],
    [{ available: true, on: false, calUnavailable: true }, { checked: false, disabled: false, dimmed: false, status: "", cal: false }],
    [{ available: true, on: true, calUnavailable: false }, { checked: true, disabled: false, dimmed: false, status: "Sync on", cal: false }],
    [{ available: true, on: true, calUnavailable: true }, { checked: true, disabled: false, dimmed: false, status: "Sync on", cal: true }],
  ];
  await withController(async ({ page, send, callsOf }) => {
    for (const [linkedSync, expected] of cases) {
      await send("onState", { linkedSync });
      assert.deepEqual(await page.evaluate(() => ({
        checked: byId("knobSyncToggle").checked, disabled: byId("knobSyncToggle").disabled, dimmed: byId("knobSyncRow").classList.contains("dimmed"),
        status: byId("knobSyncStatus").textContent, cal: !byId("knobSyncCal").hidden,
      })), expected, JSON.stringify(linkedSync));
    }
    await page.click("#knobSyncToggle");
    assert.deepEqual(await callsOf("setLinkedSync"), [[false]]);
  });
});
