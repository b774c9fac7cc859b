// The plug-in page's user EQ card and the spectrum behind its graph: the model's
// normalisation and rules, the filter designs against their closed forms, the safe-headroom
// readout (also against the engine's own trim), sending and receiving the model, the graph's
// pointer and wheel gestures, the menus, the band strip, the tabs, the options panel, and
// the overlay's frames, activity and fall.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { withPluginPage, fullState, until } from "./page_harness.mjs";

const VIEWPORT = { width: 1024, height: 900 };
const engineCase = JSON.parse(readFileSync(new URL("./fixtures/eq_headroom_case.json", import.meta.url), "utf8"));

const model = (all, extra = {}) => ({ activeTabId: "all", all: { bands: [], ...all }, tabs: [], ...extra });
const peak = (f, g, q = 0.7071) => ({ type: "peak", f, g, q, on: true, slope: 12, note: "" });

/** The page with a calibration and the given EQ model pushed, the card in view. */
async function withEq(eq, body, options = {}) {
  await withPluginPage({ viewport: VIEWPORT, ...options }, async (ctx) => {
    await ctx.send("onState", { ...fullState, hostSampleRate: 48000, ...(eq ? { userEQ: eq } : {}), ...(options.state || {}) });
    await ctx.page.evaluate(() => byId("eqCard").scrollIntoView());
    await body(ctx);
  });
}

/** Where handle i is on the page, in client coordinates. */
const handleAt = (page, i) => page.evaluate((index) => {
  const h = userEqHandlePositions(userEqLayout())[index];
  const r = byId("eqCanvas").getBoundingClientRect();
  return { x: r.left + h.x, y: r.top + h.y };
}, i);

/** The client point of a frequency and level on the plot. */
const plotAt = (page, f, db) => page.evaluate(([freq, level]) => {
  const L = userEqLayout();
  const r = byId("eqCanvas").getBoundingClientRect();
  return { x: r.left + userEqXOfFreq(L, freq), y: r.top + userEqYOfDb(L, level) };
}, [f, db]);

/** Runs the fake clock on until the condition holds: resize and visibility notices come
    from the browser's own rendering, at no fixed point of the fake time. */
async function advanceUntil(advance, condition, what) {
  await until(async () => {
    await advance(50);
    return condition();
  }, what);
}
/** Waits in real time (the page's own timers may be on the fake clock). */
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const shownModel = (page) => page.evaluate(() => JSON.parse(JSON.stringify(userEqModel)));
const lastSent = async (callsOf) => JSON.parse((await callsOf("setUserEQState")).at(-1)[0]);
const sentCount = async (callsOf) => (await callsOf("setUserEQState")).length;

// ---------------------------------------------------------------------------------------
// The pure rules, evaluated in the page
// ---------------------------------------------------------------------------------------

test("bands are normalised: type and shape aliases, slope snapping, limits and defaults", async () => {
  const cases = [
    [{ type: "highpass", slope: 30, shape: "linkwitz" }, { type: "hpf", shape: "lr", slope: 24 }],
    [{ type: "peak", slope: 20 }, { type: "peak", slope: 21 }],
    [{ type: "lp", slope: 20, shape: "bw" }, { type: "lpf", shape: "butterworth", slope: 18 }],
    [{ type: "HP", slope: 42, shape: "Linkwitz-Riley" }, { type: "hpf", shape: "lr", slope: 36 }],
    [{ type: "hpf", shape: "linkwitz_riley" }, { type: "hpf", shape: "lr", slope: 24 }],
    [{ type: "lpf", shape: "lr", slope: 6 }, { type: "lpf", shape: "lr", slope: 12 }],
    [{ type: "lpf", shape: "lr", slope: 200 }, { type: "lpf", shape: "lr", slope: 96 }],
    [{ type: "lowpass", shape: "gaussian", slope: "24" }, { type: "lpf", shape: "butterworth", slope: 12 }],
    [{ type: "hpf", shape: "", slope: 1 }, { type: "hpf", shape: undefined, slope: 6 }],
    [{ type: "hpf", shape: "bessel", slope: 100 }, { type: "hpf", shape: "bessel", slope: 96 }],
    [{ type: "highshelf", shape: "lr", slope: 13 }, { type: "hs", shape: undefined, slope: 12 }],
    [{ type: "lowshelf" }, { type: "ls", slope: 12 }],
    [{ type: "notch" }, { type: "peak" }],
    [{ type: "" }, { type: "peak" }],
    [{ type: 3 }, { type: "peak" }],
    [{ f: 0, g: 20, q: 0.01 }, { f: 1, g: 12, q: 0.01 }],
    [{ f: 30000, g: -40 }, { f: 23999, g: -12 }],
    [{ f: "100", g: "3", q: null }, { f: 1000, g: 0, q: 0.7071 }],
    [{ on: "yes", note: 5 }, { on: true, note: "" }],
    [{ on: false, note: "kick" }, { on: false, note: "kick" }],
  ];
  await withEq(null, async ({ page }) => {
    const results = await page.evaluate((list) => list.map(([band]) => userEqNormaliseBand(band)), cases);
    cases.forEach(([input, expected], i) => {
      for (const [key, value] of Object.entries(expected)) assert.equal(results[i][key], value, JSON.stringify(input) + " " + key);
    });
  });
});

test("model rules: Target first and hidden, at most 8 tabs and bands, gains clamped, groups fitted", async () => {
  const nine = Array.from({ length: 9 }, (_, i) => peak(100 * (i + 1), 1));
  const tabs = [
    { id: "t_1", name: "Front", bands: nine, gainDb: 30, groups: [true, true, true, true] },
    { id: "t_2", name: "", bands: [], groups: [] },
    { id: "target", name: " ", bands: [peak(500, 2)], gainDb: -2, groups: [true, true] },
    { id: "target", name: "second", bands: [] },
    ...Array.from({ length: 7 }, (_, i) => ({ id: "t_" + (10 + i), name: "", bands: [] })),
  ];
  const pushed = { activeTabId: "target", all: { bands: nine, masterDb: -40, lfeGainDb: 20, graphDbRange: 9 }, tabs, graphDbRange: 9 };
  await withEq(pushed, async ({ page }) => {
    const m = await shownModel(page);
    assert.equal(m.activeTabId, "all", "the hidden Target tab is not active");
    assert.equal(m.tabs.length, 8);
    assert.deepEqual(m.tabs.map((t) => t.id), ["target", "t_1", "t_2", "t_10", "t_11", "t_12", "t_13", "t_14"]);
    assert.equal(m.tabs[0].name, "Target");
    assert.equal(m.tabs[0].gainDb, -2);
    assert.equal(m.tabs[1].gainDb, 18);
    assert.equal(m.all.masterDb, -18);
    assert.equal(m.all.lfeGainDb, 12);
    assert.equal(m.all.safeHeadroom, true);
    assert.equal(m.all.bands.length, 8);
    assert.equal(m.tabs[1].bands.length, 8);
    assert.equal("graphDbRange" in m, false);
    assert.equal("presetTabEnabled" in m, false);
    // Two metered inputs: every tab's groups are cut or padded to two.
    assert.deepEqual(m.tabs.slice(0, 3).map((t) => t.groups), [[true, true], [true, true], [false, false]]);
    assert.deepEqual(await page.evaluate(() => Array.from(byId("eqTabs").children, (b) => b.textContent)), ["ALL", "Front×", "EQ 2×"].concat(["EQ 3×", "EQ 4×", "EQ 5×", "EQ 6×", "EQ 7×"]));
  });
  // Without a Target tab one is made: every group ticked, no bands.
  await withEq(model({}), async ({ page }) => {
    const target = (await shownModel(page)).tabs[0];
    assert.deepEqual([target.id, target.name, target.bands, target.gainDb, target.groups, target.tabBypass], ["target", "Target", [], 0, [true, true], false]);
  });
});

