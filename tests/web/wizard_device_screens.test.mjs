// The device screens: the matching of a stored device and the lists as pure functions,
// then the screens on the real page (lists, choices, open results, the eager input check,
// the rate switch of a pair, device names that carry markup).

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgram, programSetUp, twoDeviceSetUp, walkNewMeasurementTo, pickStored, pressDialogButton, backTo, shownScreen, TWO_DEVICE_STEPS } from "./wizard_fake_program.mjs";

const { deviceMatching } = loadWizardScript("device_matching.js", ["deviceMatching"], { Intl });

test("a stored device is found by uid, else by name without regard to case", () => {
  const rows = [
    { id: "a", name: "Scarlett 2i2 (renamed)", uid: "usb-1" },
    { id: "b", name: "UMC404HD", uid: "" },
    { id: "c", name: "Twin", uid: "" },
    { id: "d", name: "twin", uid: "" },
    { id: "e", name: "Dup", uid: "usb-9" },
    { id: "f", name: "Dup2", uid: "usb-9" },
  ];
  const cases = [
    ["uid matches a renamed device", { name: "Scarlett 2i2", uid: "usb-1" }, "hit", "a"],
    ["no uid: names ignoring case", { name: "  umc404hd ", uid: "" }, "hit", "b"],
    ["an unknown uid falls back to the name", { name: "UMC404HD", uid: "usb-77" }, "hit", "b"],
    ["two equal names are ambiguous", { name: "TWIN", uid: "" }, "ambiguous", null],
    ["two rows with the uid are ambiguous", { name: "Dup", uid: "usb-9" }, "ambiguous", null],
    ["absent", { name: "Other", uid: "" }, "notFound", null],
    ["an empty name matches nothing", { name: "", uid: "" }, "notFound", null],
  ];
  for (const [name, stored, status, id] of cases) {
    const match = deviceMatching.matchDeviceInList(stored, rows);
    assert.equal(match.status, status, name);
    assert.equal(match.row ? match.row.id : null, id, name);
  }
  const isStored = (stored, id) => deviceMatching.isStoredDeviceRow(stored, rows, rows.find((r) => r.id === id));
  // Ambiguous by name: each row with the stored name counts as the stored device.
  assert.equal(isStored({ name: "Twin" }, "c"), true);
  assert.equal(isStored({ name: "Twin" }, "d"), true);
  assert.equal(isStored({ name: "Twin" }, "b"), false);
  // Ambiguous by uid: only rows with that uid, whatever their names.
  assert.equal(isStored({ name: "Dup2", uid: "usb-9" }, "e"), true);
  assert.equal(isStored({ name: "Dup", uid: "usb-9" }, "b"), false);
  assert.equal(isStored({ name: "Scarlett 2i2", uid: "usb-1" }, "a"), true);
});

test("the lists keep usable devices, sorted by name, with their channel lines", () => {
  const duplex = deviceMatching.duplexRows([
    { name: "Zeta", inputChannels: 2, outputChannels: 2 },
    { id: "x", name: "Out only", inputChannels: 0, outputChannels: 8 },
    { id: "y", name: "In only", inputChannels: 2, outputChannels: 0 },
    { id: "10", name: "Card 10", inputChannels: 2 },
    { id: "2", name: "card 2" },
    { id: "e", name: "Éclair", inputChannels: 4, outputChannels: 4 },
  ]);
  assert.deepEqual(duplex.map((r) => r.name), ["card 2", "Card 10", "Éclair", "Zeta"]);
  assert.equal(duplex.find((r) => r.name === "Zeta").id, "Zeta", "the id defaults to the name");
  assert.deepEqual(duplex.map(deviceMatching.duplexChannelText),
    ["Multi-channel audio interface", "2 in / 0 out", "4 in / 4 out", "2 in / 2 out"]);
  const split = deviceMatching.splitRows([{ name: "  " }, { name: "B", channels: 1 }, { name: "A", channels: 6 }, { id: "q", name: "C" }]);
  assert.deepEqual(split.map((r) => r.name), ["A", "B", "C"]);
  assert.deepEqual(split.map((r) => deviceMatching.splitChannelText(r, "input")),
    ["6 input channels", "1 input channel", "Audio input device"]);
  assert.equal(deviceMatching.splitChannelText({}, "output"), "Audio output device");
  // The native's -1 for a count it does not know reads as no count at all.
  assert.equal(deviceMatching.splitChannelText({ channels: -1 }, "output"), "Audio output device");
  assert.equal(deviceMatching.duplexChannelText({ inputChannels: -1, outputChannels: -1 }), "Multi-channel audio interface");
});

