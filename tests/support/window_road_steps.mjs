// The steps a road through Ondrel's real window is made of, shared by the roads
// (window_road.mjs, library_road.mjs): the socket the page's input driver (window_driver.js,
// in builds made for the window tests) connects to, its orders (look, click, type, choose),
// the waits for what the window shows, and the numbered screenshots of the X server's root
// window (ImageMagick's import). A wait that runs out names the screen it was on. What the
// tester does with their hands is no page input: moving the simulated room's microphone is
// rewriting the placement file the room follows (REZOVERIZO_SIMULATED_AUDIO_PLACEMENT), and
// the room's word that it stands there comes in the program's log; pulling out a device's
// cable or plugging it back in is a line appended to the room's events file
// (REZOVERIZO_SIMULATED_AUDIO_EVENTS), and the room's word that it happened comes there too.
//
// Roads take their options from these arguments:
//   --screenshots DIR --ready FILE [--placement FILE] [--room-log FILE] [--events FILE]
//   [--step-bound-ms N] [--positions-bound-ms N]
// and print "road: listening on ws://…" once the socket listens (the address goes to FILE too).

import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { appendFileSync, writeFileSync, mkdirSync, readFileSync, renameSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "../web/package.json"));
const { WebSocketServer } = require("ws");

export const argument = (name) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : undefined;
};
const screenshots = argument("--screenshots");
const ready = argument("--ready");
const placementFile = argument("--placement");
const roomLog = argument("--room-log");
const eventsFile = argument("--events");
// The room plays in real time and a loaded machine is slow: bounds are generous.
export const STEP_BOUND_MS = Number(argument("--step-bound-ms") || 120000);
export const POSITIONS_BOUND_MS = Number(argument("--positions-bound-ms") || 600000);

mkdirSync(screenshots, { recursive: true });
const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
await new Promise((resolve) => server.on("listening", resolve));
const address = `ws://127.0.0.1:${server.address().port}`;
writeFileSync(ready, address + "\n");
console.log(`road: listening on ${address}`);

let socket = null;
let lastLook = {};
let nextId = 1;
const waiting = new Map();
server.on("connection", (connection) => {
  socket = connection;
  connection.on("message", (data) => {
    const answer = JSON.parse(String(data));
    if (answer.look) lastLook = answer.look;
    const pending = waiting.get(answer.id);
    if (pending) {
      waiting.delete(answer.id);
      pending(answer);
    }
  });
  connection.on("close", () => { if (socket === connection) socket = null; });
});

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Each line says when it came (seconds since the road started), so a slow run shows where
// its time went.
const roadStarted = Date.now();
export const say = (line) => console.log(`road: [${((Date.now() - roadStarted) / 1000).toFixed(1)} s] ${line}`);

class RoadStop extends Error {}
export function stop(message) {
  throw new RoadStop(`${message} (on the screen "${lastLook.heading || "?"}", ${lastLook.step || "no step"}` +
    `${lastLook.dialog ? `, dialog "${lastLook.dialog}"` : ""}; buttons: ${JSON.stringify(lastLook.buttons || [])}; ` +
    `it reads: ${(lastLook.text || "").slice(0, 600)})`);
}

/** One order to the page's driver and its answer (after the page drew what it changed). */
export async function order(fields) {
  for (const started = Date.now(); !socket; await sleep(100))
    if (Date.now() - started > STEP_BOUND_MS) stop("the page's driver did not connect");
  const id = nextId++;
  const answered = new Promise((resolve) => waiting.set(id, resolve));
  socket.send(JSON.stringify({ id, ...fields }));
  const answer = await Promise.race([answered, sleep(STEP_BOUND_MS).then(() => null)]);
  if (!answer) stop(`no answer to ${JSON.stringify(fields)}`);
  return answer;
}

export const look = async () => (await order({ op: "look" })).look;

/** Waits until the window shows what `test` wants, looking again after each event-free pause. */
export async function until(test, what, bound = STEP_BOUND_MS, trouble = null) {
  const started = Date.now();
  for (;;) {
    const seen = await look();
    if (test(seen)) return seen;
    if (trouble && trouble.test(seen.text)) stop(`${what} went wrong`);
    if (Date.now() - started > bound) stop(`waited ${Math.round(bound / 1000)} s for ${what}`);
    await sleep(200);
  }
}

/** The window once it shows what `test` wants, or null when it did not within bound. */
export async function within(test, bound) {
  for (const started = Date.now(); Date.now() - started <= bound; await sleep(200)) {
    const seen = await look();
    if (test(seen)) return seen;
  }
  return null;
}

