// The plug-in page's snapshot bar: the grid of slots from the pushed state, recall with
// its busy mark, rename in place, the slot menu (its ways of opening and closing, its
// items and the level-match offset), the clear confirmation, Settings › Snapshots and the
// import dialog.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withPluginPage, fullState, until } from "./page_harness.mjs";

const filledSlot = (index, fields = {}) => ({
  index, empty: false, name: "", colorIndex: index, calDisplayName: "Living room", volumeMode: "match", muteSoloMode: "recall",
  hasMuteSolo: true, loudnessOffsetDb: 0, hasLoudness: true, measurementId: "m-1", ...fields,
});
const emptySlot = (index) => ({
  index, empty: true, name: "", colorIndex: index, calDisplayName: "", volumeMode: "match", muteSoloMode: "leave",
  hasMuteSolo: false, loudnessOffsetDb: 0, hasLoudness: false, measurementId: "",
});
/** The plug-in's block: `filled` maps slot indexes to the fields that differ from a plain saved slot. */
const snapshots = (filled = {}, extra = {}) => ({
  slots: Array.from({ length: 16 }, (_, i) => (filled[i] ? filledSlot(i, filled[i]) : emptySlot(i))),
  activeSlot: -1, keepInMemory: false, shareMemory: true, constantLatency: false, hostParamMode: "discrete",
  recallInProgress: false, recallingSlot: -1, slotsUnavailable: false, storeReadOnly: false, storeReadOnlyReason: "", ...extra,
});

async function withSnapshots(options, block, body) {
  await withPluginPage(options, async (opened) => {
    await opened.send("onState", { ...fullState, snapshots: block });
    await body(opened);
  });
}

const cell = (slot) => `#snapGrid .snap-slot[data-slot="${slot}"]`;
const chip = (slot) => `${cell(slot)} .snap-chip`;
const label = (slot) => `${cell(slot)} .snap-label`;
const item = (text) => `#snapCtxMenu button:text-is("${text}")`;
const menuOpen = (page) => page.evaluate(() => isShown("snapCtxMenu"));
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  const slot = el && el.closest && el.closest(".snap-slot");
  return slot && el.classList.contains("snap-chip") ? "chip " + slot.dataset.slot : el.id || el.textContent;
});
const grid = (page) => page.evaluate(() => Array.from(document.querySelectorAll("#snapGrid .snap-slot"), (c) => ({
  slot: Number(c.dataset.slot),
  label: c.querySelector(".snap-label").textContent,
  filled: c.classList.contains("filled"),
  active: c.classList.contains("active"),
  busy: c.querySelector(".snap-chip").classList.contains("busy"),
})));
const busySlots = async (page) => (await grid(page)).filter((s) => s.busy).map((s) => s.slot);

