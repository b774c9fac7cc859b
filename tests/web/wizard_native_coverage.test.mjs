// The wizard page against its program, read from the sources: every native function in
// the program's table (src/wizard/shell/page_bridge.cpp) is called somewhere in the page's
// scripts, and every event the program sends (pushToJS / pushToPage in src/wizard) has a
// handler in window.nativeBridge that does something. The lists below name what is left
// on purpose; an entry that is no longer left fails too, so the lists only shrink.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { wizardNativeNames } from "./page_harness.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const pageFolder = path.join(root, "web", "wizard");

// What of the stored-measurement work is not on the page yet: its natives and events.
const STORED_MEASUREMENT_NATIVES = [];
const STORED_MEASUREMENT_EVENTS = [];
// Natives the program keeps for its own callers; the page never calls them.
const NOT_PAGE_NATIVES = ["isLoopbackChannelFree", "useDefaultGroups"];
// Natives of another platform's panels: here they answer that there is nothing to open,
// and the page offers no control for them.
const OTHER_PLATFORM_NATIVES = ["openWindowsSoundPanel", "enableExclusiveAudio"];

function pageScripts() {
  const list = readFileSync(path.join(pageFolder, "page_scripts.cmake"), "utf8");
  const names = Array.from(list.matchAll(/^\s+([a-z_]+\.js)\)?\s*$/gm), (m) => m[1]);
  assert.ok(names.includes("wizard.js") && names.length > 20, "the page's script list was read");
  return names.map((name) => ({ name, source: readFileSync(path.join(pageFolder, name), "utf8") }));
}

/** The native names the scripts call: the quoted names in each callNative(...)'s first argument. */
function calledNatives(scripts) {
  const called = new Set();
  for (const { source } of scripts) {
    for (const match of source.matchAll(/callNative\(/g)) {
      let depth = 0;
      let end = match.index + match[0].length;
      for (; end < source.length; ++end) {
        const c = source[end];
        if (c === "(") depth++;
        else if (c === ")" && depth-- === 0) break;
        else if (c === "," && depth === 0) break;
      }
      // Quoted names, not the ones a condition compares with.
      for (const name of source.slice(match.index + match[0].length, end).matchAll(/(?<![=!]==\s*)"([A-Za-z]+)"/g)) called.add(name[1]);
    }
  }
  return called;
}

function filesUnder(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? filesUnder(path.join(folder, entry.name)) : /\.(cpp|h)$/.test(entry.name) ? [path.join(folder, entry.name)] : []);
}

/** The events the program sends: the names given to pushToJS and pushToPage in src/wizard. */
function sentEvents() {
  const events = new Set();
  for (const file of filesUnder(path.join(root, "src", "wizard"))) {
    for (const m of readFileSync(file, "utf8").matchAll(/push(?:ToJS|ToPage)\s*\(\s*"([A-Za-z]+)"/g)) events.add(m[1]);
  }
  return events;
}

/** The handlers of window.nativeBridge: name -> handler text. */
function bridgeHandlers(scripts) {
  const source = scripts.find((s) => s.name === "wizard.js").source;
  const start = source.indexOf("window.nativeBridge = {");
  assert.ok(start >= 0, "the page's event object was found");
  const body = source.slice(start, source.indexOf("\n};", start));
  const handlers = new Map();
  const entries = [...body.matchAll(/^ {2}([A-Za-z]+): /gm)];
  entries.forEach((m, i) => handlers.set(m[1], body.slice(m.index + m[0].length, i + 1 < entries.length ? entries[i + 1].index : body.length).trim()));
  return handlers;
}

const doesNothing = (handler) => /^\([^)]*\)\s*=>\s*\{\s*\},?$/.test(handler) || /^\([^)]*\)\s*=>\s*(undefined|null)\s*,?$/.test(handler);

test("every native function of the program's table is called by the page", () => {
  const natives = wizardNativeNames();
  assert.ok(natives.length > 100, "the native table was read");
  const called = calledNatives(pageScripts());
  const left = new Set([...STORED_MEASUREMENT_NATIVES, ...OTHER_PLATFORM_NATIVES, ...NOT_PAGE_NATIVES]);
  const neverCalled = natives.filter((name) => !called.has(name) && !left.has(name));
  assert.deepEqual(neverCalled, [], "natives the page never calls: " + neverCalled.join(", "));
  const calledAfterAll = [...left].filter((name) => called.has(name));
  assert.deepEqual(calledAfterAll, [], "called now, take them off the list: " + calledAfterAll.join(", "));
  for (const name of left) assert.ok(natives.includes(name), `${name} is in the native table`);
  const unknown = [...called].filter((name) => !natives.includes(name));
  assert.deepEqual(unknown, [], "the page calls natives the table lacks: " + unknown.join(", "));
});

test("every event the program sends has a page handler that does something", () => {
  const handlers = bridgeHandlers(pageScripts());
  const events = sentEvents();
  assert.ok(events.size > 60, "the program's events were read");
  const missing = [...events].filter((name) => !handlers.has(name));
  assert.deepEqual(missing, [], "events without a handler: " + missing.join(", "));
  const empty = [...handlers].filter(([name, handler]) => doesNothing(handler) && !STORED_MEASUREMENT_EVENTS.includes(name)).map(([name]) => name);
  assert.deepEqual(empty, [], "handlers that do nothing: " + empty.join(", "));
  const builtAfterAll = STORED_MEASUREMENT_EVENTS.filter((name) => handlers.has(name) && !doesNothing(handlers.get(name)));
  assert.deepEqual(builtAfterAll, [], "handled now, take them off the list: " + builtAfterAll.join(", "));
});

test("the check sees a handler that does nothing and a native that is never called", () => {
  assert.equal(doesNothing("() => {},"), true);
  assert.equal(doesNothing("(state) => { }"), true);
  assert.equal(doesNothing("(state) => rateCheckScreen.render(state),"), false);
  const scripts = [{ name: "x.js", source: 'callNative(kind === "a" ? "refreshSplitDevices" : "refreshDevices", 1);\ncallNative("finish");' }];
  assert.deepEqual([...calledNatives(scripts)].sort(), ["finish", "refreshDevices", "refreshSplitDevices"]);
});