export async function act(fields) {
  const answer = await order(fields);
  if (!answer.ok) stop(`could not ${fields.op} ${JSON.stringify(fields)}: ${answer.error}`);
  return answer.look;
}
export const click = (text, exact = true) => act({ op: "click", text, exact });
export const type = (label, text) => act({ op: "type", label, text });
export const choose = (label, option) => act({ op: "choose", label, option });
export const offers = (seen, button) => seen.buttons.includes(button);

let shot = 0;
export const reached = [];
// The notices a screen opens with, over its backdrop: what they begin with and their button.
const SCREEN_NOTICES = {
  "Nearfield Measurements": ["Levels are adjusted automatically", "OK"],
  "Measurement": ["The layout preview is still in development", "Got it"],
};

/** Waits for the screen with this heading, then pictures it; a notice the screen opens with
    is pictured and closed first, as a person reads it and presses its button. */
export async function arrive(heading) {
  const notice = SCREEN_NOTICES[heading];
  const noticed = (s) => notice && s.heading === heading && s.dialog.startsWith(notice[0]) && offers(s, notice[1]);
  const first = await until((s) => (s.heading === heading && !s.dialog) || noticed(s), `the screen "${heading}"`);
  if (noticed(first)) {
    await picture(`${heading} ${notice[0]}`);
    await click(notice[1]);
  }
  const seen = await until((s) => s.heading === heading && !s.dialog, `the screen "${heading}"`);
  await picture(heading);
  reached.push(heading);
  return seen;
}
export async function picture(name) {
  shot += 1;
  const file = path.join(screenshots, `${String(shot).padStart(2, "0")}-${name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "")}.png`);
  execFileSync("import", ["-window", "root", file]);
  say(`${name} — ${lastLook.step || "no step indicator"} — ${file}`);
}
export async function next(label = "Next") {
  await until((s) => offers(s, label), `"${label}" to be enabled`);
  return click(label);
}
export async function dialog(title, button) {
  await until((s) => s.dialog === title, `the dialog "${title}"`);
  await picture(title);
  return click(button);
}
export async function slides() {
  for (let i = 0; i < 20; ++i) {
    const seen = await look();
    if (!offers(seen, "Next slide")) break;
    await click("Next slide");
  }
}

/** Moves the microphone to a placement of the simulated room, as the tester's hands do (the
    file replaced at once), and waits for the room's word in the log that it stands there.
    Where it already stands there is nothing to move (and the room says nothing). */
export async function moveMicrophone(placement) {
  if (!placementFile || !roomLog) stop(`the road cannot move the microphone to "${placement}" without --placement and --room-log`);
  let standing = "";
  try { standing = readFileSync(placementFile, "utf8").trim(); } catch { /* no placement yet */ }
  if (standing === placement) {
    say(`the microphone already stands at "${placement}"`);
    return;
  }
  const logged = () => { try { return readFileSync(roomLog, "utf8"); } catch { return ""; } };
  const before = logged().length;
  writeFileSync(`${placementFile}.new`, placement + "\n");
  renameSync(`${placementFile}.new`, placementFile);
  const word = `the microphone now stands at "${placement}"`;
  for (const started = Date.now(); !logged().slice(before).includes(word); await sleep(100))
    if (Date.now() - started > STEP_BOUND_MS) stop(`the simulated room never said ${word}`);
  say(`the microphone stands at "${placement}"`);
}

/** Something happens to a simulated device, as the tester's hands or another program make it:
    a line appended to the room's events file, and the room's word in the log that it did. */
export async function deviceEvent(line, word) {
  if (!eventsFile || !roomLog) stop(`the road cannot play "${line}" without --events and --room-log`);
  const logged = () => { try { return readFileSync(roomLog, "utf8"); } catch { return ""; } };
  const before = logged().length;
  appendFileSync(eventsFile, line + "\n");
  for (const started = Date.now(); !logged().slice(before).includes(word); await sleep(100))
    if (Date.now() - started > STEP_BOUND_MS) stop(`the simulated room never said ${word}`);
  say(`simulated room: ${word}`);
}

/** Runs the road, then ends the process: 0 once it went through, 1 when it stopped (with
    a last picture of where). */
export async function runRoad(road, { name = "every screen reached by input alone" } = {}) {
  let status = 0;
  try {
    await road();
    console.log(`road: ${name}: ${reached.join(" → ")}`);
  } catch (error) {
    console.error(`road: stopped: ${error.message}`);
    try { await picture("stopped"); } catch {}
    status = 1;
  }
  for (const client of server.clients) client.terminate();
  server.close();
  process.exit(status);
}
