// The wizard's flows: the screen lists and their rewrites as pure functions, then the
// navigation, gates, footer and welcome actions on the real page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgram, fakeProgramAnswers, programSetUp, walkNewMeasurementTo, shownScreen, pressDialogButton, TWO_DEVICE_STEPS,
  measureOnePosition, skipNearfield, closeScreenNotice } from "./wizard_fake_program.mjs";

const { freshFlowState } = loadWizardScript("flow_state.js", ["freshFlowState"]);
const { flowPages } = loadWizardScript("flow_pages.js", ["flowPages"]);

const speaker = (type = "Full Range", enabled = true) => ({ name: type, type, enabled });
const state = (fields) => Object.assign(freshFlowState(), fields);
const newMeasure = (fields) => state({ currentFlowType: "measure", measureActionMode: "new", deviceTopology: "duplex", speakers: [speaker()], ...fields });
const resumeFork = (resume, fields) => state({ currentFlowType: "measure", measureFlowVariant: "resumeFork", speakers: [speaker()], resume, ...fields });
// Sample Rate Check's clocks' line once a pair's clocks passed.
const CLOCKS_PASSED = "The two devices' clocks were checked: their drift is steady, and the wizard follows it.";
const twoClocksLoopback = { deviceTopology: "split", sameHardware: false, loopbackChannelsAvailable: true, wizardUseLoopback: true };

test("a flow's screens follow the flow and the audio set-up", () => {
  const cases = [
    ["one device", newMeasure(), [13, 21, 3, 4, 5, 6, 19, 18, 7, 8, 9, 10, 11, 12]],
    ["two devices on different hardware with loopback", newMeasure(twoClocksLoopback),
      [13, 21, 22, 23, 4, 5, 6, 24, 25, 19, 18, 7, 8, 9, 10, 11, 12]],
    ["the same with two main speakers", newMeasure({ ...twoClocksLoopback, speakers: [speaker(), speaker()] }),
      [13, 21, 22, 23, 4, 5, 27, 6, 24, 25, 19, 18, 7, 8, 9, 10, 11, 12]],
    ["heights, subwoofers and disabled speakers are not main speakers",
      newMeasure({ speakers: [speaker(), speaker("Height"), speaker("Subwoofer"), speaker("Full Range", false)] }),
      [13, 21, 3, 4, 5, 6, 19, 18, 7, 8, 9, 10, 11, 12]],
    ["two devices that are one piece of hardware", newMeasure({ ...twoClocksLoopback, sameHardware: true }),
      [13, 21, 22, 23, 4, 5, 6, 19, 18, 7, 8, 9, 10, 11, 12]],
    ["two clocks without loopback channels", newMeasure({ ...twoClocksLoopback, loopbackChannelsAvailable: false }),
      [13, 21, 22, 23, 4, 5, 6, 19, 18, 7, 8, 9, 10, 11, 12]],
    ["no loopback chosen and the nearfield timing reference skipped: the Left reference is forced",
      newMeasure({ ...twoClocksLoopback, wizardUseLoopback: false, nearfieldTimingRefSkipped: true }),
      [13, 21, 22, 23, 4, 5, 6, 24, 19, 18, 26, 7, 8, 9, 10, 11, 12]],
    ["a start-offset measurement in use", newMeasure({ startOffsetState: "pending" }),
      [13, 21, 3, 4, 5, 6, 19, 30, 18, 7, 8, 9, 10, 11, 12]],
    ["resume: speaker configuration after the rate check", resumeFork({ topology: "duplex" }),
      [16, 14, 4, 5, 13, 19, 18, 20, 8, 9, 10, 11, 12]],
    ["resume of a two-device measurement while the page thinks one device",
      resumeFork({ topology: "split", pickDeviceAgain: true }, { deviceTopology: "duplex" }),
      [16, 14, 22, 23, 4, 5, 13, 6, 19, 18, 20, 8, 9, 10, 11, 12]],
    ["a new measurement ignores a stored topology", newMeasure({ resume: { topology: "split" } }),
      [13, 21, 3, 4, 5, 6, 19, 18, 7, 8, 9, 10, 11, 12]],
    ["resume with the microphone to pick again", resumeFork({ topology: "duplex", pickMicAgain: true }),
      [16, 14, 4, 5, 6, 13, 19, 18, 20, 8, 9, 10, 11, 12]],
    ["resume without a stored set-up, device again asked too", resumeFork({ topology: "duplex", missingSetup: true, pickDeviceAgain: true }),
      [16, 14, 3, 4, 5, 6, 13, 19, 18, 7, 8, 9, 10, 11, 12]],
    ["resume whose measurement needs loopback", resumeFork({ topology: "split", requiresLoopback: true }, { wizardUseLoopback: false }),
      [16, 14, 4, 5, 13, 24, 19, 18, 20, 8, 9, 10, 11, 12]],
    ["fork mode chosen", resumeFork({ topology: "duplex" }, { measureActionMode: "fork", measureFlowVariant: null }),
      [16, 14, 4, 5, 13, 19, 18, 20, 8, 9, 10, 11, 12]],
    ["create", state({ currentFlowType: "create", speakers: [speaker(), speaker()] }), [14, 8, 15, 12]],
    ["no flow", state({}), []],
  ];
  for (const [name, flow, expected] of cases) {
    assert.deepEqual([...flowPages.pagesFor(flow, 13)], expected, name);
    assert.equal(flowPages.stepNamesFor(flow, 13).length, expected.length, `${name}: a name per screen`);
  }
  // The start-offset screen stays in the list while it is shown.
  assert.ok(flowPages.pagesFor(newMeasure(), 30).includes(30));
});

test("step names follow the flow", () => {
  const names = (flow) => Object.fromEntries(flowPages.pagesFor(flow, 0).map((p, i) => [p, flowPages.stepNamesFor(flow, 0)[i]]));
  const measure = names(newMeasure({ ...twoClocksLoopback, speakers: [speaker(), speaker()] }));
  assert.equal(measure[11], "Calibrate");
  assert.equal(measure[19], "Nearfield Guide");
  assert.equal(measure[25], "Loopback Setup");
  assert.equal(measure[27], "Left & Right Speakers");
  assert.equal(names(resumeFork({ topology: "duplex" }))[14], "Pick Measurement");
  assert.equal(names(state({ currentFlowType: "create" }))[14], "Previous Measurements");
});

test("positions required and counted toward a calibration", () => {
  for (const [speakers, required] of [[1, 30], [5, 30], [15, 30], [16, 32], [20, 40]])
    assert.equal(flowPages.requiredPositions(speakers), required, `${speakers} speakers`);
  for (const [primary, secondary, counted] of [[29, 10, 29], [30, 10, 40], [0, 4, 0], [31, 0, 31]])
    assert.equal(flowPages.positionsCounted(primary, secondary), counted, `${primary} + ${secondary}`);
});

test("a quota slot is free below a limit above 0, or without a quota", () => {
  const cases = [
    [null, true], [undefined, true], [{}, true], [{ measurements: { used: 4, limit: 5 } }, true],
    [{ measurements: { used: 5, limit: 5 } }, false], [{ measurements: { used: 0, limit: 0 } }, false],
    [{ calibrations: { used: 9, limit: 5 } }, true],
  ];
  for (const [quota, free] of cases) assert.equal(flowPages.slotFree(quota, "measurements"), free, JSON.stringify(quota));
});

/* ----- On the page ----- */

const signedIn = { probeBackend: { verdict: "reachable" } };
const visiblePage = (page) => page.evaluate(() => [...document.querySelectorAll("section.page")].filter((s) => !s.hidden).map((s) => s.id));
const reported = async (opened) => (await opened.callsOf("pageChanged")).map((p) => p[0]);

/** Opens the page routed to the welcome screen. */
async function atWelcome(options, body) {
  await withWizardPage({ answers: signedIn, ...options }, async (opened) => {
    await until(async () => (await opened.callsOf("checkAuth")).length === 1, "checkAuth");
    await opened.send("onAutoLoginResult", { round: "1", status: "success", username: "Ada" });
    await until(async () => (await reported(opened)).includes(2), "the welcome screen");
    await body(opened);
  });
}

const shown = async (page) => Number((await visiblePage(page))[0].slice(5));
const dialogTitle = (page) => page.evaluate(() => (document.getElementById("page-dialog").hidden ? null : document.getElementById("page-dialog-title").textContent));
const pressDialog = (page, label) => page.click(`#page-dialog-buttons button:text-is("${label}")`);

// Where the walk leaves a picture of each screen (the build folder when CTest runs it).
const screenshotFolder = process.env.REZOVERIZO_SCREENSHOT_DIR || "";