test("the grid shows labels, colours and tooltips from the pushed slots, with the hint, warning lines and pages", async () => {
  const filled = {
    0: { name: "  Mix  " }, 1: {}, 2: { calDisplayName: "" }, 4: { colorIndex: 12 }, 5: { name: "<b>x</b>" },
  };
  const block = snapshots(filled);
  block.slots = block.slots.slice(0, 7); // slot 8 is missing and counts as empty
  await withSnapshots({}, block, async ({ page, send }) => {
    assert.deepEqual((await grid(page)).map((s) => s.label), ["Mix", "Living room", "Snapshot 3", "Empty", "Living room", "<b>x</b>", "Empty", "Empty"]);
    assert.equal(await page.evaluate(() => document.querySelector("#snapGrid b")), null, "names stay text");
    const look = (slot) => page.evaluate((s) => {
      const c = document.querySelector(`#snapGrid .snap-slot[data-slot="${s}"]`);
      return { title: c.title, colour: c.querySelector(".snap-chip").style.background };
    }, slot);
    assert.deepEqual(await look(0), { title: "Mix · Living room\nClick to load · Right-click for options", colour: "var(--snap-1)" });
    assert.deepEqual(await look(2), { title: "Snapshot 3\nClick to load · Right-click for options", colour: "var(--snap-3)" });
    assert.equal((await look(1)).title, "Living room\nClick to load · Right-click for options", "a slot labelled by its calibration names it once");
    assert.deepEqual(await look(3), { title: "Slot 4 is empty — right-click to save into it", colour: "" });
    assert.equal((await look(4)).colour, "var(--snap-3)", "colour index 12 is the third colour");
    assert.equal(await page.isVisible("#snapHint"), false, "saved slots hide the hint");
    await page.focus(chip(1));
    await send("onState", { snapshots: snapshots({ ...filled, 1: { name: "Couch", colorIndex: 4 } }) });
    assert.equal(await page.textContent(label(1)), "Couch");
    assert.equal(await focused(page), "chip 1", "focus on a chip survives a rebuild");

    const lines = async () => ({ hint: await page.isVisible("#snapHint"), warning: (await page.isVisible("#snapWarning")) ? await page.textContent("#snapWarning") : "" });
    const unavailable = "Your snapshots couldn't be read just now, so what's shown here may be out of date or incomplete. Nothing has been deleted — try again in a moment.";
    const readOnly = "Snapshots can't be saved on this computer right now, so anything you save here will be gone when the plugin closes.";
    await send("onState", { snapshots: snapshots() });
    assert.deepEqual(await lines(), { hint: true, warning: "" });
    await send("onState", { snapshots: { slotsUnavailable: true } });
    assert.deepEqual(await lines(), { hint: false, warning: unavailable });
    assert.equal((await grid(page))[0].label, "Empty", "the slots last shown stay");
    await send("onState", { snapshots: { storeReadOnly: true, storeReadOnlyReason: "The snapshots file could not be read." } });
    assert.deepEqual(await lines(), { hint: false, warning: unavailable + " " + readOnly + " The snapshots file could not be read." });
    await send("onState", { snapshots: { slotsUnavailable: false, storeReadOnlyReason: "" } });
    assert.deepEqual(await lines(), { hint: true, warning: readOnly });

    const pager = () => page.evaluate(() => ["snapPrevBtn", "snapNextBtn"].map((id) => [byId(id).disabled, byId(id).getAttribute("aria-label"), byId(id).title]));
    assert.deepEqual(await pager(), [[true, "Previous page, slots 1 to 8", "Slots 1–8"], [false, "Next page, slots 9 to 16", "Slots 9–16"]]);
    await page.click("#snapNextBtn");
    assert.deepEqual((await grid(page)).map((s) => s.slot), [8, 9, 10, 11, 12, 13, 14, 15]);
    assert.deepEqual(await pager(), [[false, "Previous page, slots 1 to 8", "Slots 1–8"], [true, "Next page, slots 9 to 16", "Slots 9–16"]]);
  });
});

test("a host recall of slot 11 while page 1 shows switches to page 2 and marks it; the active slot's page follows", async () => {
  await withSnapshots({}, snapshots({ 2: {}, 10: { name: "Far" }, 12: {} }), async ({ page, send }) => {
    await page.click(chip(2), { button: "right" });
    assert.equal(await menuOpen(page), true);
    await send("onState", { snapshots: { recallInProgress: true, recallingSlot: 10 } });
    assert.equal(await menuOpen(page), false, "a recall that starts closes the menu");
    assert.equal((await grid(page))[0].slot, 8);
    assert.deepEqual(await busySlots(page), [10]);
    assert.equal(await page.textContent("#snapStatus"), "Loading 11…Loading snapshot 11…");
    assert.equal(await page.textContent("#snapStatus [aria-hidden='true']"), "Loading 11…");

    await send("onState", { snapshots: { recallInProgress: false, activeSlot: 10 } });
    assert.deepEqual(await busySlots(page), []);
    assert.equal(await page.textContent("#snapStatus"), "");
    assert.deepEqual((await grid(page)).filter((s) => s.active).map((s) => s.slot), [10]);

    await page.click("#snapPrevBtn");
    await send("onState", { snapshots: { keepInMemory: true } });
    assert.equal((await grid(page))[0].slot, 0, "an unrelated push leaves the page chosen");
    await send("onState", { snapshots: { recallInProgress: true, recallingSlot: 10 } });
    assert.equal((await grid(page))[0].slot, 8, "a new recall of the same slot shows it again");
    await send("onState", { snapshots: { recallInProgress: false } });
    await page.click("#snapPrevBtn");
    await send("onState", { snapshots: { activeSlot: 12 } });
    assert.equal((await grid(page))[0].slot, 8, "a new active slot shows its page");
    await send("onState", { snapshots: { recallInProgress: true, recallingSlot: -1 } });
    assert.equal(await page.textContent("#snapStatus"), "Loading…Loading…");
  });
});

