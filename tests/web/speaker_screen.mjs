// The wizard page signed in and on the speaker table (screen 5) of a new measurement on
// one duplex device at 48 kHz, with the given speakers and flow fields.

import { withWizardPage, until } from "./page_harness.mjs";

const signedIn = { probeBackend: { verdict: "reachable" }, checkRecoveryWavSpeakerAlignment: { ok: true, aligned: true, wav_count: 0, remainder: 0 } };

export async function onSpeakerScreen(speakers, fields, body) {
  await withWizardPage({ answers: signedIn }, async (opened) => {
    await until(async () => (await opened.callsOf("checkAuth")).length === 1, "checkAuth");
    await opened.send("onAutoLoginResult", { round: "1", status: "success", username: "Ada" });
    await until(async () => (await opened.page.evaluate(() => currentPage)) === 2, "the welcome screen");
    await opened.page.evaluate((f) => {
      Object.assign(flowState, { currentFlowType: "measure", measureActionMode: "new", deviceTopology: "duplex", holdState: "complete",
        deviceOpen: true, rateCheck: { ...flowState.rateCheck, deviceRateHz: 48000 } }, f);
      pageFlows.navigateTo(5);
    }, fields);
    await opened.send("onSpeakerConfig", speakers);
    await body(opened);
  });
}