/* ----- On the page ----- */

const shown = (page) => page.evaluate(() => currentPage);
const dialogTitle = (page) => page.evaluate(() => (document.getElementById("page-dialog").hidden ? null : document.getElementById("page-dialog-title").textContent));
// The device lists and the opened devices are sent by each test, as the program sends them.
const byHand = { refreshDevices: null, selectDevice: null, refreshSplitDevices: null, selectSplitDevices: null };

/** A new measurement walked by clicks to a device screen (one device unless topology is
    "split"); or with stored (the stored measurement's interface) that measurement resumed
    without its speakers, which goes through the full set-up from the device screen. */
async function onScreen(screen, body, { topology = "duplex", stored = null, setUp = programSetUp, answers = byHand } = {}) {
  const den = programSetUp.stored.measurements[0];
  const program = { ...setUp, stored: stored === null ? setUp.stored : { calibrations: [], measurements: [{ ...den,
    meta: { ...den.meta, speaker_names: [], device_info: { ...den.meta.device_info, interface: stored } } }] } };
  await withWizardPage({ clock: true, answers: { ...fakeProgram(program), ...answers } }, async (opened) => {
    const { page } = opened;
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    if (stored !== null) {
      await pickStored(opened, "resume");
      await page.click("#flow-next");
      await pressDialogButton(page, "Corrupted Measurement", "OK");
    }
    await walkNewMeasurementTo(opened, screen, topology === "split" ? TWO_DEVICE_STEPS : {}, stored !== null ? 14 : undefined);
    await body(opened);
  });
}

const cardNames = (page, list) => page.$$eval(`#${list} .device-card .device-name`, (e) => e.map((n) => n.textContent));
const nextDisabled = (page) => page.evaluate(() => document.getElementById("flow-next").disabled);

test("screen 3 lists full-duplex devices, opens the chosen one and reports the open result", async () => {
  await onScreen(3, async (opened) => {
    const { page } = opened;
    assert.equal((await opened.callsOf("refreshDevices")).length, 1);
    await opened.send("onDevicesLoaded", []);
    assert.match(await opened.text("#device-empty"), /^No full-duplex audio devices found\. .* ALSA .* Click Refresh to scan again\.$/);
    await opened.send("onDevicesLoaded", [
      { id: "hw:2", name: "UMC404HD", type: "USB", inputChannels: 4, outputChannels: 4, uid: "" },
      { id: "hw:1", name: "HDMI", inputChannels: 0, outputChannels: 8 },
      { id: "hw:0", name: "Built-in", inputChannels: 2, outputChannels: 2 },
    ]);
    assert.deepEqual(await cardNames(page, "device-list"), ["Built-in", "UMC404HD"], "0 inputs: not listed");
    assert.equal(await opened.text("#device-empty"), "");
    assert.equal(await nextDisabled(page), true);
    await page.click('#device-list .device-card[data-id="hw:2"]');
    assert.deepEqual(await opened.callsOf("selectDevice"), [["hw:2", 0]]);
    await opened.send("onDeviceOpenStatus", { message: "Opening UMC404HD…", stage: "open" });
    assert.equal(await opened.text("#device-open-status"), "Opening UMC404HD…");
    await opened.send("onDeviceSelected", { success: false, error: "" });
    assert.equal(await opened.text("#device-error"), "Failed to open device.");
    await opened.send("onDeviceSelected", { success: false, vasqRefusal: true, error: "held" });
    await opened.send("onDeviceSelected", { success: true, id: "hw:2", name: "UMC404HD", inputChannels: 4, outputChannels: 6, sampleRate: 96000.4 });
    assert.equal(await nextDisabled(page), false);
    assert.deepEqual(await page.evaluate(() => [flowState.deviceOpen, flowState.rateCheck.deviceRateHz, flowState.deviceChannelCounts]),
      [true, 96000, { inputs: 4, outputs: 6 }]);
    assert.equal(await page.textContent('#device-list .device-card[data-id="hw:2"] .device-channels'), "4 in / 6 out");
    assert.equal(await opened.visible("#device-aggregate-note"), false);
    // The chosen device comes back under another id: found again by its name.
    await opened.send("onDevicesLoaded", [{ id: "hw:5", name: "umc404hd", inputChannels: 4, outputChannels: 4 }]);
    assert.deepEqual(await page.evaluate(() => deviceScreens.selection().device), { id: "hw:5", name: "umc404hd" });
    // Lost for good: the error names it.
    await opened.send("onSelectedDeviceLost", { devices: [{ id: "hw:0", name: "Built-in", inputChannels: 2, outputChannels: 2 }], text: "UMC404HD was unplugged." });
    assert.equal(await opened.text("#device-error"), "UMC404HD was unplugged.");
    assert.equal(await nextDisabled(page), true);
  });
});

