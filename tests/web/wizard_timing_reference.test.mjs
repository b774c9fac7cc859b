// The timing reference screens: levels, spare channels and the Left/Right assumption as
// pure functions, then the choice, the loopback set-up and Left/Right on the real page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgram, programSetUp, twoDeviceSetUp, walkNewMeasurementTo, pickStored, shownScreen, TWO_DEVICE_STEPS } from "./wizard_fake_program.mjs";

const { identifySpeakerRole } = loadWizardScript("speaker_roles.js", ["identifySpeakerRole"]);
const { timingReference } = loadWizardScript("timing_reference.js", ["timingReference"], { identifySpeakerRole });

test("loopback levels, channel labels and spare channels", () => {
  assert.deepEqual([0, -3, -15, -6, "-15", null, "", "x", undefined].map(timingReference.sanitiseLevel), [0, -3, -15, -3, -15, -3, -3, -3, -3]);
  assert.deepEqual([{ index: 2, name: "Out 3", hardwareName: "Line 3" }, { index: 2, name: "", hardwareName: "" }, { index: 0, name: "A", hardwareName: "A" }]
    .map(timingReference.channelLabel), ["Out 3 (Line 3)", "Channel 3", "A"]);
  const channels = [0, 1, 2, 3].map((index) => ({ index, name: "Ch " + index }));
  const speakers = [{ enabled: true }, { enabled: false }, { enabled: true }];
  const spare = timingReference.spareChannels(channels, channels, speakers, 1);
  assert.deepEqual(spare.outputs.map((c) => c.index), [1, 3], "outputs that are no enabled speaker");
  assert.deepEqual(spare.inputs.map((c) => c.index), [0, 2, 3], "the microphone channel is never offered");
});

test("Left and Right are taken from names, kept choices or, by rule, the two lowest channels", () => {
  const s = (name, type = "Speaker", enabled = true) => ({ name, type, enabled });
  const none = { left: -1, right: -1 };
  const cases = [
    ["Speaker 1 and 2: lower Left, higher Right", [s("Speaker 1"), s("Speaker 2")], none, [0, 1, "rule"]],
    ["default names in any case, more than two", [s("channel 3"), s(""), s("SPEAKER 9")], none, [0, 1, "rule"]],
    ["names give the roles", [s("Right"), s("Centre"), s("Left")], none, [2, 0, "names"]],
    ["two candidates: the missing side is the other one", [s("Left"), s("Kitchen")], none, [0, 1, "names"]],
    ["heights, subwoofers and disabled speakers are no candidates", [s("Sub", "Subwoofer"), s("Left"), s("Top", "Height"), s("R", "Speaker", false), s("Right")], none, [1, 4, "names"]],
    ["free names and more than two: nothing assumed", [s("Kitchen"), s("Desk"), s("Shelf")], none, [-1, -1, ""]],
    ["kept choices stay", [s("Left"), s("Right"), s("Other")], { left: 2, right: 1 }, [2, 1, "kept"]],
    ["a kept choice that is no longer a candidate goes; with two candidates the other side follows",
      [s("Left"), s("Right", "Subwoofer"), s("Other")], { left: 0, right: 1 }, [0, 2, "kept"]],
    ["a gone choice among three free names stays open", [s("Left"), s("Desk", "Subwoofer"), s("Shelf"), s("Hall")], { left: 0, right: 1 }, [0, -1, "kept"]],
  ];
  for (const [name, speakers, chosen, [left, right, origin]] of cases) {
    assert.deepEqual({ ...timingReference.assumeLeftRight(speakers, chosen) }, { left, right, origin }, name);
  }
});

/* ----- On the page ----- */

const channels = [0, 1, 2, 3].map((index) => ({ index, name: "Ch " + (index + 1) }));

/** Two devices on separate clocks, Speaker 1 and 2 on the first two of four outputs, the
    microphone on input 2 of four; stored: the stored measurement's device_info. */
