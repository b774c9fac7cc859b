// The wizard's page against a stub of its native functions: the calling convention, the
// zoom, the start-up routing from the landing page and the sign-in page.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withWizardPage, until, savePicture } from "./page_harness.mjs";

const reachable = { probeBackend: { verdict: "reachable" } };
const visiblePage = (page) => page.evaluate(() => [...document.querySelectorAll("section.page")].filter((s) => !s.hidden).map((s) => s.id));
const pagesReported = async (opened) => (await opened.callsOf("pageChanged")).map((p) => p[0]);

test("before the bridge exists a call resolves with nothing and reaches nobody", async () => {
  await withWizardPage({ attachBridge: false }, async ({ page, consoleLines }) => {
    assert.equal(await page.evaluate(() => callNative("x", 1).then((v) => v === undefined)), true);
    await until(async () => consoleLines.some((l) => l.type === "warning" && l.text === "callNative('x'): backend unavailable"), "the warning");
    assert.ok(consoleLines.some((l) => l.text === "JUCE bridge init failed: window.__JUCE__.backend is undefined"));
    await page.evaluate(() => wizardWebLog("a line"));
    await until(async () => consoleLines.some((l) => l.type === "debug" && l.text.includes("[wizard-web] a line")), "the console line");
    assert.deepEqual(await page.evaluate(() => window.__stubCalls), []);
  });
});

test("calls are numbered from 0 and overlapping calls resolve on their own", async () => {
  await withWizardPage({ answers: reachable, held: ["refreshSampleRateInfo"] }, async (opened) => {
    const { page } = opened;
    await until(async () => (await opened.callsOf("checkAuth")).length === 1, "checkAuth");
    const startUp = (await opened.calls()).slice(0, 4);
    assert.deepEqual(startUp.map((c) => [c.name, c.resultId]), [["getZoom", 0], ["getAppVersion", 1], ["probeBackend", 2], ["checkAuth", 3]]);

    await page.evaluate(() => {
      window.__results = [];
      callNative("refreshSampleRateInfo").then((v) => window.__results.push(["first", v]));
      callNative("refreshSampleRateInfo").then((v) => window.__results.push(["second", v]));
    });
    const ids = (await opened.calls()).filter((c) => c.name === "refreshSampleRateInfo").map((c) => c.resultId);
    assert.equal(new Set(ids).size, 2);
    // The stub releases the oldest first; answer the second by hand to show the order is free.
    await page.evaluate((id) => {
      const held = window.__stubHeld.findIndex((h) => h.resultId === id);
      window.__stubHeld.push(...window.__stubHeld.splice(0, held));
    }, ids[1]);
    await opened.release("refreshSampleRateInfo", 48000);
    await until(async () => (await page.evaluate(() => window.__results.length)) === 1, "the second answer");
    assert.deepEqual(await page.evaluate(() => window.__results), [["second", 48000]]);
    await opened.release("refreshSampleRateInfo", null);
    await until(async () => (await page.evaluate(() => window.__results.length)) === 2, "the first answer");
    assert.deepEqual(await page.evaluate(() => window.__results[1]), ["first", null]);
    // A completion with nothing resolves with undefined.
    assert.equal(await page.evaluate(() => callNative("stopPlayback").then((v) => v === undefined)), true);
  });
});

test("user input reports activity; wheel turns at most every 300 ms", async () => {
  await withWizardPage({ answers: reachable, clock: true }, async (opened) => {
    const { page } = opened;
    const activity = async () => (await opened.callsOf("userActivity")).length;
    await page.mouse.click(300, 300);
    await page.keyboard.press("a");
    await until(async () => (await activity()) === 2, "pointer and key");
    await page.mouse.wheel(0, 50);
    await page.mouse.wheel(0, 50);
    await until(async () => (await activity()) === 3, "the first wheel turn");
    await opened.advance(299);
    await page.mouse.wheel(0, 50);
    await opened.advance(1);
    await page.mouse.wheel(0, 50);
    await until(async () => (await activity()) === 4, "the wheel turn 300 ms later");
    assert.equal(await activity(), 4);
  });
});

test("the stored zoom, clamped to its steps, applies without being saved again", async () => {
  const cases = [
    [1.5, "1.5"], [3, "2"], [0.1, "0.5"], [1, ""], ["abc", ""], [null, ""],
  ];
  for (const [stored, expected] of cases) {
    await withWizardPage({ answers: { ...reachable, getZoom: stored } }, async (opened) => {
      await until(async () => (await opened.callsOf("checkAuth")).length === 1, "start-up");
      assert.equal(await opened.page.evaluate(() => document.documentElement.style.zoom), expected, `stored ${stored}`);
      assert.deepEqual(await opened.callsOf("setZoom"), []);
    });
  }
});