test("a resumed measurement marks its stored device and asks before another one", async () => {
  await onScreen(3, async (opened) => {
    const { page } = opened;
    await opened.send("onDevicesLoaded", [
      { id: "a", name: "umc404hd", inputChannels: 4, outputChannels: 4 },
      { id: "b", name: "Built-in", inputChannels: 2, outputChannels: 2 },
    ]);
    assert.equal(await page.locator('.device-card[data-id="a"] .device-previous').textContent(), "Previous device");
    assert.equal(await page.locator('.device-card[data-id="b"] .device-previous').count(), 0);
    await page.click('.device-card[data-id="b"]');
    await until(async () => (await dialogTitle(page)) === "Different audio device", "the question");
    assert.match(await opened.text("#page-dialog-body"), /UMC404HD.*Built-in/);
    await page.click('#page-dialog-buttons button:text-is("Cancel")');
    assert.deepEqual(await opened.callsOf("selectDevice"), []);
    await page.click('.device-card[data-id="a"]');
    await until(async () => (await opened.callsOf("selectDevice")).length === 1, "the stored device opens without a question");
    assert.equal(await dialogTitle(page), null);
    await page.click('.device-card[data-id="b"]');
    await until(async () => (await dialogTitle(page)) === "Different audio device", "the question again");
    await page.click('#page-dialog-buttons button:text-is("Continue")');
    await until(async () => (await opened.callsOf("selectDevice")).length === 2, "the other device opens");
  }, { stored: "UMC404HD" });
});

test("the audio set-up screen chooses one device or two, clearing the other choice", async () => {
  await onScreen(21, async (opened) => {
    const { page } = opened;
    assert.equal(await nextDisabled(page), true);
    await page.focus('.topology-card[data-topology="split"]');
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => flowState.deviceTopology), "split");
    assert.equal(await page.getAttribute('.topology-card[data-topology="split"]', "aria-checked"), "true");
    assert.deepEqual(await opened.callsOf("setUseLoopback"), [[false]], "a change resets the timing reference");
    assert.equal(await nextDisabled(page), false);
    // On with two devices to the loopback chosen, then back to the set-up.
    await page.click("#flow-next");
    await walkNewMeasurementTo(opened, 25, TWO_DEVICE_STEPS, 21);
    assert.deepEqual(await page.evaluate(() => [flowState.wizardUseLoopback, !!deviceScreens.selection().input]), [true, true]);
    await backTo(page, 21);
    const resets = (await opened.callsOf("setUseLoopback")).length;
    await page.click('.topology-card[data-topology="duplex"]');
    assert.deepEqual(await page.evaluate(() => [flowState.deviceTopology, flowState.wizardUseLoopback, deviceScreens.selection().input]), ["duplex", null, null]);
    assert.equal((await opened.callsOf("releaseSplitDeviceHolds")).length, 1, "the input's holds are released");
    await page.click('.topology-card[data-topology="duplex"]');
    assert.equal((await opened.callsOf("setUseLoopback")).length, resets + 1, "choosing the same again resets nothing");
    assert.equal(await opened.text("#page-21"), (await opened.text("#page-21")).replace("Aggregate", ""), "no macOS note");
  }, { setUp: twoDeviceSetUp([true, false, false, false]), answers: {} });
});

