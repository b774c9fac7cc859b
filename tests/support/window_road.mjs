// The whole new-measurement road through Ondrel's real window, as a person takes it: the
// page's input driver (window_driver.js, in builds made for this test) connects here and
// carries out each click and typing; this script decides them from what the window shows,
// waits for the screen each one leads to and saves a screenshot of every screen it reaches
// (the steps every window road shares are window_road_steps.mjs, with how the microphone of
// the simulated room is moved and how its devices are unplugged and plugged back in).
//
//   node window_road.mjs --screenshots DIR --ready FILE --placement FILE --room-log FILE
//                        [--events FILE (--lose-device UID | --devices two [--clocks refused] [--clock-back PPM])]
// --devices two (with --events FILE): the microphone's interface and the loudspeakers'
// "Speaker Box" are chosen as two devices and their clocks are checked; lined up by ear
// first, the Left row is measured, the interface is unplugged and plugged back in, and the Left
// reference owed again is measured again (on Device Timing Measurement, first refused with the
// microphone left in front of the other speaker, then with it back in front of Left; or the
// Left row where the nearfield screen holds with "Measure your Left speaker first"), then the
// row discarded;
// the loopback cable (the box's third output to the interface's second input) is then the
// timing reference, and Left is measured first; during the second listening position the
// Speaker Box, the pair's output, is unplugged and plugged back in, and the pair is restarted
// and checked again on Sample Rate Check.
// --clock-back PPM (with --devices two): the Speaker Box comes back on another clock, running
// PPM fast (negative: slow) once the pair restarts (a line of the events file before its replug).
// --clocks refused (with --devices two): the two clocks drift further apart than the clock
// check passes; the road goes from the welcome screen to that check, sees the refusal on Select
// Output Device in the check's own words with Back as the way on, and ends there (the log's
// refusal line must say why: drift_max).
// --lose-device: during the second listening position the device UID is unplugged (a line
// appended to the simulated room's events file, REZOVERIZO_SIMULATED_AUDIO_EVENTS, as the
// tester's hands pull the cable), the page's lost-device screens are taken as a person takes
// them, the device is plugged back in, and the road heals and goes on to the end.
// Without either, the person names the first loudspeaker "Bookshelf A" on the speaker screen,
// and the nearfield screen must show that name on its card and its list; and with
// --standin-input FILE --standin-errors FILE --measurement-id ID (the stand-in's input and
// standard error), the service answers the first submit with a 200 that names no job ({}):
// the processing screen ends on "Calibration Failed" without saying the measurement was
// saved, with Retry and Back, and Retry submits again, to the calibration.
// Prints "road: listening on ws://…" once it listens (the address goes to FILE too), one
// line per screen reached and the screenshot's path; exit status 0 once the calibration
// is downloaded and shown, 1 when the road stops.

import {
  argument, until, arrive, picture, type, next, click, sleep, look, say, stop, POSITIONS_BOUND_MS, runRoad,
} from "./window_road_steps.mjs";
import { appendFileSync, readFileSync } from "node:fs";
import { measureInTheRoom, refusedPairOfClocks } from "./window_measure_steps.mjs";

// The road's variant (see above).
const lostDevice = argument("--lose-device");
const twoDevices = argument("--devices") === "two";
const clocksRefused = twoDevices && argument("--clocks") === "refused";
const standinInput = argument("--standin-input");
const standinErrors = argument("--standin-errors");
const measurementId = argument("--measurement-id");
const submitWithoutJob = !!standinInput && !!standinErrors && !!measurementId && !lostDevice && !twoDevices;
const readText = (file) => { try { return readFileSync(file, "utf8"); } catch { return ""; } };

/** Tells the stand-in service to change what it does, and waits for its word that it did. */
async function service(command) {
  const before = readText(standinErrors).length;
  appendFileSync(standinInput, command + "\n");
  await until(() => readText(standinErrors).slice(before).includes(`standin_account: done: ${command}`),
    `the stand-in service to do "${command}"`);
  say(`the service: ${command}`);
}

/** The submit answered 200 with {}: no job, and no save the service confirmed. The screen
    says so with Retry and Back; Retry submits again. */
async function submitAnsweredWithoutJob() {
  const failed = await until((s) => /Calibration Failed/.test(s.text) && /Retry/.test(s.buttons.join(" ")),
    "the submit without a job shown as failed", POSITIONS_BOUND_MS, /Calibration Complete|ready/);
  await picture("Processing Calibration the submit answered without a job");
  const unsaved = "Could not queue calibration job. The service did not confirm that your measurement was saved";
  if (!failed.text.includes(unsaved) || failed.text.includes("Your measurement has been saved") || !failed.buttons.includes("Back"))
    stop(`the submit answered without a job shows "${failed.text.slice(0, 400)}" with ${JSON.stringify(failed.buttons)}`);
  say(`checked: the submit answered 200 with {} ends on "Calibration Failed", "${unsaved}…", with Retry and Back`);
  await click("Retry");
}
const clockBack = twoDevices ? argument("--clock-back") ?? null : null;

/** The pair whose clocks drift past the clock check, refused on the page and in the log. */
async function clocksRefusedRoad() {
  await arrive("Welcome back!");
  await click("Measure & Create a New Calibration");
  await refusedPairOfClocks();
  const log = (() => { try { return readFileSync(argument("--room-log"), "utf8"); } catch { return ""; } })();
  const line = (log.match(/WebWizard: clock gate REFUSED \(drift_max\)[^\n]*/) || [])[0];
  if (!line) stop("Ondrel's log has no clock gate refusal for the drift (drift_max)");
  say(`checked: Ondrel's log: ${line.replace(/ s2_input=.*/, "")}`);
}

async function road() {
  await arrive("Welcome back!");
  await click("Measure & Create a New Calibration");
  // On the one-device road the person names the first speaker, as a new user does.
  await measureInTheRoom({ twoDevices, lostDevice, clockBack, speakerName: twoDevices || lostDevice ? "" : "Bookshelf A" });

  await arrive("Upload Measurements");
  await type("Measurement name", "Living room");
  await type("Calibration name", "Evening");
  await picture("Upload Measurements named");
  if (submitWithoutJob) await service(`answer POST /api/measurements/${measurementId}/submit 200 {}`);
  // The screen ignores a press that comes within half a second of its showing (the press
  // that opened it): as a person would, press again while the screen stays.
  for (let press = 1; ; ++press) {
    await next("Calibrate");
    const started = Date.now();
    let seen = await look();
    while (seen.heading === "Upload Measurements" && Date.now() - started < 2000) {
      await sleep(200);
      seen = await look();
    }
    if (seen.heading !== "Upload Measurements") break;
    if (press >= 5) stop("Calibrate was pressed five times and the screen stayed");
  }

  // The submit without a job may end the processing screen before a look finds it running.
  if (submitWithoutJob) await submitAnsweredWithoutJob();
  await arrive("Processing Calibration");
  await until((s) => /saved|downloaded|ready/i.test(s.text) && !/fail/i.test(s.text), "the calibration to be downloaded", POSITIONS_BOUND_MS);
  await picture("Processing Calibration done");
}

if (clocksRefused) await runRoad(clocksRefusedRoad, { name: "a pair of drifting clocks refused on the page" });
else await runRoad(road);
