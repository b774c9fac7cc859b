// The plug-in's page shell against a stub of the plug-in: start-up with a late or missing
// bridge, the two screens and the sign-in flow, queued warnings and the Escape chain,
// zoom and the resize grip, the update pill, the content policy, and that texts from the
// plug-in stay text.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withPluginPage, fullState, until } from "./page_harness.mjs";

const STARTUP = ["getState", "getCalibrations", "getLocalCalibrations", "getActiveTransfers", "getCalibrationUpdateState"];
const screens = (page) => page.evaluate(() => ({ app: !byId("appScreen").hidden, login: !byId("loginScreen").hidden }));

test("a bridge that appears after 3 s starts the page once, in order, then the viewport is reported", async () => {
  await withPluginPage({ clock: true, attachBridge: false, viewport: { width: 1100, height: 760 } }, async ({ page, calls, advance }) => {
    await advance(2000);
    await page.evaluate(() => window.__attachBridge());
    await advance(1000);
    await advance(5000);
    const names = (await calls()).map((c) => c.name);
    assert.deepEqual(names.filter((n) => STARTUP.includes(n)), STARTUP);
    const viewport = (await calls()).filter((c) => c.name === "reportViewport");
    assert.equal(viewport.length, 1);
    assert.deepEqual(viewport[0].params, [1100, 760, 1]);
    assert.ok(names.indexOf("reportViewport") > names.indexOf("getCalibrationUpdateState"));
  });
});

test("a bridge that never appears leaves the page blank with one console line after about 21 s", async () => {
  await withPluginPage({ clock: true, attachBridge: false }, async ({ page, advance, consoleLines }) => {
    const line = "RezovErizo: JUCE bridge never attached — UI left uninitialized";
    await advance(19000);
    assert.ok(!consoleLines.some((l) => l.text === line), "still waiting at 20 s");
    await advance(3000);
    await until(async () => consoleLines.some((l) => l.text === line), "the console line");
    await advance(30000);
    assert.equal(consoleLines.filter((l) => l.text === line).length, 1);
    assert.deepEqual(await screens(page), { app: false, login: false });
    assert.equal(await page.evaluate(() => window.__JUCE__ === undefined), true);
  });
});

test("nothing shows before a record with authState; the record's fields still reach the hidden views", async () => {
  await withPluginPage({}, async ({ page, send, text }) => {
    const { authState, authEmail, ...withoutAuth } = fullState;
    await send("onState", withoutAuth);
    assert.deepEqual(await screens(page), { app: false, login: false });
    assert.equal(await text("#volumeValue"), "-6.0 dB");
    await send("onState", { authState: "none" });
    assert.deepEqual(await screens(page), { app: false, login: true });
    await send("onState", { authState: "authenticated", authEmail: "a@example.com" });
    assert.deepEqual(await screens(page), { app: true, login: false });
    assert.equal(await text("#accountEmail"), "a@example.com");
    // A later partial record changes only its fields.
    await send("onState", { volume: 1.0 });
    assert.equal(await text("#volumeValue"), "0.0 dB");
    assert.equal(await text("#buildInfo"), "Version 1.0.0345\nBuilt 2026-01-02 03:04:05");
  });
});

test("sign-in: connecting, the code with its countdown, success after 1200 ms; the main screen ignores sign-in events", async () => {
  await withPluginPage({ clock: true }, async ({ page, send, text, advance, callsOf }) => {
    await send("onState", { authState: "none" });
    await page.click("#signInBtn");
    assert.equal(await text("#signInStatus"), "Connecting to authentication server…");
    await until(async () => (await callsOf("login")).length === 1, "login");

    await send("onAuthStateChanged", { state: "codeReceived", userCode: "WXYZ-1234", verificationUri: "https://id.velko.test/device?code=WXYZ-1234", expiresIn: 75 });
    assert.equal(await text("#signInCode"), "WXYZ-1234");
    assert.equal(await text("#signInStatus"), "Enter this code in your browser");
    assert.equal(await text("#signInCountdown"), "Code expires in 1:15");
    await advance(30000);
    // A second code while the countdown runs does not restart it.
    await send("onAuthStateChanged", { state: "codeReceived", userCode: "WXYZ-1234", verificationUri: "https://id.velko.test/device", expiresIn: 75 });
    await send("onAuthStateChanged", { state: "polling" });
    assert.equal(await text("#signInStatus"), "Waiting for sign-in…");
    assert.equal(await text("#signInCountdown"), "Code expires in 0:45");
    await advance(44000);
    assert.equal(await text("#signInCountdown"), "Code expires in 0:01");
    await advance(1000);
    assert.equal(await text("#signInCountdown"), "Code expired");

    await page.click("#openBrowserAgainBtn");
    await until(async () => (await callsOf("openUrl")).length === 1, "openUrl");
    assert.deepEqual((await callsOf("openUrl"))[0], ["https://id.velko.test/device"]);

    await send("onAuthStateChanged", { state: "success", userName: "Ada", userEmail: "ada@example.com" });
    assert.equal(await text("#signInStatus"), "Welcome, Ada!");
    await advance(1150);
    assert.deepEqual(await screens(page), { app: false, login: true });
    await advance(100);
    assert.deepEqual(await screens(page), { app: true, login: false });
    assert.equal(await text("#accountEmail"), "ada@example.com");
    // The list of a new sign-in comes from the native side alone: the page asks for no
    // second one.
    await advance(2000);
    assert.equal((await callsOf("getCalibrations")).length, 1, "the start-up's list only");

    await send("onAuthStateChanged", { state: "error", error: "denied" });
    assert.deepEqual(await screens(page), { app: true, login: false });
  });
});

