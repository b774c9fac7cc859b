// The wizard page's own connections: the job, fork and arrivals sockets against a ws
// server on 127.0.0.1, with the page's timers on the fake clock, and the update and
// maintenance notices from stand-ins of the maker's documents.

import { test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { WebSocketServer } from "ws";
import { loadWizardScript } from "./wizard_scripts.mjs";
import { withWizardPage, until } from "./page_harness.mjs";
import { fakeProgramAnswers, walkNewMeasurementTo, shownScreen, pickStored, pressDialogButton } from "./wizard_fake_program.mjs";

const { serviceSockets } = loadWizardScript("service_sockets.js", ["serviceSockets"], { URL });
const { serviceNotices } = loadWizardScript("service_notices.js", ["serviceNotices"], {
  Date, pageAddresses: { supportEmail: "support@rezoverizo.com", mailDomain: "rezoverizo.com" },
});

test("the token goes only to wss://, or ws:// on a loopback host", () => {
  const cases = [
    ["wss://api.rezoverizo.com/ws/jobs/1", true], ["ws://127.0.0.1:8080/ws", true], ["ws://127.10.0.2/ws", true],
    ["ws://localhost:9000/ws", true], ["ws://[::1]:9000/ws", true],
    ["ws://api.rezoverizo.com/ws", false], ["ws://192.0.2.10/ws", false], ["ws://127.0.0.1.evil.test/ws", false],
    ["ws://localhost.evil.test/ws", false], ["http://127.0.0.1/ws", false], ["https://api.rezoverizo.com/ws", false],
    ["not an address", false], ["", false],
  ];
  for (const [address, allowed] of cases) assert.equal(serviceSockets.mayCarryToken(address), allowed, address);
});

test("reconnect and re-ask waits grow to their caps", () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6].map(serviceSockets.backoffMs), [3000, 6000, 12000, 24000, 48000, 60000, 60000]);
  assert.deepEqual([0, 1, 2, 3, 4].map(serviceSockets.reaskMs), [15000, 30000, 60000, 120000, 120000]);
});

test("the program's version and the offered one", () => {
  const versions = [
    ["1.0.0341", [1, 0, 341]], [" Version 2.3.17 ", [2, 3, 17]], ["VERSION\t1.2.3beta", [1, 2, 3]],
    ["1.0", null], ["1.x.3", null], ["", null], [undefined, null],
  ];
  for (const [text, parsed] of versions) {
    const actual = serviceNotices.parseAppVersion(text);
    assert.deepEqual(actual && [...actual], parsed, String(text));
  }
  const offered = [
    [{ major: 1, minor: 0, builds: { wizard_linux: 342 } }, "1.0.0342"],
    [{ major: 1, minor: 2, builds: { wizard_linux: "12345" } }, "1.2.12345"],
    [{ major: 1, minor: 0, builds: { wizard_linux: "" } }, null],
    [{ major: 1, minor: 0, builds: { wizard_linux: "34a" } }, null],
    [{ major: 1, minor: 0, builds: { wizard_mac: 400 } }, null],
  ];
  for (const [document, text] of offered) {
    const result = serviceNotices.offeredVersion(document, "wizard_linux");
    assert.equal(result && result.text, text, JSON.stringify(document));
  }
  for (const [a, b, newer] of [[[1, 0, 342], [1, 0, 341], true], [[1, 0, 341], [1, 0, 341], false], [[0, 9, 999], [1, 0, 1], false], [[1, 1, 0], [1, 0, 900], true]])
    assert.equal(serviceNotices.isNewer(a, b), newer, `${a} over ${b}`);
});

