// The loopback's spare channels: re-checked whenever the speakers or the microphone
// channel change, so that the Timing Reference screens appear only while a spare output
// and a spare input exist, and a chosen channel that became a speaker or the
// microphone's input is dropped. Also the Left & Right screen when the speakers change.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgram, walkNewMeasurementTo, backTo, TWO_DEVICE_STEPS, twoDeviceSetUp } from "./wizard_fake_program.mjs";

const speaker = (index, enabled = true, name = "Speaker " + (index + 1), type = "Speaker") => ({ index, name, type, enabled });
const flowScreen = (page) => page.evaluate(() => currentPage);

/** A new measurement walked by clicks to screen, on two devices on separate clocks with
    these outputs enabled as speakers (or on one device, or two of one piece of hardware). */
async function inFlow(enabled, screen, body, { topology = "split" } = {}) {
  const setUp = twoDeviceSetUp(enabled);
  if (topology === "duplex") delete setUp.split;
  else if (topology === "sameHardware") setUp.split.sameHardware = true;
  if (topology === "duplex") setUp.device = { ...setUp.device, outputChannels: enabled.length };
  await withWizardPage({ clock: true, answers: fakeProgram(setUp) }, async (opened) => {
    await walkNewMeasurementTo(opened, screen, topology === "duplex" ? {} : TWO_DEVICE_STEPS);
    await body(opened);
  });
}

const state = (page) => page.evaluate(() => ({
  available: flowState.loopbackChannelsAvailable, output: flowState.loopbackOutputChannel, input: flowState.loopbackInputChannel,
  timingScreens: flowPages.pagesFor(flowState, currentPage).filter((p) => p === 24 || p === 25),
}));

test("spare channels follow the speakers and the microphone channel", async () => {
  await inFlow([true, true, true, false], 25, async (opened) => {
    const { page } = opened;
    // The loopback was chosen on the way; the session goes on from the microphone's screen.
    await backTo(page, 6);
    const settled = async (what, expected) => until(async () => {
      const now = await state(page);
      return now.available === expected.available && now.output === expected.output && now.input === expected.input;
    }, what);
    // Steps of one session, each with what the page must conclude.
    const steps = [
      ["every output a speaker: none spare", () => opened.send("onSpeakerConfig", [0, 1, 2, 3].map((i) => speaker(i))),
        { available: false, output: -1, input: -1, timingScreens: [] }],
      ["one speaker off: a spare output", () => opened.send("onSpeakerConfig", [speaker(0), speaker(1), speaker(2), speaker(3, false)]),
        { available: true, output: -1, input: -1, timingScreens: [24, 25] }],
      // Chosen by hand on the loopback set-up: the spare output and input.
      ["the loopback on the spare channels", async () => {
        await walkNewMeasurementTo(opened, 25);
        await until(async () => (await page.locator("#loopback-input option").count()) === 2, "the spare input");
        await page.selectOption("#loopback-output", "3");
        await page.selectOption("#loopback-input", "1");
      },
        { available: true, output: 3, input: 1, timingScreens: [24, 25] }],
      ["the microphone on the loopback's input: dropped, input 0 still spare",
        async () => {
          await backTo(page, 6);
          await until(async () => (await page.locator('#mic-channel-list [data-index="1"]').count()) === 1, "the microphone inputs");
          await page.click('#mic-channel-list [data-index="1"]');
        },
        { available: true, output: 3, input: -1, timingScreens: [24, 25] }],
      ["the loopback's output switched on as a speaker: dropped, none spare",
        () => opened.send("onSpeakerConfig", [0, 1, 2, 3].map((i) => speaker(i))),
        { available: false, output: -1, input: -1, timingScreens: [] }],
    ];
    for (const [what, act, expected] of steps) {
      await act();
      await settled(what, expected);
      assert.deepEqual(await state(page), expected, what);
    }
    assert.deepEqual((await opened.callsOf("selectLoopbackInputChannel")).at(-1), [-1], "the dropped input is sent");
    assert.deepEqual((await opened.callsOf("selectLoopbackOutputChannel")).at(-1), [-1], "the dropped output is sent");
  });
});

test("only two devices on separate clocks need spare channels", async () => {
  const cases = [
    ["one device", "duplex"],
    ["two devices of one piece of hardware", "sameHardware"],
  ];
  for (const [name, topology] of cases) {
    await inFlow([true, true, true, true], 5, async (opened) => {
      await opened.send("onSpeakerConfig", [0, 1, 2, 3].map((i) => speaker(i)));
      await until(async () => (await state(opened.page)).available === true, name);
      assert.deepEqual(await opened.callsOf("getOutputChannelList"), [], name + ": no lists asked for");
    }, { topology });
  }
});

test("the loopback set-up refills its lists when the speakers change", async () => {
  await inFlow([true, true, false, false], 25, async (opened) => {
    const { page } = opened;
    const offered = () => page.$$eval("#loopback-output option", (o) => o.map((e) => e.value));
    await until(async () => (await offered()).length === 3, "two spare outputs offered");
    await page.selectOption("#loopback-output", "2");
    await opened.send("onSpeakerConfig", [speaker(0), speaker(1), speaker(2), speaker(3, false)]);
    await until(async () => (await offered()).join() === "-1,3", "the new speaker is no longer offered");
    assert.equal(await page.inputValue("#loopback-output"), "-1", "its choice went with it");
    assert.deepEqual(await page.$$eval("#loopback-input option", (o) => o.map((e) => e.value)), ["-1", "1"], "never the microphone's input");
  });
});

test("Left & Right follows the speakers, and is left when it no longer applies", async () => {
  await inFlow([true, true, true], 27, async (opened) => {
    const { page } = opened;
    const options = () => page.$$eval("#left-speaker option", (o) => o.map((e) => e.value));
    await until(async () => (await options()).join() === "-1,0,1,2", "three candidates");
    await opened.send("onSpeakerConfig", [speaker(0), speaker(1, false), speaker(2)]);
    await until(async () => (await options()).join() === "-1,0,2", "the switched-off speaker is no candidate");
    assert.deepEqual(await page.evaluate(() => flowState.leftRightPair), { left: 0, right: 2 }, "two candidates: the pair follows");
    await opened.send("onSpeakerConfig", [speaker(0), speaker(1, false), speaker(2, true, "Sub", "Subwoofer")]);
    await until(async () => (await page.evaluate(() => currentPage)) === 6, "one main speaker: on to the screen after Speaker Configuration");
  }, { topology: "duplex" });
});
