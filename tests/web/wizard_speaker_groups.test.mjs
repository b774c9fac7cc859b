// The speaker groups screen: names, default layouts, channel orders and the assignment of
// speakers as pure functions, then the screen on the real page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgramAnswers, shownScreen } from "./wizard_fake_program.mjs";

const roles = loadWizardScript("speaker_roles.js", ["identifySpeakerRole", "isHeightRole"]);
const { speakerGroups: sg } = loadWizardScript("speaker_groups.js", ["speakerGroups"], roles);

// Values made in the script's own context, as plain values of this one.
const own = (value) => JSON.parse(JSON.stringify(value));
const layout = (name) => sg.SPEAKER_LAYOUTS.find((l) => l.name === name);
const speakers = (...names) => names.map((name, index) => ({ index, name, isSub: roles.identifySpeakerRole(name) === "LFE", isHeight: false }));
const group = (name, fields = {}) => ({ name, main: -1, main2: -1, phantom: false, isLfe: false, support: [], lfeTimingRef: -1, groupNameUserLocked: false, ...fields });
const inOrder = (groups, order) => own(sg.channelOrderPermutation(groups, order)).map((i) => groups[i].name);

test("a new group takes the smallest free number", () => {
  assert.equal(sg.newGroupName([]), "Group 1");
  assert.equal(sg.newGroupName([group("Group 1"), group("Group 3")]), "Group 2");
  assert.equal(sg.newGroupName([group("Group 2"), group("Left")]), "Group 1");
});

test("a layout's channel names follow the chosen order and the name style", () => {
  const cases = [
    ["5.1.4", "film", false, ["Left", "Center", "Right", "Left Surround", "Right Surround", "Left Top Front", "Right Top Front", "Left Top Rear", "Right Top Rear"]],
    ["5.1 Surround", "smpte", false, ["Left", "Right", "Center", "Left Surround", "Right Surround"]],
    ["5.0 Surround", "dts", true, ["L", "R", "Ls", "Rs", "C"]],
    ["7.1.5 (Auro 12.1)", "smpte", true, ["L", "R", "C", "Lss", "Rss", "Lsr", "Rsr", "Ltf", "Rtf", "VoG", "Ltr", "Rtr"]],
    ["11.1.6", "film", false, ["Left", "Center", "Right", "Left Wide", "Right Wide", "Left Side", "Right Side", "Left Rear", "Right Rear",
      "Left Rear Side", "Right Rear Side", "Left Top Front", "Right Top Front", "Left Top Middle", "Right Top Middle", "Left Top Rear", "Right Top Rear"]],
    ["11.1.6", "dts", false, ["Left", "Right", "Left Wide", "Right Wide", "Left Side", "Right Side", "Left Rear", "Right Rear",
      "Left Rear Side", "Right Rear Side", "Center", "Left Top Front", "Right Top Front", "Left Top Middle", "Right Top Middle", "Left Top Rear", "Right Top Rear"]],
    // A phantom layout names its Center too.
    ["4.0 + Phantom Center", "film", false, ["Left", "Center", "Right", "Left Surround", "Right Surround"]],
  ];
  for (const [name, order, short, expected] of cases) assert.deepEqual(own(sg.layoutNames(layout(name), order, short)), expected, `${name} ${order}`);
});

test("short and long names convert both ways, other names stay", () => {
  const cases = [["Left Side", true, "Lss"], ["lss", false, "Left Side"], ["voice of god", true, "VoG"], ["LFE", true, "LFE"],
    ["Rsr", true, "Rsr"], ["Desk Left", true, "Desk Left"], ["Group 2", false, "Group 2"]];
  for (const [name, short, expected] of cases) assert.equal(sg.styledName(name, short), expected, name);
});

test("the layouts offered fit the enabled speakers; phantom ones are not ready", () => {
  const offered = (list) => own(sg.availableLayouts(list).map((o) => o.layout.name + (o.enabled ? "" : "*")));
  assert.deepEqual(offered(speakers("L", "R")), ["2.0 Stereo"]);
  assert.deepEqual(offered(speakers("L", "R", "Sub", "Ls", "Rs")),
    ["2.0 Stereo", "2.1", "4.0 Quad", "4.0 + Phantom Center*", "4.1", "4.1 + Phantom Center*"]);
  assert.deepEqual(offered([]), []);
  assert.equal(sg.availableLayouts(speakers(...Array(17).fill("Spk"), "Sub")).length, sg.SPEAKER_LAYOUTS.length);
});

