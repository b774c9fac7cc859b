// The new measurement's walk through Ondrel's window, shared by the roads that measure
// (window_road.mjs, library_road.mjs, rate_road.mjs): from the pre-flight checklist through
// the device, its rate, the loudspeakers, the microphone, the nearfield rows (the simulated
// room's microphone moved in front of each loudspeaker), the sensitivity test, the groups and
// every listening position, to the Next that leaves the measurement screen. The road's
// variants: two devices (the microphone's interface and the loudspeakers' "Speaker Box": a
// Left row lined up by ear, owed again after the interface was unplugged and plugged back in, then
// discarded for the loopback cable as the timing reference, and the Speaker Box unplugged during
// the second listening position and plugged back in) and a device unplugged during the
// second listening position and plugged back in. Its pieces that other roads take on their own:
// the interface chosen on "Select Device", and the two devices opened as a pair.

import { readFileSync } from "node:fs";
import {
  argument, STEP_BOUND_MS, POSITIONS_BOUND_MS, sleep, say, stop, order, look, until, within, click, type, choose, offers,
  arrive, picture, next, dialog, slides, moveMicrophone, deviceEvent,
} from "./window_road_steps.mjs";

let twoDevices = false;
let lostDevice = null;
let clockBack = null;
let positions = 0;

// What a screen says when a capture went wrong: waiting longer would not help.
const CAPTURE_TROUBLE = /Measurement stopped|input gain is too|Clipping was detected|too quiet|too loud|failed/i;

/** From Audio Setup, two devices: the interface records, the box plays. Resolves once the
    pair opened and its clocks were checked, or the screen says what `refused` finds, with
    what the screen then shows. */
export async function openTwoDevices(refused = /could not|failed|Restart your computer/i) {
  await click("Two devices", false);
  await next();

  await arrive("Select Input Device");
  await until((s) => /Studio Interface/.test(s.text), "the interface among the inputs");
  await click("Studio Interface", false);
  await until((s) => offers(s, "Next"), "the input device to open");
  await picture("Select Input Device chosen");
  await next();

  await arrive("Select Output Device");
  const listed = await until((s) => /Speaker Box/.test(s.text), "the speaker box among the outputs");
  // A device not open yet has no channel count the program knows.
  if (/[-\u2212]1 output channel/.test(listed.text)) stop("an output device is listed with -1 output channels");
  say(`checked: the output list reads "${(listed.text.match(/Speaker Box.*?(Audio output device|\d+ output channels?)/) || ["?"])[0]}"`);
  await click("Speaker Box", false);
  const checked = await until((s) => offers(s, "Next") || refused.test(s.text),
    "the pair to open and its clocks to be checked", POSITIONS_BOUND_MS);
  await picture("Select Output Device chosen");
  return checked;
}

// What the page says when the pair's clocks drift further apart than the clock check passes.
export const CLOCKS_NOT_SYNCED = "The device clocks could not be synced. Restart your computer, then try again. "
  + "If the problem persists, please contact support.";

/** From the pre-flight checklist to the clock check of a pair whose clocks drift further apart
    than it passes: the pair opens, the check refuses it, and Select Output Device says so
    in the clock check's words, once, with no Next; the person's way on is another output device
    or Back, which leads to Select Input Device. Returns the refused screen as it was seen. */
export async function refusedPairOfClocks() {
  await preflightChecklist();
  await arrive("Audio Setup");
  const refused = await openTwoDevices(/could not be synced|could not|failed|Restart your computer/i);
  await until((s) => s.text.includes(CLOCKS_NOT_SYNCED) || offers(s, "Next"), "the clock check's refusal in the clock check's words");
  const seen = await look();
  await picture("Select Output Device clocks refused");
  if (offers(seen, "Next")) stop("the pair whose clocks drift past the clock check is offered Next");
  if (!seen.text.includes(CLOCKS_NOT_SYNCED))
    stop(`the refusal reads "${(refused.text.match(/[^.\n]*(could not|failed|Restart)[^\n]*/i) || ["?"])[0]}"`);
  if (seen.text.split(CLOCKS_NOT_SYNCED).length !== 2) stop("the clock check's refusal is said more than once");
  if (/clocks were checked: their drift is steady/.test(seen.text)) stop("the clocks' pass stands beside their refusal");
  if (!offers(seen, "Back")) stop("the refused pair offers no way back");
  say(`checked: Select Output Device reads "${CLOCKS_NOT_SYNCED}", once, with no Next`);
  await click("Back");
  await arrive("Select Input Device");
  await until((s) => /Studio Interface/.test(s.text), "the inputs listed again");
  say("checked: Back from the refused pair leads to Select Input Device, where another pair can be chosen");
  return seen;
}

