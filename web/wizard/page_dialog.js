/* The page's one modal dialogue (#page-dialog): a title, paragraphs and buttons. ask()
   resolves with the value of the button pressed; a dialogue replaced by another, or
   closed, resolves with null. Every text goes in as text. */
const pageDialog = (() => {
  let resolveOpen = null;

  function settle(value) {
    const resolve = resolveOpen;
    resolveOpen = null;
    document.getElementById("page-dialog").hidden = true;
    if (resolve) resolve(value);
  }

  /** buttons: [{label, value, primary, danger}] (danger: a choice that deletes something);
      paragraphs: texts, or nodes built by the caller. */
  function ask(title, paragraphs, buttons) {
    settle(null);
    document.getElementById("page-dialog-title").textContent = title;
    const body = document.getElementById("page-dialog-body");
    body.replaceChildren(...[].concat(paragraphs).filter((p) => p !== "" && p !== null && p !== undefined).map((p) => {
      if (typeof p !== "string") return p;
      const paragraph = document.createElement("p");
      paragraph.textContent = p;
      return paragraph;
    }));
    const row = document.getElementById("page-dialog-buttons");
    row.replaceChildren(...buttons.map(({ label, value, primary, danger }) => {
      const button = document.createElement("button");
      button.type = "button";
      button.textContent = label;
      if (primary) button.className = "primary";
      else if (danger) button.className = "danger";
      button.addEventListener("click", () => settle(value));
      return button;
    }));
    document.getElementById("page-dialog").hidden = false;
    return new Promise((resolve) => { resolveOpen = resolve; });
  }

  /** A notice with one OK button. */
  function tell(title, paragraphs) {
    return ask(title, paragraphs, [{ label: "OK", value: true, primary: true }]);
  }

  return { ask, tell, close: () => settle(null), isOpen: () => resolveOpen !== null };
})();
