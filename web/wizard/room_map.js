/* ===== Room map: the page's store, the decode and the map card ===== */

// The measurement screen's map of the room: the arrivals native code sends go into one
// store, a decode runs 150 ms after the last change, and the card draws what it found.
// Uses room_arrivals.js, room_geometry.js and speaker_roles.js; everything runs on the
// page's one thread.

const GEO_DECODE_DELAY_MS = 150;
const GEO_DEFAULT_STANDOFF_MM = 53.98;
const GEO_REBUILD_REDRAW_MS = 30000;
const GEO_MAP_MARGIN_PX = 22;
const GEO_MAP_FREE_SPACE = 0.12;
const GEO_MAP_MIN_EXTENT_M = 0.5;
const GEO_MAP_VISIBLE_HEIGHT_PX = 4;
const SVG_NS = "http://www.w3.org/2000/svg";

const roomMap = {
  store: null,
  speakerConfig: null,       // the speaker configuration's entries, once it sent them
  groupSpeakers: null,       // the group screen's speakers, until then
  standoffMm: new Map(),     // per speaker, as the nearfield screen set it
  leftRightPin: null,        // {left, right} chosen on the Left & Right screen
  decode: null,              // the last layout
  decodeTimer: null,
  selectedPosition: null,
  mainPosition: null,
  lastLiveFix: null,         // {x, y, z} of the live microphone
  rebuildingSince: null,     // when the server started rebuilding the layout (ms)
  rebuildTimer: null,
  view: { zoom: 1, panX: 0, panY: 0 },
  topFit: null, // the top view's fit while every point stays inside it: {scale (unzoomed), midA, midB, width, height}
  noticeShown: false,
};

/** The enabled speakers {index, name, type}, in order. */
function geoEnabledSpeakers() {
  if (Array.isArray(roomMap.speakerConfig)) {
    return roomMap.speakerConfig.filter((s) => s && s.enabled).map((s) => ({
      index: Number(s.index), name: s.name ? String(s.name) : "Channel " + (Number(s.index) + 1), type: s.type || "Speaker",
    }));
  }
  return (roomMap.groupSpeakers || []).map((s) => ({
    index: Number(s.index), name: String(s.name || ""), type: s.isSub ? "Subwoofer" : s.isHeight ? "Height" : "Speaker",
  }));
}

function geoIsSubwooferChannel(channel) {
  return geoEnabledSpeakers().some((s) => s.index === channel && s.type === "Subwoofer");
}

function geoStandoffMm(channel) {
  if (geoIsSubwooferChannel(channel)) return 0;
  const chosen = roomMap.standoffMm.get(channel);
  return chosen > 0 ? chosen : GEO_DEFAULT_STANDOFF_MM;
}

roomMap.store = new GeoArrivalStore({
  isSubwoofer: geoIsSubwooferChannel,
  onReparkShadow: (record) => callNative("recordReparkShadow", record),
});

/* ----- Decode ----- */

/** Decodes 150 ms after the last request. */
function geoScheduleDecode() {
  clearTimeout(roomMap.decodeTimer);
  roomMap.decodeTimer = setTimeout(() => {
    roomMap.decodeTimer = null;
    geoRunClientDecode();
  }, GEO_DECODE_DELAY_MS);
}

function geoRunClientDecode() {
  try {
    roomMap.decode = geoDecodeLayout({
      store: roomMap.store, speakers: geoEnabledSpeakers(), standoffMm: geoStandoffMm, log: wizardWebLog,
    });
  } catch (error) {
    // Incomplete data never stops the page; the map keeps what it last showed.
    wizardWebLog("room map: decode failed: " + error);
  }
  renderGeoMap();
}

/** Forgets the session's layout. */
function geoResetLiveMap() {
  clearTimeout(roomMap.decodeTimer);
  roomMap.decodeTimer = null;
  roomMap.store.clear();
  roomMap.decode = null;
  roomMap.selectedPosition = null;
  roomMap.mainPosition = null;
  roomMap.lastLiveFix = null;
  geoStopRebuilding();
  roomMap.view = { zoom: 1, panX: 0, panY: 0 };
  roomMap.topFit = null;
  renderGeoMap();
}

