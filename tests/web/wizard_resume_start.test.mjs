// The resume and fork start: the metadata check and the snapshot as pure functions, then
// the device checks, the answers and the skip of Sample Rate Check on the real page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgram, fakeProgramAnswers, programSetUp, pickStored, shownScreen } from "./wizard_fake_program.mjs";

const { resumeStart } = loadWizardScript("resume_start.js", ["resumeStart"]);

const meta = (fields) => ({
  measurement_name: "Den", speaker_names: ["Left", "Right"], sampling_rate: 48000,
  device_info: { interface: " UMC404HD ", interface_uid: "", driver: "ALSA", input_channels: 2, output_channels: 8, selected_input: 1 }, ...fields,
});

test("missing metadata and the snapshot of a stored measurement", () => {
  const cases = [[undefined, true], [meta({ speaker_names: [] }), true], [meta({ speaker_names: undefined }), true],
    [meta({ sampling_rate: 0 }), true], [meta({}), false]];
  for (const [m, missing] of cases) assert.equal(resumeStart.metadataMissing(m), missing, JSON.stringify(m));
  const one = resumeStart.buildSnapshot("fork", { measurement_id: "m1", meta: meta({}) });
  assert.deepEqual([one.mode, one.originalDeviceName, one.originalTopology, one.expectedSampleRate, one.expectedInputCount, one.lastMicInputChannel],
    ["fork", "UMC404HD", "duplex", 48000, 2, 1]);
  const two = resumeStart.buildSnapshot("resume", { measurement_id: "m2", meta: meta({ device_info: {
    input_device: "Mic Box", output_device: "Speaker Box", input_channels: "2", timing_reference: { mode: "loopback", level_dbfs: -6 } } }) });
  assert.deepEqual([two.originalTopology, two.expectedInputCount, two.requiresLoopback], ["split", -1, true]);
  // Whether a stored pair ran on one device: its own word, else no timing reference kept.
  const pairOn = (info) => resumeStart.buildSnapshot("resume", { measurement_id: "m3", meta: meta({ device_info: {
    input_device: "Mic Box", output_device: "Speaker Box", ...info } }) }).storedOnOneDevice;
  assert.deepEqual([pairOn({ same_hardware: true }), pairOn({}), pairOn({ timing_reference: { position_anchors: [] } }), one.storedOnOneDevice],
    [true, true, false, false]);
  assert.equal(resumeStart.buildSnapshot("resume", null), null);
});

/* ----- On the page ----- */

const dialogTitle = (page) => page.evaluate(() => (document.getElementById("page-dialog").hidden ? null : document.getElementById("page-dialog-title").textContent));

/** The stored measurements: three newer ones, then m1 with the given metadata (the fourth row). */
const storedWith = (storedMeta) => ({ calibrations: [], measurements: [
  ...["Kitchen", "Hall", "Loft"].map((name, i) => ({ measurement_id: "m" + (i + 2), created_at: `2026-01-0${4 - i}T10:00:00Z`, meta: meta({ measurement_name: name }) })),
  { measurement_id: "m1", created_at: "2026-01-01T10:00:00Z", meta: storedMeta }] });

/** On the picker of a resume or fork flow with m1 picked, reached by clicks. The device
    lists, the opened device and the start's answers are sent by each test, as the program
    sends them. */
async function atPicker(mode, storedMeta, body) {
  const answers = { ...fakeProgram({ ...programSetUp, stored: storedWith(storedMeta) }), refreshDevices: null, selectDevice: null, startResumeOrFork: null };
  await withWizardPage({ clock: true, answers }, async (opened) => {
    await until(async () => (await shownScreen(opened.page)) === 2, "the welcome screen");
    await pickStored(opened, mode, { rows: 4, at: 3 });
    await body(opened);
  });
}

