// The speaker configuration: names and types as pure functions, then the table, the
// switches with their removal on leaving, the headroom and the type check on the real page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { until, savePicture } from "./page_harness.mjs";
import { onSpeakerScreen } from "./speaker_screen.mjs";

const { speakerNames } = loadWizardScript("speaker_names.js", ["speakerNames"]);

test("the type a speaker's name suggests", () => {
  const cases = [
    ["Sub 2", "Subwoofer"], ["LFE", "Subwoofer"], ["Subwoofer left", "Subwoofer"], ["SW1", "Subwoofer"], ["Front sw2", "Subwoofer"],
    ["Bass", "Subwoofer"], ["Bass-Shaker", "Subwoofer"], ["Lowfreq", "Subwoofer"], ["low freq", "Subwoofer"], ["Megawoofer", "Subwoofer"],
    ["Left Top Front", "Height"], ["Height 1", "Height"], ["Voice of God", "Height"],
    ["Left", "Speaker"], ["Basset", "Speaker"], ["Desktop", "Speaker"], ["sway", "Speaker"], ["Tabletop", "Speaker"], ["", "Speaker"],
  ];
  for (const [name, type] of cases) assert.equal(speakerNames.suggestedType(name), type, name);
});

test("the headroom hint and the name suggestions", () => {
  assert.deepEqual([-30, -20, -10, -40, -5].map(speakerNames.headroomHint), ["15–25 dB", "5–15 dB", "0–5 dB", "25–35 dB", "0–0 dB"]);
  const first = speakerNames.suggestions("", [], false);
  assert.equal(first.length, 15);
  assert.equal(first[0], "Left");
  assert.ok(!speakerNames.suggestions("", [" left ", "RIGHT"], false).includes("Left"), "names in use are left out, trimmed and any case");
  const ri = speakerNames.suggestions("ri", [], false);
  assert.equal(ri[0], "Right", "names beginning with the input first");
  assert.ok(ri.includes("Front Right"), "then names containing it");
  assert.ok(ri.indexOf("Front Right") > ri.indexOf("Right"));
  assert.ok(speakerNames.suggestions("genelec 73", [], true).includes("Genelec 7350"), "subwoofer rows offer subwoofer models");
  assert.ok(!speakerNames.suggestions("genelec 73", [], false).includes("Genelec 7350"));
  assert.equal(speakerNames.suggestions("Sub", [], false).length, 15, "at most 15 shown");
});

/* ----- On the page ----- */

const dialogTitle = (page) => page.evaluate(() => (document.getElementById("page-dialog").hidden ? null : document.getElementById("page-dialog-title").textContent));
const pressDialog = (page, label) => page.click(`#page-dialog-buttons button:text-is("${label}")`);
const toggle = (page, index) => page.click(`#speaker-rows tr[data-index="${index}"] input[type="checkbox"]`);
const speakers = [
  { index: 0, name: "Left", type: "Speaker", enabled: true },
  { index: 1, name: "Right", type: "Speaker", enabled: true },
  { index: 2, name: "Sub 2", type: "Speaker", enabled: true },
];

test("the table lists the channels; without a main speaker Next stays off with the note", async () => {
  await onSpeakerScreen(speakers, {}, async (opened) => {
    const { page } = opened;
    assert.deepEqual(await page.$$eval("#speaker-rows input[type=text]", (e) => e.map((i) => i.value)), ["Left", "Right", "Sub 2"]);
    assert.equal(await opened.text("#speaker-headroom-hint"), "15–25 dB", "-30 dB when nothing was applied");
    assert.deepEqual((await opened.callsOf("setHeadroom")).at(-1), [-30]);
    await opened.send("onSpeakerConfig", speakers.map((s) => ({ ...s, type: s.index === 2 ? "Subwoofer" : "Height" })));
    assert.equal(await opened.text("#speaker-note"), "Enable at least one main speaker (not Height or Subwoofer).");
    // A rule that stands, not an error: nothing was refused yet.
    assert.equal(await page.getAttribute("#speaker-note", "class"), "hint");
    assert.equal(await page.evaluate(() => document.getElementById("flow-next").disabled), true);
    assert.equal(await page.getAttribute("#speaker-headroom-hint", "title"), "The room the sweep leaves above your usual listening level");
    await savePicture(page, "speaker-configuration-no-main-speaker");
    await page.selectOption("#speaker-headroom", "-20");
    assert.equal(await opened.text("#speaker-headroom-hint"), "5–15 dB");
    assert.deepEqual((await opened.callsOf("setHeadroom")).at(-1), [-20]);
    await page.click('#speaker-rows tr[data-index="1"] button');
    assert.deepEqual(await opened.callsOf("identifySpeaker"), [[1, -20]]);
    assert.equal(await page.textContent('#speaker-rows tr[data-index="1"] button'), "Stop test tone");
  });
});

