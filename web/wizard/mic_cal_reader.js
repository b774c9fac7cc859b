/* ===== Microphone calibration files: the reader ===== */

// Calibration files come as plain text in every mix of delimiters, decimal commas, digit
// grouping, units, quotes and comments. parseMicCalText tries each reading in a fixed
// order and keeps the most plausible one; micCalGateVerdict checks the result and makes
// the block native code keeps with the measurement. Pure functions, no page state.

const MIC_CAL_MAX_INPUT_CHARS = 1000000;
const MIC_CAL_MAX_LINE_CHARS = 16384;
const MIC_CAL_MAX_LINES_SCANNED = 500000;
const MIC_CAL_MIN_POINTS = 2;
const MIC_CAL_MAX_POINTS = 100000;
const MIC_CAL_MAX_ABS_GAIN_DB = 200;
const MIC_CAL_MIN_COLUMNS = 2;
const MIC_CAL_MAX_COLUMNS = 3;
const MIC_CAL_MAX_CONVENTION_LINES = 8000;
const MIC_CAL_MAX_FILE_BYTES = 1000000;
const MIC_CAL_META_BUDGET_CHARS = 1500000;
const MIC_CAL_WIRE_VERSION = 1;
// Values at or above 2^53 no longer survive the trip through JSON into doubles exactly.
const MIC_CAL_MAX_EXACT = 2 ** 53;

const MIC_CAL_DELIMITERS = ["semi", "tab", "pipe", "comma-ws", "ws", "comma"];
const MIC_CAL_INTERPRETATIONS = MIC_CAL_DELIMITERS.flatMap((delimiter) => [
  { delimiter, grouped: false, convention: "dot" },
  { delimiter, grouped: false, convention: "dc" },
  { delimiter, grouped: true, convention: "dot" },
  { delimiter, grouped: true, convention: "dc" },
]);

const MIC_CAL_LINE_BREAK = /\r\n|[\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029]/;
const MIC_CAL_SPACE = "\\t\\n\\v\\f\\r\\x1c-\\x1f \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";
const MIC_CAL_SPACE_CLASS = "[" + MIC_CAL_SPACE + "]";
const MIC_CAL_TRIM = new RegExp("^" + MIC_CAL_SPACE_CLASS + "+|" + MIC_CAL_SPACE_CLASS + "+$", "g");
const MIC_CAL_SPACE_RUN = new RegExp(MIC_CAL_SPACE_CLASS + "+");
const MIC_CAL_COMMA_SPACE = new RegExp("," + MIC_CAL_SPACE_CLASS + "+");
const MIC_CAL_IS_SPACE = new RegExp("^" + MIC_CAL_SPACE_CLASS + "$");
// Digits that open a data line: decimal digits of every script and the superscript,
// subscript, circled and dingbat digits.
const MIC_CAL_DIGIT = "\\p{Nd}\\u00b2\\u00b3\\u00b9\\u1369-\\u1371\\u19da\\u2070\\u2074-\\u2079\\u2080-\\u2089" +
  "\\u2460-\\u2468\\u2474-\\u247c\\u2488-\\u2490\\u24ea\\u24f5-\\u24fd\\u24ff\\u2776-\\u277e\\u2780-\\u2788\\u278a-\\u2792";
const MIC_CAL_OPENS_DATA = new RegExp("^[\"']?(?:[" + MIC_CAL_DIGIT + "]|[+-][" + MIC_CAL_DIGIT + "]|[+-]?\\.[" + MIC_CAL_DIGIT + "])", "u");
const MIC_CAL_STARTS_WITH_DIGIT = new RegExp("^[" + MIC_CAL_DIGIT + "]", "u");
const MIC_CAL_COMMENT_HEADS = ["*", "!", ";", "#"];
const MIC_CAL_GROUPING_CHARS = /[,. \u00a0\u202f]/;
const MIC_CAL_UNIT = new RegExp("(?:" + MIC_CAL_SPACE_CLASS + ")*(khz|hz|db(?:" + MIC_CAL_SPACE_CLASS + "*spl|fs|r|u|v)?|spl|deg|\u00b0)$", "i");
const MIC_CAL_UNIT_WORD = /^(?:khz|hz|db(?:\s*spl|fs|r|u|v)?|spl|deg|\u00b0)$/i;

