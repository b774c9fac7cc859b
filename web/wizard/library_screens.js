/* The account's stored measurements (screen 14, "Previous Measurements", also the picker
   of a resume, fork or new calibration) and its calibrations (screen 17): the rows the
   service keeps, the storage quota, deleting a row after asking, and picking a
   measurement. The lists arrive as events (the program loads them when the screen opens);
   every name from the service goes in as text. Runs on the page's one thread. */
const libraryScreens = (() => {
  const MEASUREMENTS_PAGE = 14;
  const CALIBRATIONS_PAGE = 17;
  let measurements = [];          // the service's rows, as loaded
  let calibrations = [];
  let quota = null;               // the last quota answer
  const deleting = new Set();     // ids whose delete is on its way
  const lost = { measurement: false, calibration: false };   // the list's screen says the service is lost
  const listChecks = { measurement: 0, calibration: 0 };     // the reachability check whose answer counts
  const LIST_PAGES = { measurement: MEASUREMENTS_PAGE, calibration: CALIBRATIONS_PAGE };
  const LOST_TEXTS = {
    measurement: "The service cannot be reached right now, so your stored measurements cannot be listed. " +
      "Check your internet connection, then press Retry, or press Back.",
    calibration: "The service cannot be reached right now, so your calibrations cannot be listed. " +
      "Check your internet connection, then press Retry, or press Back.",
  };

  const text = (value) => (value === undefined || value === null ? "" : String(value));
  const object = (value) => (value && typeof value === "object" && !Array.isArray(value) ? value : {});

  /** A stored ISO time in the person's own form of date and time. */
  function formatDate(iso) {
    const date = new Date(text(iso));
    if (Number.isNaN(date.getTime())) return "";
    return date.toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" }) + ", " +
      date.toLocaleTimeString(undefined, { hour: "2-digit", minute: "2-digit" });
  }

  const measurementName = (row) => text(object(row.meta).measurement_name).trim() || "Unnamed measurement";

  /** A measurement whose upload was cut short: the one this computer offers to finish, or
      one the service still lists as uploading. It has no calibration, resume or fork yet. */
  const uploadUnfinished = (row) => text(row.measurement_id) === pageFlows.offeredUploadId() ||
    text(row.upload_status).trim().toLowerCase() === "uploading";

  /** "4 speakers", and the state: complete, or what is missing to continue it. */
  function measurementFacts(row) {
    if (uploadUnfinished(row)) return ["Upload not finished"];
    const meta = object(row.meta);
    const names = Array.isArray(meta.speaker_names) ? meta.speaker_names : [];
    // Without its speakers' names the row cannot say how many it holds: "0 speakers" would be wrong.
    const facts = names.length === 0 ? [] : [names.length === 1 ? "1 speaker" : names.length + " speakers"];
    if (resumeStart.metadataMissing(row.meta)) facts.push("Incomplete: the set-up was not saved");
    else facts.push(Math.round(Number(meta.sampling_rate) / 100) / 10 + " kHz");
    // Resume and fork open the interface it was recorded with: without its name they cannot.
    const info = object(meta.device_info);
    const recordedOn = text(info.interface).trim() || (text(info.input_device).trim() && text(info.output_device).trim());
    if (!resumeStart.metadataMissing(row.meta) && !recordedOn) facts.push("Interface not recorded: it cannot be resumed or forked");
    return facts;
  }

  function calibrationFacts(row) {
    const meta = object(row.measurement_meta || row.job_meta);
    const from = text(meta.measurement_name).trim();
    return from ? ["From " + from] : [];
  }

  function quotaText(kind) {
    const slot = object(object(quota)[kind]);
    if (!(Number(slot.limit) >= 0) || slot.limit === undefined) return "";
    const noun = kind === "measurements" ? "Measurements" : "Calibrations";
    let line = noun + " stored: " + Number(slot.used || 0) + " of " + Number(slot.limit);
    if (kind === "calibrations" && Number(slot.in_progress) > 0) line += " (" + Number(slot.in_progress) + " in progress)";
    return line;
  }

  /* ----- Rows ----- */

  function cell(className, value) {
    const span = document.createElement("span");
    span.className = className;
    span.textContent = value;
    return span;
  }

  function rowCard({ id, name, date, facts, picked, pickable, onPick, onDelete }) {
    const card = document.createElement("div");
    card.className = "device-card library-row" + (picked ? " selected" : "");
    card.dataset.id = id;
    card.append(cell("library-name", name), cell("library-date hint", date));
    for (const fact of facts) card.append(cell("library-fact hint", fact));
    if (pickable) {
      card.tabIndex = 0;
      card.addEventListener("click", (event) => { if (!event.target.closest("button")) onPick(); });
    }
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "library-delete";
    remove.textContent = deleting.has(id) ? "Deleting\u2026" : "Delete";
    remove.disabled = deleting.has(id);
    remove.addEventListener("click", onDelete);
    card.append(remove);
    return card;
  }

  function pickable() {
    return flowPages.isResumeOrFork(flowState) || flowState.currentFlowType === "create";
  }

  function renderMeasurements() {
    const picked = flowState.pickedMeasurement;
    const list = byId("measurement-list");
    list.replaceChildren(...measurements.map((row, index) => rowCard({
      id: text(row.measurement_id), name: measurementName(row), date: formatDate(row.created_at), facts: measurementFacts(row),
      picked: !!picked && picked.measurement_id === text(row.measurement_id), pickable: pickable(),
      onPick: () => pick(index), onDelete: () => askDelete("measurement", row),
    })));
    show("measurement-list-empty", measurements.length === 0 && !lost.measurement);
    setText("measurement-quota", quotaText("measurements"));
    setText("measurement-pick-hint", flowState.currentFlowType === "create" ? "Choose the measurement to make the calibration from."
      : flowPages.isResumeOrFork(flowState) ? "Choose the measurement, then press " + (flowState.measureActionMode === "fork" ? "Fork." : "Resume.")
        : "Delete measurements you no longer need to free space for new ones.");
  }

  function renderCalibrations() {
    byId("calibration-list").replaceChildren(...calibrations.map((row) => rowCard({
      id: text(row.calibration_id), name: text(row.name).trim() || "Unnamed calibration", date: formatDate(row.created_at),
      facts: calibrationFacts(row), picked: false, pickable: false, onDelete: () => askDelete("calibration", row),
    })));
    show("calibration-list-empty", calibrations.length === 0 && !lost.calibration);
    setText("calibration-quota", quotaText("calibrations"));
  }

  /* ----- Picking ----- */

  /** A row picked: the resume or fork waits for Next; a new calibration goes on at once. */
  function pick(index) {
    const row = measurements[index];
    if (!row || !row.measurement_id) return;
    if (uploadUnfinished(row)) return pickUnfinished(row);
    const id = text(row.measurement_id);
    flowState.pickedMeasurement = { measurement_id: id, row: index, meta: row.meta };
    if (flowState.currentFlowType === "create") {
      if (row.meta && typeof row.meta === "object" && !Array.isArray(row.meta)) {
        callNative("selectMeasurement", { measurement_id: id, meta: row.meta, blank_groups: true });
      }
      renderMeasurements();
      pageFlows.goOn();
      return;
    }
    renderMeasurements();
    pageFlows.render();
  }

  /** An unfinished upload is finished first: here when this computer holds its recordings. */
  function pickUnfinished(row) {
    if (text(row.measurement_id) === pageFlows.offeredUploadId()) {
      pageFlows.finishInterrupted();
      return;
    }
    pageDialog.tell("Upload not finished", [measurementName(row),
      "This measurement's upload was cut short, so it cannot be calibrated, resumed or forked yet. Finish saving it in Ondrel " +
      "on the computer that recorded it, or delete it here."]);
  }

  /* ----- Deleting ----- */

  async function askDelete(kind, row) {
    const id = text(row[kind + "_id"]);
    if (!id || deleting.has(id)) return;
    const name = kind === "measurement" ? measurementName(row) : text(row.name).trim() || "Unnamed calibration";
    // Rows may share a name (a fork keeps it): the question names the row by its date too.
    const date = formatDate(row.created_at);
    const sure = await pageDialog.ask(kind === "measurement" ? "Delete this measurement?" : "Delete this calibration?",
      [date ? name + " (" + date + ")" : name, kind === "measurement" ? "Its recordings are removed from your account for good. Calibrations made from it are kept."
        : "It is removed from your account for good."],
      [{ label: "Cancel", value: false }, { label: "Delete", value: true, primary: true }]);
    if (sure !== true) return;
    deleting.add(id);
    rerender();
    callNative(kind === "measurement" ? "deleteMeasurement" : "deleteCalibration", id);
  }

  function deleted(kind, result) {
    const record = object(result);
    const id = text(record[kind + "_id"]);
    deleting.delete(id);
    if (record.success === true) {
      if (kind === "measurement") {
        measurements = measurements.filter((row) => text(row.measurement_id) !== id);
        if (flowState.pickedMeasurement && flowState.pickedMeasurement.measurement_id === id) flowState.pickedMeasurement = null;
        callNative("fetchMeasurements");
      } else {
        calibrations = calibrations.filter((row) => text(row.calibration_id) !== id);
        callNative("fetchCalibrations");
      }
      callNative("checkQuota");
    } else {
      pageDialog.tell(kind === "measurement" ? "Could not delete the measurement" : "Could not delete the calibration",
        text(record.error) || "Delete failed");
    }
    rerender();
    pageFlows.render();
  }

  function rerender() {
    renderMeasurements();
    renderCalibrations();
  }

  /* ----- The service lost ----- */

  function setLost(kind, isLost) {
    lost[kind] = isLost;
    pageFlows.serviceLostNotice(kind, isLost ? LOST_TEXTS[kind] : "");
    rerender();
  }

  /** The program answers a list it could not load with an empty one: an empty list on its
      screen is checked against the service, and a service that does not answer is said so. */
  async function checkList(kind, rows) {
    const round = ++listChecks[kind];
    if (rows.length > 0 || currentPage !== LIST_PAGES[kind]) {
      if (lost[kind]) setLost(kind, false);
      return;
    }
    const answers = await pageFlows.serviceAnswers();
    if (round !== listChecks[kind] || currentPage !== LIST_PAGES[kind]) return;
    if (lost[kind] !== !answers) setLost(kind, !answers);
    else if (lost[kind]) pageFlows.serviceLostNotice(kind, LOST_TEXTS[kind]);
  }

  /** Retry: the list and the quota are asked for again; the answer decides the notice. */
  function retryList(kind) {
    byId(kind + "-service-retry").disabled = true;
    setText(kind + "-service-lost-text", "Trying to reach the service\u2026");
    callNative(kind === "measurement" ? "fetchMeasurements" : "fetchCalibrations");
    callNative("checkQuota");
  }

  /* ----- Events ----- */

  function measurementsLoaded(list) {
    measurements = Array.isArray(list) ? list.filter((row) => row && typeof row === "object" && row.measurement_id) : [];
    // Rows shown by index: a pick made on an older list points into this one by id.
    const picked = flowState.pickedMeasurement;
    if (picked) {
      const at = measurements.findIndex((row) => text(row.measurement_id) === picked.measurement_id);
      if (at < 0) flowState.pickedMeasurement = null;
      else picked.row = at;
    }
    renderMeasurements();
    pageFlows.render();
    checkList("measurement", measurements);
  }

  function calibrationsLoaded(list) {
    calibrations = Array.isArray(list) ? list.filter((row) => row && typeof row === "object" && row.calibration_id) : [];
    renderCalibrations();
    checkList("calibration", calibrations);
  }

  function quotaLoaded(answer) {
    quota = answer && typeof answer === "object" ? answer : null;
    rerender();
  }

  /* ----- A resumed measurement's calibrations (screen 8) ----- */

  function renderResumeCalibrations() {
    const list = flowPages.isResumeOrFork(flowState) && Array.isArray(flowState.resumeCalibrations)
      ? flowState.resumeCalibrations.filter((c) => c && typeof c === "object" && Array.isArray(c.speaker_groups) && c.speaker_groups.length > 0) : [];
    show("resume-calibrations", list.length > 0);
    byId("resume-calibration-list").replaceChildren(...list.map((calibration) => {
      const card = document.createElement("div");
      card.className = "device-card library-row";
      const groups = calibration.speaker_groups.length;
      card.append(cell("library-name", text(calibration.name).trim() || "Unnamed calibration"), cell("library-date hint", formatDate(calibration.created_at)),
        cell("library-fact hint", groups === 1 ? "1 group" : groups + " groups"));
      const use = document.createElement("button");
      use.type = "button";
      use.className = "library-use";
      use.textContent = "Use these groups";
      use.addEventListener("click", () => callNative("applyResumeCalibration", calibration));
      card.append(use);
      return card;
    }));
  }

  function install() {
    pageFlows.register(8, { enter: renderResumeCalibrations });
    byId("measurement-service-retry").addEventListener("click", () => retryList("measurement"));
    byId("calibration-service-retry").addEventListener("click", () => retryList("calibration"));
    pageFlows.register(MEASUREMENTS_PAGE, { enter: () => { renderMeasurements(); callNative("checkQuota"); } });
    pageFlows.register(CALIBRATIONS_PAGE, { enter: () => { renderCalibrations(); callNative("checkQuota"); } });
  }

  return { install, measurementsLoaded, calibrationsLoaded, quotaLoaded, deleted, uploadOfferChanged: () => renderMeasurements(),
    /** The date and time every list shows ("Jan 2, 2027, 12:22 PM"); "" for no date. */
    formatDate };
})();