test("a person takes a new measurement from the first screen to processing by clicks and typing alone", async () => {
  await withWizardPage({ clock: true, answers: fakeProgramAnswers }, async (opened) => {
    const { page } = opened;
    const picture = async (screen) => {
      if (!screenshotFolder) return;
      mkdirSync(screenshotFolder, { recursive: true });
      await page.screenshot({ path: path.join(screenshotFolder, `wizard-screen-${String(screen).padStart(2, "0")}.png`), fullPage: true });
    };
    const next = async (to) => {
      const from = await shown(page);
      await page.click("#flow-next");
      await until(async () => (await shown(page)) === to, `screen ${to} after ${from}`);
    };
    const nextEnabled = () => page.isEnabled("#flow-next");

    await until(async () => (await shown(page)) === 2, "the welcome screen");
    await picture(2);
    assert.equal(await opened.text("#welcome-logout"), "Log out");
    await page.click("#welcome-measure");
    await until(async () => (await shown(page)) === 13, "the checklist");

    // 13: every item ticked by hand; the first three go with the measurement.
    assert.equal(await nextEnabled(), false);
    const boxes = page.locator("#checklist input[type=checkbox]");
    assert.equal(await boxes.count(), 4);
    for (let i = 0; i < 4; ++i) {
      assert.equal(await nextEnabled(), false, `${i} of 4 ticked`);
      await boxes.nth(i).click();
    }
    // A new run first clears what an earlier one may have left.
    assert.deepEqual(await opened.callsOf("setPreflightCheck"), [[0, false], [1, false], [2, false], [0, true], [1, true], [2, true]]);
    await boxes.nth(1).click();
    assert.equal(await nextEnabled(), false, "an item unticked again");
    await boxes.nth(1).click();
    await picture(13);
    await next(21);

    // 21 and 3: one device, picked from the list native code sent.
    await page.click('.topology-card[data-topology="duplex"]');
    await picture(21);
    await next(3);
    await page.locator('#device-list .device-card[data-id="hw:1"]').click();
    await until(async () => nextEnabled(), "the device open");
    await picture(3);
    await next(4);

    // 4: the rate native code reports.
    await until(async () => (await opened.text("#rate-device-rate")) === "48 kHz", "the device's rate");
    assert.equal(await opened.visible("#rate-lock-note"), false, "nothing latched yet");
    await picture(4);
    await next(5);

    // 5: the speakers of the device; the safety notice is accepted.
    await until(async () => (await page.locator("#speaker-rows tr").count()) === 2, "the speaker table");
    await picture(5);
    await page.click("#flow-next");
    await until(async () => (await dialogTitle(page)) === "Speaker Safety Notice", "the safety notice");
    await pressDialog(page, "Continue");
    await until(async () => (await shown(page)) === 6, "the microphone input");

    // 6: a channel chosen; the level it meters opens Next.
    await page.locator('#mic-channel-list .device-card[data-index="0"]').click();
    await until(async () => nextEnabled(), "the level gate");
    await picture(6);
    await next(19);

    // 19: the nearfield guide must be looked through.
    await page.click("#flow-next");
    await until(async () => (await dialogTitle(page)) === "Review All Slides", "the guide's gate");
    await pressDialog(page, "OK");
    await walkSlides(page, "#guide-19");
    await picture(19);
    await next(18);

    // 18: each speaker captured up close.
    if (await opened.visible("#nf-gain-notice")) await page.click("#nf-gain-notice-ok");
    for (const channel of [0, 1]) {
      const before = (await opened.callsOf("recordGeoPosition")).length;
      await page.click("#nf-measure");
      for (let i = 0; i < 20 && (await opened.callsOf("recordGeoPosition")).length === before; ++i) await opened.advance(500);
      await until(async () => (await opened.callsOf("recordGeoPosition")).length === before + 1, `the capture of ${channel}`);
      assert.equal((await opened.callsOf("recordGeoPosition")).at(-1)[0], channel);
      await opened.advance(10);
    }
    await until(async () => (await opened.text("#nf-progress")) === "2 / 2 measured", "both speakers captured");
    await picture(18);
    await next(7);

    // 7: the test tone's result.
    await page.click("#sensitivity-test");
    await until(async () => nextEnabled(), "a good level");
    await picture(7);
    await next(8);

    // 8: one group, its main speaker chosen on its card.
    await page.click("#group-create");
    await until(async () => (await page.locator(".group-card").count()) === 1, "the new group");
    await page.locator(".group-card").nth(0).locator("select").first().selectOption("0");
    await until(async () => nextEnabled(), "a valid group");
    await picture(8);
    await next(9);

    // 9: the placement guide.
    await walkSlides(page, "#guide-9");
    await picture(9);
    await next(10);

    // 10: one position, saved without a calibration for now.
    await page.click("#meas-measure");
    for (let i = 0; i < 40 && (await opened.callsOf("recordPosition")).length === 0; ++i) await opened.advance(500);
    await until(async () => (await opened.callsOf("recordPosition")).length === 1, "recordPosition");
    await until(async () => (await page.locator("#meas-positions li").count()) === 1, "the position listed");
    await until(async () => nextEnabled(), "a position to save");
    await picture(10);
    await page.click("#flow-next");
    await until(async () => (await dialogTitle(page)) === "Saving Progress", "not enough positions yet");
    await pressDialog(page, "Continue");
    await until(async () => (await shown(page)) === 11, "the upload screen");

    // 11: the names typed; the press is taken once the screen settled.
    await page.fill("#upload-measurement-name", "Living room");
    await opened.advance(600);
    assert.equal(await opened.text("#flow-next"), "Save");
    await picture(11);
    await next(12);
    await picture(12);

    const road = [13, 21, 3, 4, 5, 6, 19, 18, 7, 8, 9, 10, 11, 12];
    assert.deepEqual((await reported(opened)).filter((p) => p > 2), road, "every screen of the road, reported in order");
    assert.equal((await opened.callsOf("startUpload"))[0][0], "Living room");
    assert.equal((await opened.callsOf("startUpload"))[0][2], true, "saved without a calibration");
  });
});

/** Shows every slide of a guide with its Next slide button, then checks the last is shown. */
async function walkSlides(page, guide) {
  for (let i = 0; i < 10 && (await page.isEnabled(`${guide} .guide-next`)); ++i) await page.click(`${guide} .guide-next`);
  assert.match(await page.textContent(`${guide} .guide-counter`), /^Slide (\d+) of \1$/);
}

test("a new measurement on two devices with loopback walks its screens in order by clicks, reporting each", async () => {
  const channels = [0, 1, 2, 3].map((index) => ({ index, name: "Ch " + (index + 1) }));
  const setUp = {
    ...programSetUp,
    speakers: [{ index: 0, name: "Left", type: "Speaker", enabled: true }, { index: 1, name: "Right", type: "Speaker", enabled: true },
      { index: 2, name: "Out 3", type: "Speaker", enabled: false }, { index: 3, name: "Out 4", type: "Speaker", enabled: false }],
    split: { inputs: [{ id: "mic", name: "Mic Box", channels: 4 }], outputs: [{ id: "spk", name: "Speaker Box", channels: 4 }], sameHardware: false,
      outputChannels: channels, inputChannels: channels },
  };
  await withWizardPage({ clock: true, answers: fakeProgram(setUp) }, async (opened) => {
    const { page } = opened;
    const expected = [13, 21, 22, 23, 4, 5, 27, 6, 24, 25, 19, 18, 7, 8, 9, 10, 11, 12];
    const enabled = () => page.isEnabled("#flow-next");
    const steps = {
      13: async () => { for (const box of await page.locator("#checklist input").all()) await box.click(); },
      21: () => page.click('.topology-card[data-topology="split"]'),
      22: async () => {
        await page.click('#input-device-list .device-card[data-id="mic"]');
        await until(enabled, "the input checked");
      },
      23: async () => {
        await page.click('#output-device-list .device-card[data-id="spk"]');
        await until(enabled, "the pair open");
      },
      4: async () => {
        await until(async () => (await opened.text("#rate-output-name")) === "Speaker Box", "both devices' rates");
        assert.equal(await opened.text("#rate-clock-line"), CLOCKS_PASSED);
      },
      5: async () => until(async () => (await page.locator("#speaker-rows tr").count()) === 4, "the speaker table"),
      27: async () => {
        // Left and Right are taken from the speakers' names.
        assert.equal(await page.inputValue("#left-speaker"), "0");
        assert.equal(await page.inputValue("#right-speaker"), "1");
      },
      6: async () => {
        await page.click('#mic-channel-list .device-card[data-index="0"]');
        await until(enabled, "the level gate");
      },
      24: () => page.click('#timing-cards [data-choice="loopback"]'),
      25: async () => {
        await until(async () => (await page.locator("#loopback-output option").count()) > 0, "the spare channels");
        await page.selectOption("#loopback-output", "2");
        await page.selectOption("#loopback-input", "2");
        await until(enabled, "both loopback channels");
      },
      19: () => walkSlides(page, "#guide-19"),
      18: async () => {
        if (await opened.visible("#nf-gain-notice")) await page.click("#nf-gain-notice-ok");
        for (const channel of [0, 1]) {
          const before = (await opened.callsOf("recordGeoPosition")).length;
          await page.click("#nf-measure");
          for (let i = 0; i < 20 && (await opened.callsOf("recordGeoPosition")).length === before; ++i) await opened.advance(500);
          await until(async () => (await opened.callsOf("recordGeoPosition")).length === before + 1, `the capture of ${channel}`);
          await opened.advance(10);
        }
        await until(async () => (await opened.text("#nf-progress")) === "2 / 2 measured", "both speakers captured");
      },
      7: async () => {
        await page.click("#sensitivity-test");
        await until(enabled, "a good level");
      },
      8: async () => {
        await page.click("#group-create");
        await until(async () => (await page.locator(".group-card").count()) === 1, "the new group");
        await page.locator(".group-card").nth(0).locator("select").first().selectOption("0");
        await until(enabled, "a valid group");
      },
      9: () => walkSlides(page, "#guide-9"),
      10: async () => {
        await page.click("#meas-measure");
        for (let i = 0; i < 40 && (await opened.callsOf("recordPosition")).length === 0; ++i) await opened.advance(500);
        await until(async () => (await page.locator("#meas-positions li").count()) === 1, "the position listed");
      },
      11: () => opened.advance(600),
    };
    await until(async () => (await shown(page)) === 2, "the welcome screen");
    await page.click("#welcome-measure");
    await until(async () => (await shown(page)) === 13, "the checklist");
    for (const screen of expected.slice(0, -1)) {
      assert.equal(await shown(page), screen);
      await steps[screen]();
      // The list is whole once the two devices and their speakers are known and loopback chosen.
      const total = expected.indexOf(screen) > expected.indexOf(24) ? String(expected.length) : "\\d+";
      const step = await opened.text("#step-text");
      assert.match(step, new RegExp(`^Step ${expected.indexOf(screen) + 1} of ${total} — `), `step on ${screen}`);
      await page.click("#flow-next");
      if (screen === 5) {
        await until(async () => (await dialogTitle(page)) === "Speaker Safety Notice", "the safety notice");
        await pressDialog(page, "Continue");
      }
      if (screen === 10) {
        await until(async () => (await dialogTitle(page)) === "Saving Progress", "not enough positions yet");
        await pressDialog(page, "Continue");
      }
      const following = expected[expected.indexOf(screen) + 1];
      await until(async () => (await shown(page)) === following, `screen ${following} after ${screen}`);
    }
    assert.deepEqual((await reported(opened)).filter((p) => p > 2), expected);
    assert.deepEqual(await opened.callsOf("relatchChannelCounts"), [[]]);
    assert.deepEqual((await opened.callsOf("setLeftRightPin")).at(-1), [0, 1]);
    const [upload] = await opened.callsOf("startUpload");
    assert.equal(upload[2], true, "one position: saved without a calibration");
    assert.match(upload[0], /^My Studio — 5 Jan 2026 \d\d:\d\d$/);
    assert.equal(await opened.visible("#flow-next"), false, "no Next on Processing");
  });
});

