// The page-test harness: one of the programs' pages (web/<program>/<file>) served from a
// loopback server, opened in Debian's chromium (driven by playwright-core, no browser of
// its own), with a stub of JUCE's native bridge in place of the program: the page's
// calls are recorded and answered by handlers the test gives, and the test sends events
// as the program does ("window.nativeBridge.<name>(<json>)").

import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { chromium } from "playwright-core";

const repositoryRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const chromiumPath = process.env.REZOVERIZO_CHROMIUM || "/usr/bin/chromium";

/** Serves one file of web/ at "/" (every path gets it, as the programs' providers do). */
async function servePage(relativePath) {
  const document = await readFile(path.join(repositoryRoot, "web", relativePath));
  const server = createServer((request, response) => {
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    response.end(document);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { server, url: `http://127.0.0.1:${server.address().port}/` };
}

/** JUCE's page-side bridge as the program installs it, answering from window.__stubAnswers. */
function installBridgeStub(functionNames) {
  const listeners = new Map();
  window.__stubCalls = [];
  window.__stubAnswers = window.__stubAnswers || {};
  const complete = (promiseId, result) => {
    for (const listener of listeners.get("__juce__complete") || []) listener({ promiseId, result });
  };
  window.__JUCE__ = {
    initialisationData: { __juce__functions: functionNames },
    backend: {
      addEventListener(name, listener) {
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(listener);
        return [name, listeners.get(name).length - 1];
      },
      removeEventListener() {},
      emitEvent(name, record) {
        if (name !== "__juce__invoke") return;
        window.__stubCalls.push({ name: record.name, params: record.params });
        const answer = window.__stubAnswers[record.name];
        // The program completes every call once, after the page's current task.
        setTimeout(() => complete(record.resultId, typeof answer === "function" ? answer(...record.params) : answer), 0);
      },
    },
  };
}

/** Opens the page with the stub; answers maps function names to a value, or to the text
    of a function (run in the page) that returns the value. */
export async function openPage(relativePath, { functionNames = [], answers = {}, viewport = { width: 1024, height: 720 } } = {}) {
  const { server, url } = await servePage(relativePath);
  const args = typeof process.getuid === "function" && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args });
  const page = await browser.newPage({ viewport });
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  const answerScript = Object.entries(answers)
    .map(([name, value]) => `window.__stubAnswers[${JSON.stringify(name)}] = ${typeof value === "string" && value.startsWith("(") ? value : JSON.stringify(value)};`)
    .join("\n");
  await page.addInitScript(`(${installBridgeStub.toString()})(${JSON.stringify(functionNames)});\n${answerScript}`);
  await page.goto(url);
  return {
    page,
    pageErrors,
    /** The calls the page made so far: [{name, params}]. */
    calls: () => page.evaluate(() => window.__stubCalls),
    /** Sends an event as the program does. */
    send: (name, payload) =>
      page.evaluate(
        ([n, p]) => {
          if (window.nativeBridge && window.nativeBridge[n]) window.nativeBridge[n](p);
        },
        [name, payload]
      ),
    text: (selector) => page.textContent(selector),
    close: async () => {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