function setUpWith(stored) {
  const setUp = twoDeviceSetUp([true, true, false, false]);
  setUp.split = { ...setUp.split, inputs: [{ id: "mic", name: "Mic Box", channels: 4 }], inputChannels: channels };
  setUp.micChannels = channels.map(({ index, name }) => ({ index, name }));
  const den = programSetUp.stored.measurements[0];
  setUp.stored = { calibrations: [], measurements: [{ ...den, meta: { ...den.meta, speaker_names: ["Speaker 1", "Speaker 2"],
    device_info: { interface: "", input_device: "Mic Box", output_device: "Speaker Box", driver: "ALSA", input_channels: 4, output_channels: 4,
      selected_input: 1, ...stored } } }] };
  return setUp;
}

/** Walked by clicks to screen: a new measurement, or with stored the stored one resumed. */
async function onScreen(screen, body, { answers = {}, stored = null } = {}) {
  await withWizardPage({ clock: true, answers: { ...fakeProgram(setUpWith(stored)), ...answers } }, async (opened) => {
    const { page } = opened;
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    const steps = { ...TWO_DEVICE_STEPS, 6: async () => {
      await page.click('#mic-channel-list .device-card[data-index="1"]');
      await until(() => page.isEnabled("#flow-next"), "the level gate");
      await page.click("#flow-next");
    } };
    if (stored) {
      await pickStored(opened, "resume");
      await page.click("#flow-next");
    }
    await walkNewMeasurementTo(opened, screen, steps, stored ? 14 : undefined);
    await body(opened);
  });
}

test("switching to the acoustic reference after a loopback capture is refused with the locked note", async () => {
  await onScreen(24, async (opened) => {
    const { page } = opened;
    await page.click('#timing-cards [data-choice="loopback"]');
    await until(async () => (await opened.callsOf("setUseLoopback")).some((p) => p[0] === true), "loopback chosen");
    assert.equal(await opened.visible("#timing-locked-note"), false);
    await page.click('#timing-cards [data-choice="acoustic"]');
    await until(async () => (await opened.callsOf("hasSessionCaptures")).length === 1, "the capture check");
    await until(async () => opened.visible("#timing-locked-note"), "the locked note");
    assert.equal(await page.evaluate(() => flowState.wizardUseLoopback), true);
  }, { answers: { hasSessionCaptures: true } });
  await onScreen(24, async (opened) => {
    const { page } = opened;
    await page.click('#timing-cards [data-choice="loopback"]');
    await page.click('#timing-cards [data-choice="acoustic"]');
    await until(async () => (await page.evaluate(() => flowState.wizardUseLoopback)) === false, "no captures: the change goes through");
  }, { answers: { hasSessionCaptures: false } });
});

test("a stored loopback reference is applied once: its channels and a sanitised level", async () => {
  const stored = { timing_reference: { mode: "loopback", output_channel: 3, input_channel: 1, level_dbfs: -6 } };
  await onScreen(24, async (opened) => {
    const { page } = opened;
    assert.deepEqual(await page.evaluate(() => [flowState.wizardUseLoopback, flowState.loopbackOutputChannel, flowState.loopbackInputChannel,
      flowState.loopbackLevelDbfs, flowState.resume.requiresLoopback]), [true, 3, -1, -3, true], "input 1 is the microphone: dropped");
    assert.deepEqual(await opened.callsOf("setLoopbackLevelDbfs"), [[-3]]);
    await page.click('#timing-cards [data-choice="acoustic"]', { force: true });
    assert.equal(await page.evaluate(() => flowState.wizardUseLoopback), true, "the acoustic card is disabled");
  }, { stored });
});