test("the device screens wait for the desktop host's hold", async () => {
  // The program answers the hold only when the test sends its states.
  const answers = { ...fakeProgramAnswers, enterMeasurementFlow: null };
  await withWizardPage({ clock: true, answers }, async (opened) => {
    const { page } = opened;
    const overlay = () => opened.visible("#hold-overlay");
    await walkNewMeasurementTo(opened, 21);
    // Pending: Next to the device screen shows the overlay at once, the screen when the hold settles.
    await page.click('.topology-card[data-topology="duplex"]');
    await page.click("#flow-next");
    await until(overlay, "the waiting overlay");
    assert.equal(await shown(page), 21);
    assert.ok(!(await reported(opened)).includes(3));
    await opened.send("onVasqHoldState", { state: "busy" });
    assert.equal(await opened.visible("#hold-cancel"), true, "Cancel while busy");
    await page.click("#hold-cancel");
    await until(async () => (await opened.callsOf("cancelVasqHold")).length === 1, "cancelVasqHold");
    await opened.send("onVasqHoldState", { state: "complete" });
    assert.equal(await shown(page), 3);
    assert.equal(await overlay(), false);
    assert.equal((await reported(opened)).at(-1), 3);

    // Failed: told with a support link; the next device screen asks again and shows the
    // overlay only once the retry is still pending 300 ms later.
    await opened.send("onVasqHoldState", { state: "failed", message: "Tessaly Desktop kept the device. Contact support for help." });
    assert.equal(await dialogTitle(page), "Audio device");
    await page.click("#page-dialog-body a");
    await until(async () => (await opened.callsOf("openUrl")).length === 1, "the support link");
    assert.deepEqual((await opened.callsOf("openUrl"))[0], ["mailto:support@rezoverizo.com"]);
    await pressDialog(page, "OK");
    await page.locator("#device-list .device-card").first().click();
    await until(() => page.isEnabled("#flow-next"), "the device open");
    await page.click("#flow-next");
    await until(async () => (await opened.callsOf("retryVasqHold")).length === 1, "retryVasqHold");
    assert.equal(await overlay(), false);
    await opened.advance(300);
    assert.equal(await overlay(), true);
    await opened.send("onVasqHoldState", { state: "complete" });
    assert.equal(await shown(page), 4);
    // Other screens never wait: Back from 4 to 3 waits (a device screen), 3 to 21 does not.
    await opened.send("onVasqHoldState", { state: "pending" });
    await page.click("#flow-back");
    assert.equal(await overlay(), true, "3 waits");
    await opened.send("onVasqHoldState", { state: "complete" });
    assert.equal(await shown(page), 3);
    await opened.send("onVasqHoldState", { state: "pending" });
    await page.click("#flow-back");
    assert.equal(await shown(page), 21);
  });
});

test("Back's target: the previous screen, or home from a flow's first screen or a screen outside it", () => {
  const measure = { currentFlowType: "measure", measureActionMode: "new", deviceTopology: "duplex", speakers: [speaker()] };
  const resumed = (resume, fields) => ({ currentFlowType: "measure", measureFlowVariant: "resumeFork", speakers: [speaker()], resume, ...fields });
  const cases = [
    ["a new measurement's first screen", measure, 13, 2],
    ["the device screen", measure, 3, 21],
    ["create's picker", { currentFlowType: "create" }, 14, 2],
    ["create's name", { currentFlowType: "create" }, 15, 8],
    ["resume's action screen", resumed({ topology: "duplex" }), 16, 2],
    ["resume with the rate check skipped", resumed({ topology: "duplex", rateCheckSkipped: true }), 5, 14],
    ["your calibrations", {}, 17, 2],
    ["outside every flow", { currentFlowType: "create" }, 20, 2],
    ["welcome, outside every flow", {}, 2, null],
    ["offline", {}, 29, null],
    ["over a timing reference that moves on by itself", resumed({ topology: "split", requiresLoopback: true }), 19, 13],
    ["onto a timing reference with a loopback channel free", resumed({ topology: "split", requiresLoopback: true }, { loopbackChannelsAvailable: true }), 19, 24],
    ["onto a timing reference once something was captured", resumed({ topology: "split", requiresLoopback: true }, { sessionHasCaptures: true }), 19, 24],
  ];
  for (const [name, fields, from, to] of cases) {
    const flow = state(fields);
    assert.equal(flowPages.backTarget(flow, from, flowPages.pagesFor(flow, from)), to, `${name}: back from ${from}`);
  }
});

test("Back by clicks goes along the road, and home from a flow's first screen", async () => {
  const fullCalibrations = fakeProgram({ ...programSetUp, quota: { measurements: { used: 1, limit: 5 }, calibrations: { used: 5, limit: 5 } } });
  const cases = [
    ["a new measurement's first screen", fakeProgramAnswers, (run) => walkNewMeasurementTo(run, 13), 13, 2],
    ["the device screen", fakeProgramAnswers, (run) => walkNewMeasurementTo(run, 3), 3, 21],
    ["create's picker", fakeProgramAnswers, (run) => run.page.click("#welcome-create"), 14, 2],
    ["create's name", fakeProgramAnswers, async (run) => {
      await run.page.click("#welcome-create");
      await until(async () => (await run.page.locator("#measurement-list .library-row").count()) === 1, "the stored row");
      await run.page.click("#measurement-list .library-row .library-name");
      await until(async () => (await shown(run.page)) === 8, "the groups screen");
      await walkNewMeasurementTo(run, 15);
    }, 15, 8],
    ["your calibrations, with the calibration storage full", fullCalibrations, async (run) => {
      await run.page.click("#welcome-create");
      await until(async () => (await dialogTitle(run.page)) === "Calibration Storage Full", "the full storage");
      await pressDialog(run.page, "OK");
    }, 17, 2],
    ["resume's action screen", fakeProgramAnswers, (run) => run.page.click("#welcome-resume"), 16, 2],
    ["resume with the rate check skipped", fakeProgramAnswers, async (run) => {
      await run.page.click("#welcome-resume");
      await until(async () => (await shown(run.page)) === 16, "the action screen");
      await run.page.click('#page-16 button[data-action="resume"]');
      await run.advance(200);
      await until(async () => (await run.page.locator("#measurement-list .library-row").count()) === 1, "the stored row");
      await run.page.click("#measurement-list .library-row .library-name");
      await until(() => run.page.isEnabled("#flow-next"), "the pick");
      await run.page.click("#flow-next");
    }, 5, 14],
  ];
  for (const [name, answers, road, from, to] of cases) {
    await withWizardPage({ clock: true, answers }, async (opened) => {
      const { page } = opened;
      await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
      await road(opened);
      await until(async () => (await shown(page)) === from, `${name}: on ${from}`);
      await page.click("#flow-back");
      await until(async () => (await shown(page)) === to, `${name}: back from ${from} to ${to}`);
      assert.equal((await reported(opened)).at(-1), to, `${name}: reported`);
    });
  }
});

/** The footer and step indicator as a person sees them. */
async function footerOf(opened) {
  const { page } = opened;
  return {
    footer: await opened.visible("#flow-footer"), next: await opened.visible("#flow-next"),
    label: await opened.text("#flow-next"), step: (await opened.visible("#step-indicator")) ? await opened.text("#step-text") : null,
    enabled: await page.isEnabled("#flow-next"),
  };
}

function assertFooter(actual, expected, name) {
  for (const [key, value] of Object.entries(expected)) assert.equal(actual[key], value, `${name}: ${key}`);
}

test("the footer and step indicator follow the new measurement's road", async () => {
  await withWizardPage({ clock: true, answers: fakeProgramAnswers }, async (opened) => {
    const { page } = opened;
    await until(async () => (await shown(page)) === 2, "the welcome screen");
    assertFooter(await footerOf(opened), { footer: false, step: null }, "welcome");
    await walkNewMeasurementTo(opened, 3);
    assertFooter(await footerOf(opened), { footer: true, next: true, label: "Next", enabled: false, step: "Step 3 of 14 — Select Device" }, "device choice");
    await page.locator("#device-list .device-card").first().click();
    await until(() => page.isEnabled("#flow-next"), "the device open");
    assertFooter(await footerOf(opened), { label: "Next", enabled: true }, "device open");

    // The nearfield screen decides from its own checklist: one of two speakers captured.
    await walkNewMeasurementTo(opened, 18);
    if (await page.isVisible("#nf-gain-notice")) await page.click("#nf-gain-notice-ok");
    assertFooter(await footerOf(opened), { label: "Skip", enabled: true }, "nothing captured, which may be skipped");
    await page.click("#nf-measure");
    await until(async () => (await opened.callsOf("recordGeoPosition")).length === 1 || (await opened.advance(500), false), "one capture");
    await until(async () => (await opened.text("#nf-progress")) === "1 / 2 measured", "one of two");
    assertFooter(await footerOf(opened), { label: "Skip", enabled: true, step: "Step 8 of 14 — Nearfield Measurements" }, "incomplete nearfield set");
    await page.click("#nf-measure");
    await until(async () => (await opened.text("#nf-progress")) === "2 / 2 measured" || (await opened.advance(500), false), "both");
    assertFooter(await footerOf(opened), { label: "Next" }, "complete nearfield set");

    // Nearfield captures and no position yet: the run can be saved as it is.
    await walkNewMeasurementTo(opened, 10);
    assertFooter(await footerOf(opened), { label: "Save", enabled: true }, "nearfield captures only");
    await measureOnePosition(opened);
    assertFooter(await footerOf(opened), { label: "Next", enabled: true }, "a position");
    await page.click("#flow-next");
    await until(async () => (await dialogTitle(page)) === "Saving Progress", "too few positions");
    await pressDialog(page, "Continue");
    await until(async () => (await shown(page)) === 11, "the upload screen");
    assertFooter(await footerOf(opened), { label: "Save", step: "Step 13 of 14 — Save measurements" }, "upload, saving only");

    // Enough positions make it a calibration.
    await page.click("#flow-back");
    await until(async () => (await shown(page)) === 10, "back on the measurement screen");
    await page.selectOption("#meas-delay", "3");
    while (!(await opened.text("#meas-requirement")).includes("Minimum met")) await measureOnePosition(opened);
    await page.click("#flow-next");
    await until(async () => (await shown(page)) === 11, "the upload screen again");
    assertFooter(await footerOf(opened), { label: "Calibrate", step: "Step 13 of 14 — Calibrate" }, "upload");
    await opened.advance(600);
    await page.click("#flow-next");
    await until(async () => (await shown(page)) === 12, "processing");
    assertFooter(await footerOf(opened), { footer: true, next: false }, "processing");
  });
});