// A speaker switched off has no tone to play: its button is off, and a tone playing on it stops
// when it is switched off.
test("the test tone follows the speaker's switch", async () => {
  await onSpeakerScreen(speakers, {}, async (opened) => {
    const { page } = opened;
    const tone = (index) => `#speaker-rows tr[data-index="${index}"] button[data-field="identify"]`;
    await page.click(tone(1));
    const steps = [
      ["speaker 2 playing", async () => {}, { enabled: [true, true, true], label: "Stop test tone", stops: 0 }],
      ["speaker 2 switched off while playing", () => toggle(page, 1), { enabled: [true, false, true], label: "Play test tone", stops: 1 }],
      ["speaker 1 switched off", () => toggle(page, 0), { enabled: [false, false, true], label: "Play test tone", stops: 1 }],
      ["speaker 2 switched on again", () => toggle(page, 1), { enabled: [false, true, true], label: "Play test tone", stops: 1 }],
    ];
    for (const [name, act, want] of steps) {
      await act();
      assert.deepEqual(await Promise.all([0, 1, 2].map((i) => page.isEnabled(tone(i)))), want.enabled, name);
      assert.equal(await page.textContent(tone(1)), want.label, name);
      assert.equal((await opened.callsOf("stopIdentify")).length, want.stops, name);
    }
  });
});

test("a speaker switched off after recordings leaves them only when the user leaves the screen", async () => {
  await onSpeakerScreen(speakers, { positions: 3 }, async (opened) => {
    const { page } = opened;
    await toggle(page, 1);
    assert.deepEqual(await opened.callsOf("setSpeakerEnabled"), [[1, false]], "off at once");
    assert.deepEqual(await opened.callsOf("toggleSpeaker"), []);
    assert.deepEqual(await opened.callsOf("removeSpeakerFromMeasurements"), [], "not removed yet");
    // On again before leaving: no server call at all.
    await toggle(page, 1);
    assert.deepEqual((await opened.callsOf("setSpeakerEnabled")).at(-1), [1, true]);
    assert.deepEqual(await page.evaluate(() => speakerConfig.pendingRemovals()), []);
    await page.click("#flow-next");
    await until(async () => (await dialogTitle(page)) === "Speaker Type Mismatches", "the type check");
    assert.equal(await opened.text("#page-dialog-body"), "Some speaker names don't match their type. Uncheck any you want to keep as-is.Ch 3 – Sub 2: Speaker → Subwoofer");
    await pressDialog(page, "Skip All");
    // The safety notice was accepted on the way to the recordings: on to Left & Right.
    await until(async () => (await page.evaluate(() => currentPage)) === 27, "the next screen");
    assert.deepEqual(await opened.callsOf("removeSpeakerFromMeasurements"), []);
  });
});