test("a click recalls a saved slot with the busy mark at once; a refused recall drops it, a push ends it; empty slots do nothing", async () => {
  await withSnapshots({ held: ["snapshotRecall"] }, snapshots({ 0: {}, 1: { name: "Couch" } }), async ({ page, send, callsOf, release }) => {
    await page.click(chip(0));
    assert.deepEqual(await busySlots(page), [0], "marked before the plug-in answers");
    assert.deepEqual(await callsOf("snapshotRecall"), [[0]]);
    await release("snapshotRecall", false);
    await until(async () => (await busySlots(page)).length === 0, "the refused recall unmarked");

    await page.click(label(1));
    assert.deepEqual(await busySlots(page), [1]);
    await release("snapshotRecall", true);
    await page.waitForTimeout(50);
    assert.deepEqual(await busySlots(page), [1], "an accepted recall stays marked");
    await send("onState", { snapshots: { recallInProgress: false } });
    assert.deepEqual(await busySlots(page), []);

    await page.click(chip(0));
    await page.click(chip(1));
    await release("snapshotRecall", false);
    await page.waitForTimeout(50);
    assert.deepEqual(await busySlots(page), [1], "the refusal of an earlier click leaves the later mark");
    await release("snapshotRecall", false);
    await until(async () => (await busySlots(page)).length === 0, "the later recall refused too");

    await page.click(chip(3));
    await page.click(label(3));
    assert.equal((await callsOf("snapshotRecall")).length, 4, "empty slots do not recall");
  });
});

test("rename in place: Enter, Tab and leaving commit a changed trimmed name, blank shows the default label, Escape cancels", async () => {
  const cases = [
    // slot fields, opened by, typed, ended by, the rename sent (or none), the label then
    [{ name: "Mix" }, "dblclick", "   ", "Enter", [0, ""], "Living room"],
    [{ name: "Mix", calDisplayName: "" }, "menu", "", "Enter", [1, ""], "Snapshot 2"],
    [{ name: "Mix" }, "dblclick", "  Desk  ", "Tab", [2, "Desk"], "Desk"],
    [{ name: "Mix" }, "menu", "Other", "Escape", null, "Mix"],
    [{ name: "Mix" }, "dblclick", "Mix ", "Enter", null, "Mix"],
    [{ name: "" }, "dblclick", "Couch", "leave", [5, "Couch"], "Couch"],
  ];
  const filled = Object.fromEntries(cases.map((c, i) => [i, c[0]]));
  await withSnapshots({}, snapshots(filled), async ({ page, send, callsOf }) => {
    let sent = 0;
    for (const [i, [, openedBy, typed, key, call, shown]] of cases.entries()) {
      if (openedBy === "dblclick") await page.dblclick(label(i));
      else {
        await page.click(chip(i), { button: "right" });
        await page.click(item("Rename…"));
      }
      const field = `${cell(i)} input.snap-rename`;
      assert.deepEqual(await page.evaluate((sel) => {
        const f = document.querySelector(sel);
        return { focused: document.activeElement === f, maxLength: f.maxLength, selected: f.value.slice(f.selectionStart, f.selectionEnd) === f.value };
      }, field), { focused: true, maxLength: 64, selected: true }, `case ${i}`);
      await send("onState", { snapshots: { keepInMemory: true } });
      assert.equal(await page.isVisible(field), true, `case ${i}: a push leaves the field open`);
      await page.fill(field, typed);
      if (key === "leave") await page.click("#volumeCard h2");
      else await page.keyboard.press(key);
      assert.equal(await page.isVisible(field), false, `case ${i}: the field closed`);
      assert.equal(await page.textContent(label(i)), shown, `case ${i}`);
      if (call) sent += 1;
      const renames = await callsOf("snapshotRename");
      assert.equal(renames.length, sent, `case ${i}`);
      if (call) assert.deepEqual(renames[sent - 1], call, `case ${i}`);
      if (key === "Enter" || key === "Escape") assert.equal(await focused(page), "chip " + i, `case ${i}: focus back on the chip`);
    }
  });
});

