/* Screen 13, the pre-flight checklist: four things a person confirms before measuring.
   Each box is one entry of flowState.checklist, the screen's gate; the first three are
   also kept with the measurement (setPreflightCheck), the interface check is proven by the
   device screens that follow. Runs on the page's one thread. */
const checklistScreen = (() => {
  const CHECKLIST_PAGE = 13;
  // The entries native code stores with the measurement's metadata.
  const STORED_CHECKS = 3;

  const boxes = () => [...document.querySelectorAll("#checklist input[data-check]")];

  function render() {
    for (const box of boxes()) box.checked = !!flowState.checklist[Number(box.dataset.check)];
  }

  function ticked(box) {
    const index = Number(box.dataset.check);
    flowState.checklist[index] = box.checked;
    if (index < STORED_CHECKS) callNative("setPreflightCheck", index, box.checked);
    pageFlows.render();
  }

  function install() {
    for (const box of boxes()) box.addEventListener("change", () => ticked(box));
    pageFlows.register(CHECKLIST_PAGE, { enter: render });
  }

  return { install };
})();
