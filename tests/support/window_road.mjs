// The whole new-measurement road through Ondrel's real window, as a person takes it: the
// page's input driver (window_driver.js, in builds made for this test) connects here and
// carries out each click and typing; this script decides them from what the window shows,
// waits for the screen each one leads to and saves a screenshot of every screen it reaches
// (the steps every window road shares are window_road_steps.mjs, with how the microphone of
// the simulated room is moved).
//
//   node window_road.mjs --screenshots DIR --ready FILE --placement FILE --room-log FILE
// Prints "road: listening on ws://…" once it listens (the address goes to FILE too), one
// line per screen reached and the screenshot's path; exit status 0 once the calibration
// is downloaded and shown, 1 when the road stops.

import {
  STEP_BOUND_MS, POSITIONS_BOUND_MS, sleep, say, stop, look, until, within, click, type, choose, offers, arrive, picture,
  next, dialog, slides, moveMicrophone, runRoad,
} from "./window_road_steps.mjs";

// What a screen says when a capture went wrong: waiting longer would not help.
const CAPTURE_TROUBLE = /Measurement stopped|input gain is too|Clipping was detected|too quiet|too loud|failed/i;

// What the nearfield screen says when a capture went wrong.
const NEARFIELD_TROUBLE = /Measurement stopped|Measurement cancelled|input gain is too|Clipping was detected|Some speakers are too quiet|Measure your Left speaker/;

async function road() {
  await arrive("Welcome back!");
  await click("Measure & Create a New Calibration");

  await arrive("Pre-flight Checklist");
  for (const item of ["The room is quiet", "The measurement microphone is connected", "The speakers are switched on",
                      "Your audio interface is connected"])
    await click(item, false);
  await picture("Pre-flight Checklist ticked");
  await next();

  await arrive("Audio Setup");
  await click("Same device", false);
  await next();

  await arrive("Select Device");
  await until((s) => /Studio Interface/.test(s.text), "the simulated interface in the list");
  await click("Studio Interface", false);
  await until((s) => offers(s, "Next"), "the device to open");
  await picture("Select Device chosen");
  await next();

  await arrive("Sample Rate Check");
  await until((s) => /48 kHz/.test(s.text), "the device's rate");
  await next();

  await arrive("Speaker Configuration");
  await until((s) => offers(s, "All on"), "the speaker table");
  await click("All on");
  await picture("Speaker Configuration all on");
  await next();
  await dialog("Speaker Safety Notice", "Continue");

  let seen = await until((s) => s.heading !== "Speaker Configuration" && !s.dialog, "the screen after the speakers");
  if (seen.heading === "Left & Right Speakers") {
    await arrive("Left & Right Speakers");
    await next();
  }

  await arrive("Select Microphone Input");
  seen = await look();
  await click((seen.text.match(/Input 1[^ ]*/) || ["Input 1"])[0], false);
  await until((s) => offers(s, "Next"), "the microphone's level to pass the gate");
  await picture("Select Microphone Input chosen");
  await next();

  await arrive("How to Perform Nearfield Measurements");
  await slides();
  await next();

  // Each speaker the screen asks for: the microphone parked in front of it (the simulated
  // room's placement "nearfield-<channel>"), then Measure, until every row is done; then
  // back to the seat for the sensitivity test and the listening positions.
  await arrive("Nearfield Measurements");
  seen = await look();
  if (offers(seen, "OK")) await click("OK");
  const speakers = Number(((await look()).text.match(/\b\d+ \/ (\d+) measured\b/) || [0, 0])[1]);
  if (!(speakers > 0)) stop("the nearfield screen lists no speaker");
  for (let measured = 0; measured < speakers; ) {
    seen = await until((s) => /\bCh \d+ \u2014 /.test(s.text) && offers(s, "Measure"), "the next speaker to measure");
    const [, channel, name] = seen.text.match(/\bCh (\d+) \u2014 (.*?) (?:Park|Hold) the microphone/) || stop("no speaker on the nearfield card");
    await moveMicrophone(`nearfield-${Number(channel) - 1}`);
    const counted = (s) => new RegExp(`\\b${measured + 1} / ${speakers} measured\\b`).test(s.text);
    await click("Measure");
    // One press: the countdown starts once the program answers the rate check.
    await until((s) => !offers(s, "Measure") || counted(s), `the countdown of ${name}`, STEP_BOUND_MS, NEARFIELD_TROUBLE);
    await until(counted, `the nearfield row of ${name}`, POSITIONS_BOUND_MS, NEARFIELD_TROUBLE);
    measured += 1;
    say(`nearfield ${name} measured (${measured} of ${speakers})`);
    if (measured === 1) await picture("Nearfield Measurements first speaker");
  }
  await until((s) => /All speakers handled/.test(s.text) && offers(s, "Next"), "every nearfield row done");
  await picture("Nearfield Measurements every speaker");
  await moveMicrophone("seat");
  await next();

  await arrive("Adjust Microphone Sensitivity");
  await click("Test");
  await until((s) => offers(s, "Next"), "a good microphone level");
  await picture("Adjust Microphone Sensitivity tested");
  await next();

  await arrive("Configure Speaker Groups");
  seen = await look();
  await choose("Default layouts", "2.0 Stereo");
  await until((s) => offers(s, "Next"), "valid speaker groups");
  await picture("Configure Speaker Groups chosen");
  await next();

  await arrive("How to Perform Measurements");
  await slides();
  await next();

  await arrive("Measurement");
  // With nearfield rows the screen tells once that its layout preview is a preview.
  if (await within((s) => offers(s, "Got it"), 3000)) await click("Got it");
  // The shortest countdown the screen offers: nobody has to walk away from the simulated
  // microphone.
  await choose("Delay", "3 s");
  const required = Number(((await look()).text.match(/(\d+) \/ (\d+)/) || [0, 0, 30])[2]);
  for (let position = 1; position <= required; ++position) {
    const counted = (s) => new RegExp(`\\b${position} / ${required}\\b`).test(s.text);
    await until((s) => offers(s, "Measure"), `the Measure button for position ${position}`, POSITIONS_BOUND_MS);
    await click("Measure");
    // One press: the countdown starts once the program answers the rate check.
    await until((s) => !offers(s, "Measure") || counted(s), `the countdown of position ${position}`, STEP_BOUND_MS, CAPTURE_TROUBLE);
    await until(counted, `position ${position} of ${required}`, POSITIONS_BOUND_MS, CAPTURE_TROUBLE);
    if (position === 1) await picture("Measurement first position");
    say(`position ${position} of ${required} measured`);
  }
  await picture("Measurement every position");
  await next();

  await arrive("Upload Measurements");
  await type("Measurement name", "Living room");
  await type("Calibration name", "Evening");
  await picture("Upload Measurements named");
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

  await arrive("Processing Calibration");
  await until((s) => /saved|downloaded|ready/i.test(s.text) && !/fail/i.test(s.text), "the calibration to be downloaded", POSITIONS_BOUND_MS);
  await picture("Processing Calibration done");
}

await runRoad(road);
