// The plug-in page's output controls and meters: volume display and sending, the gain
// limit, automation flashes, the meters' fall, hold and clip marks, channel lists,
// mute/solo clicks, renaming, fullscreen meters and the host-specific render setting.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withPluginPage, fullState, until } from "./page_harness.mjs";

const toDb = (gain) => Math.round(20 * Math.log10(gain) * 100) / 100;

test("pushed volume is shown in dB within the slider's range", async () => {
  const cases = [
    [{ volume: 0 }, "-80.0 dB"],
    [{ volume: 4.0 }, "+12.0 dB"],
    [{ volume: 4.0, gainLimit: true }, "0.0 dB"],
    [{ volume: 0.5 }, "-6.0 dB"],
    [{ volume: 0.99999 }, "0.0 dB"],
    [{ volume: 1.4125 }, "+3.0 dB"],
  ];
  await withPluginPage({}, async ({ send, text }) => {
    for (const [record, shown] of cases) {
      await send("onState", { ...fullState, gainLimit: false, ...record });
      assert.equal(await text("#volumeValue"), shown, JSON.stringify(record));
    }
  });
});

test("switching the gain limit on at +6 dB sets 0 dB and sends setVolume(1)", async () => {
  await withPluginPage({}, async ({ page, send, text, callsOf }) => {
    await send("onState", { ...fullState, volume: 2.0 });
    await page.click("#settingsBtn");
    await page.click("#gainLimitToggle");
    await until(async () => (await callsOf("setVolume")).length === 1, "setVolume");
    assert.deepEqual(await callsOf("setVolume"), [[1]]);
    assert.deepEqual(await callsOf("setGainLimit"), [[true]]);
    assert.equal(await text("#volumeValue"), "0.0 dB");
    assert.equal(await page.getAttribute("#volumeSlider", "max"), "0");
  });
});

test("a fast slider move keeps one setVolume in flight and ends on the last value", async () => {
  await withPluginPage({ held: ["setVolume"], clock: true }, async ({ page, send, callsOf, release, advance, text }) => {
    await send("onState", { ...fullState, volume: 1 });
    // The slider moved by its arrow keys, half a decibel a press, each press an input.
    let at = 0;
    const move = async (db) => {
      for (; at > db; at -= 0.5) await page.keyboard.press("ArrowDown");
    };
    await page.locator("#volumeSlider").focus();
    for (const db of [-1, -2, -3, -4.5, -7]) await move(db);
    assert.equal(await page.inputValue("#volumeSlider"), "-7");
    assert.deepEqual((await callsOf("setVolume")).map((p) => toDb(p[0])), [-0.5]);
    await release("setVolume");
    await until(async () => (await callsOf("setVolume")).length === 2, "the waiting value");
    assert.deepEqual((await callsOf("setVolume")).map((p) => toDb(p[0])), [-0.5, -7]);
    // A completion that never comes is given up after 250 ms.
    await move(-10);
    await advance(200);
    assert.equal((await callsOf("setVolume")).length, 2);
    await advance(60);
    assert.deepEqual((await callsOf("setVolume")).map((p) => toDb(p[0])), [-0.5, -7, -10]);
    // While the user adjusts, pushed volume leaves the slider alone; 500 ms later it applies.
    await send("onState", { volume: 1 });
    assert.equal(await text("#volumeValue"), "-10.0 dB");
    await advance(500);
    await send("onState", { volume: 1 });
    assert.equal(await text("#volumeValue"), "0.0 dB");
  });
});

test("when the adjusting ends the slider shows the last volume pushed meanwhile", async () => {
  // Another linked instance's change can win over this page's own and is pushed once, while
  // the user still adjusts; the slider must not keep showing a volume that does not play.
  const cases = [
    ["one push while adjusting", [["input", -10], ["push", -8.5]], "-8.5 dB"],
    ["the last of two pushes", [["input", -10], ["push", -8.5], ["push", -14]], "-14.0 dB"],
    ["no push keeps the user's value", [["input", -10]], "-10.0 dB"],
    ["a later input outdates an earlier push", [["input", -10], ["push", -8.5], ["input", -12]], "-12.0 dB"],
  ];
  for (const [name, steps, shown] of cases) {
    await withPluginPage({ clock: true }, async ({ page, send, advance, text }) => {
      await send("onState", { ...fullState, volume: 1 });
      await page.locator("#volumeSlider").focus();
      let at = 0;
      for (const [kind, db] of steps) {
        if (kind === "input") {
          for (; at > db; at -= 0.5) await page.keyboard.press("ArrowDown");
        } else {
          await send("onState", { volume: Math.pow(10, db / 20) });
        }
        await advance(100);
      }
      assert.equal(await text("#volumeValue"), `${at.toFixed(1)} dB`, name + ": the user's value while adjusting");
      await advance(400);
      assert.equal(await text("#volumeValue"), shown, name);
      assert.equal(await page.inputValue("#volumeSlider"), String(parseFloat(shown)), name + ": the slider");
    });
  }
});

