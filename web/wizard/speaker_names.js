/* Speaker names and types: what a name says about its type, the suggestions while typing
   a name, and the headroom hint. Pure. */
const speakerNames = (() => {
  const SPEAKER_TYPES = ["Speaker", "Height", "Subwoofer"];

  const SUB_AT_WORD_START = /(^|[^a-z0-9])(sub|lfe|sw\d)/i;
  const SUB_ANYWHERE = [/\bbass\b/i, /low ?freq/i, /woofer/i];
  const HEIGHT = [/\bheight\b/i, /\btop\b/i, /voice of god/i];

  const isSubwooferName = (name) => SUB_AT_WORD_START.test(name) || SUB_ANYWHERE.some((p) => p.test(name));
  const isHeightName = (name) => HEIGHT.some((p) => p.test(name));

  /** The type a name suggests: "Subwoofer", "Height" or "Speaker". */
  function suggestedType(name) {
    const text = String(name || "");
    if (isSubwooferName(text)) return "Subwoofer";
    if (isHeightName(text)) return "Height";
    return "Speaker";
  }

  /** "15–25 dB" for -30 dB: the level range the sweep leaves above the listening level. */
  function headroomHint(value) {
    const magnitude = Math.abs(Number(value));
    return Math.max(0, magnitude - 15) + "\u2013" + Math.max(0, magnitude - 5) + " dB";
  }

  const numbered = (base) => Array.from({ length: 8 }, (_, i) => base + " " + (i + 1));
  const CHANNEL_NAMES = [
    "Left", "Right", "Center", "Centre", "Left Surround", "Right Surround", "Left Side", "Right Side", "Left Rear",
    "Right Rear", "Left Back", "Right Back", "Front Left", "Front Right", "Front Center", "Left Wide", "Right Wide",
    "Left Front Height", "Right Front Height", "Left Rear Height", "Right Rear Height", "Left Top Front", "Right Top Front",
    "Left Top Middle", "Right Top Middle", "Left Top Rear", "Right Top Rear", "Voice of God", "LFE", "Sub", "Subwoofer",
    ...numbered("LFE"), ...numbered("Sub"), ...numbered("Subwoofer"),
  ];
  // brand ":" models separated by "," and brands separated by "|".
  const SPEAKER_MODELS = "Genelec:8010,8020,8030,8040,8050,8320,8330,8340,8350,8351,8361|Neumann:KH 80,KH 120,KH 150,KH 310,KH 420|" +
    "Adam:A4V,A7V,A8H,S2V,S3H|Focal:Alpha 50,Alpha 65,Shape 50,Shape 65,Trio11|JBL:305P,306P,308P,LSR705P,LSR708P|" +
    "Yamaha:HS5,HS7,HS8|KRK:Rokit 5,Rokit 7,Rokit 8|Dynaudio:LYD 5,LYD 7,LYD 8,Core 7|Kali:LP-6,LP-8,IN-5,IN-8|" +
    "Presonus:Eris 3.5,Eris 4.5,Eris 5";
  const SUBWOOFER_MODELS = "Genelec:7040,7050,7350,7360,7370,7380|Neumann:KH 750,KH 805,KH 810,KH 870|Adam:Sub7,Sub8,Sub10,Sub12|" +
    "Focal:Sub One,Sub6|JBL:LSR310S,LSR312SP|Yamaha:HS8S|KRK:S10.4,S12.4|Dynaudio:18S,9S|Kali:WS-12|SVS:SB-1000,SB-2000,PB-1000";

  function models(list) {
    return list.split("|").flatMap((entry) => {
      const [brand, names] = entry.split(":");
      return names.split(",").map((model) => brand + " " + model);
    });
  }

  const SPEAKER_SUGGESTIONS = [...CHANNEL_NAMES, ...models(SPEAKER_MODELS)];
  const SUBWOOFER_SUGGESTIONS = [...CHANNEL_NAMES, ...models(SUBWOOFER_MODELS)];
  const SHOWN = 15;
  const COLLECTED = 30;

  /** The names to offer for input: names used by other rows are left out; prefix hits first. */
  function suggestions(input, usedNames, subwooferRow) {
    const used = new Set((usedNames || []).map((n) => String(n).trim().toLowerCase()).filter(Boolean));
    const pool = (subwooferRow ? SUBWOOFER_SUGGESTIONS : SPEAKER_SUGGESTIONS).filter((n) => !used.has(n.toLowerCase()));
    const typed = String(input || "").trim().toLowerCase();
    if (!typed) return pool.slice(0, SHOWN);
    const starts = pool.filter((n) => n.toLowerCase().startsWith(typed));
    const contains = pool.filter((n) => !n.toLowerCase().startsWith(typed) && n.toLowerCase().includes(typed));
    return [...starts, ...contains].slice(0, COLLECTED).slice(0, SHOWN);
  }

  return { SPEAKER_TYPES, isSubwooferName, isHeightName, suggestedType, headroomHint, suggestions };
})();
