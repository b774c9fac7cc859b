// The plug-in page's headphone profiles: the catalogue search of "Add headphone" (folding,
// compact names, order and marks), taking a profile that is on disk or downloading it,
// and the batch of profile updates with its final pill.

import { test } from "node:test";
import assert from "node:assert/strict";
import { withPluginPage, fullState, until } from "./page_harness.mjs";

const FOLDER = "/home/u/Documents/RezovErizo/Calibrations/";
const item = (name, file, form) => ({ name, file, ...(form ? { form } : {}) });
const CATALOG = [
  item("Acme HD 650", "a1b2c3d4e5f60718293a4b5c6d7e8f90.tessaly-recipe", "Open-back"),
  item("Acme HD 600", "0a1b2c3d4e5f60718293a4b5c6d7e8f9.tessaly-recipe", "Open-back"),
  item("Sønderborg Héritage", "11111111222233334444555566667777.tessaly-recipe"),
  item("Zero\u200BWidth Studio", "22222222333344445555666677778888.tessaly-recipe"),
  item("Mhd600 Clone", "33333333444455556666777788889999.tessaly-recipe"),
];
const profile = (name, file, version) => ({
  filePath: FOLDER + name + ".tessaly-recipe", fileName: name + ".tessaly-recipe", calibrationName: name,
  jobId: file.slice(0, 8), headphoneCalVersion: version,
});
const hd600File = profile("Acme HD 600", CATALOG[1].file, 2);

async function withHeadphones({ local = [], published = 2 }, body) {
  await withPluginPage({ routes: { [fullState.installerVersionUrl]: { json: { speaker_calibration_version: 3, headphone_calibration_version: published } } } }, async (opened) => {
    const { page, send } = opened;
    await send("onState", { ...fullState, configLoaded: false, configFileName: "", configFilePath: "" });
    await send("onCalibrationList", { calibrations: [], updateRequiredIds: [], quota: { calibrations: { used: 0, limit: 10 } } });
    await send("onLocalCalibrationList", { calibrations: local });
    await until(() => page.evaluate(() => publishedCalibrationVersions.headphone !== null), "the published versions");
    await body(opened);
  });
}

async function openAdd({ page, send, callsOf }, catalog = { ok: true, version: 2, items: CATALOG }) {
  await page.click("#calPickerBtn");
  await page.locator("#calPickerList .cal-row", { hasText: "+ Add headphone…" }).click();
  await until(async () => (await callsOf("fetchHeadphoneCatalog")).length === 1, "the catalogue request");
  assert.equal(await page.textContent("#hpAddText"), "Loading the headphone list…");
  await send("onHeadphoneCatalog", catalog);
}

const shown = (page) => page.evaluate(() => Array.from(document.querySelectorAll("#hpAddList .hp-row .hp-name"), (n) => ({
  name: n.textContent, marks: Array.from(n.querySelectorAll("mark"), (m) => m.textContent),
})));

test("the search folds case, accents and ø, finds model numbers typed without the blank, and ranks word starts first", async () => {
  await withHeadphones({}, async (opened) => {
    const { page } = opened;
    await openAdd(opened);
    assert.equal(await page.textContent("#hpAddText"), "5 models available. Start typing to search.");
    assert.equal(await page.textContent("#hpAddCount"), "5 matches");
    const cases = [
      ["hd 600", [{ name: "Acme HD 600", marks: ["HD", "600"] }, { name: "Mhd600 Clone", marks: ["hd", "600"] }]],
      ["hd600", [{ name: "Acme HD 600", marks: [] }, { name: "Mhd600 Clone", marks: ["hd600"] }]],
      ["Acme hd 650", [{ name: "Acme HD 650", marks: ["Acme", "HD", "650"] }]],
      ["sonderborg heritage", [{ name: "Sønderborg Héritage", marks: ["Sønderborg", "Héritage"] }]],
      ["SØNDERBORG", [{ name: "Sønderborg Héritage", marks: ["Sønderborg"] }]],
      ["width", [{ name: "Zero\u200BWidth Studio", marks: [] }]],
      ["zzz", []],
    ];
    for (const [query, expected] of cases) {
      await page.fill("#hpSearch", query);
      assert.deepEqual(await shown(page), expected, query);
    }
    assert.equal(await page.textContent("#hpAddText"), "No headphones match your search.");
    assert.equal(await page.textContent("#hpAddList"), "No headphones match “zzz”.");
    await until(async () => (await page.textContent("#hpAddCount")) === "No matches", "the settled count");
    await page.fill("#hpSearch", "<b>x</b>");
    assert.equal(await page.evaluate(() => document.querySelector("#hpAddList b")), null, "the query stays text");
  });
});