test("the slot menu opens by right-click or the keyboard, stays inside the window, and closes on an outside press, Escape and a page change", async () => {
  await withSnapshots({ viewport: { width: 1024, height: 480 } }, snapshots({ 0: {}, 6: {} }), async ({ page, send }) => {
    const menuBox = () => page.evaluate(() => {
      const r = byId("snapCtxMenu").getBoundingClientRect();
      const m = byId("snapCtxMenu");
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, scrolls: m.scrollHeight > m.clientHeight, w: innerWidth, h: innerHeight };
    });
    await page.click(chip(1), { button: "right" });
    assert.equal(await page.textContent("#snapCtxMenu .snap-menu-title"), "Snapshot 2");
    let box = await menuBox();
    assert.ok(box.top >= 8 && box.bottom <= box.h - 8 && box.scrolls, `kept inside with 8 px and scrolling: ${JSON.stringify(box)}`);
    await page.keyboard.press("Escape");
    assert.equal(await menuOpen(page), false);

    await page.click(chip(6), { button: "right" });
    await page.click("header h1");
    assert.equal(await menuOpen(page), false, "an outside press closes it");

    await page.focus(chip(0));
    await page.keyboard.press("ContextMenu");
    assert.equal(await focused(page), "Save", "the first enabled item has focus");
    const chipBox = await page.locator(chip(0)).boundingBox();
    box = await menuBox();
    const underChip = Math.abs(box.top - (chipBox.y + chipBox.height + 4)) < 1 || Math.abs(box.bottom - (box.h - 8)) < 1;
    assert.ok(Math.abs(box.left - chipBox.x) < 1 && underChip, `placed under its chip, or as near as the window lets: ${JSON.stringify(box)}`);
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(page), "Rename…");
    await page.keyboard.press("End");
    assert.equal(await focused(page), "Clear Slot");
    await page.keyboard.press("Escape");
    assert.equal(await menuOpen(page), false);
    assert.equal(await focused(page), "chip 0", "focus returns where it was");

    await page.keyboard.press("Shift+F10");
    assert.equal(await menuOpen(page), true);
    await send("onState", { snapshots: { activeSlot: 9 } });
    assert.equal(await menuOpen(page), false, "a page change closes it");
    assert.equal((await grid(page))[0].slot, 8);

    for (const [zoom, margin] of [[1, 8], [2, 16]]) {
      await send("onState", { zoom });
      await page.evaluate(() => snapOpenMenu(8, { x: 5000, y: 5000 }));
      box = await menuBox();
      assert.ok(box.right <= box.w - margin && box.right > box.w - margin - 4 && box.top >= margin && box.bottom <= box.h - margin,
        `zoom ${zoom} keeps ${margin} px: ${JSON.stringify(box)}`);
      await page.keyboard.press("Escape");
    }
  });
});

test("a 500 ms touch press opens the menu and swallows its click; a moved or short press does not; outside presses wait 450 ms", async () => {
  await withSnapshots({ clock: true }, snapshots({ 0: {}, 1: {} }), async ({ page, advance, callsOf }) => {
    const touch = (selector, type, dx = 0) => page.evaluate(([sel, t, d]) => {
      const el = document.querySelector(sel);
      const r = el.getBoundingClientRect();
      const init = { bubbles: true, cancelable: true, pointerType: "touch", pointerId: 7, isPrimary: true, clientX: r.left + 10 + d, clientY: r.top + 10 };
      el.dispatchEvent(t === "click" ? new MouseEvent("click", { ...init, detail: 1 }) : new PointerEvent(t, init));
    }, [selector, type, dx]);

    await touch(cell(1), "pointerdown");
    await advance(300);
    await touch(cell(1), "pointerup");
    await advance(300);
    assert.equal(await menuOpen(page), false, "a short press");
    await touch(cell(1), "pointerdown");
    await touch(cell(1), "pointermove", 10);
    await advance(600);
    assert.equal(await menuOpen(page), false, "a press that moved 10 px");
    await touch(cell(1), "pointerup");

    await touch(cell(0), "pointerdown");
    await advance(499);
    assert.equal(await menuOpen(page), false);
    await advance(1);
    assert.equal(await menuOpen(page), true);
    assert.equal(await page.textContent("#snapCtxMenu .snap-menu-title"), "Snapshot 1");
    await touch(cell(0), "pointerup");
    await touch(cell(0), "click");
    assert.deepEqual(await callsOf("snapshotRecall"), [], "the click after the press is swallowed");
    await advance(200);
    await touch("header h1", "pointerdown");
    assert.equal(await menuOpen(page), true, "an outside press 200 ms after opening is ignored");
    await advance(300);
    await touch("header h1", "pointerdown");
    assert.equal(await menuOpen(page), false);

    await touch(cell(0), "pointerdown");
    await advance(500);
    await touch(cell(0), "pointerup");
    const save = "#snapCtxMenu button:first-of-type";
    assert.equal(await page.textContent(save), "Save");
    await touch(save, "pointerdown");
    await touch(save, "click");
    assert.deepEqual(await callsOf("snapshotSave"), [[0]], "a tapped item acts once, on its click");
    assert.equal(await menuOpen(page), false);
  });
});