test("maintenance texts: the expected return and the support address", () => {
  const now = new Date(2026, 0, 5, 9, 0);
  const cases = [
    [new Date(2026, 0, 5, 14, 30).toISOString(), "today at 14:30"],
    [new Date(2026, 0, 6, 8, 5).toISOString(), "tomorrow at 08:05"],
    [new Date(2026, 0, 9, 23, 0).toISOString(), "Jan 9 at 23:00"],
    [new Date(2026, 0, 5, 8, 0).toISOString(), null],
    ["soon", null], [undefined, null], [null, null],
  ];
  for (const [until, text] of cases) assert.equal(serviceNotices.expectedBack(until, now), text, String(until));
  const addresses = [
    ["ops.team-1@rezoverizo.com", "ops.team-1@rezoverizo.com"], ["ops@REZOVERIZO.com", "ops@REZOVERIZO.com"],
    ["ops@evil.test", "support@rezoverizo.com"], ["o+ps@rezoverizo.com", "support@rezoverizo.com"],
    ["a@b@rezoverizo.com", "support@rezoverizo.com"], ["@rezoverizo.com", "support@rezoverizo.com"], [42, "support@rezoverizo.com"],
  ];
  for (const [candidate, address] of addresses) assert.equal(serviceNotices.supportAddress(candidate), address, String(candidate));
});

/* ----- On the page, against a socket server ----- */

