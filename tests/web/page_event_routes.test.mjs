// Every event a program's native code sends reaches a handler of its page on the route that
// program uses (the harness's EVENT_ROUTES): the names are read from the C++ sources, the
// handlers from the page as it runs in the harness, which delivers each event only by its
// program's route. A page listening for an event on another route than its program's, or
// not at all, fails here.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { withPluginPage, withWizardPage, withDesktopPage, until } from "./page_harness.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

function sources(...folders) {
  const walk = (folder) => readdirSync(folder, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? walk(path.join(folder, entry.name)) : /\.(cpp|h|mm)$/.test(entry.name) ? [path.join(folder, entry.name)] : []);
  return folders.flatMap((folder) => walk(path.join(root, folder))).map((file) => readFileSync(file, "utf8"));
}

/** The names matched by any of the patterns (first group) in the files of the folders. */
function sentNames(folders, patterns) {
  const names = new Set();
  for (const text of sources(...folders))
    for (const pattern of patterns)
      for (const m of text.matchAll(pattern)) names.add(m[1]);
  return names;
}

// [program, how its page opens, where its native code names the events it sends, the least
// number of names a whole read finds].
const PROGRAMS = [
  ["the plug-in", withPluginPage, ["src/plugin"], [
    /nativeBridge\.([A-Za-z]+)\)/g,              // scripts built in place
    /"(on[A-Z][A-Za-z]+)"/g,                     // names handed to the page-event sender
    /[A-Za-z]+Event\s*=\s*"([A-Za-z]+)"/g,       // named event constants
  ], 19],
  ["Ondrel", withWizardPage, ["src/wizard"], [/push(?:ToJS|ToPage)\s*\(\s*"([A-Za-z]+)"/g], 60],
  ["Tessaly Desktop", withDesktopPage, ["src/desktop"], [/(?:emitToPage|emitEventIfBrowserIsVisible)\s*\(\s*"([A-Za-z.]+)"/g], 3],
];

for (const [program, withPage, folders, patterns, least] of PROGRAMS) {
  test(`every event ${program} sends has a handler on its route`, async () => {
    const sent = sentNames(folders, patterns);
    assert.ok(sent.size >= least, `${program}'s events were read (${[...sent].join(", ")})`);
    await withPage({}, async ({ handledEvents }) => {
      // The page registers its handlers as it starts.
      let handled = [];
      await until(async () => (handled = await handledEvents()).length > 0, "the page's handlers");
      const missing = [...sent].filter((name) => !handled.includes(name)).sort();
      assert.deepEqual(missing, [], `${program}'s page has no handler on its route for: ${missing.join(", ")}`);
    });
  });
}

test("the host's page keeps no second event route", async () => {
  await withDesktopPage({}, async ({ page }) => {
    await until(() => page.evaluate(() => Object.keys(window.__stubListening).includes("vasq.state")), "the page's listeners");
    assert.equal(await page.evaluate(() => typeof window.nativeBridge), "undefined");
  });
});
