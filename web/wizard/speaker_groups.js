/* ===== Speaker groups (screen 8) ===== */

// The channels of the calibration and the speakers that play them: a group per channel
// with its main speaker (two for a phantom channel), the speakers that may support it, and
// at most one LFE group. Native code stores the groups; the page edits a copy, sends every
// change and takes the list native code sends back ("onSpeakerGroups") as the truth. The
// pure functions (names, layouts, orders, assignment) are reachable on the namespace for
// tests. Runs on the page's one thread.
const speakerGroups = (() => {
  const MAX_SPEAKER_GROUPS = 32;
  const SCREEN = 8;

  const layout = (name, mains, subs, heights, phantom = false) => ({ name, mains, subs, heights, phantom });
  const SPEAKER_LAYOUTS = [
    layout("2.0 Stereo", 2, 0, 0), layout("2.1", 2, 1, 0),
    layout("4.0 Quad", 4, 0, 0), layout("4.0 + Phantom Center", 4, 0, 0, true),
    layout("4.1", 4, 1, 0), layout("4.1 + Phantom Center", 4, 1, 0, true),
    layout("5.0 Surround", 5, 0, 0), layout("5.1 Surround", 5, 1, 0), layout("5.1.2", 5, 1, 2), layout("5.1.4", 5, 1, 4),
    layout("7.0 Surround", 7, 0, 0), layout("7.1 Surround", 7, 1, 0), layout("7.1.2", 7, 1, 2), layout("7.1.4", 7, 1, 4),
    layout("7.1.5 (Auro 12.1)", 7, 1, 5), layout("7.1.6", 7, 1, 6),
    layout("9.1.4", 9, 1, 4), layout("9.1.5 (Auro 14.1)", 9, 1, 5), layout("9.1.6", 9, 1, 6),
    layout("11.1.6", 11, 1, 6),
  ];

  const STEREO = ["Left", "Right"];
  const QUAD = ["Left", "Right", "Left Surround", "Right Surround"];
  const SIDES_REARS = ["Left Side", "Right Side", "Left Rear", "Right Rear"];
  const WIDES = ["Left Wide", "Right Wide"];
  const REAR_SIDES = ["Left Rear Side", "Right Rear Side"];
  // Main channel names by number of mains; lfeAt is where LFE goes (after the mains when absent).
  const CHANNEL_ORDERS = {
    film: {
      label: "Film (Cinema / DCP)",
      names: {
        2: STEREO, 4: QUAD,
        5: ["Left", "Center", "Right", "Left Surround", "Right Surround"],
        7: ["Left", "Center", "Right", ...SIDES_REARS],
        9: ["Left", "Center", "Right", ...WIDES, ...SIDES_REARS],
        11: ["Left", "Center", "Right", ...WIDES, ...SIDES_REARS, ...REAR_SIDES],
      },
      lfeAt: {},
    },
    smpte: {
      label: "SMPTE / ITU / Pro Tools",
      names: {
        2: STEREO, 4: QUAD,
        5: ["Left", "Right", "Center", "Left Surround", "Right Surround"],
        7: ["Left", "Right", "Center", ...SIDES_REARS],
        9: ["Left", "Right", "Center", ...WIDES, ...SIDES_REARS],
        11: ["Left", "Right", "Center", ...WIDES, ...SIDES_REARS, ...REAR_SIDES],
      },
      lfeAt: { 2: 2, 4: 4, 5: 3, 7: 3, 9: 3, 11: 3 },
    },
    dts: {
      label: "DTS",
      names: {
        2: STEREO, 4: QUAD,
        5: ["Left", "Right", "Left Surround", "Right Surround", "Center"],
        7: ["Left", "Right", ...SIDES_REARS, "Center"],
        9: ["Left", "Right", ...WIDES, ...SIDES_REARS, "Center"],
        11: ["Left", "Right", ...WIDES, ...SIDES_REARS, ...REAR_SIDES, "Center"],
      },
      lfeAt: {},
    },
  };

  const HEIGHT_NAMES = {
    2: ["Left Top Middle", "Right Top Middle"],
    4: ["Left Top Front", "Right Top Front", "Left Top Rear", "Right Top Rear"],
    5: ["Left Top Front", "Right Top Front", "Voice of God", "Left Top Rear", "Right Top Rear"],
    6: ["Left Top Front", "Right Top Front", "Left Top Middle", "Right Top Middle", "Left Top Rear", "Right Top Rear"],
  };

  const LONG_TO_SHORT_NAMES = {
    "Left": "L", "Right": "R", "Center": "C", "Left Wide": "Lw", "Right Wide": "Rw",
    "Left Surround": "Ls", "Right Surround": "Rs", "Left Side": "Lss", "Right Side": "Rss",
    "Left Rear": "Lsr", "Right Rear": "Rsr", "Left Rear Side": "Lrs", "Right Rear Side": "Rrs",
    "LFE": "LFE", "Left Top Front": "Ltf", "Right Top Front": "Rtf", "Left Top Middle": "Ltm",
    "Right Top Middle": "Rtm", "Left Top Rear": "Ltr", "Right Top Rear": "Rtr", "Voice of God": "VoG",
  };
  const longByLower = new Map(Object.keys(LONG_TO_SHORT_NAMES).map((n) => [n.toLowerCase(), n]));
  const shortByLower = new Map(Object.entries(LONG_TO_SHORT_NAMES).map(([l, s]) => [s.toLowerCase(), l]));

  /* ----- Pure functions ----- */

  /** "Group n" for the smallest n >= 1 no group is named. */
  function newGroupName(groups) {
    const taken = new Set(groups.map((g) => String(g.name)));
    let n = 1;
    while (taken.has("Group " + n)) n++;
    return "Group " + n;
  }

  function buildGroupPayload(group) {
    return {
      index: group.index, name: group.name, main: group.main, main2: group.main2,
      phantom: group.phantom, isLfe: group.isLfe, support: [...group.support],
      lfeTimingRef: group.lfeTimingRef, groupNameUserLocked: group.groupNameUserLocked,
    };
  }

  /** A name in the short or the long form; names outside the table stay as they are. */
  function styledName(name, short) {
    const long = longByLower.get(name.toLowerCase()) || shortByLower.get(name.toLowerCase());
    if (!long) return name;
    return short ? LONG_TO_SHORT_NAMES[long] : long;
  }

  const mainNames = (orderKey, mains) => [...((CHANNEL_ORDERS[orderKey] || CHANNEL_ORDERS.film).names[mains] || [])];

  /** The channel names of a layout, mains then heights; a phantom layout has one main more
      (its Center), falling back to the plain count when the order has no names for it. */
  function layoutNames(chosen, orderKey, short) {
    let names = chosen.phantom ? mainNames(orderKey, chosen.mains + 1) : [];
    if (names.length === 0) names = mainNames(orderKey, chosen.mains);
    return [...names, ...(HEIGHT_NAMES[chosen.heights] || [])].map((n) => styledName(n, short));
  }

  /** The layouts the speakers allow, each {layout, enabled}; phantom ones are not ready. */
  function availableLayouts(speakers) {
    const subs = speakers.filter((s) => s.isSub).length;
    const others = speakers.length - subs;
    return SPEAKER_LAYOUTS.filter((l) => l.mains + l.heights <= others && l.subs <= subs)
      .map((l) => ({ layout: l, enabled: !l.phantom }));
  }

  /** One entry per name: {name, main, main2, phantom}. A name takes the last free
      non-subwoofer speaker of its role; names left over take the free ones in order. */
  function fuzzyAssignSpeakers(names, speakers, phantom) {
    const free = speakers.filter((s) => !s.isSub);
    const taken = new Set();
    const entries = names.map((name) => {
      const role = identifySpeakerRole(name);
      if (phantom && role === "Center") return { name: "Center (Phantom)", main: -1, main2: -1, phantom: true, role };
      const match = free.filter((s) => !taken.has(s.index) && identifySpeakerRole(s.name) === role && role !== null).pop();
      if (match) taken.add(match.index);
      return { name, main: match ? match.index : -1, main2: -1, phantom: false, role };
    });
    for (const entry of entries) {
      if (entry.phantom || entry.main >= 0) continue;
      const next = free.find((s) => !taken.has(s.index));
      if (!next) break;
      taken.add(next.index);
      entry.main = next.index;
    }
    const ghost = entries.find((e) => e.phantom);
    if (ghost) {
      const plain = entries.filter((e) => !e.phantom && e.main >= 0);
      const byRole = (r) => (plain.find((e) => e.role === r) || {}).main;
      ghost.main = byRole("Left") ?? (plain[0] ? plain[0].main : -1);
      ghost.main2 = byRole("Right") ?? (plain[1] ? plain[1].main : -1);
    }
    return entries.map(({ name, main, main2, phantom: p }) => ({ name, main, main2, phantom: p }));
  }

  /** The channel order's names for these groups, with LFE in its place and the heights after. */
  function orderNamesFor(groups, orderKey) {
    const order = CHANNEL_ORDERS[orderKey] || CHANNEL_ORDERS.film;
    const plain = groups.filter((g) => !g.isLfe && !g.phantom);
    const heights = plain.filter((g) => isHeightRole(identifySpeakerRole(g.name))).length;
    const mains = plain.length - heights + (groups.some((g) => g.phantom) ? 1 : 0);
    const names = mainNames(orderKey, mains);
    if (names.length > 0 && groups.some((g) => g.isLfe)) names.splice(order.lfeAt[mains] ?? names.length, 0, "LFE");
    return [...names, ...(HEIGHT_NAMES[heights] || [])];
  }

  /** The groups' former indexes in channel order (a stable sort by each group's place). */
  function channelOrderPermutation(groups, orderKey) {
    const roles = orderNamesFor(groups, orderKey).map(identifySpeakerRole);
    const place = (g, i) => {
      const at = roles.indexOf(g.isLfe ? "LFE" : identifySpeakerRole(g.name));
      if (g.isLfe) return at >= 0 ? at : 10000 + i;
      return at >= 0 ? at : 9000 + i;
    };
    return groups.map((g, i) => ({ i, at: place(g, i) })).sort((a, b) => a.at - b.at || a.i - b.i).map((p) => p.i);
  }

  /** The LFE group's timing reference: the first non-subwoofer Center speaker, or -1. */
  function lfeTimingRefFor(speakers) {
    const center = speakers.find((s) => !s.isSub && identifySpeakerRole(s.name) === "Center");
    return center ? center.index : -1;
  }

  /** Makes speaker the main of groups[at], swapping mains with the plain group that had
      it; renames groups that follow their main and keeps mains out of the supports.
      Returns the indexes of the changed groups. */
  function assignMain(groups, at, speaker, speakers) {
    const group = groups[at];
    const changed = [at];
    const other = speaker < 0 ? -1 : groups.findIndex((g, i) => i !== at && !g.phantom && !g.isLfe && g.main === speaker);
    const follow = (g) => {
      const s = speakers.find((x) => x.index === g.main);
      if (!g.groupNameUserLocked && s && s.name) g.name = s.name;
      g.support = g.support.filter((i) => i !== g.main);
    };
    if (other >= 0) {
      groups[other].main = group.main;
      follow(groups[other]);
      changed.push(other);
    }
    group.main = speaker;
    follow(group);
    return changed;
  }

  /* ----- The screen ----- */

  const state = {
    groups: [],               // {index, name, main, main2, phantom, isLfe, support, lfeTimingRef, groupNameUserLocked}
    speakers: [],             // {index, name, isSub, isHeight}: the enabled speakers
    useThxCrossovers: false,
    channelOrder: "film",
    followChannelOrder: true, // cleared when the user orders the groups by hand
    shortNames: false,
    typedNames: new Map(),    // group index -> a name being typed, not yet sent
    applyRun: 0,              // raised to stop a layout being applied
    appliedLayout: "",        // the default layout the groups were last made from; "" after a clear
    highlighted: [],
  };

  const allSpeakers = () => state.speakers.map((s) => s.index);
  const speakerName = (index) => ((state.speakers.find((s) => s.index === index) || {}).name) || "Output " + (index + 1);

  function publish() {
    flowState.groups = state.groups;
    pageFlows.render();
  }

  function normalised(raw, i, previous) {
    const before = previous.find((g) => g.index === i && g.name === raw.name) || {};
    const int = (v, fallback = -1) => (Number.isInteger(v) ? v : fallback);
    return {
      index: i, name: String(raw.name ?? ""), main: int(raw.main),
      main2: int(raw.main2, before.main2 ?? -1), phantom: Boolean(raw.phantom ?? before.phantom ?? false),
      isLfe: Boolean(raw.isLfe), support: Array.isArray(raw.support) ? raw.support.filter(Number.isInteger) : [],
      lfeTimingRef: int(raw.lfeTimingRef), groupNameUserLocked: Boolean(raw.groupNameUserLocked),
    };
  }

  /** The groups and speakers native code holds. */
  function onSpeakerGroups(data) {
    flushNames();
    const previous = state.groups;
    state.speakers = data && Array.isArray(data.speakers) ? data.speakers.filter((s) => s && Number.isInteger(s.index)) : [];
    state.groups = (data && Array.isArray(data.groups) ? data.groups : []).filter((g) => g && typeof g === "object")
      .map((g, i) => normalised(g, i, previous));
    state.useThxCrossovers = Boolean(data && data.useThxCrossovers);
    state.highlighted = [];
    publish();
    render();
  }

  function sendUpdate(group) {
    callNative("updateGroup", buildGroupPayload(group));
  }

  function changed(indexes) {
    for (const i of indexes) sendUpdate(state.groups[i]);
    render();
  }

  /** Sends the names still being typed. */
  function flushNames() {
    for (const [index, text] of state.typedNames) {
      const group = state.groups[index];
      const name = text.trim();
      if (group && name && name !== group.name) {
        group.name = name;
        group.groupNameUserLocked = true;
        sendUpdate(group);
      }
    }
    state.typedNames.clear();
  }

  function renumber() {
    state.groups.forEach((g, i) => { g.index = i; });
    publish();
  }

  function applyOrder(permutation) {
    if (permutation.every((from, to) => from === to)) return;
    state.groups = permutation.map((from) => state.groups[from]);
    callNative("reorderGroups", permutation);
    renumber();
  }

  function orderByChannelOrder() {
    if (state.groups.length > 1) applyOrder(channelOrderPermutation(state.groups, state.channelOrder));
  }

  function moveByHand(permutation) {
    flushNames();
    state.followChannelOrder = false;
    applyOrder(permutation);
    render();
  }

  async function create(fields) {
    const group = { index: state.groups.length, name: "", main: -1, main2: -1, phantom: false, isLfe: false,
      support: allSpeakers(), lfeTimingRef: -1, groupNameUserLocked: false, ...fields };
    state.groups.push(group);
    publish();
    await callNative("createGroup", buildGroupPayload(group));
  }

  const hasLfe = () => state.groups.some((g) => g.isLfe);
  const atLimit = () => state.groups.length >= MAX_SPEAKER_GROUPS;

  async function createGroup() {
    if (atLimit()) return;
    flushNames();
    await create({ name: newGroupName(state.groups) });
    render();
  }

  function lfeFields() {
    return { name: "LFE", isLfe: true, lfeTimingRef: lfeTimingRefFor(state.speakers) };
  }

  async function createLfeGroup() {
    if (atLimit() || hasLfe()) return;
    flushNames();
    await create(lfeFields());
    render();
  }

  async function applyLayout(chosen) {
    const run = ++state.applyRun;
    const stopped = () => run !== state.applyRun;
    flushNames();
    state.followChannelOrder = true;
    for (let i = state.groups.length - 1; i >= 0; i--) {
      await callNative("deleteGroup", i);
      if (stopped()) return;
      state.groups.splice(i, 1);
    }
    publish();
    const withLfe = chosen.subs > 0 && state.speakers.some((s) => s.isSub);
    const entries = fuzzyAssignSpeakers(layoutNames(chosen, state.channelOrder, state.shortNames), state.speakers, chosen.phantom)
      .slice(0, MAX_SPEAKER_GROUPS - (withLfe ? 1 : 0));
    for (const entry of entries) {
      const mains = [entry.main, entry.main2];
      await create({ ...entry, support: allSpeakers().filter((i) => !mains.includes(i)) });
      if (stopped()) return;
    }
    if (withLfe) {
      await create(lfeFields());
      if (stopped()) return;
    }
    state.appliedLayout = chosen.name;
    orderByChannelOrder();
    render();
  }

  function clearAll() {
    flushNames();
    state.applyRun++;
    state.appliedLayout = "";
    state.groups = [];
    state.followChannelOrder = true;
    callNative("clearAllGroups");
    publish();
    render();
  }

  function toggleNameForm() {
    flushNames();
    state.shortNames = !state.shortNames;
    for (const group of state.groups) {
      const wanted = styledName(group.name, state.shortNames);
      if (wanted === group.name) continue;
      group.name = wanted;
      group.groupNameUserLocked = false;
      sendUpdate(group);
    }
    render();
  }

  function setChannelOrder(key) {
    if (!Object.hasOwn(CHANNEL_ORDERS, key)) return;
    state.channelOrder = key;
    callNative("setChannelOrder", key);
    if (state.followChannelOrder) orderByChannelOrder();
    render();
  }

  /* ----- Cards ----- */

  function element(tag, props = {}, children = []) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (k === "text") node.textContent = v;
      else if (k === "on") for (const [ev, fn] of Object.entries(v)) node.addEventListener(ev, fn);
      else node[k] = v;
    }
    for (const child of children) node.append(child);
    return node;
  }

  function speakerSelect(choices, value, onPick) {
    const select = element("select", { on: { change: (e) => onPick(Number(e.target.value)) } });
    select.append(element("option", { value: "-1", text: "None" }));
    for (const s of choices) select.append(element("option", { value: String(s.index), text: speakerName(s.index) }));
    // Groups taken over from a stored calibration may name a speaker this select does not
    // offer (an LFE group timed by its subwoofer): it is shown as chosen, not offered again,
    // so the marked card says what to change.
    const current = state.speakers.find((s) => s.index === value);
    if (current && !choices.includes(current))
      select.append(element("option", { value: String(value), text: speakerName(value) + (current.isSub && identifySpeakerRole(speakerName(value)) !== "LFE" ? " (sub)" : ""), disabled: true }));
    select.value = String(value);
    return select;
  }

  function tickList(choices, ticked, onTick) {
    return element("div", { className: "group-ticks" }, choices.map((s) => element("label", {}, [
      element("input", { type: "checkbox", checked: ticked.includes(s.index), on: { change: (e) => onTick(s.index, e.target.checked) } }),
      " " + speakerName(s.index) + (s.isSub && identifySpeakerRole(speakerName(s.index)) !== "LFE" ? " (sub)" : ""),
    ])));
  }

  function numberInput(group) {
    return element("input", {
      type: "number", min: "1", max: "99", value: String(group.index + 1), className: "group-number", title: "Group number",
      on: { change: (e) => {
        const target = Number(e.target.value) - 1;
        if (!Number.isInteger(target) || target < 0 || target > 98 || target >= state.groups.length || target === group.index) {
          e.target.value = String(group.index + 1);
          return;
        }
        const permutation = state.groups.map((_, i) => i);
        permutation[group.index] = target;
        permutation[target] = group.index;
        moveByHand(permutation);
      } },
    });
  }

  function card(group) {
    const g = group;
    const update = (fn) => { flushNames(); fn(); changed([g.index]); };
    const nameInput = element("input", {
      type: "text", value: g.name, className: "group-name", title: "Channel name",
      on: {
        input: (e) => state.typedNames.set(g.index, e.target.value),
        change: () => { flushNames(); render(); },
      },
    });
    const head = element("div", { className: "group-head" }, [numberInput(g), nameInput]);
    if (g.isLfe) head.append(element("span", { className: "group-badge", text: "LFE" }));
    const body = element("div", { className: "group-body" });
    const nonSubs = state.speakers.filter((s) => !s.isSub);
    if (g.isLfe) {
      body.append(element("label", { className: "group-field", text: "Timing reference " }, [
        speakerSelect(nonSubs, g.lfeTimingRef, (v) => update(() => { g.lfeTimingRef = v; })),
      ]));
    } else {
      body.append(element("label", { className: "group-field" }, [
        element("input", { type: "checkbox", checked: g.phantom, on: { change: (e) => update(() => {
          g.phantom = e.target.checked;
          if (!g.phantom) g.main2 = -1;
        }) } }), " Phantom channel",
      ]));
      if (g.phantom) {
        const mains = [g.main, g.main2].filter((i) => i >= 0);
        body.append(element("div", { className: "group-label", text: "Made by" }), tickList(nonSubs, mains, (i, on) => update(() => {
          const next = on ? (mains.length < 2 && !mains.includes(i) ? [...mains, i] : mains) : mains.filter((m) => m !== i);
          g.main = next[0] ?? -1;
          g.main2 = next[1] ?? -1;
          g.support = g.support.filter((s) => !next.includes(s));
        })));
      } else {
        body.append(element("label", { className: "group-field", text: "Main speaker " }, [
          speakerSelect(nonSubs, g.main, (v) => { flushNames(); changed(assignMain(state.groups, g.index, v, state.speakers)); }),
        ]));
      }
    }
    const available = state.speakers.filter((s) => g.isLfe || (s.index !== g.main && s.index !== g.main2));
    const subs = available.filter((s) => s.isSub).map((s) => s.index);
    body.append(element("div", { className: "group-label", text: "Support" }), tickList(available, g.support, (i, on) => update(() => {
      g.support = on ? [...new Set([...g.support, i])] : g.support.filter((s) => s !== i);
    })));
    if (subs.length > 0) {
      body.append(element("div", { className: "group-sub-actions" }, [
        element("button", { text: "Select subs", on: { click: () => update(() => { g.support = [...new Set([...g.support, ...subs])]; }) } }),
        element("button", { text: "Remove subs", on: { click: () => update(() => { g.support = g.support.filter((s) => !subs.includes(s)); }) } }),
      ]));
    }
    const node = element("div", { className: "group-card" + (state.highlighted.includes(g.index) ? " invalid" : ""), draggable: true }, [head, body]);
    node.dataset.index = String(g.index);
    node.addEventListener("dragstart", (e) => e.dataTransfer.setData("text/plain", String(g.index)));
    node.addEventListener("dragover", (e) => e.preventDefault());
    node.addEventListener("drop", (e) => {
      e.preventDefault();
      const from = Number(e.dataTransfer.getData("text/plain"));
      if (!Number.isInteger(from) || from === g.index || !state.groups[from]) return;
      const permutation = state.groups.map((_, i) => i).filter((i) => i !== from);
      permutation.splice(g.index, 0, from);
      moveByHand(permutation);
    });
    return node;
  }

  function renderLayouts() {
    const select = byId("group-layout-select");
    const offered = availableLayouts(state.speakers);
    select.replaceChildren(element("option", { value: "", text: offered.length ? "Apply a default layout\u2026" : "No applicable layouts" }));
    for (const { layout: l, enabled } of offered)
      select.append(element("option", { value: l.name, text: l.name + (enabled ? "" : " (coming soon)"), disabled: !enabled }));
    select.disabled = offered.length === 0;
    // The layout the groups were made from stays shown while it still fits the speakers.
    const applied = state.groups.length > 0 && offered.some(({ layout: l, enabled }) => enabled && l.name === state.appliedLayout);
    select.value = applied ? state.appliedLayout : "";
  }

  function render() {
    if (!byId("page-8")) return;
    renderLayouts();
    byId("channel-order-select").value = state.channelOrder;
    const create = byId("group-create");
    const lfe = byId("group-create-lfe");
    const limitTitle = atLimit() ? "Maximum of " + MAX_SPEAKER_GROUPS + " speaker groups reached." : "";
    create.disabled = atLimit();
    create.title = limitTitle;
    lfe.disabled = atLimit() || hasLfe();
    lfe.title = limitTitle || (hasLfe() ? "Only one LFE group is allowed." : "");
    byId("group-name-style").textContent = state.shortNames ? "Use Long Names" : "Use Short Names";
    byId("group-thx").checked = state.useThxCrossovers;
    show("group-empty", state.groups.length === 0);
    byId("group-cards").replaceChildren(...state.groups.map(card));
  }

  function install() {
    const orders = byId("channel-order-select");
    for (const [key, order] of Object.entries(CHANNEL_ORDERS)) orders.append(element("option", { value: key, text: order.label }));
    orders.addEventListener("change", (e) => setChannelOrder(e.target.value));
    byId("group-layout-select").addEventListener("change", (e) => {
      const chosen = SPEAKER_LAYOUTS.find((l) => l.name === e.target.value && !l.phantom);
      if (chosen) applyLayout(chosen);
      else renderLayouts();
    });
    byId("group-create").addEventListener("click", createGroup);
    byId("group-create-lfe").addEventListener("click", createLfeGroup);
    byId("group-clear-all").addEventListener("click", clearAll);
    byId("group-name-style").addEventListener("click", toggleNameForm);
    byId("group-thx").addEventListener("change", (e) => {
      state.useThxCrossovers = e.target.checked;
      callNative("setUseThxCrossovers", state.useThxCrossovers);
    });
    pageFlows.register(SCREEN, {
      enter: () => { state.highlighted = []; render(); },
      leave: () => { state.applyRun++; flushNames(); },
      highlight: (invalid) => { state.highlighted = invalid; render(); },
    });
    render();
  }

  return {
    MAX_SPEAKER_GROUPS, SPEAKER_LAYOUTS, CHANNEL_ORDERS, HEIGHT_NAMES, LONG_TO_SHORT_NAMES,
    newGroupName, buildGroupPayload, styledName, layoutNames, availableLayouts,
    fuzzyAssignSpeakers, orderNamesFor, channelOrderPermutation, lfeTimingRefFor, assignMain,
    onSpeakerGroups, install, state,
  };
})();