test("a volume pushed while the value is typed is shown when the typing is given up", async () => {
  await withPluginPage({}, async ({ page, send, text }) => {
    await send("onState", { ...fullState, volume: 0.5 });
    await page.click("#volumeValue");
    await send("onState", { volume: 0.25 });
    assert.equal(await page.inputValue("#volumeEditor"), "-6.0", "the field keeps what was there");
    await page.keyboard.press("Escape");
    assert.equal(await text("#volumeValue"), "-12.0 dB");
    assert.equal(await page.inputValue("#volumeSlider"), "-12");
  });
});

test("the volume value: a typed value commits on Enter, Escape restores, double-click resets", async () => {
  await withPluginPage({}, async ({ page, send, callsOf, text }) => {
    await send("onState", { ...fullState, volume: 0.5 });
    await page.click("#volumeValue");
    assert.equal(await page.inputValue("#volumeEditor"), "-6.0");
    await page.fill("#volumeEditor", "-12.3");
    await page.keyboard.press("Enter");
    assert.equal(await text("#volumeValue"), "-12.5 dB");
    await page.click("#volumeValue");
    await page.fill("#volumeEditor", "3");
    await page.keyboard.press("Escape");
    assert.equal(await text("#volumeValue"), "-12.5 dB");
    assert.deepEqual((await callsOf("setVolume")).map((p) => toDb(p[0])), [-12.5]);
    // The double-click's first press moves the slider; the double-click then resets it.
    await page.dblclick("#volumeSlider");
    await until(async () => toDb((await callsOf("setVolume")).at(-1)[0]) === 0, "the reset");
    assert.equal(await text("#volumeValue"), "0.0 dB");
  });
});

test("automation flashes bypass, mute and dim only when a push changes them", async () => {
  await withPluginPage({}, async ({ page, send }) => {
    const flashes = () => page.evaluate(() => ["bypassBtn", "muteBtn", "dimBtn"].filter((id) => byId(id).classList.contains("flash")));
    await send("onState", { ...fullState, bypass: true, mute: true, dim: true });
    assert.deepEqual(await flashes(), [], "the first push sets without flashing");
    await send("onState", { bypass: true, mute: true, dim: true });
    assert.deepEqual(await flashes(), [], "unchanged values do not flash");
    await send("onState", { dim: false });
    assert.deepEqual(await flashes(), ["dimBtn"]);
    await send("onState", { bypass: false, mute: false });
    assert.deepEqual(await flashes(), ["bypassBtn", "muteBtn", "dimBtn"]);
  });
});

test("mute, dim and bypass buttons toggle at once and send their new value", async () => {
  await withPluginPage({}, async ({ page, send, callsOf }) => {
    await send("onState", fullState);
    await page.click("#muteBtn");
    await page.click("#dimBtn");
    await page.click("#bypassBtn");
    await page.click("#bypassBtn");
    await until(async () => (await callsOf("setBypass")).length === 2, "the calls");
    assert.deepEqual([await callsOf("setMute"), await callsOf("setDim"), await callsOf("setBypass")], [[[true]], [[true]], [[true], [false]]]);
    assert.equal(await page.evaluate(() => byId("muteBtn").classList.contains("on")), true);
  });
});

test("meters fall 11.76 dB/s, hold their peak 2 s, and mark a clip for 2 s after the last clipping frame", async () => {
  await withPluginPage({ clock: true }, async ({ page, send, advance }) => {
    await send("onState", fullState);
    const first = () => page.evaluate(() => {
      const m = byId("inputMeters").children[0];
      const hold = m.querySelector(".meterHold");
      return { value: m.querySelector(".meterValue").textContent, hold: hold.hidden ? null : parseFloat(hold.style.bottom), clip: hold.classList.contains("clip") };
    });
    await send("onMeterData", { in: [1.0, 0.1], out: [0, 0, 0] });
    await advance(50);
    assert.deepEqual(await first(), { value: "0", hold: 100, clip: true });
    await send("onMeterData", { in: [0, 0], out: [0, 0, 0] });
    await advance(1000);
    let now = await first();
    assert.equal(now.value, "-12", "11.76 dB down after a second");
    assert.equal(now.hold, 100, "the peak holds");
    assert.equal(now.clip, true);
    await advance(1100);
    now = await first();
    assert.equal(now.clip, false, "the clip mark goes 2 s after the last clip");
    assert.ok(now.hold < 100, "after 2 s the hold falls too");
    await advance(10000);
    assert.deepEqual(await first(), { value: "", hold: null, clip: false });
    assert.equal(await page.evaluate(() => meterLoopRunning), false, "the loop stops at the floor");
  });
});