test("sign-in errors offer Retry, Cancel stops the flow, and Logout shows the sign-in screen at once", async () => {
  await withPluginPage({}, async ({ page, send, text, visible, callsOf }) => {
    await send("onState", { authState: "none" });
    await page.click("#signInBtn");
    await send("onAuthStateChanged", { state: "error" });
    assert.equal(await text("#signInStatus"), "Authentication failed. Please try again.");
    assert.equal(await visible("#signInRetryBtn"), true);
    await page.click("#signInRetryBtn");
    await page.click("#signInCancelBtn");
    assert.equal(await visible("#signInBtn"), true);
    await until(async () => (await callsOf("login")).length === 2 && (await callsOf("cancelAuth")).length === 1, "login twice, cancel once");

    await send("onState", { authState: "authenticated", authEmail: "a@example.com" });
    await page.click("#settingsBtn");
    await page.click("#logoutBtn");
    assert.deepEqual(await screens(page), { app: false, login: true });
    assert.equal(await visible("#signInBtn"), true, "the flow starts from its first state");
    await until(async () => (await callsOf("logout")).length === 1, "logout");
  });
});

test("two warnings pushed together show one after the other, the second 130 ms after the first closes", async () => {
  await withPluginPage({ clock: true }, async ({ page, send, text, advance }) => {
    await send("onState", fullState);
    await send("onWarningDialog", { title: "First", message: "one" });
    await send("onWarningDialog", { message: "two" });
    const open = () => page.evaluate(() => isOverlayOpen("warningOverlay"));
    assert.equal(await text("#warningTitle"), "First");
    await page.click("#warningOkBtn");
    assert.equal(await open(), false);
    await advance(120);
    assert.equal(await open(), false);
    await advance(20);
    assert.equal(await open(), true);
    assert.equal(await text("#warningTitle"), "Heads up");
    assert.equal(await text("#warningMessage"), "two");
    assert.equal(await page.locator("#warningDownloadBtn").isVisible(), false);
  });
});

test("Escape closes exactly one thing, the first open one in order", async () => {
  await withPluginPage({}, async ({ page, send }) => {
    await send("onState", fullState);
    const openNow = () => page.evaluate(() => ({
      settings: isOverlayOpen("settingsOverlay"), menu: isShown("snapCtxMenu"), info: isOverlayOpen("infoOverlay"),
      warning: warningShowing, eqMenu: isShown("eqBandMenu"),
    }));
    // The plot's menu, then a snapshot's menu.
    await page.locator("#eqCanvas").scrollIntoViewIfNeeded();
    await page.click("#eqCanvas", { button: "right" });
    await until(async () => (await openNow()).eqMenu, "the plot's menu");
    await page.locator("#snapGrid .snap-chip").first().click({ button: "right" });
    await until(async () => (await openNow()).menu, "the snapshot's menu");
    await page.keyboard.press("Escape");
    assert.deepEqual(await openNow(), { settings: false, menu: false, info: false, warning: false, eqMenu: true });
    await page.keyboard.press("Escape");
    assert.equal((await openNow()).eqMenu, false);
    // Settings, the information a switch in it opens, and a warning the plug-in sends meanwhile.
    await send("onState", { hostId: "reaper", autoBypassRendering: false });
    await page.click("#settingsBtn");
    await page.click("#autoBypassToggle");
    await until(async () => (await openNow()).info, "the information");
    await send("onWarningDialog", { title: "W", message: "w" });
    await page.keyboard.press("Escape");
    assert.deepEqual(await openNow(), { settings: true, menu: false, info: false, warning: true, eqMenu: false });
    await page.keyboard.press("Escape");
    assert.deepEqual(await openNow(), { settings: true, menu: false, info: false, warning: false, eqMenu: false });
    await page.keyboard.press("Escape");
    assert.deepEqual(await openNow(), { settings: false, menu: false, info: false, warning: false, eqMenu: false });
    assert.equal(await page.evaluate(() => document.activeElement.id), "settingsBtn", "focus went back to the opener");
  });
});

