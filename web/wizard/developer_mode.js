/* The page's developer mode: controls for the people who build the wizard, such as the
   live-locate recording switch. It is on while the page's local storage holds
   "velko_wizard_developer" = "1"; Ctrl+Shift+D (Cmd+Shift+D) switches it and stores the
   choice. Runs on the page's one thread. */
const DEVELOPER_MODE_KEY = "velko_wizard_developer";

const developerMode = (() => {
  let on = false;
  let changed = () => {};

  function stored() {
    try {
      return window.localStorage.getItem(DEVELOPER_MODE_KEY) === "1";
    } catch (error) {
      return false;
    }
  }

  function set(value) {
    on = Boolean(value);
    try { window.localStorage.setItem(DEVELOPER_MODE_KEY, on ? "1" : "0"); } catch (error) { /* storage off: this page only */ }
    wizardWebLog("developer mode " + (on ? "on" : "off"));
    changed(on);
  }

  /** Reads the stored choice, tells onChange now and on every switch, and listens for the keys. */
  function install(onChange) {
    changed = onChange;
    on = stored();
    changed(on);
    window.addEventListener("keydown", (event) => {
      if (!(event.ctrlKey || event.metaKey) || !event.shiftKey || event.altKey || event.key.toLowerCase() !== "d") return;
      event.preventDefault();
      set(!on);
    });
  }

  return { install, set, isOn: () => on };
})();
