/* ===== Room map: the arrival store ===== */

// Arrival times the room map is computed from: one nearfield row per parked speaker (the
// microphone in front of it while every speaker plays), one row per listening position,
// and the bridges that carry times from one capture epoch (one run of the audio stream)
// into another. The page has one store; everything runs on the page's one thread.

const GEO_MISSING_FS_HZ = 96000;
const GEO_MISSING_SNR_DB = 20;

const finiteOrNull = (value) => (typeof value === "number" && Number.isFinite(value) ? value : null);
const keyOrNull = (value) => (typeof value === "string" && value !== "" ? value : null);

/** {t, snr} of one reported arrival, or null when it carries no usable time. */
function geoArrivalEntry(arrival) {
  const samples = Number(arrival.arrival_samples);
  const fs = Number(arrival.fs) > 0 ? Number(arrival.fs) : GEO_MISSING_FS_HZ;
  if (arrival.arrival_samples === null || arrival.arrival_samples === undefined || !Number.isFinite(samples)) return null;
  const snr = Number(arrival.snr_db);
  return { t: samples / fs, snr: arrival.snr_db !== null && arrival.snr_db !== undefined && Number.isFinite(snr) ? snr : GEO_MISSING_SNR_DB };
}

function geoClockQuality(from, to) {
  if (from.quality === "hardware" && to.quality === "hardware") return "hardware";
  if (from.quality || to.quality) return "arrival";
  return "";
}

class GeoArrivalStore {
  /** isSubwoofer(ch) tells the store which parked speakers are subwoofers (their own
      arrival is on the grille, no use for a re-park bridge); onReparkShadow(record) gets
      the record of each re-park between two clock-mapped epochs. */
  constructor({ isSubwoofer = () => false, onReparkShadow = () => {} } = {}) {
    this.isSubwoofer = isSubwoofer;
    this.onReparkShadow = onReparkShadow;
    this.anchor = null;
    this.clear();
  }

  /** Forgets the session's rows and bridges; the stream anchor stays (it is the stream's). */
  clear() {
    this.matrix = new Map();      // parked channel -> Map(output channel -> {t, snr})
    this.rowMeta = new Map();     // parked channel -> facts of its capture
    this.positionRows = [];       // by position number, in order
    this.bridges = new Map();     // "a|b" -> seconds to add to a time of epoch a to get epoch b
    this.bridgeMethod = new Map();
    this.newer = new Map();       // epoch key -> the key that superseded it
  }

  arrival(row, channel) {
    const entries = this.matrix.get(row);
    return entries ? entries.get(channel) : undefined;
  }

  /** The parked speaker's own arrival time (s), or null. */
  ownArrival(channel) {
    const entry = this.arrival(channel, channel);
    return entry ? entry.t : null;
  }

  isAbsolute(meta) {
    return Boolean(meta && (meta.singleClock || meta.alignedClock));
  }

  /** Seconds from epoch a to epoch b: 0 within one epoch, the stored bridge, else null. */
  offset(a, b) {
    if (a === b) return 0;
    const value = this.bridges.get(a + "|" + b);
    return value === undefined ? null : value;
  }

  /** The offset when it serves absolute timing (a bridge made from stream clocks alone does not), else null. */
  usableOffset(a, b) {
    if (a !== b && this.bridgeMethod.get(a + "|" + b) === "clock") return null;
    return this.offset(a, b);
  }

  setBridge(from, to, seconds, method) {
    this.bridges.set(from + "|" + to, seconds);
    this.bridges.set(to + "|" + from, -seconds);
    this.bridgeMethod.set(from + "|" + to, method);
    this.bridgeMethod.set(to + "|" + from, method);
    this.newer.set(from, to);
  }

  /** A nearfield row. */
  addNearfieldRow(payload) {
    const parked = Number(payload && payload.parkedChannel);
    if (!Number.isInteger(parked) || parked < 0) return;
    const previousMeta = this.rowMeta.get(parked);
    const previousOwn = this.ownArrival(parked);
    const entries = this.matrix.get(parked) || new Map();
    for (const arrival of Array.isArray(payload.arrivals) ? payload.arrivals : []) {
      const channel = Number(arrival && arrival.out_ch);
      if (!Number.isInteger(channel)) continue;
      const entry = arrival.refused ? null : geoArrivalEntry(arrival);
      if (entry) entries.set(channel, entry);
      else entries.delete(channel);
    }
    this.matrix.set(parked, entries);
    const meta = {
      epochKey: keyOrNull(payload.epoch_key),
      singleClock: Boolean(payload.single_clock),
      alignedClock: Boolean(payload.aligned_clock),
      alignedReason: payload.aligned_reason === undefined ? null : payload.aligned_reason,
      offsetClass: keyOrNull(payload.offset_class),
      streamOffsetFrames: finiteOrNull(payload.stream_offset_frames),
      loopbackPingSamples: finiteOrNull(payload.loopback_ping_samples),
      clockMap: payload.clock_map && typeof payload.clock_map === "object" ? payload.clock_map : null,
    };
    this.rowMeta.set(parked, meta);
    this.bridgeToAnchor(meta);
    this.bridgeRepark(parked, previousMeta, previousOwn, meta);
  }

