/* Screen 5, the speaker configuration: one row per output channel (name, type, on/off,
   test tone) and the headroom of the measurement. Native code owns the list and sends it
   with onSpeakerConfig; changes that would invalidate work already done ask first, and a
   speaker switched off after recordings exist is removed from them only when the user
   leaves the screen (commitRemovals). Runs on the page's one thread; names go in as text. */
const speakerConfig = (() => {
  const TEXT = {
    lock: "Changing the speaker setup would discard the measurements you\u2019ve already recorded \u2014 start a new measurement instead.",
    enableLock: "You can switch a speaker off here \u2014 switching one back on needs a fresh measurement.",
    needsMain: "Enable at least one main speaker (not Height or Subwoofer).",
    heightDemote: "This channel has no nearfield measurement, so it can\u2019t become a main speaker here \u2014 start a new measurement to change this.",
    headroomLock: "Headroom sets the sweep level your existing measurements were recorded at \u2014 start a new measurement to change this.",
    noAnswer: "Changes couldn\u2019t be saved, the server can\u2019t be reached.",
    changedElsewhere: "This measurement\u2019s speakers were changed somewhere else, so this speaker wasn\u2019t removed.",
    serverError: "Server error - please try again",
    notSaved: "The change could not be saved.",
    switchedBack: "This speaker\u2019s measurements were not changed. The speaker has been switched back on \u2014 try again, or leave it enabled and continue.",
  };
  const HEADROOM_VALUES = [-10, -15, -20, -25, -30, -35, -40];
  const HEIGHT_TITLE = "Height speakers are elevation channels (e.g. the .4 in 7.1.4)";

  let config = [];                 // [{index, name, type, enabled}]
  const pending = new Set();       // channels switched off, still in the recordings
  let identifying = -1;
  let removalWaiter = null;        // resolves with the next onSpeakerRemovalResult
  let resyncWaiter = null;

  const s = () => flowState;
  const lockedOnResume = () => flowPages.isResumeOrFork(flowState) && !!flowState.resume && !flowState.resume.missingSetup;
  const isMain = (entry) => entry.enabled && entry.type !== "Height" && entry.type !== "Subwoofer";
  const mainCount = () => config.filter(isMain).length;
  const hasRecordings = () => s().primaryPositions + s().secondaryPositions > 0;

  function syncFlowState() {
    const speakers = [];
    for (const { index, name, type, enabled } of config) speakers[index] = { index, name, type, enabled };
    s().speakers = speakers;
    s().speakerRemovalsPending = pending.size > 0;
  }

  /** A name or type changed here: native code keeps it without sending the list again, so
      the screens that show speakers (nearfield, timing reference, layout) are told here. */
  function publishSpeakers() {
    if (Array.isArray(roomMap.speakerConfig)) {
      roomMap.speakerConfig = roomMap.speakerConfig.map((e) => {
        const edited = e && config.find((c) => c.index === Number(e.index));
        return edited ? { ...e, name: edited.name, type: edited.type } : e;
      });
    }
    nearfieldScreen.onSpeakersChanged();
    timingReference.speakersChanged();
  }

  /** The note line: a standing rule reads as a hint; refused names a change that was refused
      (a click or a choice the screen did not take), shown as an error. */
  function note(text, refused = false) {
    setText("speaker-note", text);
    byId("speaker-note").className = refused ? "error" : "hint";
  }

  function defaultNote() {
    note(mainCount() === 0 ? TEXT.needsMain : lockedOnResume() ? TEXT.enableLock : "");
  }

  /* ----- The table ----- */

  /** Names typed into the table but not sent yet: sent before the table is drawn again,
      before the type check and on leaving the screen. */
  function sendTypedNames() {
    let sent = false;
    for (const input of byId("speaker-rows").querySelectorAll('input[data-field="name"]')) {
      const typed = nameSuggestions.typedValue(input);
      if (typed === input.dataset.drawn) continue;
      const entry = config.find((e) => String(e.index) === input.closest("tr").dataset.index);
      if (!entry || entry.name === typed) continue;
      entry.name = typed;
      callNative("setSpeakerName", entry.index, typed);
      sent = true;
    }
    if (!sent) return;
    syncFlowState();
    publishSpeakers();
  }

  function renderSpeakerTable() {
    const body = byId("speaker-rows");
    sendTypedNames();
    // Retired: losing the focus by their removal sends nothing.
    for (const input of body.querySelectorAll('input[data-field="name"]')) input.dataset.retired = "1";
    const active = document.activeElement;
    const focus = active && body.contains(active) ? { row: active.closest("tr").dataset.index, field: active.dataset.field,
      start: active.selectionStart, end: active.selectionEnd, element: active } : null;
    const locked = lockedOnResume();
    const busy = s().speakerRemovalCommitting;
    body.replaceChildren(...config.map((entry) => {
      const row = document.createElement("tr");
      row.dataset.index = String(entry.index);
      const number = document.createElement("td");
      number.textContent = String(entry.index + 1);

      const name = document.createElement("input");
      name.type = "text";
      name.value = entry.name;
      name.dataset.field = "name";
      name.dataset.drawn = entry.name;
      name.setAttribute("aria-label", "Name of channel " + (entry.index + 1));
      // Before the suggestions' own blur: what was typed, without a completion not taken.
      name.addEventListener("blur", () => { if (!name.dataset.retired) nameLeft(entry, nameSuggestions.typedValue(name)); });
      nameSuggestions.attach(name, (typed) => suggestionsFor(entry, typed));

      const type = document.createElement("select");
      type.dataset.field = "type";
      const subwooferLocked = locked && entry.type === "Subwoofer";
      for (const option of speakerNames.SPEAKER_TYPES) {
        if (locked && option === "Subwoofer" && entry.type !== "Subwoofer") continue;
        if (subwooferLocked && option !== "Subwoofer") continue;
        const element = document.createElement("option");
        element.value = option;
        element.textContent = option;
        type.append(element);
      }
      type.value = entry.type;
      if (subwooferLocked) type.title = TEXT.lock;
      else if (entry.type === "Height") type.title = HEIGHT_TITLE;
      type.addEventListener("change", () => changeType(entry, type));

      const toggle = document.createElement("input");
      toggle.type = "checkbox";
      toggle.dataset.field = "enabled";
      toggle.checked = entry.enabled;
      toggle.setAttribute("aria-label", "Channel " + (entry.index + 1) + " on");
      if (locked && !entry.enabled && !pending.has(entry.index)) {
        toggle.disabled = true;
        toggle.title = TEXT.enableLock;
      }
      toggle.addEventListener("change", () => {
        toggle.checked = entry.enabled;
        toggleSpeakerWithCheck(entry.index);
      });

      const identify = document.createElement("button");
      identify.type = "button";
      identify.dataset.field = "identify";
      identify.textContent = identifying === entry.index ? "Stop test tone" : "Play test tone";
      identify.addEventListener("click", () => identifyPressed(entry.index));
      // A switched-off speaker has no tone to play; one already playing can still be stopped.
      if (!entry.enabled && identifying !== entry.index) identify.disabled = true;

      for (const control of [name, type, toggle, identify]) if (busy) control.disabled = true;
      row.append(number, ...[name, type, toggle, identify].map((control) => {
        const cell = document.createElement("td");
        cell.append(control);
        return cell;
      }));
      return row;
    }));
    for (const id of ["speakers-all-on", "speakers-all-off"]) {
      byId(id).disabled = busy || locked;
      byId(id).title = locked ? TEXT.lock : "";
    }
    const headroom = byId("speaker-headroom");
    headroom.disabled = busy || locked;
    headroom.title = locked ? TEXT.headroomLock : "";
    byId("flow-back").disabled = busy;
    if (focus) {
      const again = body.querySelector(`tr[data-index="${focus.row}"] [data-field="${focus.field}"]`);
      if (again) {
        again.focus();
        if (focus.field === "name" && focus.start !== null) again.setSelectionRange(focus.start, focus.end);
        nameSuggestions.moveTo(focus.element, again);
      }
    }
    defaultNote();
    pageFlows.render();
  }

  function suggestionsFor(entry, typed) {
    const used = config.filter((other) => other.index !== entry.index).map((other) => other.name);
    return speakerNames.suggestions(typed, used, entry.type === "Subwoofer");
  }

  /* ----- Tab and Shift-Tab down and up a column ----- */

  const COLUMNS = ["name", "type", "enabled", "identify"];

  /** The cell after (row, column) going down the columns, or up with backwards; null past
      the table's first or last cell. */
  function columnStep(rows, row, column, backwards) {
    const at = column * rows + row + (backwards ? -1 : 1);
    if (at < 0 || at >= rows * COLUMNS.length) return null;
    return { row: at % rows, column: Math.floor(at / rows) };
  }

  /** Tab moves down a column and on to the next column's first row; disabled controls are
      stepped over, and past the table's ends the browser's own order takes over. */
  function tabInColumns(event) {
    if (event.key !== "Tab" || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    const control = event.target.closest("[data-field]");
    const rowElements = [...byId("speaker-rows").querySelectorAll("tr")];
    const row = rowElements.indexOf(control && control.closest("tr"));
    const column = control ? COLUMNS.indexOf(control.dataset.field) : -1;
    if (row < 0 || column < 0) return;
    for (let cell = columnStep(rowElements.length, row, column, event.shiftKey); cell;
      cell = columnStep(rowElements.length, cell.row, cell.column, event.shiftKey)) {
      const next = rowElements[cell.row].querySelector(`[data-field="${COLUMNS[cell.column]}"]`);
      if (next && !next.disabled) {
        event.preventDefault();
        next.focus();
        if (next.dataset.field === "name") next.select();
        return;
      }
    }
  }

  function nameLeft(entry, value) {
    if (value === entry.name) return;
    entry.name = value;
    callNative("setSpeakerName", entry.index, value);
    syncFlowState();
    publishSpeakers();
    if (!entry.enabled && value.trim() !== "") toggleSpeakerWithCheck(entry.index);
  }

  /* ----- Reset confirmation ----- */

  // A stored measurement resumed without its set-up has its speakers set up again here: the
  // recordings the service holds are checked against them on leaving (the recovery checks),
  // never cleared by switching them.
  const settingUpAgain = () => flowPages.isResumeOrFork(flowState) && !!flowState.resume && !!flowState.resume.missingSetup;
  const resetNeeded = () => !settingUpAgain() && (hasRecordings() || s().groups.length > 0 || s().speakerProgressBeyond);

  /** true when the change may go ahead: nothing to reset, or the user agreed and it was reset. */
  async function confirmSpeakerConfigChange() {
    if (!resetNeeded()) return true;
    const groups = s().groups.length;
    const positions = s().primaryPositions + s().secondaryPositions;
    const lines = ["Changing the speaker configuration clears steps that depend on this layout:"];
    if (groups > 0) lines.push("All " + groups + " speaker group" + (groups === 1 ? "" : "s"));
    lines.push("Microphone input, sensitivity check, and placement slides");
    if (positions > 0) lines.push("All " + positions + " recorded measurement position" + (positions === 1 ? "" : "s"));
    lines.push("This cannot be undone.");
    const answer = await pageDialog.ask("Reset later setup?", lines,
      [{ label: "Cancel", value: false }, { label: "Reset & continue", value: true, primary: true }]);
    if (answer !== true) return false;
    if (groups > 0) callNative("clearAllGroups");
    callNative("clearAllMeasurements");
    callNative("selectMicChannel", -1);
    callNative("stopLevelMonitor");
    Object.assign(s(), {
      groups: [], primaryPositions: 0, secondaryPositions: 0, nearfieldCaptures: 0, speakerProgressBeyond: false,
      sensitivityResult: null, sensitivitySnapshot: "", safetyNoticeAccepted: false, guideSlidesViewed: { 9: false, 19: false },
      deferCalibrationIntent: false, micChannel: -1, micLevelGatePassed: false,
    });
    return true;
  }

  /* ----- Switching ----- */

  function setLocalEnabled(index, enabled) {
    const entry = config.find((e) => e.index === index);
    if (entry) entry.enabled = enabled;
    syncFlowState();
  }

  /** A speaker switched on again while an earlier removal is unconfirmed: ask the service what it holds. */
  function reconcileIfOwed(switchedOn) {
    if (switchedOn && s().speakerReconcileOwed) callNative("reconcileReenabledSpeakers");
  }

  /** "onSpeakerRemovalReconciled": what the service held of the unconfirmed removals. */
  async function removalReconciled(outcome) {
    const o = outcome && typeof outcome === "object" ? outcome : {};
    const remaining = Array.isArray(o.unknownRemaining) ? o.unknownRemaining : [];
    s().speakerReconcileOwed = remaining.length > 0;
    if (o.groupsCleared === true) s().groups = [];
    const name = (channel) => ((config.find((e) => e.index === channel) || {}).name || "Ch " + (Number(channel) + 1));
    const addBack = Array.isArray(o.addBack) ? o.addBack.filter(Number.isInteger) : [];
    if (o.authRequired) {
      await pageDialog.tell("Sign in required", o.message ? String(o.message) : "You are signed out. Sign in again, then try again.");
    } else if (o.noResponse || o.layoutUnreadable) {
      await pageDialog.tell("Speaker removal not confirmed", "The wizard could not check with the service whether an earlier speaker removal " +
        "went through. Check your connection, then switch the speaker on again.");
    } else if (addBack.length > 0) {
      await pageDialog.tell("Speakers removed earlier", addBack.map(name).join(", ") + (addBack.length === 1 ? " was" : " were") +
        " already removed from the stored measurement. Switched on again, " + (addBack.length === 1 ? "it is" : "they are") +
        " measured anew at every position.");
    }
    if (o.groupsCleared === true) await pageDialog.tell("Speaker groups reset", "The speaker groups have been cleared. Set them up again on the Speaker Groups page.");
    renderSpeakerTable();
    pageFlows.render();
  }

  async function toggleSpeakerWithCheck(index) {
    if (s().speakerRemovalCommitting) return;
    const entry = config.find((e) => e.index === index);
    if (!entry) return;
    const wasOn = entry.enabled;
    if (!entry.enabled && pending.has(index)) {
      pending.delete(index);
      setLocalEnabled(index, true);
      callNative("setSpeakerEnabled", index, true);
    } else if (lockedOnResume()) {
      if (!entry.enabled) {
        note(TEXT.enableLock, true);
        return;
      }
      pending.add(index);
      setLocalEnabled(index, false);
      callNative("setSpeakerEnabled", index, false);
    } else if (entry.enabled && resetNeeded()) {
      pending.add(index);
      setLocalEnabled(index, false);
      callNative("setSpeakerEnabled", index, false);
    } else {
      if (!(await confirmSpeakerConfigChange())) {
        renderSpeakerTable();
        return;
      }
      setLocalEnabled(index, !entry.enabled);
      callNative("toggleSpeaker", index);
    }
    if (wasOn && !entry.enabled && identifying === index) identifyPressed(index);
    renderSpeakerTable();
    reconcileIfOwed(!wasOn && entry.enabled);
  }

  async function setAll(enabled) {
    if (lockedOnResume()) {
      note(TEXT.lock, true);
      return;
    }
    const changing = config.filter((e) => e.enabled !== enabled);
    if (changing.length === 0 || !(await confirmSpeakerConfigChange())) return;
    for (const entry of changing) {
      if (enabled && pending.has(entry.index)) {
        pending.delete(entry.index);
        callNative("setSpeakerEnabled", entry.index, true);
      } else if (!pending.has(entry.index)) {
        callNative("toggleSpeaker", entry.index);
      }
      entry.enabled = enabled;
    }
    syncFlowState();
    renderSpeakerTable();
    reconcileIfOwed(enabled);
  }

  /* ----- Types and headroom ----- */

  const subwooferChange = (from, to) => from === "Subwoofer" || to === "Subwoofer";
  /** A height speaker made a main one while nearfield captures exist but none of its own:
      the timing and levels of the main speakers rest on those captures. */
  function mainWithoutNearfield(entry, to) {
    if (entry.type !== "Height" || to !== "Speaker") return false;
    const captures = [...nearfieldScreen.state.speakers.values()];
    const done = (capture) => !!capture && capture.status === "done";
    return captures.some(done) && !done(nearfieldScreen.state.speakers.get(entry.index));
  }

  const typeNeedsReset = (entry, to) => subwooferChange(entry.type, to) || mainWithoutNearfield(entry, to);

  async function changeType(entry, select) {
    const to = select.value;
    if (to === entry.type) return;
    const subwoofer = subwooferChange(entry.type, to);
    if (typeNeedsReset(entry, to)) {
      if (lockedOnResume()) {
        note(subwoofer ? TEXT.lock : TEXT.heightDemote, true);
        select.value = entry.type;
        return;
      }
      if (!(await confirmSpeakerConfigChange())) {
        select.value = entry.type;
        return;
      }
    }
    entry.type = to;
    callNative("setSpeakerType", entry.index, to);
    syncFlowState();
    publishSpeakers();
    renderSpeakerTable();
  }

  function showHeadroom(value) {
    byId("speaker-headroom").value = String(value);
    setText("speaker-headroom-hint", speakerNames.headroomHint(value));
  }

  async function changeHeadroom(select) {
    const value = Number(select.value);
    if (lockedOnResume()) {
      note(TEXT.headroomLock, true);
      showHeadroom(s().headroomDb);
      return;
    }
    if (!(await confirmSpeakerConfigChange())) {
      showHeadroom(s().headroomDb);
      return;
    }
    s().headroomDb = value;
    callNative("setHeadroom", value);
    showHeadroom(value);
  }

  function identifyPressed(index) {
    if (identifying === index) {
      identifying = -1;
      callNative("stopIdentify");
    } else {
      identifying = index;
      callNative("identifySpeaker", index, s().headroomDb);
    }
    renderSpeakerTable();
  }

  /* ----- The commit of removals on leaving ----- */

  function nextRemovalResult() {
    return new Promise((resolve) => { removalWaiter = resolve; });
  }

  function groupOfMain(index) {
    return s().groups.find((g) => !g.isLfe && (g.main === index || g.main2 === index));
  }

  async function failure(text, { plain = false, retry = false, groupsCleared = "" } = {}) {
    const lines = [text];
    if (!plain) lines.push(TEXT.switchedBack);
    if (groupsCleared) lines.push(groupsCleared + " was the primary speaker of a group, so the speaker groups have been cleared. Set them up again on the Speaker Groups page.");
    const buttons = retry ? [{ label: "Back", value: false }, { label: "Retry", value: true, primary: true }] : [{ label: "OK", value: false, primary: true }];
    return (await pageDialog.ask(retry ? "Couldn\u2019t Confirm the Change" : "Couldn\u2019t Save the Change", lines, buttons)) === true;
  }

  function switchBackOn(indexes) {
    for (const index of indexes) {
      pending.delete(index);
      setLocalEnabled(index, true);
      callNative("setSpeakerEnabled", index, true);
    }
  }

  /** The recordings lost channel: their channel lists and files as native code answered,
      the layout without it, and a Left/Right choice that named it dropped. */
  function removedFromRecordings(channel, positions) {
    measurementScreen.onSpeakerRemoved(channel, positions);
    geoPruneRemovedChannel(channel);
    const names = (pair) => !!pair && (pair.left === channel || pair.right === channel);
    if (names(s().leftRightPair)) s().leftRightPair = { left: -1, right: -1 };
    if (names(roomMap.leftRightPin)) roomMap.leftRightPin = null;
    if (s().resume && names(s().resume.leftRightPin)) s().resume.leftRightPin = null;
  }

  /** Removes the pending speakers from the recordings; true when all went through. */
  async function commitPendingSpeakerRemovals() {
    if (s().speakerRemovalCommitting) return false;
    if (pending.size === 0) return true;
    if (mainCount() === 0) {
      note(TEXT.needsMain, true);
      return false;
    }
    if (identifying >= 0) identifyPressed(identifying);
    let order = [...pending].sort((a, b) => a - b);
    const groupMain = order.map(groupOfMain).find(Boolean);
    let askedAboutGroups = false;
    if (groupMain) {
      const entry = config.find((e) => e.index === order.find((i) => groupOfMain(i)));
      const answer = await pageDialog.ask("Clear speaker groups?", [(entry ? entry.name : "This speaker") +
        " is the primary speaker of a group. Removing it clears all speaker groups, and you'll set them up again on the Speaker Groups page."],
      [{ label: "Cancel", value: false }, { label: "Remove and clear groups", value: true, primary: true }]);
      if (answer !== true) {
        switchBackOn(order);
        renderSpeakerTable();
        return false;
      }
      askedAboutGroups = true;
    }
    s().speakerRemovalCommitting = true;
    show("speaker-saving", true);
    renderSpeakerTable();
    let clearedBy = "";
    try {
      while (order.length > 0) {
        const index = order[0];
        const answer = nextRemovalResult();
        callNative("removeSpeakerFromMeasurements", index);
        const r = (await answer) || {};
        // A request whose answer was lost leaves the removal unconfirmed, whatever the
        // outcome shown: switching the speaker on again asks the service what it holds.
        if (r.unconfirmed === true) s().speakerReconcileOwed = true;
        if (r.ok) {
          order = order.slice(1);
          pending.delete(index);
          removedFromRecordings(Number.isInteger(r.physicalChannel) ? r.physicalChannel : index, r.positions);
          if (r.groupsCleared) {
            s().groups = [];
            clearedBy = r.speakerName ? String(r.speakerName) : (config.find((e) => e.index === index) || {}).name || "";
          }
          continue;
        }
        show("speaker-saving", false);
        if (r.kind === "no_answer") {
          await failure(TEXT.noAnswer, { plain: true });
        } else if (r.kind === "changed_elsewhere" || r.kind === "server_error") {
          switchBackOn(order);
          const resynced = new Promise((resolve) => { resyncWaiter = resolve; });
          callNative("resyncSpeakersFromServer", index, r.code === undefined ? "" : r.code);
          await resynced;
          await failure(r.kind === "changed_elsewhere" ? TEXT.changedElsewhere : TEXT.serverError);
        } else {
          switchBackOn(order);
          await failure(r.message ? String(r.message) : TEXT.notSaved);
        }
        return false;
      }
      show("speaker-saving", false);
      if (clearedBy && !askedAboutGroups)
        await pageDialog.tell("Speaker groups reset", clearedBy + " was the primary speaker of a group, so the speaker groups have been cleared. " +
          "Set them up again on the Speaker Groups page.");
      return true;
    } finally {
      show("speaker-saving", false);
      s().speakerRemovalCommitting = false;
      syncFlowState();
      renderSpeakerTable();
    }
  }

  /* ----- Next ----- */

  /** After the commit: the stored files of a full set-up, then the types the names suggest. */
  async function typeCheck() {
    sendTypedNames();
    if (!(await recoveryChecks.afterSpeakers())) return false;
    const locked = lockedOnResume();
    const mismatches = config.filter((e) => e.enabled && e.name.trim() !== "")
      .map((e) => ({ entry: e, suggested: speakerNames.suggestedType(e.name) }))
      .filter(({ entry, suggested }) => suggested !== entry.type && (!locked || !typeNeedsReset(entry, suggested)));
    if (mismatches.length > 0) {
      const boxes = mismatches.map(({ entry, suggested }) => {
        const label = document.createElement("label");
        label.className = "group-switch";
        const box = document.createElement("input");
        box.type = "checkbox";
        box.checked = true;
        label.append(box, "Ch " + (entry.index + 1) + " \u2013 " + entry.name + ": " + entry.type + " \u2192 " + suggested);
        return { label, box, entry, suggested };
      });
      const answer = await pageDialog.ask("Speaker Type Mismatches",
        ["Some speaker names don't match their type. Uncheck any you want to keep as-is.", ...boxes.map((b) => b.label)],
        [{ label: "Skip All", value: false }, { label: "Apply Changes", value: true, primary: true }]);
      if (answer === null) return false;
      if (answer === true) {
        const chosen = boxes.filter((b) => b.box.checked);
        if (chosen.some((b) => typeNeedsReset(b.entry, b.suggested)) && resetNeeded()) {
          const keep = await pageDialog.ask("Keep new speaker types?", ["Changing a speaker to or from Subwoofer clears the steps that depend on this layout."],
            [{ label: "Revert speaker types", value: false }, { label: "Keep setup & reset", value: true, primary: true }]);
          if (keep !== true || !(await confirmSpeakerConfigChange())) return false;
        }
        for (const { entry, suggested } of chosen) {
          entry.type = suggested;
          callNative("setSpeakerType", entry.index, suggested);
        }
        syncFlowState();
        renderSpeakerTable();
      }
    }
    s().speakerProgressBeyond = true;
    return true;
  }

  /* ----- Events and wiring ----- */

  function onSpeakerConfig(list) {
    if (!Array.isArray(list)) return;
    config = list.filter((e) => e && Number.isInteger(Number(e.index))).map((e) => ({
      index: Number(e.index), name: e.name === undefined || e.name === null ? "" : String(e.name),
      type: speakerNames.SPEAKER_TYPES.includes(e.type) ? e.type : "Speaker", enabled: !!e.enabled,
    }));
    for (const index of [...pending]) if (!config.some((e) => e.index === index && !e.enabled)) pending.delete(index);
    syncFlowState();
    renderSpeakerTable();
  }

  function install() {
    const headroom = byId("speaker-headroom");
    headroom.replaceChildren(...HEADROOM_VALUES.map((value) => {
      const option = document.createElement("option");
      option.value = String(value);
      option.textContent = value + " dB";
      return option;
    }));
    headroom.addEventListener("change", () => changeHeadroom(headroom));
    byId("speaker-rows").addEventListener("keydown", tabInColumns);
    byId("speakers-all-on").addEventListener("click", () => setAll(true));
    byId("speakers-all-off").addEventListener("click", () => setAll(false));
    pageFlows.register(5, {
      enter: () => {
        showHeadroom(s().headroomDb);
        renderSpeakerTable();
      },
      leave: () => {
        sendTypedNames();
        identifying = -1;
        byId("flow-back").disabled = false;
      },
      commitRemovals: commitPendingSpeakerRemovals,
      typeCheck,
    });
  }

  return {
    columnStep, install, onSpeakerConfig, removalReconciled,
    /** onMeasurementHeadroomMeta {headroomDb}: the sweep level a resumed measurement was recorded at. */
    headroomMeta: (payload) => {
      // Stored as 20·log10 of the sweep's gain (-19.9999999 for -20): the screen's whole decibels.
      const value = Math.round(Number(payload && payload.headroomDb));
      if (!Number.isFinite(value)) return;
      s().headroomDb = value;
      showHeadroom(value);
    },
    removalResult: (r) => { const w = removalWaiter; removalWaiter = null; if (w) w(r && typeof r === "object" ? r : {}); },
    removalResynced: () => { const w = resyncWaiter; resyncWaiter = null; if (w) w(); },
    pendingRemovals: () => [...pending],
  };
})();
