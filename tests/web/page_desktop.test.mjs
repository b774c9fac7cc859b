// Tessaly Desktop's host page against a fake host that keeps its own state: sources added,
// edited and removed (with the host's refusal shown), the output device, routing cells and
// presets, meters, bypass, MIDI learn and the mapping and input edits, diagnostics consent
// and the view request. The walk starts at the page's first screen and moves only by
// clicking and choosing in visible controls.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { mkdir, mkdtemp, readFile } from "node:fs/promises";
import os from "node:os";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { openPage, until } from "./page_harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
// The state a controller on the simulated machine answers (written by the host's bridge test).
const hostState = JSON.parse(readFileSync(path.join(here, "fixtures", "desktop_state.json"), "utf8"));

/** The names the host registers, read from its registration list. */
async function hostNativeNames() {
  const source = await readFile(path.join(here, "..", "..", "src", "desktop", "bridge", "web_bridge.cpp"), "utf8");
  return Array.from(source.matchAll(/^\s+add \("([A-Za-z]+)"/gm), (m) => m[1]);
}

/** A small host in the page: it keeps the state and answers as the controller does. */
function fakeHost(initial) {
  const state = JSON.parse(JSON.stringify(initial));
  const ok = { ok: true, reason: "" };
  const inputs = () => state.audioPath.inputs;
  const midi = () => state.midi;
  const midiAnswer = (error) => Object.assign(JSON.parse(JSON.stringify(state.midi)), error ? { error } : {});
  const learnReset = () => Object.assign(state.midi.learn, { active: false, target: "", targetName: "", seenText: "", seenKey: "", usable: false });
  const handlers = {
    getState: () => state,
    addInput: (row) => {
      if (inputs().length >= 2) return { ok: false, reason: "One system audio source and one hardware input for now. Remove one to add another." };
      inputs().push({ id: "hw", driver: row.driver, deviceId: "", enabled: true, role: "hardware",
        drivers: [{ driver: "auto", label: "Auto" }, { driver: "coreAudio", label: "Audio input" }], status: { dot: "idle", sentence: "Choose a device." } });
      state.matrix.rows.push({ id: "hw:0", label: "Input 1", group: "hw" });
      return ok;
    },
    setInput: (id, patch) => {
      const row = inputs().find((r) => r.id === id);
      if (!row) return { ok: false, reason: "No source row '" + id + "'." };
      Object.assign(row, patch);
      if (patch.deviceId !== undefined) row.status = { dot: "running", sentence: "Reads " + patch.deviceId };
      return ok;
    },
    removeInput: (id) => {
      state.audioPath.inputs = inputs().filter((r) => r.id !== id);
      state.matrix.rows = state.matrix.rows.filter((r) => !r.id.startsWith(id + ":"));
      return ok;
    },
    setOutput: (patch) => { Object.assign(state.audioPath.outputs[0], patch); return ok; },
    setMatrixCell: (r, c, on) => {
      const key = (cell) => cell[0] === r && cell[1] === c;
      state.matrix.cells = state.matrix.cells.filter((cell) => !key(cell));
      if (on) state.matrix.cells.push([r, c]);
      return true;
    },
    setMatrixPreset: (name) => {
      if (name === "clear") state.matrix.cells = [];
      else if (name === "identity") state.matrix.cells = state.matrix.rows.slice(0, state.matrix.cols).map((_, i) => [i, i]);
      else return false;
      return true;
    },
    setMatrixOutCell: () => true,
    setMatrixOutPreset: () => true,
    setBypass: (on) => { state.settings.loaderBypass = on === true; state.loader.bypass = on === true; return state.settings.loaderBypass; },
    openSystemAudioSettings: () => ({ ok: true }),
    setSettings: (edits) => {
      // As the host: the login entry is written (or not) and the switch shows what is there.
      if (edits.startOnLogin !== undefined) {
        const refused = state.app.autostartRefusal || "";
        state.app.autostartError = edits.startOnLogin ? refused : "";
        state.settings.startOnLogin = edits.startOnLogin === true && !refused;
      }
      if (edits.enabled !== undefined) state.settings.enabled = edits.enabled === true;
      return state;
    },
    telemetryGetStatus: () => ({ consent: "unknown", mode: "off", why: "telemetry does not run in this instance" }),
    telemetrySetConsent: (on) => ({ ok: false, reason: "Couldn't save your choice. Try again.", status: { consent: false, mode: "off", why: "" } }),
    checkForUpdates: () => ({ checking: true }),
    midiLearnStart: (target) => {
      const t = midi().targets.find((x) => x.id === target);
      if (!t) return midiAnswer("Unknown target: " + target);
      Object.assign(midi().learn, { active: true, target, targetName: t.name });
      return midiAnswer();
    },
    midiLearnLastTouched: () => midiAnswer("Touch a control in the Loader first"),
    midiLearnCommit: (options) => {
      const learn = midi().learn;
      if (!learn.active) return midiAnswer("Learn is not active");
      if (!learn.seenKey) return midiAnswer("Nothing learned yet");
      if (options.expectedKey !== learn.seenKey) return midiAnswer("The MIDI input changed, check it and press OK again");
      midi().mappings.push({ index: midi().mappings.length, target: learn.target, targetName: learn.targetName, type: "cc7", channel: 1,
        number: 8, sourceText: learn.seenText, mode: "toggle", softTakeover: false, softTakeoverApplies: false, modes: ["toggle", "momentary"], canBe14bit: false });
      learnReset();
      return midiAnswer();
    },
    midiLearnCancel: () => { learnReset(); return midiAnswer(); },
    midiSetMapping: (index, patch, expected) => {
      const m = midi().mappings[index];
      if (!m) return midiAnswer("No mapping at index " + index);
      if (expected && expected !== m.target) return midiAnswer("Mapping changed, try again");
      if (patch.type === "cc14") { m.type = "cc14"; m.sourceText = "CC 7+39 ch 1 (14-bit)"; }
      if (patch.type === "cc7") { m.type = "cc7"; m.sourceText = "CC 7 ch 1"; }
      if (patch.mode) m.mode = patch.mode;
      if (patch.softTakeover !== undefined) m.softTakeover = patch.softTakeover;
      return midiAnswer();
    },
    midiRemoveMapping: (index, expected) => {
      const m = midi().mappings[index];
      if (!m) return midiAnswer("No mapping at index " + index);
      if (expected && expected !== m.target) return midiAnswer("Mapping changed, try again");
      midi().mappings.splice(index, 1);
      midi().mappings.forEach((x, i) => { x.index = i; });
      return midiAnswer();
    },
    midiSetDeviceEnabled: (id, enabled) => {
      const d = midi().devices.find((x) => x.id === id);
      if (!d) return midiAnswer("Unknown MIDI device: " + id);
      d.enabled = enabled;
      return midiAnswer();
    },
    midiForgetDevice: (id) => {
      const d = midi().devices.find((x) => x.id === id);
      if (!d) return midiAnswer("Unknown MIDI device: " + id);
      if (d.present || d.open) return midiAnswer("Device is present");
      midi().devices = midi().devices.filter((x) => x !== d);
      return midiAnswer();
    },
    pageReady: () => true,
  };
  return (name, args) => (handlers[name] ? handlers[name](...args) : undefined);
}

function answersFor(names, state) {
  const answers = {};
  for (const name of names)
    answers[name] = `((...args) => (window.__host || (window.__host = (${fakeHost.toString()})(${JSON.stringify(state)})))(${JSON.stringify(name)}, args))`;
  return answers;
}

/** Also lets the test see the host's state and the events the page emits. */
async function withHostPage(state, body) {
  const names = await hostNativeNames();
  assert.equal(names.length, 31, "the host's registration list was read whole");
  const opened = await openPage("desktop/desktop.html", { functionNames: names, answers: answersFor(names, state), events: "backend" });
  const { page } = opened;
  await page.evaluate(() => {
    window.__events = [];
    const backend = window.__JUCE__.backend;
    const emit = backend.emitEvent.bind(backend);
    backend.emitEvent = (name, payload) => { if (name !== "__juce__invoke") window.__events.push({ name, payload }); return emit(name, payload); };
  });
  try {
    await until(async () => (await opened.callsOf("pageReady")).length === 1, "the page's ready report");
    await body({ ...opened, hostState: () => page.evaluate(() => window.__host && JSON.parse(JSON.stringify(window.__host("getState", [])))) });
    assert.deepEqual(opened.pageErrors, [], "the page's script raised no error");
    for (const { name } of await opened.calls()) assert.ok(names.includes(name), `the page called ${name}, which the host does not register`);
  } finally {
    await opened.close();
  }
}

test("the first screen reports ready with the state's shape", async () => {
  await withHostPage(hostState, async ({ callsOf, page }) => {
    const [[report]] = await callsOf("pageReady");
    assert.equal(report.page, "desktop");
    assert.equal(report.gotState, true);
    assert.equal(report.engineRunning, true);
    assert.deepEqual([report.inputs, report.outputs, report.matrixRows, report.matrixCols], [1, 1, 2, 2]);
    assert.ok(await page.getByRole("button", { name: "Add source" }).isVisible());
    assert.equal(await page.locator("#settingsView").isVisible(), false);
  });
});

test("a person adds, edits and removes a source and sets the output", async () => {
  await withHostPage(hostState, async ({ page, callsOf, hostState: host }) => {
    await page.getByRole("button", { name: "Add source" }).click();
    await until(async () => (await page.locator(".sourceRow").count()) === 2, "the new row");
    assert.deepEqual(await callsOf("addInput"), [[{ driver: "auto" }]]);

    await page.getByLabel("Device of hw").selectOption("ifc");
    await until(async () => (await callsOf("setInput")).length === 1, "setInput");
    assert.deepEqual((await callsOf("setInput"))[0], ["hw", { deviceId: "ifc" }]);
    await until(async () => (await page.locator('.sourceRow[data-row="hw"] .rowStatus').textContent()) === "Reads ifc", "the row's status");

    await page.getByLabel("Use hw").uncheck();
    await until(async () => (await callsOf("setInput")).length === 2, "the switch");
    assert.deepEqual((await callsOf("setInput"))[1], ["hw", { enabled: false }]);

    // A third source is refused by the host; the page shows its reason.
    await page.getByRole("button", { name: "Add source" }).click();
    await until(async () => (await page.textContent("#rowMessage")) !== "", "the refusal");
    assert.equal(await page.textContent("#rowMessage"), "One system audio source and one hardware input for now. Remove one to add another.");

    await page.locator('.sourceRow[data-row="hw"]').getByRole("button", { name: "Remove" }).click();
    await until(async () => (await page.locator(".sourceRow").count()) === 1, "the row removed");
    assert.deepEqual(await callsOf("removeInput"), [["hw"]]);
    assert.equal(await page.textContent("#rowMessage"), "");

    await page.getByLabel("Output device").selectOption({ label: "Interface" });
    await until(async () => (await callsOf("setOutput")).length === 1, "setOutput");
    assert.deepEqual(await callsOf("setOutput"), [[{ deviceId: "ifc" }]]);
    await until(async () => (await host()).audioPath.outputs[0].deviceId === "ifc", "the host's output");

    await page.getByRole("button", { name: "Open sound settings" }).click();
    await until(async () => (await callsOf("openSystemAudioSettings")).length === 1, "the sound settings");
    assert.deepEqual(await callsOf("openSystemAudioSettings"), [[{ kind: "macSystemAudio" }]]);
  });
});

test("routing cells, presets, meters and bypass", async () => {
  await withHostPage(hostState, async ({ page, callsOf, send, hostState: host }) => {
    await page.getByLabel("System 1 to 2").check();
    await until(async () => (await callsOf("setMatrixCell")).length === 1, "the cell");
    assert.deepEqual(await callsOf("setMatrixCell"), [[0, 1, true]]);
    await until(async () => (await host()).matrix.cells.length === 3, "the host's cell");
    assert.deepEqual((await host()).matrix.cells, [[0, 0], [1, 1], [0, 1]]);

    await page.locator("#matrixSection").getByRole("button", { name: "Clear" }).first().click();
    await until(async () => !(await page.getByLabel("System 1 to 1").isChecked()), "cleared cells");
    assert.deepEqual(await callsOf("setMatrixPreset"), [["clear"]]);
    await page.locator("#matrixSection").getByRole("button", { name: "One to one" }).first().click();
    await until(async () => await page.getByLabel("System 2 to 2").isChecked(), "one to one");

    // The meters move with the host's peaks and fall back with its silence.
    const widths = () => page.locator("#inputMatrix .meter > span").evaluateAll((bars) => bars.map((b) => b.style.width));
    await send("vasq.meters", { peaks: [0.5, 0.25] });
    assert.equal(await page.getByRole("meter", { name: "Level of System 1" }).getAttribute("aria-valuenow"), "0.5");
    assert.equal(await page.getByRole("meter", { name: "Level of System 2" }).getAttribute("aria-valuenow"), "0.25");
    assert.deepEqual(await widths(), ["50%", "25%"]);
    await send("vasq.meters", { peaks: [0, 0] });
    assert.deepEqual(await widths(), ["0%", "0%"]);

    await page.getByLabel("Bypass the correction").check();
    await until(async () => (await callsOf("setBypass")).length === 1, "bypass");
    assert.deepEqual(await callsOf("setBypass"), [[true]]);
    await until(async () => (await host()).settings.loaderBypass === true, "the stored bypass");
    await until(async () => await page.getByLabel("Bypass the correction").isChecked(), "the switch shows the stored bypass");
  });
});

// The host pushes its whole state twice a second and the meters twenty times a second; what a
// push would write as the page already shows it must not touch the page (every touch is a
// layout and a repaint of the window), and what changed must still show.
test("pushes that change nothing shown leave the page untouched", async () => {
  await withHostPage(hostState, async ({ page, send }) => {
    await page.evaluate(() => {
      window.__mutations = 0;
      new MutationObserver((records) => { window.__mutations += records.length; })
        .observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    });
    const touched = async () => {
      // Observer callbacks run as microtasks after the event's handler; a frame later they ran.
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
      return page.evaluate(() => { const n = window.__mutations; window.__mutations = 0; return n; });
    };
    const level = (name) => page.getByRole("meter", { name }).getAttribute("aria-valuenow");
    const ticking = (callbacks) => { const state = JSON.parse(JSON.stringify(hostState)); state.engine.callbacks = callbacks; return state; };

    await send("vasq.state", ticking(1));
    await touched();
    for (const [what, name, payload, expected] of [
      ["a state whose only change is a counter the page does not show", "vasq.state", ticking(2), 0],
      ["the same state again", "vasq.state", ticking(2), 0],
      ["the first meters", "vasq.meters", { peaks: [0.5, 0.25] }, 4],
      ["the same meters again", "vasq.meters", { peaks: [0.5, 0.25] }, 0],
      ["meters that differ under a whole percent", "vasq.meters", { peaks: [0.504, 0.2549] }, 0],
      ["one meter that moved", "vasq.meters", { peaks: [0.5, 0.75] }, 2],
    ]) {
      await send(name, payload);
      assert.equal(await touched(), expected, what);
    }
    assert.equal(await level("Level of System 1"), "0.5");
    assert.equal(await level("Level of System 2"), "0.75");

    // A change that is shown still shows, and only it is written.
    const stopped = ticking(3);
    Object.assign(stopped.engine, { running: false, error: "The output device is gone." });
    await send("vasq.state", stopped);
    assert.ok(await touched() > 0, "the stopped engine was written");
    assert.equal(await page.locator("#engineText").textContent(), "The output device is gone.");
  });
});

test("MIDI learn, mapping edits and inputs", async () => {
  const state = JSON.parse(JSON.stringify(hostState));
  state.midi.devices.push({ id: "old", name: "Old keys", enabled: true, present: false, open: false, idle: true, error: "" });
  await withHostPage(state, async ({ page, callsOf, send }) => {
    await page.getByLabel("Learn target").selectOption({ label: "Dim" });
    await page.getByRole("button", { name: "Learn", exact: true }).click();
    await until(async () => await page.locator("#learnPanel").isVisible(), "the learn panel");
    assert.deepEqual(await callsOf("midiLearnStart"), [["dim"]]);
    assert.equal(await page.textContent("#learnText"), "Move a control for Dim");

    // The host sees CC 8 and pushes the new state; OK binds it.
    const seen = await page.evaluate(() => {
      const s = window.__host("getState", []);
      Object.assign(s.midi.learn, { seenText: "CC 8 ch 1", seenKey: "cc7/1/8", usable: true });
      return s;
    });
    await send("vasq.state", seen);
    assert.equal(await page.textContent("#learnText"), "Dim: CC 8 ch 1");
    await page.getByRole("button", { name: "OK" }).click();
    await until(async () => !(await page.locator("#learnPanel").isVisible()), "learn closed");
    assert.deepEqual(await callsOf("midiLearnCommit"), [[{ expectedKey: "cc7/1/8" }]]);
    assert.equal(await page.locator(".mapping").count(), 3);

    await page.getByRole("button", { name: "Last touched" }).click();
    await until(async () => (await page.textContent("#midiMessage")) !== "", "the refusal");
    assert.equal(await page.textContent("#midiMessage"), "Touch a control in the Loader first");

    const volume = page.locator('.mapping[data-target="volume"]');
    await volume.getByLabel("14-bit").check();
    await until(async () => (await volume.locator(".mappingSource").textContent()) === "CC 7+39 ch 1 (14-bit)", "14-bit");
    assert.deepEqual((await callsOf("midiSetMapping"))[0], [0, { type: "cc14" }, "volume"]);
    assert.equal(await page.textContent("#midiMessage"), "");
    await volume.getByLabel("Soft takeover").uncheck();
    await page.getByLabel("Mode of Volume").selectOption("relative1");
    await until(async () => (await callsOf("midiSetMapping")).length === 3, "the edits");
    assert.deepEqual((await callsOf("midiSetMapping")).slice(1), [[0, { softTakeover: false }, "volume"], [0, { mode: "relative1" }, "volume"]]);

    await page.locator('.mapping[data-target="mute"]').getByRole("button", { name: "Remove" }).click();
    await until(async () => (await page.locator(".mapping").count()) === 2, "the mapping removed");
    assert.deepEqual(await callsOf("midiRemoveMapping"), [[1, "mute"]]);

    await page.getByRole("checkbox", { name: "Dev", exact: true }).uncheck();
    await until(async () => (await callsOf("midiSetDeviceEnabled")).length === 1, "the input switch");
    assert.deepEqual(await callsOf("midiSetDeviceEnabled"), [["dev1", false]]);
    assert.equal(await page.locator('.midiDevice[data-id="dev1"]').getByRole("button", { name: "Forget" }).count(), 0);
    await page.locator('.midiDevice[data-id="old"]').getByRole("button", { name: "Forget" }).click();
    await until(async () => (await page.locator(".midiDevice").count()) === 1, "the input forgotten");
    assert.deepEqual(await callsOf("midiForgetDevice"), [["old"]]);

    await page.getByLabel("Learn target").selectOption({ label: "Mute" });
    await page.getByRole("button", { name: "Learn", exact: true }).click();
    await until(async () => await page.locator("#learnPanel").isVisible(), "learn again");
    await page.getByRole("button", { name: "Cancel" }).click();
    await until(async () => !(await page.locator("#learnPanel").isVisible()), "learn cancelled");
    assert.equal((await callsOf("midiLearnCancel")).length, 1);
  });
});

test("MIDI off, the settings view, consent and the view request", async () => {
  const state = JSON.parse(JSON.stringify(hostState));
  state.midi = { available: false, error: "MIDI is not running" };
  await withHostPage(state, async ({ page, callsOf, send }) => {
    assert.equal(await page.textContent("#midiOff"), "MIDI is not running");
    assert.equal(await page.locator("#midiOn").isVisible(), false);

    await page.getByRole("button", { name: "Settings", exact: true }).click();
    assert.ok(await page.locator("#settingsView").isVisible());
    assert.deepEqual(await page.evaluate(() => window.__events), [{ name: "vasq.requestView", payload: { view: "settings" } }]);

    // A click, not check(): the refused save unticks the box again, possibly before check()
    // would look at it.
    await page.getByLabel("Send diagnostics").click();
    await until(async () => (await page.textContent("#consentMessage")) !== "", "the consent reply");
    assert.deepEqual(await callsOf("telemetrySetConsent"), [[true]]);
    assert.equal(await page.textContent("#consentMessage"), "Couldn't save your choice. Try again.");
    assert.equal(await page.getByLabel("Send diagnostics").isChecked(), false);

    await page.getByRole("button", { name: "Check for updates" }).click();
    await until(async () => (await page.textContent("#updateText")) === "Checking…", "the update check");

    await send("vasq.showView", { view: "routing" });
    assert.ok(await page.locator("#routingView").isVisible());
  });
});

test("the update line: quiet about the host's own check, a failure in words once asked for", async () => {
  const state = JSON.parse(JSON.stringify(hostState));
  // The host checked by itself at start and found no server.
  Object.assign(state.update, { current: "1.2.0034", error: "fetch failed (HTTP 0)", checkedEpoch: 1700000000, lastError: "fetch failed (HTTP 0)" });
  await withHostPage(state, async ({ page, send }) => {
    await send("vasq.showView", { view: "settings" });
    const line = () => page.textContent("#updateText");
    await until(async () => (await line()) === "Version 1.2.0034", "the version alone before any check was asked for");

    await page.getByRole("button", { name: "Check for updates" }).click();
    await until(async () => (await line()) === "Checking…", "the check running");
    const cases = [
      ["fetch failed (HTTP 0)", "Couldn't check for updates: the update server did not answer (no connection, or it timed out)."],
      ["fetch failed (HTTP 404)", "Couldn't check for updates: the update server answered with error 404."],
      ["unreadable version file", "Couldn't check for updates: the update server's version file could not be read."],
      ["cannot compare dev with 1.0.0034", "Couldn't check for updates: cannot compare dev with 1.0.0034"],
      ["", "Version 1.2.0034"],
    ];
    for (const [error, expected] of cases) {
      Object.assign(state.update, { checking: false, error });
      await send("vasq.state", state);
      await until(async () => (await line()) === expected, `the line for "${error}"`);
    }
    Object.assign(state.update, { available: true, latest: "1.3.0001", error: "" });
    await send("vasq.state", state);
    await until(async () => (await line()) === "Version 1.3.0001 is available", "a newer build");
  });
});

test("the routing matrix is on screen at the window's first size", async () => {
  // The window opens at 1024 x 776; the page gets what is below the 56-pixel tab strip.
  const viewport = { width: 1024, height: 720 };
  const folder = process.env.REZOVERIZO_SCREENSHOT_DIR || await mkdtemp(path.join(os.tmpdir(), "desktop-screens-"));
  await mkdir(folder, { recursive: true });
  const sixChannels = JSON.parse(JSON.stringify(hostState));
  sixChannels.matrix.rows = Array.from({ length: 6 }, (_, i) => ({ id: "sys:" + i, label: "System " + (i + 1), group: "sys" }));
  sixChannels.matrix.cols = 6;
  sixChannels.matrix.cells = sixChannels.matrix.rows.map((_, i) => [i, i]);
  const cases = [
    ["stereo", hostState, false],
    ["stereo-with-hardware-input", hostState, true],
    ["six-channels", sixChannels, false],
    ["six-channels-with-hardware-input", sixChannels, true],
  ];
  for (const [name, state, addHardware] of cases) {
    await withHostPage(state, async ({ page }) => {
      await page.setViewportSize(viewport);
      if (addHardware) {
        await page.getByRole("button", { name: "Add source" }).click();
        await until(async () => (await page.locator("#inputMatrix tr").count()) === state.matrix.rows.length + 2, `${name}: the hardware row`);
      }
      await until(async () => (await page.locator("#inputMatrix input.cell").count()) > 0, `${name}: the matrix`);
      await page.screenshot({ path: path.join(folder, `routing-${name}.png`) });
      const box = await page.locator("#inputMatrix").boundingBox();
      assert.ok(box && box.y + box.height <= viewport.height, `${name}: the matrix ends at ${box && box.y + box.height}, inside ${viewport.height}`);
      assert.equal(await page.evaluate(() => window.scrollY), 0, `${name}: seen without scrolling`);
    });
  }
});

test("a state push keeps the source row a person is choosing in", async () => {
  await withHostPage(hostState, async ({ page, callsOf, send, hostState: host }) => {
    await page.getByRole("button", { name: "Add source" }).click();
    await until(async () => (await page.locator(".sourceRow").count()) === 2, "the new row");
    const device = await page.getByLabel("Device of hw").elementHandle();
    const driver = await page.getByLabel("Driver of hw").elementHandle();
    // The host pushes its state while the person has the lists open (its status changed).
    await send("vasq.state", await host());
    await send("vasq.state", await host());
    assert.deepEqual(await Promise.all([device, driver].map((e) => e.evaluate((x) => x.isConnected))), [true, true],
      "the row's lists are the ones on screen");
    await device.selectOption("ifc");
    await until(async () => (await callsOf("setInput")).length === 1, "the device choice");
    await driver.selectOption("coreAudio");
    await until(async () => (await callsOf("setInput")).length === 2, "the driver choice");
    assert.deepEqual(await callsOf("setInput"), [["hw", { deviceId: "ifc" }], ["hw", { driver: "coreAudio" }]]);
    await until(async () => (await host()).audioPath.inputs[1].driver === "coreAudio", "the host's row");
    assert.equal(await page.getByLabel("Device of hw").inputValue(), "ifc");
    assert.equal(await page.getByLabel("Driver of hw").inputValue(), "coreAudio");
  });
});

test("the start-at-login switch shows what the host wrote", async () => {
  await withHostPage(hostState, async ({ page, callsOf, send, hostState: host }) => {
    await send("vasq.showView", { view: "settings" });
    const box = page.getByLabel("Start at login");
    assert.equal(await box.isChecked(), false);
    await box.click();
    await until(async () => (await callsOf("setSettings")).length === 1, "the switch");
    // The call is counted before the host has answered it: the host's entry is waited for.
    await until(async () => (await host()).settings.startOnLogin === true, "the host's entry written");
    await until(async () => await box.isChecked(), "the switch on");
    await box.click();
    await until(async () => !(await box.isChecked()), "the switch off");
    assert.deepEqual(await callsOf("setSettings"), [[{ startOnLogin: true }], [{ startOnLogin: false }]]);

    // The host could not write the entry: the switch stays off with its reason.
    await page.evaluate(() => { window.__host("getState", []).app.autostartRefusal = "could not write /home/u/.config/autostart/x.desktop"; });
    await box.click();
    await until(async () => (await page.textContent("#autostartMessage")) !== "", "the reason");
    assert.equal(await page.textContent("#autostartMessage"), "could not write /home/u/.config/autostart/x.desktop");
    assert.equal(await box.isChecked(), false);
  });
});

test("a state push keeps the routing cell a person focused", async () => {
  await withHostPage(hostState, async ({ page, send, hostState: host }) => {
    const cell = page.getByLabel("System 1 to 2");
    await cell.focus();
    const focused = await cell.elementHandle();
    await send("vasq.state", await host());
    assert.equal(await focused.evaluate((x) => x.isConnected && document.activeElement === x), true, "the focused cell stays");
    await page.keyboard.press("Space");
    await until(async () => (await host()).matrix.cells.some((c) => c[0] === 0 && c[1] === 1), "the cell set by its key");
    await until(async () => await cell.isChecked(), "the cell shows it");
    // A new shape builds the cells anew.
    const reshaped = await host();
    reshaped.matrix.rows = [{ id: "sys:0", label: "Left", group: "sys" }];
    reshaped.matrix.cells = [];
    await send("vasq.state", reshaped);
    assert.deepEqual(await page.locator("#inputMatrix input.cell").evaluateAll((boxes) => boxes.map((b) => b.getAttribute("aria-label"))),
      ["Left to 1", "Left to 2"]);
  });
});

test("the engine line shows the latency the host adds and the correction's beside it", async () => {
  await withHostPage(hostState, async ({ page, send }) => {
    const engineLine = () => page.locator("#engineText").textContent();
    // The first screen: the fixture's engine runs with nothing measured below the device layer
    // (its period of 512 frames at 48 kHz) and no correction latency.
    await until(async () => (await engineLine()) === "Running · adds 10.7 ms", "the first screen's engine line");
    const cases = [
      [{ running: true, latencyMs: 31.25, loaderLatencyMs: 0 }, "Running · adds 31.3 ms"],
      [{ running: true, latencyMs: 36.5, loaderLatencyMs: 5.25 }, "Running · adds 31.3 ms, the correction 5.3 ms more"],
      [{ running: true, latencyMs: 0, loaderLatencyMs: 0 }, "Running"],
      [{ running: false, latencyMs: 10.7, loaderLatencyMs: 0, error: "", modeReason: "" }, "Stopped"],
    ];
    for (const [engine, expected] of cases) {
      const state = JSON.parse(JSON.stringify(hostState));
      Object.assign(state.engine, engine);
      await send("vasq.state", state);
      await until(async () => (await engineLine()) === expected, `the engine line "${expected}"`);
    }
  });
});