test("filter designs match their closed forms at known frequencies", async () => {
  const db = (x) => 20 * Math.log10(x);
  const cases = [
    ["bell +6 dB at its centre", peak(1000, 6, 2), 1000, 6],
    ["bell -9 dB at its centre", peak(250, -9, 0.5), 250, -9],
    ["low shelf +6 dB well below its corner", { type: "ls", f: 1000, g: 6, q: 0.7071 }, 5, 6],
    ["low shelf +6 dB at its corner", { type: "ls", f: 1000, g: 6, q: 0.7071 }, 1000, 3],
    ["high shelf -8 dB well above its corner", { type: "hs", f: 200, g: -8, q: 0.475 }, 20000, -8],
    ["high shelf -8 dB at its corner", { type: "hs", f: 2000, g: -8, q: 0.475 }, 2000, -4],
    ["Butterworth low pass 24 dB/oct at its corner", { type: "lpf", f: 100, slope: 24, shape: "butterworth" }, 100, db(Math.SQRT1_2)],
    ["Butterworth low pass 24 dB/oct an octave up", { type: "lpf", f: 100, slope: 24, shape: "butterworth" }, 200, -10 * Math.log10(1 + Math.pow(2, 8))],
    ["Butterworth high pass 18 dB/oct at its corner", { type: "hpf", f: 80, slope: 18, shape: "butterworth" }, 80, db(Math.SQRT1_2)],
    ["Butterworth high pass 18 dB/oct an octave down", { type: "hpf", f: 400, slope: 18, shape: "butterworth" }, 200, -10 * Math.log10(1 + Math.pow(2, 6))],
    ["first-order high pass at its corner", { type: "hpf", f: 500, slope: 6, shape: "butterworth" }, 500, db(Math.SQRT1_2)],
    ["Linkwitz-Riley 24 dB/oct at its corner", { type: "lpf", f: 300, slope: 24, shape: "lr" }, 300, 2 * db(Math.SQRT1_2)],
    ["Linkwitz-Riley 36 dB/oct (odd half order) at its corner", { type: "hpf", f: 300, slope: 36, shape: "lr" }, 300, 2 * db(Math.SQRT1_2)],
    ["Bessel 12 dB/oct at its corner: |H| = Q", { type: "lpf", f: 100, slope: 12, shape: "bessel" }, 100, db(1 / Math.sqrt(3))],
    ["uniform cascade of three Q 2 sections at the corner", { type: "lpf", f: 100, slope: 36, q: 2 }, 100, 3 * db(2)],
    ["uniform cascade of one Q 0.7071 section an octave up", { type: "lpf", f: 100, slope: 12, q: Math.SQRT1_2 }, 200, -10 * Math.log10(1 + 16)],
    ["a bypassed band", { ...peak(1000, 6), on: false }, 1000, 0],
    ["a cut ignores its gain", { type: "hpf", f: 20, slope: 12, shape: "butterworth", g: 9 }, 10000, 0],
  ];
  await withEq(null, async ({ page }) => {
    const got = await page.evaluate((list) => list.map(([, band, f]) => userEqChainDb([userEqNormaliseBand(band)], [f], 48000)[0]), cases);
    cases.forEach(([name, , , expected], i) => assert.ok(Math.abs(got[i] - expected) < 0.02, `${name}: ${got[i]} vs ${expected}`));
  });
});

test("frequency, note and Base64 texts", async () => {
  const freqTexts = [[0.5, "—"], [1, "1 Hz"], [440, "440 Hz"], [999.4, "999 Hz"], [1000, "1.00 kHz"], [1234.5, "1.23 kHz"], [12345, "12.3 kHz"]];
  const notes = [[440, "A4"], [450, "A4 +39¢"], [261.6256, "C4"], [27.5, "A0"], [8.1758, "C-1"], [466.1638, "A#4"], [435, "A4 -20¢"]];
  const parsedFreqs = [["1000", 1000], ["1,000", 1000], ["12,000.5", 12000.5], ["1.5k", 1500], ["2 kHz", 2000], [" 3 KHZ ", 3000], [".5k", 500],
    ["1,00", null], ["abc", null], ["", null], ["1.2.3", null], ["-5", null], ["5 Hz", null]];
  const parsedNotes = [["A4", 69], ["a4", 69], ["C#5", 73], ["Bb3", 58], ["E♭2", 39], ["F sharp 1", 30], ["C-1", 0], ["G9", 127],
    ["G#9", null], ["H4", null], ["A10", null], ["A", null], ["4", null]];
  const frames = [["AAEC", 3, [0, 1, 2]], ["AAE=", 2, [0, 1]], ["AA==", 1, [0]], ["AA", 1, [0]], ["/+8=", 2, [255, 239]],
    ["AAE", 3, null], ["AAEC", 2, null], ["AA=E", 2, null], ["AA===", 1, null], ["AA E", 2, null], ["AA-_", 3, null], ["A", 0, null]];
  await withEq(null, async ({ page }) => {
    const got = await page.evaluate(([f, n, pf, pn, fr]) => ({
      freq: f.map(([hz]) => userEqFreqText(hz)),
      notes: n.map(([hz]) => userEqNoteText(hz, true)),
      parsedFreqs: pf.map(([t]) => userEqParseFreq(t)),
      parsedNotes: pn.map(([t]) => userEqParseNote(t)),
      frames: fr.map(([text, expected]) => {
        const out = new Uint8Array(4);
        return spectrumDecodeBase64(text, out, expected) ? Array.from(out.slice(0, expected)) : null;
      }),
    }), [freqTexts, notes, parsedFreqs, parsedNotes, frames]);
    assert.deepEqual(got.freq, freqTexts.map((c) => c[1]));
    assert.deepEqual(got.notes, notes.map((c) => c[1]));
    assert.deepEqual(got.parsedFreqs, parsedFreqs.map((c) => c[1]));
    assert.deepEqual(got.parsedNotes, parsedNotes.map((c) => c[1]));
    assert.deepEqual(got.frames, frames.map((c) => c[2]));
  });
});

// ---------------------------------------------------------------------------------------
// Safe headroom
// ---------------------------------------------------------------------------------------

const readout = (page) => page.evaluate(() => ({ text: byId("eqHeadroomReadout").textContent, title: byId("eqHeadroomReadout").title }));

test("the safe-headroom readout: the largest boost over channels, tabs and the LFE gain", async () => {
  const lfeState = { meterInputNames: ["L", "R", "LFE"], meterCfgInputCount: 3, meterInputIsLfe: [false, false, true] };
  const cases = [
    ["two +6 dB bells at one frequency", model({ bands: [peak(1000, 6), peak(1000, 6)] }), {}, "-12.0 dB"],
    ["cuts only", model({ bands: [{ type: "hpf", f: 80, slope: 24, shape: "lr" }] }), {}, "0.0 dB"],
    ["a cut and a dip", model({ bands: [{ type: "lpf", f: 9000, slope: 12, shape: "butterworth" }, peak(300, -6)] }), {}, "0.0 dB"],
    ["the chain's master gain does not count", model({ bands: [peak(1000, 3)], masterDb: 9 }), {}, "-3.0 dB"],
    ["a tab on the second channel adds its chain and gain", model({ bands: [peak(1000, 2)] }, { tabs: [{ id: "t_1", bands: [peak(1000, 3)], gainDb: 1, groups: [false, true] }] }), {}, "-6.0 dB"],
    ["a bypassed tab still counts, as in the engine", model({ bands: [] }, { tabs: [{ id: "t_1", bands: [peak(1000, 4)], groups: [true, true], tabBypass: true }] }), {}, "-4.0 dB"],
    ["the LFE gain on the LFE channel", model({ bands: [peak(60, 2)], lfeGainDb: 3 }), lfeState, "-5.0 dB"],
    ["a negative LFE gain lowers only that channel", model({ bands: [peak(60, 2)], lfeGainDb: -6 }), lfeState, "-2.0 dB"],
  ];
  for (const [name, eq, state, text] of cases) {
    await withEq(eq, async ({ page }) => {
      await page.click("#eqOptionsBtn");
      assert.equal((await readout(page)).text, text, name);
    }, { state });
  }
});

/** One band of identical sections from the designs' closed forms (g, k and the output mix),
    and its largest boost from 1 Hz to fs/2, found by a dense sweep: independent of the
    frequencies the page looks at. */