/** Two devices, on once the pair opened with its clocks passed. */
async function chooseTwoDevices() {
  if (!offers(await openTwoDevices(), "Next")) stop("the pair of devices was refused");
  await next();
}

/** The loopback cable as the timing reference of the two clocks: its output and input, tested. */
async function loopbackTimingReference() {
  await arrive("Timing Reference");
  await click("Loopback cable", false);
  await picture("Timing Reference loopback");
  await next();

  await arrive("Loopback Setup");
  // The spare output and input go by their names, with the hardware's after them when it differs.
  // The lists fill once the program answered: each is tried until it offers one of them.
  const chooseOne = async (label, options) => {
    for (const started = Date.now(); Date.now() - started <= STEP_BOUND_MS; await sleep(200))
      for (const option of options)
        if ((await order({ op: "choose", label, option })).ok) return;
    stop(`the list "${label}" offers none of ${options.join(", ")}`);
  };
  await chooseOne("Loopback output", ["Speaker 3 (Output 3)", "Speaker 3", "Channel 3 (Output 3)", "Channel 3", "Output 3"]);
  await chooseOne("Loopback input", ["Input 2", "Channel 2 (Input 2)", "Channel 2"]);
  await click("Test");
  await until((s) => offers(s, "Next"), "the loopback test to pass");
  await picture("Loopback Setup tested");
  await next();
}

/** One look while a device comes back: a screen or dialogue not seen before is pictured (its
    name after prefix), and a dialogue is answered as a person would; true when one was shown. */
async function pictureAndAnswerWhileBack(seen, pictured, prefix) {
  const where = `${seen.heading}|${seen.dialog}`;
  if (!pictured.has(where)) {
    pictured.add(where);
    await picture(`${prefix} ${seen.dialog || seen.heading}`);
  }
  if (!seen.dialog) return false;
  const answer = ["Retry", "Go to Sample Rate Check", "Continue", "OK", "Got it"].find((b) => offers(seen, b));
  if (answer) await click(answer);
  return true;
}

/** Sample Rate Check of a pair restarted after a loss, one look: the person presses the check
    and waits for what it says before pressing again; once both devices run at 48 kHz with
    their clocks in step, Next. `check` keeps when the check was last pressed (`at`). Returns
    true once Next was pressed. */
async function pairCheckedAgain(seen, check, prefix) {
  if (!check.at && !check.lostSeen) {
    // Before the check: both devices closed, and the screen says no more than that.
    check.lostSeen = true;
    if (!/The two devices are not open\./.test(seen.text)) stop("Sample Rate Check does not say that the two devices are not open");
    if (/Your audio device runs at|audio devices run at|kHz in|clocks were checked|clocks have not been checked|Speaker Box|Studio Interface/.test(seen.text))
      stop("Sample Rate Check shows rates, names or clocks of devices that are not open");
    if (offers(seen, "Next")) stop("Sample Rate Check offers Next while the two devices are not open");
    say("checked: Sample Rate Check says the two devices are not open, shows no rate, names or clocks of theirs and offers no Next");
  }
  const both = /(Your audio device runs|Both audio devices run) at 48 kHz\./.test(seen.text) && /clocks were checked: their drift is steady/.test(seen.text)
    && !/incompatible|Checking|Reopening|44\.1 kHz|do not match/.test(seen.text);
  if (check.at && both && offers(seen, "Next")) {
    await picture(`${prefix} Sample Rate Check checked`);
    await click("Next");
    return true;
  }
  if (!/Checking|Reopening/.test(seen.text) && offers(seen, "Check the sample rate") && Date.now() - check.at > 15000) {
    check.at = Date.now();
    await click("Check the sample rate");
  }
  return false;
}

/** A device is pulled out while a position is measured (the interface, or with two devices
    the Speaker Box): every screen and dialogue the page shows about it is pictured and
    answered as a person would, the device goes back in, and the road waits until the
    measurement screen offers Measure again. */
