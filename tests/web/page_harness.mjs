// The page-test harness: one of the programs' pages (web/<program>/<file>) served from a
// loopback server, opened in Debian's chromium (driven by playwright-core, no browser of
// its own), with a stub of JUCE's native bridge in place of the program: the page's
// calls are recorded and answered by handlers the test gives, and the test sends events
// only by the route the page's program uses (EVENT_ROUTES): the plug-in and Ondrel run a
// script that calls window.nativeBridge.<name>(<json>), Tessaly Desktop emits JUCE web-view
// events, which reach the listeners the page registered on window.__JUCE__.backend. A page
// that listens on another route than its program's misses the event here as in the
// program. Pages that use timers can run on Playwright's fake clock; the stub answers on
// the real one, as the program would.

import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { readFileSync, mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import os from "node:os";
import { fileURLToPath } from "node:url";
import path from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const repositoryRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const chromiumPath = process.env.REZOVERIZO_CHROMIUM || "/usr/bin/chromium";

/** Serves one file of web/ (or a file at an absolute path) at "/" (every path gets it, as
    the programs' providers do). */
async function servePage(relativePath) {
  const document = await readFile(path.resolve(repositoryRoot, "web", relativePath));
  const server = createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(document);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}/` };
}

/** How each program's native code reaches its page with an event: the script it evaluates
    in the web view for (name, payload as JSON text).
    - "nativeBridge": the plug-in (src/plugin/ui/page_state_push.cpp, meter_feed.cpp,
      processor/page_notices.cpp) and Ondrel (src/wizard/shell/page_events.cpp) evaluate
      "if(window.nativeBridge&&window.nativeBridge.<name>)window.nativeBridge.<name>(<json>)"
      (Ondrel's events without a payload call it with no argument).
    - "backend": Tessaly Desktop (src/desktop/window/main_window.cpp) calls the web view's
      emitEventIfBrowserIsVisible, which JUCE turns into
      "window.__JUCE__.backend.emitByBackend("<name>", '<json>')": the listeners the page
      added with window.__JUCE__.backend.addEventListener(<name>, ...) get the parsed payload. */
export const EVENT_ROUTES = Object.freeze({
  nativeBridge: (name, json) => `if(window.nativeBridge&&window.nativeBridge.${name})window.nativeBridge.${name}(${json})`,
  backend: (name, json) => {
    // As JUCE's emitEvent quotes the text: backslashes doubled, single quotes escaped.
    const escaped = json.replace(/\\/g, "\\\\").replace(/'/g, "\\'");
    return `window.__JUCE__.backend.emitByBackend(${JSON.stringify(name)}, '${escaped}')`;
  },
});

/** The event names a page has handlers for on a route, read in the page: the members of
    window.nativeBridge that are functions, or the names it listens to on the backend. */
function handlersOnRoute(route) {
  if (route === "nativeBridge")
    return Object.keys(window.nativeBridge || {}).filter((name) => typeof window.nativeBridge[name] === "function");
  return Object.keys(window.__stubListening || {}).filter((name) => !name.startsWith("__juce__"));
}

/** JUCE's page-side bridge as the program installs it, answering from window.__stubAnswers.
    Held names are answered only when the test releases them. Installed at once, or by
    window.__attachBridge() when the test makes the bridge appear later. Events the page
    emits (other than calls) are kept in window.__stubEmitted. */
function installBridgeStub(functionNames, attachNow, held) {
  const realSetTimeout = window.setTimeout.bind(window);
  const listeners = new Map();
  window.__stubListening = {};
  window.__stubEmitted = [];
  window.__stubCalls = [];
  window.__stubAnswers = window.__stubAnswers || {};
  window.__stubHeld = [];
  const complete = (promiseId, result) => {
    for (const listener of listeners.get("__juce__complete") || []) listener({ promiseId, result });
  };
  window.__stubRelease = (name, result) => {
    const i = window.__stubHeld.findIndex((h) => h.name === name);
    if (i < 0) return false;
    const [call] = window.__stubHeld.splice(i, 1);
    realSetTimeout(() => complete(call.resultId, result), 0);
    return true;
  };
  // Resolves once every call the page made so far is answered and what the answers pushed has
  // run, also the calls those made in turn: the program's answers come in tasks of their own.
  window.__stubSettle = () => new Promise((resolve) => {
    let seen = -1;
    const round = () => {
      if (window.__stubCalls.length === seen) return resolve();
      seen = window.__stubCalls.length;
      realSetTimeout(round, 0);
    };
    realSetTimeout(round, 0);
  });
  window.__attachBridge = () => {
    window.__JUCE__ = {
      initialisationData: { __juce__functions: functionNames },
      backend: {
        addEventListener(name, listener) {
          if (!listeners.has(name)) listeners.set(name, []);
          listeners.get(name).push(listener);
          window.__stubListening[name] = true;
          return [name, listeners.get(name).length - 1];
        },
        removeEventListener() {},
        // What JUCE's native emitEvent evaluates: the payload comes as JSON text.
        emitByBackend(name, text) {
          const payload = JSON.parse(text);
          for (const listener of listeners.get(name) || []) listener(payload);
        },
        emitEvent(name, record) {
          if (name !== "__juce__invoke") {
            window.__stubEmitted.push({ name, payload: record });
            return;
          }
          window.__stubCalls.push({ name: record.name, params: record.params, resultId: record.resultId });
          if (held.includes(record.name)) {
            window.__stubHeld.push({ name: record.name, resultId: record.resultId });
            return;
          }
          const answer = window.__stubAnswers[record.name];
          // The program completes every call once, after the page's current task.
          realSetTimeout(() => complete(record.resultId, typeof answer === "function" ? answer(...record.params) : answer), 0);
        },
      },
    };
  };
  if (attachNow) window.__attachBridge();
}

/** Opens the page with the stub. answers maps function names to a value, or to the text
    of a function (run in the page) that returns the value; held names are answered by
    release(name, result); storage is put into localStorage before the page runs; with
    clock the page's timers run on Playwright's fake clock, paused once the page loaded;
    routes maps addresses to {status, json} answers; events names the program's event route
    (a key of EVENT_ROUTES), the only one send() takes; scale is the display's device pixels
    per CSS pixel. */
export async function openPage(relativePath, {
  functionNames = [], answers = {}, viewport = { width: 1024, height: 720 }, attachBridge = true,
  held = [], storage = {}, clock = false, routes = {}, events, scale = 1,
} = {}) {
  if (!EVENT_ROUTES[events]) throw new Error(`openPage: events must name the program's event route (${Object.keys(EVENT_ROUTES).join(" or ")})`);
  const { server, url } = await servePage(relativePath);
  const args = typeof process.getuid === "function" && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
  const page = await browser.newPage({ viewport, deviceScaleFactor: scale });
  const pageErrors = [];
  const consoleLines = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  page.on("console", (message) => consoleLines.push({ type: message.type(), text: message.text() }));
  const answerScript = Object.entries(answers)
    .map(([name, value]) => `window.__stubAnswers[${JSON.stringify(name)}] = ${typeof value === "string" && value.startsWith("(") ? value : JSON.stringify(value)};`)
    .join("\n");
  const storageScript = `try { ${Object.entries(storage).map(([k, v]) => `localStorage.setItem(${JSON.stringify(k)}, ${JSON.stringify(v)});`).join(" ")} } catch (e) {}`;
  // Before the clock: the stub keeps the real timers for its answers.
  await page.addInitScript(`${storageScript}\n(${installBridgeStub.toString()})(${JSON.stringify(functionNames)}, ${attachBridge}, ${JSON.stringify(held)});\n${answerScript}`);
  const fetched = [];
  for (const [address, reply] of Object.entries(routes)) {
    await page.route(address, (route) => {
      fetched.push(address);
      return route.fulfill({
        status: reply.status || 200,
        contentType: "application/json",
        headers: { "Access-Control-Allow-Origin": "*" },
        body: typeof reply.json === "string" ? reply.json : JSON.stringify(reply.json),
      });
    });
  }
  const startTime = Date.UTC(2026, 0, 5, 9, 0, 0);
  // A page that cannot be set up closes its browser: an open one keeps the test file running.
  const closeAfter = async (error) => {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
    throw error;
  };
  if (clock) await page.clock.install({ time: startTime });
  await page.goto(url).catch(closeAfter);
  try {
    // The fake clock runs in real time until paused; on a loaded machine the load may take
    // longer than the second given to it, and the clock cannot be paused in its past: then
    // pause a little ahead of the page's time, asking again while it keeps running past.
    for (let margin = 0; clock; margin += 500) {
      const now = margin === 0 ? startTime : await page.evaluate(() => Date.now());
      try {
        await page.clock.pauseAt(Math.max(startTime + 1000, now + margin));
        break;
      } catch (error) {
        if (!/past/.test(String(error)) || margin > 10000) throw error;
      }
    }
  } catch (error) {
    await closeAfter(error);
  }

  const calls = () => page.evaluate(() => window.__stubCalls);
  return {
    page,
    pageErrors,
    consoleLines,
    fetched,
    /** The calls the page made so far: [{name, params}]. */
    calls,
    /** The calls of one name so far, as their parameter lists. */
    callsOf: async (name) => (await calls()).filter((c) => c.name === name).map((c) => c.params),
    /** Sends an event as the program does: its script, evaluated in the page. */
    // The program drops what the script gives back: a handler's promise is not waited for.
    send: (name, payload) =>
      page.evaluate(`${EVENT_ROUTES[events](name, payload === undefined ? (events === "backend" ? "null" : "") : JSON.stringify(payload))};undefined`),
    /** The event names the page handles on its program's route. */
    handledEvents: () => page.evaluate(`(${handlersOnRoute.toString()})(${JSON.stringify(events)})`),
    /** The events the page emitted to the program, other than calls: [{name, payload}]. */
    emitted: () => page.evaluate(() => window.__stubEmitted),
    /** Answers the oldest held call of that name. */
    release: (name, result) => page.evaluate(([n, r]) => window.__stubRelease(n, r), [name, result]),
    /** Waits until the program has answered every call the page made so far (not the held
        ones), and the page has taken what the answers pushed. */
    settle: () => page.evaluate(() => window.__stubSettle()),
    /** Advances the fake clock, firing what falls due. */
    advance: (ms) => page.clock.runFor(ms),
    text: (selector) => page.textContent(selector),
    visible: (selector) => page.locator(selector).isVisible(),
    close: async () => {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

/** Saves a picture of the page's viewport as name.png in REZOVERIZO_SCREENSHOT_DIR, when
    that is set (ctest sets it for the walks that leave pictures). */
export async function savePicture(page, name) {
  const folder = process.env.REZOVERIZO_SCREENSHOT_DIR;
  if (!folder) return;
  mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: path.join(folder, name + ".png") });
}

/** How a modal box (selector: its backdrop) stands on the page: whether the backdrop
    covers the whole viewport, and whether a point of each of the elements behind (the
    selectors in under) is taken by the backdrop, so that nothing behind shows through
    or takes a click. */
export async function modalCover(page, selector, under) {
  return page.evaluate(([selector, under]) => {
    const backdrop = document.querySelector(selector);
    const box = backdrop.getBoundingClientRect();
    const covers = box.left <= 0 && box.top <= 0 && box.right >= window.innerWidth && box.bottom >= window.innerHeight;
    const dims = getComputedStyle(backdrop).backgroundColor !== "rgba(0, 0, 0, 0)";
    const taken = under.map((behind) => {
      const r = document.querySelector(behind).getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + Math.min(8, r.width / 2), r.top + r.height / 2);
      return !!hit && backdrop.contains(hit);
    });
    return { covers, dims, taken };
  }, [selector, under]);
}

