// The stored side of the account through Ondrel's real window, as a person takes it (the
// steps every window road shares are window_road_steps.mjs): the calibration list of a full
// storage, a new calibration made from a stored measurement, its running job cancelled, a
// calibration whose download the service refuses and its one Retry, one whose download
// meets the service gone and is downloaded by Retry once it is back, the service gone and
// back while the welcome screen shows, the stored measurement resumed
// on its interface with one of its loudspeakers removed (refused first, then unanswered and
// settled), with the groups of its earlier calibration, one more position and its stored
// recording played, forked into a copy, and deleted, the copy (its set-up lost on the
// service) resumed through the recovery checks, and a new measurement whose upload the
// service holds (its notice said while the service is gone from the network, and gone
// once Retry finds it back) when Ondrel is killed (SIGKILL, as a crash ends it). What the service does is the stand-in's (tools/library_in_window.sh): its
// commands go to its standard input (--standin-input, a fifo) and its word that it did one
// comes on its standard error (--standin-errors); what it was asked, its request log
// (--requests); Ondrel's pid, the file --ondrel-pid.
//
//   node library_road.mjs [--part offline|finish|import] --screenshots DIR --ready FILE
//        --standin-input FIFO --standin-errors FILE --requests FILE --measurement NAME
//        --placement FILE --room-log FILE --ondrel-pid FILE
// --part: one of the other roads, each in a run of Ondrel of its own:
//   offline: a measurement made offline (one listening position in the simulated room) and
//            saved as a bundle through the real file dialog (offline capture stays on until
//            Ondrel ends);
//   finish:  the upload the killed run left, finished from the welcome screen's offer, which
//            is then gone;
//   import:  the service killed (--standin-pid names it) while the welcome screen shows and
//            started again on its store (the script --standin-again, which this road ends),
//            listing the measurements as before; then, with the service killed once more, the
//            bundle opened through the real file dialog, whose upload ends on its error with
//            Retry, and with the service started again Retry uploads it to a calibration.
// Each step prints what it checked ("road: checked: ...").

import { appendFileSync, openSync, readFileSync, writeFileSync } from "node:fs";
import { execFileSync, spawn } from "node:child_process";
import { measureInTheRoom, measureFromTheSpeakers, chooseTheInterface } from "./window_measure_steps.mjs";
import {
  argument, STEP_BOUND_MS, POSITIONS_BOUND_MS, sleep, say, stop, look, until, within, click, type, choose, offers,
  arrive, picture, next, dialog, runRoad,
} from "./window_road_steps.mjs";

const standinInput = argument("--standin-input");
const standinErrors = argument("--standin-errors");
const requestLog = argument("--requests");
const measurementName = argument("--measurement") || "Simulated room";
const ondrelPid = argument("--ondrel-pid");
const standinPid = argument("--standin-pid");
const standinAgain = argument("--standin-again");

const readText = (file) => { try { return readFileSync(file, "utf8"); } catch { return ""; } };
const checked = (what) => say(`checked: ${what}`);

/** Tells the stand-in service to change what it does, and waits for its word that it did. */
async function service(command) {
  const before = readText(standinErrors).length;
  appendFileSync(standinInput, command + "\n");
  const word = `standin_account: done: ${command}`;
  for (const started = Date.now(); !readText(standinErrors).slice(before).includes(word); await sleep(100))
    if (Date.now() - started > STEP_BOUND_MS) stop(`the stand-in service never did "${command}"`);
  say(`the service: ${command}`);
}

/** Waits until the meta the service saved for measurement ID passes the test, and gives it. */
async function savedMeta(id, test) {
  for (const started = Date.now(); ; await sleep(200)) {
    const from = readText(standinErrors).length;
    await service(`show-meta ${id}`);
    const line = (readText(standinErrors).slice(from).match(new RegExp(`^standin_account: meta ${id} (.*)$`, "m")) || [])[1];
    const parsed = line ? JSON.parse(line) : null;
    const meta = parsed && typeof parsed === "object" ? parsed : {};
    if (test(meta)) return { measurement_name: meta.measurement_name, calibration_name: meta.calibration_name };
    if (Date.now() - started > STEP_BOUND_MS) stop(`the service's saved meta of ${id} never passed: ${line}`);
  }
}

/** Waits until the service was asked METHOD PATH (a line of its request log, or one that a
    pattern or a test of a line takes) since `from`. */
async function asked(request, from = 0) {
  for (const started = Date.now(); ; await sleep(200)) {
    const lines = readText(requestLog).split("\n").slice(from);
    const found = lines.find((line) => line === request || (request instanceof RegExp && request.test(line)) ||
      (typeof request === "function" && request(line)));
    if (found) return found;
    if (Date.now() - started > STEP_BOUND_MS) stop(`the service was never asked ${request}`);
  }
}
const requestCount = () => readText(requestLog).split("\n").length - 1;

/** Back, as often as it takes, to the welcome screen. */
async function backToWelcome() {
  for (let press = 0; press < 20; ++press) {
    const seen = await until((s) => !s.dialog || offers(s, "OK"), "a screen to leave");
    if (seen.heading === "Welcome back!") return arrive("Welcome back!");
    if (seen.dialog) await click("OK");
    else await click("Back");
    await sleep(300);
  }
  stop("Back never led to the welcome screen");
}

/** Resume or fork of the stored measurement from the welcome screen, to past its device check
    (or, refused: to the dialog that says why). */
async function resumeOrFork(mode, refused = false) {
  const heading = mode === "fork" ? "Fork a Measurement" : "Resume or Modify a Measurement";
  await click("Resume / Modify / Fork a Measurement");
  await arrive("Resume / Modify / Fork a Measurement");
  await click(mode === "fork" ? "Fork a measurement into a new copy" : "Resume or modify a measurement");
  await arrive(heading);
  await until((s) => s.text.includes(measurementName), `the stored measurement "${measurementName}" listed`);
  await click(measurementName, false);
  const from = requestCount();
  await next(mode === "fork" ? "Fork" : "Resume");
  if (refused) {
    const title = mode === "fork" ? "Could not fork measurement" : "Could not resume measurement";
    const said = await until((s) => s.dialog === title, `the dialog "${title}"`, POSITIONS_BOUND_MS);
    await picture(title);
    await click("OK");
    return { seen: said, from };
  }
  const seen = await until((s) => !/Preparing|Checking devices|Finishing setup|Opening recording interface/.test(s.text) && s.heading !== heading,
    "the device check to pass", POSITIONS_BOUND_MS, /Original interface|Could not (resume|fork|open)|Corrupted Measurement/);
  await picture(`${mode} past the device check`);
  return { seen, from };
}