function referenceBand(type, f, gainDb, q, sections = 1, fs = 48000) {
  const t = Math.tan(Math.PI * f / fs), a = Math.pow(10, gainDb / 40), k = 1 / q;
  const mix = {
    hpf: [t, k, 1, -k, -1], lpf: [t, k, 0, 0, 1],
    ls: [t / Math.sqrt(a), k, 1, k * (a - 1), a * a - 1], hs: [t * Math.sqrt(a), k, a * a, k * (1 - a) * a, 1 - a * a],
    peak: [t, 1 / (q * a), 1, (a * a - 1) / (q * a), 0],
  }[type];
  return { g: mix[0], k: mix[1], m0: mix[2], m1: mix[3], m2: mix[4], sections, fs };
}
function referenceDb(b, f) {
  // H = m0 + (m1 s + m2) / (s^2 + k s + 1) with s = j tan(pi f / fs) / g.
  const w = Math.tan(Math.PI * f / b.fs) / b.g;
  const dr = 1 - w * w, di = b.k * w, nr = b.m2, ni = b.m1 * w;
  const den = dr * dr + di * di;
  const hr = b.m0 + (nr * dr + ni * di) / den, hi = (ni * dr - nr * di) / den;
  return b.sections * 10 * Math.log10(hr * hr + hi * hi);
}
function trueMaximumDb(b) {
  const top = Math.log(b.fs / 2), steps = 200000;
  let best = -Infinity, at = 0;
  for (let i = 0; i <= steps; i++) {
    const level = referenceDb(b, Math.exp(top * i / steps));
    if (level > best) { best = level; at = i; }
  }
  for (let j = -1000; j <= 1000; j++) best = Math.max(best, referenceDb(b, Math.exp(Math.min(top, Math.max(0, top * (at + j / 1000) / steps)))));
  return best;
}

test("a narrow or resonant band is trimmed to its designed response's true maximum", async () => {
  const cut = (type, f, q, slope) => ({ type, f, g: 0, q, on: true, slope, note: "" });
  const shelf = (type, f, g, q) => ({ type, f, g, q, on: true, slope: 12, note: "" });
  const cases = [
    ["peak Q 10 at 20 Hz", peak(20, 12, 10), referenceBand("peak", 20, 12, 10)],
    ["peak Q 10 at 1 kHz", peak(1000, 12, 10), referenceBand("peak", 1000, 12, 10)],
    ["peak Q 10 at 20 kHz", peak(20000, 12, 10), referenceBand("peak", 20000, 12, 10)],
    ["high-pass Q 10 at 1 kHz", cut("hpf", 1000, 10, 12), referenceBand("hpf", 1000, 0, 10)],
    ["low-pass Q 10 at 1 kHz", cut("lpf", 1000, 10, 12), referenceBand("lpf", 1000, 0, 10)],
    ["four high-pass sections of Q 3 at 200 Hz", cut("hpf", 200, 3, 48), referenceBand("hpf", 200, 0, 3, 4)],
    ["high shelf +12 dB Q 4 at 1 kHz", shelf("hs", 1000, 12, 4), referenceBand("hs", 1000, 12, 4)],
    ["low shelf +6 dB Q 3 at 100 Hz", shelf("ls", 100, 6, 3), referenceBand("ls", 100, 6, 3)],
  ];
  for (const [name, band, reference] of cases) {
    await withEq(model({ bands: [band] }), async ({ page }) => {
      await page.click("#eqOptionsBtn");
      const { title } = await readout(page);
      const removed = Number(/Peak boost removed: (\d+\.\d\d) dB\.$/.exec(title)[1]);
      const truth = trueMaximumDb(reference);
      assert.ok(Math.abs(removed - truth) <= 0.006, `${name}: the readout removes ${removed} dB, the band's maximum is ${truth.toFixed(3)} dB`);
    });
  }
});

test("the readout's tooltip, and no trim while safe headroom is off", async () => {
  await withEq(model({ bands: [peak(1000, 6), peak(1000, 6)], masterDb: -3 }), async ({ page, callsOf }) => {
    await page.click("#eqOptionsBtn");
    const title = (await readout(page)).title;
    const removed = /^Current post-EQ gain from safe headroom \(DSP matches this\)\. Peak boost removed: (\d+\.\d\d) dB\.$/.exec(title);
    assert.ok(removed && Math.abs(Number(removed[1]) - 12) <= 0.01, title);
    assert.equal(await page.isDisabled("#eqMasterGain"), true);
    assert.equal(await page.inputValue("#eqMasterGain"), "0.0");
    assert.equal(await page.getAttribute("#eqMasterGain", "title"), "Not applied while safe headroom is on (stored -3.0 dB). Turn off safe headroom to edit.");
    await page.click("#eqSafeHeadroom");
    assert.deepEqual(await readout(page), { text: "0.0 dB", title: "No headroom trim while this option is off." });
    assert.equal(await page.isDisabled("#eqMasterGain"), false);
    assert.equal(await page.inputValue("#eqMasterGain"), "-3.0");
    await until(async () => (await lastSent(callsOf)).all.safeHeadroom === false, "the change sent");
  });
});

test("the readout agrees with the engine's trim for the same model", async () => {
  // The engine's trim for this model is checked against the same number by the user EQ's
  // own tests; the page must show it too.
  await withEq(engineCase.model, async ({ page }) => {
    await page.click("#eqOptionsBtn");
    const { text, title } = await readout(page);
    assert.equal(text, "-" + engineCase.trimDb.toFixed(1) + " dB");
    assert.ok(title.endsWith("Peak boost removed: " + engineCase.trimDb.toFixed(2) + " dB."), title);
  }, { state: { hostSampleRate: engineCase.sampleRate, meterInputNames: engineCase.inputNames, meterCfgInputCount: engineCase.inputNames.length, meterInputIsLfe: engineCase.lfe } });
});

// ---------------------------------------------------------------------------------------
// Sending and receiving the model
// ---------------------------------------------------------------------------------------

test("changes are sent whole, at most one send per 16 ms, and pushes wait for the sends", async () => {
  await withEq(model({}), async ({ page, send, callsOf, release, advance }) => {
    await page.click(".eq-tab-add");
    assert.equal(await sentCount(callsOf), 1, "the first change is sent at once");
    const added = (await lastSent(callsOf)).activeTabId;
    assert.match(added, /^t_\d+$/);
    await page.click(".eq-tab[data-tab-id='all']");
    await page.click(`.eq-tab[data-tab-id='${added}']`);
    await advance(15);
    assert.equal(await sentCount(callsOf), 1, "changes within 16 ms wait");
    await advance(1);
    assert.equal(await sentCount(callsOf), 2, "one timer sends the newest model");
    assert.equal((await lastSent(callsOf)).activeTabId, added);
    // Both sends are in flight: a pushed model is ignored until both completed.
    await send("onState", { userEQ: model({ bands: [peak(500, 3)] }) });
    assert.equal((await shownModel(page)).all.bands.length, 0);
    await release("setUserEQState");
    await until(async () => (await page.evaluate(() => userEqSending)) === 1, "the first completion");
    await send("onState", { userEQ: model({ bands: [peak(500, 3)] }) });
    assert.equal((await shownModel(page)).all.bands.length, 0);
    await release("setUserEQState");
    await until(async () => (await page.evaluate(() => userEqSending)) === 0, "the second completion");
    await send("onState", { userEQ: model({ bands: [peak(500, 3)] }) });
    assert.equal((await shownModel(page)).all.bands.length, 1, "taken once nothing is in flight");
  }, { held: ["setUserEQState"], clock: true });
});

test("a push while the Freq field is being typed in, or while a handle is dragged, is ignored", async () => {
  await withEq(model({ bands: [peak(1000, 0)] }), async ({ page, send, callsOf }) => {
    const at = await handleAt(page, 0);
    await page.mouse.click(at.x, at.y);
    await page.click("#eqBandFreq");
    await page.keyboard.type("2k");
    await send("onState", { userEQ: model({ bands: [peak(500, 3)] }) });
    assert.equal((await shownModel(page)).all.bands[0].f, 1000);
    assert.equal(await page.inputValue("#eqBandFreq"), "2k", "the typing stays");
    await page.keyboard.press("Enter");
    await until(async () => (await lastSent(callsOf)).all.bands[0].f === 2000, "the entry sent");

    const from = await handleAt(page, 0);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.x + 20, from.y - 20, { steps: 3 });
    await until(async () => (await page.evaluate(() => userEqSending)) === 0 && !(await page.evaluate(() => userEqSendTimer)), "the drag's sends done");
    await send("onState", { userEQ: model({ bands: [peak(500, 3)] }) });
    assert.notEqual((await shownModel(page)).all.bands[0].f, 500);
    await page.mouse.up();
    await until(async () => (await page.evaluate(() => userEqSending)) === 0 && !(await page.evaluate(() => userEqSendTimer)), "the release sent");
    await send("onState", { userEQ: model({ bands: [peak(500, 3)] }) });
    assert.equal((await shownModel(page)).all.bands[0].f, 500, "taken after the release");
  });
});