/** A speaker left the measurement. */
function geoPruneRemovedChannel(channel) {
  roomMap.store.pruneChannel(Number(channel));
  roomMap.standoffMm.delete(Number(channel));
  geoRunClientDecode();
}

/* ----- Events ----- */

roomMap.onNearfieldArrivals = (row) => {
  roomMap.store.addNearfieldRow(row || {});
  geoScheduleDecode();
};

// A listening position's row comes with the position itself (native code sends the two
// together): decoded at once, unless a decode is already pending, so that the list and the
// map show the position together; rows that come in a burst still share one decode.
roomMap.onPositionArrivals = (row) => {
  roomMap.store.addPositionRow(row || {});
  if (roomMap.decodeTimer === null) geoRunClientDecode();
  else geoScheduleDecode();
};

roomMap.onStreamAnchor = (anchor) => {
  if (roomMap.store.setStreamAnchor(anchor)) geoScheduleDecode();
};

roomMap.onCaptureDeleted = (channel) => {
  roomMap.store.deleteNearfieldRow(Number(channel));
  geoScheduleDecode();
};

roomMap.onPositionDeleted = (num) => {
  roomMap.store.deletePosition(Number(num));
  geoScheduleDecode();
};

roomMap.onSpeakerConfig = (list) => {
  roomMap.speakerConfig = Array.isArray(list) ? list : null;
};

roomMap.onSpeakerGroups = (data) => {
  roomMap.groupSpeakers = data && Array.isArray(data.speakers) ? data.speakers : null;
};

/** The nearfield standoff of one speaker changed (or a kept capture brought its own). */
roomMap.setStandoff = (channel, millimetres) => {
  if (Number(millimetres) > 0) roomMap.standoffMm.set(Number(channel), Number(millimetres));
};

roomMap.onComputing = (flag) => {
  const computing = flag && typeof flag === "object" ? Boolean(flag.computing) : Boolean(flag);
  if (!computing) {
    geoStopRebuilding();
  } else if (roomMap.rebuildingSince === null) {
    roomMap.rebuildingSince = Date.now();
    roomMap.rebuildTimer = setInterval(renderGeoMap, GEO_REBUILD_REDRAW_MS);
  }
  renderGeoMap();
};

function geoStopRebuilding() {
  clearInterval(roomMap.rebuildTimer);
  roomMap.rebuildTimer = null;
  roomMap.rebuildingSince = null;
}

/** Entering the measurement screen: the one-time notice that the preview is new. */
roomMap.onMeasurementScreenEntered = () => {
  renderGeoMap();
  if (roomMap.noticeShown || byId("geo-map-card").hidden || roomMap.store.matrix.size === 0) return;
  roomMap.noticeShown = true;
  show("geo-dev-notice", true);
};

/* ----- The card ----- */

/** One word: its first three letters; more: the capitals of their first letters (at most 4). */
function geoShortName(name) {
  const words = String(name || "").trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "?";
  if (words.length === 1) return words[0].slice(0, 3);
  return words.map((w) => w[0].toUpperCase()).join("").slice(0, 4);
}

function geoStatusText(decode) {
  if (roomMap.rebuildingSince !== null) {
    const minutes = Math.floor((Date.now() - roomMap.rebuildingSince) / 60000);
    return minutes >= 1 ? "Rebuilding on the server\u2026 " + minutes + " min" : "Rebuilding on the server\u2026";
  }
  if (!decode || !decode.ok) return "Localizing\u2026";
  const arbitrated = decode.recipRepairedPairs.filter((p) => p.why === "arbitrated").length;
  if (arbitrated === 0) return "";
  return arbitrated + (arbitrated === 1 ? " reading disagreed" : " readings disagreed");
}

/** The pair the views are framed on: the chosen Left & Right when both are located, else
    the first Left and Right by name among the located floor speakers. */