test("Tab stays inside Settings while it is open", async () => {
  await withPluginPage({}, async ({ page, send }) => {
    await send("onState", fullState);
    await page.click("#settingsBtn");
    assert.equal(await page.evaluate(() => document.activeElement.id), "settingsCloseBtn");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "loadConfigBtn");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "settingsCloseBtn");
  });
});

test("zoom: the plug-in's 2.5 applies as 2 without a call back; a page choice outside 0.5 to 3 is ignored", async () => {
  await withPluginPage({}, async ({ page, send, callsOf }) => {
    await send("onState", { ...fullState, zoom: 2.5 });
    assert.equal(await page.evaluate(() => [zoomFactor, document.documentElement.style.zoom, byId("zoomSelect").value].join()), "2,2,2");
    await page.evaluate(() => { chooseZoom(0.4); chooseZoom("1"); chooseZoom(0.75); });
    assert.equal(await page.evaluate(() => zoomFactor), 0.75);
    await until(async () => (await callsOf("setZoom")).length > 0, "setZoom");
    assert.deepEqual(await callsOf("setZoom"), [[0.75]]);
    await send("onState", { zoom: 1 });
    assert.equal(await page.evaluate(() => document.documentElement.style.zoom), "");
  });
});

test("the resize grip never sends less than the minimum for the zoom, one size at a time", async () => {
  for (const [zoom, min] of [[1, [1024, 720]], [0.75, [768, 540]]]) {
    await withPluginPage({ held: ["setEditorLogicalSize"], clock: true }, async ({ page, send, callsOf, advance, release }) => {
      await send("onState", { ...fullState, zoom, isAAX: true });
      const box = await page.locator("#resizeGrip").boundingBox();
      assert.ok(box, "the grip shows for AAX");
      await page.mouse.move(box.x + 8, box.y + 8);
      await page.mouse.down();
      for (const d of [40, -100, -300, -600]) await page.mouse.move(box.x + 8 + d, box.y + 8 + d);
      assert.equal((await callsOf("setEditorLogicalSize")).length, 1, "one size in flight");
      await release("setEditorLogicalSize");
      await until(async () => (await callsOf("setEditorLogicalSize")).length === 2, "the queued size");
      await advance(300);
      await page.mouse.up();
      await advance(300);
      const sizes = await callsOf("setEditorLogicalSize");
      for (const [w, h] of sizes) assert.ok(w >= min[0] && h >= min[1], `zoom ${zoom}: ${w}x${h}`);
      assert.deepEqual(sizes[sizes.length - 1], min, `zoom ${zoom} ends at the minimum`);
    });
  }
});

test("update check: the record throttles, a newer published build shows the pill and is reported", async () => {
  const doc = { major: 1, minor: 0, builds: { plugin_linux: 346, plugin_mac: 999, plugin_win: 999 }, speaker_calibration_version: 3 };
  const cases = [
    { name: "due, newer build", gate: { allowed: true, latest: "" }, doc, pill: true, report: [["1.0.0346"]] },
    { name: "due, same build", gate: { allowed: true, latest: "" }, doc: { ...doc, builds: { plugin_linux: 345, plugin_mac: 999 } }, pill: false, report: [["1.0.0345"]] },
    { name: "throttled with a newer record", gate: { allowed: false, latest: "1.0.0346" }, doc, pill: true, report: [] },
    { name: "throttled with the same version", gate: { allowed: false, latest: "1.0.0345" }, doc, pill: false, report: [] },
    { name: "due, only mac and win builds", gate: { allowed: true, latest: "" }, doc: { ...doc, builds: { plugin_mac: 999, plugin_win: 999 } }, pill: false, report: [] },
  ];
  for (const c of cases) {
    await withPluginPage({ clock: true, answers: { updateCheckGate: c.gate }, routes: { [fullState.installerVersionUrl]: { json: c.doc } } },
      async ({ page, send, advance, callsOf, fetched }) => {
        await send("onState", fullState);
        await advance(350);
        assert.equal((await callsOf("updateCheckGate")).length, 0, c.name + ": waits 400 ms");
        await advance(100);
        await until(async () => fetched.length === 1, c.name + ": the document is fetched");
        await new Promise((r) => setTimeout(r, 200));
        assert.equal(await page.locator("#updatePill").isVisible(), c.pill, c.name);
        assert.deepEqual(await callsOf("updateCheckReport"), c.report, c.name);
        await send("onState", { appVersion: "1.0.0345" });
        await advance(1000);
        assert.equal((await callsOf("updateCheckGate")).length, 1, c.name + ": once per page life");
        if (c.pill) {
          await page.click("#updatePill");
          await until(async () => (await callsOf("openUrl")).length === 1, "the download page");
          assert.deepEqual((await callsOf("openUrl"))[0], [fullState.downloadPageUrl]);
        }
      });
  }
});