test("the footer follows the stored-measurement roads", async () => {
  await withWizardPage({ clock: true, answers: fakeProgramAnswers }, async (opened) => {
    const { page } = opened;
    await until(async () => (await shown(page)) === 2, "the welcome screen");
    await page.click("#welcome-create");
    await until(async () => (await page.locator("#measurement-list .library-row").count()) === 1, "the stored row");
    // The list and the step line come from answers of their own.
    await opened.settle();
    assertFooter(await footerOf(opened), { next: false, step: "Step 1 of 4 — Previous Measurements" }, "create's picker");
    await page.click("#measurement-list .library-row .library-name");
    await until(async () => (await shown(page)) === 8, "the groups screen");
    assertFooter(await footerOf(opened), { label: "Calibrate", enabled: false }, "create's groups, none yet");
    await page.click("#group-create");
    await until(async () => (await page.locator(".group-card").count()) === 1, "the new group");
    await page.locator(".group-card").nth(0).locator("select").first().selectOption("0");
    await until(() => page.isEnabled("#flow-next"), "a valid group");
    assertFooter(await footerOf(opened), { label: "Calibrate", enabled: true, step: "Step 2 of 4 — Speaker Groups" }, "create's groups");

    for (const screen of [14, 2]) {
      await page.click("#flow-back");
      await until(async () => (await shown(page)) === screen, `back to ${screen}`);
    }
    await page.click("#welcome-resume");
    await until(async () => (await shown(page)) === 16, "the action screen");
    assertFooter(await footerOf(opened), { next: false, step: "Step 1 of 13 — Resume / Modify / Fork" }, "the action screen");
    await page.click('#page-16 button[data-action="fork"]');
    await opened.advance(200);
    await until(async () => (await page.locator("#measurement-list .library-row").count()) === 1, "the stored row");
    assertFooter(await footerOf(opened), { next: true, label: "Fork", enabled: false }, "fork's picker");
    await page.click("#measurement-list .library-row .library-name");
    await until(() => page.isEnabled("#flow-next"), "the pick");
  });
});

test("the step indicator's text and the footer's rules off the road", () => {
  const measure = newMeasure();
  const cases = [
    ["a screen outside the flow", state({ currentFlowType: "create" }), 20, null],
    ["the welcome screen", measure, 2, null],
    ["the upload screen", measure, 11, { text: "Step 13 of 14 — Calibrate", fraction: 13 / 14 }],
    ["the upload screen, saving only", newMeasure({ deferCalibrationIntent: true }), 11, { text: "Step 13 of 14 — Save measurements", fraction: 13 / 14 }],
  ];
  // The script's objects come from another context: compared as plain data.
  for (const [name, flow, screen, expected] of cases) assert.deepEqual(JSON.parse(JSON.stringify(flowPages.stepFor(flow, screen))), expected, name);
});

test("the measurement screen's Next asks for the positions a calibration needs", async () => {
  // One main speaker and subwoofers: the requirement is 30, or twice the enabled speakers.
  const withSpeakers = (count) => ({ ...programSetUp, speakers: Array.from({ length: count }, (_, index) => (
    { index, name: index === 0 ? "Left" : "Sub " + index, type: index === 0 ? "Speaker" : "Subwoofer", enabled: true })) });
  const cases = [
    // Secondary positions count only once 30 primary ones exist.
    ["2 speakers, 1 primary and 1 secondary", 2, ["main", "client"], "1 / 30 positions measured."],
    ["20 speakers, 2 primary", 20, ["main", "main"], "2 / 40 positions measured."],
  ];
  for (const [name, count, types, counted] of cases) {
    await withWizardPage({ clock: true, answers: fakeProgram(withSpeakers(count)) }, async (opened) => {
      const { page } = opened;
      await walkNewMeasurementTo(opened, 10, { 18: skipNearfield });
      for (const type of types) {
        await page.click(type === "main" ? "#meas-type-main" : "#meas-type-client");
        await measureOnePosition(opened);
      }
      // Going back from the dialogue stays.
      await page.click("#flow-next");
      await until(async () => (await dialogTitle(page)) === "Saving Progress", `${name}: the dialogue`);
      assert.equal(await page.textContent("#page-dialog-body p"), counted, name);
      await pressDialog(page, "Go Back");
      await opened.advance(10);
      assert.equal(await shown(page), 10, `${name}: stays`);
      // Continue saves without a calibration.
      await page.click("#flow-next");
      await until(async () => (await dialogTitle(page)) === "Saving Progress", `${name}: the dialogue again`);
      await pressDialog(page, "Continue");
      await until(async () => (await shown(page)) === 11, `${name}: the upload screen`);
      assert.equal(await opened.text("#flow-next"), "Save", name);
      assert.equal(await opened.text("#step-text"), "Step 13 of 14 — Save measurements", name);
    });
  }
});

test("gates keep the user on a screen until it is complete", async () => {
  const split = { inputs: [{ id: "mic", name: "Mic Box", channels: 2 }], outputs: [{ id: "spk", name: "Speaker Box", channels: 2 }], sameHardware: false };
  const den = programSetUp.stored.measurements[0];
  const eightInputs = { ...den, meta: { ...den.meta, device_info: { ...den.meta.device_info, input_channels: 8 } } };
  const resumeOf = async (run) => {
    await run.page.click("#welcome-resume");
    await until(async () => (await shown(run.page)) === 16, "the action screen");
    await run.page.click('#page-16 button[data-action="resume"]');
    await run.advance(200);
    await until(async () => (await run.page.locator("#measurement-list .library-row").count()) === 1, "the stored row");
    await run.page.click("#measurement-list .library-row .library-name");
    await until(() => run.page.isEnabled("#flow-next"), "the pick");
    await run.page.click("#flow-next");
  };
  /** The LFE group made by its button, its timing reference Left; at: its card. */
  const lfeGroup = async (page, at) => {
    await page.click("#group-create-lfe");
    await until(async () => (await page.locator(".group-card").count()) === at + 1, "the LFE group");
    await page.locator(".group-card").nth(at).locator("select").first().selectOption("0");
  };
  /** A group whose main speaker is Left. */
  const mainGroup = async (page) => {
    await page.click("#group-create");
    await until(async () => (await page.locator(".group-card").count()) === 1, "the new group");
    await page.locator(".group-card").nth(0).locator("select").first().selectOption("0");
  };
  const groupWithoutMain = async ({ page }) => {
    await page.click("#group-create");
    await until(async () => (await page.locator(".group-card").count()) === 1, "the new group");
  };
  const cases = [
    // [name, set-up, road to the screen, screen, what is done there, dialogue, its button, screen after]
    ["a guide not looked through", programSetUp, null, 19, null, "Review All Slides", "OK", 19],
    ["a group without its main speaker", programSetUp, null, 8, groupWithoutMain, null, null, 8],
    // No Center to time it by: the LFE group is made without a timing reference.
    ["an LFE group without a timing reference", programSetUp, null, 8, async ({ page }) => {
      await page.click("#group-create-lfe");
      await until(async () => (await page.locator(".group-card").count()) === 1, "the LFE group");
    }, null, null, 8],
    ["an LFE group without speakers", programSetUp, null, 8, async ({ page }) => {
      await lfeGroup(page, 0);
      for (const box of await page.locator(".group-card").nth(0).locator(".group-ticks input[type=checkbox]").all()) await box.uncheck();
    }, "LFE group has no speakers", "OK", 8],
    // The LFE group takes every speaker; without its subwoofer the speakers carry the low end.
    ["an LFE group without a subwoofer, continued", programSetUp, null, 8, async ({ page }) => {
      await mainGroup(page);
      await lfeGroup(page, 1);
      await page.locator(".group-card").nth(1).locator('button:text-is("Remove subs")').click();
      await until(async () => !(await page.locator(".group-card").nth(1).locator('.group-ticks label:has-text("Sub") input').isChecked()), "the sub removed");
    }, "LFE Group Notice", "Continue", 9],
    ["only LFE groups", programSetUp, null, 8, async ({ page }) => {
      await lfeGroup(page, 0);
      await page.locator(".group-card").nth(0).locator('.group-ticks label:has-text("Sub") input[type=checkbox]').check();
      await until(() => page.isEnabled("#flow-next"), "the LFE group complete");
    }, "Add a speaker group", "OK", 8],
    ["a low sensitivity, gone back", { ...programSetUp, sensitivity: "tooLow" }, null, 7, async ({ page }) => {
      await page.click("#sensitivity-test");
      await until(() => page.isEnabled("#flow-next"), "the result");
    }, "Microphone level", "Go Back", 7],
    ["no nearfield capture, skipped", programSetUp, null, 18, async ({ page }) => {
      if (await page.isVisible("#nf-gain-notice")) await page.click("#nf-gain-notice-ok");
    }, "Skip nearfield measurements?", "Continue", 7],
    // The rate the stored measurement was recorded at is the session's.
    ["a resume on a device at another rate", { ...programSetUp, device: { ...programSetUp.device, sampleRate: 44100 } }, resumeOf, 4,
      null, "Sample rate mismatch", "OK", 4],
    ["a resume on a device with other channel counts", { ...programSetUp, stored: { ...programSetUp.stored, measurements: [eightInputs] } }, resumeOf, 4,
      null, "Device does not match", "OK", 4],
  ];
  for (const [name, setUp, road, screen, action, title, button, after] of cases) {
    await withWizardPage({ clock: true, answers: fakeProgram(setUp) }, async (opened) => {
      const { page } = opened;
      if (typeof road === "function") {
        await until(async () => (await shown(page)) === 2, "the welcome screen");
        await road(opened);
        await until(async () => (await shown(page)) === screen, `${name}: on ${screen}`);
      } else {
        await walkNewMeasurementTo(opened, screen, road || {});
      }
      if (action) await action(opened);
      await page.click("#flow-next");
      if (title) {
        await until(async () => (await dialogTitle(page)) === title, `${name}: ${title}`);
        if (title === "Sample rate mismatch") assert.match(await page.textContent("#page-dialog-body"), /recorded at 48 kHz.*runs at 44\.1 kHz/);
        if (title === "Device does not match") assert.match(await page.textContent("#page-dialog-body"), /input channels \(original had 8, current device has 2\)/);
        await pressDialog(page, button);
      }
      await opened.advance(10);
      await until(async () => (await shown(page)) === after, `${name}: on ${after}`);
      if (after === screen) assert.equal(await dialogTitle(page), null, `${name}: nothing else asked`);
      // A group that cannot be calibrated is marked on its card.
      if (screen === 8 && !title) assert.equal(await page.locator(".group-card.invalid").count(), 1, `${name}: the group marked`);
    });
  }
});