function geoFramePair(decode) {
  const located = decode.speakers;
  const pin = roomMap.leftRightPin;
  if (pin && located[pin.left] && located[pin.right] && pin.left !== pin.right) return [located[pin.left], located[pin.right]];
  const floor = Object.values(located).filter((s) => s.type !== "Subwoofer" && s.type !== "Height");
  const left = floor.find((s) => identifySpeakerRole(s.name) === "Left");
  const right = floor.find((s) => identifySpeakerRole(s.name) === "Right");
  return left && right ? [left, right] : null;
}

/** Maps layout points into the views' frame {u (Left to Right), v (ahead), w (up)}. */
function geoViewFrame(decode, mics) {
  const pair = geoFramePair(decode);
  if (!pair) return (p) => ({ u: p.x, v: p.y, w: p.z || 0 });
  const [left, right] = pair;
  const dx = right.x - left.x;
  const dy = right.y - left.y;
  const length = Math.hypot(dx, dy);
  if (!(length > 1e-9)) return (p) => ({ u: p.x, v: p.y, w: p.z || 0 });
  const origin = { x: (left.x + right.x) / 2, y: (left.y + right.y) / 2, z: ((left.z || 0) + (right.z || 0)) / 2 };
  const ex = [dx / length, dy / length];
  const ey = [-ex[1], ex[0]];
  const raw = (p) => ({
    u: (p.x - origin.x) * ex[0] + (p.y - origin.y) * ex[1],
    v: (p.x - origin.x) * ey[0] + (p.y - origin.y) * ey[1],
    w: (p.z || 0) - origin.z,
  });
  const others = mics.length ? mics : Object.values(decode.speakers).filter((s) => s !== left && s !== right);
  const meanV = others.reduce((sum, p) => sum + raw(p).v, 0) / Math.max(1, others.length);
  const flip = meanV > 0 ? -1 : 1;
  return (p) => { const q = raw(p); return { u: q.u, v: flip * q.v, w: q.w }; };
}

/** Scale (px per metre) and centre that fit the points into a view of width x height. */
function geoFit(points, width, height, axisA, axisB) {
  const span = (axis) => {
    const values = points.map((p) => p[axis]);
    const low = Math.min(...values, 0);
    const high = Math.max(...values, 0);
    return { mid: (low + high) / 2, extent: Math.max(GEO_MAP_MIN_EXTENT_M, high - low) };
  };
  const a = span(axisA);
  const b = span(axisB);
  const room = 1 + 2 * GEO_MAP_FREE_SPACE;
  const scale = Math.min((width - 2 * GEO_MAP_MARGIN_PX) / (a.extent * room), (height - 2 * GEO_MAP_MARGIN_PX) / (b.extent * room));
  return { scale: scale * roomMap.view.zoom, midA: a.mid, midB: b.mid };
}

// A listener sits at least this far in front of the speakers, however close together they
// stand: the first fit leaves room for it.
const GEO_EXPECTED_SEAT_MIN_M = 2.5;
// A fit made again because a point fell outside the last one leaves this much more room, so
// that the next positions land inside it.
const GEO_REFIT_ROOM = 1.25;

/** Where the listeners will sit before any position is measured: in front of the speakers (the
    negative side of the view's second axis) as far as they spread (an equilateral triangle),
    and at least 2.5 m, and to either side as far as half their spread beyond the outer ones:
    the corners of that area, so that the first fit has room for the positions to come. */
function geoExpectedSeats(speakerPoints) {
  if (speakerPoints.length < 1) return [];
  const us = speakerPoints.map((p) => p.u);
  const spread = Math.max(...us) - Math.min(...us);
  const distance = Math.max(GEO_EXPECTED_SEAT_MIN_M, spread * Math.sqrt(3) / 2);
  const v = Math.min(...speakerPoints.map((p) => p.v)) - distance;
  return [{ u: Math.min(...us) - spread / 2, v, w: 0 }, { u: Math.max(...us) + spread / 2, v, w: 0 }];
}

/** The top view's fit, placed once: the fit drawn last stands while every point still lies
    inside its view, so that a new position does not move the speakers drawn before it. */