/** Trims the white space of calibration files (wider than String.prototype.trim's). */
function micCalTrim(text) {
  return text.replace(MIC_CAL_TRIM, "");
}

/** The value 0 to 9 of a decimal digit of any script: decimal digits come in runs of ten
    from 0 to 9, and adjacent runs in one unbroken block, so the offset from the block's
    start, modulo 10, is the value. */
function micCalDigitValue(codePoint) {
  let start = codePoint;
  while (/\p{Nd}/u.test(String.fromCodePoint(start - 1))) start -= 1;
  return (codePoint - start) % 10;
}

const MIC_CAL_FLOAT = /^[+-]?(?:\d(?:_?\d)*(?:\.(?:\d(?:_?\d)*)?)?|\.\d(?:_?\d)*)(?:[eE][+-]?\d(?:_?\d)*)?$/;

/** Python's float() on one field: blanks of any script around it, decimal digits of any
    script, single underscores between digits, inf/infinity/nan. Null when not a number. */
function micCalReadNumber(field) {
  let ascii = "";
  for (const ch of field) {
    const code = ch.codePointAt(0);
    if (code < 0x80) ascii += ch;
    else if (MIC_CAL_IS_SPACE.test(ch)) ascii += " ";
    else if (/\p{Nd}/u.test(ch)) ascii += String(micCalDigitValue(code));
    else return null;
  }
  // Like float(), only C's blanks are trimmed: the ASCII separators 0x1C-0x1F are not.
  const text = ascii.replace(/^[\t\n\v\f\r ]+|[\t\n\v\f\r ]+$/g, "");
  const special = /^([+-]?)(inf|infinity|nan)$/i.exec(text);
  if (special) {
    if (special[2].toLowerCase() === "nan") return NaN;
    return special[1] === "-" ? -Infinity : Infinity;
  }
  return MIC_CAL_FLOAT.test(text) ? Number(text.replace(/_/g, "")) : null;
}

/** Whether a trimmed line opens data (rather than being a header). */
function micCalOpensData(line) {
  return MIC_CAL_OPENS_DATA.test(line);
}

/** The index where a comment head begins inside a field, or -1. */
function micCalCommentCut(field, delimiter) {
  const heads = ["//", "#", "*", "!"];
  if (delimiter !== "semi" && delimiter !== "comma" && delimiter !== "comma-ws") heads.push(";");
  let cut = -1;
  for (const head of heads) {
    const at = field.indexOf(head);
    if (at >= 0 && (cut < 0 || at < cut)) cut = at;
  }
  return cut;
}

/** Splits on one character outside single or double quotes. */
function micCalSplitQuoted(line, separator) {
  const parts = [];
  let current = "";
  let quote = null;
  for (const ch of line) {
    if (quote) {
      if (ch === quote) quote = null;
      current += ch;
    } else if (ch === '"' || ch === "'") {
      quote = ch;
      current += ch;
    } else if (ch === separator) {
      parts.push(current);
      current = "";
    } else {
      current += ch;
    }
  }
  parts.push(current);
  return parts;
}

/** Removes one pair of matching surrounding quotes. */
function micCalUnquote(text, quoted) {
  if (quoted || text.length < 2 || (text[0] !== '"' && text[0] !== "'") || text[text.length - 1] !== text[0]) return { text, quoted };
  return { text: micCalTrim(text.slice(1, -1)), quoted: true };
}

