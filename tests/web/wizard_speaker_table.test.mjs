// The speaker table's keyboard and its redraws: Tab down the columns, the inline
// completion of a typed name, typed names and focus across a redraw, and the recorded
// positions after a speaker was removed from them.

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { until } from "./page_harness.mjs";
import { onSpeakerScreen } from "./speaker_screen.mjs";

const { nameSuggestions } = loadWizardScript("name_suggestions.js", ["nameSuggestions"]);
const { speakerConfig } = loadWizardScript("speaker_config.js", ["speakerConfig"]);
const { measurementScreen } = loadWizardScript("measurement_screen.js", ["measurementScreen"]);

test("the inline completion continues what was typed, in any case", () => {
  const cases = [
    ["Ri", "Right", "ght"], ["ri", "Right Side", "ght Side"], ["Right", "Right", ""], ["", "Left", ""],
    ["ft", "Left", ""], ["Genelec 80", "Genelec 8030", "30"], ["x", undefined, ""],
  ];
  for (const [typed, suggestion, tail] of cases) assert.equal(nameSuggestions.inlineCompletion(typed, suggestion), tail, `${typed} → ${suggestion}`);
});

test("Tab steps down a column and on to the next column's first row", () => {
  const cases = [
    [[0, 0, false], { row: 1, column: 0 }], [[2, 0, false], { row: 0, column: 1 }], [[0, 1, true], { row: 2, column: 0 }],
    [[1, 2, true], { row: 0, column: 2 }], [[2, 3, false], null], [[0, 0, true], null],
  ];
  for (const [[row, column, backwards], expected] of cases) {
    assert.deepEqual(JSON.parse(JSON.stringify(speakerConfig.columnStep(3, row, column, backwards))), expected, `${row},${column} ${backwards ? "back" : "on"}`);
  }
});

test("a removal gives the positions their new channels and files and drops the removed channel's envelope", () => {
  const positions = [
    { num: 1, type: "main", channels: [0, 1, 2], envelopes: [[1], [2], [3]], imported: false },
    { num: 2, type: "main", channels: [0, 1, 2], envelopes: [[4], null, [6]], imported: false },
    { num: 3, type: "client", channels: [1], envelopes: null, imported: true },
  ];
  const answered = [
    { index: 1, stableId: 1, channels: [0, 2], wav_filenames: ["pos001_ch0.wav", "pos001_ch2.wav"] },
    { index: 2, stableId: 2, channels: [2, 0], wav_filenames: ["pos002_ch2.wav", "pos002_ch0.wav"] },
  ];
  const after = measurementScreen.positionsAfterRemoval(positions, 1, answered);
  assert.deepEqual(after.map((p) => [p.channels, p.envelopes, p.wavFilenames]), [
    [[0, 2], [[1], [3]], ["pos001_ch0.wav", "pos001_ch2.wav"]],
    [[2, 0], [[6], [4]], ["pos002_ch2.wav", "pos002_ch0.wav"]],
    [[], null, undefined],
  ], "answered lists as given; an unanswered position just loses the channel");
  assert.deepEqual(positions[0].channels, [0, 1, 2], "the old list is left as it was");
  assert.deepEqual(measurementScreen.positionsAfterRemoval(positions, 1, null).map((p) => p.channels), [[0, 2], [0, 2], []]);
});

/* ----- On the page ----- */

const field = (index) => `#speaker-rows tr[data-index="${index}"] input[data-field="name"]`;
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  const row = a && a.closest("tr");
  return row ? [Number(row.dataset.index), a.dataset.field] : a && a.id;
});
const nameState = (page, index) => page.$eval(field(index), (input) => ({
  value: input.value, selection: [input.selectionStart, input.selectionEnd], focused: document.activeElement === input,
  list: document.getElementById("name-suggestions") && !document.getElementById("name-suggestions").hidden
    ? [...document.querySelectorAll("#name-suggestions li")].map((li) => li.textContent) : null,
}));

const three = [
  { index: 0, name: "Left", type: "Speaker", enabled: true },
  { index: 1, name: "", type: "Speaker", enabled: true },
  { index: 2, name: "", type: "Speaker", enabled: true },
];