test("taking a profile on disk loads it without a download; one not on disk is downloaded and loaded", async () => {
  await withHeadphones({ local: [hd600File] }, async (opened) => {
    const { page, send, callsOf } = opened;
    await openAdd(opened);
    await page.fill("#hpSearch", "hd 600");
    assert.equal(await page.textContent("#hpAddList .hp-row:first-child .badge"), "Added");
    await page.keyboard.press("Enter");
    await until(async () => (await callsOf("loadLocalCalibration")).length === 1, "the load");
    assert.deepEqual((await callsOf("loadLocalCalibration"))[0], [hd600File.filePath]);
    assert.deepEqual(await callsOf("downloadHeadphoneProfile"), []);
    assert.equal(await page.evaluate(() => isOverlayOpen("hpAddOverlay")), false);

    await page.click("#calPickerBtn");
    await page.locator("#calPickerList .cal-row", { hasText: "+ Add headphone…" }).click();
    await page.fill("#hpSearch", "hd");
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll("#hpAddList .hp-row"), (r) => r.querySelector(".badge") ? r.querySelector(".badge").textContent : "")),
      ["", "Active", ""], "HD 650, the loaded HD 600, the clone");
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("PageDown");
    await page.keyboard.press("ArrowUp");
    await page.keyboard.press("PageUp");
    await page.keyboard.press("Enter");
    await until(async () => (await callsOf("downloadHeadphoneProfile")).length === 1, "the download");
    assert.deepEqual((await callsOf("downloadHeadphoneProfile"))[0], [CATALOG[0].file], "the first row, HD 650");
    await send("onHeadphoneProfileDownload", { file: CATALOG[0].file, phase: "download", progress: 0.25 });
    assert.equal(await page.textContent("#calUpdatePill .cu-label"), "Downloading… (1/1)");
    await send("onHeadphoneProfileDownload", { file: CATALOG[0].file, phase: "idle", savedPath: FOLDER + "Acme HD 650.tessaly-recipe" });
    await until(async () => (await callsOf("loadLocalCalibration")).length === 2, "the new profile loaded");
    assert.equal(await page.isVisible("#calUpdatePill"), false);
  });
});

test("an unavailable catalogue says why, and reopening asks again", async () => {
  for (const [catalog, text] of [
    [{ ok: false, errorCode: "network" }, "Error: Can't reach the headphone list — check your internet connection and try again"],
    [{ ok: false, errorCode: "too_large" }, "Error: That update is larger than this plugin version can accept — please install the latest plugin"],
    [{ ok: true, version: 1, items: CATALOG }, "Error: Update information is still propagating — try again in a few minutes"],
  ]) {
    await withHeadphones({}, async (opened) => {
      const { page, callsOf } = opened;
      await openAdd(opened, catalog);
      assert.equal(await page.textContent("#hpAddText"), "The headphone list is unavailable.");
      assert.equal(await page.textContent("#hpAddNote"), text);
      assert.equal(await page.isDisabled("#hpSearch"), true);
      await page.keyboard.press("Escape");
      await page.click("#calPickerBtn");
      await page.locator("#calPickerList .cal-row", { hasText: "+ Add headphone…" }).click();
      await until(async () => (await callsOf("fetchHeadphoneCatalog")).length === 2, "the second request");
    });
  }
});

test("updating three downloaded profiles where the second fails ends with a pill counting one failure", async () => {
  const older = [profile("Acme HD 600", CATALOG[1].file, 1), profile("Acme HD 650", CATALOG[0].file, 1), profile("Sønderborg Héritage", CATALOG[2].file, 1)];
  await withHeadphones({ local: older }, async ({ page, send, callsOf }) => {
    await page.click("#calPickerBtn");
    await page.locator("#calPickerList .cal-row", { hasText: "Acme HD 650" }).locator(".cu-badge").click();
    await until(async () => (await callsOf("fetchHeadphoneCatalog")).length === 1, "the catalogue request");
    assert.equal(await page.isVisible("#hpUpdateLoading"), true);
    await send("onHeadphoneCatalog", { ok: true, version: 2, items: CATALOG });
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll("#hpUpdateBody label"), (l) => [l.textContent, l.querySelector("input").checked])),
      [["Update this headphone only (Acme HD 650)", true], ["Update all downloaded headphone profiles (3)", false]]);
    await page.check('#hpUpdateBody input[value="all"]');
    await page.click("#hpUpdateOkBtn");
    const files = [CATALOG[0].file, CATALOG[1].file, CATALOG[2].file];
    for (const [i, file] of files.entries()) {
      await until(async () => (await callsOf("downloadHeadphoneProfile")).length === i + 1, `download ${i + 1}`);
      assert.deepEqual((await callsOf("downloadHeadphoneProfile"))[i], [file], "the context profile first");
      assert.equal(await page.textContent("#calUpdatePill .cu-label"), `Downloading… (${i + 1}/3)`);
      await send("onHeadphoneProfileDownload", i === 1 ? { file, phase: "error", errorCode: "network" } : { file, phase: "idle", savedPath: FOLDER + i });
    }
    assert.deepEqual(await page.evaluate(() => ({ text: byId("calUpdatePill").textContent, title: byId("calUpdatePill").title })),
      { text: "Update failed for 1 profile(s) click to dismiss", title: "Can't reach the headphone list — check your internet connection and try again" });
    assert.ok((await callsOf("getLocalCalibrations")).length >= 2, "the local list refreshed");
    assert.deepEqual(await callsOf("loadLocalCalibration"), [], "without auto-load nothing is loaded");
  });
});