// A stored calibration's LFE group may be timed by its subwoofer (its metadata falls back
// to the first subwoofer when no reference was kept); taken over on a resume, the card
// shows that reference, the group is marked, and another reference mends it.
test("an LFE group taken over timed by its subwoofer is marked until another reference is picked", async () => {
  const timedBySub = { calibration_id: "c-den-lfe", name: "Den with LFE", created_at: "2026-01-02T19:00:00Z", measurement_meta: { measurement_name: "Den" },
    measurement_id: "m-den", speaker_groups: [[0], [0, 1]], is_lfe_group: [false, true], lfe_timing_ref: [null, 1], group_names: ["Left", "LFE"] };
  // A calibration made without groups has none to give: it is not offered.
  const ungrouped = { ...timedBySub, calibration_id: "c-den-none", name: "Den ungrouped", speaker_groups: [], is_lfe_group: [], lfe_timing_ref: [], group_names: [] };
  const setUp = { ...programSetUp, stored: { ...programSetUp.stored, calibrations: [ungrouped, timedBySub] } };
  await withWizardPage({ clock: true, answers: fakeProgram(setUp) }, async (run) => {
    const { page } = run;
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    await page.click("#welcome-resume");
    await until(async () => (await shownScreen(page)) === 16, "the action screen");
    await page.click('#page-16 button[data-action="resume"]');
    await run.advance(200);
    await until(async () => (await page.locator("#measurement-list .library-row").count()) === 1, "the stored row");
    await page.click("#measurement-list .library-row .library-name");
    await until(() => page.isEnabled("#flow-next"), "the pick");
    const pickScreen = await shown(page);
    await page.click("#flow-next");
    await walkNewMeasurementTo(run, 8, {}, pickScreen);
    assert.deepEqual(await page.locator("#resume-calibration-list .library-name").allTextContents(), ["Den with LFE"]);
    await page.click('#resume-calibration-list button:text-is("Use these groups")');
    await until(async () => (await page.locator(".group-card").count()) === 2, "the stored groups");
    const reference = page.locator(".group-card").nth(1).locator("select").first();
    assert.equal(await reference.evaluate((s) => s.selectedOptions[0].textContent), "Sub", "the stored reference shown");
    assert.equal(await reference.locator('option[value="1"]').isDisabled(), true, "and not offered");

    await page.click("#flow-next");
    await until(async () => (await page.locator(".group-card.invalid").count()) === 1, "the LFE group marked");
    assert.equal(await page.locator(".group-card").nth(1).getAttribute("class"), "group-card invalid");
    await run.advance(10);
    assert.equal(await shownScreen(page), 8);
    assert.equal(await dialogTitle(page), null, "nothing asked");

    await reference.selectOption("0");
    await until(async () => (await run.callsOf("updateGroup")).some(([g]) => g.isLfe && g.lfeTimingRef === 0), "the new reference sent");
    await page.click("#flow-next");
    await until(async () => (await shownScreen(page)) === 9, "on to the placement guide");
  });
});

test("the rate check screen asks native code to check the rate while the device is not open", async () => {
  await withWizardPage({ clock: true, answers: fakeProgramAnswers }, async (opened) => {
    const { page } = opened;
    await walkNewMeasurementTo(opened, 4);
    // The interface is unplugged on this screen: the program says so with the devices left.
    await opened.send("onSelectedDeviceLost", { devices: [], text: "Studio Interface was disconnected." });
    await page.click("#flow-next");
    await until(async () => (await opened.callsOf("userRateCheck")).length === 1, "userRateCheck");
    await opened.advance(10);
    assert.equal(await shown(page), 4);
  });
});

// On the pair's Sample Rate Check another program sets the output to a rate the input cannot
// run at: the program's resync reopen fails, and the screen shows that failure alone, with no
// pass of the clocks beside it and no Next, until the rates are shared again and a check passes.
test("a failed reopen on the pair's rate check offers no Next until a check passes again", async () => {
  const split = { inputs: [{ id: "mic", name: "Mic Box", channels: 2 }], outputs: [{ id: "spk", name: "Speaker Box", channels: 2 }], sameHardware: false };
  await withWizardPage({ clock: true, answers: fakeProgram({ ...programSetUp, split }) }, async (opened) => {
    const { page } = opened;
    const next = () => page.isEnabled("#flow-next");
    const rates = (outputRate) => ({ rate: 48000, is96k: false, split: true, inputRate: 48000, outputRate, inputDeviceName: "Mic Box",
      outputDeviceName: "Speaker Box", ratesMatch: outputRate === 48000 });
    await walkNewMeasurementTo(opened, 4, TWO_DEVICE_STEPS);
    await until(async () => (await opened.text("#rate-clock-line")) === CLOCKS_PASSED, "the pair's clocks checked");
    // What the program still had to answer (its rates at 48 kHz among it) comes before the faults.
    await opened.settle();
    assert.equal(await next(), true);

    const conflict = "The input and output devices are running at incompatible sample rates (48 kHz in / 192 kHz out). "
      + "Set both to a shared rate (44.1 kHz, 48 kHz or 96 kHz).";
    // What the program sends as its reopen at the output's new rate fails, then on its next rate poll.
    await opened.send("onClockGateState", { required: false, state: "none", epochKey: "" });
    await opened.send("onRatePanelDeviceState", { state: "failed", released: true, error: conflict, message: "", refusal: true,
      fixInPanel: true, switchRateHz: 48000, switchLabel: "Switch both to 48 kHz" });
    await opened.send("onSessionRateState", { sessionHz: 0, deviceHz: 0, mismatch: false, action: "none", actionLabel: "", deviceOpen: true,
      lossText: "", recovery: "", recoveryLabel: "", repark: false, split: true, reopening: false, reopenError: "", needsUser: false,
      restarted: false, restarting: false, closePending: false });
    await opened.send("onSampleRateInfo", { ...rates(192000), rateMismatchText: conflict });
    assert.equal(await opened.text("#rate-panel-status"), conflict);
    assert.equal(await opened.visible("#rate-mismatch-text"), false, "the conflict is said once");
    assert.equal(await opened.visible("#rate-clock-line"), false, "no pass beside the failure");
    assert.equal(await opened.visible("#rate-switch"), true);
    assert.equal(await opened.text("#rate-switch"), "Switch both to 48 kHz");
    assert.equal(await next(), false, "no Next while the reopen failed");
    await page.keyboard.press("Enter");
    await opened.advance(10);
    assert.equal(await shown(page), 4, "nor by the Enter key");

    // The output set back to 48 kHz: the rates agree, and the failed reopen stands until the check.
    await opened.send("onSampleRateInfo", rates(48000));
    assert.equal(await opened.visible("#rate-mismatch-text"), false);
    assert.equal(await next(), false);
    await page.click("#rate-check");
    await until(next, "the pair checked again");
    assert.equal(await opened.text("#rate-clock-line"), CLOCKS_PASSED);
    assert.equal(await opened.text("#rate-panel-status"), "");
    await page.click("#flow-next");
    await until(async () => (await shown(page)) === 5, "on to the speakers");
  });
});

// What Sample Rate Check says follows what happened: the device is "released for the sound
// settings" only after the person pressed Change, and a reopen refused for rates (96 kHz in /
// 192 kHz out) stops saying so, and stops offering the switch, once both devices run at 96 kHz.
test("the rate check's lines follow what the person and the devices did", async () => {
  const split = { inputs: [{ id: "mic", name: "Mic Box", channels: 2 }], outputs: [{ id: "spk", name: "Speaker Box", channels: 2 }], sameHardware: false };
  const answers = { ...fakeProgram({ ...programSetUp, split }), releaseDeviceForRatePanel: true, openControlPanel: null };
  await withWizardPage({ clock: true, answers }, async (opened) => {
    const { page } = opened;
    await walkNewMeasurementTo(opened, 4, TWO_DEVICE_STEPS);
    await until(async () => (await opened.text("#rate-clock-line")) === CLOCKS_PASSED, "the pair's clocks checked");
    const conflict = "The input and output devices are running at incompatible sample rates (96 kHz in / 192 kHz out). "
      + "Set both to a shared rate (96 kHz).";
    const rates = (outputRate) => ({ rate: 96000, is96k: true, split: true, inputRate: 96000, outputRate, inputDeviceName: "Mic Box",
      outputDeviceName: "Speaker Box", ratesMatch: outputRate === 96000 });
    const released = "The two devices are released for the sound settings.";
    // Both devices as this test runs them, at 96 kHz, once the program's own rate (48 kHz) has
    // stopped coming.
    await until(async () => {
      await opened.settle();
      await opened.send("onSampleRateInfo", rates(96000));
      await opened.advance(100);
      await opened.settle();
      return (await opened.text("#rate-device-line")) === "Both audio devices run at 96 kHz.";
    }, "both at 96 kHz");
    const steps = [
      ["the program reopens the pair by itself", () => opened.send("onRatePanelDeviceState", { state: "checking", released: true, error: "" }),
        { line: "Both audio devices run at 96 kHz.", status: "Reopening the two devices\u2026", switchShown: false }],
      ["its reopen refused for the rates", async () => {
        await opened.send("onRatePanelDeviceState", { state: "failed", released: true, error: conflict, message: "", refusal: true,
          fixInPanel: true, switchRateHz: 96000, switchLabel: "Switch both to 96 kHz" });
        await opened.send("onSampleRateInfo", { ...rates(192000), rateMismatchText: conflict });
      }, { line: "Your input device runs at 96 kHz and your output device at 192 kHz.", status: conflict, error: true, switchShown: true }],
      ["both devices back at 96 kHz", () => opened.send("onSampleRateInfo", rates(96000)),
        { line: "Both audio devices run at 96 kHz.", status: "Both devices run at 96 kHz now. Press \u201cCheck the sample rate\u201d to open them again.",
          error: false, switchShown: false }],
      ["the person presses Change", async () => {
        await page.click("#rate-change");
        await until(async () => (await opened.callsOf("openControlPanel")).length === 1, "the sound settings");
      }, { line: released, switchShown: false }],
    ];
    for (const [name, act, want] of steps) {
      await act();
      assert.equal(await opened.text("#rate-device-line"), want.line, name);
      if (want.status !== undefined) assert.equal(await opened.text("#rate-panel-status"), want.status, name);
      if (want.error !== undefined)
        assert.equal(await page.evaluate(() => document.getElementById("rate-panel-status").classList.contains("error")), want.error, name);
      assert.equal(await opened.visible("#rate-switch"), want.switchShown, name);
      assert.equal(await opened.visible("#rate-panel-hint"), want.line === released, name);
      if (want.error !== undefined) assert.equal(await page.isEnabled("#flow-next"), false, `${name}: no Next before a check passes`);
    }
  });
});