function geoTopFit(points, width, height) {
  const last = roomMap.topFit;
  const zoom = roomMap.view.zoom;
  if (last && last.width === width && last.height === height) {
    const inside = (p) => {
      const x = width / 2 + (p.u - last.midA) * last.scale;
      const y = height / 2 - (p.v - last.midB) * last.scale;
      return x >= GEO_MAP_MARGIN_PX && x <= width - GEO_MAP_MARGIN_PX && y >= GEO_MAP_MARGIN_PX && y <= height - GEO_MAP_MARGIN_PX;
    };
    if (points.every(inside)) return { scale: last.scale * zoom, midA: last.midA, midB: last.midB };
  }
  const fit = geoFit(points, width, height, "u", "v");
  // A point outside the last fit: the new one has room to spare, so it is made once.
  if (last && last.width === width && last.height === height) fit.scale /= GEO_REFIT_ROOM;
  roomMap.topFit = points.length ? { scale: fit.scale / zoom, midA: fit.midA, midB: fit.midB, width, height } : null;
  return fit;
}

function svgElement(name, attributes) {
  const element = document.createElementNS(SVG_NS, name);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  return element;
}

/** Draws one view: marks at (axisA, axisB) of each mark's frame point. */
function geoDrawView(svg, marks, axisA, axisB, fit) {
  svg.replaceChildren();
  const caption = svgElement("text", { x: 8, y: 16, class: "map-caption" });
  caption.textContent = svg.dataset.caption || "";
  svg.append(caption);
  const width = svg.clientWidth || Number(svg.getAttribute("width"));
  const height = svg.clientHeight || Number(svg.getAttribute("height"));
  const place = (p) => [
    width / 2 + roomMap.view.panX + (p[axisA] - fit.midA) * fit.scale,
    height / 2 + roomMap.view.panY - (p[axisB] - fit.midB) * fit.scale,
  ];
  // Labels sit above their mark, else below, beside or further out, wherever neither another
  // label nor another mark covers them (two speakers close together); the view's edges count
  // too. Boxes of about 7 px a character, 15 px high (with the descenders); the marks' own 14 px squares or dots.
  const taken = marks.map((mark) => {
    const [x, y] = place(mark.at);
    return { left: x - 8, right: x + 8, top: y - 8, bottom: y + 8 };
  });
  taken.push({ left: 0, right: 8 + 7 * caption.textContent.length, top: 0, bottom: 20 });
  const overlap = (a, b) => Math.max(0, Math.min(a.right, b.right) - Math.max(a.left, b.left))
    * Math.max(0, Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top));
  const placeLabel = (index, x, y, text) => {
    const wide = 7 * text.length + 4;
    const others = taken.filter((_, i) => i !== index);
    const candidates = [
      { x, y: y - 11, anchor: "middle" }, { x, y: y + 21, anchor: "middle" },
      { x: x + 10, y: y + 4, anchor: "start" }, { x: x - 10, y: y + 4, anchor: "end" },
      { x, y: y - 23, anchor: "middle" }, { x, y: y + 33, anchor: "middle" },
      { x: x + 10, y: y - 10, anchor: "start" }, { x: x - 10, y: y - 10, anchor: "end" },
      { x: x + 10, y: y + 18, anchor: "start" }, { x: x - 10, y: y + 18, anchor: "end" },
    ].map((c) => {
      const left = c.anchor === "middle" ? c.x - wide / 2 : c.anchor === "start" ? c.x : c.x - wide;
      const box = { left, right: left + wide, top: c.y - 11, bottom: c.y + 4 };
      const outside = box.left < 0 || box.right > width || box.top < 0 || box.bottom > height ? 1 : 0;
      return { ...c, box, cost: others.reduce((sum, t) => sum + overlap(box, t), 0) + outside * 1000 };
    });
    // No free place (marks on top of each other, as positions measured at one spot): a
    // speaker's label takes the least covered one, a position's is left out (its mark keeps
    // its number on hover).
    const best = candidates.find((c) => c.cost === 0)
      || (marks[index].kind === "speaker" ? candidates.reduce((a, b) => (b.cost < a.cost ? b : a)) : null);
    if (best) taken.push(best.box);
    return best;
  };
  for (const [index, mark] of marks.entries()) {
    const [x, y] = place(mark.at);
    const group = svgElement("g", { class: "geo-mark geo-" + mark.kind + (mark.extraClass ? " " + mark.extraClass : "") });
    if (mark.kind === "speaker") group.append(svgElement("rect", { x: x - 7, y: y - 7, width: 14, height: 14, rx: mark.sub ? 7 : 2 }));
    else group.append(svgElement("circle", { cx: x, cy: y, r: mark.kind === "live" ? 6 : 5 }));
    if (mark.label) {
      const spot = placeLabel(index, x, y, mark.label);
      if (spot) {
        const label = svgElement("text", { x: spot.x, y: spot.y, "text-anchor": spot.anchor });
        label.textContent = mark.label;
        group.append(label);
      }
    }
    if (mark.title) {
      const title = svgElement("title", {});
      title.textContent = mark.title;
      group.append(title);
    }
    svg.append(group);
  }
}

