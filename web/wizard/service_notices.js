/* Two notices the page fetches from the maker's site by itself once the service is known
   to be reachable: a newer installer (the installer-version document) and scheduled
   maintenance (the maintenance document). Fetched without cache and without credentials;
   every failure means no notice. Texts from the documents go in as text. */
const serviceNotices = (() => {
  const MAINTENANCE_DELAY_MS = 300;
  const UPDATE_DELAY_MS = 400;
  const DEFAULT_MAINTENANCE_TEXT = "Sign-in, uploads and calibration are paused for scheduled maintenance. " +
    "Your measurements are safe; please try again later.";

  /** [major, minor, build] of the program's version text, or null. */
  function parseAppVersion(text) {
    const parts = String(text === undefined || text === null ? "" : text).trim().replace(/^version\s+/i, "").split(".");
    if (parts.length < 3) return null;
    const numbers = parts.slice(0, 3).map((part) => {
      const digits = /^\d+/.exec(part);
      return digits ? Number(digits[0]) : null;
    });
    return numbers.includes(null) ? null : numbers;
  }

  /** The version the document offers under key, as {parts, text}, or null. */
  function offeredVersion(document, key) {
    const build = document && document.builds ? document.builds[key] : undefined;
    const buildText = build === undefined || build === null ? "" : String(build).trim();
    if (!/^\d+$/.test(buildText)) return null;
    const major = Number(document.major);
    const minor = Number(document.minor);
    if (!Number.isInteger(major) || !Number.isInteger(minor)) return null;
    return { parts: [major, minor, Number(buildText)], text: major + "." + minor + "." + buildText.padStart(4, "0") };
  }

  function isNewer(offered, current) {
    for (let i = 0; i < 3; ++i) if (offered[i] !== current[i]) return offered[i] > current[i];
    return false;
  }

  function detectedPlatform() {
    const agent = navigator.userAgent || "";
    if (/Mac/.test(agent)) return "mac";
    if (/Win/.test(agent)) return "win";
    return "linux";
  }

  async function fetchDocument(address) {
    try {
      const response = await fetch(address, { cache: "no-store", credentials: "omit" });
      if (!response.ok) return null;
      return await response.json();
    } catch (error) {
      return null;
    }
  }

  async function checkForUpdate() {
    const current = parseAppVersion(await callNative("getAppVersion"));
    let platform = "";
    try {
      platform = String((await callNative("getInstallerVersionPlatform")) || "");
    } catch (error) {
      platform = "";
    }
    if (!current) return;
    const document = await fetchDocument(pageAddresses.installerVersionUrl);
    if (!document || typeof document !== "object" || !document.builds) return;
    const key = "wizard_" + (["mac", "win", "linux"].includes(platform) ? platform : detectedPlatform());
    const offered = offeredVersion(document, key);
    if (!offered || !isNewer(offered.parts, current)) return;
    setText("update-notice", "Update available (" + offered.text + ") \u2014 Download the latest installer");
    show("update-notice", true);
  }

  const twoDigits = (n) => String(n).padStart(2, "0");

  /** "today at 14:30", "tomorrow at 09:00" or "Jan 7 at 08:15"; null unless until is a future date. */
  function expectedBack(until, now) {
    if (typeof until !== "string" && typeof until !== "number") return null;
    const back = new Date(until);
    if (Number.isNaN(back.getTime()) || back.getTime() <= now.getTime()) return null;
    const time = twoDigits(back.getHours()) + ":" + twoDigits(back.getMinutes());
    const dayNumber = (d) => Math.round(new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime() / 86400000);
    const days = dayNumber(back) - dayNumber(now);
    if (days === 0) return "today at " + time;
    if (days === 1) return "tomorrow at " + time;
    return back.toLocaleString("en-US", { month: "short" }) + " " + back.getDate() + " at " + time;
  }

  /** The document's support address when it is a plain one of the maker's own domain, else the default. */
  function supportAddress(candidate) {
    const text = typeof candidate === "string" ? candidate.trim() : "";
    const at = text.lastIndexOf("@");
    const local = text.slice(0, at);
    const domain = text.slice(at + 1).toLowerCase();
    return at > 0 && /^[A-Za-z0-9._-]+$/.test(local) && domain === pageAddresses.mailDomain ? text : pageAddresses.supportEmail;
  }

  function mailLine(address) {
    const paragraph = document.createElement("p");
    const link = document.createElement("a");
    link.href = "#";
    link.textContent = address;
    link.addEventListener("click", (event) => {
      event.preventDefault();
      callNative("openUrl", "mailto:" + address);
    });
    paragraph.append("Questions? Write to ", link, ".");
    return paragraph;
  }

  async function checkMaintenance(afterRetry) {
    const status = await fetchDocument(pageAddresses.maintenanceStatusUrl);
    if (!status || typeof status !== "object" || status.active !== true) {
      if (afterRetry) pageDialog.tell("Back online", "The service is available again.");
      return;
    }
    const title = typeof status.title === "string" && status.title ? status.title : "Scheduled maintenance";
    const text = typeof status.message === "string" && status.message ? status.message : DEFAULT_MAINTENANCE_TEXT;
    const back = expectedBack(status.until, new Date());
    const answer = await pageDialog.ask(title, [text, back ? "Expected back " + back + "." : "", mailLine(supportAddress(status.supportEmail))],
      [{ label: "Retry", value: "retry" }, { label: "Continue", value: "continue", primary: true }]);
    if (answer === "retry") checkMaintenance(true);
  }

  /** The first probe verdict was "reachable". */
  function serviceReachable() {
    setTimeout(() => checkMaintenance(false), MAINTENANCE_DELAY_MS);
    setTimeout(() => checkForUpdate(), UPDATE_DELAY_MS);
  }

  function install() {
    byId("update-notice").addEventListener("click", () => callNative("openUrl", pageAddresses.downloadPageUrl));
  }

  return { parseAppVersion, offeredVersion, isNewer, expectedBack, supportAddress, serviceReachable, install };
})();
