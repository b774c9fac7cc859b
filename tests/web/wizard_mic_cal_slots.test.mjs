// The microphone screen's calibration slots on the real page: loading, refusals, the
// files of a resumed measurement with their removal, the resume parse, and file names
// that carry markup.
import { test } from "node:test";
import assert from "node:assert/strict";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgramAnswers, walkNewMeasurementTo } from "./wizard_fake_program.mjs";

/** The microphone screen of a new measurement, walked by clicks. */
async function atMicScreen(body) {
  await withWizardPage({ answers: fakeProgramAnswers }, async (opened) => {
    await walkNewMeasurementTo(opened, 6);
    await body(opened);
  });
}

const choose = (page, slot, name, content) =>
  page.setInputFiles(`#mic-cal-${slot}-input`, { name, mimeType: "text/plain", buffer: Buffer.from(content) });

const slotState = (page, slot) => page.evaluate((s) => ({
  name: byId(`mic-cal-${s}-name`).textContent,
  saved: !byId(`mic-cal-${s}-saved`).hidden,
  error: byId(`mic-cal-${s}-file`).classList.contains("mic-cal-error"),
  title: byId(`mic-cal-${s}-file`).title,
  removable: !byId(`mic-cal-${s}-remove`).hidden,
}), slot);

const dialogText = (page) => page.evaluate(() => (byId("page-dialog").hidden ? null : byId("page-dialog-body").textContent));

test("a loaded file goes to native code with its block; an unreadable one without", async () => {
  await atMicScreen(async ({ page, callsOf }) => {
    const text = "* Sens Factor =-1.23dB, SERNO: 7001234\n20;0,5\n1000;-0,25\n";
    await choose(page, "0deg", "umik.txt", text);
    await until(async () => (await callsOf("setMicCalFile")).length === 1, "the first file");
    const [[slot, name, sent, block]] = await callsOf("setMicCalFile");
    assert.deepEqual([slot, name, sent], ["0deg", "umik.txt", text]);
    assert.deepEqual(block, { v: 1, freq: [20, 1000], gain_db: [0.5, -0.25], phase_deg: null, is_response_curve: true,
      sens_factor_db: -1.23, a_gain_db: null, umik_model: 1 });
    assert.deepEqual(await slotState(page, "0deg"), { name: "umik.txt", saved: false, error: false,
      title: "Click to replace this calibration file", removable: true });

    await choose(page, "90deg", "dup.txt", "20 1\n20 2\n40 3\n");
    await until(async () => (await callsOf("setMicCalFile")).length === 2, "the unreadable file");
    assert.deepEqual((await callsOf("setMicCalFile"))[1], ["90deg", "dup.txt", "20 1\n20 2\n40 3\n", null]);
    assert.deepEqual(await slotState(page, "90deg"), { name: "dup.txt", saved: false, error: true,
      title: "This calibration file can\u2019t be used \u2014 click to replace it.", removable: true });

    await page.click("#mic-cal-90deg-remove");
    assert.deepEqual(await callsOf("clearMicCalFile"), [["90deg"]]);
    assert.deepEqual((await slotState(page, "90deg")).removable, false);
  });
});

test("files that cannot go are refused with a notice and nothing is sent", async () => {
  const cases = [
    { name: "over a megabyte", content: "1".repeat(1000001),
      notice: "This calibration file is too large to upload (over 1 MB). Real calibration files are a few hundred points." },
    { name: "empty", content: "\ufeff", notice: "This calibration file is empty." },
    { name: "too much data", content: "\u00e9".repeat(300000),
      notice: "This calibration file is too large to upload (about 1801 KB of data; the limit is about 750 KB). Real calibration files are a few hundred points." },
  ];
  await atMicScreen(async ({ page, callsOf }) => {
    for (const c of cases) {
      await choose(page, "0deg", c.name + ".txt", c.content);
      await until(async () => (await dialogText(page)) !== null, c.name);
      assert.equal(await dialogText(page), c.notice, c.name);
      assert.equal(await page.textContent("#page-dialog-title"), "Microphone calibration");
      assert.equal(await page.evaluate(() => byId("mic-cal-0deg-input").value), "", c.name + ": the input is cleared");
      await page.click("#page-dialog-buttons button");
    }
    assert.deepEqual(await callsOf("setMicCalFile"), []);
  });
});

test("a resumed measurement's files show as saved, can be marked for removal and replaced", async () => {
  await atMicScreen(async (opened) => {
    const { page, callsOf, send } = opened;
    await send("onResumeMicCalFiles", { "0deg": "stored.txt", "90deg": null });
    assert.deepEqual(await slotState(page, "0deg"), { name: "stored.txt", saved: true, error: false,
      title: "Click to replace this calibration file", removable: true });
    assert.equal((await slotState(page, "90deg")).removable, false);

    await send("onResumeMicCalUsable", { "0deg": false });
    assert.equal((await slotState(page, "0deg")).title, "This calibration file can\u2019t be used \u2014 click to replace it.");
    await send("onResumeMicCalUsable", {});
    assert.equal((await slotState(page, "0deg")).error, false);

    await page.click("#mic-cal-0deg-remove");
    assert.deepEqual(await callsOf("setMicCalRemoval"), [["0deg", true]]);
    assert.deepEqual(await slotState(page, "0deg"), { name: "No file", saved: false, error: false,
      title: "Choose a calibration file", removable: false });

    // A new list of stored files clears the pending removal.
    await send("onResumeMicCalFiles", { "0deg": "stored.txt" });
    assert.equal((await slotState(page, "0deg")).saved, true);
    await choose(page, "0deg", "new.txt", "20 1\n40 2\n");
    await until(async () => (await callsOf("setMicCalFile")).length === 1, "the replacement");
    assert.deepEqual(await slotState(page, "0deg"), { name: "new.txt", saved: false, error: false,
      title: "Click to replace this calibration file", removable: true });
  });
});

test("the stored texts of a resumed measurement are parsed on request", async () => {
  await atMicScreen(async ({ callsOf, send }) => {
    await send("onMicCalParseForResume", { gen: 7, slots: { "0deg": "20 1 5\n40 2\n", "90deg": "", other: "20 1\n20 1\n" } });
    const [[answer]] = await callsOf("setResumeMicCalParsed");
    assert.deepEqual(answer, { gen: 7, slots: {
      "0deg": { block: { v: 1, freq: [20, 40], gain_db: [1, 2], phase_deg: [5, 0], is_response_curve: true, sens_factor_db: null, a_gain_db: null, umik_model: null } },
      other: { block: null },
    } });
  });
});

test("file names with markup are shown as text and run no script", async () => {
  const name = '<img src=x onerror="window.__ran=1;callNative(\'openUrl\',\'https://example.invalid\')">.txt';
  await atMicScreen(async (opened) => {
    const { page, callsOf, send } = opened;
    await choose(page, "0deg", name, "20 1\n40 2\n");
    await until(async () => (await callsOf("setMicCalFile")).length === 1, "the file");
    await send("onResumeMicCalFiles", { "90deg": '<script>window.__ran=2</script><b onmouseover="window.__ran=3">x</b>' });
    await page.hover("#mic-cal-90deg-file");
    await page.waitForTimeout(100);
    assert.equal(await page.textContent("#mic-cal-0deg-name"), name);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#mic-cal-slots img, #mic-cal-slots script, #mic-cal-slots b").length), 0);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.deepEqual(await callsOf("openUrl"), []);
  });
});