test("speakers go to the channels their names say, the rest in their order", () => {
  const list = speakers("Out A", "Right", "Sub L", "C", "L Surr", "Front L", "Out B", "Left");
  const entries = sg.fuzzyAssignSpeakers(["Left", "Center", "Right", "Left Surround", "Right Surround", "Left Top Front"], list, false);
  // Two Left speakers: the last one is taken; leftovers (Out A, Out B, Front L) in order; the sub never.
  assert.deepEqual(entries.map((e) => [e.name, e.main]),
    [["Left", 7], ["Center", 3], ["Right", 1], ["Left Surround", 4], ["Right Surround", 0], ["Left Top Front", 5]]);
  const short = sg.fuzzyAssignSpeakers(["Left", "Right", "Ls", "Rs", "Ltf"], speakers("L", "R"), false);
  assert.deepEqual(short.map((e) => e.main), [0, 1, -1, -1, -1]);
});

test("a phantom Center is made by the Left and Right speakers", () => {
  const list = speakers("Rear L", "Right", "Left", "Rear R");
  const entries = sg.fuzzyAssignSpeakers(["Left", "Center", "Right", "Left Surround", "Right Surround"], list, true);
  assert.deepEqual(own(entries[1]), { name: "Center (Phantom)", main: 2, main2: 1, phantom: true });
  // Without a Left or a Right by name, the first two assigned speakers make it.
  const unnamed = sg.fuzzyAssignSpeakers(["Left", "Center", "Right"], speakers("A", "B"), true);
  assert.deepEqual([unnamed[1].main, unnamed[1].main2], [0, 1]);
});

test("groups follow the channel order: mains, LFE in its place, heights last", () => {
  const film514 = ["Left", "Center", "Right", "Left Surround", "Right Surround", "Left Top Front", "Right Top Front", "Left Top Rear", "Right Top Rear"]
    .map((n) => group(n)).concat(group("LFE", { isLfe: true }));
  assert.deepEqual(inOrder(film514, "film"), ["Left", "Center", "Right", "Left Surround", "Right Surround", "LFE",
    "Left Top Front", "Right Top Front", "Left Top Rear", "Right Top Rear"]);
  const smpte51 = ["Left", "Right", "Center", "Left Surround", "Right Surround"].map((n) => group(n)).concat(group("LFE", { isLfe: true }));
  assert.deepEqual(inOrder(smpte51, "smpte"), ["Left", "Right", "Center", "LFE", "Left Surround", "Right Surround"]);
  // Short names order as their long forms; the film order of the same groups.
  assert.deepEqual(inOrder(["Rs", "C", "LFE", "L", "Ls", "R"].map((n) => group(n, { isLfe: n === "LFE" })), "film"), ["L", "C", "R", "Ls", "Rs", "LFE"]);
  // Unknown names keep their order after the known ones; an LFE group without a known count goes last.
  assert.deepEqual(inOrder([group("Desk"), group("Right"), group("Left"), group("Wall")], "film"), ["Left", "Right", "Desk", "Wall"]);
  assert.deepEqual(inOrder([group("LFE", { isLfe: true }), group("Left"), group("Center"), group("Right")], "film"), ["Left", "Center", "Right", "LFE"]);
  // A phantom Center counts as one more main.
  assert.deepEqual(inOrder([group("Right Surround"), group("Center (Phantom)", { phantom: true }), group("Left"), group("Right"), group("Left Surround")], "film"),
    ["Left", "Center (Phantom)", "Right", "Left Surround", "Right Surround"]);
});

