// The wizard page's area scripts (web/wizard/*.js) outside a browser: a script runs in a
// fresh context of its own, strict as the joined page is, and hands back the top-level
// names asked for. For the pure functions of an area; screens are tried on the real page.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const pageFolder = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "web", "wizard");

/** Runs web/wizard/<file> with the given globals (e.g. a fake clock) and returns an object
    of its top-level names in `names`. A name the script does not declare throws. */
export function loadWizardScript(file, names, globals = {}) {
  const source = readFileSync(path.join(pageFolder, file), "utf8");
  const context = vm.createContext({ console, Math, ...globals });
  const exported = `\n;({ ${names.join(", ")} })`;
  return vm.runInContext(`"use strict";\n${source}${exported}`, context, { filename: file });
}
