// Speaker roles read from free-text speaker names.

import { test } from "node:test";
import assert from "node:assert/strict";
import { loadWizardScript } from "./wizard_scripts.mjs";

const { identifySpeakerRole, isHeightRole } = loadWizardScript("speaker_roles.js", ["identifySpeakerRole", "isHeightRole"]);

test("names give their roles, the first matching rule winning", () => {
  const cases = [
    ["Sub L", "LFE"], ["Subwoofer", "LFE"], ["LFE", "LFE"], ["low-freq", "LFE"], ["SW 2", "LFE"],
    ["Top Center", "Voice of God"], ["VoG", "Voice of God"], ["voice of god", "Voice of God"],
    ["Top Front Left", "Left Top Front"], ["Left Top Front", "Left Top Front"], ["TFR", "Right Top Front"],
    ["Right Top Rear", "Right Top Rear"], ["height rear l", "Left Top Rear"], ["ltm", "Left Top Middle"],
    ["Right Height", "Right Top Front"], ["l_height", "Left Top Front"],
    ["Left Wide", "Left Wide"], ["RW", "Right Wide"],
    ["Left Rear Side", "Left Rear Side"], ["Left Side", "Left Side"], ["rss", "Right Side"],
    ["Rear Left", "Left Rear"], ["Right Back Surround", "Right Rear"],
    ["L Surr", "Left Surround"], ["Right Surround", "Right Surround"], ["SL", "Left Surround"],
    ["C", "Center"], ["Centre", "Center"], ["FC", "Center"],
    ["Left", "Left"], ["Front Left", "Left"], ["l", "Left"], ["FR", "Right"], ["Right", "Right"], ["  right.  ", "Right"],
    ["Leftover", null], ["", null], [null, null], ["Speaker 3", null], ["Height", null],
  ];
  for (const [name, role] of cases) assert.equal(identifySpeakerRole(name), role, String(name));
});

test("the seven overhead roles are heights", () => {
  assert.deepEqual(["Left Top Front", "Voice of God", "Right Top Middle", "Left", "LFE", null].map(isHeightRole), [true, true, true, false, false, false]);
});
