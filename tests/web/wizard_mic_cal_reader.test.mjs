// The calibration-file reader: the readings it picks among delimiters, decimal commas
// and digit grouping, the header facts, the limits, the final check with its wire block,
// and corpora whose numbers and character classes come from Python (float(),
// unicodedata) rather than from the reader itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { loadWizardScript } from "./wizard_scripts.mjs";

const reader = loadWizardScript("mic_cal_reader.js", [
  "parseMicCalText", "micCalGateVerdict", "micCalEvaluate", "micCalSizeEstimate", "micCalReadNumber",
  "micCalOpensData", "micCalChooseInterpretation", "MIC_CAL_INTERPRETATIONS",
], { JSON });

// Results come from the script's own context: compare them as this context's data.
const plain = (value) => structuredClone(value);
const lines = (...rows) => rows.join("\n");

test("readings chosen among delimiters, decimal commas and grouping", () => {
  const cases = [
    { name: "semicolon with decimal comma", text: lines("20;0,5", "1000;-0,25"), freq: [20, 1000], gain: [0.5, -0.25], phase: null },
    { name: "blank-grouped decimal comma beside an ungrouped row", text: lines("500 0,2", "1 000,5 0,3"), freq: [500, 1000.5], gain: [0.2, 0.3], phase: null },
    { name: "kHz in the first column", text: lines("2kHz 1.5", "3 kHz 2"), freq: [2000, 3000], gain: [1.5, 2], phase: null },
    { name: "tab, dot, three columns", text: lines("20\t-1.5\t10", "40\t-1\t5"), freq: [20, 40], gain: [-1.5, -1], phase: [10, 5] },
    { name: "rows without a phase get 0", text: lines("20 1 45", "30 2", "40 3 90"), freq: [20, 30, 40], gain: [1, 2, 3], phase: [45, 0, 90] },
    { name: "sorted by frequency", text: lines("1000 1", "20 2", "500 3"), freq: [20, 500, 1000], gain: [2, 3, 1], phase: null },
    { name: "quoted comma fields", text: lines('"20","0.5"', '"1,000.5","-1"'), freq: [20, 1000.5], gain: [0.5, -1], phase: null },
    { name: "comma pairs of a decimal comma", text: lines("20,5,0,25", "100,0,-1,5"), freq: [20.5, 100], gain: [0.25, -1.5], phase: null },
    { name: "units and comments on the rows", text: lines("# freq gain", "20 Hz 0.5 dB // a", "40Hz -1dBSPL", "80 hz 2 dB SPL"), freq: [20, 40, 80], gain: [0.5, -1, 2], phase: null },
    { name: "a blank column, and a row with a value there", text: lines("20||0.5", "30||1", "40|0.5"), freq: [20, 30], gain: [0.5, 1], phase: null },
    { name: "a gain beyond 200 dB drops its row", text: lines("20 0.5", "30 250", "40 1"), freq: [20, 40], gain: [0.5, 1], phase: null },
    { name: "a quoted field with a comment after it", text: lines('"20";"0,5" // low', '"40";"1,5"'), freq: [20, 40], gain: [0.5, 1.5], phase: null },
  ];
  for (const c of cases) {
    const parsed = reader.parseMicCalText(c.text);
    assert.equal(parsed.ok, true, c.name + ": " + parsed.reason);
    assert.deepEqual(plain([parsed.freq, parsed.gain, parsed.phase]), [c.freq, c.gain, c.phase], c.name);
  }
});

test("the reading of a single row follows the interpretations' order on ties", () => {
  const cases = [
    { line: "1,000.5 0.3", values: [1000.5, 0.3] },
    { line: "1 000,5 0,3", values: [1, 0.5, 0.3] },
    { line: "2kHz 1.5", values: [2000, 1.5] },
  ];
  for (const c of cases) {
    const chosen = reader.micCalChooseInterpretation([c.line]);
    assert.deepEqual(plain(chosen.rows.map((row) => row.values)), [c.values], c.line);
  }
  assert.equal(reader.micCalChooseInterpretation(["2 1.5kHz"]).score.valid, 0, "kHz on the gain");
  assert.equal(reader.MIC_CAL_INTERPRETATIONS.length, 24);
});

test("header facts and the file's convention", () => {
  const data = lines("20 0.5", "40 1");
  const cases = [
    { name: "sens factor and a serial of model 1", head: '"Sens Factor =-1.23dB, SERNO: 7001234"', sens: -1.23, again: null, model: 1, response: true },
    { name: "model 2 and A-gain", head: "* serno: 8123456 AGain = 12.5 dB", sens: null, again: 12.5, model: 2, response: true },
    { name: "serial of the wrong length", head: "SERNO: 71234567", sens: null, again: null, model: null, response: true },
    { name: "sens factor out of range", head: "Sens Factor = 31dB", sens: null, again: null, model: null, response: true },
    { name: "first line decides", head: lines("sens factor=40dB", "sens factor=1dB"), sens: null, again: null, model: null, response: true },
    { name: "a correction curve", head: "# EQ Correction Curve for the mic", sens: null, again: null, model: null, response: false },
    { name: "a calibration correction", head: "Calibration correction file", sens: null, again: null, model: null, response: false },
  ];
  for (const c of cases) {
    const parsed = reader.parseMicCalText(c.head + "\n" + data);
    assert.deepEqual(plain([parsed.sens_factor_db, parsed.a_gain_db, parsed.umik_model, parsed.is_response_curve]),
      [c.sens, c.again, c.model, c.response], c.name);
  }
  const afterData = reader.parseMicCalText(data + "\nSens Factor =-1dB");
  assert.equal(afterData.sens_factor_db, null, "a header line after the data is ignored");
});