test("a fork whose stored interface is absent stops before anything is cloned", async () => {
  await atPicker("fork", meta({}), async (opened) => {
    const { page } = opened;
    await page.click("#flow-next");
    await until(async () => (await opened.callsOf("refreshDevices")).length === 1, "the device list");
    assert.equal(await opened.text("#resume-overlay-title"), "Preparing fork");
    await opened.send("onDevicesLoaded", [{ id: "hw:0", name: "Built-in", inputChannels: 2, outputChannels: 2 }]);
    await until(async () => (await dialogTitle(page)) === "Original interface not found", "the dialogue");
    assert.match(await opened.text("#page-dialog-body"), /^UMC404HDcannot be found\./);
    assert.deepEqual(await opened.callsOf("startResumeOrFork"), []);
    assert.deepEqual(await opened.callsOf("selectDevice"), []);
    assert.equal(await opened.visible("#resume-overlay"), false);
  });
});

test("two same-named devices without a uid start nothing", async () => {
  await atPicker("resume", meta({}), async (opened) => {
    await opened.page.click("#flow-next");
    await until(async () => (await opened.callsOf("refreshDevices")).length === 1, "the device list");
    await opened.send("onDevicesLoaded", [{ id: "a", name: "UMC404HD", inputChannels: 4, outputChannels: 4 }, { id: "b", name: "umc404hd", inputChannels: 4, outputChannels: 4 }]);
    await until(async () => (await dialogTitle(opened.page)) === "Original interface not found", "the dialogue");
    assert.deepEqual(await opened.callsOf("startResumeOrFork"), []);
  });
});

test("missing speaker names resume through the full set-up, also when fork was chosen", async () => {
  for (const mode of ["resume", "fork"]) {
    await atPicker(mode, meta({ speaker_names: [] }), async (opened) => {
      const { page } = opened;
      await page.click("#flow-next");
      await until(async () => (await dialogTitle(page)) === "Corrupted Measurement", "the notice");
      await page.click('#page-dialog-buttons button:text-is("OK")');
      await until(async () => (await opened.callsOf("startResumeOrFork")).length === 1, "the start");
      assert.deepEqual(await opened.callsOf("startResumeOrFork"), [["resume", "m1", 3, ""]], mode);
      await opened.send("onResumeReady", { newMeasurementId: "n1" });
      await until(async () => (await page.evaluate(() => currentPage)) === 3, "the device screen of the full set-up");
      assert.deepEqual(await page.evaluate(() => flowPages.baseListName(flowState)), "measureFlowPagesResumeFullSetup");
    });
  }
});

test("matching device, rate and channel counts go past Sample Rate Check; a mismatch stops at it", async () => {
  for (const [name, outputs, expected] of [["all match", 8, 5], ["other output count", 6, 4]]) {
    await atPicker("resume", meta({}), async (opened) => {
      const { page } = opened;
      const list = [{ id: "hw:2", name: "UMC404HD", inputChannels: 2, outputChannels: outputs }];
      await page.click("#flow-next");
      await until(async () => (await opened.callsOf("refreshDevices")).length === 1, "the device check");
      await opened.send("onDevicesLoaded", list);
      await until(async () => (await opened.callsOf("startResumeOrFork")).length === 1, "the start");
      assert.deepEqual((await opened.callsOf("startResumeOrFork"))[0], ["resume", "m1", 3, ""]);
      await opened.send("onResumeReady", { newMeasurementId: "n1" });
      await until(async () => (await opened.callsOf("refreshDevices")).length === 2, "the devices again");
      assert.equal(await opened.text("#resume-overlay-title"), "Finishing setup");
      await opened.send("onDevicesLoaded", list);
      await until(async () => (await opened.callsOf("selectDevice")).length === 1, "the device opens");
      assert.deepEqual(await opened.callsOf("selectDevice"), [["hw:2", 0]]);
      await opened.send("onDeviceSelected", { success: true, id: "hw:2", name: "UMC404HD", inputChannels: 2, outputChannels: outputs, sampleRate: 48000 });
      await until(async () => (await page.evaluate(() => currentPage)) === expected, `${name}: screen ${expected}`);
      assert.equal((await opened.callsOf("relatchChannelCounts")).length, expected === 5 ? 1 : 0, name);
      assert.equal(await opened.visible("#resume-overlay"), false);
      if (expected === 5) {
        await page.click("#flow-back");
        assert.equal(await page.evaluate(() => currentPage), 14, "Back from there returns to the picker");
      }
    });
  }
});

