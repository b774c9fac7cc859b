// The plug-in page's input policy: which shortcuts reach the page and which are kept
// from the browser, Space shared with the host, the host key state, the numeric-field
// gestures and wheel steps, field commit rules, and the quiet switch of the traces.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withPluginPage, fullState, until } from "./page_harness.mjs";

/** Dispatches a key-down on the focused element (or the body) and says whether the page kept its default. */
const suppressed = (page, init) =>
  page.evaluate((i) => {
    const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...i });
    (document.activeElement || document.body).dispatchEvent(event);
    return event.defaultPrevented;
  }, init);

const KEYS = [
  { name: "Ctrl+C", init: { key: "c", code: "KeyC", ctrlKey: true }, noHook: false, hook: false, noBridge: false },
  { name: "Ctrl+V", init: { key: "v", code: "KeyV", ctrlKey: true }, noHook: false, hook: false, noBridge: false },
  { name: "Ctrl+X", init: { key: "x", code: "KeyX", ctrlKey: true }, noHook: false, hook: false, noBridge: false },
  { name: "Ctrl+Z", init: { key: "z", code: "KeyZ", ctrlKey: true }, noHook: false, hook: false, noBridge: false },
  { name: "Ctrl+A", init: { key: "a", code: "KeyA", ctrlKey: true }, noHook: false, hook: false, noBridge: false },
  { name: "Ctrl+S", init: { key: "s", code: "KeyS", ctrlKey: true }, noHook: false, hook: true, noBridge: true },
  { name: "Ctrl+Shift+C", init: { key: "C", code: "KeyC", ctrlKey: true, shiftKey: true }, noHook: false, hook: true, noBridge: true },
  { name: "F5", init: { key: "F5", code: "F5" }, noHook: false, hook: true, noBridge: true },
  { name: "Alt+ArrowLeft", init: { key: "ArrowLeft", code: "ArrowLeft", altKey: true }, noHook: true, hook: true, noBridge: true },
  { name: "Ctrl+=", init: { key: "=", code: "Equal", ctrlKey: true }, noHook: true, hook: true, noBridge: true },
  { name: "Ctrl+0", init: { key: "0", code: "Digit0", ctrlKey: true }, noHook: true, hook: true, noBridge: true },
];

test("shortcuts: editing keys always reach the page; host shortcuts are kept from the browser only when the host wants them or there is no bridge", async () => {
  for (const [column, options] of [
    ["noHook", { answers: { hasHostAcceleratorHook: false } }],
    ["hook", { answers: { hasHostAcceleratorHook: true } }],
    ["noBridge", { attachBridge: false }],
  ]) {
    await withPluginPage(options, async ({ page, callsOf }) => {
      if (column !== "noBridge") {
        await until(async () => (await callsOf("hasHostAcceleratorHook")).length === 1, "the hook question");
        await until(async () => page.evaluate((want) => hostAcceleratorHook === want, column === "hook"), "its answer");
      }
      for (const k of KEYS) assert.equal(await suppressed(page, k.init), k[column], `${k.name} (${column})`);
    });
  }
});

test("wheel with Ctrl, the context menu and drops are kept from the browser", async () => {
  await withPluginPage({}, async ({ page }) => {
    const prevented = await page.evaluate(() => {
      const fire = (event) => { document.body.dispatchEvent(event); return event.defaultPrevented; };
      return {
        ctrlWheel: fire(new WheelEvent("wheel", { bubbles: true, cancelable: true, ctrlKey: true, deltaY: 1 })),
        wheel: fire(new WheelEvent("wheel", { bubbles: true, cancelable: true, deltaY: 1 })),
        contextMenu: fire(new MouseEvent("contextmenu", { bubbles: true, cancelable: true })),
        drop: fire(new DragEvent("drop", { bubbles: true, cancelable: true })),
      };
    });
    assert.deepEqual(prevented, { ctrlWheel: true, wheel: false, contextMenu: true, drop: true });
  });
});

