// A small stand-in for Ondrel's native side, for page tests that walk a flow the way a
// person does: each native function the walk calls answers, and sends the events, the way
// the program does (a device list after refreshDevices, the opened device, its speakers and
// microphone inputs, a recorded position after recordPosition, the arrivals a room with
// speakers at setUp.places gives each capture, ...). The functions run in
// the page (they are given to the stub bridge as function texts) and keep their state in
// window.__program. Events are sent after the page's current task, as the program's are.

import assert from "node:assert/strict";

/** The program's devices, speakers and inputs. */
export const programSetUp = Object.freeze({
  device: { id: "hw:1", name: "Studio Interface", inputChannels: 2, outputChannels: 2, sampleRate: 48000 },
  speakers: [{ index: 0, name: "Left", type: "Speaker", enabled: true }, { index: 1, name: "Sub", type: "Subwoofer", enabled: true }],
  micChannels: [{ index: 0, name: "Input 1" }, { index: 1, name: "Input 2" }],
  quota: { measurements: { used: 1, limit: 5 }, calibrations: { used: 0, limit: 5 } },
  // What the account keeps on the service: one measurement made on the interface above.
  stored: {
    measurements: [{ measurement_id: "m-den", created_at: "2026-01-02T18:30:00Z", meta: {
      measurement_name: "Den", speaker_names: ["Left", "Sub"], sampling_rate: 48000,
      device_info: { interface: "Studio Interface", interface_uid: "", driver: "ALSA", input_channels: 2, output_channels: 2, selected_input: 0 } } }],
    calibrations: [{ calibration_id: "c-den", name: "Den calibration", created_at: "2026-01-02T19:00:00Z", measurement_meta: { measurement_name: "Den" },
      measurement_id: "m-den", speaker_groups: [[0, 1]], is_lfe_group: [false], group_names: ["Mains"] }],
  },
});

// Runs in the page: sends an event after the current task, as pushToJS does.
const prelude = (setUp) => `const push = (name, payload) => Promise.resolve().then(() => window.nativeBridge[name](payload));
  // A stored measurement's whole positions as onResumePositions lists them: its recordings
  // (one per enabled speaker and position) counted in positions.
  const storedPositions = (wavs) => {
    const channels = program.setUp.speakers.filter((s) => s.enabled).map((s) => s.index);
    return Array.from({ length: Math.floor(wavs / channels.length) }, (_, i) => ({ index: i + 1, stableId: i + 1, type: "main", imported: true,
      channelCount: channels.length, channelIndices: channels,
      wav_filenames: channels.map((c) => "pos" + String(i + 1).padStart(3, "0") + "_ch" + String(c).padStart(3, "0") + ".wav") }));
  };
  const program = window.__program || (window.__program = { groups: [], setUp: ${JSON.stringify(setUp)},
    stored: JSON.parse(JSON.stringify(${JSON.stringify(setUp.stored || { measurements: [], calibrations: [] })})) });
  // The arrivals the room hears when the speakers stand at setUp.places ({channel: [x, y, z]}
  // in metres; none without): each enabled speaker's sweep starts at its own time on the one
  // clock and reaches the microphone after the distance at 343 m/s, or after the standoff at
  // its own grille (a subwoofer's is 0).
  const arrivalsAt = (mic, parked, standoffMm) => program.setUp.speakers.filter((s) => s.enabled && program.setUp.places[s.index]).map((s) => {
    const own = s.index === parked ? (s.type === "Subwoofer" ? 0 : standoffMm / 1000) : Math.hypot(...program.setUp.places[s.index].map((v, k) => v - (mic[k] || 0)));
    return { out_ch: s.index, fs: 48000, snr_db: 30, arrival_samples: 48000 * (0.05 + 0.4 * s.index + own / 343) };
  });
  const rowClock = { epoch_key: "e1", single_clock: !program.setUp.split, onset_rule_version: 3, refusal_rule_version: 3 };
  // The session-rate state as the program reports it once a stored measurement's rate holds:
  // whether the device is open and on that rate.
  const pushSessionRate = () => {
    const rate = program.resumed ? program.resumed.rate : 0;
    if (!(rate > 0)) return;
    const deviceHz = program.deviceOpen ? program.setUp.device.sampleRate : 0;
    push("onSessionRateState", { sessionHz: rate, deviceHz, mismatch: deviceHz !== rate, deviceOpen: !!program.deviceOpen,
      lossText: program.deviceOpen ? "" : "The audio device stopped.", recovery: program.deviceOpen ? "" : "reopen" });
  };`;