test("Tab and Shift-Tab move down and up the columns, past disabled controls, and out at the ends", async () => {
  await onSpeakerScreen(three, {}, async (opened) => {
    const { page } = opened;
    await page.focus(field(0));
    const walk = [
      ["Tab", [1, "name"]], ["Tab", [2, "name"]], ["Tab", [0, "type"]], ["Shift+Tab", [2, "name"]], ["Shift+Tab", [1, "name"]],
    ];
    for (const [key, expected] of walk) {
      await page.keyboard.press(key);
      assert.deepEqual(await focused(page), expected, key);
    }
    await page.focus(`#speaker-rows tr[data-index="2"] [data-field="identify"]`);
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "speakers-all-on", "past the last cell the page's own order");
    // A disabled switch is stepped over.
    await page.$eval('#speaker-rows tr[data-index="1"] [data-field="enabled"]', (box) => { box.disabled = true; });
    await page.focus('#speaker-rows tr[data-index="0"] [data-field="enabled"]');
    await page.keyboard.press("Tab");
    assert.deepEqual(await focused(page), [2, "enabled"]);
  });
});

test("a typed name completes inline; Tab or Enter takes it, Escape and leaving keep what was typed", async () => {
  await onSpeakerScreen(three, {}, async (opened) => {
    const { page } = opened;
    await page.click(field(1));
    await page.keyboard.type("Ri");
    let now = await nameState(page, 1);
    assert.deepEqual([now.value, now.selection, now.list[0]], ["Right", [2, 5], "Right"], "the top suggestion, selected after the typed part");
    await page.keyboard.press("Tab");
    now = await nameState(page, 1);
    assert.deepEqual([now.value, now.selection, now.focused, now.list], ["Right", [5, 5], true, null], "Tab took it and stayed");
    assert.deepEqual(await opened.callsOf("setSpeakerName"), [], "sent on leaving the field");
    await page.keyboard.press("Tab");
    assert.deepEqual(await focused(page), [2, "name"]);
    assert.deepEqual(await opened.callsOf("setSpeakerName"), [[1, "Right"]]);

    // Names in use are not offered; the arrow keys move through the list; Enter takes and
    // does not press Next.
    await page.keyboard.type("ri");
    now = await nameState(page, 2);
    assert.ok(!now.list.includes("Right"), "Right is used by channel 2");
    assert.equal(now.value, "right Surround");
    await page.keyboard.press("ArrowDown");
    now = await nameState(page, 2);
    assert.deepEqual([now.value, now.selection], ["right Side", [2, 10]]);
    await page.keyboard.press("Enter");
    now = await nameState(page, 2);
    assert.deepEqual([now.value, now.list, await page.evaluate(() => currentPage)], ["Right Side", null, 5]);

    await page.fill(field(2), "");
    await page.keyboard.type("Ce");
    assert.equal((await nameState(page, 2)).value, "Center");
    await page.keyboard.press("Escape");
    now = await nameState(page, 2);
    assert.deepEqual([now.value, now.list], ["Ce", null], "Escape drops the completion");
    await page.keyboard.type("n");
    assert.equal((await nameState(page, 2)).value, "Center");
    await page.click("#speaker-headroom-hint");
    assert.deepEqual((await opened.callsOf("setSpeakerName")).at(-1), [2, "Cen"], "leaving does not take a completion");
  });
});

test("Enter on a typed name presses Next once no list is open, and the type check sees the name", async () => {
  await onSpeakerScreen(three, {}, async (opened) => {
    const { page } = opened;
    await page.click(field(2));
    await page.keyboard.type("Sub 3");
    await page.keyboard.press("Enter");
    assert.deepEqual([(await nameState(page, 2)).list, await page.evaluate(() => currentPage)], [null, 5], "the first Enter took the suggestion");
    await page.keyboard.press("Enter");
    await until(async () => (await page.evaluate(() => document.getElementById("page-dialog-title").textContent)) === "Speaker Type Mismatches", "the type check");
    assert.deepEqual(await opened.callsOf("setSpeakerName"), [[2, "Sub 3"]]);
    assert.match(await opened.text("#page-dialog-body"), /Ch 3 – Sub 3: Speaker → Subwoofer/);
  });
});