test("choosing a main taken by another group swaps the two mains", () => {
  const list = speakers("Left", "Right", "Centre", "Desk");
  const cases = [
    // [A's main, B's main, B locked, B's name after, B's main after]
    [0, 2, false, "Left", 0],
    [-1, 2, false, "Group 2", -1],
    [0, 2, true, "Mine", 0],
  ];
  for (const [aMain, bMain, locked, bName, bAfter] of cases) {
    const groups = [group("Group 1", { index: 0, main: aMain, support: [1, 2, 3] }),
      group(locked ? "Mine" : "Group 2", { index: 1, main: bMain, groupNameUserLocked: locked, support: [0, 1, 3] })];
    assert.deepEqual(own(sg.assignMain(groups, 0, 2, list)), [0, 1]);
    assert.equal(groups[0].main, 2);
    assert.equal(groups[0].name, "Centre");
    assert.deepEqual(groups[0].support, [1, 3], "the main leaves the supports");
    assert.deepEqual([groups[1].name, groups[1].main], [bName, bAfter]);
    if (bAfter >= 0) assert.ok(!groups[1].support.includes(bAfter));
  }
  // A main no other group has changes one group only.
  assert.deepEqual(own(sg.assignMain([group("A", { main: 0 }), group("B", { main: 1 })], 0, 3, list)), [0]);
});

test("the LFE group is timed by the first Center that is not a subwoofer", () => {
  assert.equal(sg.lfeTimingRefFor(speakers("Sub", "L", "Centre", "C")), 2);
  assert.equal(sg.lfeTimingRefFor([{ index: 4, name: "Center", isSub: true }, { index: 5, name: "L", isSub: false }]), -1);
});

/* ----- The screen ----- */

const fiveOne = (names = ["Left", "Right", "Center", "Sub", "L Surr", "R Surr"]) => ({
  groups: [], speakers: names.map((name, index) => ({ index, name, isSub: name.startsWith("Sub"), isHeight: false })), useThxCrossovers: false,
});

/** The groups screen of a new calibration from the stored measurement, reached by clicks;
    the groups are sent by each test, as the program sends them after a change. */
async function atGroups(body, options = {}) {
  const answers = { ...fakeProgramAnswers, createGroup: null, updateGroup: null, ...(options.answers || {}) };
  await withWizardPage({ ...options, answers }, async (opened) => {
    const { page } = opened;
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    await page.click("#welcome-create");
    await until(async () => (await page.locator("#measurement-list .library-row").count()) === 1, "the stored row");
    await page.click("#measurement-list .library-row .library-name");
    await until(async () => (await shownScreen(page)) === 8, "the groups screen");
    // The program's groups for the screen as it opened, before the test's own.
    await until(async () => (await opened.callsOf("pageChanged")).some(([p]) => p === 8), "the screen reported");
    await until(async () => (await page.locator("#group-layout-select option").count()) > 0, "the stored speakers' layouts");
    // The call is recorded before it is answered: the program's own groups must have landed
    // before the test sends its own, or they replace the test's on a slow machine.
    await opened.settle();
    await body(opened);
  });
}

/** Leaves the groups screen as a person does: Back to the measurement list. */
const leave = async (page) => {
  await page.click("#flow-back");
  await until(async () => (await shownScreen(page)) === 14, "the list again");
};

const cardNames = (page) => page.$$eval("#group-cards .group-name", (inputs) => inputs.map((i) => i.value));
const sendGroups = (opened, groups, data = fiveOne()) => opened.send("onSpeakerGroups", { ...data, groups });