test("a pushed sample rate moves the frequency limits and the plot's top", async () => {
  await withEq(model({ bands: [peak(1000, 0)] }), async ({ page, send }) => {
    assert.equal(await page.evaluate(() => userEqGrid().top), 23999);
    await send("onState", { hostSampleRate: 96000, userEQ: model({ bands: [{ ...peak(1000, 0), f: 45000 }] }) });
    assert.equal(await page.evaluate(() => userEqGrid().top), 40000);
    assert.equal((await shownModel(page)).all.bands[0].f, 45000);
    await send("onState", { hostSampleRate: 44100, userEQ: model({ bands: [{ ...peak(1000, 0), f: 45000 }] }) });
    assert.equal((await shownModel(page)).all.bands[0].f, 22049);
  });
});

// ---------------------------------------------------------------------------------------
// Graph gestures
// ---------------------------------------------------------------------------------------

const settle = (page) => until(async () => page.evaluate(() => userEqSending === 0 && userEqSendTimer === null && userEqDrag === null), "the sends to finish");

async function dragHandle(page, index, dx, dy, keys = []) {
  const from = await handleAt(page, index);
  await page.mouse.move(from.x, from.y);
  for (const key of keys) await page.keyboard.down(key);
  await page.mouse.down();
  await page.mouse.move(from.x + dx, from.y + dy, { steps: 4 });
  await page.mouse.up();
  for (const key of keys) await page.keyboard.up(key);
  await settle(page);
}

test("dragging a handle: Ctrl keeps the frequency, Alt the gain, Shift slows it, a bypassed band comes on", async () => {
  const start = model({ bands: [{ ...peak(1000, 0), on: false }] });
  const cases = [
    [[], true, 1],
    [["Control"], false, 1],
    [["Alt"], true, 0],
    [["Control", "Alt"], false, 0],
    [["Shift"], true, 0.25],
  ];
  await withEq(start, async ({ page, send, callsOf }) => {
    const L = await page.evaluate(() => userEqLayout());
    for (const [keys, moves, gainShare] of cases) {
      await send("onState", { userEQ: start });
      await dragHandle(page, 0, 40, -30, keys);
      const band = (await shownModel(page)).all.bands[0];
      const expectedF = await page.evaluate((share) => userEqFreqOfX(userEqLayout(), userEqXOfFreq(userEqLayout(), 1000) + 40 * share), keys.includes("Shift") ? 0.25 : 1);
      const name = keys.join("+") || "plain";
      if (moves) assert.ok(Math.abs(band.f - expectedF) / expectedF < 0.01, `${name}: f ${band.f} vs ${expectedF}`);
      else assert.equal(band.f, 1000, name);
      assert.ok(Math.abs(band.g - gainShare * (30 / L.ph) * 12) < 0.01, `${name}: g ${band.g}`);
      if (moves || gainShare > 0) {
        assert.equal(band.on, true, name + " switched the band on");
        assert.deepEqual((await lastSent(callsOf)).all.bands[0], band, name + " sent");
      }
    }
  });
});

test("clicks and double-clicks on the plot focus, clear the focus, reset and add bands", async () => {
  await withEq(model({ bands: [peak(1000, 4), { type: "hpf", f: 40, slope: 24, shape: "butterworth" }] }), async ({ page, send, callsOf, text }) => {
    const first = await handleAt(page, 0);
    await page.mouse.click(first.x, first.y);
    assert.equal(await text("#eqStripBand"), "Band 1");
    const empty = await plotAt(page, 300, -3);
    await page.mouse.click(empty.x, empty.y);
    assert.equal(await page.isVisible("#eqStripEmpty"), true);
    assert.equal(await text("#eqStripEmpty"), "Double-click the graph to add a new EQ band");

    await page.mouse.dblclick(first.x, first.y);
    await settle(page);
    assert.equal((await lastSent(callsOf)).all.bands[0].g, 0, "a double-click on a bell resets its gain");
    const cut = await handleAt(page, 1);
    await page.mouse.dblclick(cut.x, cut.y);
    assert.equal((await shownModel(page)).all.bands[1].slope, 24, "a cut keeps its settings");

    await page.mouse.dblclick(empty.x, empty.y);
    await settle(page);
    const added = (await lastSent(callsOf)).all.bands[2];
    assert.equal(added.type, "peak");
    assert.ok(Math.abs(added.f - 300) < 3, String(added.f));
    assert.deepEqual([added.g, added.q, added.on], [0, 0.7071, true]);
    assert.equal(await text("#eqStripBand"), "Band 3");

    await send("onState", { userEQ: model({ bands: Array.from({ length: 8 }, (_, i) => peak(100 * (i + 1), 0)) }) });
    const high = await plotAt(page, 12000, 4);
    await page.mouse.dblclick(high.x, high.y);
    assert.equal((await shownModel(page)).all.bands.length, 8, "no ninth band");
  });
});

test("the wheel: Q over a bell, the slope over a cut, the range over the left axis", async () => {
  await withEq(model({ bands: [peak(1000, 3, 0.7071), { type: "hpf", f: 40, slope: 12, shape: "butterworth" }, { type: "lpf", f: 15000, slope: 24, shape: "lr" }] }), async ({ page }) => {
    // A pause before each notch keeps the fine step.
    const notch = async (point, deltaY) => {
      await pause(150);
      await page.mouse.move(point.x, point.y);
      await page.mouse.wheel(0, deltaY);
      await settle(page);
    };
    const bands = async () => (await shownModel(page)).all.bands;
    const bell = await handleAt(page, 0);
    await notch({ x: bell.x + 30, y: bell.y + 40 }, -100);
    const p = Math.log(0.7071 / 0.1) / Math.log(500);
    const up = 0.7071 * Math.exp(0.014 * (0.22 + 0.78 * Math.pow(p, 1.02)));
    assert.ok(Math.abs((await bands())[0].q - up) < 1e-3, String((await bands())[0].q));
    await notch(bell, 100);
    assert.ok((await bands())[0].q < up);
    await notch(await handleAt(page, 1), -100);
    assert.equal((await bands())[1].slope, 18);
    await notch(await handleAt(page, 2), 100);
    assert.equal((await bands())[2].slope, 12, "Linkwitz-Riley steps by 12 dB");
    const box = await page.locator("#eqCanvas").boundingBox();
    await notch({ x: box.x + 10, y: box.y + 80 }, 100);
    await notch({ x: box.x + 10, y: box.y + 80 }, 100);
    assert.equal(await page.evaluate(() => userEqRange), 8, "wheel down widens");
    for (let i = 0; i < 8; i++) await notch({ x: box.x + 10, y: box.y + 80 }, -100);
    assert.equal(await page.evaluate(() => userEqRange), 2);
  });
});

test("hovering a handle names the band and its settings", async () => {
  await withEq(model({ bands: [{ ...peak(1000, 3.5, 1.41), note: "vocal" }, { type: "hpf", f: 40, slope: 24, shape: "lr", on: false }] }), async ({ page }) => {
    const lines = () => page.evaluate(() => byId("eqHover").hidden ? null : Array.from(byId("eqHover").children, (d) => d.textContent));
    const bell = await handleAt(page, 0);
    await page.mouse.move(bell.x + 5, bell.y + 5);
    assert.deepEqual(await lines(), ["Band 1 · Peak", "1.00 kHz · B5 +21¢", "vocal", "Gain +3.50 dB", "Q 1.41"]);
    const cut = await handleAt(page, 1);
    await page.mouse.move(cut.x, cut.y - 6);
    assert.deepEqual(await lines(), ["Band 2 · High pass", "40 Hz · D#1 +49¢", "Slope 24 dB/oct · Linkwitz–Riley", "Bypassed"]);
    await page.mouse.move(bell.x + 200, bell.y + 60);
    assert.equal(await lines(), null);
  });
});

// ---------------------------------------------------------------------------------------
// Menus
// ---------------------------------------------------------------------------------------