/** The fields {text, quoted, kHz} of one data line for a delimiter, or null (no row). */
function micCalLineFields(line, delimiter) {
  const trimmed = micCalTrim(line);
  let raw;
  if (delimiter === "semi") raw = micCalSplitQuoted(trimmed, ";");
  else if (delimiter === "tab") raw = micCalSplitQuoted(trimmed, "\t");
  else if (delimiter === "pipe") raw = micCalSplitQuoted(trimmed, "|");
  else if (delimiter === "comma") raw = micCalSplitQuoted(trimmed, ",");
  else if (delimiter === "comma-ws") raw = trimmed.split(MIC_CAL_COMMA_SPACE);
  else raw = trimmed.split(MIC_CAL_SPACE_RUN);
  if (raw.length < 2) return null;

  const fields = [];
  for (const part of raw) {
    let { text, quoted } = micCalUnquote(micCalTrim(part), false);
    const cut = micCalCommentCut(text, delimiter);
    // A quoted value followed by a comment ('"0.5" // low') is unquoted after the cut.
    if (cut >= 0) ({ text, quoted } = micCalUnquote(micCalTrim(text.slice(0, cut)), quoted));
    if (delimiter === "ws" && fields.length > 0 && MIC_CAL_UNIT_WORD.test(text)) {
      fields[fields.length - 1].text += " " + text;
    } else {
      fields.push({ text, quoted, kHz: false });
    }
    if (cut >= 0) break;
  }
  while (fields.length > 0 && fields[fields.length - 1].text === "") fields.pop();
  if (fields.length < MIC_CAL_MIN_COLUMNS) return null;
  for (const field of fields) {
    if (field.text === "" || /[0-9]$/.test(field.text)) continue;
    const unit = MIC_CAL_UNIT.exec(field.text);
    if (!unit || unit.index === 0) continue;
    field.kHz = unit[1].toLowerCase() === "khz";
    field.text = field.text.slice(0, unit.index);
  }
  return fields;
}

/** Drops the columns that are empty in every row of the most common width, and the rows
    that hold a value there. */
function micCalDropBlankColumns(rows) {
  if (!rows.some((row) => row.some((field) => field.text === ""))) return rows;
  const counts = new Map();
  for (const row of rows) counts.set(row.length, (counts.get(row.length) || 0) + 1);
  let width = 0;
  let best = -1;
  for (const [length, count] of counts) {
    if (count > best || (count === best && length < width)) { width = length; best = count; }
  }
  const blank = [];
  for (let column = 0; column < width; column++) {
    if (rows.every((row) => row.length !== width || row[column].text === "")) blank.push(column);
  }
  if (blank.length === 0) return rows;
  const kept = [];
  for (const row of rows) {
    if (blank.some((column) => column < row.length && row[column].text !== "")) continue;
    const rest = row.filter((_, column) => !blank.includes(column));
    if (rest.length >= MIC_CAL_MIN_COLUMNS) kept.push(rest);
  }
  return kept;
}

/** What one delimiter's rows allow: grouping, a decimal comma, comma pairs. */
function micCalDelimiterFacts(rows, delimiter) {
  const groupGuess = (row) => {
    if (MIC_CAL_GROUPING_CHARS.test(row[0].text)) return true;
    return delimiter === "ws" && row.length >= 2 && /^\d{1,3}$/.test(row[0].text) && /^\d{3}(?:[.,]\d*)?$/.test(row[1].text);
  };
  const pairs = delimiter === "comma" && rows.length > 0 && rows.every((row) =>
    row.length >= 4 && row.length % 2 === 0 &&
    row.every((field, i) => (i % 2 === 0 ? /^[+-]?\d+$/ : /^\d+$/).test(field.text)));
  return {
    groupingPossible: rows.some(groupGuess),
    commaPossible: rows.some((row) => row.some((field) => field.text.includes(","))),
    pairs,
  };
}

/** Joins a white-space split head of 1 to 3 digits with its following digit groups. */
function micCalJoinGroups(fields, convention) {
  if (fields.length < 2 || !/^[+-]?\d{1,3}$/.test(fields[0].text)) return fields;
  const fraction = convention === "dc" ? /^\d{3},\d*$/ : /^\d{3}\.\d*$/;
  let end = 1;
  while (end < fields.length && /^\d{3}$/.test(fields[end].text)) end++;
  if (end < fields.length && fraction.test(fields[end].text)) end++;
  if (end === 1) return fields;
  const head = { ...fields[0], text: fields.slice(0, end).map((f) => f.text).join(" "), kHz: fields[end - 1].kHz };
  return [head, ...fields.slice(end)];
}