// Select Device's subtitle names the device that is open and chosen: a pair given up for one
// device takes its name with it, and a device chosen is named once it opened.
test("Select Device names the open device, never a pair given up", async () => {
  await onScreen(21, async (opened) => {
    const { page } = opened;
    const subtitle = () => opened.text("#device-subtitle");
    await page.click('.topology-card[data-topology="split"]');
    await page.click("#flow-next");
    await walkNewMeasurementTo(opened, 25, TWO_DEVICE_STEPS, 21);
    assert.match(await subtitle(), / \+ /, "the pair opened under its two names");
    await backTo(page, 21);
    const steps = [
      ["one device chosen instead", async () => {
        await page.click('.topology-card[data-topology="duplex"]');
        await page.click("#flow-next");
        await until(async () => (await shownScreen(page)) === 3, "Select Device");
        // The program lists the interface alone.
        await until(async () => (await cardNames(page, "device-list")).join() === "Studio Interface", "the interface alone listed");
      }, ""],
      ["the interface chosen, not open yet", () => page.click('#device-list .device-card[data-id="hw:1"]'), ""],
      ["it opened", () => opened.send("onDeviceSelected", { success: true, id: "hw:1", name: "Studio Interface", inputChannels: 2,
        outputChannels: 2, sampleRate: 48000 }), "Studio Interface"],
      ["a later open failed", () => opened.send("onDeviceSelected", { success: false, error: "" }), ""],
    ];
    for (const [name, act, shownName] of steps) {
      await act();
      assert.equal(await subtitle(), shownName, name);
    }
    // The open results are this test's own.
  }, { setUp: twoDeviceSetUp([true, false, false, false]), answers: { selectDevice: null } });
});

const pair = {
  inputs: [{ name: "Mic Box", channels: 2 }, { id: "blk", name: "Busy", channels: 2, exclusiveBlocked: true }],
  outputs: [{ id: "spk", name: "Speaker Box", channels: 8 }, { name: "Phones", channels: 1 }],
};