const menuTexts = (page) => page.evaluate(() => byId("eqBandMenu").hidden ? null : Array.from(byId("eqBandMenu").querySelectorAll(":scope > .eq-menu-item, :scope > .eq-menu-title"), (el) => el.textContent));
/** A right-click; menus ignore a second opening within 120 ms, so it waits that long first. */
async function rightClick(page, point) {
  await pause(150);
  await page.mouse.click(point.x, point.y, { button: "right" });
}
const clickMenuItem = (page, name) => page.locator("#eqBandMenu .eq-menu-item", { hasText: name }).first().click();

test("the band menu bypasses, resets, changes the type and deletes", async () => {
  await withEq(model({ bands: [{ ...peak(1000, 5, 3), note: "x" }, { type: "ls", f: 100, g: 4, q: 2 }] }), async ({ page, callsOf }) => {
    const at = await handleAt(page, 0);
    await rightClick(page, at);
    assert.deepEqual(await menuTexts(page), ["Bypass band", "Reset band", "Filter type", "Delete band"]);
    await clickMenuItem(page, "Bypass band");
    assert.equal(await menuTexts(page), null, "the menu closes after an action");
    await settle(page);
    assert.equal((await lastSent(callsOf)).all.bands[0].on, false);
    await rightClick(page, at);
    assert.equal((await menuTexts(page))[0], "Enable band");
    await clickMenuItem(page, "Reset band");
    await settle(page);
    const reset = (await lastSent(callsOf)).all.bands[0];
    assert.deepEqual([reset.type, reset.f, reset.g, reset.q, reset.on, reset.slope, reset.note], ["peak", 1000, 0, 0.7071, true, 12, ""]);

    const shelf = await handleAt(page, 1);
    await rightClick(page, shelf);
    await clickMenuItem(page, "Reset band");
    await settle(page);
    assert.deepEqual((({ type, g, q }) => [type, g, q])((await lastSent(callsOf)).all.bands[1]), ["ls", 0, 0.7071], "a shelf stays a shelf");

    const bell = await handleAt(page, 0);
    await rightClick(page, bell);
    await page.hover("#eqBandMenu .has-submenu");
    assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll(".eq-submenu .eq-menu-item"), (el) => el.textContent)), ["Low shelf", "High shelf", "High pass", "Low pass"]);
    await page.locator(".eq-submenu .eq-menu-item", { hasText: "High pass" }).click();
    await settle(page);
    const cut = (await lastSent(callsOf)).all.bands[0];
    assert.deepEqual([cut.type, cut.shape, cut.slope, cut.g], ["hpf", "butterworth", 12, 0]);
    const cutAt = await handleAt(page, 0);
    await rightClick(page, cutAt);
    assert.deepEqual(await menuTexts(page), ["Bypass band", "Filter type", "Delete band"], "no reset for a cut without a preset");
    await clickMenuItem(page, "Delete band");
    await settle(page);
    assert.deepEqual((await lastSent(callsOf)).all.bands.map((b) => b.type), ["ls"]);
  });
});

test("the filter-type submenu closes 380 ms after the pointer leaves it", async () => {
  await withEq(model({ bands: [peak(1000, 2)] }), async ({ page, advance }) => {
    const at = await handleAt(page, 0);
    await rightClick(page, at);
    await page.hover("#eqBandMenu .has-submenu");
    const open = () => page.evaluate(() => document.querySelector(".eq-submenu") !== null);
    assert.equal(await open(), true);
    const item = await page.locator("#eqBandMenu .has-submenu").boundingBox();
    await page.mouse.move(item.x + 20, item.y - 25);
    await advance(370);
    assert.equal(await open(), true);
    await advance(20);
    assert.equal(await open(), false);
    assert.deepEqual(await menuTexts(page), ["Bypass band", "Reset band", "Filter type", "Delete band"], "the menu itself stays");
  }, { clock: true });
});

test("the add-filter menu adds a band at the pointer, or says the maximum is reached", async () => {
  await withEq(model({ bands: [peak(100, 2)] }), async ({ page, send, callsOf, text }) => {
    const where = await plotAt(page, 2000, -4);
    await rightClick(page, where);
    assert.deepEqual(await menuTexts(page), ["Add filter", "Low shelf", "High shelf", "High pass", "Low pass"]);
    await clickMenuItem(page, "Low pass");
    await settle(page);
    const added = (await lastSent(callsOf)).all.bands[1];
    assert.deepEqual([added.type, added.shape, added.g, added.slope], ["lpf", "butterworth", 0, 12]);
    assert.ok(Math.abs(added.f - 2000) < 20, String(added.f));
    assert.equal(await text("#eqStripBand"), "Band 2");

    // A primary press outside closes the menu, and so does Escape.
    await rightClick(page, where);
    await page.mouse.click(5, 5);
    assert.equal(await menuTexts(page), null);
    await rightClick(page, where);
    await page.keyboard.press("Escape");
    assert.equal(await menuTexts(page), null);

    await send("onState", { userEQ: model({ bands: Array.from({ length: 8 }, (_, i) => peak(100 * (i + 1), 0)) }) });
    const free = await plotAt(page, 15000, -5);
    await rightClick(page, free);
    assert.deepEqual(await menuTexts(page), ["Maximum bands (8) reached"]);
  });
});

// ---------------------------------------------------------------------------------------
// Band strip
// ---------------------------------------------------------------------------------------

test("the band strip's fields take entries, restore bad ones and follow the type", async () => {
  await withEq(model({ bands: [peak(1000, 0, 1)] }), async ({ page, callsOf }) => {
    const at = await handleAt(page, 0);
    await page.mouse.click(at.x, at.y);
    assert.equal(await page.inputValue("#eqBandFreq"), "1000.00");
    assert.equal(await page.inputValue("#eqBandNote"), "B5");
    const enter = async (selector, typed) => {
      await page.click(selector);
      await page.fill(selector, typed);
      await page.keyboard.press("Enter");
      await settle(page);
      return (await shownModel(page)).all.bands[0];
    };
    const entries = [
      ["#eqBandFreq", "1.5k", "f", 1500, "1500.00"],
      ["#eqBandFreq", "1,200", "f", 1200, "1200.00"],
      ["#eqBandFreq", "abc", "f", 1200, "1200.00"],
      ["#eqBandFreq", "30k", "f", 1200, "1200.00"],
      ["#eqBandNote", "A4", "f", 440, "440.00"],
      ["#eqBandNote", "H2", "f", 440, "440.00"],
      ["#eqBandGain", "4.25", "g", 4.25, "4.25"],
      ["#eqBandGain", "20", "g", 12, "12.00"],
      ["#eqBandQ", "2", "q", 2, "2.000"],
    ];
    for (const [selector, typed, key, value, shown] of entries) {
      const band = await enter(selector, typed);
      assert.equal(band[key], value, `${selector} ${typed}`);
      assert.equal(await page.inputValue(key === "f" ? "#eqBandFreq" : selector), shown, `${selector} ${typed} shown`);
    }
    assert.equal((await lastSent(callsOf)).all.bands[0].q, 2);
    const shown = async () => page.evaluate(() => ["eqBandGainRow", "eqBandQRow", "eqBandSlopeRow", "eqBandShapeRow"].filter((id) => !byId(id).hidden));
    assert.deepEqual(await shown(), ["eqBandGainRow", "eqBandQRow"]);
    await page.selectOption("#eqBandType", "hpf");
    await settle(page);
    assert.deepEqual(await shown(), ["eqBandSlopeRow", "eqBandShapeRow"]);
    assert.equal((await shownModel(page)).all.bands[0].shape, "butterworth");
    await page.selectOption("#eqBandShape", "lr");
    assert.equal(await page.inputValue("#eqBandSlope"), "12");
    const band = await enter("#eqBandSlope", "30");
    assert.deepEqual([band.shape, band.slope], ["lr", 24]);
  });
});

test("an entry being typed lands on its own band when another handle or tab is pressed", async () => {
  await withEq(model({ bands: [peak(1000, 0), peak(100, 3)] }, { tabs: [{ id: "t_1", bands: [peak(5000, 1)], groups: [true, true] }] }), async ({ page }) => {
    await page.mouse.click((await handleAt(page, 0)).x, (await handleAt(page, 0)).y);
    await page.fill("#eqBandFreq", "2k");
    const second = await handleAt(page, 1);
    await page.mouse.click(second.x, second.y);
    await settle(page);
    assert.deepEqual((await shownModel(page)).all.bands.map((b) => b.f), [2000, 100]);
    assert.equal(await page.inputValue("#eqBandFreq"), "100.00");
    await page.fill("#eqBandGain", "-2");
    await page.click(".eq-tab[data-tab-id='t_1']");
    await settle(page);
    const m = await shownModel(page);
    assert.deepEqual([m.all.bands[1].g, m.tabs[1].bands[0].g], [-2, 1]);
  });
});