const placesOf = (seen, labels) => labels.map((label) => JSON.stringify((seen.places || []).find(([name]) => name === label) || null));

/** The X window of a dialog Ondrel opened beside its page (a file dialog), once it shows. */
async function nativeWindow(title) {
  for (const started = Date.now(); Date.now() - started <= STEP_BOUND_MS; await sleep(300)) {
    try {
      const id = execFileSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { encoding: "utf8" }).trim().split("\n")[0];
      if (id) return id;
    } catch {}
  }
  stop(`no window "${title}" opened`);
}

/** A measurement made offline, through the room, saved as a bundle through the file dialog. */
async function offlineBundle() {
  await click("Measure Offline and Save a Bundle");
  await measureInTheRoom({ positions: 1 });
  // One position of the thirty a calibration needs: the rest can be added later.
  await dialog("Saving Progress", "Continue");
  await arrive("Upload Measurements");
  await type("Measurement name", "Offline room");
  await type("Calibration name", "Offline evening");
  await picture("Upload Measurements offline");
  // The screen ignores a press within half a second of its showing: as a person would,
  // press again while it stays as it was.
  for (let press = 1; ; ++press) {
    await next("Save Bundle");
    if (await within((s) => /Choose where to save the bundle/.test(s.text), 2000)) break;
    if (press >= 5) stop("Save Bundle was pressed five times and nothing asked where to save");
  }
  const window = await nativeWindow("Save measurement bundle");
  await picture("Save measurement bundle dialog");
  // The dialog suggests the measurement's name in Documents; its Choose button (bottom
  // right) saves there.
  const geometry = execFileSync("xdotool", ["getwindowgeometry", "--shell", window], { encoding: "utf8" });
  const size = (key) => Number((geometry.match(new RegExp(`^${key}=(\\d+)`, "m")) || [])[1]);
  execFileSync("xdotool", ["mousemove", "--window", window, String(size("WIDTH") - 62), String(size("HEIGHT") - 25), "click", "1"]);
  const saved = await until((s) => s.dialog === "Measurement bundle saved" || (s.dialog === "Measurement bundle"),
    "the bundle to be written", POSITIONS_BOUND_MS);
  await picture("Measurement bundle saved");
  if (saved.dialog !== "Measurement bundle saved") stop("the bundle was not saved");
  const where = (saved.text.match(/\S*\/Documents\/Offline room\.velkobundle/) || [])[0];
  const files = (saved.text.match(/(\d+) files, [\d.]+ [kMG]B/) || [])[0];
  if (!where || !files) stop("the saved bundle's dialog names no folder in Documents or no files");
  await click("OK");
  checked(`offline, "Save Bundle" opened the file dialog and saved the bundle: ${where} (${files})`);
}

/** The service gone while the welcome screen shows (goAway), and back (comeBack): a storage
    check says it failed, the screen's notice says so, and no button moves, neither as the
    notice comes nor as it goes. */
async function serviceGoneAndBack(goAway, comeBack, how) {
  const buttons = ["Measure & Create a New Calibration", "Create a New Calibration", "Log out"];
  let seen = await until((s) => !/Loading your measurements/.test(s.text), "the list loaded");
  const before = placesOf(seen, buttons);
  await goAway();
  await click("Create a New Calibration");
  await dialog("Storage check failed", "OK");
  seen = await until((s) => /cannot be reached/.test(s.text), "the notice that the service cannot be reached", POSITIONS_BOUND_MS);
  await picture(`Welcome back service ${how}`);
  const during = placesOf(seen, buttons);
  if (during.join() !== before.join()) stop(`the buttons moved with the notice: ${before.join(" ")} → ${during.join(" ")}`);
  if (during.some((place) => JSON.parse(place) === null || JSON.parse(place)[3])) stop(`a button is covered or gone: ${during.join(" ")}`);
  checked(`with the service ${how} the welcome screen says "${(seen.text.match(/The service cannot be reached[^.]*\./) || ["?"])[0]}" and no button moved (${during.join(" ")})`);
  await comeBack();
  seen = await until((s) => !/cannot be reached/.test(s.text), "the notice gone once the service answers", POSITIONS_BOUND_MS);
  const after = placesOf(seen, buttons);
  if (after.join() !== before.join()) stop(`the buttons moved as the notice went: ${before.join(" ")} → ${after.join(" ")}`);
  await picture(`Welcome back service back after ${how}`);
  checked(`the service back after ${how}: the notice is gone and no button moved`);
}

/** The service gone as "Previous Measurements" opens (from the resume's choice, which asks
    the service nothing first): the screen says so with Retry and Back instead of an empty
    list, and Retry once the service is back lists the stored measurement. */
async function listGoneAndBack() {
  await service("offline");
  await click("Resume / Modify / Fork a Measurement");
  await arrive("Resume / Modify / Fork a Measurement");
  await click("Resume or modify a measurement");
  await arrive("Resume or Modify a Measurement");
  let seen = await until((s) => /cannot be reached/.test(s.text) && offers(s, "Retry"), "the list's notice that the service cannot be reached",
    POSITIONS_BOUND_MS);
  await picture("Resume or Modify a Measurement service gone");
  if (!offers(seen, "Back")) stop(`the list with the service gone offers ${JSON.stringify(seen.buttons)}, not Back`);
  if (/No measurements are stored|HTTP \d/.test(seen.text)) stop(`the list with the service gone says "${seen.text.slice(0, 300)}"`);
  const said = (seen.text.match(/The service cannot be reached[^.]*\./) || ["?"])[0];
  checked(`with the service gone the measurements' list says "${said}" with Retry and Back`);
  const from = requestCount();
  await service("offline off");
  await click("Retry");
  seen = await until((s) => s.text.includes(measurementName) && !/cannot be reached/.test(s.text), "the list once the service is back");
  await picture("Resume or Modify a Measurement service back after Retry");
  const listed = await asked("GET /api/measurements/", from);
  checked(`Retry with the service back asked ${listed} and lists "${measurementName}"; the notice is gone`);
  await backToWelcome();
}

/** The service started again by the road (its standard input, its end when the road ends). */
let restarted = null;