/** A ws server on 127.0.0.1; what a connection does is chosen by its path. */
async function socketServer() {
  const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  await once(server, "listening");
  const connections = [];
  server.on("connection", (socket, request) => {
    const record = { path: request.url, frames: [], socket, closed: false };
    connections.push(record);
    socket.on("close", () => { record.closed = true; });
    socket.on("message", (data) => {
      record.frames.push(JSON.parse(String(data)));
      if (record.frames.length !== 1) return;
      if (record.path === "/drop") socket.terminate();
      else if (record.path.startsWith("/close")) socket.close(Number(record.path.slice(6)));
    });
  });
  return {
    connections,
    url: (path) => `ws://127.0.0.1:${server.address().port}${path}`,
    close: () => {
      for (const client of server.clients) client.terminate();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

async function withSockets(options, body) {
  const server = await socketServer();
  try {
    await withWizardPage({ clock: true, ...options }, async (opened) => {
      await until(async () => (await opened.callsOf("checkAuth")).length === 1, "start-up");
      // Every socket the page creates, to wait on its state.
      await opened.page.evaluate(() => {
        const Real = window.WebSocket;
        window.__sockets = [];
        window.WebSocket = class extends Real {
          constructor(...args) {
            super(...args);
            window.__sockets.push(this);
          }
        };
      });
      await body(opened, server);
    });
  } finally {
    await server.close();
  }
}

const socketStates = (page) => page.evaluate(() => window.__sockets.map((s) => s.readyState));
const count = async (opened, name) => (await opened.callsOf(name)).length;
const logLines = async (opened, pattern) => (await opened.callsOf("webDebugLog")).map((p) => p[0]).filter((l) => pattern.test(l));
const consoleMatching = (opened, pattern) => opened.consoleLines.filter((l) => pattern.test(l.text)).map((l) => l.text);

test("a lost job socket is re-synchronised after 3, 6, 12, 24, 48, then 60 s", async () => {
  await withSockets({ answers: { resyncJobStatus: { ok: false } } }, async (opened, server) => {
    await opened.send("connectJobWebSocket", { wsUrl: server.url("/drop"), jobId: "j1", token: "tok" });
    await until(async () => server.connections.length === 1 && server.connections[0].closed, "the dropped socket");
    assert.deepEqual(server.connections[0].frames[0], { type: "auth", token: "tok" });
    const waits = [3000, 6000, 12000, 24000, 48000, 60000, 60000];
    for (const [i, wait] of waits.entries()) {
      await until(async () => (await logLines(opened, /re-synchronising in/)).length === i + 1, `schedule ${i + 1}`);
      assert.match((await logLines(opened, /re-synchronising in/))[i], new RegExp(`in ${wait} ms`));
      await opened.advance(wait - 1);
      assert.equal(await count(opened, "resyncJobStatus"), i, `not before ${wait} ms`);
      await opened.advance(1);
      await until(async () => (await count(opened, "resyncJobStatus")) === i + 1, `resync ${i + 1} at ${wait} ms`);
    }
  });
});

test("focus or connectivity coming back re-synchronises a lost job socket at once", async () => {
  await withSockets({ answers: { resyncJobStatus: { ok: false } } }, async (opened, server) => {
    await opened.send("connectJobWebSocket", { wsUrl: server.url("/drop"), jobId: "j1", token: "tok" });
    await until(async () => (await logLines(opened, /re-synchronising in/)).length === 1, "the first schedule");
    await opened.advance(3000);
    await until(async () => (await logLines(opened, /re-synchronising in 6000 ms/)).length === 1, "the second schedule");
    await opened.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await until(async () => (await count(opened, "resyncJobStatus")) === 2, "the resync on focus");
    // The attempts started afresh: the next wait is 3 s again.
    await until(async () => (await logLines(opened, /re-synchronising in/)).length === 3, "the next schedule");
    assert.match((await logLines(opened, /re-synchronising in/))[2], /in 3000 ms/);
    // A healthy socket is left alone.
    await opened.send("connectJobWebSocket", { wsUrl: server.url("/silent"), jobId: "j1", token: "tok" });
    await until(async () => (await socketStates(opened.page)).at(-1) === 1, "open");
    await opened.page.evaluate(() => window.dispatchEvent(new Event("online")));
    await opened.advance(10);
    assert.equal(await count(opened, "resyncJobStatus"), 2);
  });
});

test("a re-synchronisation refused for the sign-in comes back after the sign-in", async () => {
  for (const [reason, reconnects] of [["auth", true], ["gone", false]]) {
    await withSockets({ answers: { resyncJobStatus: { ok: false, retry: false, reason } } }, async (opened, server) => {
      await opened.send("connectJobWebSocket", { wsUrl: server.url("/drop"), jobId: "j1", token: "tok" });
      await until(async () => (await logLines(opened, /re-synchronising in/)).length === 1, "the schedule");
      await opened.advance(3000);
      await until(async () => (await count(opened, "resyncJobStatus")) === 1, "the resync");
      await opened.advance(10 * 60 * 1000);
      assert.equal(await count(opened, "resyncJobStatus"), 1, `${reason}: the socket is closed`);
      assert.equal(server.connections.length, 1);
      await opened.send("onAuthStateChanged", { status: "success", username: "Ada" });
      if (reconnects) await until(async () => server.connections.length === 2, `${reason}: reconnected after the sign-in`);
      else {
        await opened.advance(1000);
        assert.equal(server.connections.length, 1, `${reason}: not reconnected`);
      }
    });
  }
});

test("a lost arrivals socket reconnects five times, then asks native code again", async () => {
  await withSockets({}, async (opened, server) => {
    await opened.send("onGeoStatusWatch", { wsUrl: server.url("/drop"), token: "tok", measurementId: "m1" });
    for (const [i, wait] of [3000, 6000, 12000, 24000, 48000].entries()) {
      await until(async () => server.connections.length === i + 1 && server.connections[i].closed, `connection ${i + 1} dropped`);
      await until(async () => (await socketStates(opened.page))[i] === 3, `closed on the page ${i + 1}`);
      await opened.advance(wait - 1);
      assert.equal(server.connections.length, i + 1, `not before ${wait} ms`);
      await opened.advance(1);
    }
    await until(async () => server.connections.length === 6 && server.connections[5].closed, "the sixth connection dropped");
    await until(async () => consoleMatching(opened, /^Arrivals: asking again in 15000 ms \(reconnects used up\)$/).length === 1, "the re-ask");
    await opened.advance(15000);
    await until(async () => (await count(opened, "retryArrivalsHydrate")) === 1, "retryArrivalsHydrate");
    assert.equal(server.connections.length, 6);
  });
});

test("a silent job socket is re-synchronised at the first watchdog tick after 70 s", async () => {
  await withSockets({ held: ["resyncJobStatus"] }, async (opened, server) => {
    await opened.send("connectJobWebSocket", { wsUrl: server.url("/silent"), jobId: "j1", token: "tok" });
    await until(async () => server.connections.length === 1 && server.connections[0].frames.length === 1, "auth");
    await until(async () => (await socketStates(opened.page))[0] === 1, "open on the page");
    await opened.advance(70000);
    assert.equal(await count(opened, "resyncJobStatus"), 0);
    await opened.advance(15000);
    await until(async () => (await count(opened, "resyncJobStatus")) === 1, "the resync");
    await until(async () => server.connections[0].closed, "the silent socket dropped");
    // "ok": native code sends a fresh connect; no timer runs meanwhile.
    await opened.release("resyncJobStatus", { ok: true });
    await opened.send("connectJobWebSocket", { wsUrl: server.url("/silent"), jobId: "j1", token: "tok2" });
    await until(async () => server.connections.length === 2 && server.connections[1].frames.length === 1, "the new socket");
    assert.deepEqual(server.connections[1].frames[0], { type: "auth", token: "tok2" });
  });
});

test("job statuses: sign-in trouble keeps the socket; a completion without a file asks native code", async () => {
  await withSockets({ answers: fakeProgramAnswers }, async (opened, server) => {
    const { page } = opened;
    // A calibration of the stored measurement under way, reached by clicks.
    await until(async () => (await shownScreen(page)) === 2, "the welcome screen");
    await page.click("#welcome-create");
    await until(async () => (await page.locator("#measurement-list .library-row").count()) === 1, "the stored row");
    await page.click("#measurement-list .library-row .library-name");
    await walkNewMeasurementTo(opened, 15, {}, 14);
    await page.click("#flow-next");
    await until(async () => (await shownScreen(page)) === 12, "the processing screen");
    await opened.send("connectJobWebSocket", { wsUrl: server.url("/silent"), jobId: "j1", token: "tok" });
    await until(async () => server.connections.length === 1 && server.connections[0].frames.length === 1, "auth");
    const serverSocket = server.connections[0].socket;
    serverSocket.send("{not json");
    serverSocket.send(JSON.stringify({ type: "ping" }));
    serverSocket.send(JSON.stringify({ status: "processing", progress: 0.25 }));
    await until(async () => (await opened.text("#processing-status")).startsWith("Calculating"), "processing");
    assert.ok(consoleMatching(opened, /^Bad WS message$/).length === 1);
    serverSocket.send(JSON.stringify({ status: "error", authRequired: true, reauthTitle: "<b>Signed out</b>", error: "Sign in as ada@example.com" }));
    await until(async () => (await page.textContent("#page-dialog-title")) === "<b>Signed out</b>", "the sign-in-again dialogue");
    assert.match(await page.textContent("#page-dialog-body"), /Sign in as ada@example.com/);
    await opened.advance(30000);
    assert.equal(server.connections[0].closed, false, "the socket stays");
    assert.equal(server.connections.length, 1);
    await page.click('#page-dialog-buttons button:text-is("Sign in")');
    await until(async () => (await count(opened, "login")) >= 1, "login");

    // Another job's end is not this one's: logged, and nothing follows from it.
    serverSocket.send(JSON.stringify({ status: "completed", job_id: "j9" }));
    await until(async () => consoleMatching(opened, /^Ignored a job message about another job: j9$/).length === 1,
      "the other job's message logged");
    assert.equal(await count(opened, "jobCompleted"), 0, "another job's end downloads nothing");
    assert.equal(server.connections[0].closed, false, "another job's end keeps the socket");
    serverSocket.send(JSON.stringify({ status: "completed", job_id: "j1" }));
    await until(async () => (await count(opened, "jobCompleted")) === 1, "jobCompleted");
    assert.deepEqual(await opened.callsOf("jobCompleted"), [["j1"]]);
    await until(async () => server.connections[0].closed, "closed on completion");
    await opened.advance(120000);
    assert.equal(await count(opened, "resyncJobStatus"), 0, "a final status is not re-synchronised");

    // The same statuses from native code: with the file nothing is asked; without a job id the stored one.
    await opened.send("onJobUpdate", { status: "completed", calibrationPath: "/home/u/Calibrations/Room.tessaly-recipe", fromBundle: true });
    assert.equal(await count(opened, "jobCompleted"), 1);
    assert.match(await opened.text("#processing-status"), /Room\.tessaly-recipe/);
    await page.click("#processing-recipe-copy");
    await until(async () => (await count(opened, "saveRecipeCopyAs")) === 1, "the recipe copy");
    await opened.send("onJobUpdate", { status: "complete" });
    await until(async () => (await count(opened, "jobCompleted")) === 2, "jobCompleted again");
    assert.deepEqual((await opened.callsOf("jobCompleted"))[1], ["j1"]);
    const texts = [
      [{ status: "queue_failed", measurementSaved: true }, "Could not queue calibration job. Your measurement has been saved."],
      [{ status: "queue_failed", measurementSaved: false }, "Could not queue calibration job. The service did not confirm that " +
        "your measurement was saved: press Retry to send it again, or Back."],
      [{ status: "queue_failed" }, "Could not queue calibration job. The service did not confirm that " +
        "your measurement was saved: press Retry to send it again, or Back."],
      [{ status: "queue_failed", measurementSaved: true, error: "Queue paused" }, "Queue paused"],
      [{ status: "failed" }, "Processing failed."],
      [{ status: "canceled", error: "<i>Stopped</i>" }, "<i>Stopped</i>"],
      [{ status: "expired" }, "This calibration expired. Please start a new one."],
      [{ status: "calibration_download", progress: 1.7 }, "Downloading your calibration\u2026 100 %"],
    ];
    for (const [status, text] of texts) {
      await opened.send("onJobUpdate", status);
      assert.equal(await opened.text("#processing-status"), text, status.status);
    }
    await opened.send("onJobUpdate", { status: "error", error_message: "Calibration limit reached (10 of 10)" });
    assert.equal(await page.textContent("#page-dialog-title"), "Storage limit reached");
  });
});

test("fork progress: bytes count when there is no percent; cancel tells the server", async () => {
  await withSockets({ answers: fakeProgramAnswers }, async (opened, server) => {
    const { page } = opened;
    // The stored measurement to fork picked by clicks; the program's clone sessions follow.
    await pickStored(opened, "fork");
    await opened.send("onForkCloneSession", { wsUrl: server.url("/fork"), token: "tok" });
    assert.equal(await opened.visible("#fork-overlay"), true);
    await until(async () => server.connections.length === 1 && server.connections[0].frames.length === 1, "auth");
    const serverSocket = server.connections[0].socket;
    const percents = [
      [{ type: "progress", bytes_done: 5, bytes_total: 10 }, "50 %"],
      [{ type: "progress", bytes_done: 5, bytes_total: 0 }, "0 %"],
      [{ type: "progress", bytes_done: 30, bytes_total: 10 }, "100 %"],
      [{ type: "progress", percent: 80, bytes_done: 1, bytes_total: 10 }, "80 %"],
    ];
    for (const [message, text] of percents) {
      serverSocket.send(JSON.stringify(message));
      await until(async () => (await opened.text("#fork-percent")) === text, text);
    }
    await page.click("#fork-cancel");
    await until(async () => server.connections[0].frames.length === 2, "the cancel frame");
    assert.deepEqual(server.connections[0].frames[1], { type: "cancel" });
    await until(async () => (await count(opened, "cancelResumeOrFork")) === 1, "cancelResumeOrFork");
    assert.equal(await opened.visible("#fork-overlay"), false);

    await opened.send("onForkCloneSession", { wsUrl: server.url("/fork"), token: "tok" });
    await until(async () => server.connections.length === 2 && server.connections[1].frames.length === 1, "second fork");
    const result = { measurement_id: "clone-2", original_measurement_id: "m-1" };
    server.connections[1].socket.send(JSON.stringify({ type: "complete", result }));
    await until(async () => (await count(opened, "applyForkCloneResult")) === 1, "applyForkCloneResult");
    assert.deepEqual(await opened.callsOf("applyForkCloneResult"), [[result]]);
    assert.deepEqual(await page.evaluate(() => flowState.lastCloneIds), { "m-1": "clone-2" });
    assert.equal(await opened.visible("#fork-overlay"), false);

    // Back while a fork runs cancels it.
    await opened.send("onForkCloneSession", { wsUrl: server.url("/fork"), token: "tok" });
    await until(async () => server.connections.length === 3 && server.connections[2].frames.length === 1, "third fork");
    // The overlay covers the footer but keeps no focus: Back is reached by the keyboard.
    for (let i = 0; i < 60 && (await page.evaluate(() => document.activeElement.id)) !== "flow-back"; ++i) await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.id), "flow-back");
    await page.keyboard.press("Space");
    await until(async () => server.connections[2].frames.length === 2, "the cancel frame");
    assert.deepEqual(server.connections[2].frames[1], { type: "cancel" });
    await until(async () => (await count(opened, "cancelResumeOrFork")) === 2, "cancelResumeOrFork");
  });
});

test("a fork whose socket is lost or refused ends its overlay and says why", async () => {
  const lost = "The connection to the service was lost while the measurement was being copied. Check your internet connection, then fork it again.";
  for (const [address, what] of [["/drop", "dropped"], [null, "refused (ws:// to another host)"]]) {
    await withSockets({ answers: fakeProgramAnswers }, async (opened, server) => {
      const { page } = opened;
      await pickStored(opened, "fork");
      await opened.send("onForkCloneSession", { wsUrl: address ? server.url(address) : "ws://example.com/fork", token: "tok" });
      await until(async () => !(await opened.visible("#fork-overlay")), `${what}: the overlay gone`);
      await until(async () => (await opened.text("#page-dialog-title")) === "Could not fork measurement", `${what}: the dialog`);
      assert.match(await opened.text("#page-dialog"), new RegExp(lost.replace(/[.?]/g, "\\$&")), what);
      // The fork is over: OK closes the dialog, and Back leaves the screen instead of cancelling
      // a copy that no longer runs.
      const screen = await shownScreen(page);
      await pressDialogButton(page, "Could not fork measurement", "OK");
      await page.click("#flow-back");
      await until(async () => (await shownScreen(page)) !== screen, `${what}: Back leaves the screen`);
      assert.equal(await count(opened, "cancelResumeOrFork"), 0, `${what}: no fork left to cancel`);
    });
  }
});

test("arrivals re-asks wait 15, 30, 60, 120, 120 s; another measurement starts again at 15 s", async () => {
  await withSockets({}, async (opened, server) => {
    const watch = (id) => opened.send("onGeoStatusWatch", { wsUrl: server.url("/close1000"), token: "tok", measurementId: id });
    const plan = [["m1", 15000], ["m1", 30000], ["m1", 60000], ["m1", 120000], ["m1", 120000], ["m2", 15000], ["m2", 30000]];
    for (const [i, [id, wait]] of plan.entries()) {
      await watch(id);
      await until(async () => consoleMatching(opened, /^Arrivals: asking again in/).length === i + 1, `re-ask ${i + 1} planned`);
      assert.match(consoleMatching(opened, /^Arrivals: asking again in/)[i], new RegExp(`in ${wait} ms \\(closed without an answer\\)`));
      await opened.advance(wait - 1);
      assert.equal(await count(opened, "retryArrivalsHydrate"), i, `${id}: not before ${wait} ms`);
      await opened.advance(1);
      await until(async () => (await count(opened, "retryArrivalsHydrate")) === i + 1, `${id}: re-ask at ${wait} ms`);
      assert.deepEqual((await opened.callsOf("retryArrivalsHydrate"))[i], [id]);
    }
    assert.equal(server.connections.length, plan.length, "a re-ask reconnects nothing by itself");
  });
});

test("arrivals: the deadline re-asks at once, 4404 ends the watch, ready hands over", async () => {
  await withSockets({ answers: fakeProgramAnswers }, async (opened, server) => {
    // In a new measurement's first screen, left later by Back.
    await until(async () => (await shownScreen(opened.page)) === 2, "the welcome screen");
    await opened.page.click("#welcome-measure");
    await until(async () => (await shownScreen(opened.page)) === 13, "the checklist");
    await opened.send("onGeoStatusWatch", { wsUrl: server.url("/silent"), token: "tok", measurementId: "m3" });
    await until(async () => server.connections.length === 1 && server.connections[0].frames.length === 1, "auth");
    await opened.advance(15 * 60 * 1000 - 1);
    assert.equal(await count(opened, "retryArrivalsHydrate"), 0);
    await opened.advance(1);
    await until(async () => consoleMatching(opened, /^Arrivals: asking again in/).length === 1, "the deadline re-ask planned");
    assert.match(consoleMatching(opened, /^Arrivals: asking again in/)[0], /in 0 ms/);
    await opened.advance(1);
    await until(async () => (await count(opened, "retryArrivalsHydrate")) === 1, "the deadline re-ask");
    assert.deepEqual(await opened.callsOf("retryArrivalsHydrate"), [["m3"]]);
    await until(async () => server.connections[0].closed, "the watch's socket closed");

    await opened.send("onGeoStatusWatch", { wsUrl: server.url("/close4404"), token: "tok", measurementId: "m4" });
    await until(async () => server.connections.length === 2 && server.connections[1].closed, "closed with 4404");
    await until(async () => (await socketStates(opened.page))[1] === 3, "closed on the page");
    await opened.advance(30 * 60 * 1000);
    assert.equal(await count(opened, "retryArrivalsHydrate"), 1, "no re-ask after 4404");
    assert.equal(server.connections.length, 2, "no reconnect after 4404");

    await opened.send("onGeoStatusWatch", { wsUrl: server.url("/ready"), token: "tok", measurementId: "m5" });
    await until(async () => server.connections.length === 3 && server.connections[2].frames.length === 1, "auth");
    server.connections[2].socket.send(JSON.stringify({ type: "ready" }));
    await until(async () => (await count(opened, "retryArrivalsHydrate")) === 2, "the hand-over");
    assert.deepEqual((await opened.callsOf("retryArrivalsHydrate"))[1], ["m5"]);
    await until(async () => server.connections[2].closed, "closed after ready");

    await opened.send("onGeoStatusWatch", { wsUrl: server.url("/silent"), token: "tok", measurementId: "m6" });
    await until(async () => server.connections.length === 4 && server.connections[3].frames.length === 1, "auth");
    server.connections[3].socket.send(JSON.stringify({ type: "unavailable" }));
    await until(async () => (await count(opened, "arrivalsLayoutUnavailable")) === 1, "unavailable");
    assert.deepEqual(await opened.callsOf("arrivalsLayoutUnavailable"), [["m6"]]);
    assert.equal(await count(opened, "cancelArrivalsHydrate"), 0);

    // Leaving the flow ends a watch.
    await opened.send("onGeoStatusWatch", { wsUrl: server.url("/silent"), token: "tok", measurementId: "m7" });
    await until(async () => server.connections.length === 5 && server.connections[4].frames.length === 1, "auth");
    await opened.page.click("#flow-back");
    await until(async () => (await shownScreen(opened.page)) === 2, "back on the welcome screen");
    await until(async () => (await count(opened, "cancelArrivalsHydrate")) === 1, "cancelArrivalsHydrate");
    await until(async () => server.connections[4].closed, "the watch's socket closed");
    await opened.advance(30 * 60 * 1000);
    assert.equal(await count(opened, "retryArrivalsHydrate"), 2, "no re-ask after leaving");
  });
});

test("a plain ws:// address off this machine gets no token and no socket", async () => {
  await withSockets({}, async (opened) => {
    const address = "ws://192.0.2.10:8080/ws";
    await opened.send("connectJobWebSocket", { wsUrl: address, jobId: "j1", token: "secret-token" });
    await opened.send("onForkCloneSession", { wsUrl: address, token: "secret-token" });
    await opened.send("onGeoStatusWatch", { wsUrl: address, token: "secret-token", measurementId: "m1" });
    assert.deepEqual(await socketStates(opened.page), []);
    const refusals = await logLines(opened, /refused to send the access token to ws:\/\/192\.0\.2\.10:8080\/ws/);
    assert.equal(refusals.length, 3, "each refusal is logged");
    assert.ok(refusals.every((line) => !line.includes("secret-token")), "the token is not logged");
    // Nothing retries a refused address.
    await opened.advance(20 * 60 * 1000);
    assert.equal(await count(opened, "resyncJobStatus"), 0);
    assert.equal(await count(opened, "retryArrivalsHydrate"), 0);
    assert.deepEqual(await socketStates(opened.page), []);
  });
});

const installerDocument = "https://www.rezoverizo.com/installer-version.json";
const maintenanceDocument = "https://www.rezoverizo.com/maintenance-status.json";

test("the update notice offers a newer installer for this platform", async () => {
  const cases = [
    ["newer for linux", "linux", { major: 1, minor: 0, builds: { wizard_linux: 342, wizard_mac: 999 } }, "Update available (1.0.0342) — Download the latest installer"],
    ["only the mac build is newer", "linux", { major: 1, minor: 0, builds: { wizard_linux: 341, wizard_mac: 999 } }, null],
    ["an unknown platform answer: the page's own", "beos", { major: 1, minor: 1, builds: { wizard_linux: 2 } }, "Update available (1.1.0002) — Download the latest installer"],
    ["no builds", "linux", { major: 2, minor: 0 }, null],
  ];
  for (const [name, platform, document, text] of cases) {
    await withWizardPage({
      clock: true,
      answers: { probeBackend: { verdict: "reachable" }, getAppVersion: "1.0.0341", getInstallerVersionPlatform: platform },
      routes: { [installerDocument]: { json: document }, [maintenanceDocument]: { json: { active: false } } },
    }, async (opened) => {
      await until(async () => (await count(opened, "checkAuth")) === 1, "start-up");
      await opened.advance(400);
      await until(async () => opened.fetched.includes(installerDocument), `${name}: fetched`);
      if (text === null) {
        await until(async () => (await count(opened, "getInstallerVersionPlatform")) === 1, "asked");
        await opened.advance(1000);
        assert.equal(await opened.visible("#update-notice"), false, name);
        return;
      }
      await until(async () => opened.visible("#update-notice"), `${name}: the notice`);
      assert.equal(await opened.text("#update-notice"), text, name);
      await opened.page.click("#update-notice");
      await until(async () => (await count(opened, "openUrl")) === 1, "openUrl");
      assert.deepEqual(await opened.callsOf("openUrl"), [["https://www.rezoverizo.com/download"]]);
    });
  }
});

test("the maintenance notice shows the document's texts as text and retries", async () => {
  const active = { active: true, title: "<b>Upgrade</b>", message: "Back soon.", until: "2026-01-05T11:30:00Z", supportEmail: "ops@evil.test" };
  await withWizardPage({
    clock: true,
    answers: { probeBackend: { verdict: "reachable" }, getAppVersion: "1.0.0341", getInstallerVersionPlatform: "linux" },
    routes: { [installerDocument]: { status: 404, json: {} }, [maintenanceDocument]: { json: active } },
  }, async (opened) => {
    const { page } = opened;
    await until(async () => (await count(opened, "checkAuth")) === 1, "start-up");
    await opened.advance(300);
    await until(async () => (await page.textContent("#page-dialog-title")) === "<b>Upgrade</b>", "the notice");
    const body = await page.textContent("#page-dialog-body");
    assert.match(body, /Back soon\./);
    assert.match(body, /Expected back today at \d\d:30\./);
    assert.equal(await page.textContent("#page-dialog-body a"), "support@rezoverizo.com", "only the maker's own addresses");
    await page.click("#page-dialog-body a");
    await until(async () => (await count(opened, "openUrl")) === 1, "the mail link");
    assert.deepEqual(await opened.callsOf("openUrl"), [["mailto:support@rezoverizo.com"]]);
    // Retry while the maintenance is over.
    await page.unroute(maintenanceDocument);
    await page.route(maintenanceDocument, (route) => route.fulfill({ status: 200, contentType: "application/json",
      headers: { "Access-Control-Allow-Origin": "*" }, body: JSON.stringify({ active: false }) }));
    await page.click('#page-dialog-buttons button:text-is("Retry")');
    await until(async () => (await page.textContent("#page-dialog-title")) === "Back online", "back online");
    assert.equal(await opened.visible("#update-notice"), false, "a failed installer document shows nothing");
  });
});