test("removal answers: no answer keeps the speaker off and pending, a server error switches it back on", async () => {
  await onSpeakerScreen(speakers, { positions: 3 }, async (opened) => {
    const { page } = opened;
    await toggle(page, 1);
    await page.click("#flow-next");
    await until(async () => (await opened.callsOf("removeSpeakerFromMeasurements")).length === 1, "the removal");
    assert.equal(await page.evaluate(() => document.getElementById("flow-back").disabled), true, "Back waits for the commit");
    await opened.send("onSpeakerRemovalResult", { ok: false, kind: "no_answer" });
    await until(async () => (await dialogTitle(page)) === "Couldn’t Save the Change", "the failure");
    assert.equal(await opened.text("#page-dialog-body"), "Changes couldn’t be saved, the server can’t be reached.");
    await pressDialog(page, "OK");
    assert.deepEqual(await page.evaluate(() => [speakerConfig.pendingRemovals(), currentPage, flowState.speakers[1].enabled]), [[1], 5, false]);
    // The next attempt to leave tries again; now the server refuses.
    await page.click("#flow-next");
    await until(async () => (await opened.callsOf("removeSpeakerFromMeasurements")).length === 2, "the second try");
    await opened.send("onSpeakerRemovalResult", { ok: false, kind: "server_error", code: 500 });
    await until(async () => (await opened.callsOf("resyncSpeakersFromServer")).length === 1, "the resync");
    assert.deepEqual(await opened.callsOf("resyncSpeakersFromServer"), [[1, 500]]);
    await opened.send("onSpeakerRemovalResynced", {});
    await until(async () => (await dialogTitle(page)) === "Couldn’t Save the Change", "the failure");
    assert.match(await opened.text("#page-dialog-body"), /^Server error - please try again.*switched back on/);
    await pressDialog(page, "OK");
    assert.deepEqual(await page.evaluate(() => [speakerConfig.pendingRemovals(), flowState.speakers[1].enabled, currentPage]), [[], true, 5],
      "a failed commit does not move on");
    // A successful removal goes on.
    await toggle(page, 1);
    await page.click("#flow-next");
    await until(async () => (await opened.callsOf("removeSpeakerFromMeasurements")).length === 3, "the third try");
    await opened.send("onSpeakerRemovalResult", { ok: true, physicalChannel: 1, positions: [] });
    await until(async () => (await dialogTitle(page)) === "Speaker Type Mismatches", "on to the type check");
  });
});

test("a removal whose answer was lost is settled with the service when the speaker is switched on again", async () => {
  await onSpeakerScreen(speakers, { positions: 3 }, async (opened) => {
    const { page } = opened;
    await toggle(page, 1);
    await page.click("#flow-next");
    await until(async () => (await opened.callsOf("removeSpeakerFromMeasurements")).length === 1, "the removal");
    await opened.send("onSpeakerRemovalResult", { ok: false, kind: "no_answer", noResponse: true, unconfirmed: true, physicalChannel: 1 });
    await until(async () => (await dialogTitle(page)) === "Couldn’t Save the Change", "the failure");
    await pressDialog(page, "OK");
    assert.deepEqual(await opened.callsOf("reconcileReenabledSpeakers"), [], "not while it stays off");
    await toggle(page, 1);
    await until(async () => (await opened.callsOf("reconcileReenabledSpeakers")).length === 1, "the reconciliation");
    // The service still holds it: nothing is owed any more, and switching it off and on again asks nothing.
    await opened.send("onSpeakerRemovalReconciled", { ok: true, kept: [1], removed: [], addBack: [], unknownRemaining: [] });
    await toggle(page, 1);
    await toggle(page, 1);
    assert.deepEqual(await opened.callsOf("reconcileReenabledSpeakers"), [[]]);
  });
});

test("removing the only main speaker is refused", async () => {
  await onSpeakerScreen(speakers, { positions: 3 }, async (opened) => {
    const { page } = opened;
    await opened.send("onSpeakerConfig", speakers.map((s) => ({ ...s, type: s.index === 0 ? "Speaker" : "Subwoofer" })));
    await toggle(page, 0);
    await page.click("#flow-back");
    assert.equal(await opened.text("#speaker-note"), "Enable at least one main speaker (not Height or Subwoofer).");
    assert.equal(await page.getAttribute("#speaker-note", "class"), "error", "the move refused");
    assert.deepEqual(await opened.callsOf("removeSpeakerFromMeasurements"), []);
    assert.equal(await page.evaluate(() => currentPage), 5);
  });
});

