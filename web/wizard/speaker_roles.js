/* ===== Speaker roles from their names ===== */

// What a speaker's free-text name says about its place ("Sub L" is an LFE speaker, "L Surr"
// the Left Surround, "Top Front Left" the Left Top Front). Pure functions.

const SPEAKER_HEIGHT_ROLES = ["Left Top Front", "Right Top Front", "Left Top Rear", "Right Top Rear",
  "Left Top Middle", "Right Top Middle", "Voice of God"];

const SPEAKER_ROLE_ABBREVIATIONS = {
  ltf: "Left Top Front", tfl: "Left Top Front", lfh: "Left Top Front",
  rtf: "Right Top Front", tfr: "Right Top Front", rfh: "Right Top Front",
  ltr: "Left Top Rear", ltb: "Left Top Rear", tbl: "Left Top Rear", trl: "Left Top Rear", lrh: "Left Top Rear", lbh: "Left Top Rear",
  rtr: "Right Top Rear", rtb: "Right Top Rear", tbr: "Right Top Rear", trr: "Right Top Rear", rrh: "Right Top Rear", rbh: "Right Top Rear",
  ltm: "Left Top Middle", lts: "Left Top Middle", tml: "Left Top Middle", tsl: "Left Top Middle",
  rtm: "Right Top Middle", rts: "Right Top Middle", tmr: "Right Top Middle", tsr: "Right Top Middle",
  lw: "Left Wide", rw: "Right Wide",
  lrs: "Left Rear Side", rrs: "Right Rear Side",
  lss: "Left Side", rss: "Right Side",
  lsr: "Left Rear", lr: "Left Rear", lrb: "Left Rear", lb: "Left Rear",
  rsr: "Right Rear", rr: "Right Rear", rrb: "Right Rear", rb: "Right Rear",
  ls: "Left Surround", sl: "Left Surround", rs: "Right Surround", sr: "Right Surround",
};

const HEIGHT_WORDS = ["top", "height", "overhead", "ceiling", "t"];

/** The side a name's words give ("Left" or "Right"), reading a lone "r" as right only
    when no other word names the side. */
function speakerSideOf(words) {
  if (words.includes("left") || words.includes("l")) return "Left";
  if (words.includes("right") || words.includes("r")) return "Right";
  return null;
}

function speakerTopRole(words) {
  if (!words.some((w) => HEIGHT_WORDS.includes(w))) return null;
  const side = speakerSideOf(words);
  if (!side) return null;
  // An "r" that did not give the side is the rear.
  const rest = words.filter((w) => !HEIGHT_WORDS.includes(w) && w !== "left" && w !== "right" && w !== (side === "Left" ? "l" : "r"));
  const depth = (list) => rest.some((w) => list.includes(w));
  if (depth(["front", "fr", "f"])) return side + " Top Front";
  if (depth(["rear", "back", "r", "b"])) return side + " Top Rear";
  if (depth(["middle", "mid", "side", "m", "s"])) return side + " Top Middle";
  // "Left Height" alone: the front pair.
  const at = words.findIndex((w) => w === "left" || w === "l" || w === "right" || w === "r");
  if (at >= 0 && at + 1 < words.length && HEIGHT_WORDS.includes(words[at + 1])) return side + " Top Front";
  return null;
}

/** The role of a speaker name (a long channel name such as "Left Surround"), or null. */
function identifySpeakerRole(name) {
  const text = String(name === undefined || name === null ? "" : name).toLowerCase().trim().replace(/[-_.]/g, " ").replace(/\s+/g, " ").trim();
  if (!text) return null;
  const words = text.split(" ");
  const has = (...list) => words.some((w) => list.includes(w));
  const phrase = (pattern) => new RegExp("(^| )" + pattern + "( |$)").test(text);
  if (has("sub", "subwoofer", "lfe", "sw") || phrase("low freq\\w*")) return "LFE";
  if (phrase("(top|height|overhead|ceiling) (centre|center)") || has("tc", "vog") || phrase("voice of god")) return "Voice of God";
  // A one-word abbreviation cannot match any of the rules below it.
  if (words.length === 1 && Object.hasOwn(SPEAKER_ROLE_ABBREVIATIONS, text)) return SPEAKER_ROLE_ABBREVIATIONS[text];
  const top = speakerTopRole(words);
  if (top) return top;
  const side = speakerSideOf(words);
  if (side && has("wide")) return side + " Wide";
  if (side && (phrase("rear side") || phrase("side rear"))) return side + " Rear Side";
  if (side && has("side", "ss")) return side + " Side";
  if (side && has("rear", "back")) return side + " Rear";
  if (side && words.some((w) => w.startsWith("surr"))) return side + " Surround";
  if (has("centre", "center", "fc") || text === "c") return "Center";
  if (has("left", "fl") || text === "l") return "Left";
  if (has("right", "fr") || text === "r") return "Right";
  return null;
}

function isHeightRole(role) {
  return SPEAKER_HEIGHT_ROLES.includes(role);
}