/** The answers of the stub bridge for a program with this set-up: function names to the
    texts of their functions. A set-up with split {inputs, outputs, sameHardware} offers an
    input and an output device besides the one device. */
export function fakeProgram(setUp = programSetUp) {
  const fn = (body) => `((...args) => { ${prelude(setUp)} ${body} })`;
  const answers = {
    probeBackend: { verdict: "reachable" },
    checkAuth: fn(`push("onAutoLoginResult", { round: String(args[0]), status: "success", username: "Ada" });`),
    checkQuota: fn(`push("onQuotaLoaded", program.setUp.quota);`),
    enterMeasurementFlow: fn(`push("onVasqHoldState", { state: "complete" });`),
    refreshDevices: fn(`push("onDevicesLoaded", [program.setUp.device]);`),
    selectDevice: fn(`
      const d = program.setUp.device;
      program.deviceOpen = true;
      push("onDeviceSelected", { success: true, id: d.id, name: d.name, inputChannels: d.inputChannels, outputChannels: d.outputChannels, sampleRate: d.sampleRate });
      push("onSpeakerConfig", program.setUp.speakers);`),
    pageChanged: fn(`
      const page = Number(args[0]);
      const speakers = program.setUp.speakers.map((s) => ({ index: s.index, name: s.name, isSub: s.type === "Subwoofer", isHeight: false }));
      program.pushGroups = () => push("onSpeakerGroups", { groups: program.groups, speakers, useThxCrossovers: false });
      if (page === 4) push("onSampleRateInfo", program.setUp.split
        ? { rate: 48000, is96k: false, split: true, inputRate: program.setUp.split.inputRate || 48000, outputRate: 48000,
            inputDeviceName: program.setUp.split.inputs[0].name, outputDeviceName: program.setUp.split.outputs[0].name,
            ratesMatch: (program.setUp.split.inputRate || 48000) === 48000 }
        : { rate: program.setUp.device.sampleRate, is96k: false });
      if (page === 6) push("onMicChannels", program.setUp.micChannels);
      if (page === 8) program.pushGroups();
      // The library screens load their lists as they open.
      if (page === 2 || page === 14) push("onMeasurementsLoaded", program.stored.measurements);
      if (page === 17) push("onCalibrationsLoaded", program.stored.calibrations);`),
    fetchMeasurements: fn(`push("onMeasurementsLoaded", program.stored.measurements);`),
    fetchCalibrations: fn(`push("onCalibrationsLoaded", program.stored.calibrations);`),
    // A delete the service refuses names its reason; program.refuseDeletes holds those ids.
    deleteMeasurement: fn(`
      const id = String(args[0]);
      if ((program.refuseDeletes || []).includes(id)) { push("onMeasurementDeleted", { measurement_id: id, success: false, error: "Delete failed (HTTP 409)" }); return; }
      program.stored.measurements = program.stored.measurements.filter((m) => m.measurement_id !== id);
      push("onMeasurementDeleted", { measurement_id: id, success: true });`),
    deleteCalibration: fn(`
      const id = String(args[0]);
      program.stored.calibrations = program.stored.calibrations.filter((c) => c.calibration_id !== id);
      push("onCalibrationDeleted", { calibration_id: id, success: true });`),
    // The stored measurement adopted as the live session (a fork's clone done), then ready.
    startResumeOrFork: fn(`
      const [mode, id] = args;
      const stored = program.stored.measurements.find((m) => m.measurement_id === id);
      if (!stored) { push("onResumeError", { detail: "Measurement not found" }); return; }
      program.resumed = { mode, id, newId: mode === "fork" ? id + "-fork" : id, rate: Number(stored.meta.sampling_rate) || 0 };
      // The stored rate holds from here, whether or not the interface is open yet.
      pushSessionRate();
      // Recordings of a measurement with its set-up (program.setUp.storedWavs, else one position).
      const wavs = program.setUp.storedWavs === undefined ? program.setUp.speakers.length : program.setUp.storedWavs;
      program.existingFileCount = wavs;
      push("onSpeakerConfig", program.setUp.speakers);
      const selected = (stored.meta.device_info || {}).selected_input;
      push("onMeasurementMicMeta", { selectedInput: selected });
      program.micChannel = selected;
      push("onResumeState", { mode, originalMeasurementId: id, newMeasurementId: program.resumed.newId, baseName: stored.meta.measurement_name,
        existingFileCount: wavs, preflightMicInputKnown: true, preflightMicGainKnown: false });
      // Without its set-up the stored positions come without their channels (no speaker map);
      // they are rebuilt later, from the files left after the checks.
      push("onResumePositions", Array.isArray(stored.meta.speaker_names) && stored.meta.speaker_names.length ? storedPositions(wavs)
        : storedPositions(wavs).map((p) => ({ ...p, channelCount: 0, channelIndices: [] })));
      // The speakers whose nearfield capture the stored measurement holds (setUp.resumeGeoChannels).
      push("onResumeGeoPositions", program.setUp.resumeGeoChannels || []);
      push("onResumeReady", true);`),
    // A calibration job for a stored measurement; a cancel the service refuses (program.refuseCancel) says its status.
    createCalibration: fn(`push("onCreateCalJobCreated", { job_id: "job-" + args[0] });`),
    cancelCalibrationJob: fn(`
      const id = String(args[0]);
      if (program.refuseCancel) push("onJobCancelFailed", { jobId: id, error: "Failed to cancel job on server (HTTP 404)" });
      else push("onJobCancelled", id);`),
    // Recovery of a stored measurement without its set-up: its recordings' rate, whether they make
    // whole positions for the enabled speakers (program.setUp.storedWavs of them), and the trim.
    probeRecoveryMeasurementWavSampleRate: fn(`return { ok: true, sampleRateHz: 48000, noWavFiles: false };`),
    checkRecoveryWavSpeakerAlignment: fn(`
      const speakers = program.setUp.speakers.filter((s) => s.enabled).length;
      const wavs = program.storedWavs === undefined ? (program.setUp.storedWavs || 0) : program.storedWavs;
      return { ok: true, aligned: wavs % speakers === 0, wav_count: wavs, remainder: wavs % speakers };`),
    trimRecoveryIncompletePositionWavs: fn(`
      const speakers = program.setUp.speakers.filter((s) => s.enabled).length;
      const wavs = program.storedWavs === undefined ? (program.setUp.storedWavs || 0) : program.storedWavs;
      program.storedWavs = wavs - (wavs % speakers);
      program.existingFileCount = program.storedWavs;
      push("onResumeState", { existingFileCount: program.storedWavs });
      push("onResumePositions", []);
      return { ok: true, existing_file_count: program.storedWavs, removed: wavs % speakers };`),
    // The positions of the files the service holds, counted as native code counts them.
    rebuildResumeImportedPositions: fn(`push("onResumePositions", storedPositions(program.existingFileCount || 0));`),
    // A resumed measurement's calibrations, and the groups of one taken over (compact indices;
    // an LFE group keeps its stored timing reference, even one that is a subwoofer).
    fetchResumeCalibrations: fn(`
      const [generation, id] = args;
      push("onResumeCalibrations", { generation, calibrations: program.stored.calibrations.filter((c) => c.measurement_id === id) });`),
    applyResumeCalibration: fn(`
      const c = args[0];
      program.groups = c.speaker_groups.map((members, index) => ({ index, name: c.group_names[index], isLfe: !!c.is_lfe_group[index],
        main: c.is_lfe_group[index] ? -1 : members[0], support: c.is_lfe_group[index] ? members : members.slice(1),
        lfeTimingRef: c.is_lfe_group[index] && Number.isInteger((c.lfe_timing_ref || [])[index]) ? c.lfe_timing_ref[index] : -1 }));
      program.pushGroups();`),
    // Offline capture, the bundle written where the save dialog points (program.setUp.bundleFolder),
    // and the open dialog finding the bundle on disk (program.setUp.bundleOnDisk).
    offlineSessionArm: fn(`program.offline = true; return { ok: true };`),
    saveMeasurementBundle: fn(`
      const [name] = args;
      if (!program.offline || !(program.positions > 0)) return { ok: false, error: "There are no recordings to save yet." };
      const files = program.positions * program.setUp.speakers.length + 1;
      for (let done = 0; done < files; ++done) push("onBundleWriteProgress", { done, total: files });
      push("onBundleWriteProgress", { done: files, total: files });
      program.savedBundle = { ok: true, path: (program.setUp.bundleFolder || "/home/u/Documents") + "/" + name + ".velkobundle", files, bytes: files * 1.2e6, skipped: 0 };
      return program.savedBundle;`),
    chooseMeasurementBundle: fn(`return program.setUp.bundleOnDisk || { ok: false, cancelled: true };`),
    // A speaker switched off after the speaker screen was passed, taken out of what was recorded.
    removeSpeakerFromMeasurements: fn(`push("onSpeakerRemovalResult", { ok: true, physicalChannel: Number(args[0]), groupsCleared: false, kind: "", positions: [] });`),
    // The stored speakers come back as the speaker table, with no groups.
    selectMeasurement: fn(`
      program.groups = [];
      push("onSpeakerConfig", program.setUp.speakers);`),
    // Answers with the device's rate, after sending it as an event too.
    refreshSampleRateInfo: fn(`push("onSampleRateInfo", { rate: program.setUp.device.sampleRate, is96k: false });
      pushSessionRate();
      return program.setUp.device.sampleRate;`),
    getMicrophonePermissionStatus: "not_applicable",
    selectMicChannel: fn(`program.micChannel = Number(args[0]);`),
    // The controller's timer meters the chosen input while monitoring runs.
    startLevelMonitor: fn(`if (program.micChannel >= 0) push("onLevelUpdate", -24);`),
    // The level heard (program.setUp.sensitivity: "good" unless said).
    testSensitivity: fn(`const feedback = program.setUp.sensitivity || "good";
      push("onSensitivityResult", { peak: feedback === "good" ? -22 : -40, feedback, gain_delta_db: feedback === "good" ? 0 : 3 });`),
    recordGeoPosition: fn(`
      const parked = Number(args[0]);
      if (program.setUp.places && program.setUp.places[parked])
        push("onGeoArrivals", { parkedChannel: parked, arrivals: arrivalsAt(program.setUp.places[parked], parked, Number(args[1])), ...rowClock });
      push("onGeoPositionRecorded", { parkedChannel: parked, envelope: [0.1, 0.2] });
      push("onMeasurementProgress", 100);`),
    deleteGeoCapture: fn(`push("onGeoCaptureDeleted", { parkedChannel: Number(args[0]) });`),
    createGroup: fn(`program.groups.push({ ...args[0], index: program.groups.length }); program.pushGroups();`),
    updateGroup: fn(`program.groups[args[0].index] = { ...args[0] }; program.pushGroups();`),
    recordPosition: fn(`
      program.positions = (program.positions || 0) + 1;
      push("onMeasurementChannelStarted", 0);
      push("onMeasurementProgress", 100);
      // Every enabled speaker's recording, each with an envelope of its own.
      const channels = program.setUp.speakers.filter((s) => s.enabled).map((s) => s.index);
      const type = args[0] || "main";
      push("onPositionRecorded", { index: program.positions, type, channels, envelopes: channels.map((c) => [(c + 1) / 10]) });
      // Heard at setUp.micSpots[n - 1] (the middle of the room unless said).
      if (program.setUp.places)
        push("onPositionArrivals", { index: program.positions, type, arrivals: arrivalsAt((program.setUp.micSpots || [])[program.positions - 1] || [0, 0, 0], -1, 0),
          out_ch_space: "physical", ...rowClock });`),
    // Two devices: the lists, the input checked on its own, then the pair opened (clocks checked).
    refreshSplitDevices: fn(`push("onSplitDevicesLoaded", program.setUp.split || { inputs: [], outputs: [] });`),
    selectSplitDevices: fn(`
      const split = program.setUp.split;
      if (args.length === 1) {
        push("onSplitInputValidated", { inputToken: String(args[0]), success: true });
        return;
      }
      program.deviceOpen = true;
      push("onSplitDevicesSelected", { success: true, sameHardware: !!split.sameHardware, inputName: split.inputs[0].name,
        outputName: split.outputs[0].name, inputChannels: split.inputs[0].channels, outputChannels: split.outputs[0].channels, sampleRate: 48000 });
      push("onSpeakerConfig", program.setUp.speakers);
      push("onClockGateState", { required: true, state: "pass", epochKey: "e1" });`),
    // The user's rate check on a pair: reopened at the rate both devices list, and its clocks checked again.
    userRateCheck: fn(`
      const split = program.setUp.split;
      if (!split) return;
      push("onRatePanelDeviceState", { state: "checking", released: true, error: "" });
      push("onClockGateState", { required: true, state: "running", epochKey: "e2" });
      push("onClockGateState", { required: true, state: "pass", epochKey: "e2" });
      push("onRatePanelDeviceState", { state: "ready", released: false, error: "" });
      push("onSampleRateInfo", { rate: 48000, is96k: false, split: true, inputRate: 48000, outputRate: 48000,
        inputDeviceName: split.inputs[0].name, outputDeviceName: split.outputs[0].name, ratesMatch: true });`),
    getOutputChannelList: (setUp.split ? setUp.split.outputChannels : null) || [],
    getLoopbackInputChannelList: (setUp.split ? setUp.split.inputChannels : null) || [],
    selectLoopbackOutputChannel: true,
    selectLoopbackInputChannel: true,
  };
  return answers;
}

