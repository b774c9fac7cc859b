/* The latched session rate as the page reads it: what native code's onSessionRateState
   record means (blocked, which dialogue), and the rate texts. Pure. */
const sessionRateState = (() => {
  const RATE_MATCH_HZ = 1;
  const SELF_OPENING_KINDS = ["stoppedPair", "stoppedNeedsUser", "restarted"];
  const HOLD_SCREENS = [5, 6, 7, 8, 9, 10, 13, 18, 19, 20, 24, 25, 26, 27, 30];

  const DEFAULTS = {
    sessionHz: 0, deviceHz: 0, mismatch: false, action: "none", actionLabel: "", deviceOpen: true, lossText: "",
    recovery: "", recoveryLabel: "", repark: false, split: false, reopening: false, reopenError: "", needsUser: false,
    restarted: false, restarting: false, closePending: false,
  };

  /** The record with every missing or mistyped member at its default. */
  function normalise(record) {
    const input = record && typeof record === "object" ? record : {};
    const state = {};
    for (const [key, fallback] of Object.entries(DEFAULTS)) {
      const value = input[key];
      state[key] = typeof fallback === "number" ? (Number.isFinite(Number(value)) && value !== null && value !== "" ? Number(value) : fallback)
        : typeof fallback === "boolean" ? (typeof value === "boolean" ? value : fallback)
          : (typeof value === "string" ? value : fallback);
    }
    if (input.startOffset && typeof input.startOffset === "object") state.startOffset = input.startOffset;
    return state;
  }

  /** What the state means for captures and dialogues. */
  function derive(state) {
    const latched = state.sessionHz > 0;
    const mismatch = latched && state.mismatch;
    const deviceNotOpen = !state.deviceOpen || (mismatch && !(state.deviceHz > 0));
    const pair = state.recovery ? state.recovery === "sampleRateCheck" : state.split || state.action === "chooser";
    const restarted = state.restarted && state.deviceOpen && !mismatch;
    let kind = "none";
    if (deviceNotOpen) kind = pair ? "stoppedPair" : state.restarting ? "restarting" : state.needsUser ? "stoppedNeedsUser" : "stoppedSilent";
    else if (mismatch) kind = "rate";
    else if (restarted) kind = "restarted";
    return { latched, mismatch, deviceNotOpen, pair, restarted, blocked: mismatch || deviceNotOpen || restarted, kind };
  }

  const opensItself = (kind) => SELF_OPENING_KINDS.includes(kind);

  const ratesMatch = (a, b) => a > 0 && b > 0 && Math.abs(a - b) <= RATE_MATCH_HZ;

  /** The rate in kHz with up to three decimals and no trailing zeros: 44.1, 48, 88.2. */
  function khzValue(hz) {
    return String(Number((Number(hz) / 1000).toFixed(3)));
  }

  /** Whether screen holds a blocked state's dialogue in a flow whose screens are pages. */
  function isHoldScreen(screen, pages) {
    if (!HOLD_SCREENS.includes(screen)) return false;
    const at = pages.indexOf(screen);
    const rateCheck = pages.indexOf(4);
    const upload = pages.indexOf(11);
    return at >= 0 && rateCheck >= 0 && at > rateCheck && (upload < 0 || at < upload);
  }

  /** Rate controls are locked while a rate is latched and the device runs at it. */
  function rateControlsLocked(state) {
    return state.sessionHz > 0 && !state.mismatch && !state.reopenError && state.deviceOpen;
  }

  /** Whether Next on the rate check is blocked for a device at deviceHz. */
  function rateCheckBlocked(state, deviceHz, storedHz) {
    const expected = state.sessionHz > 0 ? state.sessionHz : storedHz > 0 ? storedHz : 0;
    return derive(state).mismatch || (expected > 0 && !ratesMatch(expected, deviceHz));
  }

  return { DEFAULTS, normalise, derive, opensItself, ratesMatch, khzValue, isHoldScreen, rateControlsLocked, rateCheckBlocked };
})();