/** A fixed three-quarter view from behind the listeners, for layouts with height. */
function geoPerspectivePoint(p) {
  const yaw = -0.5;
  const pitch = 0.45;
  const u = p.u * Math.cos(yaw) - p.v * Math.sin(yaw);
  const depth = p.u * Math.sin(yaw) + p.v * Math.cos(yaw);
  const up = p.w * Math.cos(pitch) + depth * Math.sin(pitch);
  const away = depth * Math.cos(pitch) - p.w * Math.sin(pitch) + 8;
  const k = 8 / Math.max(1, away);
  return { pu: u * k, pv: up * k };
}

/** Redraws the map card from the last layout. */
function renderGeoMap() {
  const card = byId("geo-map-card");
  if (!card) return;
  const decode = roomMap.decode;
  const speakers = decode ? Object.values(decode.speakers) : [];
  const mics = decode ? decode.mics : [];
  const rebuilding = roomMap.rebuildingSince !== null;
  renderMeasGuide();
  updateLiveLocateButton();
  card.hidden = !(speakers.length || mics.length || rebuilding);
  if (card.hidden) return;
  const status = geoStatusText(decode);
  setText("geo-map-status", status);
  const chip = byId("geo-map-status");
  if (!rebuilding && decode && decode.ok && status) chip.title = "Each speaker pair is measured from both ends: " + status + ", so the wizard kept the shorter reading.";
  else chip.removeAttribute("title");

  const frame = decode ? geoViewFrame(decode, mics) : () => ({ u: 0, v: 0, w: 0 });
  const marks = [
    ...speakers.map((s) => ({ kind: "speaker", sub: s.type === "Subwoofer", at: frame(s), label: geoShortName(s.name), title: s.name })),
    ...mics.map((m) => ({
      kind: "position", at: frame(m), label: String(m.num), title: "Position " + m.num,
      extraClass: [m.num === roomMap.mainPosition ? "geo-main" : "", m.num === roomMap.selectedPosition ? "geo-selected" : ""].join(" ").trim(),
    })),
  ];
  if (roomMap.lastLiveFix) marks.push({ kind: "live", at: frame(roomMap.lastLiveFix), label: "" });
  const guideTarget = measGuideTargetMark();
  if (guideTarget) marks.push({ kind: "target", at: frame(guideTarget), label: "" });

  const top = byId("geo-view-top");
  const hasHeight = Boolean(decode && decode.dim === 3);
  const usePerspective = hasHeight && byId("geo-perspective").checked;
  show("geo-perspective-row", hasHeight);
  const fitted = marks.map((m) => m.at);
  if (!mics.length) fitted.push(...geoExpectedSeats(marks.filter((m) => m.kind === "speaker" && !m.sub).map((m) => m.at)));
  const heights = marks.map((m) => m.at.w);
  const heightSpan = marks.length > 0 ? Math.max(...heights) - Math.min(...heights) : 0;
  // The views share the room above the footer: sized first as if the front and side views
  // showed (a layout with height), then again without them when the height is not visible at
  // the top view's scale.
  let sideViews = heightSpan > 0 && !usePerspective;
  byId("geo-view-perspective").toggleAttribute("hidden", !usePerspective);
  let fit = null;
  for (;;) {
    // SVG elements have no hidden property: the attribute itself.
    byId("geo-view-front").toggleAttribute("hidden", !sideViews);
    byId("geo-view-side").toggleAttribute("hidden", !sideViews);
    fitMapToWindow(sideViews);
    fit = geoTopFit(fitted, top.clientWidth || 360, top.clientHeight || 260);
    const visibleHeight = heightSpan * fit.scale >= GEO_MAP_VISIBLE_HEIGHT_PX;
    if (!sideViews || visibleHeight) break;
    sideViews = false;
  }
  geoDrawView(top, marks, "u", "v", fit);
  if (sideViews) {
    for (const [id, axisA] of [["geo-view-front", "u"], ["geo-view-side", "v"]]) {
      const view = byId(id);
      const own = geoFit(marks.map((m) => m.at), view.clientWidth || 174, view.clientHeight || 100, axisA, "w");
      // The top view's metres per pixel where they fit, so that the views read alike.
      geoDrawView(view, marks, axisA, "w", { ...own, scale: Math.min(fit.scale, own.scale) });
    }
  }
  if (usePerspective) {
    const seen = marks.map((m) => ({ ...m, at: geoPerspectivePoint(m.at) }));
    const view = byId("geo-view-perspective");
    geoDrawView(view, seen, "pu", "pv", geoFit(seen.map((m) => m.at), view.clientWidth || 360, view.clientHeight || 260, "pu", "pv"));
  }
}