test("zoom keys step through the zoom steps and save each change", async () => {
  await withWizardPage({ answers: reachable }, async (opened) => {
    const { page } = opened;
    const zoom = () => page.evaluate(() => zoomFactor);
    const steps = [
      ["Control+Equal", 1.1], ["Control+Equal", 1.25], ["Control+NumpadAdd", 1.5], ["Control+Minus", 1.25],
      ["Control+NumpadSubtract", 1.1], ["Control+Digit0", 1], ["Alt+Control+Equal", 1], ["Equal", 1],
      ["Control+Numpad0", 1],
    ];
    for (const [keys, expected] of steps) {
      await page.keyboard.press(keys);
      assert.equal(await zoom(), expected, keys);
    }
    assert.deepEqual((await opened.callsOf("setZoom")).map((p) => p[0]), [1.1, 1.25, 1.5, 1.25, 1.1, 1]);
    for (let i = 0; i < 9; ++i) await page.keyboard.press("Control+Minus");
    assert.equal(await zoom(), 0.5, "no step below 0.5");
    // A held key repeats: only the first press counts.
    await page.evaluate(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "=", ctrlKey: true, repeat: true })));
    assert.equal(await zoom(), 0.5);
  });
});

test("the narrow layout starts at a width, divided by the zoom, of 760 px", async () => {
  const cases = [
    [{ width: 1100, height: 700 }, 1.5, true],
    [{ width: 1100, height: 700 }, 1.25, false],
    [{ width: 760, height: 700 }, 1, true],
    [{ width: 761, height: 700 }, 1, false],
  ];
  for (const [viewport, factor, narrow] of cases) {
    await withWizardPage({ viewport, answers: { ...reachable, getZoom: factor } }, async (opened) => {
      await until(async () => (await opened.page.evaluate(() => zoomFactor)) === factor, "the stored zoom");
      assert.equal(await opened.page.evaluate(() => document.body.classList.contains("narrow")), narrow, `${viewport.width} at ${factor}`);
    });
  }
});

test("start-up routes from the landing page by the probe and sign-in verdicts", async () => {
  const cases = [
    { name: "signed in", answers: reachable, events: [{ round: "1", status: "success", username: "Ada" }], page: 2 },
    { name: "not signed in", answers: reachable, events: [{ round: "1", status: "none" }], page: 1 },
    { name: "another round's answer is ignored", answers: reachable,
      events: [{ round: "7", status: "success", username: "Old" }, { round: "1", status: "none" }], page: 1 },
    { name: "no sign-in answer in 20 s", answers: reachable, events: [], wait: 20000, page: 1 },
    { name: "no probe verdict in 8 s", held: ["probeBackend"], events: [{ round: "1", status: "success" }], wait: 8000, page: 29 },
    { name: "service unreachable", answers: { probeBackend: { verdict: "no_network" } }, events: [], page: 29 },
    { name: "a probe without a verdict", answers: { probeBackend: {} }, events: [], page: 29 },
  ];
  for (const c of cases) {
    await withWizardPage({ clock: true, answers: c.answers || {}, held: c.held || [] }, async (opened) => {
      const { page } = opened;
      await until(async () => (await opened.callsOf("checkAuth")).length === 1, "checkAuth");
      assert.deepEqual(await opened.callsOf("checkAuth"), [["1"]], c.name);
      for (const payload of c.events) await opened.send("onAutoLoginResult", payload);
      if (c.wait) {
        assert.deepEqual(await pagesReported(opened), [], `${c.name}: nothing before the wait ends`);
        await opened.advance(c.wait);
      }
      await until(async () => (await pagesReported(opened)).length > 0, `${c.name}: a page`);
      assert.deepEqual(await pagesReported(opened), [c.page], c.name);
      assert.deepEqual(await visiblePage(page), [`page-${c.page}`], c.name);
      if (c.page === 2) assert.equal(await opened.text("#welcome-user"), "Ada");
      if (c.page === 29) {
        assert.match(await opened.text("#offline-text"), /network|reached/);
        // The screen looks only once: it says how to look again, and that a cut-short upload waits for it.
        assert.equal(await opened.visible("#offline-try-again"), true, c.name);
        assert.match(await opened.text("#offline-try-again"), /quit Ondrel and open it again.*upload was cut short/);
      }
      // Routing happens once.
      await opened.send("onAutoLoginResult", { round: "1", status: "success", username: "Late" });
      await opened.advance(21000);
      assert.deepEqual(await pagesReported(opened), [c.page], `${c.name}: routed once`);
    });
  }
});