  /** A speaker measured again in a new epoch: its own arrival moved by exactly the epochs' offset. */
  bridgeRepark(parked, previousMeta, previousOwn, meta) {
    const own = this.ownArrival(parked);
    if (!previousMeta || previousMeta.epochKey === null || meta.epochKey === null || previousMeta.epochKey === meta.epochKey) return;
    const bothMapped = Boolean(previousMeta.clockMap && meta.clockMap);
    if (!((previousMeta.singleClock && meta.singleClock) || bothMapped)) return;
    if (previousOwn === null || own === null || this.isSubwoofer(parked)) return;
    const offset = own - previousOwn;
    this.setBridge(previousMeta.epochKey, meta.epochKey, offset, "re-park");
    if (!bothMapped) return;
    const from = previousMeta.clockMap;
    const to = meta.clockMap;
    const quality = geoClockQuality(from, to);
    this.onReparkShadow({
      parkedChannel: parked,
      dL_repark: offset,
      latency_frames_from: finiteOrNull(from.latency_frames),
      latency_frames_to: finiteOrNull(to.latency_frames),
      quality_in: quality,
      quality_out: quality,
      steps: (Number(from.steps) || 0) + (Number(to.steps) || 0),
      from_epoch_key: previousMeta.epochKey,
      to_epoch_key: meta.epochKey,
    });
  }

  /** Bridges a row's epoch to the stream anchor's; true when a bridge was stored. */
  bridgeToAnchor(meta) {
    const anchor = this.anchor;
    if (!anchor || anchor.epochKey === null || meta.epochKey === null || anchor.epochKey === meta.epochKey) return false;
    if (!meta.singleClock || anchor.offsetClass === null || meta.offsetClass !== anchor.offsetClass) return false;
    let seconds = null;
    if (anchor.method === "asio_constant") seconds = 0;
    else if (anchor.method === "clock" && anchor.streamOffsetFrames !== null && meta.streamOffsetFrames !== null && anchor.fs > 0)
      seconds = (anchor.streamOffsetFrames - meta.streamOffsetFrames) / anchor.fs;
    if (seconds === null) return false;
    if (this.bridgeMethod.get(meta.epochKey + "|" + anchor.epochKey) === "re-park") return false;
    this.setBridge(meta.epochKey, anchor.epochKey, seconds, anchor.method);
    return true;
  }

  /** The stream anchor; true when it bridged some nearfield epoch. */
  setStreamAnchor(payload) {
    const record = payload || {};
    const fs = Number(record.fs);
    this.anchor = {
      epochKey: keyOrNull(record.epoch_key),
      offsetClass: keyOrNull(record.offset_class),
      streamOffsetFrames: finiteOrNull(record.stream_offset_frames),
      fs: fs > 0 ? fs : 0,
      method: typeof record.method === "string" && record.method ? record.method : "none",
    };
    const seen = new Set();
    let applied = false;
    for (const meta of this.rowMeta.values()) {
      if (seen.has(meta.epochKey)) continue;
      seen.add(meta.epochKey);
      if (this.bridgeToAnchor(meta)) applied = true;
    }
    return applied;
  }

  /** A listening-position row (its number is the position's). */
  addPositionRow(payload) {
    const num = Number(payload && payload.index);
    if (!Number.isInteger(num)) return;
    const row = {
      num,
      type: payload.type || "main",
      t: new Map(),
      snr: new Map(),
      refPeak: new Map(),
      epochKey: keyOrNull(payload.epoch_key),
      singleClock: Boolean(payload.single_clock),
      alignedClock: Boolean(payload.aligned_clock),
      alignedReason: payload.aligned_reason === undefined ? null : payload.aligned_reason,
    };
    for (const arrival of Array.isArray(payload.arrivals) ? payload.arrivals : []) {
      const channel = Number(arrival && arrival.out_ch);
      const entry = arrival && !arrival.refused && Number.isInteger(channel) ? geoArrivalEntry(arrival) : null;
      if (!entry) continue;
      row.t.set(channel, entry.t);
      row.snr.set(channel, entry.snr);
      const peak = Number(arrival.mlp_peak_linear);
      if (!arrival.clipped && peak > 0) row.refPeak.set(channel, peak);
    }
    const at = this.positionRows.findIndex((r) => r.num === num);
    if (at >= 0) this.positionRows[at] = row;
    else this.positionRows.push(row);
  }

  /** Position num was deleted: its row goes, the later ones move down by one. */
  deletePosition(num) {
    this.positionRows = this.positionRows.filter((row) => row.num !== num);
    for (const row of this.positionRows) if (row.num > num) row.num -= 1;
  }

  /** The nearfield capture of one speaker was deleted. */
  deleteNearfieldRow(channel) {
    this.matrix.delete(channel);
    this.rowMeta.delete(channel);
  }

  /** A speaker left the measurement: it goes from every row. */
  pruneChannel(channel) {
    this.deleteNearfieldRow(channel);
    for (const entries of this.matrix.values()) entries.delete(channel);
    for (const row of this.positionRows) {
      row.t.delete(channel);
      row.snr.delete(channel);
      row.refPeak.delete(channel);
    }
  }
}