async function loseDeviceMidPosition(position, uid) {
  await until((s) => /Measuring|Analyzing|\d+%/.test(s.text) && !offers(s, "Measure"), `the sweep of position ${position}`,
    POSITIONS_BOUND_MS);
  await deviceEvent(`unplug ${uid}`, `"${uid}" is unplugged`);
  const lost = await until((s) => s.dialog || /stopped|lost|disconnected|not connected|unplugged/i.test(s.text),
    "the page to say the device is gone");
  await picture(`Device lost ${lost.dialog || lost.heading}`);
  // A device that comes back on another clock, as another unit of the same model would.
  if (clockBack !== null) await deviceEvent(`drift ${uid} ${clockBack}`, `"${uid}" runs its clock at ${clockBack} ppm from its next stream start`);
  await deviceEvent(`replug ${uid}`, `"${uid}" is plugged back in`);
  const seenScreens = new Set();
  const check = { at: 0 };
  for (const started = Date.now(); ; await sleep(300)) {
    if (Date.now() - started > POSITIONS_BOUND_MS) stop("the road did not heal after the device came back");
    const seen = await look();
    if (await pictureAndAnswerWhileBack(seen, seenScreens, "Device back")) continue;
    if (seen.heading === "Sample Rate Check") {
      if (twoDevices) await pairCheckedAgain(seen, check, "Device back");
      else if (/48 kHz/.test(seen.text) && offers(seen, "Next")) await click("Next");
      continue;
    }
    if (seen.heading === "Measurement" && offers(seen, "Measure")) break;
    if (twoDevices && seen.heading !== "Measurement") {
      if (offers(seen, "Next slide")) await slides();
      if (offers(seen, "Next")) await click("Next");
    }
  }
  say(`the device is back; position ${position} is measured again`);
}

// What the nearfield screen says when a capture went wrong, and its hold for a Left row owed first.
const LEFT_FIRST = /Measure your Left speaker/;
// The hold of a Left row owed again once the devices were reopened under the captures.
const LEFT_FIRST_AGAIN = "Measure your Left speaker first \u2014 it sets this session's timing reference.";
// What goes wrong with a capture lined up by ear (whose screen shows its hold while a Left row is missing).
const BY_EAR_TROUBLE = /Measurement stopped|Measurement cancelled|input gain is too|Clipping was detected|Some speakers are too quiet/;

/** On Device Timing Measurement with the Left reference owed after a reopen, the microphone is
    left in front of the other speaker: the Left speaker's sound then arrives a whole room's
    flight later than before, more than the two devices can shift it, and the wizard refuses
    the offset instead of shifting every later capture by it. The screen says where the
    microphone goes, the reference stays owed (no Next), and Ondrel's log says why; the
    microphone is then put back in front of the Left speaker for the measurement again. */