/** Removes the digit grouping of a head field; a head that is not grouped stays. */
function micCalUngroupHead(field, interpretation) {
  const text = field.text;
  if (!MIC_CAL_GROUPING_CHARS.test(text)) return text;
  if (interpretation.convention === "dot") {
    if (interpretation.delimiter === "comma" && !field.quoted) return text;
    const grouped = /^([+-]?\d{1,3})((?:([, \u00a0\u202f])\d{3})(?:\3\d{3})*)(\.\d*)?$/.exec(text);
    return grouped ? grouped[1] + grouped[2].split(grouped[3]).join("") + (grouped[4] || "") : text;
  }
  const grouped = /^([+-]?\d{1,3})((?:([. \u00a0\u202f])\d{3})(?:\3\d{3})*)(,\d*)?$/.exec(text);
  if (!grouped) return text;
  return grouped[1] + grouped[2].split(grouped[3]).join("") + (grouped[4] ? "." + grouped[4].slice(1) : "");
}

/** One row read by an interpretation: {valid, values, trailing}. */
function micCalReadRow(row, interpretation, facts) {
  let fields = row;
  if (interpretation.grouped) {
    if (interpretation.delimiter === "ws") fields = micCalJoinGroups(fields, interpretation.convention);
    fields = [{ ...fields[0], text: micCalUngroupHead(fields[0], interpretation) }, ...fields.slice(1)];
  }
  if (facts.pairs) {
    const joined = [];
    for (let i = 0; i + 1 < fields.length; i += 2) joined.push({ text: fields[i].text + "," + fields[i + 1].text, quoted: false, kHz: false });
    fields = joined;
  }
  const values = [];
  let trailing = false;
  for (let column = 0; column < fields.length; column++) {
    const field = fields[column];
    if (field.text === "") break;
    let text = field.text;
    if (interpretation.convention === "dc" && /^[+-]?[\p{Nd}_]*,[\p{Nd}_]*(?:[eE][+-]?[\p{Nd}_]+)?$/u.test(text)) text = text.replace(",", ".");
    let value = micCalReadNumber(text);
    if (value === null) { trailing = true; break; }
    if (!Number.isFinite(value)) break;
    if (field.kHz) {
      if (column !== 0) { trailing = true; break; }
      value *= 1000;
    }
    values.push(value);
  }
  if (values.length > MIC_CAL_MAX_COLUMNS) values.length = MIC_CAL_MAX_COLUMNS;
  const valid = values.length >= MIC_CAL_MIN_COLUMNS && values[0] > 0 && Math.abs(values[1]) <= MIC_CAL_MAX_ABS_GAIN_DB;
  return { valid, values, trailing };
}

/** Valid rows, consistency and monotony of one interpretation. */
function micCalScore(rows) {
  let twos = 0;
  let threes = 0;
  let rising = 0;
  let falling = 0;
  for (let i = 0; i < rows.length; i++) {
    if (rows[i].values.length === 2) twos++;
    else threes++;
    if (i > 0) {
      if (rows[i].values[0] > rows[i - 1].values[0]) rising++;
      else if (rows[i].values[0] < rows[i - 1].values[0]) falling++;
    }
  }
  return { valid: rows.length, consistency: Math.max(twos, threes), monotony: Math.max(rising, falling) };
}

function micCalBeats(score, best) {
  if (!best) return true;
  if (score.valid !== best.valid) return score.valid > best.valid;
  if (score.consistency !== best.consistency) return score.consistency > best.consistency;
  return score.monotony > best.monotony;
}