// The device released for the sound settings, reopened and, for a pair, its clocks checked: at
// every step Sample Rate Check speaks of one device, or of both devices of a pair. While the pair's
// clocks are checked the devices are the wizard's again: no line says they are released, and
// "Checking clock sync…" is said once.
test("Sample Rate Check's released, reopening and clock texts speak of one device or of both", async () => {
  const split = { inputs: [{ id: "mic", name: "Mic Box", channels: 2 }], outputs: [{ id: "spk", name: "Speaker Box", channels: 2 }], sameHardware: false };
  const one = {
    released: "The audio device is released for the sound settings.",
    status: "The audio device is released: change its rate now, then press \u201cCheck the sample rate\u201d.",
    hint: "Set the rate in your system\u2019s sound settings, then press \u201cCheck the sample rate\u201d: the wizard reopens the device at the new rate.",
    reopening: "Reopening the audio device\u2026",
    rate: "Your audio device runs at 48 kHz.",
  };
  const pair = {
    released: "The two devices are released for the sound settings.",
    status: "The two devices are released: change their rate now, the same on both, then press \u201cCheck the sample rate\u201d.",
    hint: "Set the same rate on both devices in your system\u2019s sound settings, then press \u201cCheck the sample rate\u201d: the wizard reopens them at the new rate.",
    reopening: "Reopening the two devices\u2026",
    rate: "Both audio devices run at 48 kHz.",
  };
  const checking = "Checking clock sync\u2026";
  const cases = [
    { name: "one device", setUp: programSetUp, steps: {}, texts: one, clocks: false },
    { name: "two devices", setUp: { ...programSetUp, split }, steps: TWO_DEVICE_STEPS, texts: pair, clocks: true },
  ];
  for (const c of cases) {
    const answers = { ...fakeProgram(c.setUp), releaseDeviceForRatePanel: true, openControlPanel: null };
    await withWizardPage({ clock: true, answers }, async (opened) => {
      const { page } = opened;
      await walkNewMeasurementTo(opened, 4, c.steps);
      await until(async () => (await opened.text("#rate-device-line")) === c.texts.rate, `${c.name}: the rate`);
      if (c.clocks) await until(async () => (await opened.text("#rate-clock-line")) === CLOCKS_PASSED, `${c.name}: the clocks checked`);
      const t = c.texts;
      const steps = [
        ["the person presses Change", async () => {
          await page.click("#rate-change");
          await until(async () => (await opened.callsOf("openControlPanel")).length === 1, `${c.name}: the sound settings`);
          await opened.send("onRatePanelDeviceState", { state: "released", released: true, error: "" });
        }, { line: t.released, status: t.status, hint: true }],
        ["the person checks the rate: the wizard reopens", () =>
          opened.send("onRatePanelDeviceState", { state: "checking", released: true, error: "" }),
        { line: t.released, status: t.reopening, hint: true }],
      ];
      if (c.clocks) {
        steps.push(["the pair open again, its clocks checked", async () => {
          await opened.send("onClockGateState", { required: true, state: "running", epochKey: "e2" });
          await opened.send("onRatePanelDeviceState", { state: "clock", released: true, error: "", message: checking });
        }, { line: t.rate, status: checking, hint: false }]);
      }
      for (const [step, act, want] of steps) {
        await act();
        const what = `${c.name}, ${step}`;
        assert.equal(await opened.text("#rate-device-line"), want.line, what);
        assert.equal(await opened.text("#rate-panel-status"), want.status, what);
        assert.equal(await opened.visible("#rate-panel-hint"), want.hint, what);
        assert.equal(await opened.text("#rate-panel-hint"), t.hint, what);
        const shownText = await page.evaluate(() => document.getElementById("page-4").innerText);
        assert.equal(shownText.split(checking).length - 1, want.status === checking ? 1 : 0, `${what}: "${checking}" shown once at most`);
        assert.doesNotMatch(shownText, c.clocks ? /audio device is|reopens the device|its rate/ : /two devices|both devices/, `${what}: ${shownText}`);
      }
    });
  }
});

// Sample Rate Check speaks of the device the measurement records on: one device, or both devices
// of a pair, whose clocks' pass says what the check found (the drift the wizard follows).
test("Sample Rate Check speaks of one device, or of both devices of a pair and their clocks", async () => {
  const split = { inputs: [{ id: "mic", name: "Mic Box", channels: 2 }], outputs: [{ id: "spk", name: "Speaker Box", channels: 2 }], sameHardware: false };
  const cases = [
    { name: "one device", setUp: programSetUp, steps: {}, picture: "rate-check-one-device",
      intro: "The measurement is recorded at the rate your audio device runs at. Check it before you go on: it stays the same for the whole measurement.",
      device: "Your audio device runs at 48 kHz.", clocks: null },
    { name: "two devices", setUp: { ...programSetUp, split }, steps: TWO_DEVICE_STEPS, picture: "rate-check-two-devices",
      intro: "The measurement is recorded at one rate on both of your audio devices. Check it before you go on: it stays the same "
        + "for the whole measurement, and the two devices' clocks are checked against each other.",
      device: "Both audio devices run at 48 kHz.", clocks: CLOCKS_PASSED },
  ];
  for (const c of cases) {
    await withWizardPage({ clock: true, answers: fakeProgram(c.setUp) }, async (opened) => {
      await walkNewMeasurementTo(opened, 4, c.steps);
      await until(async () => (await opened.text("#rate-device-line")) === c.device, `${c.name}: the rate`);
      if (c.clocks) await until(async () => (await opened.text("#rate-clock-line")) === c.clocks, `${c.name}: the clocks checked`);
      else assert.equal(await opened.visible("#rate-clock-line"), false, `${c.name}: no clocks to check`);
      assert.equal(await opened.text("#rate-intro"), c.intro, c.name);
      assert.doesNotMatch(await opened.text("#page-4"), /run in step/, `${c.name}: no claim the check did not make`);
      if (screenshotFolder) {
        mkdirSync(screenshotFolder, { recursive: true });
        await opened.page.screenshot({ path: path.join(screenshotFolder, `${c.picture}.png`), fullPage: true });
      }
    });
  }
});

// A check of the pair's clocks running as the person comes to Sample Rate Check (one begun when
// the pair opened again) shows its progress there; its verdict takes the progress away, though a
// check begun elsewhere sends no state of this screen after it.
test("the pair's clock verdict on the rate check stands without the check's progress", async () => {
  const split = { inputs: [{ id: "mic", name: "Mic Box", channels: 2 }], outputs: [{ id: "spk", name: "Speaker Box", channels: 2 }], sameHardware: false };
  for (const [state, line] of [
    ["pass", CLOCKS_PASSED],
    ["fail", "The clock check failed. Check the sample rate again."],
    ["mismatch", "The two devices' clocks drift apart. Set both to the same rate, or let one follow the other's clock, then check again."],
  ]) {
    await withWizardPage({ clock: true, answers: fakeProgram({ ...programSetUp, split }) }, async (opened) => {
      await walkNewMeasurementTo(opened, 4, TWO_DEVICE_STEPS);
      await until(async () => (await opened.text("#rate-clock-line")) === CLOCKS_PASSED, "the pair's clocks checked");
      await opened.send("onClockGateState", { required: true, state: "running", epochKey: "e2" });
      await opened.send("onRatePanelDeviceState", { state: "clock", released: false, error: "", message: "Checking clock sync\u2026" });
      assert.equal(await opened.text("#rate-panel-status"), "Checking clock sync\u2026", state);
      await opened.send("onClockGateState", { required: true, state, epochKey: "e2" });
      assert.equal(await opened.text("#rate-clock-line"), line, state);
      assert.equal(await opened.text("#rate-panel-status"), "", `${state}: no "Checking clock sync…" beside the verdict`);
      assert.equal(await opened.page.isEnabled("#rate-check"), true, `${state}: the check can be made again`);
      assert.equal(await opened.page.isEnabled("#flow-next"), state === "pass", state);
    });
  }
});

// Two devices at different rates: the screen says so once, beside the rates, and Next stays off
// (no dialogue to say it again).
test("a two-device rate difference is said on the rate check and holds Next", async () => {
  const split = { inputs: [{ id: "mic", name: "Mic Box", channels: 2 }], outputs: [{ id: "spk", name: "Speaker Box", channels: 2 }], sameHardware: false };
  await withWizardPage({ clock: true, answers: fakeProgram({ ...programSetUp, split: { ...split, inputRate: 44100 } }) }, async (opened) => {
    const { page } = opened;
    await walkNewMeasurementTo(opened, 4, TWO_DEVICE_STEPS);
    await until(async () => opened.visible("#rate-mismatch-text"), "the rates' sentence");
    assert.equal(await page.isEnabled("#flow-next"), false);
    await page.keyboard.press("Enter");
    await opened.advance(10);
    assert.equal(await shown(page), 4);
    assert.equal(await dialogTitle(page), null, "the sentence is not said again in a dialogue");
  });
});