test("slot menu items follow the slot's state and act once, closing the menu", async () => {
  const filled = {
    0: {},
    2: { volumeMode: "weird", hasMuteSolo: false },
    3: { volumeMode: "leave", muteSoloMode: "leave" },
    4: { hasLoudness: false },
    5: { measurementId: "" },
  };
  const matched = "Levels are matched automatically, then trimmed by the offset above — a positive value plays louder.";
  const allOn = { rename: true, volume: true, muteSolo: true, colours: true, offset: true, apply: true, clear: true };
  const cases = [
    [0, allOn, ["Match Level", "Recall Saved Mute/Solo", "Colour 1"], [matched]],
    [1, { rename: false, volume: false, muteSolo: false, colours: false, offset: false, apply: false, clear: false }, [], ["Save a snapshot here first."]],
    [2, { ...allOn, muteSolo: false }, ["Recall Saved Volume", "Colour 3"], [
      "This snapshot was saved before mute/solo states were recorded. Save it again to record them.",
      "This slot recalls the volume it was saved with, so nothing here is applied to it."]],
    [3, allOn, ["Leave Volume Alone", "Colour 4"], ["This slot leaves the volume alone, so nothing here is applied to it."]],
    [4, allOn, ["Match Level", "Recall Saved Mute/Solo", "Colour 5"], ["This calibration carries no reference level, so the level can't be matched; only the trim is applied."]],
    [5, { ...allOn, apply: false }, ["Match Level", "Recall Saved Mute/Solo", "Colour 6"],
      [matched + " This calibration is not linked to a measurement, so it cannot share an offset with others."]],
  ];
  await withSnapshots({}, snapshots(filled), async ({ page, send, callsOf }) => {
    const menu = () => page.evaluate(() => {
      const on = (sel) => Array.from(byId("snapCtxMenu").querySelectorAll(sel)).every((b) => !b.disabled);
      const named = (t) => Array.from(byId("snapCtxMenu").querySelectorAll("button")).find((b) => b.textContent === t);
      return {
        save: !named("Save").disabled,
        state: {
          rename: !named("Rename…").disabled,
          volume: ["Match Level", "Recall Saved Volume", "Leave Volume Alone"].every((t) => !named(t).disabled),
          muteSolo: !named("Recall Saved Mute/Solo").disabled,
          colours: on(".snap-swatch"),
          offset: !byId("snapOffsetInput").disabled,
          apply: !named("Apply Offset to All Snapshots Created From the Same Measurement").disabled,
          clear: !named("Clear Slot").disabled,
        },
        checked: Array.from(byId("snapCtxMenu").querySelectorAll("[aria-checked='true']"), (b) => b.getAttribute("aria-label") || b.textContent),
        notes: Array.from(byId("snapCtxMenu").querySelectorAll(".snap-menu-note"), (n) => n.textContent),
      };
    });
    for (const [slot, state, checked, notes] of cases) {
      await page.click(chip(slot), { button: "right" });
      assert.deepEqual(await menu(), { save: true, state, checked, notes }, `slot ${slot}`);
      await page.keyboard.press("Escape");
    }

    const actions = [
      ["Recall Saved Volume", "snapshotSetVolumeMode", [0, "recall"]],
      ["Match Level", "snapshotSetVolumeMode", null],
      ["Recall Saved Mute/Solo", "snapshotSetMuteSoloMode", [0, "leave"]],
      ["Save", "snapshotSave", [0]],
    ];
    for (const [text, native, call] of actions) {
      const before = (await callsOf(native)).length;
      await page.click(chip(0), { button: "right" });
      await page.click(item(text));
      assert.equal(await menuOpen(page), false, text);
      assert.deepEqual((await callsOf(native)).slice(before), call ? [call] : [], text);
    }
    await page.click(chip(0), { button: "right" });
    await page.click("#snapCtxMenu .snap-swatch[aria-label='Colour 7']");
    assert.deepEqual(await callsOf("snapshotSetColor"), [[0, 6]]);
    assert.equal(await menuOpen(page), false);

    const saveNotes = async () => {
      await page.click(chip(0), { button: "right" });
      const seen = await menu();
      await page.keyboard.press("Escape");
      return [seen.save, seen.state.clear, seen.notes.slice(0, seen.notes.length - 1)];
    };
    await send("onState", { snapshots: { storeReadOnly: true } });
    assert.deepEqual(await saveNotes(), [true, true, ["Snapshots can't be saved to disk right now, so this will be lost when the plugin closes."]]);
    await send("onState", { snapshots: { recallInProgress: true, recallingSlot: 2 } });
    assert.deepEqual(await saveNotes(), [false, false, ["Snapshot 3 is still loading. Saving and clearing are available the moment it lands."]]);
    await send("onState", { snapshots: { recallingSlot: -1 } });
    assert.deepEqual(await saveNotes(), [false, false, ["A snapshot is still loading. Saving and clearing are available the moment it lands."]]);
  });
});

