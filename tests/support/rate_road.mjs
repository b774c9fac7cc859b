// The sample rate a device was left at, through Ondrel's real window, as a person meets it: a
// new measurement is begun on two devices (the interface records, "Speaker Box" plays; the
// pair opens at the highest rate both list, 96 kHz, and the interface stays there, as a driver
// leaves it). On the pair's Sample Rate Check another program sets the box to 192 kHz, which
// the interface cannot run at: the wizard's reopen at it fails, and the screen says the two
// rates differ, with no word that the clocks passed and no Next; set back to 96 kHz, they
// agree again, and "Check the sample rate" reopens the pair and offers Next again. The pair is then given up on, and
// begun again on the interface alone. The wizard opens a device at the rate it already runs
// at, so Sample Rate Check shows 96 kHz; the person presses "Change the sample rate…" (the
// wizard lets go of the device and starts the sound settings program,
// tools/rate_in_window.sh's stand-in, which writes where it was started), sets the interface
// to 48 kHz there (a line of the room's events file, as another program sets a device's rate),
// presses "Check the sample rate", and the screen shows 48 kHz. The measurement then goes on
// at that rate: the nearfield rows and one listening position, saved for later. The steps
// every window road shares are window_road_steps.mjs.
//
//   node rate_road.mjs --screenshots DIR --ready FILE --placement FILE --room-log FILE
//                      --events FILE --settings-started FILE
// Exit status 0 once the position is measured at 48 kHz, 1 when the road stops.

import { readFileSync } from "node:fs";
import {
  argument, STEP_BOUND_MS, POSITIONS_BOUND_MS, sleep, say, stop, until, click, offers, arrive, picture, next, dialog,
  deviceEvent, runRoad,
} from "./window_road_steps.mjs";
import { measureInTheRoom, openTwoDevices, chooseTheInterface } from "./window_measure_steps.mjs";

const settingsStarted = argument("--settings-started");
const roomLog = argument("--room-log");
const readText = (file) => { try { return readFileSync(file, "utf8"); } catch { return ""; } };
const checked = (what) => say(`checked: ${what}`);

/** On Sample Rate Check with the pair open at 96 kHz, another program sets the speaker box to
    192 kHz, a rate the interface cannot follow: the wizard's reopen at it fails, and the screen
    says so once, naming both rates and the rates both devices list, with no word that the clocks
    run in step and no Next. Set back to 96 kHz, the two agree again while the failure stands, and
    "Check the sample rate" reopens the pair, checks its clocks and offers Next again. */
async function ratesDisagreeOnTheOpenPair() {
  await arrive("Sample Rate Check");
  await until((s) => /Studio Interface/.test(s.text) && /Speaker Box/.test(s.text) && /96 kHz/.test(s.text)
    && !/incompatible/.test(s.text) && /clocks were checked: their drift is steady/.test(s.text), "the pair's two devices, their rate and their clocks checked");
  await picture("Sample Rate Check pair at 96 kHz");
  const mismatch = "The input and output devices are running at incompatible sample rates (96 kHz in / 192 kHz out). "
    + "Set both to a shared rate (44.1 kHz, 48 kHz or 96 kHz).";
  const boxAt = (rate) => new RegExp(`Speaker Box\\s*${rate} kHz`);
  await deviceEvent("rate speaker-box 192000", '"speaker-box" was set to 192000 Hz by another program');
  // The failed reopen comes first; the rates follow on the next poll.
  let seen = await until((s) => (s.text.includes(mismatch) && boxAt(192).test(s.text)) || /could not|failed|Restart/i.test(s.text),
    "the failed reopen at the speaker box's new rate");
  await picture("Sample Rate Check pair rates differ");
  if (!seen.text.includes(mismatch))
    stop(`the failed reopen reads "${(seen.text.match(/(The input and output|The input device|The output device|Could not)[^\n]*/) || ["?"])[0]}"`);
  if (seen.text.split(mismatch).length !== 2) stop("the rates-differ sentence is said more than once");
  if (/clocks were checked: their drift is steady/.test(seen.text)) stop("the clocks' pass stands beside the failed reopen");
  if (offers(seen, "Next")) stop("Next is offered while the two rates differ");
  if (!offers(seen, "Check the sample rate")) stop("the failed reopen offers no check");
  checked(`with the speaker box set to 192 kHz by another program the screen reads "${mismatch}", once, `
    + "with no word that the clocks passed and no Next");
  await deviceEvent("rate speaker-box 96000", '"speaker-box" was set to 96000 Hz by another program');
  seen = await until((s) => boxAt(96).test(s.text), "the two rates to agree again");
  await picture("Sample Rate Check pair rates agree again");
  if (offers(seen, "Next")) stop("Next is offered while the failed reopen stands");
  checked("with the speaker box back at 96 kHz the two rates agree; the failed reopen stands, and offers no Next");
  // The failed reopen still stands on the screen: the person asks for the check it offers.
  await click("Check the sample rate");
  seen = await until((s) => !/incompatible|refused|could not|released/i.test(s.text) && /96 kHz/.test(s.text)
    && /clocks were checked: their drift is steady/.test(s.text) && offers(s, "Next"), "the pair reopened at 96 kHz and its clocks checked");
  await picture("Sample Rate Check pair checked again");
  checked('after "Check the sample rate" the pair is open again at 96 kHz, its clocks passed, and Next is offered');
  await click("Back");
  await sleep(300);
}