test("stored speakers the opened interface cannot play end the resume or fork with what does not match", async () => {
  const eight = ["Left", "Right", "Centre", "Sub", "Side L", "Side R", "Rear L", "Rear R"];
  const twoOutputs = { interface: "UMC404HD", interface_uid: "", driver: "ALSA", input_channels: 2, output_channels: 2, selected_input: 1 };
  const cases = [
    { name: "more speakers than outputs", mode: "resume", meta: meta({ speaker_names: eight, device_info: twoOutputs }),
      text: "Den has 8 speakers, but UMC404HD has 2 outputs.Resume and fork need the interface the measurement was recorded with" },
    { name: "a speaker on an output beyond the interface's", mode: "resume", meta: meta({ speaker_channels: [0, 5], device_info: twoOutputs }),
      text: "Right was recorded on output 6, but UMC404HD has 2 outputs." },
    { name: "a channel list shorter than the names", mode: "resume", meta: meta({ speaker_names: ["Left", "Right", "Sub"], speaker_channels: [0, 1], device_info: twoOutputs }),
      text: "Dennames 3 speakers but stores the outputs of only 2 of them, so it cannot be resumed or forked. Start a new measurement instead." },
    { name: "a fork of more speakers than outputs", mode: "fork", meta: meta({ speaker_names: eight, device_info: twoOutputs }),
      text: "Den has 8 speakers, but UMC404HD has 2 outputs." },
  ];
  for (const c of cases) {
    await atPicker(c.mode, c.meta, async (opened) => {
      const { page } = opened;
      const list = [{ id: "hw:2", name: "UMC404HD", inputChannels: 2, outputChannels: 2 }];
      const opens = async () => {
        await until(async () => (await opened.callsOf("selectDevice")).length === 1, `${c.name}: the device opens`);
        await opened.send("onDeviceSelected", { success: true, id: "hw:2", name: "UMC404HD", inputChannels: 2, outputChannels: 2, sampleRate: 48000 });
      };
      await page.click("#flow-next");
      await until(async () => (await opened.callsOf("refreshDevices")).length === 1, `${c.name}: the device check`);
      await opened.send("onDevicesLoaded", list);
      if (c.mode === "resume") {
        await until(async () => (await opened.callsOf("startResumeOrFork")).length === 1, `${c.name}: the start`);
        await opened.send("onResumeReady", { newMeasurementId: "n1" });
        await until(async () => (await opened.callsOf("refreshDevices")).length === 2, `${c.name}: the devices again`);
        await opened.send("onDevicesLoaded", list);
      }
      await opens();
      await until(async () => (await dialogTitle(page)) === "Speakers do not match the interface", `${c.name}: the notice`);
      assert.ok((await opened.text("#page-dialog-body")).startsWith(c.text), `${c.name}: ${await opened.text("#page-dialog-body")}`);
      await page.click('#page-dialog-buttons button:text-is("OK")');
      assert.equal(await page.evaluate(() => currentPage), 14, `${c.name}: back on the picker`);
      assert.equal(await page.evaluate(() => flowState.resume), null, c.name);
      assert.equal(await opened.visible("#resume-overlay"), false, c.name);
      if (c.mode === "fork") assert.deepEqual(await opened.callsOf("startResumeOrFork"), [], `${c.name}: nothing cloned`);
      else assert.equal((await opened.callsOf("cancelResumeOrFork")).length, 1, `${c.name}: the adopted copy let go`);
      assert.deepEqual(await opened.callsOf("relatchChannelCounts"), [], c.name);
    });
  }
});