// The pair's output is unplugged mid-measurement and the program closes both devices: Sample
// Rate Check shows no rate, rates or clocks of devices that are not open, and Next stays off
// until the pair is open again at one shared rate and its clocks passed.
test("a lost pair's rate check offers no Next until the pair is open again and checked", async () => {
  const split = { inputs: [{ id: "mic", name: "Mic Box", channels: 2 }], outputs: [{ id: "spk", name: "Speaker Box", channels: 2 }], sameHardware: false };
  await withWizardPage({ clock: true, answers: fakeProgram({ ...programSetUp, split }) }, async (opened) => {
    const { page } = opened;
    const next = () => page.isEnabled("#flow-next");
    const session = (deviceOpen) => ({ sessionHz: 48000, deviceHz: deviceOpen ? 48000 : 0, mismatch: !deviceOpen, action: "switch",
      actionLabel: "Switch back to 48 kHz", deviceOpen, lossText: deviceOpen ? "" : "The output device (Speaker Box) was disconnected.",
      recovery: deviceOpen ? "" : "sampleRateCheck", recoveryLabel: deviceOpen ? "" : "Go to Sample Rate Check", repark: false, split: true,
      reopening: false, reopenError: "", needsUser: false, restarted: false, restarting: false, closePending: false });
    const rates = (inputRate) => ({ rate: 48000, is96k: false, split: true, inputRate, outputRate: 48000, inputDeviceName: "Mic Box",
      outputDeviceName: "Speaker Box", ratesMatch: inputRate === 48000,
      ...(inputRate === 48000 ? {} : { rateMismatchText: "The input and output devices are running at incompatible sample rates (44.1 kHz in / 48 kHz out). Set both to a shared rate (48 kHz)." }) });
    await walkNewMeasurementTo(opened, 4, TWO_DEVICE_STEPS);
    await until(async () => (await opened.text("#rate-clock-line")) === CLOCKS_PASSED, "the pair's clocks checked");

    // Lost: what the program sends once it closed the pair.
    await opened.send("onSessionRateState", session(false));
    await opened.send("onClockGateState", { required: true, state: "none", epochKey: "" });
    await opened.send("onSampleRateInfo", { rate: 48000, is96k: false });
    await until(async () => !(await next()), "Next to go off");
    assert.equal(await opened.text("#rate-device-line"), "The two devices are not open. Press \u201cCheck the sample rate\u201d to restart them.");
    assert.equal(await opened.text("#rate-device-rate"), "\u2014");
    assert.equal(await opened.visible("#rate-pair"), false, "no rates of closed devices");
    assert.equal(await opened.visible("#rate-clock-line"), false, "no clocks of a pair that is not open");
    assert.equal(await opened.visible("#rate-mismatch-text"), false);
    await page.keyboard.press("Enter");
    await opened.advance(10);
    assert.equal(await shown(page), 4, "nor by the Enter key");

    // Open again with the input at another rate: the screen says it once, and no dialogue repeats it.
    await opened.send("onSessionRateState", session(true));
    await opened.send("onSampleRateInfo", rates(44100));
    assert.match(await opened.text("#rate-mismatch-text"), /incompatible sample rates \(44\.1 kHz in \/ 48 kHz out\)/);
    assert.equal(await opened.text("#rate-device-line"), "Your input device runs at 44.1 kHz and your output device at 48 kHz.");
    assert.equal(await next(), false, "no Next while the rates differ");
    assert.equal(await opened.visible("#rate-clock-line"), true);

    // Both at 48 kHz, the clocks being checked, then passed: Next.
    await opened.send("onSampleRateInfo", rates(48000));
    assert.equal(await opened.text("#rate-device-line"), "Both audio devices run at 48 kHz.", "both devices named, not one");
    await opened.send("onClockGateState", { required: true, state: "running", epochKey: "e2" });
    assert.equal(await opened.text("#rate-clock-line"), "Checking clock sync\u2026");
    assert.equal(await next(), false, "no Next while the clocks are checked");
    await opened.send("onClockGateState", { required: true, state: "pass", epochKey: "e2" });
    await until(next, "Next once the pair passed");
    assert.equal(await opened.text("#rate-clock-line"), CLOCKS_PASSED);
    await page.click("#flow-next");
    await until(async () => (await shown(page)) === 5, "on to the speakers");
    assert.equal(await dialogTitle(page), null, "no dialogue on the way");
  });
});

test("the upload screen ignores the press that opened it and sends the upload", async () => {
  await withWizardPage({ clock: true, answers: fakeProgramAnswers }, async (opened) => {
    const { page } = opened;
    await walkNewMeasurementTo(opened, 11);
    await page.fill("#upload-measurement-name", "  Studio A  ");
    await page.fill("#upload-calibration-name", " Cal A ");
    await opened.advance(400);
    await page.click("#flow-next");
    await opened.advance(10);
    assert.deepEqual(await opened.callsOf("startUpload"), []);
    await opened.advance(200);
    await page.dblclick("#flow-next");
    await opened.advance(10);
    assert.equal((await opened.callsOf("startUpload")).length, 1, "a double click is one press");
    // One position: saved without a calibration; no gain was entered and no microphone named.
    assert.deepEqual((await opened.callsOf("startUpload"))[0], ["Studio A", "Cal A", true, null, ""]);
    assert.deepEqual((await opened.callsOf("setDevOverrides"))[0], [false, false, false, false]);
    assert.equal(await shown(page), 12);
  });
});

test("welcome screen: a service that stops answering is told of, and no button moves", async () => {
  // The start-up probe finds the service, the welcome screen's own check does not, the next one does again.
  const probe = `(() => { window.__probes = (window.__probes || 0) + 1;
    return window.__probes === 2 ? { verdict: "server_down" } : { verdict: "reachable" }; })`;
  await atWelcome({ answers: { probeBackend: probe } }, async (opened) => {
    const { page } = opened;
    const where = () => page.evaluate(() => ["welcome-measure", "welcome-offline", "welcome-logout"].map((id) => {
      const box = document.getElementById(id).getBoundingClientRect();
      return [id, box.x, box.y];
    }));
    // The screen as it first shows, loading its list (or told of the service already).
    const loading = await where();
    await until(() => page.isVisible("#welcome-offline-notice"), "the notice");
    assert.match(await page.textContent("#welcome-offline-notice"), /cannot be reached/);
    assert.equal(await page.isVisible("#welcome-loading"), false);
    assert.deepEqual(await where(), loading, "the notice moves no button");
    // It asks again; once the service answers, the notice goes and the list is asked for.
    await until(async () => (await opened.callsOf("fetchMeasurements")).length === 1, "the list asked for again", 20000);
    assert.equal(await page.isVisible("#welcome-offline-notice"), false);
    await opened.send("onMeasurementsLoaded", []);
    assert.deepEqual(await where(), loading, "nothing moves as the list comes");
  });
});

test("welcome actions: a full quota leads to the list to delete from; a failed check starts nothing", async () => {
  const full = { measurements: { used: 5, limit: 5 }, calibrations: { used: 3, limit: 3 } };
  const free = { measurements: { used: 1, limit: 5 }, calibrations: { used: 0, limit: 3 } };
  const cases = [
    ["#welcome-measure", free, 13, null],
    ["#welcome-measure", full, 14, "Measurement Storage Full"],
    ["#welcome-measure", null, 2, "Storage check failed"],
    ["#welcome-create", free, 14, null],
    ["#welcome-create", full, 17, "Calibration Storage Full"],
    ["#welcome-create", null, 2, "Storage check failed"],
    ["#welcome-resume", full, 14, "Measurement Storage Full"],
  ];
  for (const [button, quota, to, title] of cases) {
    await atWelcome({}, async (opened) => {
      const { page } = opened;
      await page.click(button);
      await until(async () => (await opened.callsOf("checkQuota")).length === 1, `${button}: checkQuota`);
      // The measure flows take the desktop host's hold, which the device screens (14 among them) wait for.
      await opened.send("onVasqHoldState", { state: "complete" });
      if (button === "#welcome-resume") {
        assert.deepEqual((await opened.callsOf("checkQuota"))[0], [{ flowStart: true }]);
        assert.equal(await shown(page), 16);
      }
      await opened.send("onQuotaLoaded", quota);
      if (title) {
        await until(async () => (await dialogTitle(page)) === title, `${button}: ${title}`);
        await pressDialog(page, "OK");
      }
      await until(async () => (await shown(page)) === to, `${button} → ${to}`);
    });
  }
});

test("the bundle upload confirms the bundle, then ingests it", async () => {
  const bundle = { ok: true, path: "/home/u/Bundle A.velkobundle", name: "Bundle A", files: 12, bytes: 3.5e7,
    createdAtIso: "2026-01-02T10:00:00Z", measurementName: "<i>Room</i>", calibrationName: null };
  await atWelcome({ answers: { ...signedIn, chooseMeasurementBundle: bundle } }, async (opened) => {
    const { page } = opened;
    await page.click("#welcome-bundle");
    await until(async () => (await dialogTitle(page)) === "Upload this measurement bundle?", "the confirmation");
    assert.match(await page.textContent("#page-dialog-body"), /<i>Room<\/i>.*12 files, 35\.0 MB/);
    assert.equal(await page.locator("#page-dialog-body i").count(), 0, "names go in as text");
    // The bundle's time as the lists show times, not the stored ISO text.
    const when = await page.textContent("#page-dialog-body p:nth-child(2)");
    assert.equal(when, await page.evaluate((iso) => libraryScreens.formatDate(iso), bundle.createdAtIso));
    assert.match(when, /2026/);
    assert.doesNotMatch(when, /T10:00|Z$/);
    await pressDialog(page, "Upload");
    await until(async () => (await opened.callsOf("ingestMeasurementBundle")).length === 1, "the ingest");
    assert.deepEqual((await opened.callsOf("ingestMeasurementBundle"))[0], ["/home/u/Bundle A.velkobundle", "<i>Room</i>", "<i>Room</i>"]);
    assert.equal(await shown(page), 12);
    // Its members are checked, then unpacked, before the upload.
    await opened.send("onBundleIngestProgress", { phase: "verify", done: 3, total: 12 });
    assert.equal(await opened.text("#processing-status"), "Checking the bundle's files… 3 of 12");
    await opened.send("onBundleIngestProgress", { phase: "expand", done: 12, total: 12 });
    assert.equal(await opened.text("#processing-status"), "Unpacking the bundle… 12 of 12");
    assert.equal(await page.evaluate(() => document.getElementById("processing-bar-fill").style.width), "100%");
  });
});

/** True when expected appears in list in its order (other names may come between). */
function inOrder(list, expected) {
  let at = 0;
  for (const name of list) if (name === expected[at]) ++at;
  return at === expected.length;
}

test("entering and leaving screens starts and stops their native work", async () => {
  await withWizardPage({ clock: true, answers: fakeProgramAnswers }, async (opened) => {
    // The update check started by sign-in answers whenever it answers; it is not this test's.
    const background = new Set(["pageChanged", "userActivity", "getAppVersion", "getInstallerVersionPlatform"]);
    const names = async () => (await opened.calls()).map((c) => c.name).filter((n) => !background.has(n));
    // [screen, called on the way in, called on the way out], in the road's order.
    const cases = [
      [5, ["setHeadroom"], ["stopIdentify"]],
      // 7 asks for the level-gate bands.
      [7, ["startLevelMonitor", "getInputLevelInfo"], ["stopTestTone", "stopLevelMonitor"]],
      [10, ["retryArrivalsHydrate"], ["stopLevelMonitor", "abortSweep", "stopPlayback"]],
    ];
    const road = flowPages.LISTS.measureFlowPagesNew;
    for (const [screen, onEnter, onLeave] of cases) {
      await walkNewMeasurementTo(opened, road[road.indexOf(screen) - 1]);
      const before = (await names()).length;
      await walkNewMeasurementTo(opened, screen);
      const entered = (await names()).length;
      assert.ok(inOrder((await names()).slice(before), onEnter), `${screen} on the way in: ${(await names()).slice(before)}`);
      await walkNewMeasurementTo(opened, road[road.indexOf(screen) + 1]);
      assert.ok(inOrder((await names()).slice(entered), onLeave), `${screen} on the way out: ${(await names()).slice(entered)}`);
    }
    assert.deepEqual((await opened.callsOf("setHeadroom"))[0].length, 1, "the headroom choice sent");
    assert.equal((await opened.callsOf("retryArrivalsHydrate")).length, 1, "the arrivals asked once per session");
  });
});