test("the level-match offset: 30 sends 24, 3.14 sends 3.1, the same value twice once; Escape, drag, double-click, wheel and closing", async () => {
  await withSnapshots({}, snapshots({ 0: { loudnessOffsetDb: -1.5 } }), async ({ page, callsOf }) => {
    const field = "#snapOffsetInput";
    const offsets = async () => (await callsOf("snapshotSetLoudnessOffset")).map((c) => c[1]);
    await page.click(chip(0), { button: "right" });
    assert.equal(await page.inputValue(field), "-1.5");
    await page.click(field);
    await until(async () => (await page.inputValue(field)) === "", "the field cleared for typing");
    await page.keyboard.type("30");
    await page.keyboard.press("Enter");
    assert.deepEqual(await offsets(), [24]);
    assert.equal(await page.inputValue(field), "24.0");
    for (const typed of ["3.14", "3.1", "abc"]) {
      await page.fill(field, typed);
      await page.keyboard.press("Enter");
    }
    assert.deepEqual(await offsets(), [24, 3.1], "the same value once, an invalid text not at all");
    assert.equal(await page.inputValue(field), "3.1");

    await page.fill(field, "5");
    await page.keyboard.press("Escape");
    assert.equal(await page.inputValue(field), "3.1", "Escape restores the committed value");
    assert.equal(await menuOpen(page), true, "and keeps the menu");
    await page.keyboard.press("Escape");
    assert.equal(await menuOpen(page), false, "a second Escape closes the menu");
    assert.deepEqual(await offsets(), [24, 3.1]);

    await page.click(chip(0), { button: "right" });
    const box = await page.locator(field).boundingBox();
    await page.mouse.move(box.x + 10, box.y + 10);
    await page.mouse.down();
    await page.mouse.move(box.x + 10, box.y - 15, { steps: 5 });
    await page.mouse.up();
    assert.equal(await page.inputValue(field), "0.5", "25 px up from -1.5 adds 2 dB");
    await page.dblclick(field);
    assert.equal(await page.inputValue(field), "0.0");
    await page.mouse.move(box.x + 10, box.y + 10);
    await page.mouse.wheel(0, -100);
    await until(async () => (await page.inputValue(field)) === "0.1", "a wheel step after a pause");
    assert.equal((await offsets()).at(-1), 0.1);
    assert.ok((await offsets()).includes(0.5) && (await offsets()).includes(0), "drag and double-click commit");

    await page.fill(field, "-7.26");
    await page.click(item("Apply Offset to All Snapshots Created From the Same Measurement"));
    assert.deepEqual((await callsOf("snapshotApplyLoudnessOffsetToMeasurement")).at(-1), [0, -7.3], "the typed value is committed first");
    assert.equal((await offsets()).at(-1), -7.3);

    await page.click(chip(0), { button: "right" });
    await page.fill(field, "2");
    await page.click("header h1");
    assert.equal(await menuOpen(page), false);
    assert.equal((await offsets()).at(-1), 2, "closing the menu commits the value being typed");
  });
});