test("limits and refusals", () => {
  const long = "9".repeat(20000) + " 1";
  const cases = [
    { name: "not text", text: 42, reason: "not-text" },
    { name: "over the input limit", text: "1".repeat(1000001), reason: "too-large" },
    { name: "over the line limit", text: "\n".repeat(500000), reason: "too-many-lines" },
    { name: "one point", text: "20 0.5", reason: "too-few-points" },
    { name: "only a header", text: "Frequency Gain", reason: "too-few-points" },
    { name: "too many points", text: Array.from({ length: 100001 }, (_, k) => (k + 1) + " 0").join("\n"), reason: "too-many-points" },
  ];
  for (const c of cases) assert.deepEqual(plain(reader.parseMicCalText(c.text)), { ok: false, reason: c.reason }, c.name);

  const skipped = reader.parseMicCalText(lines("20 0.5", long, "40 1"));
  assert.deepEqual(plain([skipped.ok, skipped.freq]), [true, [20, 40]], "an over-long line is skipped");
  const astral = "\u{1d7ce}".repeat(500001);
  assert.equal(reader.parseMicCalText(astral).reason, "too-few-points", "the limit counts code points, not UTF-16 units");
  assert.deepEqual(plain(reader.parseMicCalText("\ufeff20 1\n40 2").freq), [20, 40], "a byte-order mark");
});

test("final check and the wire block", () => {
  const dup = reader.micCalEvaluate(lines("20 0.5", "20 0.7", "40 1"));
  assert.deepEqual(plain([dup.parsed.ok, dup.readable, dup.reason, dup.block]), [true, false, "not-increasing", null]);

  const good = reader.micCalEvaluate(lines('"Sens Factor =-1.23dB, SERNO: 7001234"', "20 0.5 10", "40 1"));
  assert.deepEqual(plain(good.block), {
    v: 1, freq: [20, 40], gain_db: [0.5, 1], phase_deg: [10, 0], is_response_curve: true,
    sens_factor_db: -1.23, a_gain_db: null, umik_model: 1,
  });

  const base = { ok: true, freq: [20, 40], gain: [0, 1], phase: null, is_response_curve: true };
  const cases = [
    { name: "failed parse", parsed: { ok: false, reason: "too-few-points" }, reason: "too-few-points" },
    { name: "unequal lists", parsed: { ...base, gain: [0] }, reason: "shape" },
    { name: "phase of another length", parsed: { ...base, phase: [1] }, reason: "shape" },
    { name: "not finite", parsed: { ...base, gain: [0, NaN] }, reason: "non-finite" },
    { name: "falling", parsed: { ...base, freq: [40, 20] }, reason: "not-increasing" },
    { name: "a value at 2^53", parsed: { ...base, freq: [20, 2 ** 53] }, reason: "out-of-range" },
    { name: "just below 2^53", parsed: { ...base, freq: [20, 2 ** 53 - 1] }, reason: "" },
  ];
  for (const c of cases) assert.equal(reader.micCalGateVerdict(c.parsed).reason, c.reason, c.name);
});

test("a slot's size estimate counts escaped characters and the block's separators", () => {
  assert.equal(reader.micCalSizeEstimate("ab", null), 4);
  assert.equal(reader.micCalSizeEstimate("\u00e9", null), 3 + 5);
  const block = { v: 1, freq: [1, 2, 3], gain_db: [0, 0, 0] };
  assert.equal(reader.micCalSizeEstimate("", block), 2 + JSON.stringify(block).length + 4 + 2 + 3);
});

/* ----- Corpora from Python ----- */

const here = path.dirname(fileURLToPath(import.meta.url));
const corpora = (() => {
  const folder = mkdtempSync(path.join(tmpdir(), "mic-cal-corpora-"));
  try {
    const out = path.join(folder, "corpora.json");
    execFileSync("/usr/bin/python3", [path.join(here, "..", "support", "make_mic_cal_corpora.py"), out]);
    return JSON.parse(readFileSync(out, "utf8"));
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
})();

const fromPython = (value) => (value === "nan" ? NaN : value === "inf" ? Infinity : value === "-inf" ? -Infinity : value);

test("numbers read as Python's float() reads them", () => {
  const wrong = [];
  for (const { text, value } of corpora.numbers) {
    const read = reader.micCalReadNumber(text);
    const expected = fromPython(value);
    if (!Object.is(read, expected) && !(Number.isNaN(read) && Number.isNaN(expected))) wrong.push({ text, read, expected });
  }
  assert.deepEqual(wrong.slice(0, 10), [], wrong.length + " of " + corpora.numbers.length + " differ");
});

test("digits of every script open a data line, other numerals do not", () => {
  const wrong = corpora.opening.filter(({ char, opens }) => reader.micCalOpensData(char + "0 1") !== opens);
  assert.deepEqual(wrong.slice(0, 10).map((c) => ({ ...c, code: c.char.codePointAt(0).toString(16) })), [],
    wrong.length + " of " + corpora.opening.length + " differ (Unicode " + corpora.unicode_version + ")");
});

test("generated calibration files read to Python's numbers", () => {
  for (const file of corpora.files) {
    const parsed = reader.parseMicCalText(file.text);
    assert.equal(parsed.ok, true, file.name + ": " + parsed.reason);
    assert.deepEqual(plain({ freq: parsed.freq, gain: parsed.gain, phase: parsed.phase }),
      { freq: file.freq, gain: file.gain, phase: file.phase }, file.name + " read as " + parsed.interpretation);
    assert.deepEqual(plain([parsed.sens_factor_db, parsed.umik_model]), [file.sens_factor_db, file.umik_model], file.name);
  }
});