test("Space: types in a text field; on a button it is forwarded, and an answer of false lets the next press through", async () => {
  await withPluginPage({ answers: { forwardKeyToHost: false } }, async ({ page, send, callsOf }) => {
    await send("onState", fullState);
    await page.click("#inputMeters .meterName");
    await page.keyboard.type("A B");
    assert.equal(await page.inputValue("#inputMeters .meterName input"), "A B");
    assert.equal((await callsOf("forwardKeyToHost")).length, 0);
    await page.keyboard.press("Enter");
    await until(async () => (await callsOf("setMeterInputDisplayName")).length === 1, "the rename");
    assert.deepEqual((await callsOf("setMeterInputDisplayName"))[0], [0, "A B"]);

    await page.focus("#muteBtn");
    await page.keyboard.press("Space");
    await until(async () => (await callsOf("forwardKeyToHost")).length === 1, "the forward");
    assert.deepEqual((await callsOf("forwardKeyToHost"))[0], ["Space", false]);
    await until(async () => page.evaluate(() => spacePrevent === false), "the answer");
    assert.equal((await callsOf("setMute")).length, 0, "the first press was kept from the button");
    await page.keyboard.press("Alt+Space");
    await until(async () => (await callsOf("setMute")).length === 1, "the second press reaches the button");
    assert.deepEqual((await callsOf("forwardKeyToHost"))[1], ["Space", true]);
  });
});

test("the host key state follows text focus and open fields, and is sent only on change", async () => {
  await withPluginPage({}, async ({ page, send, callsOf }) => {
    await send("onState", fullState);
    await page.click("#inputMeters .meterName");
    await until(async () => (await callsOf("setHostKeyState")).some((p) => p[0] === 5), "text focus from a pointer, a rename field open");
    await page.keyboard.press("Escape");
    await until(async () => (await callsOf("setHostKeyState")).at(-1)[0] === 0, "back to nothing");
    const sent = (await callsOf("setHostKeyState")).map((p) => p[0]);
    for (let i = 1; i < sent.length; i++) assert.notEqual(sent[i], sent[i - 1], "only changes are sent");
  });
});

test("numeric field gestures: a drag of 10 px up adds 3.5, a quarter with Shift; a click clears the field for typing", async () => {
  await withPluginPage({ clock: true }, async ({ page, advance }) => {
    await page.evaluate(() => {
      const field = document.createElement("input");
      field.type = "number";
      field.id = "fixture";
      field.value = "10";
      field.style.cssText = "position:fixed;left:300px;top:300px;width:80px;z-index:99";
      document.body.appendChild(field);
      window.__written = [];
      pluginAttachNumericFieldGestures(field, {
        read: () => Number(field.value), defaultValue: 0,
        write: (v) => { window.__written.push(Math.round(v * 1000) / 1000); field.value = String(v); },
      });
    });
    const drag = async (shift) => {
      await page.evaluate(() => { byId("fixture").value = "10"; window.__written = []; });
      await page.mouse.move(320, 310);
      if (shift) await page.keyboard.down("Shift");
      await page.mouse.down();
      await page.mouse.move(320, 305);
      await page.mouse.move(320, 300);
      await page.mouse.up();
      if (shift) await page.keyboard.up("Shift");
      return page.evaluate(() => window.__written.at(-1));
    };
    assert.equal(await drag(false), 13.5);
    assert.equal(await drag(true), 10.875);
    assert.notEqual(await page.evaluate(() => document.activeElement.id), "fixture", "a drag does not focus");

    await page.mouse.click(320, 310);
    assert.equal(await page.evaluate(() => [document.activeElement.id, byId("fixture").value].join()), "fixture,10.875");
    await advance(100);
    assert.equal(await page.inputValue("#fixture"), "", "cleared 100 ms after the click");
    await page.mouse.dblclick(320, 310);
    assert.equal(await page.evaluate(() => window.__written.at(-1)), 0, "double-click writes the default");
  });
});