test("Clear Slot asks first; Keep It and Clear Slot both return focus to the chip, and a recall that starts meanwhile keeps the slot", async () => {
  await withSnapshots({}, snapshots({ 0: { name: "Mix" } }), async ({ page, send, callsOf }) => {
    const openClear = async () => {
      await page.focus(chip(0));
      await page.keyboard.press("ContextMenu");
      await page.click(item("Clear Slot"));
    };
    await openClear();
    assert.deepEqual(await page.evaluate(() => ({
      title: byId("confirmTitle").textContent, message: byId("confirmMessage").textContent,
      ok: byId("confirmOkBtn").textContent, cancel: byId("confirmCancelBtn").textContent, focus: document.activeElement.id,
    })), {
      title: "Clear snapshot 1?",
      message: "“Mix” will be removed from slot 1. Your calibration files and the settings you are using right now are not touched. This cannot be undone.",
      ok: "Clear Slot", cancel: "Keep It", focus: "confirmCancelBtn",
    });
    await page.click("#confirmCancelBtn");
    assert.deepEqual(await callsOf("snapshotClear"), []);
    assert.equal(await focused(page), "chip 0");
    await openClear();
    await page.click("#confirmOkBtn");
    assert.deepEqual(await callsOf("snapshotClear"), [[0]]);
    assert.equal(await focused(page), "chip 0");
    await openClear();
    await send("onState", { snapshots: { recallInProgress: true, recallingSlot: 0 } });
    await page.click("#confirmOkBtn");
    assert.deepEqual(await callsOf("snapshotClear"), [[0]], "not cleared during a recall");
  });
});

test("Settings › Snapshots: the toggles and host control follow pushes and call the plug-in; Export asks it", async () => {
  await withSnapshots({}, snapshots(), async ({ page, send, callsOf }) => {
    await page.click("#settingsBtn");
    const shown = () => page.evaluate(() => [byId("snapKeepMemoryToggle").checked, byId("snapShareMemoryToggle").checked,
      byId("snapConstantLatencyToggle").checked, byId("snapHostModeSelect").value]);
    assert.deepEqual(await shown(), [false, true, false, "discrete"]);
    await send("onState", { snapshots: { keepInMemory: true, shareMemory: false, constantLatency: true, hostParamMode: "triggers" } });
    assert.deepEqual(await shown(), [true, false, true, "triggers"]);
    await send("onState", { snapshots: { hostParamMode: "Triggers" } });
    assert.equal((await shown())[3], "discrete", "any other word reads as discrete");

    await page.click("#snapKeepMemoryToggle");
    await page.click("#snapShareMemoryToggle");
    await page.click("#snapConstantLatencyToggle");
    await page.selectOption("#snapHostModeSelect", "triggers");
    await page.click("#snapExportBtn");
    assert.deepEqual(await callsOf("setKeepSnapshotsInMemory"), [[false]]);
    assert.deepEqual(await callsOf("setShareCalibrationMemory"), [[true]]);
    assert.deepEqual(await callsOf("setConstantLatency"), [[false]]);
    assert.deepEqual(await callsOf("setSnapshotHostParamMode"), [["triggers"]]);
    assert.deepEqual(await callsOf("snapshotExport"), [[]]);
  });
});