const GEO_TOP_VIEW_WIDTH_PX = 360;
const GEO_TOP_VIEW_HEIGHT_PX = 260;
const GEO_TOP_VIEW_MIN_HEIGHT_PX = 140;
const GEO_SIDE_VIEW_HEIGHT_PX = 160;
const GEO_SIDE_VIEW_MIN_HEIGHT_PX = 70;
const GEO_TOP_VIEW_WITH_SIDES_MIN_HEIGHT_PX = 100;
const GEO_SIDE_VIEW_BESIDE_WIDTH_PX = 148;
const GEO_VIEW_GAP_PX = 12; // the views' gap (.map-views)
const GEO_CARD_FOOTER_GAP_PX = 8;
const MEAS_LIST_MAX_HEIGHT_PX = 200;
const MEAS_LIST_MIN_HEIGHT_PX = 48; // one position's row

/** The top of the fixed footer (Back and Next) in the window, or the window's bottom. */
function footerTopPx() {
  const footer = byId("flow-footer");
  return footer && !footer.hidden ? footer.getBoundingClientRect().top : window.innerHeight;
}

/** Sizes the list of positions so that its column (the list, the seat-area guide and Locate
    Mic under it) ends above the footer as the room layout beside it does: the list scrolls
    within what is left, from one row's height up to its drawing size. */
function fitPositionsToWindow() {
  const list = byId("meas-positions");
  if (!list || !list.parentElement || list.getClientRects().length === 0) return;
  const column = list.parentElement.getBoundingClientRect();
  const box = list.getBoundingClientRect();
  const below = column.bottom - box.bottom;
  // Where the list stands on the unscrolled screen: the footer does not scroll, the page does.
  const room = footerTopPx() - GEO_CARD_FOOTER_GAP_PX - below - (box.top + window.scrollY);
  const height = Math.round(Math.max(MEAS_LIST_MIN_HEIGHT_PX, Math.min(MEAS_LIST_MAX_HEIGHT_PX, room)));
  const wanted = height + "px";
  if (list.style.maxHeight !== wanted) list.style.maxHeight = wanted;
}

/** Sizes the views to the window: the card ends above the fixed footer (Back and Next), down to
    a smallest useful height, and no view grows past its drawing size. With the front and side
    views (sideViews) the two stand side by side under the top view, as wide together as it is,
    and the three share the height left above the footer; where that is too little for three
    views one above the other (a short window), the front and side views stand one above the
    other beside a narrower top view, all three as high together as the room left. */