test("the Enter key presses Next when it is shown and enabled", async () => {
  await withWizardPage({ clock: true, answers: fakeProgramAnswers }, async (opened) => {
    const { page } = opened;
    await walkNewMeasurementTo(opened, 21);
    // A screen with Back and Next keeps room for them at its end; the welcome screen needs none.
    const endRoom = () => page.evaluate(() => getComputedStyle(document.getElementById("pages")).paddingBottom);
    assert.equal(await endRoom(), "112px");
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.keyboard.press("Enter");
    assert.equal(await shown(page), 21, "disabled: no topology chosen");
    await page.click('.topology-card[data-topology="duplex"]');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press("Enter");
    await until(async () => (await shown(page)) === 3, "Enter moved on");
    // While text is composed Enter belongs to the input method.
    await page.locator("#device-list .device-card").first().click();
    await until(() => page.isEnabled("#flow-next"), "the device open");
    await page.evaluate(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", isComposing: true })));
    assert.equal(await shown(page), 3);
    for (const screen of [21, 13, 2]) {
      await page.click("#flow-back");
      await until(async () => (await shown(page)) === screen, `back to ${screen}`);
    }
    await page.keyboard.press("Enter");
    assert.equal(await shown(page), 2, "no footer on the welcome screen");
    assert.equal(await endRoom(), "48px");
  });
});

test("the welcome screen with the offer to finish an upload fits the window, and the offer moves no button", async () => {
  // The size Ondrel's window opens at on a 1280x800 screen.
  await atWelcome({ viewport: { width: 1100, height: 728 } }, async (opened) => {
    const { page } = opened;
    const layout = () => page.evaluate(() => ({
      scrolls: document.scrollingElement.scrollHeight > document.scrollingElement.clientHeight,
      buttons: [...document.querySelectorAll("#page-2 button")].filter((b) => !b.hidden)
        .map((b) => { const r = b.getBoundingClientRect(); return `${b.id} ${r.left},${r.top},${r.width},${r.height}`; }),
    }));
    const before = await layout();
    await opened.send("onInterruptedUploadFound", { measurement_id: "m-9" });
    await until(() => opened.visible("#welcome-finish-upload"), "the offer");
    const offered = await layout();
    assert.equal(offered.scrolls, false, "no scrollbar with the offer shown");
    assert.deepEqual(offered.buttons.filter((b) => !b.startsWith("welcome-finish-upload ")), before.buttons, "no button moved");
  });
});

/** From the welcome screen: the interrupted upload found, offered and taken ("Finish upload"),
    its quota check answered, to the resumed upload. */
async function finishInterruptedUpload(opened) {
  const { page } = opened;
  await opened.send("onInterruptedUploadFound", { measurement_id: "m-9" });
  await page.click("#welcome-finish-upload");
  await until(async () => (await dialogTitle(page)) === "Finish saving your last measurement", "the offer");
  await pressDialog(page, "Finish upload");
  await until(async () => (await opened.callsOf("checkQuota")).length === 1, "the quota check");
  await opened.send("onQuotaLoaded", { measurements: { used: 1, limit: 5 } });
  await until(async () => (await opened.callsOf("resumeInterruptedUpload")).length === 1, "resumeInterruptedUpload");
}

test("an interrupted upload is finished, or discarded after asking again", async () => {
  await atWelcome({}, async (opened) => {
    const { page } = opened;
    assert.equal(await opened.visible("#welcome-finish-upload"), false);
    await finishInterruptedUpload(opened);
    assert.equal(await shown(page), 12);
    // Back from its processing screen cancels and goes home.
    await page.click("#flow-back");
    await until(async () => (await shown(page)) === 2, "home");
    assert.equal((await opened.callsOf("cancelProcessing")).length, 1);

    await page.click("#welcome-finish-upload");
    await until(async () => (await dialogTitle(page)) === "Finish saving your last measurement", "the offer again");
    await pressDialog(page, "Discard recordings");
    await until(async () => (await dialogTitle(page)) === "Discard this unfinished measurement?", "asked again");
    await pressDialog(page, "Discard");
    await until(async () => (await opened.callsOf("discardInterruptedUpload")).length === 1, "discardInterruptedUpload");
    await opened.send("onInterruptedUploadCleared");
    assert.equal(await opened.visible("#welcome-finish-upload"), false);
  });
});

test("an interrupted upload finished and saved as it was offers to go on measuring it", async () => {
  await atWelcome({}, async (opened) => {
    const { page } = opened;
    await finishInterruptedUpload(opened);
    await opened.send("onUploadProgress", 100);
    await opened.send("onJobUpdate", { status: "saved_without_calibration", measurementSaved: true });
    assert.equal(await opened.text("#processing-title"), "Measurement saved");
    assert.equal(await opened.text("#processing-resume"), "Resume / Modify / Fork a Measurement");
    // The saved measurement is resumed from the service, as from the welcome screen.
    await page.click("#processing-resume");
    await until(async () => (await shown(page)) === 16, "the resume choices");
    assert.equal((await opened.callsOf("enterMeasurementFlow")).length > 0, true);
  });
});

test("the speaker configuration native code sends is the flows' speaker list", async () => {
  await withWizardPage({ clock: true, answers: fakeProgramAnswers }, async (opened) => {
    const { page } = opened;
    await walkNewMeasurementTo(opened, 5);
    await opened.send("onSpeakerConfig", []);
    assert.equal(await page.isEnabled("#flow-next"), false, "no speakers");
    const cases = [
      ["a subwoofer and a disabled speaker are no main speakers",
        [{ index: 0, name: "Sub", type: "Subwoofer", enabled: true }, { index: 1, name: "L", type: "Speaker", enabled: false }], false, "Step 5 of 14 — Speaker Configuration"],
      ["one main speaker", [{ index: 0, name: "L", type: "Speaker", enabled: true }], true, "Step 5 of 14 — Speaker Configuration"],
      ["two main speakers bring Left & Right", [{ index: 1, name: "R", type: "Speaker", enabled: true }, { index: 0, name: "L", type: "Speaker", enabled: true }],
        true, "Step 5 of 15 — Speaker Configuration"],
    ];
    for (const [name, config, enabled, step] of cases) {
      await opened.send("onSpeakerConfig", config);
      assert.equal(await page.isEnabled("#flow-next"), enabled, name);
      assert.equal(await opened.text("#step-text"), step, name);
    }
    // Kept at each speaker's output channel, as the groups gate reads them.
    assert.deepEqual(await page.evaluate(() => flowState.speakers.map((s) => s.name)), ["L", "R"]);
  });
});

test("a resume waits for its calibrations before the groups screen", async () => {
  const old = [{ calibration_id: "c-old", name: "Old calibration", speaker_groups: [[0, 1]], is_lfe_group: [false], group_names: ["Mains"] }];
  const cases = [
    // [name, what happens while the answer is awaited on the gain screen]
    ["answered while waiting", async (opened) => {
      await opened.send("onResumeCalibrations", { generation: 0, calibrations: [] });
      await opened.advance(10);
      assert.equal(await shown(opened.page), 20, "an older request's answer");
      await opened.send("onResumeCalibrations", { generation: 1, calibrations: old });
    }],
    ["answered after going back", async (opened) => {
      await opened.page.click("#flow-back");
      await until(async () => (await shown(opened.page)) === 18, "back");
      await opened.send("onResumeCalibrations", { generation: 1, calibrations: old });
      await opened.advance(10);
      assert.equal(await shown(opened.page), 18, "the late answer moves nothing");
      await closeScreenNotice(opened.page, 18);
      await opened.page.click("#flow-next");
      await until(async () => (await shown(opened.page)) === 20, "on to the gain screen");
      await opened.page.click("#flow-next");
    }],
  ];
  for (const [name, meanwhile] of cases) {
    // The program's answers are the test's: it sends them as the program would, late or stale.
    await withWizardPage({ clock: true, answers: fakeProgramAnswers, held: ["fetchResumeCalibrations"] }, async (opened) => {
      const { page } = opened;
      await until(async () => (await shown(page)) === 2, "the welcome screen");
      await page.click("#welcome-resume");
      await until(async () => (await shown(page)) === 16, "the action screen");
      await page.click('#page-16 button[data-action="resume"]');
      await opened.advance(200);
      await until(async () => (await page.locator("#measurement-list .library-row").count()) === 1, "the stored row");
      await page.click("#measurement-list .library-row .library-name");
      await until(() => page.isEnabled("#flow-next"), "the pick");
      const pickScreen = await shown(page);
      await page.click("#flow-next");
      await walkNewMeasurementTo(opened, 20, {}, pickScreen);
      for (const box of await page.locator("#page-20 input[type=checkbox]").all()) if (!(await box.isChecked())) await box.click();
      await page.click("#flow-next");
      await until(async () => (await opened.callsOf("fetchResumeCalibrations")).length === 1, `${name}: fetchResumeCalibrations`);
      assert.deepEqual((await opened.callsOf("fetchResumeCalibrations"))[0], [1, "m-den"]);
      assert.equal(await shown(page), 20, `${name}: waiting for the answer`);
      assert.equal(await page.isEnabled("#flow-next"), false, `${name}: Next waits`);
      await meanwhile(opened);
      await until(async () => (await shown(page)) === 8, `${name}: the groups screen`);
      await until(async () => (await page.locator("#resume-calibration-list").textContent()).includes("Old calibration"), `${name}: the answer offered`);

      // Fetched once: going back and on again does not ask again.
      await page.click("#flow-back");
      await until(async () => (await shown(page)) === 20, `${name}: back to the gain screen`);
      await page.click("#flow-next");
      await until(async () => (await shown(page)) === 8, `${name}: the groups screen again`);
      assert.equal((await opened.callsOf("fetchResumeCalibrations")).length, 1, `${name}: asked once`);
    });
  }
});