test("screen 25 offers spare channels only, tests the loopback and shows its meters", async () => {
  await onScreen(25, async (opened) => {
    const { page } = opened;
    await until(async () => (await page.$$eval("#loopback-input option", (o) => o.length)) > 1, "the lists");
    assert.deepEqual(await page.$$eval("#loopback-input option", (o) => o.map((e) => e.value)), ["-1", "0", "2", "3"], "never the microphone's input");
    assert.deepEqual(await page.$$eval("#loopback-output option", (o) => o.map((e) => e.textContent)), ["Choose a channel…", "Ch 3", "Ch 4"]);
    await page.selectOption("#loopback-output", "3");
    await page.selectOption("#loopback-input", "2");
    await until(async () => !(await page.evaluate(() => document.getElementById("flow-next").disabled)), "Next");
    await page.click("#loopback-test");
    assert.equal((await opened.callsOf("startLoopbackTest")).length, 1);
    await opened.send("onLoopbackMeters", { outputDb: -3.04, inputDb: "x" });
    assert.deepEqual([await opened.text("#loopback-output-meter .level-label"), await opened.text("#loopback-input-meter .level-label")], ["-3.0 dBFS", "— dBFS"]);
    await page.click("#loopback-test");
    assert.ok((await opened.callsOf("stopLoopbackTest")).length >= 2);
    assert.equal(await opened.text("#loopback-output-meter .level-label"), "— dBFS");
  });
});

// The loopback screen's meters are its own: the microphone's level (running since screen 6) draws
// nothing on them, and a test says in words whether the input hears the output.
test("screen 25's meters and words follow the loopback test alone", async () => {
  await onScreen(25, async (opened) => {
    const { page } = opened;
    await until(async () => (await page.$$eval("#loopback-input option", (o) => o.length)) > 1, "the lists");
    const fill = (id) => page.evaluate((meter) => document.querySelector(`#${meter} .level-fill`).style.width, id);
    const view = async () => ({ output: await opened.text("#loopback-output-meter .level-label"), outputFill: await fill("loopback-output-meter"),
      input: await opened.text("#loopback-input-meter .level-label"), status: await opened.text("#loopback-status") });
    const listening = "Listening for the test tone on the loopback input\u2026 If nothing arrives, check the cable.";
    const works = "The loopback works: the chosen input hears the chosen output.";
    const steps = [
      ["the microphone's level before any channel is chosen", async () => { await opened.send("onLevelUpdate", -50); await opened.advance(100); },
        { output: "— dBFS", outputFill: "0%", input: "— dBFS", status: "" }],
      ["the test started, the input silent", async () => {
        await page.selectOption("#loopback-output", "3");
        await page.selectOption("#loopback-input", "2");
        await page.click("#loopback-test");
        await opened.send("onLoopbackMeters", { outputDb: -3, inputDb: -100 });
      }, { output: "-3.0 dBFS", outputFill: "97%", input: "— dBFS", status: listening }],
      ["the tone heard on the input", () => opened.send("onLoopbackMeters", { outputDb: -3, inputDb: -9.5 }),
        { output: "-3.0 dBFS", outputFill: "97%", input: "-9.5 dBFS", status: works }],
      ["the test stopped", () => page.click("#loopback-test"), { output: "— dBFS", outputFill: "0%", input: "— dBFS", status: works }],
      ["another input chosen", () => page.selectOption("#loopback-input", "3"), { output: "— dBFS", outputFill: "0%", input: "— dBFS", status: "" }],
    ];
    for (const [name, act, want] of steps) {
      await act();
      assert.deepEqual(await view(), want, name);
    }
  });
});

test("screen 27 assumes Speaker 1 and 2 as Left and Right and sends the pair", async () => {
  await onScreen(27, async (opened) => {
    const { page } = opened;
    assert.deepEqual([await page.inputValue("#left-speaker"), await page.inputValue("#right-speaker")], ["0", "1"]);
    assert.deepEqual((await opened.callsOf("setLeftRightPin")).at(-1), [0, 1]);
    await page.selectOption("#right-speaker", "0");
    assert.equal(await opened.text("#left-right-hint"), "Left and right must be different speakers.");
    assert.deepEqual((await opened.callsOf("setLeftRightPin")).at(-1), [-1, -1]);
    assert.equal(await page.evaluate(() => document.getElementById("flow-next").disabled), true);
  });
});