/** The interface and the speaker box chosen as two devices, up to the pair's open and its
    clock check, then given up: Back to Audio Setup. */
async function twoDevicesGivenUp() {
  const before = readText(roomLog).length;
  const opened = await openTwoDevices(/could not|failed|refused|Restart/i);
  if (!/TWO-STREAM pair/.test(readText(roomLog).slice(before))) stop("the two devices were never opened as a pair");
  if (!offers(opened, "Next")) stop("the pair of devices was refused");
  await next();
  await ratesDisagreeOnTheOpenPair();
  for (let press = 0; press < 5; ++press) {
    const seen = await until((s) => !s.dialog || offers(s, "OK"), "a screen to leave");
    if (seen.heading === "Audio Setup" && !seen.dialog) break;
    await click(seen.dialog ? "OK" : "Back");
    await sleep(300);
  }
  await arrive("Audio Setup");
  checked("the two devices were opened as a pair and given up");
}

/** From Audio Setup to Sample Rate Check on the interface alone, and its rate set to 48 kHz
    in the sound settings. */
async function oneDeviceAfterTwo() {
  await twoDevicesGivenUp();
  await click("Same device", false);
  await next();
  await chooseTheInterface();

  let seen = await arrive("Sample Rate Check");
  seen = await until((s) => /Your audio device runs at 96 kHz\./.test(s.text), "the rate the pair left the interface at");
  if (!offers(seen, "Change the sample rate\u2026")) stop("Sample Rate Check offers no way to change the rate");
  await picture("Sample Rate Check 96 kHz left by the pair");
  checked('after the pair, the interface alone opens at the rate it runs at: "Your audio device runs at 96 kHz."');

  await click("Change the sample rate\u2026");
  for (const started = Date.now(); !readText(settingsStarted); await sleep(100))
    if (Date.now() - started > STEP_BOUND_MS) stop("the sound settings program was never started");
  seen = await until((s) => /The audio device is released/.test(s.text), "the device released for the sound settings");
  await picture("Sample Rate Check released for the sound settings");
  checked("the wizard let go of the interface and started the sound settings program");
  // In the sound settings the person sets the interface to 48 kHz.
  await deviceEvent("rate studio-interface 48000", '"studio-interface" was set to 48000 Hz by another program');
  await click("Check the sample rate");
  seen = await until((s) => /Your audio device runs at 48 kHz\./.test(s.text) && offers(s, "Next"), "the interface back at 48 kHz");
  await picture("Sample Rate Check 48 kHz");
  checked('after "Check the sample rate" the screen reads "Your audio device runs at 48 kHz."');
}

async function road() {
  await arrive("Welcome back!");
  await click("Measure & Create a New Calibration");
  await measureInTheRoom({ chooseDevice: oneDeviceAfterTwo, positions: 1 });
  // One of the positions a calibration needs: saved for later, as the screen offers.
  await dialog("Saving Progress", "Continue");
  await arrive("Upload Measurements");
  const log = readText(roomLog);
  if (!log.includes("WebWizard: Reacquired audio device after rate-change panel (target 48000 Hz)"))
    stop("the interface was not reopened at 48000 Hz after the sound settings");
  const takes = [...log.matchAll(/Starting (GEO )?measurement on channel \d+ at sample rate ([\d.]+) Hz/g)];
  if (!takes.some((m) => !m[1])) stop("no listening position was measured");
  const off = takes.filter((m) => Number(m[2]) !== 48000);
  if (off.length) stop(`captures ran off 48 kHz: ${off.map((m) => m[0]).join("; ")}`);
  checked("the nearfield rows and the listening position were measured on the interface at 48000 Hz");
}

await runRoad(road, { name: "the rate left by two devices, changed back on Sample Rate Check" });