test("behind the sign-in screen the meters stand still, and show the last levels once it goes", async () => {
  await withPluginPage({ clock: true }, async ({ page, send, advance }) => {
    const first = () => page.evaluate(() => byId("inputMeters").children[0].querySelector(".meterValue").textContent);
    const animating = () => page.evaluate(() => meterLoopRunning);
    await send("onState", { ...fullState, authState: "signedOut" });
    await send("onMeterData", { in: [0.1, 0.1], out: [0.1, 0.1, 0.1] });
    await advance(100);
    assert.equal(await animating(), false, "no frames for meters nobody sees");
    assert.equal(await first(), "");
    await send("onState", fullState);
    await advance(50);
    assert.equal(await first(), "-20", "the levels pushed while signed out");
    assert.equal(await animating(), true);
    // Signed out while the meters move: the next frame ends the loop.
    await send("onState", { ...fullState, authState: "signedOut" });
    await advance(50);
    assert.equal(await animating(), false);
  });
});

test("a meter frame with one more input channel asks for the state once", async () => {
  await withPluginPage({}, async ({ send, callsOf }) => {
    await send("onState", fullState);
    const before = (await callsOf("getState")).length;
    await send("onMeterData", { in: [0.1, 0.1], out: [0.1, 0.1, 0.1] });
    await send("onMeterData", { in: [0.1, 0.1], out: [0.1, 0.1, 0.1] });
    await send("onMeterData", { in: [0.1, 0.1, 0.1], out: [0.1, 0.1, 0.1] });
    await send("onMeterData", { in: [0.1, 0.1, 0.1], out: [0.1, 0.1, 0.1] });
    await new Promise((r) => setTimeout(r, 100));
    assert.equal((await callsOf("getState")).length, before + 1);
  });
});

test("the meters show the calibration's channels, or every pushed one with extra channels on", async () => {
  await withPluginPage({}, async ({ page, send }) => {
    const counts = () => page.evaluate(() => [byId("inputMeters").children.length, byId("outputMeters").children.length]);
    const names = { meterInputNames: ["L", "R", "Input 3"], meterOutputNames: ["L", "R", "C", "Output 4"] };
    await send("onState", { ...fullState, ...names, meterCfgInputCount: 2, meterCfgOutputCount: 3 });
    assert.deepEqual(await counts(), [2, 3]);
    await send("onState", { showExtraChannels: true });
    assert.deepEqual(await counts(), [3, 4]);
    await send("onState", { showExtraChannels: false, meterCfgInputCount: 0, meterCfgOutputCount: 0 });
    assert.deepEqual(await counts(), [3, 4], "no calibration counts: every channel");
  });
});

test("mute and solo clicks on a bar, with their marks and tooltips", async () => {
  await withPluginPage({}, async ({ page, send, callsOf }) => {
    await send("onState", fullState);
    const bar = (side, i) => page.locator(`#${side}Meters .meter:nth-child(${i + 1}) .meterBar`);
    await bar("input", 1).click({ modifiers: ["Shift"] });
    await bar("output", 2).click({ modifiers: ["Control", "Alt"] });
    await until(async () => (await callsOf("toggleMeterMuteSolo")).length === 2, "two toggles");
    assert.deepEqual(await callsOf("toggleMeterMuteSolo"), [["input", 1, "mute", false], ["output", 2, "solo", true]]);
    assert.deepEqual(await callsOf("setMeterFullscreen"), [], "modifier clicks do not toggle fullscreen");
    await send("onState", { meterOutputSolo: [false, false, true], meterInputMute: [false, true] });
    const marks = await page.evaluate(() => Array.from(document.querySelectorAll(".meterMark"), (e) => e.textContent));
    assert.deepEqual(marks, ["", "M", "", "", "S"]);
    assert.equal(await page.evaluate(() => byId("outputMeters").children[0].classList.contains("silenced")), true);
    assert.equal(await bar("output", 2).getAttribute("title"), "Soloed — Shift-click: mute · Ctrl-click: solo · add Alt for exclusive");
  });
});

