/* The suggestion list of a name field: the names on offer below the field, the top one
   (or the one the arrow keys reached) shown as an inline completion selected after what
   was typed. Tab or Enter takes it, Escape closes the list and drops the completion.
   One list serves the one focused field at a time; a redraw that replaces the field
   marks the old field retired (data-retired) and hands the list over with moveTo. Runs on the page's one thread; names go in as text. */
const nameSuggestions = (() => {
  /** The part of suggestion that completes typed inline: its rest when it begins with
      typed (any case), else "". */
  function inlineCompletion(typed, suggestion) {
    const text = String(typed || "");
    const name = String(suggestion || "");
    if (!text || name.length <= text.length || !name.toLowerCase().startsWith(text.toLowerCase())) return "";
    return name.slice(text.length);
  }

  let list = null;       // the list element, made on first use
  let field = null;      // the field served, while the list is open
  let suggest = null;    // typed text → names on offer
  let items = [];
  let active = 0;
  let typed = "";        // what the user typed; the field may hold a completion after it

  function element() {
    if (!list) {
      list = document.createElement("ul");
      list.className = "name-suggestions";
      list.id = "name-suggestions";
      list.setAttribute("role", "listbox");
      list.hidden = true;
      // Pressing an entry must not take the focus from the field.
      list.addEventListener("mousedown", (event) => event.preventDefault());
      document.body.append(list);
    }
    return list;
  }

  const isOpen = () => !!field && items.length > 0 && !element().hidden;

  function place() {
    const box = field.getBoundingClientRect();
    const ul = element();
    ul.style.left = box.left + window.scrollX + "px";
    ul.style.top = box.bottom + window.scrollY + 2 + "px";
    ul.style.minWidth = box.width + "px";
  }

  function draw() {
    const ul = element();
    ul.replaceChildren(...items.map((name, i) => {
      const item = document.createElement("li");
      item.setAttribute("role", "option");
      item.textContent = name;
      if (i === active) {
        item.classList.add("active");
        item.setAttribute("aria-selected", "true");
      }
      item.addEventListener("click", () => {
        active = i;
        take();
      });
      return item;
    }));
    ul.hidden = items.length === 0;
    if (items.length > 0) place();
  }

  /** Shows the active suggestion inline when it continues what was typed. */
  function complete() {
    const tail = inlineCompletion(typed, items[active]);
    field.value = typed + tail;
    field.setSelectionRange(typed.length, field.value.length);
  }

  function open(input, names) {
    field = input;
    suggest = names;
    typed = input.value;
    items = suggest(typed);
    active = 0;
    draw();
  }

  function close() {
    items = [];
    if (list) list.hidden = true;
    field = null;
  }

  function take() {
    const input = field;
    input.value = items[active];
    close();
    input.setSelectionRange(input.value.length, input.value.length);
  }

  /** What the user typed in input: its value without a completion shown after it. */
  function typedValue(input) {
    return input === field && isOpen() && input.selectionEnd === input.value.length && input.selectionStart === typed.length &&
      input.value.toLowerCase().startsWith(typed.toLowerCase()) ? typed : input.value;
  }

  /** Serves input with the names suggest(typed) gives. */
  function attach(input, names) {
    input.setAttribute("autocomplete", "off");
    input.setAttribute("aria-autocomplete", "both");
    input.addEventListener("input", (event) => {
      open(input, names);
      const atEnd = input.selectionStart === input.value.length;
      if (atEnd && event.inputType && event.inputType.startsWith("insert")) complete();
    });
    input.addEventListener("mousedown", () => { if (!isOpen()) open(input, names); });
    // Leaving keeps what was typed, not a completion that was not taken.
    // A field a redraw replaced (marked retired) hands the list over instead (moveTo).
    input.addEventListener("blur", () => {
      if (field !== input || input.dataset.retired) return;
      input.value = typedValue(input);
      close();
    });
    input.addEventListener("keydown", (event) => {
      if (event.isComposing) return;
      const move = { ArrowDown: 1, ArrowUp: -1 }[event.key];
      if (move) {
        event.preventDefault();
        if (!isOpen()) {
          open(input, names);
          return;
        }
        active = (active + move + items.length) % items.length;
        draw();
        complete();
        return;
      }
      if (!isOpen() || field !== input) return;
      if ((event.key === "Tab" && !event.shiftKey) || event.key === "Enter") {
        event.preventDefault();
        event.stopPropagation();
        take();
      } else if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        input.value = typed;
        close();
      }
    });
  }

  /** A redraw replaced the served field by input: the open list follows it. */
  function moveTo(old, input) {
    if (field !== old || !isOpen()) return;
    const completing = old.value !== typed;
    field = input;
    place();
    if (completing && input.value === typed) complete();
  }

  return { inlineCompletion, attach, moveTo, typedValue, isOpen: () => isOpen(), close };
})();