test("two devices: the input is checked at once, the pair opens, a shared rate can be switched to", async () => {
  await onScreen(22, async (opened) => {
    const { page } = opened;
    assert.equal((await opened.callsOf("refreshSplitDevices")).length, 1);
    await opened.send("onSplitDevicesLoaded", { inputs: [], outputs: [] });
    assert.equal(await opened.text("#input-device-empty"), "No input-capable devices found. Connect your microphone and press Refresh.");
    await opened.send("onSplitDevicesLoaded", pair);
    assert.deepEqual(await cardNames(page, "input-device-list"), ["Busy", "Mic Box"]);
    await page.click('#input-device-list .device-card[data-id="blk"]', { force: true });
    assert.deepEqual(await opened.callsOf("selectSplitDevices"), [], "a blocked device cannot be chosen");
    await page.click('#input-device-list .device-card[data-id="Mic Box"]');
    assert.equal(await opened.text("#input-open-status"), "Checking the input device…");
    assert.deepEqual(await opened.callsOf("selectSplitDevices"), [["Mic Box"]]);
    await opened.send("onSplitInputValidated", { inputToken: "Other", success: true });
    assert.equal(await nextDisabled(page), true, "an answer for another input changes nothing");
    await opened.send("onSplitInputValidated", { inputToken: "Mic Box", success: false, error: "" });
    assert.equal(await opened.text("#input-error"), "This input device could not be opened.");
    await page.click('#input-device-list .device-card[data-id="Mic Box"]');
    await opened.send("onSplitInputValidated", { inputToken: "Mic Box", success: true });
    assert.equal(await nextDisabled(page), false);
    assert.equal(await opened.text("#input-open-status"), "");

    await page.click("#flow-next");
    await until(async () => (await shown(page)) === 23, "the output device screen");
    assert.deepEqual(await cardNames(page, "output-device-list"), ["Phones", "Speaker Box"]);
    assert.equal(await page.textContent('#output-device-list .device-card[data-id="Phones"] .device-channels'), "1 output channel");
    await page.click('#output-device-list .device-card[data-id="spk"]');
    assert.deepEqual((await opened.callsOf("selectSplitDevices")).at(-1), ["Mic Box", "spk", 0]);
    await opened.send("onDeviceOpenStatus", { message: "Checking clock sync…", stage: "clock" });
    assert.equal(await opened.text("#output-open-status"), "Checking clock sync…");
    await opened.send("onSplitDevicesSelected", { success: false, error: "", switchRateHz: 48000 });
    assert.equal(await opened.text("#output-error"), "Failed to open the selected devices.");
    assert.equal(await opened.text("#output-open-status"), "", "the check's progress goes with its result");
    assert.equal(await opened.text("#output-switch-rate"), "Switch both to 48 kHz");
    await page.click("#output-switch-rate");
    assert.deepEqual((await opened.callsOf("selectSplitDevices")).at(-1), ["Mic Box", "spk", 48000]);
    await opened.send("onSplitDevicesSelected", { success: true, rateMismatch: true, rateMismatchText: "Mic Box runs at 44.1 kHz." });
    assert.equal(await opened.text("#output-error"), "Mic Box runs at 44.1 kHz.");
    assert.equal(await nextDisabled(page), true);
    await opened.send("onSplitDevicesSelected", { success: true, sameHardware: false, inputChannels: 2, outputChannels: 8, sampleRate: 48000 });
    assert.equal(await nextDisabled(page), false);
    assert.deepEqual(await page.evaluate(() => [flowState.outputDeviceOpen, flowState.deviceChannelCounts, document.getElementById("device-subtitle").textContent]),
      [true, { inputs: 2, outputs: 8 }, "Mic Box + Speaker Box"]);
    // The input disappears: its choice and holds go.
    await opened.send("onSplitDevicesLoaded", { inputs: [], outputs: pair.outputs });
    assert.equal(await page.evaluate(() => deviceScreens.selection().input), null);
    assert.equal((await opened.callsOf("releaseSplitDeviceHolds")).length, 1);
  }, { topology: "split" });
});

/** A stored two-device measurement (Mic Box + Speaker Box; deviceInfo adds to its stored
    devices) whose set-up was lost, picked and resumed by clicks: the full set-up asks for
    both devices again, from the input device screen. The program's pair opens as
    sameHardware says. */
async function onResumedInputScreen(deviceInfo, sameHardware, body) {
  const stored = { calibrations: [], measurements: [{ measurement_id: "m-pair", created_at: "2026-01-02T18:30:00Z", meta: {
    measurement_name: "Pair", speaker_names: [], sampling_rate: 48000, device_info: { input_device: "Mic Box", output_device: "Speaker Box",
      driver: "ALSA", input_channels: 2, output_channels: 8, selected_input: 0, ...deviceInfo } } }] };
  // The program lists its own output first: that is the one its pair opens.
  const split = { inputs: pair.inputs, outputs: [...pair.outputs], sameHardware };
  await withWizardPage({ clock: true, answers: fakeProgram({ ...programSetUp, split, stored }) }, async (opened) => {
    const { page } = opened;
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    await pickStored(opened, "resume");
    await page.click("#flow-next");
    await pressDialogButton(page, "Corrupted Measurement", "OK");
    await until(async () => (await shownScreen(page)) === 22, "the input device screen");
    await body(opened);
  });
}