test("renaming a channel: Tab moves on, an emptied name is sent as empty, Escape keeps the name", async () => {
  await withPluginPage({}, async ({ page, send, callsOf }) => {
    await send("onState", fullState);
    await page.click("#outputMeters .meter:nth-child(1) .meterName");
    await page.keyboard.press("Tab");
    await page.fill("#outputMeters .meter:nth-child(2) .meterName input", "");
    await page.keyboard.press("Enter");
    await page.click("#outputMeters .meter:nth-child(3) .meterName");
    await page.keyboard.type("xx");
    await page.keyboard.press("Escape");
    await until(async () => (await callsOf("setMeterOutputDisplayName")).length === 1, "the rename");
    await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(await callsOf("setMeterOutputDisplayName"), [[1, ""]]);
    assert.equal(await page.textContent("#outputMeters .meter:nth-child(3) .meterName"), "Centre");
  });
});

test("fullscreen meters: a click toggles, a click that drags over 6 px does not, and none without a calibration", async () => {
  await withPluginPage({ clock: true }, async ({ page, send, callsOf, advance }) => {
    // With reduced motion the frame changes at once and the slide lasts 50 ms of the clock.
    await page.emulateMedia({ reducedMotion: "reduce" });
    await send("onState", { ...fullState, configLoaded: false });
    const strip = await page.locator("#meterStrip").boundingBox();
    const x = strip.x + strip.width / 2;
    const y = strip.y + strip.height - 20;
    await page.mouse.click(x, y);
    await advance(500);
    assert.deepEqual(await callsOf("setMeterFullscreen"), [], "needs a calibration");

    await send("onState", { configLoaded: true, configFileName: "a", configFilePath: "/c/a" });
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.move(x + 4, y + 5);
    await page.mouse.up();
    await advance(500);
    assert.deepEqual(await callsOf("setMeterFullscreen"), [], "dragged 6.4 px");

    await page.mouse.click(x, y);
    await until(async () => (await callsOf("setMeterFullscreen")).length === 1, "entering");
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("meters-fullscreen")), true);
    // Clicks go to where the strip is now.
    const clickStrip = async () => {
      const box = await page.locator("#meterStrip").boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height - 20);
    };
    await clickStrip();
    await advance(100);
    assert.deepEqual(await callsOf("setMeterFullscreen"), [[true]], "a click during the slide is ignored");
    await clickStrip();
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("meters-fullscreen")), false);
    await advance(40);
    assert.deepEqual(await callsOf("setMeterFullscreen"), [[true]], "leaving is sent when the slide ends");
    await advance(20);
    await until(async () => (await callsOf("setMeterFullscreen")).length === 2, "leaving");
    assert.deepEqual((await callsOf("setMeterFullscreen"))[1], [false]);
  });
});

test("auto bypass when rendering explains the host's setting, that an export is dry while it is on, and is unavailable in Ableton Live", async () => {
  const cases = [
    ["reaper", "Reaper Setup Required"],
    ["flstudio", "FL Studio Setup Required"],
    ["bitwig", null],
  ];
  for (const [hostId, title] of cases) {
    await withPluginPage({}, async ({ page, send, callsOf }) => {
      await send("onState", { ...fullState, hostId, autoBypassRendering: false });
      assert.equal(await page.getAttribute("#autoBypassRow", "title"),
        "On: an export or bounce passes the sound dry, without the correction. Switch it off to export or bounce with the correction.", hostId);
      await page.click("#settingsBtn");
      await page.click("#autoBypassToggle");
      await until(async () => (await callsOf("setAutoBypassRendering")).length === 1, "the setting");
      assert.equal(await page.evaluate(() => isOverlayOpen("infoOverlay")), title !== null, hostId);
      if (title) assert.equal(await page.textContent("#infoTitle"), title);
    });
  }
  await withPluginPage({}, async ({ page, send }) => {
    await send("onState", { ...fullState, hostId: "ableton", autoBypassRendering: true });
    assert.deepEqual(await page.evaluate(() => [byId("autoBypassToggle").disabled, byId("autoBypassToggle").checked, byId("autoBypassHint").textContent]),
      [true, false, "Not available in Ableton Live"]);
    assert.equal(await page.getAttribute("#autoBypassRow", "title"), "", "no export to explain where the setting is unavailable");
  });
});