test("a redraw sends typed names first and keeps the focus, the selection and the completion", async () => {
  await onSpeakerScreen(three, {}, async (opened) => {
    const { page } = opened;
    await page.click(field(2));
    await page.keyboard.type("Kitch");
    await page.$eval(field(2), (input) => input.setSelectionRange(1, 3));
    await opened.send("onSpeakerConfig", three);
    assert.deepEqual(await opened.callsOf("setSpeakerName"), [[2, "Kitch"]], "the typed name went first");
    let now = await nameState(page, 2);
    assert.deepEqual([now.value, now.selection, now.focused], ["Kitch", [1, 3], true]);

    await page.fill(field(1), "");
    await page.keyboard.type("Rig");
    await opened.send("onSpeakerConfig", three);
    now = await nameState(page, 1);
    assert.deepEqual((await opened.callsOf("setSpeakerName")).at(-1), [1, "Rig"], "what was typed, not the completion");
    assert.deepEqual([now.value, now.selection, now.focused, now.list && now.list[0]], ["Right", [3, 5], true, "Right"],
      "the completion still shown after the typed part, the list open below the new field");
    // A name native code changed by itself is not sent back.
    await page.click("#speaker-headroom-hint");
    const sent = (await opened.callsOf("setSpeakerName")).length;
    await opened.send("onSpeakerConfig", three.map((s) => (s.index === 0 ? { ...s, name: "Front Left" } : s)));
    await opened.send("onSpeakerConfig", three);
    assert.equal((await opened.callsOf("setSpeakerName")).length, sent);
  });
});

test("a removal on leaving updates the recorded positions, the layout and the Left/Right choice", async () => {
  const speakers = [
    { index: 0, name: "Left", type: "Speaker", enabled: true },
    { index: 1, name: "Right", type: "Speaker", enabled: true },
    // A name off its type: the type check after the removal holds the page on this screen.
    { index: 2, name: "Sub 3", type: "Speaker", enabled: true },
  ];
  // Left and Right picked by hand on the way; two positions recorded.
  await onSpeakerScreen(speakers, { positions: 2, leftRight: [0, 1] }, async (opened) => {
    const { page } = opened;
    assert.deepEqual(await page.evaluate(() => flowState.leftRightPair), { left: 0, right: 1 });
    await page.click('#speaker-rows tr[data-index="1"] input[type="checkbox"]');
    await page.click("#flow-next");
    await until(async () => (await opened.callsOf("removeSpeakerFromMeasurements")).length === 1, "the removal");
    await opened.send("onSpeakerRemovalResult", {
      ok: true, physicalChannel: 1, groupsCleared: false, kind: "",
      positions: [1, 2].map((index) => ({ index, stableId: index, channels: [0, 2], wav_filenames: [`p${index}_0.wav`, `p${index}_2.wav`] })),
    });
    await until(async () => (await page.evaluate(() => measurementScreen.state.positions[0].channels.length)) === 2, "the new lists");
    assert.deepEqual(await page.evaluate(() => measurementScreen.state.positions.map((p) => [p.num, p.channels, p.envelopes, p.wavFilenames])), [
      [1, [0, 2], [[0.1], [0.3]], ["p1_0.wav", "p1_2.wav"]],
      [2, [0, 2], [[0.1], [0.3]], ["p2_0.wav", "p2_2.wav"]],
    ]);
    assert.deepEqual(await page.evaluate(() => [flowState.leftRightPair, roomMap.leftRightPin]), [{ left: -1, right: -1 }, null],
      "a Left/Right choice naming the removed speaker is dropped");
  });
});

test("a renamed or retyped speaker is shown so on the screens after this one at once", async () => {
  await onSpeakerScreen(three, {}, async (opened) => {
    const { page } = opened;
    const nearfieldName = (channel) => page.evaluate((c) => {
      const entry = nearfieldScreen.state.speakers.get(c);
      return entry ? entry.name : null;
    }, channel);
    assert.equal(await nearfieldName(0), "Left");
    await page.click(field(0));
    await page.keyboard.press("Control+A");
    await page.keyboard.type("Desk L");
    await page.keyboard.press("Escape");
    await page.click(field(2));
    assert.deepEqual((await opened.callsOf("setSpeakerName")).at(-1), [0, "Desk L"]);
    // Native code sends no new list for a rename: the page's own copy follows.
    assert.equal(await nearfieldName(0), "Desk L");
    assert.equal(await page.evaluate(() => geoEnabledSpeakers()[0].name), "Desk L");
    await page.selectOption('#speaker-rows tr[data-index="1"] select', "Height");
    assert.equal(await page.evaluate(() => geoEnabledSpeakers()[1].type), "Height");
  });
});