test("a resumed two-device measurement marks its devices and refuses a pair that does not fit its set-up", async () => {
  const loopback = { timing_reference: { mode: "loopback", output_channel: 7, input_channel: 1, level_dbfs: -3 } };
  const cases = [
    ["loopback original, one device now", loopback, true, /pick the input and output on separate devices again/],
    ["one-device original, two devices now", { same_hardware: true }, false, /pick the input and output on that same device again/],
    ["loopback original, two devices now", loopback, false, null],
  ];
  for (const [name, deviceInfo, sameHardware, refusal] of cases) {
    await onResumedInputScreen(deviceInfo, sameHardware, async (opened) => {
      const { page } = opened;
      const previous = (list, id) => page.locator(`#${list} .device-card[data-id="${id}"] .device-previous`);
      await until(async () => (await previous("input-device-list", "Mic Box").count()) === 1, "the stored input marked");
      assert.equal(await previous("input-device-list", "Mic Box").textContent(), "Previous device", name);
      assert.equal(await previous("input-device-list", "Mic Box").getAttribute("title"), "This device was used when this measurement was first recorded");
      assert.equal(await previous("input-device-list", "blk").count(), 0, name);
      // The stored input is taken without a question and checked at once.
      await page.click('#input-device-list .device-card[data-id="Mic Box"]');
      await until(async () => !(await nextDisabled(page)), "the input checked");
      assert.equal(await dialogTitle(page), null, name);
      await page.click("#flow-next");
      await until(async () => (await shownScreen(page)) === 23, "the output device screen");
      assert.equal(await previous("output-device-list", "spk").count(), 1, name);
      assert.equal(await previous("output-device-list", "Phones").count(), 0, name);
      // Another output than the stored one is asked about; Cancel keeps the choice open.
      await page.click('#output-device-list .device-card[data-id="Phones"]');
      await until(async () => (await dialogTitle(page)) === "Different audio device", "the question");
      assert.match(await opened.text("#page-dialog-body"), /Speaker Box.*Phones/, name);
      await page.click('#page-dialog-buttons button:text-is("Cancel")');
      assert.equal((await opened.callsOf("selectSplitDevices")).filter((call) => call.length > 1).length, 0, name);
      await page.click('#output-device-list .device-card[data-id="spk"]');
      await until(async () => (await opened.callsOf("selectSplitDevices")).some((call) => call.length > 1), "the pair opened");
      assert.deepEqual((await opened.callsOf("selectSplitDevices")).at(-1), ["Mic Box", "spk", 0], name);
      // A pair that fits shows no error from the start: its result is the open device.
      await until(async () => (await page.evaluate(() => [document.getElementById("output-error").hidden, flowState.outputDeviceOpen]))
        .every((value) => value === !refusal), "the pair's result");
      if (refusal) assert.match(await opened.text("#output-error"), refusal, name);
      assert.equal(await page.evaluate(() => flowState.outputDeviceOpen), !refusal, name);
      assert.equal(await nextDisabled(page), !!refusal, name);
      if (refusal) return;
      // A pair that fits goes on, the stored recordings' rate read on the way.
      await page.click("#flow-next");
      await until(async () => (await shownScreen(page)) === 4, "Sample Rate Check");
      assert.equal((await opened.callsOf("probeRecoveryMeasurementWavSampleRate")).length, 1, name);
    });
  }
});

test("device names with markup appear as text and run no script", async () => {
  const hostile = '<img src=x onerror="callNative(\'logout\')"><b>Box</b>';
  await onScreen(3, async (opened) => {
    const { page } = opened;
    await opened.send("onDevicesLoaded", [{ id: "x", name: hostile, inputChannels: 2, outputChannels: 2 }]);
    await opened.send("onDeviceSelected", { success: false, error: hostile });
    await opened.send("onSelectedDeviceLost", { devices: [], text: hostile });
    await opened.advance(100);
    assert.equal(await page.locator("#page-3 img, #page-3 b").count(), 0);
    assert.equal(await opened.text("#device-error"), hostile);
    assert.deepEqual(await opened.callsOf("logout"), []);
  }, { stored: "<script>callNative('logout')</script>" });
});