test("changes that clear later work ask first; a resumed measurement locks them", async () => {
  await onSpeakerScreen(speakers, { group: true }, async (opened) => {
    const { page } = opened;
    await page.selectOption('#speaker-rows tr[data-index="2"] select', "Subwoofer");
    await until(async () => (await dialogTitle(page)) === "Reset later setup?", "the reset question");
    assert.match(await opened.text("#page-dialog-body"), /All 1 speaker group(?!s)/);
    await pressDialog(page, "Cancel");
    assert.equal(await page.inputValue('#speaker-rows tr[data-index="2"] select'), "Speaker");
    assert.deepEqual(await opened.callsOf("setSpeakerType"), []);
    await page.selectOption('#speaker-rows tr[data-index="2"] select', "Subwoofer");
    await until(async () => (await dialogTitle(page)) === "Reset later setup?", "again");
    const micChoices = (await opened.callsOf("selectMicChannel")).length;
    await pressDialog(page, "Reset & continue");
    await until(async () => (await opened.callsOf("setSpeakerType")).length === 1, "the type");
    assert.deepEqual(await opened.callsOf("setSpeakerType"), [[2, "Subwoofer"]]);
    for (const name of ["clearAllGroups", "clearAllMeasurements"]) assert.equal((await opened.callsOf(name)).length, 1, name);
    assert.deepEqual((await opened.callsOf("selectMicChannel")).slice(micChoices), [[-1]]);
  });
  await onSpeakerScreen(speakers, { resumed: true }, async (opened) => {
    const { page } = opened;
    assert.equal(await opened.text("#speaker-note"), "You can switch a speaker off here — switching one back on needs a fresh measurement.");
    assert.equal(await page.getAttribute("#speaker-note", "class"), "hint");
    assert.equal(await page.evaluate(() => document.getElementById("speaker-headroom").disabled), true);
    assert.deepEqual(await page.$$eval('#speaker-rows tr[data-index="0"] select option', (o) => o.map((e) => e.value)), ["Speaker", "Height"]);
    await toggle(page, 1);
    assert.deepEqual(await opened.callsOf("setSpeakerEnabled"), [[1, false]]);
    assert.deepEqual(await page.evaluate(() => speakerConfig.pendingRemovals()), [1]);
  });
});

test("a height speaker without a nearfield capture of its own becomes a main one only through a reset", async () => {
  const withHeight = speakers.map((s) => (s.index === 1 ? { ...s, name: "Top", type: "Height" } : s));
  // Without nearfield captures the change is made at once.
  await onSpeakerScreen(withHeight, {}, async (opened) => {
    await opened.page.selectOption('#speaker-rows tr[data-index="1"] select', "Speaker");
    await until(async () => (await opened.callsOf("setSpeakerType")).length === 1, "the type");
    assert.deepEqual(await opened.callsOf("setSpeakerType"), [[1, "Speaker"]]);
  });
  // With one, but none of its own, it asks for the reset.
  await onSpeakerScreen(withHeight, { group: true, nearfield: "first" }, async (opened) => {
    const { page } = opened;
    await page.selectOption('#speaker-rows tr[data-index="1"] select', "Speaker");
    await until(async () => (await dialogTitle(page)) === "Reset later setup?", "the reset question");
    await pressDialog(page, "Cancel");
    assert.equal(await page.inputValue('#speaker-rows tr[data-index="1"] select'), "Height");
    assert.deepEqual(await opened.callsOf("setSpeakerType"), []);
  });
  // A resumed measurement refuses it with the demotion's text.
  await onSpeakerScreen(withHeight, { resumed: true, nearfield: "first" }, async (opened) => {
    const { page } = opened;
    await page.selectOption('#speaker-rows tr[data-index="1"] select', "Speaker");
    await until(async () => (await opened.text("#speaker-note")).startsWith("This channel"), "the note");
    assert.equal(await opened.text("#speaker-note"),
      "This channel has no nearfield measurement, so it can’t become a main speaker here — start a new measurement to change this.");
    assert.equal(await page.inputValue('#speaker-rows tr[data-index="1"] select'), "Height");
    assert.deepEqual(await opened.callsOf("setSpeakerType"), []);
  });
});

test("speaker names with markup are text", async () => {
  await onSpeakerScreen(speakers, {}, async (opened) => {
    await opened.send("onSpeakerConfig", [{ index: 0, name: "<img src=x onerror=\"callNative('logout')\">", type: "Speaker", enabled: true }]);
    assert.equal(await opened.page.locator("#page-5 img").count(), 0);
    assert.deepEqual(await opened.callsOf("logout"), []);
  });
});