/** The most plausible reading of the data lines: {interpretation, rows, score} or null. */
function micCalChooseInterpretation(dataLines) {
  const perDelimiter = new Map();
  const delimiterRows = (delimiter) => {
    if (!perDelimiter.has(delimiter)) {
      const rows = micCalDropBlankColumns(dataLines.map((line) => micCalLineFields(line, delimiter)).filter(Boolean));
      perDelimiter.set(delimiter, { rows, facts: micCalDelimiterFacts(rows, delimiter) });
    }
    return perDelimiter.get(delimiter);
  };
  const anyComma = dataLines.some((line) => line.includes(","));
  let best = null;
  for (const interpretation of MIC_CAL_INTERPRETATIONS) {
    const { rows, facts } = delimiterRows(interpretation.delimiter);
    if (interpretation.grouped && !facts.groupingPossible) continue;
    if (best && rows.length === 0) continue;
    if (best && !interpretation.grouped && interpretation.convention === "dc" && interpretation.delimiter !== "comma" && !anyComma) continue;
    if (facts.pairs && interpretation.convention === "dot") continue;
    if (best && rows.length < best.score.valid) continue;

    const read = [];
    let lost = false;
    for (let i = 0; i < rows.length; i++) {
      const row = micCalReadRow(rows[i], interpretation, facts);
      if (row.valid) read.push(row);
      if (best && read.length + (rows.length - i - 1) < best.score.valid) { lost = true; break; }
    }
    if (lost) continue;
    const withTrailing = read.filter((row) => row.trailing).length;
    const without = read.length - withTrailing;
    const kept = withTrailing > without ? read.filter((row) => row.trailing)
      : withTrailing < without ? read.filter((row) => !row.trailing) : read;
    const score = micCalScore(kept);
    if (micCalBeats(score, best && best.score)) best = { interpretation, rows: kept, score };
  }
  return best;
}

/** The header's facts: sensitivity factor, A-gain and microphone model. */
function micCalHeaderFacts(headerLines) {
  const facts = { sens_factor_db: null, a_gain_db: null, umik_model: null };
  let sensSeen = false;
  let gainSeen = false;
  let serialSeen = false;
  const value = "([+-]?(?:\\d+(?:\\.\\d*)?|\\.\\d+))";
  const sens = new RegExp("sens\\s*factor\\s*=\\s*" + value + "\\s*db", "i");
  const aGain = new RegExp("again\\s*=\\s*" + value + "\\s*db", "i");
  const serial = /serno\s*:\s*([78])\d{6}(?!\d)/i;
  for (const header of headerLines) {
    let line = micCalTrim(header.startsWith("*") ? header.slice(1) : header);
    if (line.startsWith('"')) line = line.slice(1);
    if (line.endsWith('"')) line = line.slice(0, -1);
    const s = sensSeen ? null : sens.exec(line);
    if (s) {
      sensSeen = true;
      const db = Number(s[1]);
      facts.sens_factor_db = db >= -30 && db <= 30 ? db : null;
    }
    const g = gainSeen ? null : aGain.exec(line);
    if (g) {
      gainSeen = true;
      const db = Number(g[1]);
      facts.a_gain_db = db >= -60 && db <= 60 ? db : null;
    }
    const n = serialSeen ? null : serial.exec(line);
    if (n) {
      serialSeen = true;
      facts.umik_model = n[1] === "7" ? 1 : 2;
    }
  }
  return facts;
}

/** Whether the file describes the microphone's response (true) or a correction (false).
    Files that say neither are responses, so only words of a correction decide. */
function micCalIsResponseCurve(lines) {
  const correction = /correction\s*(?:file|curve|data)|eq\s*curve|calibration\s*correction/i;
  const scanned = Math.min(lines.length, MIC_CAL_MAX_CONVENTION_LINES);
  for (let i = 0; i < scanned; i++) {
    const line = lines[i];
    const comment = MIC_CAL_COMMENT_HEADS.includes(line[0]);
    if ((comment || !MIC_CAL_STARTS_WITH_DIGIT.test(line)) && correction.test(line)) return false;
  }
  return true;
}

/** Reads a calibration file's text: {ok, freq, gain, phase, is_response_curve,
    sens_factor_db, a_gain_db, umik_model, interpretation} or {ok: false, reason}. */
