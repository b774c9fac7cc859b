/* Screen 30, the start offset of two devices: one capture that measures how far apart
   the devices start. Native code keeps the state ("none", "owed" or "done") and sends it
   with the session-rate state too; while it is "owed" the flow cannot go on. Runs on the
   page's one thread. */
const startOffsetScreen = (() => {
  const FAILED = "Measurement failed. Please try again.";
  const REASON_TEXTS = {
    noSignal: "Almost no signal reached the microphone. Check that it is connected to the input you selected, " +
      "and that phantom power is on if your mic needs it.",
    clipping: "Clipping was detected. Turn the input gain down slightly and try again.",
    busy: FAILED, unsupported: FAILED, noMic: FAILED, noArrival: FAILED, failed: FAILED,
  };

  let state = { state: "none", channel: -1, label: "", standoffMm: 0, canRemeasure: false };
  let measuring = false;

  function normalise(record) {
    const r = record && typeof record === "object" ? record : {};
    return {
      state: ["none", "owed", "done"].includes(r.state) ? r.state : "none",
      channel: Number.isInteger(r.channel) ? r.channel : -1,
      label: typeof r.label === "string" ? r.label : "",
      standoffMm: Number(r.standoffMm) > 0 ? Number(r.standoffMm) : 0,
      canRemeasure: r.canRemeasure === true,
    };
  }

  /** The status line of a result; null leaves the line as it is. */
  function resultText(result, rateDialogueOpen) {
    const r = result && typeof result === "object" ? result : {};
    if (r.ok && !r.reason) return "Timing reference captured.";
    // "misplaced": the arrival lies further from the one measured before than the devices can
    // shift it, and the text says where the microphone goes.
    if (r.reason === "noSound" || r.reason === "leftUnknown" || r.reason === "misplaced") return r.text ? String(r.text) : FAILED;
    if (r.reason === "deviceState") return rateDialogueOpen ? null : FAILED;
    return Object.hasOwn(REASON_TEXTS, r.reason) ? REASON_TEXTS[r.reason] : null;
  }

  function render() {
    if (currentPage !== 30) return;
    setText("start-offset-channel", state.channel >= 0 || state.label ? state.label || "Channel " + (state.channel + 1) : "");
    setText("start-offset-standoff", state.standoffMm > 0 ? "Distance from the speaker: " + nearfieldScreen.standoffLabel(state.standoffMm) : "");
    const button = byId("start-offset-measure");
    button.textContent = state.state === "done" ? "Re-measure" : "Measure";
    button.disabled = measuring || !(state.state === "owed" || (state.state === "done" && state.canRemeasure));
  }

  /** A state from native code (the answer of startOffsetState or the session-rate state's member). */
  function apply(record) {
    const before = flowState.startOffsetState;
    state = normalise(record);
    flowState.startOffsetState = state.state;
    flowState.startOffsetBlocking = state.state === "owed";
    render();
    if ((before === "none") !== (state.state === "none") || currentPage === 30) pageFlows.render();
  }

  async function refresh() {
    const answer = await callNative("startOffsetState");
    if (answer && typeof answer === "object") apply(answer);
  }

  /** The status line in the screen's colours: plain while measuring or cleared, success for a
      captured reference, error for a failure or a refusal. */
  function showStatus(text, kind) {
    setText("start-offset-status", text);
    byId("start-offset-status").className = kind === "good" ? "good" : kind === "error" ? "error" : "hint";
  }

  function measure() {
    if (measuring || sessionRateDialogs.refuseCaptureForSampleRate()) return;
    measuring = true;
    showStatus("Measuring\u2026", "plain");
    render();
    callNative("measureStartOffset");
  }

  function result(payload) {
    const hadFocus = document.activeElement === byId("start-offset-measure");
    measuring = false;
    const text = resultText(payload, !byId("rate-dialog").hidden);
    if (text !== null) showStatus(text, payload && payload.ok && !payload.reason ? "good" : "error");
    render();
    refresh().then(() => { if (hadFocus && currentPage === 30) byId("start-offset-measure").focus(); });
  }

  function install() {
    byId("start-offset-measure").addEventListener("click", measure);
    pageFlows.register(30, {
      enter: () => {
        showStatus("", "plain");
        render();
        refresh();
      },
    });
  }

  return { resultText, install, apply, result };
})();