test("a 5.1 layout replaces the groups, assigns speakers by name and orders them", async () => {
  await atGroups(async (opened) => {
    const { page } = opened;
    await sendGroups(opened, [group("Old 1", { index: 0 }), group("Old 2", { index: 1 })]);
    await page.selectOption("#channel-order-select", "smpte");
    await page.selectOption("#group-layout-select", "5.1 Surround");
    await until(async () => (await opened.callsOf("reorderGroups")).length === 1, "the order");
    assert.deepEqual(await opened.callsOf("setChannelOrder"), [["smpte"]]);
    assert.deepEqual(await opened.callsOf("deleteGroup"), [[1], [0]]);
    const created = (await opened.callsOf("createGroup")).map(([g]) => [g.name, g.main, g.isLfe, g.support.length]);
    assert.deepEqual(created, [["Left", 0, false, 5], ["Right", 1, false, 5], ["Center", 2, false, 5],
      ["Left Surround", 4, false, 5], ["Right Surround", 5, false, 5], ["LFE", -1, true, 6]]);
    assert.equal((await opened.callsOf("createGroup"))[5][0].lfeTimingRef, 2);
    assert.deepEqual(await opened.callsOf("reorderGroups"), [[[0, 1, 2, 5, 3, 4]]]);
    assert.deepEqual(await cardNames(page), ["Left", "Right", "Center", "LFE", "Left Surround", "Right Surround"]);
    assert.equal(await page.getAttribute("#group-create-lfe", "title"), "Only one LFE group is allowed.");
    assert.equal(await page.isDisabled("#flow-next"), false);
    assert.equal(await page.inputValue("#group-layout-select"), "5.1 Surround", "the select shows the layout applied");
    await page.click("#group-clear-all");
    assert.equal(await page.inputValue("#group-layout-select"), "", "and forgets it with the groups");
    await page.selectOption("#group-layout-select", "5.1 Surround");
    await until(async () => (await opened.callsOf("reorderGroups")).length === 2, "the order again");
    await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
    await page.screenshot({ path: "/tmp/groups-shots/five-one.png" });
  });
});

test("5.1.4 in the film order on nine speakers and a subwoofer: mains, LFE, then heights", async () => {
  await atGroups(async (opened) => {
    const { page } = opened;
    const names = ["Out 1", "Out 2", "Out 3", "Out 4", "Out 5", "Sub", "Out 7", "Out 8", "Out 9", "Out 10"];
    await sendGroups(opened, [], fiveOne(names));
    await page.selectOption("#group-layout-select", "5.1.4");
    await until(async () => (await opened.callsOf("reorderGroups")).length === 1, "the order");
    const created = (await opened.callsOf("createGroup")).map(([g]) => [g.name, g.main]);
    assert.deepEqual(created, [["Left", 0], ["Center", 1], ["Right", 2], ["Left Surround", 3], ["Right Surround", 4],
      ["Left Top Front", 6], ["Right Top Front", 7], ["Left Top Rear", 8], ["Right Top Rear", 9], ["LFE", -1]]);
    assert.deepEqual(await opened.callsOf("reorderGroups"), [[[0, 1, 2, 3, 4, 9, 5, 6, 7, 8]]]);
    assert.equal(await page.locator(".group-card").nth(5).locator(".group-name").inputValue(), "LFE");
  });
});

test("leaving the screen stops a layout being applied", async () => {
  await atGroups(async (opened) => {
    const { page } = opened;
    await sendGroups(opened, [group("Old", { index: 0 })]);
    await page.selectOption("#group-layout-select", "2.0 Stereo");
    await until(async () => (await opened.callsOf("deleteGroup")).length === 1, "the delete");
    await leave(page);
    await opened.release("deleteGroup", null);
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
    assert.deepEqual(await opened.callsOf("createGroup"), []);
  }, { held: ["deleteGroup"] });
});

test("the create buttons name groups and stop at their limits", async () => {
  await atGroups(async (opened) => {
    const { page } = opened;
    await sendGroups(opened, [group("Group 1", { index: 0 }), group("Group 3", { index: 1 })]);
    await page.click("#group-create");
    await page.click("#group-create-lfe");
    const created = (await opened.callsOf("createGroup")).map(([g]) => [g.name, g.isLfe, g.lfeTimingRef, g.support]);
    assert.deepEqual(created, [["Group 2", false, -1, [0, 1, 2, 3, 4, 5]], ["LFE", true, 2, [0, 1, 2, 3, 4, 5]]]);
    await sendGroups(opened, Array.from({ length: 32 }, (_, i) => group("Group " + (i + 1), { index: i })));
    assert.equal(await page.isDisabled("#group-create"), true);
    assert.equal(await page.isDisabled("#group-create-lfe"), true);
    assert.equal(await page.getAttribute("#group-create", "title"), "Maximum of 32 speaker groups reached.");
    await sendGroups(opened, [], fiveOne(["Left", "Right"]));
    assert.deepEqual(await page.$$eval("#group-layout-select option", (o) => o.map((x) => x.textContent)), ["Apply a default layout\u2026", "2.0 Stereo"]);
    await sendGroups(opened, [], fiveOne([]));
    assert.deepEqual(await page.$$eval("#group-layout-select option", (o) => o.map((x) => x.textContent)), ["No applicable layouts"]);
  });
});

