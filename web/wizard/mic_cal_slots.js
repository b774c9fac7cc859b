/* ===== Microphone calibration files: the two slots ===== */

// The microphone screen's two calibration slots. A file the user loads is read here
// (mic_cal_reader.js) and handed to native code with its text; a resumed measurement's
// stored files show as saved until the user replaces or removes them. Everything runs on
// the page's one thread; the slots' state lives in micCalSlots.slots only.

const micCalSlots = (() => {
  const SLOTS = [
    { id: "0deg", label: "0\u00b0 / 30\u00b0 calibration" },
    { id: "90deg", label: "90\u00b0 calibration" },
  ];
  const TOO_LARGE_HINT = " Real calibration files are a few hundred points.";

  // Per slot: loaded {name, text, verdict} or null, the resumed measurement's file name
  // (null when none), a pending removal of it, and whether native code can use it.
  const slots = Object.fromEntries(SLOTS.map(({ id }) => [id, { loaded: null, existing: null, removalPending: false, usable: true }]));

  const element = (slot, part) => byId("mic-cal-" + slot + "-" + part);

  /** What a slot shows: {text, saved, error, title, removable}. */
  function slotView(slot) {
    const state = slots[slot];
    const label = SLOTS.find((s) => s.id === slot).label;
    let text = "";
    let saved = false;
    let error = false;
    if (state.loaded) {
      text = state.loaded.name;
      error = !state.loaded.verdict.readable;
    } else if (state.existing !== null && !state.removalPending) {
      text = typeof state.existing === "string" && state.existing !== "" ? state.existing : label;
      saved = true;
      error = !state.usable;
    }
    const hasFile = text !== "";
    return {
      text,
      saved,
      error,
      title: error ? "This calibration file can\u2019t be used \u2014 click to replace it."
        : hasFile ? "Click to replace this calibration file" : "Choose a calibration file",
      removable: hasFile,
    };
  }

  function render(slot) {
    const view = slotView(slot);
    const button = element(slot, "file");
    if (!button) return;
    // File names are the user's: text only.
    element(slot, "name").textContent = view.text || "No file";
    show("mic-cal-" + slot + "-saved", view.saved);
    button.classList.toggle("mic-cal-error", view.error);
    button.title = view.title;
    show("mic-cal-" + slot + "-remove", view.removable);
  }

  function renderAll() {
    for (const { id } of SLOTS) render(id);
  }

  function refuse(input, message) {
    input.value = "";
    pageDialog.tell("Microphone calibration", [message]);
  }

  /** Reads the chosen file into the slot and hands it to native code. */
  async function loadFile(slot, input) {
    const file = input.files && input.files[0];
    if (!file) return;
    if (file.size > MIC_CAL_MAX_FILE_BYTES) return refuse(input, "This calibration file is too large to upload (over 1 MB)." + TOO_LARGE_HINT);
    let text;
    try {
      text = await file.text();
    } catch (error) {
      wizardWebLog("mic cal: reading " + slot + " failed: " + error);
      return refuse(input, "Failed to read calibration file.");
    }
    if ((text.charCodeAt(0) === 0xfeff ? text.slice(1) : text) === "") return refuse(input, "This calibration file is empty.");
    const verdict = micCalEvaluate(text);
    const estimate = micCalSizeEstimate(text, verdict.block);
    const limit = MIC_CAL_META_BUDGET_CHARS / 2;
    if (estimate > limit) {
      return refuse(input, "This calibration file is too large to upload (about " + Math.ceil(estimate / 1000) +
        " KB of data; the limit is about " + limit / 1000 + " KB)." + TOO_LARGE_HINT);
    }
    input.value = "";
    slots[slot].loaded = { name: file.name, text, verdict };
    slots[slot].removalPending = false;
    wizardWebLog("mic cal: " + slot + " " + (verdict.readable ? verdict.block.freq.length + " points, " + verdict.parsed.interpretation : "unreadable (" + verdict.reason + ")"));
    render(slot);
    callNative("setMicCalFile", slot, file.name, text, verdict.block);
  }

  function remove(slot) {
    const state = slots[slot];
    if (state.loaded) {
      state.loaded = null;
      callNative("clearMicCalFile", slot);
    } else if (state.existing !== null && !state.removalPending) {
      state.removalPending = true;
      callNative("setMicCalRemoval", slot, true);
    }
    render(slot);
  }

  /** The resumed measurement's stored files: slot -> name, or null for none. */
  function onResumeFiles(files) {
    for (const { id } of SLOTS) {
      const name = files && typeof files === "object" ? files[id] : null;
      slots[id].existing = name === undefined || name === null || name === false ? null : name;
      slots[id].removalPending = false;
    }
    renderAll();
  }

  function onResumeUsable(usable) {
    for (const { id } of SLOTS) slots[id].usable = !(usable && typeof usable === "object" && usable[id] === false);
    renderAll();
  }

  /** Native code asks for the blocks of a resumed measurement's stored texts. */
  function onParseForResume(request) {
    const answer = {};
    const texts = request && request.slots && typeof request.slots === "object" ? request.slots : {};
    for (const [slot, text] of Object.entries(texts)) {
      if (typeof text !== "string" || text === "") continue;
      answer[slot] = { block: micCalEvaluate(text).block };
    }
    callNative("setResumeMicCalParsed", { gen: request ? request.gen : undefined, slots: answer });
  }

  /** Builds the slots' rows into #mic-cal-slots. */
  function install() {
    const holder = byId("mic-cal-slots");
    if (!holder) return;
    for (const { id, label } of SLOTS) {
      const row = document.createElement("div");
      row.className = "row mic-cal-slot";
      const caption = document.createElement("span");
      caption.className = "mic-cal-label";
      caption.textContent = label;
      const button = document.createElement("button");
      button.type = "button";
      button.id = "mic-cal-" + id + "-file";
      button.className = "mic-cal-file";
      const name = document.createElement("span");
      name.id = "mic-cal-" + id + "-name";
      const saved = document.createElement("span");
      saved.id = "mic-cal-" + id + "-saved";
      saved.className = "hint";
      saved.textContent = " (saved)";
      button.append(name, saved);
      const removeButton = document.createElement("button");
      removeButton.type = "button";
      removeButton.id = "mic-cal-" + id + "-remove";
      removeButton.textContent = "Remove";
      const input = document.createElement("input");
      input.type = "file";
      input.id = "mic-cal-" + id + "-input";
      input.accept = ".txt,.cal,.frd,.csv,.dat,text/plain";
      input.hidden = true;
      button.addEventListener("click", () => input.click());
      input.addEventListener("change", () => loadFile(id, input));
      removeButton.addEventListener("click", () => remove(id));
      row.append(caption, button, removeButton, input);
      holder.append(row);
    }
    renderAll();
  }

  return { install, onResumeFiles, onResumeUsable, onParseForResume, slotView, slots };
})();