/** Polls a condition from node (the page's own timers may be on the fake clock). */
export async function until(condition, what = "the condition", timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/** The names the plug-in registers, in order, read from its registration list. */
export function pluginNativeNames() {
  const source = readFileSync(path.join(repositoryRoot, "src", "plugin", "ui", "page_natives.cpp"), "utf8");
  const list = source.slice(source.indexOf("return {", source.indexOf("makePageNatives")));
  return Array.from(list.matchAll(/^\s+(?:\{\s*|[A-Za-z]+\s*\(\s*)"([A-Za-z]+)"/gm), (m) => m[1]);
}

const NEVER_CALLED = ["retryAuth", "getCrashConsent", "setCrashConsent", "setKnobTarget", "setHybridMode"];

/** Opens the plug-in's page against the stub of the plug-in's 88 functions; after the
    body, checks that the page raised no error and called only registered functions, and
    none of those it must never call. */
export async function withPluginPage(options, body) {
  const names = pluginNativeNames();
  assert.equal(names.length, 88, "the plug-in's registration list was read whole");
  const opened = await openPage("plugin/plugin.html", { functionNames: names, ...options, events: "nativeBridge" });
  try {
    await body(opened);
    assert.deepEqual(opened.pageErrors, [], "the page's script raised no error");
    const called = new Set((await opened.calls()).map((c) => c.name));
    for (const name of called) assert.ok(names.includes(name), `the page called ${name}, which the plug-in does not register`);
    for (const name of NEVER_CALLED) assert.ok(!called.has(name), `the page called ${name}`);
  } finally {
    await opened.close();
  }
}

/** The names the wizard registers, in order, read from its native table. */
export function wizardNativeNames() {
  const source = readFileSync(path.join(repositoryRoot, "src", "wizard", "shell", "page_bridge.cpp"), "utf8");
  return Array.from(source.matchAll(/^\s+\{ "([A-Za-z]+)", /gm), (m) => m[1]);
}

/** The wizard page as the build joins it (web/wizard/join_page.cmake), in a new folder. */
function joinWizardPage() {
  const output = path.join(mkdtempSync(path.join(os.tmpdir(), "wizard-page-")), "wizard.html");
  execFileSync("cmake", [`-DPAGE_DIR=${path.join(repositoryRoot, "web", "wizard")}`, `-DOUTPUT=${output}`,
    "-P", path.join(repositoryRoot, "web", "wizard", "join_page.cmake")]);
  return output;
}

/** Opens the wizard's page against the stub of the wizard's 142 functions; after the
    body, checks that the page raised no error and called only registered functions. */
export async function withWizardPage(options, body) {
  const names = wizardNativeNames();
  assert.equal(names.length, 142, "the wizard's native table was read whole");
  const document = joinWizardPage();
  const opened = await openPage(document, { functionNames: names, ...options, events: "nativeBridge" });
  try {
    await body(opened);
    assert.deepEqual(opened.pageErrors, [], "the page's script raised no error");
    for (const { name } of await opened.calls()) assert.ok(names.includes(name), `the page called ${name}, which the wizard does not register`);
  } finally {
    await opened.close();
    rmSync(path.dirname(document), { recursive: true, force: true });
  }
}

/** The names Tessaly Desktop registers, in order, read from its bridge's registration list. */
export function desktopNativeNames() {
  const source = readFileSync(path.join(repositoryRoot, "src", "desktop", "bridge", "web_bridge.cpp"), "utf8");
  return Array.from(source.matchAll(/^\s+add \("([A-Za-z]+)"/gm), (m) => m[1]);
}

/** Opens Tessaly Desktop's page against the stub of the host's 31 functions, its events on
    the host's route; after the body, checks that the page raised no error and called only
    registered functions. */
export async function withDesktopPage(options, body) {
  const names = desktopNativeNames();
  assert.equal(names.length, 31, "the host's registration list was read whole");
  const opened = await openPage("desktop/desktop.html", { functionNames: names, ...options, events: "backend" });
  try {
    await body(opened);
    assert.deepEqual(opened.pageErrors, [], "the page's script raised no error");
    for (const { name } of await opened.calls()) assert.ok(names.includes(name), `the page called ${name}, which the host does not register`);
  } finally {
    await opened.close();
  }
}

/** A record like the plug-in's forced state push, signed in, with a calibration. */
export const fullState = Object.freeze({
  configLoaded: true,
  configFileName: "Living room.tessaly-recipe",
  configFilePath: "/home/u/Documents/RezovErizo/Calibrations/Living room.tessaly-recipe",
  volume: 0.5,
  bypass: false,
  gainLimit: false,
  dim: false,
  dimAmountDb: -20,
  mute: false,
  zoom: 1,
  autoBypassRendering: true,
  showExtraChannels: false,
  meterFullscreen: false,
  calibrationResolveFailureName: "",
  authState: "authenticated",
  authEmail: "someone@example.com",
  meterInputNames: ["Left", "Right"],
  meterOutputNames: ["Left", "Right", "Centre"],
  meterCfgInputCount: 2,
  meterCfgOutputCount: 3,
  meterInputIsLfe: [false, false],
  meterInputMute: [false, false],
  meterInputSolo: [false, false],
  meterOutputMute: [false, false, false],
  meterOutputSolo: [false, false, false],
  engineBusy: false,
  routingTitle: "Active Routes (1)",
  routingText: "Input 1\n  -> Output 1\n\n",
  buildInfo: "Version 1.0.0345\nBuilt 2026-01-02 03:04:05",
  appVersion: "1.0.0345",
  installerVersionPlatform: "linux",
  installerVersionUrl: "https://updates.velko.test/installer-version.json",
  downloadPageUrl: "https://www.velko.test/download",
  hostId: "",
  isAAX: false,
});
