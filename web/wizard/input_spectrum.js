/* The microphone's input spectrum on the measuring screens (10 and 18): native code sends
   the band layout once monitoring starts (onSpectrumConfig) and then the bands' levels in
   dB (onSpectrumUpdate), about 30 times a second while the screen is shown. The bands are
   drawn as bars on the screen's canvas, over a log-frequency axis. Runs on the page's one
   thread. */
const inputSpectrum = (() => {
  const CANVAS_BY_SCREEN = { 10: "meas-spectrum", 18: "nf-spectrum" };
  let config = { numBins: 256, minHz: 20, maxHz: 24000, minDb: -90, maxDb: 6 };

  function spectrumConfig(payload) {
    const p = payload && typeof payload === "object" ? payload : {};
    const number = (value, fallback) => (Number.isFinite(Number(value)) && value !== null ? Number(value) : fallback);
    const next = {
      numBins: Math.max(1, Math.round(number(p.numBins, config.numBins))),
      minHz: number(p.minHz, config.minHz), maxHz: number(p.maxHz, config.maxHz),
      minDb: number(p.minDb, config.minDb), maxDb: number(p.maxDb, config.maxDb),
    };
    if (next.maxHz > next.minHz && next.maxDb > next.minDb) config = next;
  }

  /** The bar heights as fractions 0..1 of the canvas, one per band. */
  function levels(bins) {
    const span = config.maxDb - config.minDb;
    return bins.map((db) => {
      const value = Number(db);
      if (!Number.isFinite(value)) return 0;
      return Math.max(0, Math.min(1, (value - config.minDb) / span));
    });
  }

  // The bars stand inside the canvas's rounded box: a full-scale bar is not cut by its
  // corners, and the axis below them says what the box is when the room is silent.
  const PAD_TOP_PX = 6;
  const AXIS_PX = 15;
  const TICKS_HZ = [[100, "100 Hz"], [1000, "1 kHz"], [10000, "10 kHz"]];

  /** Where a frequency lies across the width, 0..1, on the bands' log axis. */
  function axisFraction(hz) {
    return Math.log(hz / config.minHz) / Math.log(config.maxHz / config.minHz);
  }

  /** The canvas's drawing buffer at its shown size in device pixels, so that nothing is
      stretched or cut; the context draws in CSS pixels. */
  function sizedContext(canvas) {
    const scale = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth || canvas.width));
    const height = Math.max(1, Math.round(canvas.clientHeight || canvas.height));
    if (canvas.width !== Math.round(width * scale) || canvas.height !== Math.round(height * scale)) {
      canvas.width = Math.round(width * scale);
      canvas.height = Math.round(height * scale);
    }
    const context = canvas.getContext("2d");
    if (context) context.setTransform(scale, 0, 0, scale, 0, 0);
    return { context, width, height };
  }

  function spectrumUpdate(bins) {
    const id = CANVAS_BY_SCREEN[currentPage];
    const canvas = id && byId(id);
    if (!canvas || !Array.isArray(bins) || bins.length === 0) return;
    canvas.hidden = false;
    const heights = levels(bins.slice(0, config.numBins));
    canvas.dataset.peak = String(Math.max(...heights).toFixed(3));
    const { context, width, height } = sizedContext(canvas);
    if (!context) return;
    context.clearRect(0, 0, width, height);
    const floor = height - AXIS_PX;
    const span = floor - PAD_TOP_PX;
    context.fillStyle = "#4f8cff";
    const barWidth = width / heights.length;
    heights.forEach((fraction, i) => {
      const bar = fraction * span;
      // Narrow bands touch (a gap narrower than a pixel draws as stripes); wide ones keep one.
      context.fillRect(i * barWidth, floor - bar, barWidth >= 3 ? barWidth - 1 : barWidth + 0.25, bar);
    });
    context.fillStyle = "#3a404c";
    context.fillRect(0, floor, width, 1);
    context.fillStyle = "#9aa1ad";
    context.font = "10px system-ui, sans-serif";
    context.textBaseline = "bottom";
    for (const [hz, label] of TICKS_HZ) {
      const at = axisFraction(hz);
      if (!(at > 0 && at < 1)) continue;
      const x = Math.round(at * width);
      context.fillRect(x, floor, 1, 2);
      context.textAlign = "center";
      context.fillText(label, x, height - 1);
    }
  }

  /** Leaving a measuring screen hides its spectrum until monitoring sends again. */
  function hide() {
    for (const id of Object.values(CANVAS_BY_SCREEN)) show(id, false);
  }

  function install() {
    for (const screen of Object.keys(CANVAS_BY_SCREEN).map(Number)) pageFlows.register(screen, { leave: hide });
  }

  return { install, spectrumConfig, spectrumUpdate, levels, axisFraction, PAD_TOP_PX, AXIS_PX };
})();
