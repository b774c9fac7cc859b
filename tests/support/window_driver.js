// The window test's input driver, joined into the wizard page only by builds made for that
// test (REZOVERIZO_WINDOW_DRIVER). It connects to the test at the address the program wrote
// into the page and carries out the test's orders as a person would: it clicks elements and
// types into fields that are visible and enabled, found by their visible text or label, and
// tells what the window shows. It writes no page state and calls no native function.
//
// Orders (JSON, each with an "id" that the answer repeats):
//   { op: "look" }                         what is shown: heading, step, dialog, buttons (and
//                                          their places), text
//   { op: "click", text, exact? }          the visible, enabled element with that text or label
//   { op: "type", label, text }            types into the visible field with that label
//   { op: "choose", label, option }        picks the option with that text in a visible list
// An answer is { id, ok: true, look } or { id, ok: false, error, look }.
(() => {
  const address = "@WINDOW_DRIVER_URL@";
  if (!address.startsWith("ws://")) return;

  const words = (text) => String(text || "").replace(/\s+/g, " ").trim();

  function visible(element) {
    if (!element || !element.isConnected) return false;
    if (element.closest("[hidden]")) return false;
    const style = getComputedStyle(element);
    if (style.visibility === "hidden" || style.display === "none") return false;
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  }

  // With a dialog open, only what is in it can be reached.
  function reachableRoot() {
    const open = [...document.querySelectorAll(".backdrop")].filter(visible);
    return open.length ? open[open.length - 1] : document.body;
  }

  const clickable = "button, a, [role=radio], [role=option], [role=button], .device-card, .topology-card, label, summary, li, input[type=checkbox]";

  function labelOf(element) {
    return words(element.getAttribute("aria-label")) || words(element.innerText);
  }

  function enabled(element) {
    return !element.disabled && !element.closest("[disabled]") && element.getAttribute("aria-disabled") !== "true";
  }

  /** The innermost visible, enabled element whose text is `text` (or begins with it). */
  function findByText(text, exact) {
    const wanted = words(text);
    const matches = [...reachableRoot().querySelectorAll(clickable)].filter((element) => {
      if (!visible(element) || !enabled(element)) return false;
      const label = labelOf(element);
      return exact === false ? label.startsWith(wanted) : label === wanted;
    });
    // The innermost: no other match inside it.
    return matches.find((element) => !matches.some((other) => other !== element && element.contains(other))) || null;
  }

  /** The visible field a label, an aria-label or a placeholder names. */
  function findField(name) {
    const wanted = words(name);
    const fields = [...reachableRoot().querySelectorAll("input, textarea, select")].filter((field) => visible(field) && enabled(field));
    return fields.find((field) => {
      if ([field.getAttribute("aria-label"), field.getAttribute("placeholder"), field.title].some((name) => words(name) === wanted)) return true;
      const label = field.closest("label") || (field.id && document.querySelector(`label[for="${field.id}"]`));
      if (!label) return false;
      // The label's own words, without those of the field's options.
      const own = [...label.childNodes].filter((node) => node.nodeType === Node.TEXT_NODE || (node !== field && !node.contains(field) && node.nodeName !== "SELECT"))
        .map((node) => node.textContent).join(" ");
      return words(own) === wanted || words(label.innerText).startsWith(wanted);
    }) || null;
  }

  function pointAt(element) {
    element.scrollIntoView({ block: "center", inline: "nearest" });
    const box = element.getBoundingClientRect();
    return { clientX: box.left + box.width / 2, clientY: box.top + box.height / 2 };
  }

  function press(element) {
    const at = { ...pointAt(element), bubbles: true, cancelable: true, composed: true, view: window, button: 0 };
    element.dispatchEvent(new PointerEvent("pointerdown", { ...at, pointerType: "mouse", isPrimary: true }));
    element.dispatchEvent(new MouseEvent("mousedown", { ...at, buttons: 1, detail: 1 }));
    if (typeof element.focus === "function") element.focus({ preventScroll: true });
    element.dispatchEvent(new PointerEvent("pointerup", { ...at, pointerType: "mouse", isPrimary: true }));
    element.dispatchEvent(new MouseEvent("mouseup", { ...at, detail: 1 }));
    // The click a mouse makes: a label's activates its field, a link's follows it.
    element.dispatchEvent(new MouseEvent("click", { ...at, detail: 1 }));
  }

  function key(field, name, type) {
    return field.dispatchEvent(new KeyboardEvent(type, { key: name, bubbles: true, cancelable: true, composed: true }));
  }

  function typeInto(field, text) {
    press(field);
    // A person selects what is there and types over it.
    field.select();
    for (const ch of [...String(text)]) {
      if (!key(field, ch, "keydown")) continue;
      const start = field.selectionStart ?? field.value.length;
      const end = field.selectionEnd ?? field.value.length;
      const max = field.maxLength > 0 ? field.maxLength : Infinity;
      if (field.value.length - (end - start) < max) {
        field.value = field.value.slice(0, start) + ch + field.value.slice(end);
        field.setSelectionRange(start + 1, start + 1);
        field.dispatchEvent(new InputEvent("input", { data: ch, inputType: "insertText", bubbles: true, composed: true }));
      }
      key(field, ch, "keyup");
    }
    field.dispatchEvent(new Event("change", { bubbles: true }));
  }

  function choose(select, option) {
    const index = [...select.options].findIndex((entry) => words(entry.textContent) === words(option));
    if (index < 0) throw new Error(`no option "${option}" in the list; it offers ${[...select.options].map((o) => `"${words(o.textContent)}"`).join(", ")}`);
    // Focused, not pressed: a press opens the list's own pop-up, which WebKitGTK leaves open.
    pointAt(select);
    select.focus({ preventScroll: true });
    select.selectedIndex = index;
    select.dispatchEvent(new Event("input", { bubbles: true }));
    select.dispatchEvent(new Event("change", { bubbles: true }));
  }

  /** What the window shows: the screen's heading, the step indicator, an open dialog, the
      buttons one can press and the text of the screen. */
  function look() {
    const screen = [...document.querySelectorAll("section.page")].find(visible);
    const root = reachableRoot();
    const dialog = root === document.body ? null : root;
    const heading = screen ? screen.querySelector("h1") : null;
    const step = document.getElementById("step-text");
    return {
      screen: screen ? screen.id : "",
      heading: heading && visible(heading) ? words(heading.innerText) : "",
      step: step && visible(step) ? words(step.innerText) : "",
      dialog: dialog ? words((dialog.querySelector("h2") || dialog).innerText) : "",
      buttons: [...root.querySelectorAll("button")].filter((b) => visible(b) && enabled(b)).map(labelOf),
      // Where each of them is (its label, left and top in CSS pixels) and whether something
      // else lies over its middle: what is under the pointer.
      places: [...root.querySelectorAll("button")].filter((b) => visible(b) && enabled(b)).map((b) => {
        const box = b.getBoundingClientRect();
        const over = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return [labelOf(b), Math.round(box.left), Math.round(box.top), !!over && !b.contains(over)];
      }),
      text: words((dialog || screen || document.body).innerText).slice(0, 4000),
    };
  }

  function carryOut(order) {
    if (order.op === "look") return;
    if (order.op === "click") {
      const element = findByText(order.text, order.exact);
      if (!element) throw new Error(`nothing visible and enabled reads "${order.text}"`);
      press(element);
      return;
    }
    if (order.op === "type" || order.op === "choose") {
      const field = findField(order.label);
      if (!field) throw new Error(`no visible field is labelled "${order.label}"`);
      if (order.op === "type") typeInto(field, order.text);
      else choose(field, order.option);
      return;
    }
    throw new Error(`unknown order ${order.op}`);
  }

  function connect() {
    const socket = new WebSocket(address);
    socket.onmessage = (message) => {
      let order = {};
      let answer;
      try {
        order = JSON.parse(message.data);
        carryOut(order);
        answer = { id: order.id, ok: true };
      } catch (error) {
        answer = { id: order.id, ok: false, error: String(error && error.message ? error.message : error) };
      }
      // The look after two frames: what the input changed is drawn by then.
      requestAnimationFrame(() => requestAnimationFrame(() => {
        try { answer.look = look(); } catch (error) { answer.look = { error: String(error) }; }
        if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(answer));
      }));
    };
    socket.onclose = () => setTimeout(connect, 500);
  }
  connect();
})();