test("a calibration that needs a newer plug-in queues its warning with the download button", async () => {
  await withPluginPage({}, async ({ page, send, text }) => {
    await send("onState", fullState);
    await send("onCalibrationGateBlocked", { reason: "update" });
    assert.equal(await text("#warningTitle"), "Can't load this calibration");
    assert.equal(await page.locator("#warningDownloadBtn").isVisible(), true);
  });
});

test("texts from the plug-in, the service and files are shown as text, never run as markup", async () => {
  await withPluginPage({}, async ({ page, send, text }) => {
    const hostile = '<img src=x onerror="window.__ran = true">';
    await send("onState", { authState: "none" });
    await page.click("#signInBtn");
    await send("onAuthStateChanged", { state: "codeReceived", userCode: hostile, verificationUri: hostile });
    assert.equal(await text("#signInCode"), hostile);
    await send("onAuthStateChanged", { state: "success", userName: hostile });
    assert.equal(await text("#signInStatus"), "Welcome, " + hostile + "!");
    await send("onState", { ...fullState, configFileName: hostile, configFilePath: "", routingText: hostile, authEmail: hostile, calibrationResolveFailureName: "" });
    await send("onCalibrationList", { calibrations: [{ calibration_id: "abcdef1234", name: hostile, status: "completed", created_at: "2026-01-01T10:00:00Z" }], updateRequiredIds: [] });
    await send("onLocalCalibrationList", { calibrations: [{ filePath: "/c/x.tessaly-recipe", fileName: "x.tessaly-recipe", calibrationName: hostile + "2" }] });
    await send("onWarningDialog", { title: hostile, message: hostile });
    await send("onCalibrationStatusWarning", { message: hostile });
    await send("onCalibrationLoadFailed", { name: hostile });
    assert.equal(await text("#calPickerBtn"), hostile + " failed to load");
    assert.equal(await text("#warningMessage"), hostile);
    assert.equal(await page.evaluate(() => window.__ran === undefined && document.querySelectorAll("img").length === 0), true);
  });
});

test("the content policy allows the page's own script and https, wss and loopback connections only", async () => {
  await withPluginPage({ routes: { "https://updates.velko.test/probe": { json: {} } } }, async ({ page }) => {
    const outcome = await page.evaluate(async () => {
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective.split(" ")[0]));
      const tryFetch = (url) => fetch(url).then(() => "ok", () => "refused");
      const results = {
        https: await tryFetch("https://updates.velko.test/probe"),
        plainHttp: await tryFetch("http://updates.velko.test/probe"),
      };
      const frame = document.createElement("iframe");
      frame.src = "https://updates.velko.test/probe";
      document.body.appendChild(frame);
      const object = document.createElement("object");
      object.data = "https://updates.velko.test/probe";
      document.body.appendChild(object);
      const script = document.createElement("script");
      script.src = "https://updates.velko.test/probe";
      document.body.appendChild(script);
      await new Promise((r) => setTimeout(r, 300));
      return { results, violations: Array.from(new Set(violations)).sort() };
    });
    assert.deepEqual(outcome.results, { https: "ok", plainHttp: "refused" });
    assert.deepEqual(outcome.violations, ["connect-src", "frame-src", "object-src", "script-src-elem"]);
  });
});

test("a call resolves with the plug-in's answer; an event the page does not know does nothing", async () => {
  await withPluginPage({ answers: { openUrl: "((url) => url.startsWith('https://www.rezoverizo.com/'))" } }, async ({ page, send }) => {
    const results = await page.evaluate(async () => [
      await window.velkoPage.callNative("openUrl", "https://www.rezoverizo.com/help"),
      await window.velkoPage.callNative("openUrl", "https://example.com/"),
      (await window.velkoPage.callNative("getState")) === undefined,
    ]);
    assert.deepEqual(results, [true, false, true]);
    await send("onSomethingNew", { x: 1 });
  });
});

test("the user's activity on the page is reported to the plug-in", async () => {
  await withPluginPage({}, async ({ page, send, callsOf }) => {
    await send("onState", fullState);
    const before = (await callsOf("userActivity")).length;
    await page.keyboard.press("a");
    await page.mouse.click(10, 300);
    await page.mouse.wheel(0, 10);
    await until(async () => (await callsOf("userActivity")).length >= before + 3, "three activity reports");
  });
});