test("strip gestures: drag, wheel and double-click defaults", async () => {
  await withEq(model({ bands: [peak(1000, 0, 0.7071)] }), async ({ page }) => {
    const at = await handleAt(page, 0);
    await page.mouse.click(at.x, at.y);
    const band = async () => (await shownModel(page)).all.bands[0];
    const box = await page.locator("#eqBandGain").boundingBox();
    await page.mouse.move(box.x + 20, box.y + 10);
    await page.mouse.down();
    await page.mouse.move(box.x + 20, box.y, { steps: 5 });
    await page.mouse.up();
    assert.ok(Math.abs((await band()).g - 0.8) < 1e-9, "10 px up at 0.08 dB per pixel");
    await page.dblclick("#eqBandGain");
    assert.equal((await band()).g, 0);
    await page.dblclick("#eqBandQ");
    assert.equal((await band()).q, 1, "the plain Q default is 1");
    await page.dblclick("#eqBandFreq");
    assert.equal((await band()).f, 1000, "the frequency has no plain default");
    const freq = await page.locator("#eqBandFreq").boundingBox();
    await page.mouse.move(freq.x + 10, freq.y + 5);
    await page.mouse.wheel(0, -100);
    await settle(page);
    const up = (await band()).f;
    assert.ok(up >= 1001 && up < 1100, String(up));
    await pause(150);
    await page.mouse.wheel(0, 100);
    await settle(page);
    assert.ok((await band()).f < up);
    const note = await page.locator("#eqBandNote").boundingBox();
    await wheelUpOver(page, note);
    assert.equal(await page.inputValue("#eqBandNote"), "C6", "one semitone up");
  });
});

async function wheelUpOver(page, box) {
  await pause(150);
  await page.mouse.move(box.x + 10, box.y + 5);
  await page.mouse.wheel(0, -100);
  await settle(page);
}

test("the strip collapses, and remembers it", async () => {
  await withEq(model({ bands: [peak(1000, 0)] }), async ({ page, text }) => {
    assert.equal(await text("#eqStripToggle"), "Show band controls");
    assert.equal(await page.isVisible("#eqStrip"), false);
    await page.click("#eqStripToggle");
    assert.equal(await page.isVisible("#eqStrip"), true);
    assert.equal(await text("#eqStripToggle"), "Hide band controls");
    assert.equal(await page.evaluate(() => localStorage.getItem("eqBandStripExpanded")), "1");
    await page.click("#eqStripToggle");
    assert.equal(await page.evaluate(() => localStorage.getItem("eqBandStripExpanded")), "0");
  }, { storage: { eqBandStripExpanded: "0" } });
});

// ---------------------------------------------------------------------------------------
// Tabs and the Target preset
// ---------------------------------------------------------------------------------------

const tabTexts = (page) => page.evaluate(() => Array.from(byId("eqTabs").children, (b) => b.querySelector(".eq-tab-label") ? b.querySelector(".eq-tab-label").textContent : b.textContent));
const activeTab = (page) => page.evaluate(() => byId("eqTabs").querySelector(".eq-tab.active").dataset.tabId);

test("numbered tabs: add, name by position, rename, remove, and at most eight", async () => {
  await withEq(model({}), async ({ page, callsOf }) => {
    assert.equal(await page.getAttribute(".eq-tab[data-tab-id='all']", "title"), "Left-click: ALL chain. Right-click: Bypass.");
    assert.equal(await page.getAttribute(".eq-tab-add", "title"), "Add numbered EQ tab");
    await page.click(".eq-tab-add");
    assert.equal(await page.isVisible("#eqOptionsPanel"), true, "a new tab opens the options");
    const first = await activeTab(page);
    assert.deepEqual((await shownModel(page)).tabs[1].groups, [false, false], "no groups ticked");
    await page.click(".eq-tab-add");
    const second = await activeTab(page);
    assert.deepEqual(await tabTexts(page), ["ALL", "EQ 1", "EQ 2", "+"]);

    await page.dblclick(`.eq-tab[data-tab-id='${first}']`);
    await page.keyboard.type("Surrounds");
    await page.keyboard.press("Enter");
    assert.deepEqual(await tabTexts(page), ["ALL", "Surrounds", "EQ 2", "+"]);
    await page.dblclick(`.eq-tab[data-tab-id='${first}']`);
    await page.keyboard.type("Nope");
    await page.keyboard.press("Escape");
    assert.deepEqual(await tabTexts(page), ["ALL", "Surrounds", "EQ 2", "+"], "Escape cancels");
    await page.dblclick(`.eq-tab[data-tab-id='${second}']`);
    await page.keyboard.press("Control+A");
    await page.keyboard.press("Backspace");
    await page.keyboard.press("Enter");
    assert.deepEqual(await tabTexts(page), ["ALL", "Surrounds", "EQ 2", "+"], "a blank name takes the default");
    await settle(page);
    assert.deepEqual((await lastSent(callsOf)).tabs.map((t) => t.name), ["Target", "Surrounds", ""]);

    // Removing a tab that is not active keeps the active one; removing the active one returns to ALL.
    await page.click(`.eq-tab[data-tab-id='${second}']`);
    await page.click(`.eq-tab[data-tab-id='${first}'] .eq-tab-close`);
    assert.deepEqual(await tabTexts(page), ["ALL", "EQ 1", "+"]);
    assert.equal(await activeTab(page), second);
    await page.click(`.eq-tab[data-tab-id='${second}'] .eq-tab-close`);
    assert.equal(await activeTab(page), "all");

    for (let i = 0; i < 7; i++) await page.click(".eq-tab-add");
    assert.equal((await shownModel(page)).tabs.length, 8);
    assert.equal(await page.locator(".eq-tab-add").count(), 0, "no + with eight tabs");
  });
});

test("right-click on a tab bypasses its chain", async () => {
  await withEq(model({}, { tabs: [{ id: "t_5", name: "Rear", bands: [peak(200, 2)], groups: [true, false] }] }), async ({ page, callsOf }) => {
    const open = async (id) => {
      const box = await page.locator(`.eq-tab[data-tab-id='${id}']`).boundingBox();
      await rightClick(page, { x: box.x + 8, y: box.y + box.height / 2 });
    };
    await open("all");
    assert.deepEqual(await menuTexts(page), ["Bypass"]);
    await clickMenuItem(page, "Bypass");
    await settle(page);
    assert.equal((await lastSent(callsOf)).all.tabBypass, true);
    assert.equal(await page.evaluate(() => document.querySelector(".eq-tab[data-tab-id='all']").classList.contains("bypassed")), true);
    await open("all");
    assert.deepEqual(await menuTexts(page), ["Enable"]);
    await page.keyboard.press("Escape");
    await open("t_5");
    await clickMenuItem(page, "Bypass");
    await settle(page);
    assert.deepEqual((await lastSent(callsOf)).tabs.map((t) => t.tabBypass), [false, true]);
    assert.equal(await activeTab(page), "all", "a right-click does not switch tabs");
  });
});