test("a two-device measurement resumes on its stored pair, opened for it; a pair that no longer fits is refused", async () => {
  const split = { inputs: [{ id: "mic", name: "Mic Box", channels: 2 }], outputs: [{ id: "spk", name: "Speaker Box", channels: 8 }], sameHardware: false };
  const loopback = { timing_reference: { mode: "loopback", output_channel: 7, input_channel: 1, level_dbfs: -3 } };
  const cases = [
    ["the pair as it was recorded", loopback, 5, null],
    ["recorded on one device, on two clocks now", { same_hardware: true }, 14, "Could not open the original interface"],
  ];
  for (const [name, deviceInfo, screen, refused] of cases) {
    const stored = { calibrations: [], measurements: [{ measurement_id: "m-pair", created_at: "2026-01-02T18:30:00Z", meta: meta({
      measurement_name: "Pair", device_info: { input_device: "Mic Box", output_device: "Speaker Box", driver: "ALSA", input_channels: 2,
        output_channels: 8, selected_input: 0, ...deviceInfo } }) }] };
    await withWizardPage({ clock: true, answers: fakeProgram({ ...programSetUp, split, stored }) }, async (opened) => {
      const { page } = opened;
      await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
      await pickStored(opened, "resume");
      await page.click("#flow-next");
      await until(async () => (await shownScreen(page)) === screen && (await opened.callsOf("selectSplitDevices")).length === 1 &&
        !(await opened.visible("#resume-overlay")), `${name}: screen ${screen}`);
      // Both lists are checked before the start and again when the pair is opened for it.
      assert.equal((await opened.callsOf("refreshSplitDevices")).length, 2, name);
      assert.deepEqual(await opened.callsOf("selectSplitDevices"), [["mic", "spk", 0]], name);
      assert.deepEqual(await opened.callsOf("selectDevice"), [], name);
      if (refused) {
        await until(async () => (await dialogTitle(page)) === refused, "the refusal");
        assert.equal((await opened.callsOf("cancelResumeOrFork")).length, 1, name);
      } else {
        assert.equal(await dialogTitle(page), null, name);
        assert.equal((await opened.callsOf("relatchChannelCounts")).length, 1, `${name}: past Sample Rate Check`);
      }
    });
  }
});

test("a resume error names the mode and the service's text as text", async () => {
  await atPicker("fork", meta({}), async (opened) => {
    await opened.page.click("#flow-next");
    await until(async () => (await opened.callsOf("refreshDevices")).length === 1, "the device check");
    await opened.send("onDevicesLoaded", [{ id: "hw:2", name: "UMC404HD", inputChannels: 2, outputChannels: 8 }]);
    // A fork opens the original interface before it starts.
    await until(async () => (await opened.callsOf("selectDevice")).length === 1, "the device opens");
    await opened.send("onDeviceSelected", { success: true, id: "hw:2", name: "UMC404HD", inputChannels: 2, outputChannels: 8, sampleRate: 48000 });
    await until(async () => (await opened.callsOf("startResumeOrFork")).length === 1, "the start");
    await opened.send("onResumeError", { detail: "<b>Quota</b> exceeded" });
    await until(async () => (await dialogTitle(opened.page)) === "Could not fork measurement", "the dialogue");
    assert.equal(await opened.text("#page-dialog-body"), "<b>Quota</b> exceeded");
  });
});

test("screen 16: resume or fork opens the picker shortly after, new goes to the checklist", async () => {
  await withWizardPage({ clock: true, answers: fakeProgramAnswers }, async (opened) => {
    const { page } = opened;
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    // A row picked on the way, then back to the actions.
    await pickStored(opened, "resume");
    await page.click("#flow-back");
    await until(async () => (await shownScreen(page)) === 16, "back on the actions");
    await page.click('#page-16 [data-action="fork"]');
    assert.deepEqual(await page.evaluate(() => [currentPage, flowState.measureActionMode, flowState.pickedMeasurement]), [16, "fork", null]);
    await opened.advance(200);
    assert.equal(await page.evaluate(() => currentPage), 14);
    await page.click("#flow-back");
    await until(async () => (await shownScreen(page)) === 16, "back on the actions again");
    await page.click('#page-16 [data-action="new"]');
    assert.equal(await page.evaluate(() => currentPage), 13);
    assert.deepEqual(await opened.callsOf("cancelResumeOrFork"), [[]]);
    assert.equal(await page.evaluate(() => flowPages.baseListName(flowState)), "measureFlowPagesNew");
  });
});