test("wheel steps: two notches 10 ms apart step about 0.5, then about 4.24", async () => {
  await withPluginPage({ clock: true }, async ({ page, send, advance, callsOf }) => {
    await advance(5000);
    const first = await page.evaluate(() => scrollStep({}, 0.5, 6, 26));
    await advance(10);
    const second = await page.evaluate(() => scrollStep({}, 0.5, 6, 26));
    await advance(10);
    const shifted = await page.evaluate(() => scrollStep({ shiftKey: true }, 0.5, 6, 26));
    assert.ok(Math.abs(first - 0.5) < 1e-6, String(first));
    assert.ok(Math.abs(second - 4.244) < 0.01, String(second));
    assert.ok(Math.abs(shifted - 4.244 / 4) < 0.01, String(shifted));

    // On the volume: 0.5 dB, then 4.24 dB more, snapped to 0.5 dB steps (4.5).
    await send("onState", { ...fullState, volume: 1 });
    await advance(5000);
    const box = await page.locator("#volumeSlider").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -100);
    await advance(10);
    await page.mouse.wheel(0, -100);
    await advance(300);
    await until(async () => (await callsOf("setVolume")).length === 2, "two volumes");
    const db = (await callsOf("setVolume")).map((p) => Math.round(20 * Math.log10(p[0]) * 100) / 100);
    assert.deepEqual(db, [0.5, 4.5]);
  });
});

test("field commit rules: Escape restores the value a numeric field had on focus; an invalid text on Enter is replaced", async () => {
  await withPluginPage({}, async ({ page, send, callsOf }) => {
    await send("onState", { ...fullState, dimAmountDb: -20 });
    await page.click("#settingsBtn");
    await page.focus("#dimAmountInput");
    await page.keyboard.press("Control+a");
    await page.keyboard.type("-45");
    await page.keyboard.press("Escape");
    assert.equal(await page.inputValue("#dimAmountInput"), "-20");
    assert.notEqual(await page.evaluate(() => document.activeElement.id), "dimAmountInput");
    assert.equal(await page.evaluate(() => isOverlayOpen("settingsOverlay")), true, "Escape stopped at the field");

    await page.focus("#dimAmountInput");
    await page.keyboard.press("Control+a");
    await page.keyboard.type("-95");
    await page.keyboard.press("Enter");
    await until(async () => (await callsOf("setDimAmount")).length === 1, "the dim amount");
    assert.deepEqual((await callsOf("setDimAmount"))[0], [-80], "clamped to -80");
    assert.equal(await page.inputValue("#dimAmountInput"), "-80");
  });
});

test("dim amount: a drag of 10 px up adds 3 dB and double-click sets -30", async () => {
  await withPluginPage({}, async ({ page, send, callsOf }) => {
    await send("onState", { ...fullState, dimAmountDb: -40 });
    await page.click("#settingsBtn");
    const box = await page.locator("#dimAmountInput").boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x, y - 5);
    await page.mouse.move(x, y - 10);
    await page.mouse.up();
    await until(async () => (await callsOf("setDimAmount")).length >= 2, "the drag");
    assert.ok(Math.abs((await callsOf("setDimAmount")).at(-1)[0] - -37) < 1e-9);
    await page.mouse.dblclick(x, y);
    await until(async () => (await callsOf("setDimAmount")).at(-1)[0] === -30, "the default");
  });
});

test("traces: quiet sends no page traces and only the basic pointer fields; otherwise they carry the details", async () => {
  const basic = ["button", "buttons", "phase", "ptrType", "tag", "x", "y"];
  for (const quiet of [true, false]) {
    await withPluginPage({ storage: quiet ? { velko_webui_quiet: "1" } : {} }, async ({ page, send, callsOf }) => {
      await send("onState", fullState);
      await page.evaluate(() => { webUiTraceDiag("eqAddFilter_show", { band: 2 }); eqCtxMenuTraceDiag("open_accepted", "x"); });
      await page.mouse.click(500, 300);
      await until(async () => (await callsOf("uiPointerTrace")).length > 0, "a pointer record");
      const record = JSON.parse((await callsOf("uiPointerTrace"))[0][0]);
      const keys = Object.keys(record).filter((k) => k !== "id").sort();
      if (quiet) {
        assert.deepEqual(keys, basic);
        assert.deepEqual(await callsOf("webUiTrace"), []);
        assert.deepEqual(await callsOf("eqCtxMenuTrace"), []);
      } else {
        assert.deepEqual(keys, [...basic, "cls", "defaultPrevented", "pointerId"].sort());
        assert.deepEqual(await callsOf("webUiTrace"), [['eqAddFilter_show {"band":2}']]);
        assert.deepEqual(await callsOf("eqCtxMenuTrace"), [["open_accepted x"]]);
      }
      assert.equal(record.button, "left");
    });
  }
});