function parseMicCalText(text) {
  if (typeof text !== "string") return { ok: false, reason: "not-text" };
  if (text.length > MIC_CAL_MAX_INPUT_CHARS && [...text].length > MIC_CAL_MAX_INPUT_CHARS) return { ok: false, reason: "too-large" };
  const body = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  const lines = body.split(MIC_CAL_LINE_BREAK);
  if (lines.length > MIC_CAL_MAX_LINES_SCANNED) return { ok: false, reason: "too-many-lines" };

  const headerLines = [];
  const dataLines = [];
  const kept = [];
  for (const raw of lines) {
    const line = micCalTrim(raw);
    if (line === "") continue;
    if (line.length > MIC_CAL_MAX_LINE_CHARS && [...line].length > MIC_CAL_MAX_LINE_CHARS) continue;
    kept.push(line);
    if (MIC_CAL_COMMENT_HEADS.includes(line[0]) || !micCalOpensData(line)) {
      if (dataLines.length === 0) headerLines.push(line);
    } else {
      dataLines.push(line);
    }
  }

  const best = micCalChooseInterpretation(dataLines);
  const rows = best ? best.rows : [];
  if (rows.length > MIC_CAL_MAX_POINTS) return { ok: false, reason: "too-many-points" };
  if (rows.length < MIC_CAL_MIN_POINTS) return { ok: false, reason: "too-few-points" };

  // Array.prototype.sort is stable: equal frequencies keep the file's order.
  const sorted = rows.map((row) => row.values).sort((a, b) => a[0] - b[0]);
  const hasPhase = sorted.some((values) => values.length === 3);
  const i = best.interpretation;
  return {
    ok: true,
    freq: sorted.map((values) => values[0]),
    gain: sorted.map((values) => values[1]),
    phase: hasPhase ? sorted.map((values) => (values.length === 3 ? values[2] : 0)) : null,
    is_response_curve: micCalIsResponseCurve(kept),
    ...micCalHeaderFacts(headerLines),
    interpretation: i.delimiter + (i.grouped ? "+grouping" : "") + "/" + i.convention,
  };
}

/** The final check of a parse: {readable, reason, block}; block is the wire form. */
function micCalGateVerdict(parsed) {
  if (!parsed || !parsed.ok) return { readable: false, reason: (parsed && parsed.reason) || "not-text", block: null };
  const { freq, gain, phase } = parsed;
  if (!Array.isArray(freq) || !Array.isArray(gain) || freq.length !== gain.length || (phase && phase.length !== freq.length)) {
    return { readable: false, reason: "shape", block: null };
  }
  if (freq.length < MIC_CAL_MIN_POINTS) return { readable: false, reason: "too-few-points", block: null };
  const all = phase ? [...freq, ...gain, ...phase] : [...freq, ...gain];
  if (!all.every(Number.isFinite)) return { readable: false, reason: "non-finite", block: null };
  for (let k = 1; k < freq.length; k++) {
    if (!(freq[k] > freq[k - 1])) return { readable: false, reason: "not-increasing", block: null };
  }
  if (freq.length > MIC_CAL_MAX_POINTS) return { readable: false, reason: "too-many-points", block: null };
  if (all.some((v) => Math.abs(v) >= MIC_CAL_MAX_EXACT)) return { readable: false, reason: "out-of-range", block: null };
  return {
    readable: true,
    reason: "",
    block: {
      v: MIC_CAL_WIRE_VERSION,
      freq: freq.slice(),
      gain_db: gain.slice(),
      phase_deg: phase ? phase.slice() : null,
      is_response_curve: Boolean(parsed.is_response_curve),
      sens_factor_db: parsed.sens_factor_db ?? null,
      a_gain_db: parsed.a_gain_db ?? null,
      umik_model: parsed.umik_model === 1 || parsed.umik_model === 2 ? parsed.umik_model : null,
    },
  };
}

/** Reads and checks one text: {parsed, readable, reason, block}. */
function micCalEvaluate(text) {
  const parsed = parseMicCalText(text);
  return { parsed, ...micCalGateVerdict(parsed) };
}

/** About how many characters a slot takes in the measurement's data: the text as a JSON
    string (non-ASCII characters may travel escaped) plus the block with its separators. */
function micCalSizeEstimate(text, block) {
  let nonAscii = 0;
  for (let k = 0; k < text.length; k++) if (text.charCodeAt(k) > 0x7f) nonAscii++;
  let size = JSON.stringify(text).length + 5 * nonAscii;
  if (block) {
    const keys = Object.keys(block).length;
    const elements = Object.values(block).filter(Array.isArray).reduce((sum, list) => sum + Math.max(0, list.length - 1), 0);
    size += JSON.stringify(block).length + elements + Math.max(0, keys - 1) + keys;
  }
  return size;
}