/** The stand-in killed (SIGKILL) as a service that goes down, and started again. */
async function killService() {
  const pid = Number(readFileSync(standinPid, "utf8"));
  process.kill(pid, "SIGKILL");
  // Its parent reaps it only after this road: until then it is a zombie.
  for (const started = Date.now(); ; await sleep(100)) {
    let state = "";
    try { state = readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /, "")[0]; } catch {}
    if (state === "" || state === "Z" || state === "X") break;
    if (Date.now() - started > STEP_BOUND_MS) stop("the killed service did not end");
  }
  say(`the service: killed (SIGKILL, pid ${pid})`);
}
async function startServiceAgain() {
  const errors = openSync(standinErrors, "a");
  restarted = spawn(standinAgain, [], { stdio: ["pipe", "pipe", errors] });
  const address = await new Promise((resolve, reject) => {
    let out = "";
    restarted.stdout.on("data", (data) => {
      out += data;
      if (out.includes("\n")) resolve(out.split("\n")[0]);
    });
    restarted.on("exit", (code) => reject(new Error(`the service started again ended with ${code}`)));
  }).catch((error) => stop(error.message));
  restarted.stdout.resume();
  say(`the service: started again at ${address}`);
}
/** Ends the service the road started again, as its standard input ends; it must end well. */
async function endServiceStartedAgain() {
  if (!restarted) return;
  const ended = new Promise((resolve) => restarted.on("exit", (code) => resolve(code)));
  restarted.stdin.end();
  const code = await ended;
  if (code !== 0) stop(`the service started again ended with ${code}`);
}

/** Presses the Upload Measurements screen's button until the screen goes. The screen ignores
    a press within half a second of its showing: as a person would, press again while it
    stays as it was. */
async function pressUntilGone(label) {
  for (let press = 1; ; ++press) {
    await next(label);
    if (await within((s) => s.heading !== "Upload Measurements", 2000)) return;
    if (press >= 5) stop(`${label} was pressed five times and the screen stayed`);
  }
}

/** The processing screen once it says how the upload or the calibration ended. */
const processingEnded = () => until((s) => /Calibration Complete|Measurement saved|Calibration Failed|Processing Cancelled/.test(s.text),
  "the processing to end", POSITIONS_BOUND_MS);

/** A listening position of the new measurement measured while the service holds its uploads,
    on to the upload, where Ondrel is killed with the upload held: its pending upload stays. */
async function killedMidUpload() {
  const heldFrom = readText(standinErrors).length;
  await service("hold-uploads");
  await until((s) => offers(s, "Measure"), "the Measure button");
  await click("Measure");
  await until((s) => /\b1 \/ \d+\b/.test(s.text), "the first listening position", POSITIONS_BOUND_MS, /Measurement stopped|failed/i);
  await picture("Measurement one position uploads held");
  await next();
  await dialog("Saving Progress", "Continue");
  let seen = await arrive("Upload Measurements");
  // Online, the screen uploads: no bundle to save, nor the offline hint.
  const button = ["Calibrate", "Save"].find((b) => offers(seen, b));
  if (!button || offers(seen, "Save Bundle") || /You are measuring offline/.test(seen.text))
    stop(`online, the upload screen offers ${JSON.stringify(seen.buttons)}`);
  checked(`online, "Upload Measurements" offers "${button}" and no "Save Bundle" (a bundle holds what was measured offline)`);
  await type("Measurement name", "Killed room");
  await type("Calibration name", "Killed evening");
  const pressed = requestCount();
  await pressUntilGone(button);
  seen = await until((s) => /Uploading|Preparing upload/.test(s.text), "the upload under way");
  const held = await (async () => {
    for (const started = Date.now(); ; await sleep(200)) {
      const line = (readText(standinErrors).slice(heldFrom).match(/^standin_account: holding upload PUT (\/api\/measurements\/[^/\n]+\/files\/\d{6}\.wav)$/m) || [])[1];
      if (line) return line;
      if (Date.now() - started > STEP_BOUND_MS) stop("the service never held a recording's upload");
    }
  })();
  // The names typed go to the service's saved metadata while the files upload: the next
  // run finishes the upload from it. A save already on its way when Save was pressed goes
  // first, so the kill waits for the service to hold the names, not for any save.
  const id = held.split("/")[3];
  const saved = await asked(`PATCH /api/measurements/${id}/meta`, pressed);
  const names = await savedMeta(id, (meta) => meta.measurement_name === "Killed room" && meta.calibration_name === "Killed evening");
  checked(`with the upload held the service was asked ${saved}, and it holds the names typed (${JSON.stringify(names)})`);
  await picture(`${seen.heading} upload held`);
  await uploadWaitsForTheService();
  const pid = Number(readFileSync(ondrelPid, "utf8"));
  writeFileSync(ondrelPid.replace(/[^/]*$/, "ondrel.killed"), `${pid}\n`);
  process.kill(pid, "SIGKILL");
  checked(`Ondrel was killed (SIGKILL) while the service held the upload PUT ${held}`);
  await service("hold-uploads off");
}

/** The service gone from the network while an upload waits for it (held): once the upload
    has been quiet a while the screen says so, with Retry beside Cancel; with the service
    back, Retry finds it and the notice goes, the upload still under way. */
async function uploadWaitsForTheService() {
  await service("offline");
  const lost = await until((s) => /cannot be reached/.test(s.text) && offers(s, "Retry"), "the upload's notice that the service cannot be reached");
  await picture(`${lost.heading} upload waiting for the service`);
  if (!offers(lost, "Cancel") || !/Uploading/.test(lost.text) || /Calibration Failed|HTTP \d/.test(lost.text))
    stop(`the upload with the service gone shows "${lost.text.slice(0, 400)}" with ${JSON.stringify(lost.buttons)}`);
  const said = (lost.text.match(/The service cannot be reached[^]*?or Cancel\./) || ["?"])[0].replace(/\s+/g, " ");
  checked(`with the service gone the held upload's screen says "${said}" with Retry and Cancel`);
  await service("offline off");
  await click("Retry");
  const back = await until((s) => !/cannot be reached|Trying to reach/.test(s.text), "the upload's notice gone once the service answers");
  await picture(`${back.heading} upload service back`);
  if (!offers(back, "Cancel") || !/Uploading/.test(back.text)) stop(`with the service back the upload shows "${back.text.slice(0, 300)}"`);
  checked(`with the service back, Retry found it: the notice is gone and the upload goes on ("${(back.text.match(/Uploading\S*\s*\d+%/) || ["?"])[0]}")`);
}