test("help disclosure: hover, focus and click states, outside presses, Escape, and a rebuild that keeps the state and focus", async () => {
  await withPluginPage({}, async ({ page }) => {
    await page.evaluate(() => {
      const host = makeElement("div");
      host.id = "helpHost";
      host.style.cssText = "position:fixed;left:20px;top:20px;z-index:100";
      const outside = makeElement("button", "", "outside");
      outside.id = "helpOutside";
      outside.style.cssText = "position:fixed;left:20px;top:400px;z-index:100";
      document.body.append(host, outside);
      window.rebuildHelp = () => host.replaceChildren(makeHelpDisclosure("test", "About this", "Help text"));
      window.rebuildHelp();
    });
    const shown = () => page.evaluate(() => !document.querySelector("#helpHost .help-panel").hidden);
    const state = () => page.evaluate(() => helpStates.get("test"));

    assert.equal(await shown(), false);
    await page.hover("#helpHost .help-button");
    assert.deepEqual([await state(), await shown()], ["hover", true]);
    await page.mouse.move(600, 600);
    assert.deepEqual([await state(), await shown()], ["none", false], "leaving the row closes a hover");

    await page.click("#helpHost .help-button");
    assert.equal(await state(), "click");
    await page.mouse.move(600, 600);
    assert.equal(await shown(), true, "a clicked panel stays when the pointer leaves");
    await page.click("#helpHost .help-button");
    assert.equal(await state(), "none", "a second click closes it");

    await page.click("#helpHost .help-button");
    await page.click("#helpOutside");
    assert.equal(await state(), "none", "a press outside the row closes it");
    // The page forgets a press on its next timer turn; focus that comes before it counts
    // as the press's own, so let that turn pass first.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));

    await page.focus("#helpOutside");
    await page.keyboard.press("Shift+Tab");
    await page.evaluate(() => document.querySelector("#helpHost .help-button").focus());
    assert.equal(await state(), "focus", "keyboard focus shows it");
    await page.evaluate(() => window.rebuildHelp());
    await until(async () => page.evaluate(() => document.activeElement === document.querySelector("#helpHost .help-button")), "focus back on the rebuilt button");
    assert.deepEqual([await state(), await shown()], ["focus", true], "the rebuilt panel keeps its state");

    await page.keyboard.press("Escape");
    assert.deepEqual([await state(), await shown()], ["none", false], "Escape closes it");
  });
});

test("menu items act once per press: on a mouse press, and on the click that a key or touch makes", async () => {
  await withPluginPage({}, async ({ page }) => {
    await page.evaluate(() => {
      window.itemActs = 0;
      const item = makeElement("button", "", "Item");
      item.id = "menuItem";
      item.style.cssText = "position:fixed;left:20px;top:20px;z-index:100";
      document.body.appendChild(item);
      menuItemActivation(item, () => { window.itemActs += 1; });
    });
    const acts = () => page.evaluate(() => window.itemActs);
    await page.mouse.move(40, 30);
    await page.mouse.down();
    assert.equal(await acts(), 1, "the press acts before the release");
    await page.mouse.up();
    assert.equal(await acts(), 1, "the click of the same press does not act again");
    await page.focus("#menuItem");
    await page.keyboard.press("Enter");
    assert.equal(await acts(), 2, "a key acts through the click");
    await page.evaluate(() => {
      const item = document.getElementById("menuItem");
      item.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, cancelable: true, pointerType: "touch", button: 0 }));
      item.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
    });
    assert.equal(await acts(), 3, "touch acts on the click");
  });
});