test("the Target tab: a factory target, the modified mark, and resets to the preset", async () => {
  await withEq(model({}, { presetTabEnabled: true }), async ({ page, callsOf }) => {
    assert.deepEqual(await tabTexts(page), ["ALL", "Target", "+"]);
    const box = await page.locator(".eq-tab[data-tab-id='target']").boundingBox();
    await rightClick(page, { x: box.x + 8, y: box.y + box.height / 2 });
    assert.deepEqual(await menuTexts(page), ["Bypass", "Target - Dolby Atmos Music"]);
    await clickMenuItem(page, "Target - Dolby Atmos Music");
    await settle(page);
    const sent = (await lastSent(callsOf)).tabs[0];
    assert.equal((await lastSent(callsOf)).activeTabId, "target");
    assert.equal(sent.name, "Target - Dolby Atmos Music");
    assert.deepEqual(sent.bands.map((b) => [b.type, b.f, b.g, b.q, b.on, b.slope]), [["ls", 160, 1, 0.707, true, 12], ["hs", 10000, -8, 0.475, true, 12]]);
    assert.deepEqual(sent._eqTargetPresetBands.map((b) => b.g), [1, -8]);
    assert.equal(sent._eqTargetPresetGainDb, 0);
    const modified = () => page.evaluate(() => document.querySelector(".eq-tab[data-tab-id='target']").classList.contains("modified"));
    assert.equal(await modified(), false);

    await dragHandle(page, 1, 0, -40);
    assert.equal(await modified(), true, "edited away from the preset");
    const shelf = await handleAt(page, 1);
    await page.mouse.dblclick(shelf.x, shelf.y);
    await settle(page);
    assert.equal((await lastSent(callsOf)).tabs[0].bands[1].g, -8, "a double-click restores the preset's band");
    assert.equal(await modified(), false);

    // The strip's and the options' double-click defaults come from the preset too.
    await page.mouse.click(shelf.x, shelf.y);
    await page.fill("#eqBandQ", "3");
    await page.keyboard.press("Enter");
    await page.dblclick("#eqBandQ");
    await settle(page);
    assert.equal((await shownModel(page)).tabs[0].bands[1].q, 0.475);
    await rightClick(page, await handleAt(page, 1));
    assert.deepEqual(await menuTexts(page), ["Bypass band", "Reset band", "Filter type", "Delete band"]);
    await page.keyboard.press("Escape");
    await page.click("#eqOptionsBtn");
    await page.fill("#eqTabGain", "4");
    await page.keyboard.press("Enter");
    assert.equal((await shownModel(page)).tabs[0].gainDb, 4);
    await page.dblclick("#eqTabGain");
    assert.equal((await shownModel(page)).tabs[0].gainDb, 0);
  });
  // The Target tab hides again when the plug-in says so, and ALL takes over.
  await withEq(model({}, { presetTabEnabled: true, activeTabId: "target" }), async ({ page, send }) => {
    assert.equal(await activeTab(page), "target");
    await send("onState", { userEQ: model({}, { activeTabId: "target" }) });
    assert.deepEqual(await tabTexts(page), ["ALL", "+"]);
    assert.equal(await activeTab(page), "all");
  });
});

// ---------------------------------------------------------------------------------------
// Options panel
// ---------------------------------------------------------------------------------------

test("the options on a tab: its groups by channel name, its gain, and the help", async () => {
  await withEq(model({}, { activeTabId: "t_1", tabs: [{ id: "t_1", bands: [], groups: [] }] }), async ({ page, send, callsOf }) => {
    await page.click("#eqOptionsBtn");
    const labels = () => page.evaluate(() => Array.from(document.querySelectorAll("#eqOptionsPanel .eq-group"), (l) => l.textContent));
    assert.deepEqual(await labels(), ["Left", "Right"]);
    await page.locator("#eqOptionsPanel .eq-group", { hasText: "Right" }).click();
    await settle(page);
    assert.deepEqual((await lastSent(callsOf)).tabs[1].groups, [false, true]);
    await page.fill("#eqTabGain", "2.34");
    await page.keyboard.press("Enter");
    await settle(page);
    assert.equal((await lastSent(callsOf)).tabs[1].gainDb, 2.3, "0.1 dB steps");
    await page.fill("#eqTabGain", "40");
    await page.keyboard.press("Enter");
    assert.equal(await page.inputValue("#eqTabGain"), "18.0");

    await page.click("#eqOptionsPanel .help-button");
    assert.match(await page.textContent("#eqOptionsPanel .help-panel"), /^EQ settings on each tab apply only to the selected groups/);
    assert.equal(await page.isVisible("#eqOptionsPanel .help-panel"), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.isVisible("#eqOptionsPanel .help-panel"), false, "Escape closes the help first");
    assert.equal(await page.isVisible("#eqOptionsPanel"), true);
    await page.keyboard.press("Escape");
    assert.equal(await page.isVisible("#eqOptionsPanel"), false);

    // Without channel names the groups are numbered: eight of them when nothing is known.
    await send("onState", { meterInputNames: [], meterCfgInputCount: 0 });
    await page.click("#eqOptionsBtn");
    assert.deepEqual(await labels(), ["Ch 1", "Ch 2", "Ch 3", "Ch 4", "Ch 5", "Ch 6", "Ch 7", "Ch 8"]);
    await page.mouse.click(5, 5);
    assert.equal(await page.isVisible("#eqOptionsPanel"), false, "a press outside closes it");
  });
});

test("the options on ALL: the gain, the LFE row with a calibration's LFE input, and the spectrum source", async () => {
  const lfeState = { meterInputNames: ["L", "R", "LFE"], meterCfgInputCount: 3, meterInputIsLfe: [false, false, true] };
  await withEq(model({ safeHeadroom: false }), async ({ page, send, callsOf }) => {
    await page.click("#eqOptionsBtn");
    assert.equal(await page.locator("#eqLfeGain").count(), 0, "no LFE input, no LFE row");
    await page.fill("#eqMasterGain", "-4.56");
    await page.keyboard.press("Enter");
    await settle(page);
    assert.equal((await lastSent(callsOf)).all.masterDb, -4.6);
    await send("onState", lfeState);
    assert.equal(await page.locator("#eqLfeGain").count(), 1);
    await page.fill("#eqLfeGain", "15");
    await page.keyboard.press("Enter");
    await page.click("#eqLfeMute");
    await settle(page);
    const all = (await lastSent(callsOf)).all;
    assert.deepEqual([all.lfeGainDb, all.lfeMute], [12, true]);
    assert.equal(await page.getAttribute("#eqLfeMute", "aria-pressed"), "true");
    assert.equal(await page.getAttribute("#eqSpectrumSource", "title"), "The signal whose spectrum is drawn behind the EQ graph");
    await page.selectOption("#eqSpectrumSource", "1");
    assert.deepEqual(await callsOf("setSpectrumSource"), [[1]]);
    // A pushed source changes the choice without calling back.
    await send("onState", { spectrumSource: 0 });
    assert.equal(await page.inputValue("#eqSpectrumSource"), "0");
    assert.deepEqual(await callsOf("setSpectrumSource"), [[1]]);
  });
});

// ---------------------------------------------------------------------------------------
// The spectrum overlay
// ---------------------------------------------------------------------------------------

const BINS = [0, 50, 200, 1000, 5000, 12000];
const spectrumConfig = (epoch, extra = {}) => ({ epoch, sr: 48000, fftSize: 16384, source: "input", channels: 2, freqs: BINS, minDb: -90, stepDb: 0.5, ...extra });
const frameOf = (epoch, rows) => ({ e: epoch, n: rows.length, b: Buffer.from(rows.flat()).toString("base64") });
const shownLevels = (page) => page.evaluate(() => spectrumLevels ? Array.from(spectrumLevels.slice(0, spectrumShownChannels * spectrumConfig.freqs.length)) : null);
const untilWanted = (advance, callsOf) => advanceUntil(advance, async () => (await callsOf("setSpectrumActive")).length > 0, "the overlay to ask for frames");
const paintedPixels = (page) => page.evaluate(() => {
  const canvas = byId("spectrumOverlay");
  const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  let n = 0;
  for (let i = 3; i < data.length; i += 4) if (data[i] > 0) n++;
  return n;
});

test("the overlay asks for frames while the graph is on screen: Settings over it keeps it, fullscreen meters stop it", async () => {
  await withPluginPage({ viewport: VIEWPORT, clock: true }, async ({ page, send, callsOf, advance }) => {
    await advance(200);
    assert.deepEqual(await callsOf("setSpectrumActive"), [], "before the main screen, not wanted: nothing sent");
    await send("onState", fullState);
    await untilWanted(advance, callsOf);
    assert.deepEqual(await callsOf("setSpectrumActive"), [[true]]);
    await page.click("#settingsBtn");
    await advance(150);
    await page.click("#settingsCloseBtn");
    await advance(150);
    assert.deepEqual(await callsOf("setSpectrumActive"), [[true]], "the Settings overlay covering the graph keeps it");
    // With reduced motion the meters' slide is immediate; clicks go to where the strip is.
    await page.emulateMedia({ reducedMotion: "reduce" });
    const clickStrip = async () => {
      const box = await page.locator("#meterStrip").boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height - 20);
    };
    await clickStrip();
    assert.deepEqual(await callsOf("setSpectrumActive"), [[true], [false]], "fullscreen meters stop it at once");
    await advance(500);
    await clickStrip();
    await advanceUntil(advance, async () => (await callsOf("setSpectrumActive")).length === 3, "back from fullscreen");
    assert.deepEqual(await callsOf("setSpectrumActive"), [[true], [false], [true]]);
    // The page shrinks until the graph is out of view.
    await page.evaluate(() => { byId("eqCard").closest(".cards").scrollTop = 0; });
    await page.setViewportSize({ width: 1024, height: 400 });
    await advanceUntil(advance, async () => (await callsOf("setSpectrumActive")).length === 4, "out of view");
    assert.deepEqual((await callsOf("setSpectrumActive")).at(-1), [false]);
  });
});