test("editing a card sends the changed groups", async () => {
  await atGroups(async (opened) => {
    const { page } = opened;
    await sendGroups(opened, [group("Group 1", { index: 0, main: 0, support: [1, 2, 3] }), group("Group 2", { index: 1, main: 2, support: [0, 1] })]);
    // Main swap: both groups are sent.
    await page.locator(".group-card").nth(0).locator("select").selectOption("2");
    const swapped = (await opened.callsOf("updateGroup")).map(([g]) => [g.index, g.name, g.main]);
    assert.deepEqual(swapped, [[0, "Center", 2], [1, "Left", 0]]);
    // A typed name is sent, locked, when the screen is left.
    await page.locator(".group-card").nth(1).locator(".group-name").fill("  Desk  ");
    await leave(page);
    const [last] = (await opened.callsOf("updateGroup")).at(-1);
    assert.deepEqual([last.index, last.name, last.groupNameUserLocked], [1, "Desk", true]);
  });
});

test("group numbers and the name style reorder and rename", async () => {
  await atGroups(async (opened) => {
    const { page } = opened;
    await sendGroups(opened, ["Left", "Right", "Center"].map((n, i) => group(n, { index: i })));
    await page.locator(".group-card").nth(2).locator(".group-number").fill("1");
    await page.locator(".group-card").nth(2).locator(".group-number").dispatchEvent("change");
    assert.deepEqual(await opened.callsOf("reorderGroups"), [[[2, 1, 0]]]);
    assert.deepEqual(await cardNames(page), ["Center", "Right", "Left"]);
    // A number that is no group's is ignored; a hand order is kept when the channel order changes.
    await page.locator(".group-card").nth(0).locator(".group-number").fill("7");
    await page.locator(".group-card").nth(0).locator(".group-number").dispatchEvent("change");
    await page.selectOption("#channel-order-select", "dts");
    assert.equal((await opened.callsOf("reorderGroups")).length, 1);
    await page.click("#group-name-style");
    assert.deepEqual(await cardNames(page), ["C", "R", "L"]);
    assert.ok((await opened.callsOf("updateGroup")).every(([g]) => g.groupNameUserLocked === false));
    await page.click("#group-thx");
    await page.click("#group-clear-all");
    assert.deepEqual(await opened.callsOf("setUseThxCrossovers"), [[true]]);
    assert.equal((await opened.callsOf("clearAllGroups")).length, 1);
    assert.equal(await opened.visible("#group-empty"), true);
  });
});

test("a group whose main shows as None stops Next and is marked", async () => {
  // Reached as a person does: a new calibration of a stored measurement, whose groups screen
  // has the stored speakers.
  await withWizardPage({ clock: true, answers: fakeProgramAnswers }, async (opened) => {
    const { page } = opened;
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    await page.click("#welcome-create");
    await until(async () => (await page.locator("#measurement-list .library-row").count()) === 1, "the stored row");
    await page.click("#measurement-list .library-row .library-name");
    await until(async () => (await shownScreen(page)) === 8, "the groups screen");
    await opened.send("onSpeakerConfig", ["Left", "Right", "Center", "Sub", "L Surr", "R Surr"].map((name, index) =>
      ({ index, name, type: name === "Sub" ? "Subwoofer" : "Speaker", enabled: true })));
    // Speaker 9 is none at all (a stored group's): its select reads "None", as no main does.
    for (const main of [9, -1]) {
      await sendGroups(opened, [group("Left", { index: 0, main: 0 }), group("Gone", { index: 1, main })]);
      assert.equal(await page.locator(".group-card").nth(1).locator("select").first().evaluate((s) => s.selectedOptions[0]?.textContent ?? "None"), "None");
      await page.click("#flow-next");
      // The person sees the card marked (its border turns red) and stays on the groups screen.
      const marked = () => page.$$eval(".group-card", (cards) => cards.map((card) => card.classList.contains("invalid")));
      await until(async () => (await marked()).includes(true), `main ${main}: marked`);
      assert.deepEqual([await shownScreen(page), await marked()], [8, [false, true]], `main ${main}`);
    }
  });
});

