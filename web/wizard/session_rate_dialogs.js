/* The dialogue of a latched session rate that can no longer be recorded at (#rate-dialog):
   the rate changed, the device stopped or restarted, or no microphone signal arrives. It
   turns native code's onSessionRateState into a dialogue, cancels countdowns that cannot
   lead to a valid capture, refuses new captures and sends the user to Sample Rate Check.
   Screens with countdowns register them (registerCountdown). Runs on the page's one
   thread; texts from native code go in as text. */
const sessionRateDialogs = (() => {
  const COPY = {
    title: "Audio device stopped",
    goToRateCheck: "Go to Sample Rate Check",
    retry: "Retry",
    retryHint: "Open the audio device again",
    okWhileStopped: "Close this message: nothing is measured until the audio device is back",
    stoppedPair: "The audio devices stopped.",
    stoppedSingle: "The audio device stopped.",
    kept: "Your measurements are kept. ",
    backToRateCheck: "The wizard will take you back to Sample Rate Check to restart ",
    both: "both devices.",
    one: "the audio device.",
    remeasureLeft: " You will then measure your Left speaker again before you continue.",
    restartedTitle: "Audio device restarted",
    restartedFact: "The audio device was interrupted unexpectedly.",
    restartedFix: "The wizard reopened it. Check the sample rate before you measure again; if this keeps happening, contact support.",
    noMicTitle: "No microphone signal",
    noMicFact: "No signal is coming from the microphone. Please check that it is connected and not muted, then try again.",
    noMicBoth: "To restart both devices, go to Sample Rate Check.",
    noMicOne: "To restart the audio device, go to Sample Rate Check.",
    restarting: "Restarting audio device\u2026",
  };
  const STOP_REASONS = {
    deviceRestart: "The audio device restarted, so this take was stopped. Press Measure to record it again.",
    rateChanged: "The sample rate changed, so this take was stopped. Set it back, then press Measure to record it again.",
    deviceStopped: "The audio device stopped during this take. Press Measure to record it again.",
    deviceStoppedCountdown: "The audio device stopped. Press Measure to try again.",
  };
  const LATCHED_KINDS = ["rate", "stoppedPair", "stoppedSingle", "restarted"];
  const RATE_CHECK_PAGE = 4;

  let state = sessionRateState.normalise({});
  let derived = sessionRateState.derive(state);
  let open = null;           // the kind shown: "rate", "stoppedPair", "stoppedSingle", "restarted", "noMic", "waiting"
  let waitingSeen = false;   // the restarting message was shown to the user
  let noMic = null;          // the no-signal payload while its dialogue is open
  let noMicRetrying = false;
  let pendingKind = "none";  // a blocked kind waiting for a hold screen
  const countdowns = [];     // the capturing screens, see registerCountdown

  /* ----- The dialogue element ----- */

  function paragraph(parts) {
    const element = document.createElement("p");
    element.append(...parts.map((part) => {
      if (typeof part === "string") return part;
      const node = document.createElement(part.link ? "a" : "strong");
      node.textContent = part.text;
      if (part.link) {
        node.href = "#";
        node.addEventListener("click", (event) => { event.preventDefault(); part.link(); });
      }
      return node;
    }));
    return element;
  }

  const rate = (hz) => ({ text: sessionRateState.khzValue(hz) + " kHz" });

  /** Shows the dialogue: fact and fix are lists of texts and {text} emphasis; action {label, run, busy,
      primary, hint}; okHint and the action's hint say, on hover, what the button does. */
  function present(kind, { title, fact, fix, status = "", failed = false, spinner = false, ok = true, okHint = "", action = null }) {
    open = kind;
    setText("rate-dialog-title", title);
    byId("rate-dialog-fact").replaceChildren(paragraph(fact));
    byId("rate-dialog-fix").replaceChildren(...(fix ? [paragraph(fix)] : []));
    const statusLine = byId("rate-dialog-status");
    statusLine.hidden = !status;
    statusLine.classList.toggle("error", failed);
    setText("rate-dialog-status-text", status);
    show("rate-dialog-spinner", spinner && !failed);
    show("rate-dialog-ok", ok);
    byId("rate-dialog-ok").title = okHint;
    const button = byId("rate-dialog-action");
    button.hidden = !action;
    button.onclick = null;
    button.title = (action && action.hint) || "";
    if (action) {
      button.textContent = action.label;
      button.disabled = !!action.busy;
      button.className = action.primary ? "primary" : "";
      button.onclick = action.run;
    }
    show("rate-dialog", true);
  }

  function close() {
    open = null;
    noMic = null;
    noMicRetrying = false;
    show("rate-dialog", false);
  }

  const isLatched = () => LATCHED_KINDS.includes(open);

  function goToRateCheck() {
    close();
    pageFlows.navigateTo(RATE_CHECK_PAGE);
    if (currentPage === RATE_CHECK_PAGE) byId("rate-check").focus();
  }

  /* ----- The kinds ----- */

  function subject() {
    if (!state.split) return "Your audio interface";
    const check = flowState.rateCheck;
    const inputOff = !sessionRateState.ratesMatch(check.inputRateHz, state.sessionHz);
    const outputOff = !sessionRateState.ratesMatch(check.outputRateHz, state.sessionHz);
    if (inputOff && !outputOff) return "Your input device";
    if (outputOff && !inputOff) return "Your output device";
    return "One of your audio devices";
  }

  /** rates: {sessionHz, deviceHz}, the state's own unless a capture check names them. */
  function showRateModal(rates = state) {
    if (derived.deviceNotOpen) return showDeviceStopped();
    if (derived.restarted) return showRestarted();
    const target = rate(rates.sessionHz);
    let fix;
    let action = null;
    if (state.action === "switch") {
      fix = ["The wizard can switch it back to ", target, " for you. Measure again once it\u2019s back."];
      action = { label: "Switch back to " + target.text, run: () => callNative("userRateCheck"), primary: true };
    } else if (state.action === "chooser") {
      fix = ["Set both devices back to ", target, " in the Sound control panel, then measure again."];
      action = { label: "Open Sound control panel", run: () => callNative("openControlPanel") };
    } else {
      // Linux has no system rate panel to send the user to: a "panel" fix reads as the generic one.
      fix = ["Set it back to ", target, " with your audio interface\u2019s own controls or software, then measure again."];
    }
    if (action && state.actionLabel) action.label = state.actionLabel;
    let status = "Waiting for " + target.text + "\u2026";
    if (state.reopenError) {
      const detail = state.reopenError.replace(/\.+$/, "");
      status = "The audio device couldn\u2019t be reopened at " + target.text + (detail ? ": " + detail : "") + "." +
        (action ? " Press \u201c" + action.label + "\u201d to try again." : "");
    }
    present("rate", {
      title: "Sample rate changed",
      fact: [subject() + " is now running at ", rate(rates.deviceHz), ", but this measurement is being recorded at ", target, "."],
      fix, status, failed: !!state.reopenError, spinner: true, action,
    });
  }

  function showDeviceStopped() {
    if (derived.kind === "restarting") return showWaiting();
    if (derived.pair) {
      const fix = (derived.latched ? COPY.kept : "") + COPY.backToRateCheck + (state.split ? COPY.both : COPY.one) +
        (state.repark ? COPY.remeasureLeft : "");
      present("stoppedPair", {
        title: COPY.title, fact: [state.lossText || COPY.stoppedPair], fix: [fix], ok: false,
        action: { label: state.recoveryLabel || COPY.goToRateCheck, run: goToRateCheck, primary: true },
      });
      return;
    }
    present("stoppedSingle", {
      title: COPY.title, fact: [state.lossText || COPY.stoppedSingle],
      status: state.reopening ? COPY.restarting : state.reopenError, failed: !state.reopening && !!state.reopenError,
      spinner: state.reopening,
      // The way back to measuring leads; each button says on hover what it does.
      okHint: COPY.okWhileStopped,
      action: {
        label: state.recoveryLabel || COPY.retry, busy: state.reopening, primary: true, hint: COPY.retryHint,
        run: () => { if (!state.reopening) callNative("retryLostDevice"); },
      },
    });
  }

  function showWaiting() {
    waitingSeen = true;
    present("waiting", { title: COPY.title, fact: [COPY.restarting], status: COPY.restarting, spinner: true, ok: false });
  }

  function showRestarted() {
    const text = COPY.restartedFix + (state.repark ? COPY.remeasureLeft : "");
    const at = text.lastIndexOf("contact support");
    const support = () => callNative("openUrl", "mailto:" + pageAddresses.supportEmail);
    present("restarted", {
      title: COPY.restartedTitle, fact: [state.lossText || COPY.restartedFact],
      fix: [text.slice(0, at), { text: "contact support", link: support }, text.slice(at + "contact support".length)],
    });
  }

  function showDialogueFor(kind) {
    if (kind === "rate") showRateModal();
    else if (kind === "restarted") showRestarted();
    else if (kind !== "none") showDeviceStopped();
  }

  /* ----- No microphone signal ----- */

  function noMicSignal(payload) {
    const p = payload && typeof payload === "object" ? payload : {};
    if (derived.blocked) return;
    noMic = p;
    noMicRetrying = false;
    renderNoMic("");
  }

  function renderNoMic(failure) {
    const p = noMic;
    const fix = p.twoClock ? [(p.split ? COPY.noMicBoth : COPY.noMicOne) + (p.repark ? COPY.remeasureLeft : "")] : null;
    present("noMic", {
      title: COPY.noMicTitle, fact: [p.text ? String(p.text) : COPY.noMicFact], fix, status: failure, failed: !!failure,
      ok: !p.twoClock,
      action: {
        label: p.twoClock ? COPY.goToRateCheck : COPY.retry, primary: !!p.twoClock, busy: noMicRetrying,
        run: () => {
          if (noMicRetrying) return;
          noMicRetrying = true;
          byId("rate-dialog-action").disabled = true;
          callNative("retryNoMicSignal");
        },
      },
    });
    noMic = p;
  }

  function noMicRetryResult(payload) {
    if (open !== "noMic" || !noMic) return;
    const p = payload && typeof payload === "object" ? payload : {};
    noMicRetrying = false;
    if (p.refused && p.text) {
      renderNoMic(String(p.text));
      return;
    }
    if (noMic.twoClock) goToRateCheck();
    else close();
  }

  /* ----- Countdowns and capture refusal ----- */

  /** A screen that captures: {screen, cancel() -> whether a countdown ran and was stopped,
      stopReason(text) shows why a capture stopped in the screen's error line}. */
  function registerCountdown(countdown) {
    countdowns.push(countdown);
  }

  function cancelCountdowns() {
    let cancelled = null;
    for (const countdown of countdowns) if (countdown.cancel()) cancelled = countdown;
    return cancelled;
  }

  /** true (and the matching dialogue) when the session refuses a capture now. */
  function refuseCaptureForSampleRate() {
    if (!derived.blocked) return false;
    showDialogueFor(derived.kind);
    return true;
  }

  /** The measuring screens' capture refusal: a blocked session, or a latched rate the
      device is known to be off (captureRateCheck shows this dialogue for it). */
  function refusesCapture() {
    return refuseCaptureForSampleRate() || captureRateCheck.refusesCapture();
  }

  /* ----- State changes ----- */

  function onHoldScreen() {
    return sessionRateState.isHoldScreen(currentPage, pageFlows.pages());
  }

  function sessionRateStateChanged(payload) {
    const before = derived;
    const wasClosePending = state.closePending;
    state = sessionRateState.normalise(payload);
    derived = sessionRateState.derive(state);
    flowState.rateCheck.sessionRateHz = state.sessionHz;
    if (state.startOffset) startOffsetScreen.apply(state.startOffset);
    if (state.closePending && !wasClosePending)
      requestAnimationFrame(() => requestAnimationFrame(() => callNative("deadStreamCloseShown")));

    const newBlock = derived.blocked && !before.blocked;
    const newKind = newBlock || (derived.kind !== before.kind && sessionRateState.opensItself(derived.kind));
    if (currentPage === RATE_CHECK_PAGE) pendingKind = "none";

    if (before.kind === "restarting" && derived.kind !== "restarting" && open === "waiting") {
      close();
      if (waitingSeen && derived.blocked && onHoldScreen() && currentPage !== RATE_CHECK_PAGE) {
        waitingSeen = false;
        if (derived.deviceNotOpen && !derived.pair) showDeviceStopped();
        else showRateModal();
        return;
      }
      waitingSeen = false;
    }
    if (derived.kind === "stoppedSilent" && before.kind !== "stoppedSilent" && open === "noMic") close();
    if (derived.kind === "restarting" && before.kind !== "restarting") {
      const cancelled = cancelCountdowns();
      if (open === "rate" || open === "noMic") close();
      showWaiting();
      if (cancelled) cancelled.stopReason(STOP_REASONS.deviceStoppedCountdown);
      return;
    }
    if (!derived.blocked) {
      if (isLatched()) close();
      pendingKind = "none";
      return;
    }
    if (currentPage === RATE_CHECK_PAGE && (open === "stoppedPair" || open === "stoppedSingle" || open === "restarted" ||
        (open === "rate" && derived.deviceNotOpen))) {
      close();
      return;
    }
    if (newKind) {
      const cancelled = cancelCountdowns();
      if (derived.kind === "stoppedSilent") {
        if (cancelled) cancelled.stopReason(STOP_REASONS.deviceStoppedCountdown);
        return;
      }
      if (open !== null || onHoldScreen()) {
        showDialogueFor(derived.kind);
        return;
      }
      if (currentPage !== RATE_CHECK_PAGE) pendingKind = derived.kind;
      return;
    }
    if (isLatched()) showDialogueFor(derived.kind);
  }

  /** A hold screen shows a blocked kind that waited for one. */
  function screenEntered() {
    if (currentPage === RATE_CHECK_PAGE) {
      pendingKind = "none";
      if (open === "stoppedPair" || open === "stoppedSingle" || open === "restarted") close();
      return;
    }
    if (pendingKind !== "none" && derived.blocked && onHoldScreen()) {
      pendingKind = "none";
      showDialogueFor(derived.kind);
    }
  }

  /** onSweepAborted: reasons of the session open their dialogue; others show where the capture was. */
  function sweepAborted(reason) {
    const why = typeof reason === "string" ? reason : reason && typeof reason === "object" ? String(reason.reason || "") : "";
    if (why === "deviceNotOpen") showDeviceStopped();
    else if (why === "rateMismatch") showRateModal();
    else if (why === "clockCheckNeeded") {
      if (derived.blocked) showDialogueFor(derived.kind === "restarted" ? "rate" : derived.kind);
      else showRestarted();
    } else if (STOP_REASONS[why] && open === null) {
      const owner = countdowns.find((c) => c.screen === currentPage);
      if (owner) owner.stopReason(STOP_REASONS[why]);
    }
  }

  function install() {
    // The capture screens' own rate check shows this dialogue when it refuses.
    captureRateCheck.setSessionRateRefusal((sessionHz, deviceHz) => {
      if (derived.blocked) showDialogueFor(derived.kind);
      else showRateModal({ sessionHz, deviceHz });
    });
    byId("rate-dialog-ok").addEventListener("click", () => {
      const wasRestarted = open === "restarted";
      close();
      if (wasRestarted) pageFlows.navigateTo(RATE_CHECK_PAGE);
    });
    for (const screen of [RATE_CHECK_PAGE, 5, 6, 7, 8, 9, 10, 13, 18, 19, 20, 24, 25, 26, 27, 30])
      pageFlows.register(screen, { enter: screenEntered });
  }

  return {
    install, sessionRateStateChanged, noMicSignal, noMicRetryResult, registerCountdown,
    refuseCaptureForSampleRate, refusesCapture, sweepAborted, state: () => state,
  };
})();
