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

  function spectrumUpdate(bins) {
    const id = CANVAS_BY_SCREEN[currentPage];
    const canvas = id && byId(id);
    if (!canvas || !Array.isArray(bins) || bins.length === 0) return;
    canvas.hidden = false;
    const heights = levels(bins.slice(0, config.numBins));
    canvas.dataset.peak = String(Math.max(...heights).toFixed(3));
    const context = canvas.getContext("2d");
    if (!context) return;
    const { width, height } = canvas;
    context.clearRect(0, 0, width, height);
    context.fillStyle = "#4f8cff";
    const barWidth = width / heights.length;
    heights.forEach((fraction, i) => {
      const bar = fraction * height;
      context.fillRect(i * barWidth, height - bar, Math.max(1, barWidth - 0.5), bar);
    });
  }

  /** Leaving a measuring screen hides its spectrum until monitoring sends again. */
  function hide() {
    for (const id of Object.values(CANVAS_BY_SCREEN)) show(id, false);
  }

  function install() {
    for (const screen of Object.keys(CANVAS_BY_SCREEN).map(Number)) pageFlows.register(screen, { leave: hide });
  }

  return { install, spectrumConfig, spectrumUpdate, levels };
})();
