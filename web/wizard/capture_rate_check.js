/* ===== The sample-rate check before a capture ===== */

// Every capture screen (measurement, nearfield) asks here before it counts down and again
// before it fires: a latched session rate the device is off refuses the capture; otherwise,
// once the rate was captured on leaving Sample Rate Check, the device's rate is asked again
// and must still be within 1 Hz of it. One check is in flight at a time; an answer that
// arrives after a newer check, or after invalidate(), is "stale" and the caller goes idle.
// Runs on the page's one thread; reads flowState.rateCheck and intendedSessionRateHz.
const captureRateCheck = (() => {
  // A rate this close to the intended one is the same rate (reports carry fractions).
  const DRIFT_TOLERANCE_HZ = 1;

  let generation = 0;
  let inFlight = false;
  // The session-rate dialogues replace this with their own; until then a plain notice.
  let showSessionRateRefusal = (sessionHz, deviceHz) => pageDialog.tell("Sample rate changed",
    "Your audio device is now running at " + kHzText(deviceHz) + ", but this measurement is being recorded at " +
    kHzText(sessionHz) + ". Set it back, then measure again.");

  /** "44.1 kHz", "48 kHz": up to three decimals, no trailing zeros. */
  function kHzText(hz) {
    return String(Number((Number(hz) / 1000).toFixed(3))) + " kHz";
  }

  /** The verdict on a refreshSampleRateInfo answer: "pass", "unavailable", "drift" or
      "failed" (no usable answer). The answer is the rate, or an object with rate. */
  function verdict(intendedHz, answer) {
    const raw = answer !== null && typeof answer === "object" ? answer.rate : answer;
    if (raw === undefined || raw === null || raw === "" || typeof raw === "boolean") return "failed";
    const rate = Number(raw);
    if (!Number.isFinite(rate)) return "failed";
    if (rate <= 0) return "unavailable";
    return Math.abs(rate - intendedHz) < DRIFT_TOLERANCE_HZ ? "pass" : "drift";
  }

  /** The rate a reply names, 0 without one. */
  function answeredRate(answer) {
    const rate = Number(answer !== null && typeof answer === "object" ? answer.rate : answer);
    return Number.isFinite(rate) ? rate : 0;
  }

  /** True (after showing why) when the latched session rate refuses a capture now. */
  function refusesCapture() {
    const rate = flowState.rateCheck;
    const session = Number(rate.sessionRateHz) || 0;
    if (session <= 0) return false;
    const device = Number(rate.deviceRateHz) || 0;
    if (device > 0 && Math.abs(device - session) <= DRIFT_TOLERANCE_HZ) return false;
    showSessionRateRefusal(session, device);
    return true;
  }

  function tellVerdict(kind, intendedHz, answer) {
    if (kind === "unavailable") {
      pageDialog.tell("Sample rate unavailable", "The audio device did not report its sample rate. Check that it is connected and running, then measure again.");
    } else if (kind === "drift") {
      pageDialog.tell("Sample rate changed", "Your audio device is now running at " + kHzText(answeredRate(answer)) +
        ", but this measurement was started at " + kHzText(intendedHz) + ". Set it back to " + kHzText(intendedHz) + ", then measure again.");
    } else if (kind === "failed") {
      pageDialog.tell("Sample rate check failed", "The wizard could not read the audio device's sample rate. Measure again in a moment.");
    }
  }

  /** Resolves with "pass", "fail" or "stale". */
  async function check() {
    if (refusesCapture()) return "fail";
    const intended = Number(flowState.intendedSessionRateHz) || 0;
    if (intended <= 0) return "pass";
    const mine = ++generation;
    inFlight = true;
    let answer;
    let kind;
    try {
      answer = await callNative("refreshSampleRateInfo");
      kind = verdict(intended, answer);
    } catch (error) {
      kind = "failed";
    }
    if (mine !== generation) return "stale";
    inFlight = false;
    if (kind === "pass") return "pass";
    tellVerdict(kind, intended, answer);
    return "fail";
  }

  /** Drops the answer of a check in flight (its caller sees "stale"). */
  function invalidate() {
    generation++;
    inFlight = false;
  }

  return {
    check, invalidate, verdict, kHzText, refusesCapture,
    isInFlight: () => inFlight,
    /** The session-rate dialogues show their own refusal: fn(sessionHz, deviceHz). */
    setSessionRateRefusal: (fn) => { showSessionRateRefusal = fn; },
  };
})();
