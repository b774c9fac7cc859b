/* Screen 13, the pre-flight checklist: four things a person confirms before measuring.
   Each box is one entry of flowState.checklist, the screen's gate; the first three are
   also kept with the measurement (setPreflightCheck), the interface check is proven by the
   device screens that follow. Runs on the page's one thread. */
const checklistScreen = (() => {
  const CHECKLIST_PAGE = 13;
  // The entries native code stores with the measurement's metadata.
  const STORED_CHECKS = 3;

  // What native code was last told per stored entry; a new run starts unticked, and the
  // answers of an earlier run must not stay in its metadata.
  const sent = [];

  const boxes = () => [...document.querySelectorAll("#checklist input[data-check]")];

  function store(index) {
    const value = !!flowState.checklist[index];
    if (index >= STORED_CHECKS || sent[index] === value) return;
    sent[index] = value;
    callNative("setPreflightCheck", index, value);
  }

  function render() {
    for (const box of boxes()) box.checked = !!flowState.checklist[Number(box.dataset.check)];
    for (let i = 0; i < STORED_CHECKS; ++i) store(i);
  }

  function ticked(box) {
    const index = Number(box.dataset.check);
    flowState.checklist[index] = box.checked;
    store(index);
    pageFlows.render();
  }

  function install() {
    for (const box of boxes()) box.addEventListener("change", () => ticked(box));
    pageFlows.register(CHECKLIST_PAGE, { enter: render });
  }

  return { install };
})();