test("import: rows from the chosen file, two rows to slot 3 or none chosen block Import, and the whole mapping is sent", async () => {
  const source = Array.from({ length: 16 }, (_, i) => ({ sourceIndex: i, occupied: false, name: "", colorIndex: i, calDisplayName: "" }));
  source[0] = { ...source[0], occupied: true, name: "  Desk  ", calDisplayName: "Studio A" };
  source[2] = { ...source[2], occupied: true, colorIndex: 14, calDisplayName: "Studio B" };
  source[5] = { ...source[5], occupied: true, name: "Late" };
  await withSnapshots({ held: ["snapshotImportBegin"] }, snapshots(), async ({ page, callsOf, release }) => {
    await page.click("#settingsBtn");
    await page.click("#snapImportBtn");
    await page.click("#snapImportBtn");
    assert.equal((await callsOf("snapshotImportBegin")).length, 1, "one chooser at a time");
    await release("snapshotImportBegin", JSON.stringify({ ok: true, cancelled: false, error: "", slots: source }));
    await until(() => page.evaluate(() => isOverlayOpen("snapImportOverlay")), "the import dialog");

    const rows = () => page.evaluate(() => Array.from(document.querySelectorAll("#snapImportRows .snap-import-row"), (r) => {
      const [box, dest] = [r.querySelector("input"), r.querySelector("select")];
      return [r.querySelector(".snap-import-name").textContent, r.querySelector(".snap-import-cal").textContent, box.checked, box.disabled, dest.value, dest.disabled, r.classList.contains("conflict")];
    }));
    const shown = await rows();
    assert.equal(shown.length, 16);
    assert.deepEqual([shown[0], shown[1], shown[2], shown[5]], [
      ["Desk", "Studio A", true, false, "0", false, false],
      ["Empty", "", false, true, "1", true, false],
      ["Snapshot 3", "Studio B", true, false, "2", false, false],
      ["Late", "", true, false, "5", false, false],
    ]);
    assert.equal(await page.evaluate(() => document.querySelector("#snapImportRows .snap-import-row:nth-child(3) .snap-chip").style.background), "var(--snap-5)");
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelector("#snapImportRows input")), true, "the first enabled checkbox has focus");

    const blocked = async () => [await page.isDisabled("#snapImportOkBtn"), (await page.isVisible("#snapImportNote")) ? await page.textContent("#snapImportNote") : ""];
    assert.deepEqual(await blocked(), [false, ""]);
    const row = (n) => `#snapImportRows .snap-import-row:nth-child(${n + 1})`;
    await page.selectOption(`${row(5)} select`, "2");
    assert.deepEqual(await blocked(), [true, "Two snapshots are set to land in the same slot. Give each one its own destination."]);
    assert.deepEqual((await rows()).map((r) => r[6]).map((c, i) => c && i).filter((i) => i !== false), [2, 5], "both rows marked");
    await page.uncheck(`${row(2)} input`);
    assert.deepEqual(await blocked(), [false, ""], "unchecking one clears it");
    await page.check(`${row(2)} input`);
    await page.selectOption(`${row(5)} select`, "7");
    assert.deepEqual(await blocked(), [false, ""], "moving one clears it");
    for (const n of [0, 2, 5]) await page.uncheck(`${row(n)} input`);
    assert.deepEqual(await blocked(), [true, "Choose at least one snapshot to import."]);
    await page.check(`${row(0)} input`);
    await page.check(`${row(5)} input`);

    await page.click("#snapImportOkBtn");
    assert.equal(await page.evaluate(() => isOverlayOpen("snapImportOverlay")), false);
    assert.equal(await focused(page), "snapImportBtn", "focus back on Import Snapshots…");
    const [[text]] = await callsOf("snapshotImportApply");
    assert.equal(typeof text, "string");
    assert.deepEqual(JSON.parse(text), source.map((s) => ({ sourceIndex: s.sourceIndex, destIndex: { 0: 0, 5: 7 }[s.sourceIndex] ?? -1 })));

    await page.click("#snapImportBtn");
    await release("snapshotImportBegin", { ok: true, slots: source });
    await until(() => page.evaluate(() => isOverlayOpen("snapImportOverlay")), "the dialog from a record");
    await page.keyboard.press("Escape");
    assert.deepEqual(await page.evaluate(() => [isOverlayOpen("snapImportOverlay"), isOverlayOpen("settingsOverlay")]), [false, true], "Escape closes only the dialog");
    assert.equal((await callsOf("snapshotImportApply")).length, 1);
  });
});

test("import: a cancelled chooser shows nothing, an unreadable file says why without the dialog", async () => {
  await withSnapshots({ held: ["snapshotImportBegin"] }, snapshots(), async ({ page, release }) => {
    await page.click("#settingsBtn");
    await page.click("#snapImportBtn");
    await release("snapshotImportBegin", { ok: false, cancelled: true, error: "", slots: [] });
    await page.click("#snapImportBtn");
    await release("snapshotImportBegin", JSON.stringify({ ok: false, cancelled: false, error: "not a JSON object", slots: [] }));
    await until(() => page.evaluate(() => warningShowing), "the warning");
    assert.deepEqual(await page.evaluate(() => [byId("warningTitle").textContent, byId("warningMessage").textContent, isOverlayOpen("snapImportOverlay")]),
      ["Couldn't import snapshots", "That file can't be imported: not a JSON object", false]);
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => warningShowing), false, "only one warning");
  });
});
