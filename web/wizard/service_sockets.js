/* The page's own WebSockets to the service: a calibration job's status, a fork's
   progress and the readiness of a measurement's arrivals. Native code hands over the
   address and the access token; the page runs the socket, reconnects it and calls native
   code with the results. The token goes only to wss:// addresses, or ws:// on a loopback
   host. Runs on the page's one thread; every timer belongs to one socket's record. */
const serviceSockets = (() => {
  const WATCHDOG_TICK_MS = 15000;
  const JOB_SILENCE_MS = 70000;
  const ARRIVALS_DEADLINE_MS = 15 * 60 * 1000;
  const ARRIVALS_RECONNECTS = 5;
  const CLOSE_NORMAL = 1000;
  const CLOSE_TOKEN_REFUSED = 4001;
  const CLOSE_NOT_FOUND = 4404;

  /** Reconnect wait after `attempts` failed tries: 3 s doubling, at most 60 s. */
  const backoffMs = (attempts) => Math.min(60000, Math.round(3000 * 2 ** attempts));
  /** Wait before asking native code again: 15 s doubling, at most 120 s. */
  const reaskMs = (count) => Math.min(120000, 15000 * 2 ** count);

  function isLoopbackHost(host) {
    return host === "localhost" || host === "[::1]" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
  }

  /** Whether the access token may be sent to the address. */
  function mayCarryToken(address) {
    let url;
    try {
      url = new URL(String(address));
    } catch (error) {
      return false;
    }
    return url.protocol === "wss:" || (url.protocol === "ws:" && isLoopbackHost(url.hostname));
  }

  /** A socket that authenticates once open, or null when the address may not have the
      token (refused: true) or the socket could not be created. */
  function openAuthenticated(address, token, kind) {
    if (!mayCarryToken(address)) {
      const line = "WS " + kind + ": refused to send the access token to " + address + " (only wss://, or ws:// to a loopback host)";
      console.error(line);
      wizardWebLog(line);
      return { socket: null, refused: true };
    }
    let socket;
    try {
      socket = new WebSocket(address);
    } catch (error) {
      console.warn("WS " + kind + ": could not open " + address + ": " + error);
      return { socket: null, refused: false };
    }
    socket.addEventListener("open", () => socket.send(JSON.stringify({ type: "auth", token })));
    return { socket, refused: false };
  }

  /** The frame's object, or null for text that is not a JSON object. */
  function parseFrame(data) {
    try {
      const message = JSON.parse(data);
      return message && typeof message === "object" && !Array.isArray(message) ? message : null;
    } catch (error) {
      return null;
    }
  }

  function detach(socket) {
    if (!socket) return;
    socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
    if (socket.readyState === WebSocket.OPEN || socket.readyState === WebSocket.CONNECTING) socket.close();
  }

  /* ----- Job status ----- */

  const job = {
    params: null, socket: null, attempts: 0, lastMessageAt: 0, final: false, resyncing: false,
    reconnectTimer: null, watchdogTimer: null, keptForSignIn: null,
    lastJobId: "",   // outlives the socket: a completion from native code may name no job
    calibrationPath: "",
  };

  // Resync answers that mean the service did not answer (the program tries again).
  const UNANSWERED = ["offline", "token_unavailable", "server_error", "parse_error", "launch_failed"];
  const FINAL_STATUSES = ["completed", "complete", "expired", "cancelled", "canceled", "saved_without_calibration"];
  const QUOTA_TEXTS = ["limit reached", "Calibration limit", "Measurement limit"];

  function dropJobSocket() {
    const socket = job.socket;
    job.socket = null;
    detach(socket);
  }

  /** Ends the job socket: timers, counters and parameters go. */
  function closeJob() {
    clearTimeout(job.reconnectTimer);
    clearInterval(job.watchdogTimer);
    job.reconnectTimer = job.watchdogTimer = null;
    dropJobSocket();
    job.params = null;
    job.attempts = 0;
    job.final = false;
    job.resyncing = false;
  }

  function scheduleResync() {
    if (job.reconnectTimer !== null) return;
    const delay = backoffMs(job.attempts);
    job.attempts += 1;
    wizardWebLog("WS job: re-synchronising in " + delay + " ms (attempt " + job.attempts + ")");
    job.reconnectTimer = setTimeout(() => {
      job.reconnectTimer = null;
      resync();
    }, delay);
  }

  async function resync() {
    if (job.resyncing || !job.params) return;
    if (navigator.onLine === false) {
      scheduleResync();
      return;
    }
    job.resyncing = true;
    clearTimeout(job.reconnectTimer);
    job.reconnectTimer = null;
    dropJobSocket();
    const params = job.params;
    let result;
    try {
      result = await callNative("resyncJobStatus");
    } catch (error) {
      result = undefined;
    }
    job.resyncing = false;
    if (job.params !== params) return;
    const answer = result && typeof result === "object" ? result : {};
    if (answer.reason === "stale") return;
    if (answer.ok) {
      job.attempts = 0;
      processingScreen.serviceReached();
      return;
    }
    if (answer.retry === false) {
      closeJob();
      if (answer.reason === "auth") job.keptForSignIn = params;
      return;
    }
    if (UNANSWERED.includes(answer.reason)) processingScreen.serviceLost();
    scheduleResync();
  }

  /** The person's Retry: the job's status is asked now, not at the next attempt. */
  function resyncNow() {
    if (!job.params) {
      processingScreen.serviceReached();
      return;
    }
    job.attempts = 0;
    clearTimeout(job.reconnectTimer);
    job.reconnectTimer = null;
    resync();
  }

  function openJobSocket() {
    job.lastMessageAt = Date.now();
    const { socket, refused } = openAuthenticated(job.params.wsUrl, job.params.token, "job");
    job.socket = socket;
    if (refused) {
      // Asking native code again would hand over the same address.
      closeJob();
      return;
    }
    if (!socket) {
      scheduleResync();
      return;
    }
    socket.onopen = () => {
      job.attempts = 0;
      job.lastMessageAt = Date.now();
    };
    socket.onmessage = (event) => {
      job.lastMessageAt = Date.now();
      const message = parseFrame(event.data);
      if (!message) {
        console.warn("Bad WS message");
        return;
      }
      if (message.type === "ping") return;
      // A message about another job says nothing of the one followed: it neither ends the
      // follow nor downloads anything.
      if (message.job_id !== undefined && message.job_id !== null && message.job_id !== "" &&
          job.params && String(message.job_id) !== job.params.jobId) {
        console.warn("Ignored a job message about another job: " + String(message.job_id));
        return;
      }
      jobStatus(message);
    };
    socket.onclose = () => {
      job.socket = null;
      if (job.params && !job.final) scheduleResync();
    };
  }

  function connectJob(payload) {
    const p = payload && typeof payload === "object" ? payload : {};
    if (!p.wsUrl || !p.jobId) return;
    closeJob();
    job.keptForSignIn = null;
    job.params = { wsUrl: String(p.wsUrl), jobId: String(p.jobId), token: p.token };
    job.lastJobId = job.params.jobId;
    openJobSocket();
    if (!job.params) return;
    job.watchdogTimer = setInterval(() => {
      if (!job.params) {
        clearInterval(job.watchdogTimer);
        job.watchdogTimer = null;
        return;
      }
      if (job.resyncing || job.reconnectTimer !== null) return;
      if (Date.now() - job.lastMessageAt > JOB_SILENCE_MS) resync();
    }, WATCHDOG_TICK_MS);
  }

  /** Connectivity or focus came back: a wanted socket that is not healthy is re-synchronised. */
  function connectivityReturned() {
    if (!job.params) return;
    const healthy = job.socket && job.socket.readyState === WebSocket.OPEN && Date.now() - job.lastMessageAt <= JOB_SILENCE_MS;
    if (healthy) return;
    job.attempts = 0;
    resync();
  }

  /** After a sign-in: a socket ended by an expired sign-in comes back. */
  function signedIn() {
    const kept = job.keptForSignIn;
    job.keptForSignIn = null;
    if (kept && !job.params) connectJob(kept);
  }

  function showProcessing(text, percent) {
    setText("processing-status", text);
    const fill = byId("processing-bar-fill");
    if (fill && percent !== undefined) fill.style.width = Math.max(0, Math.min(100, percent)) + "%";
  }

  const firstText = (...texts) => texts.find((t) => typeof t === "string" && t !== "");

  function askSignInAgain(message) {
    const text = message.switchAccount || message.reauthTitle ? firstText(message.error_message, message.error) : undefined;
    const paragraphs = [text || "Your sign-in has expired. Sign in again to continue."];
    if (message.authStarting) {
      paragraphs.push("Opening the sign-in page\u2026");
      pageDialog.tell(firstText(message.reauthTitle) || "Sign in again", paragraphs);
      return;
    }
    pageDialog.ask(firstText(message.reauthTitle) || "Sign in again", paragraphs,
      [{ label: "Not now", value: false }, { label: "Sign in", value: true, primary: true }])
      .then((answer) => { if (answer === true) callNative("login"); });
  }

  /** One status of the calibration job, from the socket or from native code. */
  function jobStatus(message) {
    processingScreen.jobStatus(message);
    const status = message.status;
    const failed = status === "error" || status === "failed";
    if (FINAL_STATUSES.includes(status) || (failed && !message.authRequired)) job.final = true;
    const fraction = Number(message.progress);
    switch (status) {
      case "queued": {
        const position = message.position === undefined || message.position === null ? 1 : message.position;
        let text = "Waiting in the queue: position " + position;
        if (message.totalInQueue !== undefined) text += " of " + message.totalInQueue;
        if (Number(message.estimatedWaitSeconds) > 0) text += ", about " + Math.ceil(Number(message.estimatedWaitSeconds) / 60) + " min";
        showProcessing(text, 0);
        break;
      }
      case "processing":
        showProcessing("Calculating your calibration\u2026", (Number.isFinite(fraction) ? fraction : 0) * 100);
        break;
      case "calibration_download": {
        const percent = Math.round(Math.min(1, Math.max(0, Number.isFinite(fraction) ? fraction : 0)) * 100);
        showProcessing("Downloading your calibration\u2026 " + percent + " %", percent);
        break;
      }
      case "saved_without_calibration":
        closeJob();
        showProcessing("Your measurement was saved without a calibration.", 100);
        break;
      case "completed":
      case "complete":
        closeJob();
        if (message.calibrationPath) {
          job.calibrationPath = String(message.calibrationPath);
          showProcessing("", 100);
          setPathText("processing-status", "Your calibration is ready: ", job.calibrationPath);
          show("processing-recipe-copy", message.fromBundle === true);
        } else {
          showProcessing("Downloading your calibration\u2026", 100);
          processingScreen.downloadCalibration(message.job_id ? String(message.job_id) : job.lastJobId || "");
        }
        break;
      case "queue_failed":
        showProcessing(processingScreen.queueFailedText(message));
        break;
      case "error":
      case "failed": {
        if (message.authRequired) {
          askSignInAgain(message);
          break;
        }
        closeJob();
        const text = firstText(message.error_message, message.error) || "Processing failed.";
        showProcessing(text);
        if (QUOTA_TEXTS.some((q) => text.includes(q))) pageDialog.tell("Storage limit reached", text);
        break;
      }
      case "cancelled":
      case "canceled":
        closeJob();
        showProcessing(firstText(message.error_message, message.error) || "Calibration was cancelled.");
        break;
      case "expired":
        closeJob();
        showProcessing(firstText(message.error_message, message.error) || "This calibration expired. Please start a new one.");
        break;
      default:
        break;
    }
  }

  /* ----- Fork progress ----- */

  const fork = { socket: null };
  const FORK_LOST = "The connection to the service was lost while the measurement was being copied. " +
    "Check your internet connection, then fork it again.";

  function showForkProgress(percent) {
    show("fork-overlay", true);
    setText("fork-percent", percent + " %");
    byId("fork-bar-fill").style.width = percent + "%";
  }

  function closeForkSocket() {
    const socket = fork.socket;
    fork.socket = null;
    detach(socket);
  }

  function endFork() {
    closeForkSocket();
    flowState.forkInProgress = false;
    show("fork-overlay", false);
  }

  function forkSession(payload) {
    const p = payload && typeof payload === "object" ? payload : {};
    if (!p.wsUrl) return;
    showForkProgress(0);
    closeForkSocket();
    flowState.forkInProgress = true;
    const { socket } = openAuthenticated(String(p.wsUrl), p.token, "fork");
    fork.socket = socket;
    // The copy's result comes only over its socket: without one the overlay would wait for good.
    const lost = () => {
      endFork();
      window.nativeBridge.onResumeError({ detail: FORK_LOST });
    };
    if (!socket) {
      lost();
      return;
    }
    socket.onopen = () => showForkProgress(0);
    socket.onmessage = (event) => {
      const message = parseFrame(event.data);
      if (!message) return;
      if (message.type === "progress") {
        const percent = Number(message.percent);
        const total = Number(message.bytes_total);
        if (message.percent !== undefined && Number.isFinite(percent)) showForkProgress(Math.round(percent));
        else showForkProgress(total > 0 ? Math.min(100, Math.round(100 * Number(message.bytes_done) / total)) : 0);
      } else if (message.type === "complete" && message.result && typeof message.result === "object") {
        showForkProgress(100);
        endFork();
        const result = message.result;
        if (result.original_measurement_id) flowState.lastCloneIds[String(result.original_measurement_id)] = String(result.measurement_id || "");
        callNative("applyForkCloneResult", result);
      } else if (message.type === "cancelled") {
        endFork();
        flowState.resume = null;
        pageFlows.navigateTo(2);
      } else if (message.type === "error") {
        endFork();
        window.nativeBridge.onResumeError({ detail: firstText(message.detail) || "Fork failed" });
      }
    };
    // A socket that closes without a result ends the wait and says so.
    socket.onclose = () => {
      if (fork.socket !== socket) return;
      fork.socket = null;
      lost();
    };
  }

  /** The user cancels the fork. */
  function cancelFork() {
    if (fork.socket && fork.socket.readyState === WebSocket.OPEN) fork.socket.send(JSON.stringify({ type: "cancel" }));
    endFork();
    flowState.resume = null;
    flowState.resumeSetUp = false;
    callNative("cancelResumeOrFork");
  }

  /* ----- Arrivals status ----- */

  const arrivals = {
    params: null, socket: null, attempts: 0, sawFrame: false, reconnectTimer: null, deadlineTimer: null,
    reaskTimer: null, reaskCount: 0, target: "",
  };

  /** Ends the current watch's socket and timers; a pending re-ask stays. */
  function teardownArrivals() {
    clearTimeout(arrivals.reconnectTimer);
    clearTimeout(arrivals.deadlineTimer);
    arrivals.reconnectTimer = arrivals.deadlineTimer = null;
    const socket = arrivals.socket;
    arrivals.socket = null;
    detach(socket);
    arrivals.params = null;
  }

  function clearComputingIndicator() {
    roomMap.onComputing(false);
  }

  /** The watch is over (the arrivals are ready): the re-ask count and target start afresh. */
  function closeWatch() {
    teardownArrivals();
    clearTimeout(arrivals.reaskTimer);
    arrivals.reaskTimer = null;
    arrivals.reaskCount = 0;
    arrivals.target = "";
  }

  /** No arrivals will come for this measurement. */
  function stopWatch() {
    closeWatch();
    clearComputingIndicator();
  }

  function reask(reason, atOnce) {
    const target = (arrivals.params && arrivals.params.measurementId) || arrivals.target;
    arrivals.target = target;
    teardownArrivals();
    if (arrivals.reaskTimer !== null) return;
    const delay = atOnce ? 0 : reaskMs(arrivals.reaskCount);
    arrivals.reaskCount += 1;
    console.info("Arrivals: asking again in " + delay + " ms (" + reason + ")");
    arrivals.reaskTimer = setTimeout(() => {
      arrivals.reaskTimer = null;
      callNative("retryArrivalsHydrate", target);
    }, delay);
  }

  function connectArrivals() {
    const params = arrivals.params;
    arrivals.sawFrame = false;
    const { socket, refused } = openAuthenticated(params.wsUrl, params.token, "arrivals");
    arrivals.socket = socket;
    if (!socket) {
      if (refused) stopWatch();
      else reask("the socket could not be opened", false);
      return;
    }
    socket.onmessage = (event) => {
      if (!arrivals.sawFrame) {
        arrivals.sawFrame = true;
        arrivals.attempts = 0;
      }
      const message = parseFrame(event.data);
      if (!message) return;
      const id = params.measurementId;
      if (message.type === "ready") {
        closeWatch();
        callNative("retryArrivalsHydrate", id);
      } else if (message.type === "unavailable") {
        stopWatch();
        callNative("arrivalsLayoutUnavailable", id);
      } else if (message.type === "error") {
        console.warn("Arrivals: " + String(message.detail || "error"));
        reask("the service reported an error", false);
      }
    };
    socket.onclose = (event) => {
      if (arrivals.socket !== socket) return;
      arrivals.socket = null;
      if (!arrivals.params) return;
      if (event.code === CLOSE_NOT_FOUND) stopWatch();
      else if (event.code === CLOSE_NORMAL) reask("closed without an answer", false);
      else if (event.code === CLOSE_TOKEN_REFUSED) reask("the token was refused", false);
      else if (arrivals.attempts >= ARRIVALS_RECONNECTS) reask("reconnects used up", false);
      else {
        const delay = backoffMs(arrivals.attempts);
        arrivals.attempts += 1;
        arrivals.reconnectTimer = setTimeout(() => {
          arrivals.reconnectTimer = null;
          if (arrivals.params === params) connectArrivals();
        }, delay);
      }
    };
  }

  function watchArrivals(payload) {
    const p = payload && typeof payload === "object" ? payload : {};
    if (!p.wsUrl || !p.token) return;
    teardownArrivals();
    clearTimeout(arrivals.reaskTimer);
    arrivals.reaskTimer = null;
    const id = p.measurementId === undefined || p.measurementId === null ? "" : String(p.measurementId);
    if (id !== arrivals.target) arrivals.reaskCount = 0;
    arrivals.params = { wsUrl: String(p.wsUrl), token: p.token, measurementId: id };
    arrivals.attempts = 0;
    arrivals.deadlineTimer = setTimeout(() => {
      arrivals.deadlineTimer = null;
      reask("no answer within 15 minutes", true);
    }, ARRIVALS_DEADLINE_MS);
    connectArrivals();
  }

  function arrivalsRetryLater(payload) {
    if (typeof payload === "string" && payload !== "") arrivals.target = payload;
    reask("asked to try later", false);
  }

  /** The measurement flow ends: no more arrivals are wanted. */
  function leaveArrivals() {
    if (!arrivals.params && arrivals.reaskTimer === null) return;
    closeWatch();
    callNative("cancelArrivalsHydrate");
    clearComputingIndicator();
  }

  function install() {
    window.addEventListener("online", connectivityReturned);
    window.addEventListener("focus", connectivityReturned);
    document.addEventListener("visibilitychange", () => { if (document.visibilityState === "visible") connectivityReturned(); });
    byId("fork-cancel").addEventListener("click", () => cancelFork());
    byId("processing-recipe-copy").addEventListener("click", () => callNative("saveRecipeCopyAs", job.calibrationPath));
  }

  return {
    mayCarryToken, backoffMs, reaskMs, connectJob, closeJob, resyncNow, currentJob: () => (job.params ? { ...job.params } : null), jobStatus, signedIn, forkSession, cancelFork, endFork,
    watchArrivals, arrivalsRetryLater, leaveArrivals, install,
  };
})();
