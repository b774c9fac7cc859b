/* The device screens: 21 (one device or two), 3 (the one device), 22 and 23 (the input
   and the output of two devices). Native code lists and opens the devices; this keeps
   the lists, the choice and the open results. A resumed measurement's stored devices
   come from flowState.resume. Runs on the page's one thread; every device name goes in
   as text. */
const deviceScreens = (() => {
  const EMPTY_DUPLEX = "No full-duplex audio devices found. Calibration needs a single hardware interface " +
    "with both playback and microphone input. Use one ALSA device that offers both playback and capture " +
    "channels. Click Refresh to scan again.";
  const EMPTY_INPUTS = "No input-capable devices found. Connect your microphone and press Refresh.";
  const EMPTY_OUTPUTS = "No output-capable devices found. Connect your output device and press Refresh.";
  const SEPARATE_REFUSAL = "The original measurement used two separate devices. To add to its " +
    "measurements, pick the input and output on separate devices again (ideally the original ones).";
  const SHARED_REFUSAL = "The original measurement used two connections on one device. To add to its " +
    "measurements, pick the input and output on that same device again.";
  const RATE_96K = 96000;

  const lists = { duplex: [], inputs: [], outputs: [] };
  const selection = {
    device: null,        // {id, name} of screen 3
    aggregate: false,
    input: null,         // {id, name} of screen 22
    inputCheck: null,    // the input id an eager check runs for
    output: null,        // {id, name} of screen 23
  };
  let openWaiter = null;  // resolves with the next open result (resume and fork start)
  const listWaiters = { duplex: null, split: null };  // resolve with the next lists loaded

  const s = () => flowState;
  const resumed = () => flowPages.isResumeOrFork(flowState) && !!flowState.resume;
  const storedOf = (side) => {
    const r = s().resume || {};
    if (side === "input") return { name: r.originalInputDeviceName, uid: r.originalInputDeviceUid };
    if (side === "output") return { name: r.originalOutputDeviceName, uid: r.originalOutputDeviceUid };
    return { name: r.originalDeviceName, uid: r.originalDeviceUid };
  };

  /* ----- Cards ----- */

  function card(row, { selected, previous, previousTitle, detail, onChoose }) {
    const element = document.createElement("div");
    element.className = "device-card" + (selected ? " selected" : "");
    element.tabIndex = -1;
    element.setAttribute("role", "option");
    element.setAttribute("aria-selected", selected ? "true" : "false");
    element.dataset.id = row.id;
    const name = document.createElement("span");
    name.className = "device-name";
    name.textContent = row.name;
    element.append(name);
    if (previous) {
      const badge = document.createElement("span");
      badge.className = "device-previous";
      badge.textContent = "Previous device";
      badge.title = previousTitle;
      element.append(badge);
    }
    const type = document.createElement("span");
    type.className = "device-badge";
    type.textContent = row.type ? String(row.type) : "Audio I/O";
    const channels = document.createElement("span");
    channels.className = "hint device-channels";
    channels.textContent = detail;
    element.append(type, channels);
    if (row.exclusiveBlocked) {
      element.classList.add("blocked");
      element.setAttribute("aria-disabled", "true");
    } else {
      element.addEventListener("click", () => onChoose(row));
    }
    return element;
  }

  /** Arrow keys, Home and End move within a card list; Enter or Space chooses. */
  function installListKeys(listId) {
    byId(listId).addEventListener("keydown", (event) => {
      const cards = [...byId(listId).querySelectorAll(".device-card")];
      const at = cards.indexOf(document.activeElement);
      let to = -1;
      if (event.key === "ArrowDown" || event.key === "ArrowRight") to = Math.min(cards.length - 1, at + 1);
      else if (event.key === "ArrowUp" || event.key === "ArrowLeft") to = Math.max(0, at - 1);
      else if (event.key === "Home") to = 0;
      else if (event.key === "End") to = cards.length - 1;
      else if ((event.key === "Enter" || event.key === " ") && at >= 0) {
        event.preventDefault();
        cards[at].click();
        return;
      } else return;
      event.preventDefault();
      if (cards[to]) cards[to].focus();
    });
  }

  function renderList(listId, emptyId, rows, emptyText, makeCard) {
    const list = byId(listId);
    const focusedId = list.contains(document.activeElement) ? document.activeElement.dataset.id : null;
    const cards = rows.map(makeCard);
    list.replaceChildren(...cards);
    setText(emptyId, rows.length === 0 ? emptyText : "");
    const focus = cards.find((c) => c.dataset.id === focusedId) || cards.find((c) => c.classList.contains("selected")) || cards[0];
    if (focus) focus.tabIndex = 0;
    if (focus && focusedId !== null) focus.focus();
  }

  function showError(id, text) {
    setText(id, text);
    show(id, !!text);
  }

  /* ----- Screen 21 ----- */

  function renderTopology() {
    for (const element of document.querySelectorAll("#topology-cards .topology-card")) {
      const chosen = element.dataset.topology === s().deviceTopology;
      element.classList.toggle("selected", chosen);
      element.setAttribute("aria-checked", chosen ? "true" : "false");
    }
  }

  function chooseTopology(topology) {
    const changed = s().deviceTopology !== topology;
    if (topology === "duplex") clearSplitSelection();
    clearDuplexSelection();
    s().deviceTopology = topology;
    if (changed) timingReference.reset();
    renderTopology();
    pageFlows.render();
  }

  /* ----- Screen 3 ----- */

  /** Select Device's subtitle names the device (or pair) that is open and chosen, else nothing. */
  const clearOpenedName = () => setText("device-subtitle", "");

  function clearDuplexSelection() {
    selection.device = null;
    selection.aggregate = false;
    s().deviceOpen = false;
    clearOpenedName();
    show("device-aggregate-note", false);
  }

  function renderDuplex() {
    const stored = storedOf("duplex");
    const markPrevious = resumed() && deviceMatching.deviceIdentityOf(stored).name !== "";
    renderList("device-list", "device-empty", lists.duplex, EMPTY_DUPLEX, (row) => card(row, {
      selected: !!selection.device && selection.device.id === row.id,
      previous: markPrevious && deviceMatching.isStoredDeviceRow(stored, lists.duplex, row),
      previousTitle: "This interface was used when this measurement was first recorded",
      detail: deviceMatching.duplexChannelText(row),
      onChoose: chooseDevice,
    }));
  }

  function settleLists(kind, value) {
    const waiter = listWaiters[kind];
    listWaiters[kind] = null;
    if (waiter) waiter(value);
  }

  /** The next device lists of kind "duplex" or "split", asked from native code. */
  function refreshedLists(kind) {
    settleLists(kind, null);
    const lists = new Promise((resolve) => { listWaiters[kind] = resolve; });
    callNative(kind === "split" ? "refreshSplitDevices" : "refreshDevices");
    return lists;
  }

  function devicesLoaded(devices) {
    lists.duplex = deviceMatching.duplexRows(devices);
    if (selection.device && !lists.duplex.some((row) => row.id === selection.device.id)) {
      // A device that came back under another id is found again by its name.
      const again = deviceMatching.matchDeviceInList({ name: selection.device.name }, lists.duplex);
      if (again.status === "hit") selection.device = { id: again.row.id, name: again.row.name };
      else clearDuplexSelection();
    }
    renderDuplex();
    pageFlows.render();
    settleLists("duplex", lists.duplex);
  }

  /** Asks before a resumed measurement moves to a device other than its stored one. */
  async function differentDeviceAccepted(side, rows, row) {
    const stored = storedOf(side);
    const storedName = deviceMatching.deviceIdentityOf(stored).name;
    if (!resumed() || storedName === "" || deviceMatching.isStoredDeviceRow(stored, rows, row)) return true;
    const answer = await pageDialog.ask("Different audio device", [
      "This measurement was recorded with", storedName, "You selected", row.name, "a different interface.",
      "Channel order, I/O count, and levels may not match the original session. Would you like to continue with this device?",
    ], [{ label: "Cancel", value: false }, { label: "Continue", value: true, primary: true }]);
    return answer === true;
  }

  /** The rate a device choice reopens at: the rate chosen after a drift, once, near the intended rate. */
  function takeReopenRate() {
    const rate = s().reselectionRateHz;
    s().reselectionRateHz = 0;
    return sessionRateState.ratesMatch(rate, s().intendedSessionRateHz) ? rate : 0;
  }

  async function chooseDevice(row) {
    if (!(await differentDeviceAccepted("duplex", lists.duplex, row))) return;
    selection.device = { id: row.id, name: row.name };
    s().deviceOpen = false;
    clearOpenedName();
    showError("device-error", "");
    renderDuplex();
    pageFlows.render();
    callNative("selectDevice", row.id, takeReopenRate());
  }

  function settleWaiter(result) {
    const waiter = openWaiter;
    openWaiter = null;
    if (waiter) waiter(result);
  }

  /** What an opened device (one, or an input/output pair under one name) tells the flow. */
  function recordOpened(r) {
    s().deviceOpen = true;
    setText("device-subtitle", r.name ? String(r.name) : "");
    const counts = s().deviceChannelCounts;
    if (Number.isFinite(Number(r.inputChannels))) counts.inputs = Number(r.inputChannels);
    if (Number.isFinite(Number(r.outputChannels))) counts.outputs = Number(r.outputChannels);
    const rate = Number(r.sampleRate);
    if (rate > 0) s().rateCheck.deviceRateHz = Math.abs(rate - RATE_96K) <= 1 ? RATE_96K : rate;
    pageFlows.render();
    settleWaiter(r);
  }

  /** onDeviceSelected: the result of opening the one device. */
  function deviceSelected(result) {
    const r = result && typeof result === "object" ? result : {};
    if (!r.success) {
      s().deviceOpen = false;
      clearOpenedName();
      if (!r.vasqRefusal) showError("device-error", r.error ? String(r.error) : "Failed to open device.");
      pageFlows.render();
      settleWaiter(r);
      return;
    }
    const row = lists.duplex.find((d) => d.id === String(r.id === undefined ? "" : r.id));
    if (row) {
      if (r.inputChannels !== undefined) row.inputChannels = r.inputChannels;
      if (r.outputChannels !== undefined) row.outputChannels = r.outputChannels;
    }
    selection.aggregate = !!r.aggregate;
    show("device-aggregate-note", selection.aggregate);
    if (currentPage === 3) renderDuplex();
    recordOpened(r);
  }

  /** The next open result; the resume and fork start waits on it. */
  function nextOpenResult() {
    if (openWaiter) openWaiter(null);
    return new Promise((resolve) => { openWaiter = resolve; });
  }

  function openStatus(payload) {
    const message = payload && payload.message !== undefined ? String(payload.message) : "";
    const box = { 3: "device-open-status", 22: "input-open-status", 23: "output-open-status" }[currentPage];
    if (box) setText(box, message);
  }

  function selectedDeviceLost(payload) {
    const p = payload || {};
    const had = selection.device;
    if (Array.isArray(p.devices)) devicesLoaded(p.devices);
    else callNative("refreshDevices");
    if (had && !selection.device) showError("device-error", p.text ? String(p.text) : "");
  }

  /* ----- Screens 22 and 23 ----- */

  function clearLoopbackPicks() {
    s().loopbackInputChannel = -1;
    s().loopbackOutputChannel = -1;
  }

  function clearSplitSelection() {
    if (selection.input) callNative("releaseSplitDeviceHolds");
    selection.input = null;
    selection.inputCheck = null;
    selection.output = null;
    s().inputDeviceOpen = false;
    s().outputDeviceOpen = false;
    clearOpenedName();
  }

  function renderSplit(side) {
    const rows = side === "input" ? lists.inputs : lists.outputs;
    const chosen = side === "input" ? selection.input : selection.output;
    const stored = storedOf(side);
    const markPrevious = resumed() && deviceMatching.deviceIdentityOf(stored).name !== "";
    renderList(side + "-device-list", side + "-device-empty", rows, side === "input" ? EMPTY_INPUTS : EMPTY_OUTPUTS, (row) => card(row, {
      selected: !!chosen && chosen.id === row.id,
      previous: markPrevious && deviceMatching.isStoredDeviceRow(stored, rows, row),
      previousTitle: "This device was used when this measurement was first recorded",
      detail: deviceMatching.splitChannelText(row, side),
      onChoose: side === "input" ? chooseInput : chooseOutput,
    }));
  }

  const usable = (rows, chosen) => rows.some((row) => row.id === chosen.id && !row.exclusiveBlocked);

  function splitDevicesLoaded(payload) {
    const p = payload || {};
    lists.inputs = deviceMatching.splitRows(p.inputs);
    lists.outputs = deviceMatching.splitRows(p.outputs);
    s().splitDeviceListsEmpty = lists.inputs.length === 0 && lists.outputs.length === 0;
    if (selection.input && !usable(lists.inputs, selection.input)) {
      callNative("releaseSplitDeviceHolds");
      selection.input = null;
      selection.inputCheck = null;
      s().inputDeviceOpen = false;
    }
    if (selection.output && !usable(lists.outputs, selection.output)) {
      selection.output = null;
      s().outputDeviceOpen = false;
    }
    renderSplit("input");
    renderSplit("output");
    pageFlows.render();
    settleLists("split", { inputs: lists.inputs, outputs: lists.outputs });
  }

  async function chooseInput(row) {
    if (!(await differentDeviceAccepted("input", lists.inputs, row))) return;
    selection.input = { id: row.id, name: row.name };
    selection.output = null;
    s().outputDeviceOpen = false;
    clearLoopbackPicks();
    // The input is opened at once, so that a device that cannot record shows here.
    s().inputDeviceOpen = false;
    selection.inputCheck = row.id;
    showError("input-error", "");
    setText("input-open-status", "Checking the input device\u2026");
    renderSplit("input");
    renderSplit("output");
    pageFlows.render();
    callNative("selectSplitDevices", row.id);
  }

  function splitInputValidated(payload) {
    const p = payload || {};
    if (!selection.input || selection.inputCheck === null || String(p.inputToken) !== selection.inputCheck) return;
    selection.inputCheck = null;
    setText("input-open-status", "");
    s().inputDeviceOpen = !!p.success;
    if (!p.success && !p.vasqRefusal) showError("input-error", p.error ? String(p.error) : "This input device could not be opened.");
    pageFlows.render();
  }

  async function chooseOutput(row) {
    if (!(await differentDeviceAccepted("output", lists.outputs, row))) return;
    selection.output = { id: row.id, name: row.name };
    s().outputDeviceOpen = false;
    clearLoopbackPicks();
    showError("output-error", "");
    show("output-switch-rate", false);
    renderSplit("output");
    pageFlows.render();
    if (selection.input) callNative("selectSplitDevices", selection.input.id, row.id, takeReopenRate());
  }

  /** The refusal text for a pair that does not fit the resumed measurement's set-up, or "". */
  function pairRefusal(sameHardware) {
    const stored = s().resume;
    if (!resumed() || stored.topology !== "split") return "";
    if (sameHardware && stored.requiresLoopback) return SEPARATE_REFUSAL;
    if (!sameHardware && stored.storedOnOneDevice) return SHARED_REFUSAL;
    return "";
  }

  function splitDevicesSelected(payload) {
    const p = payload || {};
    // The open is over, whichever way: its progress ("Checking clock sync…") is not left beside its result.
    setText("output-open-status", "");
    const refusal = p.success ? pairRefusal(!!p.sameHardware) : "";
    const opened = !!p.success && !p.rateMismatch && !refusal;
    s().sameHardware = !!p.sameHardware;
    s().outputDeviceOpen = opened;
    s().inputDeviceOpen = s().inputDeviceOpen || opened;
    const switchRate = Number(p.switchRateHz);
    const offerSwitch = !p.success && switchRate > 0;
    let banner = "";
    if (!p.success) banner = p.vasqRefusal ? "" : p.error ? String(p.error) : "Failed to open the selected devices.";
    else if (refusal) banner = refusal;
    else if (p.rateMismatch) banner = p.rateMismatchText ? String(p.rateMismatchText) : "";
    showError("output-error", banner);
    const switchButton = byId("output-switch-rate");
    switchButton.hidden = !offerSwitch;
    if (offerSwitch) {
      switchButton.textContent = p.switchLabel ? String(p.switchLabel) : "Switch both to " + sessionRateState.khzValue(switchRate) + " kHz";
      switchButton.dataset.rate = String(switchRate);
    }
    if (!opened) {
      s().deviceOpen = false;
      pageFlows.render();
      settleWaiter({ success: false, error: banner, vasqRefusal: !!p.vasqRefusal });
      return;
    }
    const inputName = p.inputName ? String(p.inputName) : selection.input ? selection.input.name : "";
    const outputName = p.outputName ? String(p.outputName) : selection.output ? selection.output.name : "";
    recordOpened({ success: true, name: inputName + " + " + outputName, inputChannels: p.inputChannels,
      outputChannels: p.outputChannels, sampleRate: p.sampleRate });
  }

  function switchBothRates() {
    const rate = Number(byId("output-switch-rate").dataset.rate);
    if (!selection.input || !selection.output || !(rate > 0)) return;
    byId("output-switch-rate").hidden = true;
    showError("output-error", "");
    callNative("selectSplitDevices", selection.input.id, selection.output.id, rate);
  }

  function selectionFollowed(payload) {
    const p = payload || {};
    if (p.split) {
      if (selection.input && typeof p.inputName === "string") selection.input.name = p.inputName;
      if (selection.output && typeof p.outputName === "string") selection.output.name = p.outputName;
      if (selection.input && typeof p.inputId === "string" && p.inputId) selection.input.id = p.inputId;
      if (selection.output && typeof p.outputId === "string" && p.outputId) selection.output.id = p.outputId;
    } else if (selection.device) {
      if (typeof p.name === "string" && p.name) selection.device.name = p.name;
      if (typeof p.id === "string" && p.id) selection.device.id = p.id;
    }
  }

  /* ----- Wiring ----- */

  function install() {
    for (const element of document.querySelectorAll("#topology-cards .topology-card")) {
      element.addEventListener("click", () => chooseTopology(element.dataset.topology));
      element.addEventListener("keydown", (event) => {
        if (event.key !== "Enter" && event.key !== " ") return;
        event.preventDefault();
        event.stopPropagation();
        chooseTopology(element.dataset.topology);
      });
    }
    for (const id of ["device-list", "input-device-list", "output-device-list"]) installListKeys(id);
    byId("device-refresh").addEventListener("click", () => callNative("refreshDevices"));
    byId("input-device-refresh").addEventListener("click", () => callNative("refreshSplitDevices"));
    byId("output-device-refresh").addEventListener("click", () => callNative("refreshSplitDevices"));
    byId("output-switch-rate").addEventListener("click", () => switchBothRates());
    pageFlows.register(21, { enter: renderTopology });
    pageFlows.register(3, { enter: () => { setText("device-open-status", ""); renderDuplex(); } });
    pageFlows.register(22, { enter: () => renderSplit("input") });
    pageFlows.register(23, { enter: () => renderSplit("output") });
  }

  return {
    install, devicesLoaded, deviceSelected, openStatus, selectedDeviceLost, splitDevicesLoaded, splitDevicesSelected,
    splitInputValidated, selectionFollowed, nextOpenResult, refreshedLists, selection: () => selection,
    /** Forgets the device choice of both kinds. */
    clearChoice: () => { clearDuplexSelection(); clearSplitSelection(); },
  };
})();