/** The finish road: the killed run's upload offered on the welcome screen, finished, and the
    offer gone. */
async function finishRoad() {
  await arrive("Welcome back!");
  const offer = "Finish saving your last measurement";
  const offered = await until((s) => offers(s, offer), `the welcome screen's "${offer}"`);
  await picture("Welcome back the offer to finish the upload");
  // The offer comes once the service answered, after the screen showed: no button may move
  // under the pointer as it comes or goes.
  const actions = offered.buttons.filter((b) => b !== offer);
  const from = requestCount();
  await click(offer);
  await dialog(offer, "Finish upload");
  const seen = await processingEnded();
  await picture(`${seen.heading} the last measurement finished`);
  if (/Calibration Failed|Processing Cancelled/.test(seen.text)) stop(`the finished upload ended in "${seen.text.slice(0, 200)}"`);
  const submitted = await asked(/^POST \/api\/measurements\/[^/]+\/submit$/, from);
  checked(`"${offer}" uploaded the rest and the service was asked ${submitted}; the screen says "${(seen.text.match(/Calibration Complete|Measurement saved/) || ["?"])[0]}"`);
  await backToWelcome();
  const welcome = await until((s) => !/Loading your measurements/.test(s.text), "the list loaded");
  if (offers(welcome, offer)) stop(`the welcome screen still offers "${offer}" after it finished`);
  await picture("Welcome back the offer gone");
  const [withOffer, without] = [placesOf(offered, actions), placesOf(welcome, actions)];
  if (withOffer.join() !== without.join()) stop(`the buttons moved as the offer went: ${withOffer.join(" ")} → ${without.join(" ")}`);
  checked(`back on the welcome screen "${offer}" is no longer offered, and no other button moved as it went (${actions.length} buttons)`);
  const listed = await measurementsListed("after the last measurement finished", "Killed room");
  checked(`"Previous Measurements" lists the finished measurement under the name typed before the kill: "${listed}"`);
}

/** Clicks at a place of a dialog Ondrel opened beside its page (x and y from its right and
    bottom edges when negative). */
function clickIn(window, x, y) {
  const geometry = execFileSync("xdotool", ["getwindowgeometry", "--shell", window], { encoding: "utf8" });
  const size = (key) => Number((geometry.match(new RegExp(`^${key}=(\\d+)`, "m")) || [])[1]);
  execFileSync("xdotool", ["mousemove", "--window", window, String(x < 0 ? size("WIDTH") + x : x), String(y < 0 ? size("HEIGHT") + y : y), "click", "1"]);
}

/** The measurements "Previous Measurements" lists (their count, names, dates and details),
    from the welcome screen and back. */
async function measurementsListed(when, name = measurementName) {
  await click("Create a New Calibration");
  await arrive("Previous Measurements");
  const seen = await until((s) => /Measurements stored: [1-9]/.test(s.text) && offers(s, "Delete"), "the measurements listed");
  await picture(`Previous Measurements ${when}`);
  await backToWelcome();
  const listed = seen.text.slice(seen.text.indexOf("Measurements stored:")).replace(/\s+/g, " ").trim();
  if (!listed.includes(name)) stop(`"Previous Measurements" ${when} does not list "${name}": "${listed}"`);
  return listed;
}

/** The import road: the offline run's bundle opened through the real file dialog, uploaded
    and calibrated. */