function fitMapToWindow(sideViews) {
  const card = byId("geo-map-card");
  const top = byId("geo-view-top");
  const views = top ? top.parentElement : null;
  if (card.hidden || !top) return;
  const footerTop = footerTopPx();
  const below = card.getBoundingClientRect().bottom - views.getBoundingClientRect().bottom;
  // Where the views stand on the unscrolled screen: the footer does not scroll, the page does.
  const room = footerTop - GEO_CARD_FOOTER_GAP_PX - below - (views.getBoundingClientRect().top + window.scrollY);
  const clamp = (value, low, high) => Math.round(Math.max(low, Math.min(high, value)));
  const size = (view, width, height) => {
    view.setAttribute("width", String(width));
    view.setAttribute("height", String(height));
  };
  const perspective = byId("geo-view-perspective");
  const sides = [byId("geo-view-front"), byId("geo-view-side")];
  const stacked = room - GEO_VIEW_GAP_PX >= GEO_TOP_VIEW_WITH_SIDES_MIN_HEIGHT_PX + GEO_SIDE_VIEW_MIN_HEIGHT_PX;
  views.classList.toggle("beside", Boolean(sideViews) && !stacked);
  if (!sideViews) {
    const height = clamp(room, GEO_TOP_VIEW_MIN_HEIGHT_PX, GEO_TOP_VIEW_HEIGHT_PX);
    for (const view of [top, perspective]) size(view, GEO_TOP_VIEW_WIDTH_PX, height);
    return;
  }
  if (stacked) {
    const shared = room - GEO_VIEW_GAP_PX;
    const sideHeight = clamp(shared * 0.4, GEO_SIDE_VIEW_MIN_HEIGHT_PX, GEO_SIDE_VIEW_HEIGHT_PX);
    const topHeight = clamp(shared - sideHeight, GEO_TOP_VIEW_WITH_SIDES_MIN_HEIGHT_PX, GEO_TOP_VIEW_HEIGHT_PX);
    for (const view of sides) size(view, Math.floor((GEO_TOP_VIEW_WIDTH_PX - GEO_VIEW_GAP_PX) / 2), sideHeight);
    for (const view of [top, perspective]) size(view, GEO_TOP_VIEW_WIDTH_PX, topHeight);
    return;
  }
  const height = Math.round(Math.max(GEO_TOP_VIEW_WITH_SIDES_MIN_HEIGHT_PX, room));
  for (const view of sides) size(view, GEO_SIDE_VIEW_BESIDE_WIDTH_PX, Math.floor((height - GEO_VIEW_GAP_PX) / 2));
  size(top, GEO_TOP_VIEW_WIDTH_PX - GEO_VIEW_GAP_PX - GEO_SIDE_VIEW_BESIDE_WIDTH_PX, height);
  size(perspective, GEO_TOP_VIEW_WIDTH_PX, clamp(room, GEO_TOP_VIEW_MIN_HEIGHT_PX, GEO_TOP_VIEW_HEIGHT_PX));
}

/** Zoom with the wheel, pan by dragging the top view. */
function installRoomMap() {
  const top = byId("geo-view-top");
  top.addEventListener("wheel", (event) => {
    event.preventDefault();
    roomMap.view.zoom = Math.min(8, Math.max(0.5, roomMap.view.zoom * (event.deltaY < 0 ? 1.2 : 1 / 1.2)));
    renderGeoMap();
  }, { passive: false });
  let drag = null;
  top.addEventListener("pointerdown", (event) => {
    drag = { x: event.clientX, y: event.clientY };
    top.setPointerCapture(event.pointerId);
  });
  top.addEventListener("pointermove", (event) => {
    if (!drag) return;
    roomMap.view.panX += event.clientX - drag.x;
    roomMap.view.panY += event.clientY - drag.y;
    drag = { x: event.clientX, y: event.clientY };
    renderGeoMap();
  });
  top.addEventListener("pointerup", () => { drag = null; });
  byId("geo-perspective").addEventListener("change", renderGeoMap);
  // A window made taller or shorter gives the layout the room it now has.
  window.addEventListener("resize", () => {
    fitPositionsToWindow();
    if (!byId("geo-map-card").hidden) renderGeoMap();
  });
  byId("geo-dev-notice-ok").addEventListener("click", () => show("geo-dev-notice", false));
}