test("the sign-in page shows the code, the polls and errors, as text", async () => {
  await withWizardPage({ answers: reachable }, async (opened) => {
    const { page, send } = opened;
    await until(async () => (await opened.callsOf("checkAuth")).length === 1, "checkAuth");
    await send("onAutoLoginResult", { round: "1", status: "none" });
    await until(async () => (await visiblePage(page))[0] === "page-1", "the sign-in page");
    await until(async () => (await opened.callsOf("login")).length === 1, "login on entering the sign-in page");
    await page.click("#signin-start");
    await until(async () => (await opened.callsOf("login")).length === 2, "login again from the button");

    await send("onAuthStateChanged", { status: "codeReceived", userCode: "<b>WXYZ</b>", verificationUri: "https://rezoverizo.com/device",
      verificationUriComplete: "https://rezoverizo.com/device?code=WXYZ", expiresIn: 600 });
    assert.equal(await opened.text("#signin-user-code"), "<b>WXYZ</b>");
    assert.equal(await page.locator("#signin-user-code b").count(), 0);
    assert.equal(await opened.text("#signin-address"), "https://rezoverizo.com/device?code=WXYZ");
    assert.equal(await opened.visible("#signin-start"), false);
    await page.click("#signin-reopen");

    await send("onAuthStateChanged", { status: "polling", attempt: 2, maxAttempts: 285, userCode: "<b>WXYZ</b>" });
    assert.match(await opened.text("#signin-polling"), /2 of 285/);

    await send("onAuthStateChanged", { status: "error", error: "Authentication was denied", transport: false });
    assert.equal(await opened.text("#signin-error"), "Authentication was denied");
    assert.equal(await opened.visible("#signin-code-box"), false);
    await page.click("#signin-retry");

    await send("onAuthStateChanged", { status: "codeReceived", userCode: "QQQQ", verificationUri: "https://rezoverizo.com/device", verificationUriComplete: "", expiresIn: 600 });
    assert.equal(await opened.text("#signin-address"), "https://rezoverizo.com/device");
    await page.click("#signin-cancel");
    assert.equal(await opened.visible("#signin-start"), true);

    await send("onAuthStateChanged", { status: "success", username: "Ada" });
    await until(async () => (await visiblePage(page))[0] === "page-2", "the welcome page");
    assert.equal(await opened.text("#welcome-user"), "Ada");
    await until(async () => (await opened.callsOf("cancelAuth")).length === 1, "cancelAuth");
    assert.equal((await opened.callsOf("retryAuth")).length, 1);
    assert.equal((await opened.callsOf("reopenAuthBrowser")).length, 1);

    await page.click("#welcome-logout");
    await until(async () => (await opened.callsOf("login")).length === 3, "login after logout");
    assert.deepEqual(await visiblePage(page), ["page-1"]);
    assert.deepEqual(await pagesReported(opened), [1, 2, 1]);
  });
});

test("every event has a handler that takes its payload", async () => {
  await withWizardPage({ answers: reachable }, async ({ page }) => {
    const names = await page.evaluate(() => Object.keys(window.nativeBridge));
    // The hundred of the page's event list, and the job cancel's two answers.
    assert.equal(names.length, 102);
    for (const name of ["onJobCancelled", "onJobCancelFailed"]) assert.ok(names.includes(name), name);
    await page.evaluate(() => {
      for (const [name, handler] of Object.entries(window.nativeBridge)) if (name !== "onAuthStateChanged" && name !== "onAutoLoginResult") handler({});
    });
  });
});

// The crash-report box shows the stored answer and nothing else: unseen until the program's
// answer arrives (however late it comes), and a read that a later change overtook is dropped.
test("the crash-report box follows its stored answer, however late the answer comes", async () => {
  await withWizardPage({ answers: { ...reachable, setCrashConsent: null }, held: ["getCrashConsent"] }, async (opened) => {
    const { page, send } = opened;
    const box = () => page.evaluate(() => ({ seen: getComputedStyle(document.getElementById("crash-consent-row")).visibility === "visible",
      ticked: document.getElementById("crash-consent").checked }));
    await until(async () => (await opened.callsOf("checkAuth")).length === 1, "checkAuth");
    await send("onAutoLoginResult", { round: "1", status: "success", username: "Ada" });
    await until(async () => (await visiblePage(page))[0] === "page-2", "the welcome page");
    await until(async () => (await opened.callsOf("getCrashConsent")).length === 1, "the stored answer asked for");
    assert.deepEqual(await box(), { seen: false, ticked: false }, "no answer yet: no box to read as unticked");
    assert.equal(await page.isVisible("#crash-consent"), false);
    await opened.release("getCrashConsent", { consent: true, hasBeenAsked: true, pendingReports: 0 });
    await until(async () => (await box()).seen, "the box once answered");
    assert.deepEqual(await box(), { seen: true, ticked: true });

    // Two changes in a row: the read after the first comes back after the second was made.
    await page.click("#crash-consent");
    await page.click("#crash-consent");
    await until(async () => (await opened.callsOf("getCrashConsent")).length === 3, "a read after each change");
    assert.deepEqual(await opened.callsOf("setCrashConsent"), [[false], [true]]);
    await opened.release("getCrashConsent", { consent: false, hasBeenAsked: true, pendingReports: 0 });
    await opened.settle();
    assert.deepEqual(await box(), { seen: true, ticked: true }, "the overtaken read changes nothing");
    await opened.release("getCrashConsent", { consent: true, hasBeenAsked: true, pendingReports: 2 });
    await until(async () => (await opened.text("#crash-pending")) !== "", "the latest read");
    assert.deepEqual(await box(), { seen: true, ticked: true });
    assert.equal(await opened.text("#crash-pending"), "(2 reports wait to be sent)");

    // A click beside the words leaves the answer as it is.
    const row = await page.locator("#crash-consent-row").boundingBox();
    await page.mouse.click(row.x + row.width + 40, row.y + row.height / 2);
    assert.deepEqual(await opened.callsOf("setCrashConsent"), [[false], [true]]);
    await savePicture(page, "welcome-crash-consent");
  });
});