async function importRoad() {
  await arrive("Welcome back!");
  const before = await measurementsListed("before the kill");
  await serviceGoneAndBack(killService, startServiceAgain, "killed");
  // The service started again on its store holds what it held: the measurements made before
  // the kill are listed as they were.
  const after = await measurementsListed("after the restart");
  if (after !== before) stop(`after the restart the measurements listed are "${after}", not "${before}"`);
  checked(`the service started again lists the measurements made before the kill as they were: "${after}"`);
  // The bundle is uploaded first while the service is down again: the upload ends on its
  // error with Retry, and Retry once the service is back uploads it.
  await killServiceStartedAgain();
  await openTheBundle();
  const refused = await processingEnded();
  await picture(`${refused.heading} the bundle while the service is down`);
  if (!/Calibration Failed/.test(refused.text) || !offers(refused, "Retry") || !offers(refused, "Back"))
    stop(`the bundle's upload with the service down ended in "${refused.text.slice(0, 300)}"`);
  if (/Checking the bundle's files/.test(refused.text)) stop("the failed upload still shows the bundle's check running");
  const said = (refused.text.match(/Something went wrong during processing\.\s*(.*?)\s*Retry/s) || [])[1] || refused.text.slice(0, 200);
  checked(`with the service down the bundle's upload ends on "Calibration Failed" with Retry and Back: "${said}"`);
  await startServiceAgain();
  const from = requestCount();
  await click("Retry");
  const seen = await processingEnded();
  await picture(`${seen.heading} the bundle`);
  if (!/Calibration Complete/.test(seen.text)) stop(`the bundle's upload ended in "${seen.text.slice(0, 200)}"`);
  const created = await asked("POST /api/measurements/", from);
  const submitted = await asked(/^POST \/api\/measurements\/[^/]+\/submit$/, from);
  const uploads = readText(requestLog).split("\n").slice(from).filter((line) => /^PUT \/api\/measurements\/[^/]+\/files\//.test(line)).length;
  checked(`Retry with the service back uploaded the bundle to a calibration: the service was asked ${created}, ${uploads} uploads and ${submitted}; the screen says "Calibration Complete"`);
  await endServiceStartedAgain();
}

/** The service started again (by startServiceAgain) killed too: down once more. */
async function killServiceStartedAgain() {
  const ended = new Promise((resolve) => restarted.on("exit", resolve));
  restarted.kill("SIGKILL");
  await ended;
  restarted = null;
  say("the service started again: killed (SIGKILL)");
}

/** The offline run's bundle chosen through the real open dialog and its upload confirmed. */
async function openTheBundle() {
  await click("Upload a Measurement Bundle");
  const window = await nativeWindow("Open measurement bundle");
  await picture("Open measurement bundle dialog");
  // The dialog opens in Documents; the bundle's name goes into its file box (above the
  // buttons), and its Open button (bottom right) takes the folder as the bundle.
  clickIn(window, 300, -63);
  execFileSync("xdotool", ["key", "--window", window, "ctrl+a"]);
  execFileSync("xdotool", ["type", "--window", window, "--delay", "20", "Offline room.velkobundle"]);
  await picture("Open measurement bundle named");
  clickIn(window, -62, -25);
  const asking = await until((s) => s.dialog === "Upload this measurement bundle?" || s.dialog === "Measurement bundle",
    "the bundle to be read");
  await picture(asking.dialog);
  if (asking.dialog !== "Upload this measurement bundle?") stop(`the bundle was refused: ${asking.text.slice(0, 300)}`);
  const files = (asking.text.match(/(\d+) files, [\d.]+ [kMG]B/) || [])[0];
  if (!/Offline room/.test(asking.text) || !files) stop("the question names not the bundle's measurement and files");
  checked(`the open dialog took the bundle: "Upload this measurement bundle?" names "Offline room", ${files}`);
  await click("Upload");
}

/** The jobs the stored measurement was given so far (submits and new calibrations). */
const jobsAsked = () => readText(requestLog).split("\n")
  .filter((line) => /^POST \/api\/measurements\/m-stored\/(submit|create-calibration)$/.test(line)).length;

/** From the welcome screen, a new calibration of the stored measurement named `name`, whose
    job the service holds running; gives the job's id and where the request log stood. */
async function heldStoredCalibration(name) {
  await service("hold-jobs");
  await click("Create a New Calibration");
  await arrive("Previous Measurements");
  await until((s) => s.text.includes(measurementName), `the stored measurement "${measurementName}" listed`);
  await click(measurementName, false);
  await arrive("Configure Speaker Groups");
  if (!(await within((s) => offers(s, "Calibrate"), 3000))) await choose("Default layouts", "2.0 Stereo");
  await until((s) => offers(s, "Calibrate"), "valid speaker groups");
  await next("Calibrate");
  await arrive("Name Your Calibration");
  await type("Calibration name", name);
  const from = requestCount();
  await next();
  await arrive("Processing Calibration");
  await asked(/^POST \/api\/measurements\/m-stored\/create-calibration$/, from);
  // The stand-in names the measurement's jobs in turn: this one is the last asked for.
  return { job: `job-${jobsAsked()}`, from };
}

/** A new calibration of the stored measurement whose download the service answers with an
    error (500, which is not tried again), then Retry. */
async function failedDownloadRetried() {
  const started = await heldStoredCalibration("Download refused");
  const { job } = started;
  let { from } = started;
  await service(`answer GET /api/jobs/${job}/calibration 500 {"detail": "The calibration file is not available"}`);
  await service("hold-jobs off");
  const failed = await processingEnded();
  await picture(`${failed.heading} the download refused`);
  if (!/Calibration Failed/.test(failed.text) || !offers(failed, "Retry")) stop(`the refused download ended in "${failed.text.slice(0, 300)}"`);
  await asked(`GET /api/jobs/${job}/calibration`, from);
  checked(`the refused download of ${job}'s calibration ends on "Calibration Failed" with Retry: ` +
    `"${(failed.text.match(/Failed to download calibration file[^\n]*?(?=Retry|$)/) || ["?"])[0].trim()}"`);
  from = requestCount();
  const before = jobsAsked();
  await click("Retry");
  const seen = await processingEnded();
  await picture(`${seen.heading} after Retry`);
  if (!/Calibration Complete/.test(seen.text)) stop(`Retry after the refused download ended in "${seen.text.slice(0, 200)}"`);
  const queued = jobsAsked() - before;
  if (queued !== 1) stop(`one press of Retry queued ${queued} jobs`);
  const downloaded = await asked(`GET /api/jobs/job-${before + 1}/calibration`, from);
  checked(`one press of Retry queued one job (job-${before + 1}), and the service was asked ${downloaded}; the screen says "Calibration Complete"`);
}

/** A new calibration of the stored measurement whose job finishes while the service is gone
    from the network (its front drops every new connection; the job's socket, open before,
    still says the job completed): the download cannot reach the service, and the processing
    screen says so in words with one Retry and Back; with the service back, that Retry
    downloads the calibration the service kept, and no job is queued again. */
async function downloadWithServiceGone() {
  const { job } = await heldStoredCalibration("Service gone");
  await until((s) => /Cooking|Calculating your calibration/.test(s.text), "the job running");
  await picture("Processing Calibration job running");
  await service("offline");
  await service("hold-jobs off");
  const lost = await until((s) => /cannot be reached/.test(s.text) && offers(s, "Retry"), "the download's notice that the service cannot be reached",
    POSITIONS_BOUND_MS, /Calibration Complete/);
  await picture(`${lost.heading} the download with the service gone`);
  const retries = lost.buttons.filter((b) => b === "Retry").length;
  if (!/Calibration Failed/.test(lost.text) || !/Failed to download calibration file/.test(lost.text) || retries !== 1 || !offers(lost, "Back"))
    stop(`the download with the service gone shows "${lost.text.slice(0, 400)}" with ${JSON.stringify(lost.buttons)}`);
  if (/HTTP \d/.test(lost.text)) stop(`the download with the service gone shows a code: "${lost.text.slice(0, 400)}"`);
  const said = (lost.text.match(/The service cannot be reached[^]*?or Back\./) || ["?"])[0].replace(/\s+/g, " ");
  checked(`${job}'s download with the service gone ends on "Calibration Failed", "Failed to download calibration file" and "${said}", ` +
    `with one Retry and Back`);
  const from = requestCount();
  const before = jobsAsked();
  await service("offline off");
  await click("Retry");
  await until((s) => !/Calibration Failed/.test(s.text), "the download begun again once the service answers");
  const seen = await processingEnded();
  if (!/Calibration Complete/.test(seen.text)) stop(`the download after the service came back ended in "${seen.text.slice(0, 300)}"`);
  await picture(`${seen.heading} downloaded after the service came back`);
  const downloaded = await asked(`GET /api/jobs/${job}/calibration`, from);
  if (jobsAsked() !== before) stop(`Retry after the lost download queued ${jobsAsked() - before} jobs`);
  checked(`with the service back, Retry asked ${downloaded} and queued no job; the screen says ` +
    `"${(seen.text.match(/Your calibration is ready:\s*\S+/) || ["Calibration Complete"])[0]}"`);
}

/** A new calibration of the stored measurement that the service answers with a 200 naming
    no job (an empty object, half an object, an empty body): each ends on "Calibration
    Failed" with the queue's words, Retry and Back, never on a job being created; each press
    of Retry asks once more, and the last, answered with a job, makes the calibration. */
async function createAnsweredWithoutJob() {
  const create = "POST /api/measurements/m-stored/create-calibration";
  const bodies = [["{}", "an empty object"], ['{"measurement_saved": t', "half an object"], ["-", "an empty body"]];
  await service(`answer ${create} 200 ${bodies[0][0]}`);
  await click("Create a New Calibration");
  await arrive("Previous Measurements");
  await until((s) => s.text.includes(measurementName), `the stored measurement "${measurementName}" listed`);
  await click(measurementName, false);
  await arrive("Configure Speaker Groups");
  if (!(await within((s) => offers(s, "Calibrate"), 3000))) await choose("Default layouts", "2.0 Stereo");
  await until((s) => offers(s, "Calibrate"), "valid speaker groups");
  await next("Calibrate");
  await arrive("Name Your Calibration");
  await type("Calibration name", "No job");
  let from = requestCount();
  await next();
  for (let i = 0; i < bodies.length; ++i) {
    const [, what] = bodies[i];
    const before = jobsAsked();
    const failed = await until((s) => /Calibration Failed/.test(s.text) && offers(s, "Retry"),
      `the create answered with ${what} shown as failed`, POSITIONS_BOUND_MS, /Calibration Complete/);
    await picture(`${failed.heading} create answered with ${what}`);
    if (!/Could not queue calibration job\. Your measurement has been saved\./.test(failed.text) || !offers(failed, "Back"))
      stop(`the create answered with ${what} shows "${failed.text.slice(0, 400)}" with ${JSON.stringify(failed.buttons)}`);
    if (/Creating new calibration/.test(failed.text)) stop(`the create answered with ${what} still says "Creating new calibration"`);
    if (offers(failed, "Cancel")) stop(`the create answered with ${what} still offers Cancel: ${JSON.stringify(failed.buttons)}`);
    const asks = await asked(new RegExp(`^${create}$`), from);
    if (readText(requestLog).split("\n").slice(from).some((line) => /^GET \/api\/jobs\//.test(line)))
      stop(`a job was followed after the create answered with ${what}`);
    checked(`a create answered 200 with ${what} ends on "Calibration Failed", "Could not queue calibration job. ` +
      `Your measurement has been saved." with Retry and Back; the service was asked ${asks} once`);
    if (i + 1 < bodies.length) await service(`answer ${create} 200 ${bodies[i + 1][0]}`);
    from = requestCount();
    await click("Retry");
    await until(() => jobsAsked() === before + 1, `one create-calibration per press of Retry`);
  }
  const seen = await processingEnded();
  await picture(`${seen.heading} after the creates without a job`);
  if (!/Calibration Complete/.test(seen.text)) stop(`Retry after the creates without a job ended in "${seen.text.slice(0, 200)}"`);
  checked(`the last Retry, answered with a job, made the calibration: "${seen.heading}"`);
}

/** The offline road: from the welcome screen, a measurement made offline and saved as a bundle. */
async function offlineRoad() {
  await arrive("Welcome back!");
  await offlineBundle();
}

async function road() {
  await arrive("Welcome back!");

  // A full storage: a new calibration leads to the calibration list, to delete from.
  await service("storage-full");
  await click("Create a New Calibration");
  await dialog("Calibration Storage Full", "OK");
  let seen = await arrive("Your Calibrations");
  seen = await until((s) => /Calibrations stored: \d+ of \d+/.test(s.text) && s.text.includes(measurementName), "the stored calibration listed");
  checked(`storage full shows "Your Calibrations": ${(seen.text.match(/Calibrations stored: \d+ of \d+/) || [""])[0]}, the calibration of "${measurementName}" listed`);
  await service("storage-full off");
  await backToWelcome();

  // A new calibration from the stored measurement; its job runs until the user cancels it.
  await service("hold-jobs");
  await click("Create a New Calibration");
  await arrive("Previous Measurements");
  seen = await until((s) => s.text.includes(measurementName), `the stored measurement "${measurementName}" listed`);
  checked(`the measurement list shows "${measurementName}" with the details the wizard saved (${(seen.text.match(/\d+ speakers?[^.]*?kHz/) || ["?"])[0]})`);
  await click(measurementName, false);
  await arrive("Configure Speaker Groups");
  if (!(await within((s) => offers(s, "Calibrate"), 3000))) {
    await choose("Default layouts", "2.0 Stereo");
  }
  await until((s) => offers(s, "Calibrate"), "valid speaker groups");
  await picture("Configure Speaker Groups for the stored measurement");
  await next("Calibrate");
  await arrive("Name Your Calibration");
  await type("Calibration name", "From the stored measurement");
  let from = requestCount();
  await next();
  await arrive("Processing Calibration");
  const created = await asked(/^POST \/api\/measurements\/[^/]+\/create-calibration$/, from);
  checked(`the service was asked ${created}`);
  await until((s) => offers(s, "Cancel"), "the running job's Cancel");
  await picture("Processing Calibration running");
  from = requestCount();
  await click("Cancel");
  if (await within((s) => s.dialog && offers(s, "Cancel calibration"), 3000)) await click("Cancel calibration");
  const cancelled = await asked(/^DELETE \/api\/jobs\/[^/]+$/, from);
  seen = await until((s) => /Processing Cancelled/.test(s.text) && offers(s, "Process again"), "the job shown cancelled");
  await picture("Processing Calibration cancelled");
  if (/Calculating your calibration/.test(seen.text)) stop("the cancelled job's screen still says it is calculating the calibration");
  checked(`the running job was cancelled: the service was asked ${cancelled}; the screen says "${(seen.text.match(/Processing was cancelled[^.]*\./) || ["?"])[0]}"`);
  await service("hold-jobs off");

  // Processed again, the stored measurement's calibration is made and downloaded.
  from = requestCount();
  await click("Process again");
  await until((s) => !offers(s, "Process again"), "the calibration made again");
  seen = await processingEnded();
  await picture(`${seen.heading} from the stored measurement`);
  if (!/Calibration Complete/.test(seen.text)) stop(`the stored measurement processed again ended in "${seen.text.slice(0, 200)}"`);
  const again = await asked(/^POST \/api\/measurements\/m-stored\/create-calibration$/, from);
  const downloaded = await asked(/^GET \/api\/jobs\/[^/]+\/calibration$/, from);
  checked(`"Process again" made the stored measurement's calibration: the service was asked ${again} and ${downloaded}; ` +
    `the screen says "${(seen.text.match(/Your calibration is ready:\s*\S+/) || ["Calibration Complete"])[0]}"`);

  // A calibration whose download fails: the screen says so with Retry, and one press of
  // Retry queues one job, whose calibration is then downloaded.
  await backToWelcome();
  await failedDownloadRetried();
  await backToWelcome();
  await downloadWithServiceGone();
  await backToWelcome();
  await createAnsweredWithoutJob();

  // The service gone while the welcome screen shows: the screen says so, and nothing moves.
  await backToWelcome();
  await serviceGoneAndBack(() => service("offline"), () => service("offline off"), "gone from the network");
  await listGoneAndBack();

  // The stored measurement resumed: its interface found again and opened at the stored
  // rate with the stored channel counts, so Sample Rate Check is passed over, on to its
  // loudspeakers, one of which is removed from every recording of it.
  // First refused, as while a calibration job holds the measurement: the dialog says why.
  await service('answer POST /api/measurements/m-stored/reopen-for-resume 409 ' +
    '{"detail": {"code": "calib_lock_held", "message": "Calibration job job-9 is running for this measurement"}}');
  const refusal = await resumeOrFork("resume", true);
  const why = refusal.seen.text.replace(/^.*?Could not resume measurement\s*/, "").replace(/\s*OK\s*$/, "");
  if (/Object 0x|\[object|^\s*$/.test(why)) stop(`the refused resume says "${why}"`);
  checked(`a resume the service refused with its lock answer (409) says "${why.slice(0, 160)}"`);
  await backToWelcome();
  let resumed = await resumeOrFork("resume");
  if (resumed.seen.heading !== "Speaker Configuration") stop(`the resume stopped on "${resumed.seen.heading}", not past Sample Rate Check`);
  checked('the resume found "Studio Interface" again, opened it at the stored rate and went past Sample Rate Check');
  const layout = await asked("GET /api/measurements/m-stored/files/arrivals.json/download", resumed.from);
  checked(`the resume took the stored room layout: the service was asked ${layout}`);
  seen = await arrive("Speaker Configuration");
  await until((s) => s.buttons.filter((b) => b === "Play test tone").length === 2, "the stored measurement's two loudspeakers");
  const cannotSave = (test) => until((s) => /Save the Change/.test(s.dialog || "") && test.test(s.text), `the dialog "Couldn’t Save the Change" (${test})`, POSITIONS_BOUND_MS);
  // The service refuses the removal first, its speakers changed elsewhere: the wizard reads
  // the stored layout again, says so, and the speaker is on again.
  await service('answer POST /api/measurements/m-stored/remove-speaker 409 ' +
    '{"detail": {"code": "speaker_count_mismatch", "message": "The stored speakers changed"}}');
  from = requestCount();
  await click("Channel 2 on");
  await next();
  seen = await cannotSave(/changed somewhere else/);
  const reread = await asked("GET /api/measurements/m-stored", from);
  await until((s) => /Save the Change/.test(s.dialog || ""), "the dialog still shown");
  await picture("Speaker Configuration the removal refused");
  await click("OK");
  checked(`a removal the service refused (409 speaker_count_mismatch) read the stored layout again (${reread}) and says ` +
    `"${(seen.text.match(/This measurement.s speakers were changed[^.]*\./) || ["?"])[0]}"`);
  // Then the service is gone as the removal is sent: the removal is unconfirmed, and the
  // speaker switched on again is settled with the service once it is back (it still holds it).
  await until((s) => !s.dialog && s.buttons.filter((b) => b === "Play test tone").length === 2, "the speaker on again");
  await service("offline");
  await click("Channel 2 on");
  await next();
  seen = await cannotSave(/server can.t be reached/);
  await picture("Speaker Configuration the removal unanswered");
  await click("OK");
  await service("offline off");
  from = requestCount();
  await click("Channel 2 on");
  const settled = await asked("GET /api/measurements/m-stored", from);
  checked(`a removal the service never answered ("${(seen.text.match(/Changes couldn.t be saved[^.]*\./) || ["?"])[0]}") was settled ` +
    `with it once the speaker was switched on again: the service was asked ${settled}`);
  await until((s) => !s.dialog && s.buttons.filter((b) => b === "Play test tone").length === 2, "the speaker on again");
  from = requestCount();
  await click("Channel 2 on");
  await picture("Speaker Configuration the second loudspeaker switched off");
  await next();
  const removed = await asked(/^POST \/api\/measurements\/m-stored\/remove-speaker$/, from);
  await dialog("Speaker Safety Notice", "Continue");
  seen = await until((s) => s.heading !== "Speaker Configuration" && !s.dialog, "the screen after the loudspeakers");
  await picture(`${seen.heading} after the loudspeaker was removed`);
  checked(`the second loudspeaker was removed from the stored recordings: the service was asked ${removed}; the resume goes on to "${seen.heading}"`);
  // On with the stored set-up (its headroom, microphone and loudspeaker left) to one more
  // listening position, whose recordings go up to the stored measurement.
  from = requestCount();
  const storedPositions = await measureFromTheSpeakers({ resumed: true, storedGroups: true, positions: 1, stayOnMeasurementScreen: true });
  seen = await look();
  const count = (seen.text.match(/\b(\d+) \/ (\d+)\b/) || []).slice(1).map(Number);
  if (!(storedPositions >= 1) || count[0] !== storedPositions + 1)
    stop(`the resumed measurement lists ${count[0]} position(s) after one more, not ${storedPositions + 1}`);
  // A recording the service never had before: the new position's, not a stored one sent again.
  const putBefore = new Set(readText(requestLog).split("\n").slice(0, from).filter((line) => line.startsWith("PUT ")));
  const recording = await asked((line) => /^PUT \/api\/measurements\/m-stored\/files\/\d+\.wav$/.test(line) && !putBefore.has(line), from);
  checked(`the resumed measurement measured one more position: the screen lists ${count[0]} / ${count[1]} (${storedPositions} stored), and the service was asked ${recording}`);
  // The stored position's recording, which this computer never had, played: fetched first.
  await until((s) => offers(s, "Play") && !offers(s, "Downloading\u2026"), "the positions' Play");
  from = requestCount();
  await click("Play");
  const fetched = await asked(/^GET \/api\/measurements\/m-stored\/files\/000\d{3}\.wav\/download$/, from);
  seen = await until((s) => offers(s, "Stop"), "the stored recording playing", POSITIONS_BOUND_MS, /could not be downloaded|Recording file not found|Failed to load/);
  await picture("Measurement a stored position playing");
  await click("Stop");
  checked(`the stored position's recording was downloaded (${fetched}) and played ("Stop" offered)`);
  await backToWelcome();

  // The stored measurement forked into a new copy on the same interface.
  resumed = await resumeOrFork("fork");
  const cloned = await asked(/^POST \/api\/measurements\/m-stored\/clone-session$/, resumed.from);
  // The copy's id: the first other measurement the fork then asked about.
  const copyId = (await asked(/^[A-Z]+ \/api\/measurements\/m-stored-\d+(\/|$)/, resumed.from)).split(" ")[1].split("/")[3];
  const rows = resumed.seen.buttons.filter((b) => b === "Play test tone").length;
  if (resumed.seen.heading === "Speaker Configuration" && rows !== 1) stop(`the fork lists ${rows} loudspeakers, not the one left after the removal`);
  checked(`the fork opened the stored measurement's interface and the service was asked ${cloned} (the copy: ${copyId}); the window shows "${resumed.seen.heading}"` +
    (rows ? ` with the ${rows} loudspeaker left after the removal` : ""));
  await backToWelcome();

  // The stored measurement deleted from its list, after the question.
  await click("Create a New Calibration");
  await arrive("Previous Measurements");
  seen = await until((s) => s.text.includes(measurementName) && offers(s, "Delete") && /Measurements stored: \d+/.test(s.text),
    "the stored measurement's Delete");
  const storedCount = (s) => Number((s.text.match(/Measurements stored: (\d+)/) || [])[1] || 0);
  const stored = storedCount(seen);
  const named = (s) => (s.text.match(new RegExp(measurementName, "g")) || []).length;
  const namedBefore = named(seen);
  from = requestCount();
  await click("Delete");
  await dialog("Delete this measurement?", "Delete");
  const deleted = await asked(/^DELETE \/api\/measurements\/[^/]+$/, from);
  const left = stored - 1;
  seen = await until((s) => (left === 0 ? /No measurements are stored in your account/.test(s.text) : storedCount(s) === left) &&
    named(s) === namedBefore - 1, "the list without it");
  await picture("Previous Measurements after the delete");
  checked(`the measurement was deleted after the question: the service was asked ${deleted}, and the list holds ${left} of the ${stored} (the fork's copy stays)`);
  await backToWelcome();

  // The fork's copy with its saved set-up lost on the service (as when the wizard that saved
  // it crashed in the last steps of its upload): resumed with the full set-up, the wizard
  // reads the recordings' rate from the service, checks them against the loudspeakers
  // switched on, and on the user's word trims the position they do not fill.
  await recoveredResume(copyId);

  // A new measurement after the resume and the fork starts with no position of theirs; its
  // first position is measured and uploaded while the service holds the upload, and Ondrel
  // is killed there.
  await click("Measure & Create a New Calibration");
  const listed = await measureInTheRoom({ untilMeasurementScreen: true });
  await picture("Measurement of a new measurement");
  if (listed !== 0) stop(`the new measurement's screen lists ${listed} position(s) of the measurement resumed before`);
  checked("a new measurement after the resume and the fork lists no position on its measurement screen");
  await killedMidUpload();
}

/** The stored measurement `id` (listed under measurementName), its saved set-up lost,
    resumed with the full set-up through the recovery checks, and back to the welcome screen. */
async function recoveredResume(copy) {
  await service(`meta ${copy} {"measurement_name": ${JSON.stringify(measurementName)}}`);
  await click("Resume / Modify / Fork a Measurement");
  await arrive("Resume / Modify / Fork a Measurement");
  await click("Resume or modify a measurement");
  await arrive("Resume or Modify a Measurement");
  await until((s) => s.text.includes(measurementName), `the stored measurement "${measurementName}" listed`);
  await click(measurementName, false);
  const from = requestCount();
  await next("Resume");
  await dialog("Corrupted Measurement", "OK");
  await chooseTheInterface();
  const probed = await asked(`GET /api/measurements/${copy}/recovery-first-wav-sample-rate`, from);
  let seen = await arrive("Sample Rate Check");
  seen = await until((s) => /48 kHz/.test(s.text) && offers(s, "Next"), "the stored recordings' rate");
  checked(`the resume without its set-up read the recordings' rate (${probed}); Sample Rate Check says "${(seen.text.match(/Your audio device runs at [^.]*\./) || ["48 kHz"])[0]}"`);
  await next();
  await arrive("Speaker Configuration");
  await until((s) => offers(s, "All on"), "the speaker table");
  await click("All on");
  await next();
  seen = await until((s) => s.dialog === "We've hit a snag!", 'the dialog "We\'ve hit a snag!"');
  const verdict = await asked(`POST /api/measurements/${copy}/recovery-wav-speaker-check`, from);
  await picture("Speaker Configuration the recordings do not fill the positions");
  await click("Yes, I'm sure");
  const trimmed = await asked(`POST /api/measurements/${copy}/recovery-trim-incomplete-position-wavs`, from);
  // The safety notice was taken once in this run already: it may not ask again.
  const onward = (s) => s.heading !== "Speaker Configuration" && !s.dialog;
  seen = await until((s) => s.dialog === "Speaker Safety Notice" || onward(s), "the safety notice or the screen after the loudspeakers");
  if (seen.dialog) await dialog("Speaker Safety Notice", "Continue");
  seen = await until(onward, "the screen after the loudspeakers");
  await picture(`${seen.heading} after the recordings were trimmed`);
  checked(`with two loudspeakers on the service was asked ${verdict}, the screen asked "We've hit a snag!", and on "Yes, I'm sure" ${trimmed}; on to "${seen.heading}"`);
  await backToWelcome();
}

// Each part is a run of Ondrel of its own: offline capture stays on until Ondrel ends, and the
// killed run's upload is finished by the next one.
const parts = {
  offline: [offlineRoad, "offline, by input alone"],
  finish: [finishRoad, "the killed run's upload finished, by input alone"],
  import: [importRoad, "the bundle imported, by input alone"],
};
const [part, partName] = parts[argument("--part")] || [road, "the stored side, by input alone"];
await runRoad(part, { name: partName });
