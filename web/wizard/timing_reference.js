/* The timing reference of two devices on separate clocks: screens 24 (loopback or the
   acoustic reference), 25 (the loopback channels and their test), 26 (the Left reference)
   and 27 (Left and Right). The choice lives in flowState, since the flows' screen lists
   follow it. Runs on the page's one thread; channel names go in as text. */
const timingReference = (() => {
  const LEVELS_DBFS = [0, -3, -15];
  const DEFAULT_LEVEL_DBFS = -3;
  const REST_DB = -100;
  const LOCKED_NOTE = "Measurements were already recorded with this timing reference \u2014 start a new measurement to change it.";
  const DEFAULT_NAME = /^((speaker|channel) ?\d+)?$/i;

  let storedApplied = false;        // a resumed measurement's stored reference, once per flow
  let leftRightOrigin = "";         // "restored", "names", "rule" or ""
  let leftMeasuring = false;

  /** A stored or chosen loopback level; anything but 0, -3 or -15 dBFS becomes -3. */
  function sanitiseLevel(value) {
    const number = Number(value);
    return value !== null && value !== "" && LEVELS_DBFS.includes(number) ? number : DEFAULT_LEVEL_DBFS;
  }

  /** "Name (hardware name)", or "Channel n" for an unnamed channel. */
  function channelLabel(channel) {
    const name = channel.name ? String(channel.name) : "Channel " + (Number(channel.index) + 1);
    const hardware = channel.hardwareName ? String(channel.hardwareName) : "";
    return hardware && hardware !== name ? name + " (" + hardware + ")" : name;
  }

  /** The outputs that are not enabled speakers and the inputs other than the microphone. */
  function spareChannels(outputs, inputs, speakers, micChannel) {
    const speakerOn = (index) => !!(speakers[index] && speakers[index].enabled);
    return {
      outputs: (outputs || []).filter((c) => !speakerOn(Number(c.index))),
      inputs: (inputs || []).filter((c) => Number(c.index) !== micChannel),
    };
  }

  /** Left and Right among the enabled main speakers: {left, right, origin}. */
  function assumeLeftRight(speakers, chosen) {
    const candidates = speakers.map((s, index) => ({ ...s, index }))
      .filter((s) => s.enabled && s.type !== "Height" && s.type !== "Subwoofer");
    const isCandidate = (index) => candidates.some((c) => c.index === index);
    let left = isCandidate(chosen.left) ? chosen.left : -1;
    let right = isCandidate(chosen.right) ? chosen.right : -1;
    let origin = left >= 0 || right >= 0 ? "kept" : "";
    if (left < 0) {
      const found = candidates.find((c) => identifySpeakerRole(c.name) === "Left" && c.index !== right);
      if (found) { left = found.index; origin = origin || "names"; }
    }
    if (right < 0) {
      const found = candidates.find((c) => identifySpeakerRole(c.name) === "Right" && c.index !== left);
      if (found) { right = found.index; origin = origin || "names"; }
    }
    if (candidates.length === 2 && (left >= 0) !== (right >= 0)) {
      const other = candidates.find((c) => c.index !== (left >= 0 ? left : right)).index;
      if (left < 0) left = other; else right = other;
    }
    if (left < 0 && right < 0 && candidates.length >= 2 &&
        (candidates.length === 2 || candidates.every((c) => DEFAULT_NAME.test(String(c.name || "").trim())))) {
      const lowest = candidates.map((c) => c.index).sort((a, b) => a - b);
      return { left: lowest[0], right: lowest[1], origin: "rule" };
    }
    return { left, right, origin };
  }

  const validPair = (pair) => !!pair && Number.isInteger(pair.left) && Number.isInteger(pair.right) && pair.left >= 0 &&
    pair.right >= 0 && pair.left !== pair.right;

  /* ----- Reset and the stored reference ----- */

  // The input hears the test tone: above this the loopback works.
  const LOOPBACK_HEARD_DBFS = -60;
  let loopbackHeard = false; // the running or last test's input heard the tone

  function renderLoopbackStatus() {
    const text = loopbackHeard ? "The loopback works: the chosen input hears the chosen output."
      : flowState.loopbackTestRunning ? "Listening for the test tone on the loopback input\u2026 If nothing arrives, check the cable." : "";
    setText("loopback-status", text);
  }

  function resetMeters() {
    flowState.loopbackMeters = { outputDb: REST_DB, inputDb: REST_DB };
    drawMeters();
  }

  function stopTest() {
    if (!flowState.loopbackTestRunning) return;
    flowState.loopbackTestRunning = false;
    callNative("stopLoopbackTest");
    setText("loopback-test", "Test");
    resetMeters();
    renderLoopbackStatus();
  }

  /** Back to the start: whenever the audio set-up changes. */
  function reset() {
    stopTest();
    Object.assign(flowState, {
      wizardUseLoopback: null, loopbackInputChannel: -1, loopbackOutputChannel: -1, loopbackLevelDbfs: DEFAULT_LEVEL_DBFS,
      leftTimingRefMeasured: false, leftRightPair: { left: -1, right: -1 },
    });
    storedApplied = false;
    loopbackHeard = false;
    renderLoopbackStatus();
    leftRightOrigin = "";
    show("timing-locked-note", false);
    callNative("setUseLoopback", false);
  }

  /** A resumed two-device measurement's stored reference ({mode, output_channel, input_channel, level_dbfs}). */
  function applyStoredTimingReference(stored) {
    if (storedApplied || !stored || typeof stored !== "object") return;
    storedApplied = true;
    const resume = flowState.resume || {};
    if (stored.mode === "loopback") {
      resume.requiresLoopback = true;
      flowState.wizardUseLoopback = true;
      callNative("setUseLoopback", true);
      const output = Number.isInteger(stored.output_channel) ? stored.output_channel : -1;
      const input = Number.isInteger(stored.input_channel) ? stored.input_channel : -1;
      const speakerOn = (i) => !!(flowState.speakers[i] && flowState.speakers[i].enabled);
      flowState.loopbackOutputChannel = output >= 0 && !speakerOn(output) ? output : -1;
      flowState.loopbackInputChannel = input >= 0 && input !== flowState.micChannel ? input : -1;
      flowState.loopbackLevelDbfs = sanitiseLevel(stored.level_dbfs);
      callNative("selectLoopbackOutputChannel", flowState.loopbackOutputChannel);
      callNative("selectLoopbackInputChannel", flowState.loopbackInputChannel);
      callNative("setLoopbackLevelDbfs", flowState.loopbackLevelDbfs);
    } else if (stored.mode === "nearfield_left") {
      resume.requiresNearfieldTiming = true;
      flowState.wizardUseLoopback = false;
      callNative("setUseLoopback", false);
    }
  }

  /* ----- Screen 24 ----- */

  function renderChoice() {
    const resume = flowState.resume || {};
    for (const card of document.querySelectorAll("#timing-cards .topology-card")) {
      const loopback = card.dataset.choice === "loopback";
      const chosen = flowState.wizardUseLoopback === loopback;
      card.classList.toggle("selected", chosen);
      card.setAttribute("aria-checked", chosen ? "true" : "false");
      const disabled = loopback ? !!resume.requiresNearfieldTiming : !!resume.requiresLoopback;
      card.classList.toggle("blocked", disabled);
      card.setAttribute("aria-disabled", disabled ? "true" : "false");
    }
    show("timing-requires-loopback", !!resume.requiresLoopback);
    show("timing-requires-acoustic", !!resume.requiresNearfieldTiming);
    show("timing-durability-note", !resume.requiresLoopback && !resume.requiresNearfieldTiming);
  }

  async function setUseLoopback(useLoopback) {
    const resume = flowState.resume || {};
    if ((resume.requiresLoopback && !useLoopback) || (resume.requiresNearfieldTiming && useLoopback)) return;
    if (flowState.wizardUseLoopback === useLoopback) return;
    if (flowState.wizardUseLoopback !== null && (await callNative("hasSessionCaptures")) === true) {
      show("timing-locked-note", true);
      return;
    }
    flowState.wizardUseLoopback = useLoopback;
    callNative("setUseLoopback", useLoopback);
    if (!useLoopback) {
      stopTest();
      flowState.loopbackInputChannel = -1;
      flowState.loopbackOutputChannel = -1;
      resetMeters();
    }
    renderChoice();
    pageFlows.render();
  }

  /* ----- Screen 25 ----- */

  function fillSelect(id, channels, chosen) {
    const select = byId(id);
    const first = document.createElement("option");
    first.value = "-1";
    first.textContent = "Choose a channel\u2026";
    select.replaceChildren(first, ...channels.map((c) => {
      const option = document.createElement("option");
      option.value = String(c.index);
      option.textContent = channelLabel(c);
      return option;
    }));
    select.value = String(chosen);
  }

  let lists = { outputs: [], inputs: [] };

  async function loadLoopbackLists() {
    const [outputs, inputs] = await Promise.all([callNative("getOutputChannelList"), callNative("getLoopbackInputChannelList")]);
    if (currentPage !== 25) return;
    lists = spareChannels(Array.isArray(outputs) ? outputs : [], Array.isArray(inputs) ? inputs : [], flowState.speakers, flowState.micChannel);
    if (flowState.loopbackOutputChannel >= 0 && !lists.outputs.some((c) => Number(c.index) === flowState.loopbackOutputChannel)) {
      flowState.loopbackOutputChannel = -1;
    }
    if (flowState.loopbackInputChannel >= 0 && !lists.inputs.some((c) => Number(c.index) === flowState.loopbackInputChannel)) {
      flowState.loopbackInputChannel = -1;
    }
    fillSelect("loopback-output", lists.outputs, flowState.loopbackOutputChannel);
    fillSelect("loopback-input", lists.inputs, flowState.loopbackInputChannel);
    callNative("selectLoopbackOutputChannel", flowState.loopbackOutputChannel);
    callNative("selectLoopbackInputChannel", flowState.loopbackInputChannel);
    setText("loopback-output-empty", lists.outputs.length === 0 ? "Every output is a speaker: switch one off on Speaker Configuration to use it for the loopback." : "");
    setText("loopback-input-empty", lists.inputs.length === 0 ? "No input other than the microphone's is free for the loopback." : "");
    byId("loopback-level").value = String(flowState.loopbackLevelDbfs);
    pageFlows.render();
  }

  /* ----- Spare channels, re-checked when the speakers or the microphone change ----- */

  let recheckGeneration = 0;

  /** Drops a chosen loopback channel that is no longer spare: the output now an enabled
      speaker, the input now the microphone's. */
  function dropCollidingChoices() {
    const output = flowState.loopbackOutputChannel;
    const speaker = flowState.speakers[output];
    if (output >= 0 && speaker && speaker.enabled) {
      flowState.loopbackOutputChannel = -1;
      callNative("selectLoopbackOutputChannel", -1);
    }
    if (flowState.loopbackInputChannel >= 0 && flowState.loopbackInputChannel === flowState.micChannel) {
      flowState.loopbackInputChannel = -1;
      callNative("selectLoopbackInputChannel", -1);
    }
  }

  /** Whether both a spare output and a spare input exist. Only two devices on separate
      clocks need a loopback; any other set-up counts as having them. */
  async function recheckLoopbackChannels() {
    const generation = ++recheckGeneration;
    dropCollidingChoices();
    let available = true;
    if (flowPages.runsOnTwoDevices(flowState) && !flowState.sameHardware) {
      const [outputs, inputs] = await Promise.all([callNative("getOutputChannelList"), callNative("getLoopbackInputChannelList")]);
      if (generation !== recheckGeneration) return;
      const spare = spareChannels(Array.isArray(outputs) ? outputs : [], Array.isArray(inputs) ? inputs : [], flowState.speakers, flowState.micChannel);
      available = spare.outputs.length > 0 && spare.inputs.length > 0;
    }
    flowState.loopbackChannelsAvailable = available;
    if (currentPage === 25) await loadLoopbackLists();
    else pageFlows.render();
  }

  /** The speaker list changed: spare channels again, and Left & Right follow it. */
  function speakersChanged() {
    recheckLoopbackChannels();
    if (currentPage !== 27) return;
    const pages = pageFlows.pages();
    if (pages.includes(27)) {
      enterLeftRight();
      return;
    }
    const after = pages[pages.indexOf(5) + 1];
    if (pages.includes(5) && after !== undefined) pageFlows.navigateTo(after);
  }

  async function chooseChannel(side, select) {
    stopTest();
    loopbackHeard = false; // another cable end: the last test said nothing of it
    renderLoopbackStatus();
    const index = Number(select.value);
    const field = side === "output" ? "loopbackOutputChannel" : "loopbackInputChannel";
    flowState[field] = index;
    pageFlows.render();
    const accepted = await callNative(side === "output" ? "selectLoopbackOutputChannel" : "selectLoopbackInputChannel", index);
    if (accepted === false) {
      flowState[field] = -1;
      await loadLoopbackLists();
    }
  }

  function testPressed() {
    if (flowState.loopbackTestRunning) {
      stopTest();
      return;
    }
    if (flowState.loopbackOutputChannel < 0 || flowState.loopbackInputChannel < 0) return;
    callNative("setLoopbackLevelDbfs", flowState.loopbackLevelDbfs);
    callNative("selectLoopbackOutputChannel", flowState.loopbackOutputChannel);
    callNative("selectLoopbackInputChannel", flowState.loopbackInputChannel);
    callNative("startLoopbackTest");
    flowState.loopbackTestRunning = true;
    loopbackHeard = false;
    setText("loopback-test", "Stop");
    renderLoopbackStatus();
  }

  function drawMeter(id, db) {
    const element = byId(id);
    if (!element) return;
    const percent = Math.max(0, Math.min(100, 100 + db));
    const fill = element.querySelector(".level-fill");
    fill.style.width = percent + "%";
    fill.classList.toggle("hot", percent > 95);
    fill.classList.toggle("good", percent > 30 && percent <= 95);
    element.querySelector(".level-label").textContent = db <= REST_DB ? "\u2014 dBFS" : db.toFixed(1) + " dBFS";
  }

  function drawMeters() {
    const meters = flowState.loopbackMeters || { outputDb: REST_DB, inputDb: REST_DB };
    drawMeter("loopback-output-meter", meters.outputDb);
    drawMeter("loopback-input-meter", meters.inputDb);
  }

  function loopbackMeters(payload) {
    const p = payload || {};
    const level = (v) => (typeof v === "number" && Number.isFinite(v) ? Math.max(REST_DB, v) : REST_DB);
    flowState.loopbackMeters = { outputDb: level(p.outputDb), inputDb: level(p.inputDb) };
    if (flowState.loopbackTestRunning && flowState.loopbackMeters.inputDb > LOOPBACK_HEARD_DBFS) loopbackHeard = true;
    drawMeters();
    renderLoopbackStatus();
  }

  /* ----- Screen 27 ----- */

  const LEFT_RIGHT_HINTS = {
    restored: "This is what you chose last time \u2014 change it if it\u2019s wrong.",
    names: "We picked these from your speaker names \u2014 change them if they\u2019re wrong.",
  };

  function renderLeftRight() {
    const candidates = flowState.speakers.map((s, index) => ({ ...s, index }))
      .filter((s) => s.enabled && s.type !== "Height" && s.type !== "Subwoofer");
    const pair = flowState.leftRightPair;
    for (const [id, side] of [["left-speaker", "left"], ["right-speaker", "right"]]) {
      fillSelect(id, candidates.map((c) => ({ index: c.index, name: c.name })), pair[side]);
    }
    let hint = LEFT_RIGHT_HINTS[leftRightOrigin] || "";
    if (pair.left >= 0 && pair.left === pair.right) hint = "Left and right must be different speakers.";
    else if (pair.left < 0 || pair.right < 0) hint = "Pick your left and right speakers to continue.";
    setText("left-right-hint", hint);
    pageFlows.render();
  }

  function sendPin() {
    const pair = flowState.leftRightPair;
    if (validPair(pair)) callNative("setLeftRightPin", pair.left, pair.right);
    else callNative("setLeftRightPin", -1, -1);
  }

  function enterLeftRight() {
    if (leftRightOrigin === "rule") flowState.leftRightPair = { left: -1, right: -1 };
    const stored = flowState.resume && flowState.resume.leftRightPin;
    if (flowState.leftRightPair.left < 0 && flowState.leftRightPair.right < 0 && validPair(stored)) {
      flowState.leftRightPair = { left: stored.left, right: stored.right };
      leftRightOrigin = "restored";
    }
    const assumed = assumeLeftRight(flowState.speakers, flowState.leftRightPair);
    flowState.leftRightPair = { left: assumed.left, right: assumed.right };
    if (assumed.origin !== "kept") leftRightOrigin = assumed.origin;
    sendPin();
    renderLeftRight();
  }

  function chooseSide(side, select) {
    flowState.leftRightPair = { ...flowState.leftRightPair, [side]: Number(select.value) };
    leftRightOrigin = "";
    sendPin();
    renderLeftRight();
  }

  /* ----- Screen 26 ----- */

  async function enterLeftReference() {
    flowState.leftTimingRefMeasured = false;
    leftMeasuring = false;
    setText("left-reference-status", "");
    byId("left-reference-measure").disabled = true;
    const outputs = await callNative("getOutputChannelList");
    const auto = Number(await callNative("autoSelectLeftChannel"));
    if (currentPage !== 26) return;
    const channels = (Array.isArray(outputs) ? outputs : []).filter((c) => flowState.speakers[Number(c.index)] && flowState.speakers[Number(c.index)].enabled);
    let chosen = -1;
    if (Number.isInteger(auto) && auto >= 0) chosen = auto;
    else {
      const left = channels.find((c) => identifySpeakerRole(flowState.speakers[Number(c.index)].name) === "Left");
      if (left) chosen = Number(left.index);
    }
    fillSelect("left-reference-channel", channels, chosen);
    if (chosen >= 0) callNative("setLeftTimingReferenceChannel", chosen);
    byId("left-reference-measure").disabled = chosen < 0;
  }

  async function measureLeftReference() {
    const channel = Number(byId("left-reference-channel").value);
    if (channel < 0 || leftMeasuring || sessionRateDialogs.refuseCaptureForSampleRate()) return;
    leftMeasuring = true;
    setText("left-reference-status", "Measuring\u2026");
    byId("left-reference-status").className = "hint";
    const result = await callNative("computeLeftTimingReferenceFiducial");
    leftMeasuring = false;
    if (currentPage !== 26) return;
    const ok = result === true || (!!result && typeof result === "object" && result.ok === true);
    flowState.leftTimingRefMeasured = ok;
    setText("left-reference-status", ok ? "Timing reference captured." : "Measurement failed \u2014 please try again.");
    byId("left-reference-status").className = ok ? "good" : "error";
    setText("left-reference-measure", ok ? "Re-measure" : "Measure");
    pageFlows.render();
  }

  /* ----- Wiring ----- */

  function install() {
    for (const card of document.querySelectorAll("#timing-cards .topology-card")) {
      const choose = () => setUseLoopback(card.dataset.choice === "loopback");
      card.addEventListener("click", choose);
      card.addEventListener("keydown", (event) => {
        if (event.key !== "Enter" && event.key !== " ") return;
        event.preventDefault();
        event.stopPropagation();
        choose();
      });
    }
    byId("loopback-output").addEventListener("change", (e) => chooseChannel("output", e.target));
    byId("loopback-input").addEventListener("change", (e) => chooseChannel("input", e.target));
    const level = byId("loopback-level");
    level.replaceChildren(...LEVELS_DBFS.map((v) => {
      const option = document.createElement("option");
      option.value = String(v);
      option.textContent = v + " dBFS";
      return option;
    }));
    level.addEventListener("change", () => {
      flowState.loopbackLevelDbfs = sanitiseLevel(level.value);
      callNative("setLoopbackLevelDbfs", flowState.loopbackLevelDbfs);
    });
    byId("loopback-test").addEventListener("click", testPressed);
    byId("left-speaker").addEventListener("change", (e) => chooseSide("left", e.target));
    byId("right-speaker").addEventListener("change", (e) => chooseSide("right", e.target));
    byId("left-reference-channel").addEventListener("change", (e) => {
      flowState.leftTimingRefMeasured = false;
      setText("left-reference-status", "");
      const channel = Number(e.target.value);
      byId("left-reference-measure").disabled = channel < 0;
      if (channel >= 0) callNative("setLeftTimingReferenceChannel", channel);
      pageFlows.render();
    });
    byId("left-reference-measure").addEventListener("click", measureLeftReference);
    pageFlows.register(24, {
      enter: () => {
        if (flowState.resume && flowState.resume.timingReference) applyStoredTimingReference(flowState.resume.timingReference);
        renderChoice();
      },
    });
    pageFlows.register(25, { enter: () => { resetMeters(); loadLoopbackLists(); }, leave: () => { flowState.loopbackTestRunning = false; setText("loopback-test", "Test"); renderLoopbackStatus(); } });
    pageFlows.register(26, { enter: enterLeftReference });
    pageFlows.register(27, { enter: enterLeftRight });
  }

  return {
    sanitiseLevel, channelLabel, spareChannels, assumeLeftRight, reset, applyStoredTimingReference, install, loopbackMeters,
    recheckLoopbackChannels, speakersChanged,
  };
})();