async function timingMeasuredAtTheWrongSpeaker(left, other) {
  await moveMicrophone(`nearfield-${Number(other.channel) - 1}`);
  const logged = () => { try { return readFileSync(argument("--room-log"), "utf8"); } catch { return ""; } };
  const before = logged().length;
  await click("Measure");
  const refusal = new RegExp(`The sound of ${left.name} arrived ([\\d.]+) ms off from where it arrived before, more than your two devices `
    + `can shift it: the microphone was probably not in front of ${left.name}\\. Place it in front of ${left.name}, (.*?) away, then measure again\\.`);
  const seen = await until((s) => refusal.test(s.text) || /Timing reference captured\./.test(s.text),
    `the timing measurement with the microphone in front of ${other.name}`, POSITIONS_BOUND_MS,
    /Measurement failed|Almost no signal|Clipping was detected|Couldn't identify/);
  await picture(`Device Timing Measurement microphone at ${other.name}`);
  if (!refusal.test(seen.text)) stop(`the timing reference was captured with the microphone in front of ${other.name}`);
  const [sentence, ms, where] = seen.text.match(refusal);
  // The distance it asks for is the one the screen's own line names, in the same words.
  const standoffWords = { "2 cm": "2 cm", "1 inch": "1 inch", "Credit card (short side)": "a credit card's short side" };
  const shown = (seen.text.match(/Distance from the speaker: (2 cm|1 inch|Credit card \(short side\)|[\d.]+ mm)/) || [])[1];
  if (!shown) stop("Device Timing Measurement shows no distance from the speaker beside the refusal");
  if ((standoffWords[shown] || shown) !== where) stop(`the refusal asks for "${where}" where the screen's distance reads "${shown}"`);
  if (offers(seen, "Next")) stop("Device Timing Measurement offers Next after the refused timing reference");
  if (!offers(seen, "Measure") && !offers(seen, "Re-measure")) stop("Device Timing Measurement offers no measurement again after the refusal");
  const line = (logged().slice(before).match(/WebWizard: D4 cross-session offset = [^\n]*REFUSED[^\n]*/) || [])[0];
  if (!line) stop("Ondrel's log does not say that the cross-session offset was refused");
  say(`checked: with the microphone in front of ${other.name} the screen reads "${sentence}" (${ms} ms; "${where}"), offers no Next; the log: ${line}`);
  await moveMicrophone(`nearfield-${Number(left.channel) - 1}`);
}

/** Two clocks first lined up by ear (the acoustic reference: the Left speaker's own nearfield
    row): the Left row measured and the next row after it (a fresh session owes no Left
    first), then the interface's cable pulled out and put back. The
    reopened pair no longer runs on the stream the Left row was measured on: the lost-device
    dialogue says the Left speaker is measured again, and once the pair is restarted and
    checked the flow asks for the Left reference again on Device Timing Measurement (taken first
    with the microphone left in front of the other speaker, which is refused, then in front of
    Left again), before the nearfield screen (which, reached with the reference still owed, holds with "Measure
    your Left speaker first" until the Left row is measured again). The person then takes the
    loopback cable after all: the nearfield recording is discarded and the road goes back to
    Timing Reference. */
async function leftFirstAfterTheInterfaceCameBack() {
  await arrive("Timing Reference");
  await click("Acoustic reference", false);
  await picture("Timing Reference acoustic");
  await next();
  await arrive("How to Perform Nearfield Measurements");
  await slides();
  await next();

  await arrive("Nearfield Measurements");
  if (offers(await look(), "OK")) await click("OK");
  let seen = await until((s) => /\bCh \d+ \u2014 /.test(s.text) && offers(s, "Measure") && !s.text.includes(LEFT_FIRST_AGAIN),
    "the Left speaker to measure");
  const [, channel, name] = seen.text.match(/\bCh (\d+) \u2014 (.*?) (?:Park|Hold) the microphone/) || stop("no speaker on the nearfield card");
  await moveMicrophone(`nearfield-${Number(channel) - 1}`);
  const speakers = Number((seen.text.match(/\b\d+ \/ (\d+) measured\b/) || [0, 0])[1]);
  const one = (s) => new RegExp(`\\b1 / ${speakers} measured\\b`).test(s.text);
  await click("Measure");
  await until((s) => !offers(s, "Measure") || one(s), `the countdown of ${name}`, STEP_BOUND_MS, BY_EAR_TROUBLE);
  await until(one, `the nearfield row of ${name}`, POSITIONS_BOUND_MS, BY_EAR_TROUBLE);
  await picture("Nearfield Measurements Left by ear");
  say(`nearfield ${name} measured by ear (the acoustic reference)`);

  // The next row by ear too: this fresh session keeps no Left reference from before it, so
  // once Left is measured the other rows go in any order (no "Measure your Left speaker first").
  let other = null; // the other speaker's channel and name
  if (speakers > 1) {
    seen = await until((s) => /\bCh \d+ \u2014 /.test(s.text) && offers(s, "Measure"), "the next speaker to measure by ear");
    const [, nextChannel, nextName] = seen.text.match(/\bCh (\d+) \u2014 (.*?) (?:Park|Hold) the microphone/) || stop("no speaker on the nearfield card");
    if (nextChannel === channel) stop(`the nearfield card stays on ${name} once it is measured`);
    other = { channel: nextChannel, name: nextName };
    await moveMicrophone(`nearfield-${Number(nextChannel) - 1}`);
    const two = (s) => new RegExp(`\\b2 / ${speakers} measured\\b`).test(s.text);
    const refused = new RegExp(`${BY_EAR_TROUBLE.source}|${LEFT_FIRST.source}`);
    await click("Measure");
    await until((s) => !offers(s, "Measure") || two(s), `the countdown of ${nextName}`, STEP_BOUND_MS, refused);
    await until(two, `the nearfield row of ${nextName} after ${name}`, POSITIONS_BOUND_MS, refused);
    await picture(`Nearfield Measurements ${nextName} by ear after Left`);
    say(`checked: nearfield ${nextName} measured by ear after ${name}, not held for the Left speaker`);
    // Parked at Left again for what the flow asks of it next.
    await moveMicrophone(`nearfield-${Number(channel) - 1}`);
  }

  // The interface's cable out and back in, while the screen waits for the next row.
  await deviceEvent("unplug studio-interface", '"studio-interface" is unplugged');
  const lost = await until((s) => s.dialog || /stopped|lost|disconnected|not connected|unplugged/i.test(s.text),
    "the page to say the interface is gone");
  await picture(`Interface lost ${lost.dialog || lost.heading}`);
  if (!/measure your Left speaker again before you continue/.test(lost.text))
    stop("the lost-device dialogue does not say that the Left speaker is measured again");
  say("checked: the lost-device dialogue says the Left speaker is measured again before the person continues");
  await deviceEvent("replug studio-interface", '"studio-interface" is plugged back in');
  const pictured = new Set();
  let checkedAt = 0;
  for (const started = Date.now(); ; await sleep(300)) {
    if (Date.now() - started > POSITIONS_BOUND_MS) stop("the road did not come back to the nearfield screen after the interface came back");
    seen = await look();
    if (await pictureAndAnswerWhileBack(seen, pictured, "Interface back")) continue;
    if (seen.heading === "Nearfield Measurements") {
      if (seen.text.includes(LEFT_FIRST_AGAIN)) break;
      continue;
    }
    // The flow's own screen for the owed Left reference comes before the nearfield rows.
    if (seen.heading === "Device Timing Measurement") break;
    if (seen.heading === "Sample Rate Check") {
      // As the dialogue said: both devices restarted there ("Check the sample rate"), their
      // clocks checked again, and on. A person presses the check and waits for what it says
      // before pressing again.
      if (checkedAt && /(Your audio device runs|Both audio devices run) at 48 kHz\./.test(seen.text) && /clocks were checked: their drift is steady/.test(seen.text)
          && !/incompatible|Checking|Reopening/.test(seen.text) && offers(seen, "Next")) {
        await picture("Interface back Sample Rate Check checked");
        await click("Next");
      } else if (!/Checking|Reopening/.test(seen.text) && offers(seen, "Check the sample rate") && Date.now() - checkedAt > 15000) {
        checkedAt = Date.now();
        await click("Check the sample rate");
      }
      continue;
    }
    if (offers(seen, "Next slide")) await slides();
    if (offers(seen, "Next")) await click("Next");
  }
  if (seen.heading === "Device Timing Measurement") {
    // The Left speaker measured again where the microphone stands, on the flow's own screen.
    seen = await until((s) => offers(s, "Measure"), "the Left timing measurement to be offered");
    await picture("Device Timing Measurement owed");
    if (offers(seen, "Next")) stop("Device Timing Measurement lets the person on while the Left reference is owed");
    say(`checked: after the interface came back the flow asks for the Left reference again ("${(seen.text.match(/One short sweep[^.]*\./) || ["?"])[0]}") and offers no Next`);
    if (other) await timingMeasuredAtTheWrongSpeaker({ channel, name }, other);
    await click(offers(await look(), "Measure") ? "Measure" : "Re-measure");
    seen = await until((s) => /Timing reference captured\./.test(s.text) && offers(s, "Next"), "the Left timing measurement",
      POSITIONS_BOUND_MS, /Measurement failed|Almost no signal|Clipping was detected|Couldn't identify/);
    await picture("Device Timing Measurement captured");
    say('checked: Device Timing Measurement reads "Timing reference captured." and offers Next');
    await next();
    await arrive("Nearfield Measurements");
    if (offers(await look(), "OK")) await click("OK");
    seen = await until((s) => /\bCh \d+ \u2014 /.test(s.text) && !s.text.includes(LEFT_FIRST_AGAIN), "the nearfield screen without a hold");
    await sleep(1000);
    if ((await look()).text.includes(LEFT_FIRST_AGAIN)) stop("the nearfield screen still owes the Left row once the Left reference was measured again");
    await picture("Nearfield Measurements Left reference measured again");
    say("checked: the nearfield screen owes no Left row once the Left reference was measured again");
  } else {
  // The hold as the person sees it: the sentence, and no way on but the Left row.
  seen = await until((s) => s.text.includes(LEFT_FIRST_AGAIN) && /\bCh \d+ \u2014 /.test(s.text) && (offers(s, "Measure") || offers(s, "Re-measure")),
    "the nearfield screen's hold");
  // The page holds while it asks too: the hold stands once it still reads so a second later.
  await sleep(1000);
  seen = await look();
  if (!seen.text.includes(LEFT_FIRST_AGAIN)) stop(`the nearfield screen's hold went without the Left row measured again`);
  await picture("Nearfield Measurements Measure your Left speaker first");
  if (offers(seen, "Next") || offers(seen, "Skip")) stop("the nearfield screen lets the person on while the Left row is owed");
  const card = (seen.text.match(/\bCh \d+ \u2014 [^ ]*/) || ["?"])[0];
  say(`checked: after the interface came back the nearfield screen reads "${LEFT_FIRST_AGAIN}" and offers no Next (the card: ${card})`);
  // The Left row, chosen from the list when it is not on the card.
  if (!new RegExp(`\\bCh ${channel} \u2014 `).test(seen.text)) await click(`${channel} ${name}`, false);
  await until((s) => new RegExp(`\\bCh ${channel} \u2014 `).test(s.text) && offers(s, "Re-measure"), `${name} on the card`);

  await click("Re-measure");
  await until((s) => !offers(s, "Re-measure"), `the countdown of ${name} again`, STEP_BOUND_MS, BY_EAR_TROUBLE);
  seen = await until((s) => offers(s, "Re-measure") && !s.text.includes(LEFT_FIRST_AGAIN) && /captured/.test(s.text),
    `the nearfield row of ${name} again, and the hold lifted`, POSITIONS_BOUND_MS, BY_EAR_TROUBLE);
  await picture("Nearfield Measurements Left measured again");
  say(`checked: ${name} measured again, the hold is gone`);
  }

  // The loopback cable after all: every nearfield recording discarded, one row at a time,
  // back to Timing Reference.
  const recorded = Number(((await look()).text.match(/\b(\d+) \/ \d+ measured\b/) || [0, speakers])[1]);
  for (let rows = recorded; rows > 0; --rows) {
    await click("Done");
    await dialog("Discard this measurement?", "Discard");
    await until((s) => new RegExp(`\\b${rows - 1} / ${speakers} measured\\b`).test(s.text), "a nearfield recording to be discarded");
  }
  for (let press = 0; press < 5; ++press) {
    seen = await until((s) => !s.dialog, "a screen to leave");
    if (seen.heading === "Timing Reference") break;
    await click("Back");
    await sleep(300);
  }
}
const NEARFIELD_TROUBLE = /Measurement stopped|Measurement cancelled|input gain is too|Clipping was detected|Some speakers are too quiet|Measure your Left speaker/;


/** On "Select Device": the simulated interface chosen, opened, and on. */
export async function chooseTheInterface() {
  await arrive("Select Device");
  await until((s) => /Studio Interface/.test(s.text), "the simulated interface in the list");
  await click("Studio Interface", false);
  await until((s) => offers(s, "Next"), "the device to open");
  await picture("Select Device chosen");
  await next();
}

/** The pre-flight checklist, every item ticked, and on. */
async function preflightChecklist() {
  await arrive("Pre-flight Checklist");
  for (const item of ["The room is quiet", "The measurement microphone is connected", "The speakers are switched on",
                      "Your audio interface is connected"])
    await click(item, false);
  await picture("Pre-flight Checklist ticked");
  await next();
}

/** The walk, from the pre-flight checklist to the screen after the listening positions.
    twoDevices: the two-device set-up; lostDevice: the UID unplugged during position 2;
    clockBack: the clock (ppm) the device unplugged during position 2 comes back on (unset: its own);
    chooseDevice: the road's own way from "Audio Setup" (shown) to "Sample Rate Check" with
    the device at 48 kHz, in place of the one-device choice;
    positions: how many listening positions to measure (0: as many as the screen asks);
    untilMeasurementScreen: stop on the measurement screen, with the number of positions it
    lists before the first Measure;
    stayOnMeasurementScreen: stop there once the positions are measured, with that number;
    resumed (measureFromTheSpeakers only): a stored measurement resumed, which asks for the
    checklist after its loudspeakers and keeps its stored microphone input;
    storedGroups (with resumed): the groups taken from a calibration made of it before;
    speakerName (one device only): a name typed for the first speaker on the speaker screen,
    which the nearfield screen must then show. */
export async function measureInTheRoom(variant = {}) {
  twoDevices = !!variant.twoDevices;
  lostDevice = variant.lostDevice || null;
  clockBack = variant.clockBack ?? null;
  positions = Number(variant.positions) || 0;

  await preflightChecklist();

  await arrive("Audio Setup");
  if (variant.chooseDevice) {
    await variant.chooseDevice();
  } else if (twoDevices) {
    await chooseTwoDevices();
  } else {
    await click("Same device", false);
    await next();
    await chooseTheInterface();
  }

  await arrive("Sample Rate Check");
  await until((s) => /48 kHz/.test(s.text), "the device's rate");
  await next();

  await arrive("Speaker Configuration");
  await until((s) => offers(s, "All on"), "the speaker table");
  if (twoDevices) {
    // The box's third output carries the loopback cable, not a speaker.
    await click("Channel 1 on");
    await click("Channel 2 on");
    await picture("Speaker Configuration two speakers on");
  } else {
    await click("All on");
    // A name typed for a speaker, left by the press on Next, as a person leaves a field.
    if (variant.speakerName) await type("Name of channel 1", variant.speakerName);
    await picture(variant.speakerName ? "Speaker Configuration all on, named" : "Speaker Configuration all on");
  }
  await next();
  await dialog("Speaker Safety Notice", "Continue");
  return measureFromTheSpeakers(variant);
}

/** The rest of the walk, from the screen after the loudspeakers' safety notice (a new
    measurement's, or a resumed one's) to the Next that leaves the measurement screen, with the
    variant of measureInTheRoom. Returns what measureInTheRoom returns. */
export async function measureFromTheSpeakers(variant = {}) {
  twoDevices = !!variant.twoDevices;
  lostDevice = variant.lostDevice || null;
  clockBack = variant.clockBack ?? null;
  positions = Number(variant.positions) || 0;

  // A resumed measurement asks for the checklist once its loudspeakers are settled.
  if (variant.resumed) await preflightChecklist();
  let seen = await until((s) => !["Speaker Configuration", "Pre-flight Checklist"].includes(s.heading) && !s.dialog,
    "the screen after the speakers");
  if (seen.heading === "Left & Right Speakers") {
    await arrive("Left & Right Speakers");
    await next();
  }

  // A resumed measurement records on the microphone input it was stored with.
  if (!variant.resumed) {
    await arrive("Select Microphone Input");
    seen = await look();
    await click((seen.text.match(/Input 1[^ ]*/) || ["Input 1"])[0], false);
    await until((s) => offers(s, "Next"), "the microphone's level to pass the gate");
    await picture("Select Microphone Input chosen");
    await next();
  }

  if (twoDevices) {
    await leftFirstAfterTheInterfaceCameBack();
    await loopbackTimingReference();
  }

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
  const nearfieldNames = [];
  if (!(speakers > 0)) stop("the nearfield screen lists no speaker");
  for (let measured = 0; measured < speakers; ) {
    // With two clocks the page holds the next row while it asks whether the Left speaker's row is
    // owed first (a loopback reference owes none): Measure is pressed once it has its answer.
    seen = await until((s) => /\bCh \d+ \u2014 /.test(s.text) && offers(s, "Measure") && !LEFT_FIRST.test(s.text),
      "the next speaker to measure");
    const [, channel, name] = seen.text.match(/\bCh (\d+) \u2014 (.*?) (?:Park|Hold) the microphone/) || stop("no speaker on the nearfield card");
    await moveMicrophone(`nearfield-${Number(channel) - 1}`);
    const counted = (s) => new RegExp(`\\b${measured + 1} / ${speakers} measured\\b`).test(s.text);
    await click("Measure");
    // One press: the countdown starts once the program answers the rate check.
    await until((s) => !offers(s, "Measure") || counted(s), `the countdown of ${name}`, STEP_BOUND_MS, NEARFIELD_TROUBLE);
    await until(counted, `the nearfield row of ${name}`, POSITIONS_BOUND_MS, NEARFIELD_TROUBLE);
    measured += 1;
    nearfieldNames.push(name);
    say(`nearfield ${name} measured (${measured} of ${speakers})`);
    if (measured === 1) await picture("Nearfield Measurements first speaker");
  }
  await until((s) => /All speakers handled/.test(s.text) && offers(s, "Next"), "every nearfield row done");
  await picture("Nearfield Measurements every speaker");
  // The name typed on the speaker screen is the one this screen shows, on its card and its list.
  if (variant.speakerName) {
    if (nearfieldNames[0] !== variant.speakerName) {
      stop(`the nearfield card named channel 1 "${nearfieldNames[0]}", not "${variant.speakerName}" as typed`);
    }
    if (!(await look()).text.includes(variant.speakerName)) stop(`the nearfield list does not show "${variant.speakerName}"`);
  }
  await moveMicrophone("seat");
  await next();

  if (variant.resumed) {
    // The stored measurement's level holds: the microphone and its preamp as they were.
    await arrive("Mic Preamp Gain");
    await click("The microphone is connected to the same input as before", false);
    await click("The preamp gain is set as above", false);
    await picture("Mic Preamp Gain confirmed");
    await next();
  } else {
    await arrive("Adjust Microphone Sensitivity");
    await click("Test");
    await until((s) => offers(s, "Next"), "a good microphone level");
    await picture("Adjust Microphone Sensitivity tested");
    await next();
  }

  await arrive("Configure Speaker Groups");
  seen = await until((s) => !variant.storedGroups || offers(s, "Use these groups"), "the stored measurement's calibrations");
  if (variant.storedGroups) {
    // The grouping of the calibration made before, taken over for what is left of it.
    const offered = seen.buttons.filter((b) => b === "Use these groups").length;
    const groups = (seen.text.match(/an earlier calibration of this measurement:.*?(\d+ groups?)/s) || [])[1] || "?";
    await click("Use these groups");
    await until((s) => offers(s, "Next"), "the stored calibration's groups to be valid");
    await picture("Configure Speaker Groups the stored calibration's groups");
    say(`checked: the groups screen offered ${offered} calibration(s) made of the stored measurement before; the first (${groups}) gave its groups`);
  } else if (variant.resumed && nearfieldNames.length === 1) {
    // One loudspeaker left, which no default layout fits: a group of its own.
    await click("Create Group");
    await choose("Main speaker", nearfieldNames[0]);
  } else {
    await choose("Default layouts", "2.0 Stereo");
  }
  if (!variant.storedGroups) {
    await until((s) => offers(s, "Next"), "valid speaker groups");
    await picture("Configure Speaker Groups chosen");
  }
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
  const [, shown, asked] = ((await look()).text.match(/(\d+) \/ (\d+)/) || [0, 0, 30]).map(Number);
  // Positions the screen lists already (none on a new measurement's first visit).
  if (shown > 0) say(`the measurement screen lists ${shown} position(s) before the first Measure`);
  if (variant.untilMeasurementScreen) return shown;
  // A road that needs only some of the positions the screen asks for stops there (its Next
  // takes the measurement on after the first).
  const required = positions > 0 ? Math.min(positions, asked) : asked;
  let lostOnce = false;
  for (let position = 1; position <= required; ++position) {
    const counted = (s) => new RegExp(`\\b${shown + position} / ${asked}\\b`).test(s.text);
    await until((s) => offers(s, "Measure"), `the Measure button for position ${position}`, POSITIONS_BOUND_MS);
    await click("Measure");
    // One press: the countdown starts once the program answers the rate check.
    await until((s) => !offers(s, "Measure") || counted(s), `the countdown of position ${position}`, STEP_BOUND_MS, CAPTURE_TROUBLE);
    // With two devices the Speaker Box, the pair's output, is the one pulled out.
    const unplugged = lostDevice || (twoDevices ? "speaker-box" : null);
    if (unplugged && position === 2 && !lostOnce) {
      lostOnce = true;
      await loseDeviceMidPosition(position, unplugged);
      position -= 1;
      continue;
    }
    await until(counted, `position ${position} of ${required}`, POSITIONS_BOUND_MS, CAPTURE_TROUBLE);
    if (position === 1) await picture("Measurement first position");
    say(`position ${position} of ${required} measured`);
  }
  await picture("Measurement every position");
  if (variant.stayOnMeasurementScreen) return shown;
  await next();
}