test("frames are taken only for the current layout, the chosen source and the exact byte count", async () => {
  await withEq(model({}), async ({ page, send, advance, callsOf }) => {
    await send("onState", { spectrumConfig: spectrumConfig(3) });
    await untilWanted(advance, callsOf);
    const good = [[180, 160, 100, 40, 0, 20], [10, 20, 30, 40, 50, 60]];
    await send("onSpectrumData", frameOf(3, good));
    await advance(20);
    assert.deepEqual(await shownLevels(page), good.flat().map((b) => -90 + b * 0.5));
    assert.ok((await paintedPixels(page)) > 0, "the traces are painted");

    const held = await shownLevels(page);
    const dropped = [
      ["an old epoch", frameOf(2, [[1, 1, 1, 1, 1, 1]])],
      ["one byte short", { e: 3, n: 1, b: Buffer.from([1, 2, 3, 4, 5]).toString("base64") }],
      ["more channels than configured", frameOf(3, [[1, 1, 1, 1, 1, 1], [1, 1, 1, 1, 1, 1], [1, 1, 1, 1, 1, 1]])],
      ["not text", { e: 3, n: 1, b: [1, 2, 3] }],
      ["a character outside the alphabet", { e: 3, n: 1, b: "AAAA-AAA" }],
    ];
    for (const [name, frame] of dropped) {
      await send("onSpectrumData", frame);
      await advance(20);
      assert.deepEqual(await shownLevels(page), held, name);
    }
    assert.deepEqual(await page.evaluate(() => Array.from(spectrumBytes)), new Array(12).fill(0), "a bad frame zeroes the byte buffer");

    // A new layout clears the overlay, and the old epoch's frames no longer count.
    await send("onState", { spectrumConfig: spectrumConfig(4) });
    assert.equal(await paintedPixels(page), 0);
    await send("onSpectrumData", frameOf(3, good));
    await advance(20);
    assert.deepEqual(await shownLevels(page), []);
    // A layout for the other source than the one chosen: its frames are not shown.
    await send("onState", { spectrumConfig: spectrumConfig(5, { source: "output" }) });
    await send("onSpectrumData", frameOf(5, good));
    await advance(20);
    assert.deepEqual(await shownLevels(page), []);
    // Only the calibration's input channels are drawn, unless extra channels are shown.
    await send("onState", { spectrumConfig: spectrumConfig(6), meterCfgInputCount: 1 });
    await send("onSpectrumData", frameOf(6, good));
    await advance(20);
    assert.equal((await shownLevels(page)).length, BINS.length);
    await send("onState", { showExtraChannels: true });
    await send("onSpectrumData", frameOf(6, good));
    await advance(20);
    assert.equal((await shownLevels(page)).length, 2 * BINS.length);
    // A layout without a valid scale clears everything.
    await send("onState", { spectrumConfig: spectrumConfig(7, { stepDb: 0 }) });
    assert.equal(await page.evaluate(() => spectrumConfig), null);
    assert.equal(await paintedPixels(page), 0);
  }, { clock: true });
});

test("traces fall 50 dB/s, starting 250 ms after the last frame", async () => {
  await withEq(model({}), async ({ page, send, advance, callsOf }) => {
    await send("onState", { spectrumConfig: spectrumConfig(3, { channels: 1 }) });
    await untilWanted(advance, callsOf);
    const level = async (i) => (await shownLevels(page))[i];
    await send("onSpectrumData", frameOf(3, [[180, 180, 180, 180, 180, 180]]));
    await advance(16);
    assert.equal(await level(0), 0);
    await advance(224);
    assert.equal(await level(0), 0, "a fresh frame holds");
    await advance(120);
    const a = await level(0);
    assert.ok(a < 0 && a > -6, String(a));
    await advance(320);
    const b = await level(0);
    assert.ok(Math.abs((a - b) - 16) < 1, `fell ${a - b} dB in 320 ms`);
    await advance(2000);
    assert.deepEqual(await shownLevels(page), new Array(6).fill(-90));
    assert.equal(await page.evaluate(() => spectrumHeld), false, "the stale frame is dropped at the floor");

    // A lower frame does not jump down: the traces fall to it.
    await send("onSpectrumData", frameOf(3, [[180, 180, 180, 180, 180, 180]]));
    await advance(16);
    await send("onSpectrumData", frameOf(3, [[100, 100, 100, 100, 100, 100]]));
    await advance(48);
    const c = await level(0);
    assert.ok(c < 0 && c > -3, String(c));
    for (let i = 0; i < 20; i++) {
      await send("onSpectrumData", frameOf(3, [[100, 100, 100, 100, 100, 100]]));
      await advance(50);
    }
    assert.equal(await level(0), -40, "and stop at it while frames keep coming");
  }, { clock: true });
});

test("a moving trace leaves nothing where it was: the canvas matches one painted whole", async () => {
  // On a display of two device pixels a CSS pixel, where a trace's corners are drawn mitred.
  await withEq(model({}), async ({ page, send, advance, callsOf }) => {
    await send("onState", { spectrumConfig: spectrumConfig(3) });
    await untilWanted(advance, callsOf);
    // The canvas as the paints left it, against the same levels painted on a cleared canvas.
    const matchesWholePaint = () => page.evaluate(() => {
      const canvas = byId("spectrumOverlay");
      const ctx = canvas.getContext("2d");
      const left = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      ctx.setTransform(1, 0, 0, 1, 0, 0);
      ctx.clearRect(0, 0, canvas.width, canvas.height);
      spectrumPaintedBand = null;
      spectrumPaint();
      const whole = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
      let differ = 0, painted = 0;
      for (let i = 3; i < whole.length; i += 4) {
        if (whole[i] > 0) painted++;
        if (left[i] !== whole[i]) differ++;
      }
      return { differ, painted };
    });
    const flat = (b) => new Array(BINS.length).fill(b);
    const steps = [
      // Sharp spikes and a bin at the floor (down to the bottom edge), on two channels.
      ["spikes", [[180, 0, 180, 20, 180, 40], [170, 10, 175, 0, 160, 150]], 20],
      ["a low flat frame, the traces falling to it", [flat(60), flat(50)], 200],
      ["fallen on", [flat(60), flat(50)], 600],
      ["back up at once", [[170, 175, 170, 175, 170, 175], flat(0)], 20],
      ["one channel", [[100, 120, 100, 120, 100, 120]], 20],
    ];
    for (const [name, rows, ms] of steps) {
      await send("onSpectrumData", frameOf(3, rows));
      await advance(ms);
      const { differ, painted } = await matchesWholePaint();
      assert.ok(painted > 0, `${name}: the traces are painted`);
      assert.equal(differ, 0, `${name}: ${differ} pixels differ from a whole repaint`);
    }
    // Teeth of every sharpness in the middle of the scale, bins closer and closer: the corners'
    // mitres reach past the points themselves.
    const teeth = [];
    for (let k = 0, f = 100; k < 60; k++) teeth.push((f *= 1 + 0.003 * (k + 1)));
    await send("onState", { spectrumConfig: spectrumConfig(4, { freqs: teeth }) });
    const sharp = teeth.map((_, i) => (i % 2 ? 60 : 140));
    for (const [name, rows] of [["teeth", [sharp, sharp.map((b) => b - 20)]], ["teeth, lower", [sharp.map((b) => b - 40)]]]) {
      await send("onSpectrumData", frameOf(4, rows));
      await advance(40);
      const { differ, painted } = await matchesWholePaint();
      assert.ok(painted > 0, `${name}: the traces are painted`);
      assert.equal(differ, 0, `${name}: ${differ} pixels differ from a whole repaint`);
    }
    // Cleared, nothing is left.
    await send("onState", { spectrumConfig: spectrumConfig(5) });
    assert.equal(await paintedPixels(page), 0);
  }, { clock: true, scale: 2 });
});