export const fakeProgramAnswers = fakeProgram();

export const shownScreen = (page) => page.evaluate(() => Number(([...document.querySelectorAll("section.page")].find((s) => !s.hidden) || { id: "page--1" }).id.slice(5)));

export async function waitFor(condition, what) {
  const deadline = Date.now() + 20000;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export async function pressDialogButton(page, title, label) {
  await waitFor(() => page.evaluate((t) => !document.getElementById("page-dialog").hidden &&
    document.getElementById("page-dialog-title").textContent === t, title), "the dialogue " + title);
  await page.click(`#page-dialog-buttons button:text-is("${label}")`);
}

/** What a person does on each screen of a new measurement to go on to the next, against
    the stand-in above; opened is a page opened with fakeProgramAnswers on the fake clock. */
export const ROAD_STEPS = {
  2: async ({ page }) => page.click("#welcome-measure"),
  13: async ({ page }) => {
    for (const box of await page.locator("#checklist input[type=checkbox]").all()) if (!(await box.isChecked())) await box.click();
    await page.click("#flow-next");
  },
  21: async ({ page }) => {
    await page.click('.topology-card[data-topology="duplex"]');
    await page.click("#flow-next");
  },
  3: async ({ page }) => {
    await page.locator("#device-list .device-card").first().click();
    await waitFor(() => page.isEnabled("#flow-next"), "the device open");
    await page.click("#flow-next");
  },
  4: async ({ page }) => page.click("#flow-next"),
  // Names that do not match their types are kept as they are.
  5: async ({ page }) => {
    await page.click("#flow-next");
    const title = () => page.evaluate(() => (document.getElementById("page-dialog").hidden ? "" : document.getElementById("page-dialog-title").textContent));
    // The safety notice is asked once a session.
    await waitFor(async () => (await title()) !== "" || (await shownScreen(page)) !== 5, "the speaker checks");
    if ((await title()) === "Speaker Type Mismatches") await pressDialogButton(page, "Speaker Type Mismatches", "Skip All");
    await waitFor(async () => (await title()) !== "" || (await shownScreen(page)) !== 5, "the safety notice");
    if ((await title()) === "Speaker Safety Notice") await pressDialogButton(page, "Speaker Safety Notice", "Continue");
  },
  6: async ({ page }) => {
    await page.locator("#mic-channel-list .device-card").first().click();
    await waitFor(() => page.isEnabled("#flow-next"), "the level gate");
    await page.click("#flow-next");
  },
  19: async ({ page }) => {
    while (await page.isEnabled("#guide-19 .guide-next")) await page.click("#guide-19 .guide-next");
    await page.click("#flow-next");
  },
  18: async (opened) => {
    const { page } = opened;
    if (await page.isVisible("#nf-gain-notice")) await page.click("#nf-gain-notice-ok");
    const progress = async () => (/^(\d+) \/ (\d+) measured$/.exec(await page.textContent("#nf-progress")) || []).slice(1).map(Number);
    await waitFor(async () => (await progress()).length === 2, "the nearfield list");
    const speakers = (await progress())[1];
    const captures = async () => (await opened.callsOf("recordGeoPosition")).length;
    while ((await captures()) < speakers) {
      const before = await captures();
      await page.click("#nf-measure");
      for (let i = 0; i < 40 && (await captures()) === before; ++i) await opened.advance(500);
      await opened.advance(10);
    }
    await waitFor(async () => (await page.textContent("#nf-progress")) === speakers + " / " + speakers + " measured", "the nearfield set");
    await page.click("#flow-next");
  },
  7: async ({ page }) => {
    await page.click("#sensitivity-test");
    await waitFor(() => page.isEnabled("#flow-next"), "a good level");
    await page.click("#flow-next");
  },
  8: async ({ page }) => {
    await page.click("#group-create");
    await waitFor(async () => (await page.locator(".group-card").count()) === 1, "the new group");
    await page.locator(".group-card").nth(0).locator("select").first().selectOption("0");
    await waitFor(() => page.isEnabled("#flow-next"), "a valid group");
    await page.click("#flow-next");
  },
  9: async ({ page }) => {
    while (await page.isEnabled("#guide-9 .guide-next")) await page.click("#guide-9 .guide-next");
    await page.click("#flow-next");
  },
  // Left & Right: the first two candidates, unless the names already chose them.
  27: async ({ page }) => {
    for (const [select, nth] of [["#left-speaker", 1], ["#right-speaker", 2]]) {
      if ((await page.inputValue(select)) !== "-1") continue;
      await page.selectOption(select, await page.locator(select + " option").nth(nth).getAttribute("value"));
    }
    await waitFor(() => page.isEnabled("#flow-next"), "the pair chosen");
    await page.click("#flow-next");
  },
  // Timing reference: the loopback, on the first spare output and input offered.
  24: async ({ page }) => {
    await page.click('#timing-cards [data-choice="loopback"]');
    await page.click("#flow-next");
  },
  25: async ({ page }) => {
    await waitFor(async () => (await page.locator("#loopback-output option").count()) > 1 && (await page.locator("#loopback-input option").count()) > 1, "the spare channels");
    await page.selectOption("#loopback-output", await page.locator("#loopback-output option").nth(1).getAttribute("value"));
    await page.selectOption("#loopback-input", await page.locator("#loopback-input option").nth(1).getAttribute("value"));
    await waitFor(() => page.isEnabled("#flow-next"), "both loopback channels");
    await page.click("#flow-next");
  },
  20: async ({ page }) => {
    for (const box of await page.locator("#page-20 input[type=checkbox]").all()) if (!(await box.isChecked())) await box.click();
    await page.click("#flow-next");
  },
  // One position, saved without a calibration for now.
  10: async (opened) => {
    const { page } = opened;
    const before = (await opened.callsOf("recordPosition")).length;
    await page.click("#meas-measure");
    for (let i = 0; i < 40 && (await opened.callsOf("recordPosition")).length === before; ++i) await opened.advance(500);
    await waitFor(() => page.isEnabled("#flow-next"), "a position to save");
    await page.click("#flow-next");
    await pressDialogButton(page, "Saving Progress", "Continue");
  },
};

/** Records one listening position on the measurement screen, by clicks. */
export async function measureOnePosition(opened) {
  const before = (await opened.callsOf("recordPosition")).length;
  await opened.page.click("#meas-measure");
  for (let i = 0; i < 40 && (await opened.callsOf("recordPosition")).length === before; ++i) await opened.advance(500);
  await waitFor(() => opened.page.isEnabled("#meas-measure"), "the position recorded");
  await waitFor(async () => (await opened.text("#meas-measure-label")) === "Measure", "the sweep over");
}

/** Passes the nearfield screen without a capture, as a person may. */
export const skipNearfield = async ({ page }) => {
  if (await page.isVisible("#nf-gain-notice")) await page.click("#nf-gain-notice-ok");
  await page.click("#flow-next");
  await pressDialogButton(page, "Skip nearfield measurements?", "Continue");
};

const ACTIONS = { resume: "Resume or modify a measurement", fork: "Fork a measurement into a new copy" };

/** Welcome → 16 → the action → 14 with the row picked (the at-th of rows). */
export async function pickStored(run, mode, { rows = 1, at = 0 } = {}) {
  const { page } = run;
  await page.click("#welcome-resume");
  await waitFor(async () => (await shownScreen(page)) === 16, "the action screen");
  await page.click(`#page-16 button:text-is("${ACTIONS[mode]}")`);
  await run.advance(200);
  await waitFor(async () => (await shownScreen(page)) === 14, "the list");
  assert.equal(await run.text("#page-14-heading"), mode === "fork" ? "Fork a Measurement" : "Resume or Modify a Measurement");
  await waitFor(async () => (await page.locator("#measurement-list .library-row").count()) === rows, "the stored rows");
  assert.equal(await page.isEnabled("#flow-next"), false, "nothing picked yet");
  const row = page.locator("#measurement-list .library-row").nth(at);
  await row.locator(".library-name").click();
  await waitFor(async () => page.isEnabled("#flow-next"), "the pick");
  assert.equal(await run.text("#flow-next"), mode === "fork" ? "Fork" : "Resume");
  assert.match(await row.getAttribute("class"), /selected/);
}

/** Back by the footer's Back button until screen is shown. */
export async function backTo(page, screen) {
  for (let guard = 0; guard < 20 && (await shownScreen(page)) !== screen; ++guard) {
    const from = await shownScreen(page);
    await closeScreenNotice(page, from);
    await page.click("#flow-back");
    await waitFor(async () => (await shownScreen(page)) !== from, "back from " + from);
  }
  if ((await shownScreen(page)) !== screen) throw new Error("screen " + screen + " not reached going back");
}

/** Captures the nearfield screen's first speaker only, then passes on without the rest. */
export const nearfieldFirstOnly = async (opened) => {
  const { page } = opened;
  if (await page.isVisible("#nf-gain-notice")) await page.click("#nf-gain-notice-ok");
  await page.click("#nf-measure");
  for (let i = 0; i < 40 && (await opened.callsOf("recordGeoPosition")).length === 0; ++i) await opened.advance(500);
  await waitFor(async () => /^1 \//.test(await page.textContent("#nf-progress")), "the first capture");
  await opened.advance(10);
  await page.click("#flow-next");
  // Asked only when the set needs a timing reference.
  const asked = () => page.evaluate(() => !document.getElementById("page-dialog").hidden);
  await waitFor(async () => (await shownScreen(page)) !== 18 || (await asked()), "the nearfield screen left");
  if ((await shownScreen(page)) === 18) await pressDialogButton(page, "Skip the remaining speakers?", "Continue");
};

/** The steps of a new measurement on two devices (programSetUp.split): the split topology,
    its input device checked, then the output device opening the pair. */
export const TWO_DEVICE_STEPS = {
  21: async ({ page }) => { await page.click('.topology-card[data-topology="split"]'); await page.click("#flow-next"); },
  22: async ({ page }) => {
    await page.locator("#input-device-list .device-card").first().click();
    await waitFor(() => page.isEnabled("#flow-next"), "the input checked");
    await page.click("#flow-next");
  },
  23: async ({ page }) => {
    await page.locator("#output-device-list .device-card").first().click();
    await waitFor(() => page.isEnabled("#flow-next"), "the pair open");
    await page.click("#flow-next");
  },
};

/** A set-up of two devices on separate clocks, with outputs speakers (their enabled flags)
    and two inputs; its loopback lists are every output and input channel. */
export function twoDeviceSetUp(enabled, fields = {}) {
  const channels = (n) => Array.from({ length: n }, (_, index) => ({ index, name: "Ch " + (index + 1) }));
  return {
    ...programSetUp,
    speakers: enabled.map((on, index) => ({ index, name: "Speaker " + (index + 1), type: "Speaker", enabled: on })),
    split: { inputs: [{ id: "mic", name: "Mic Box", channels: 2 }], outputs: [{ id: "spk", name: "Speaker Box", channels: enabled.length }],
      sameHardware: false, outputChannels: channels(enabled.length), inputChannels: channels(2) },
    ...fields,
  };
}

const SCREEN_NOTICES = { 18: "#nf-gain-notice", 10: "#geo-dev-notice" };

/** Closes the notice box a screen opened with, as a person does before anything else
    there; true when there was one. */
export async function closeScreenNotice(page, screen) {
  const notice = SCREEN_NOTICES[screen];
  if (!notice || !(await page.isVisible(notice))) return false;
  await page.click(notice + "-ok");
  return true;
}

/** Walks a new measurement from where the page is to screen target by visible clicks;
    steps adds or replaces what is done on a screen (other roads, other choices). leaving
    names the screen the caller's last click moves the page off: the walk starts once it
    is gone, so that screen's own step never runs on a page already on its way. */
export async function walkNewMeasurementTo(opened, target, steps = {}, leaving = undefined) {
  const { page } = opened;
  await waitFor(async () => (await shownScreen(page)) === 2 || (await shownScreen(page)) > 2, "the welcome screen");
  if (leaving !== undefined) await waitFor(async () => (await shownScreen(page)) !== leaving, "leaving screen " + leaving);
  for (let guard = 0; guard < 20; ++guard) {
    const screen = await shownScreen(page);
    if (screen === target) return;
    // The notices a screen opens with stand over it until the person closes them.
    if (await closeScreenNotice(page, screen)) continue;
    const step = steps[screen] || ROAD_STEPS[screen];
    if (!step) {
      // The caller's last click may still be moving the page off a screen of another road.
      await waitFor(async () => (await shownScreen(page)) !== screen, "a step from screen " + screen);
      continue;
    }
    await step(opened);
    await waitFor(async () => (await shownScreen(page)) !== screen, "leaving screen " + screen);
  }
  throw new Error("screen " + target + " not reached");
}

/** Four speakers on the floor of a room, where setUp.places puts them (metres; the
    microphone's first position is the middle of the room), for the screens that need a
    located layout; names renames them. */
export const LOCATED_SPOTS = Object.freeze({ 0: [-1.5, 2.6, 0], 1: [1.5, 2.6, 0], 2: [0, 3, 0], 3: [-2, -1, 0] });
export function locatedSetUp(names = ["Left", "Right", "Center", "Rear"], fields = {}) {
  return { ...programSetUp, speakers: names.map((name, index) => ({ index, name, type: "Speaker", enabled: true })), places: LOCATED_SPOTS, ...fields };
}

/** Walks a new measurement by clicks to the measurement screen with the room located: the
    nearfield set captured (the program's arrivals of every park), position 1 (main)
    recorded, and the layout the page decoded from those arrivals drawn on the map. With
    beforeSet, position 1 is measured before the nearfield set is finished (the first
    speaker only, then back for the rest), so the seat-area guide fits its area to it
    instead of asking for its points. */
export async function walkToLocatedMeasurement(opened, { beforeSet = false } = {}) {
  const { page } = opened;
  const noticeSeen = async () => {
    // The map's one-time notice of a page load, once a layout is decoded.
    await opened.advance(200);
    if (await page.isVisible("#geo-dev-notice")) await page.click("#geo-dev-notice-ok");
  };
  await walkNewMeasurementTo(opened, 10, beforeSet ? { 18: nearfieldFirstOnly } : {});
  await noticeSeen();
  await measureOnePosition(opened);
  if (beforeSet) {
    await backTo(page, 18);
    await ROAD_STEPS[18](opened);
    // The screens after it keep what was chosen the first time.
    const next = async () => page.click("#flow-next");
    await walkNewMeasurementTo(opened, 10, { 7: next, 8: next, 9: next }, 18);
    await noticeSeen();
  }
  // The sweep's own line goes after 2.5 s; the decode runs 150 ms after the arrivals.
  await opened.advance(2600);
  await waitFor(async () => (await page.locator("#geo-view-top .geo-position").count()) === 1, "the first position on the map");
}
