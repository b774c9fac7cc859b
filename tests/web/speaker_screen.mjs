// The wizard page signed in and on the speaker table (screen 5) of a new measurement on
// one duplex device at 48 kHz with the given speakers, reached by clicks from the welcome
// screen against the stand-in program. road says what was done before: positions recorded
// (walked on to the measurement screen, then back), a speaker group made (on to the guide
// after the groups, then back), only the first speaker's nearfield captured, or a stored
// measurement resumed instead; Left & Right picked by hand.

import { withWizardPage } from "./page_harness.mjs";
import { fakeProgram, programSetUp, walkNewMeasurementTo, measureOnePosition, skipNearfield, nearfieldFirstOnly, backTo,
  pickStored, shownScreen, waitFor } from "./wizard_fake_program.mjs";

export async function onSpeakerScreen(speakers, road, body) {
  // A resumed measurement brings its first speaker's nearfield capture with it.
  const setUp = { ...programSetUp, speakers, resumeGeoChannels: road.resumed && road.nearfield ? [0] : [] };
  // The removals' answers are each test's own.
  await withWizardPage({ clock: true, answers: { ...fakeProgram(setUp), removeSpeakerFromMeasurements: null } }, async (opened) => {
    const { page } = opened;
    await waitFor(async () => (await shownScreen(page)) === 2, "the welcome screen");
    const steps = { 18: road.nearfield ? nearfieldFirstOnly : skipNearfield };
    // Left & Right chosen by hand (road.leftRight: [left, right]).
    if (road.leftRight) steps[27] = async () => {
      await page.selectOption("#left-speaker", String(road.leftRight[0]));
      await page.selectOption("#right-speaker", String(road.leftRight[1]));
      await page.click("#flow-next");
    };
    if (road.resumed) {
      await pickStored(opened, "resume");
      await page.click("#flow-next");
      await walkNewMeasurementTo(opened, 5, {}, 14);
    } else if (road.positions || road.group) {
      await walkNewMeasurementTo(opened, road.positions ? 10 : 9, steps);
      for (let i = 0; i < (road.positions || 0); ++i) await measureOnePosition(opened);
      await backTo(page, 5);
    } else {
      await walkNewMeasurementTo(opened, 5);
    }
    await waitFor(async () => (await page.locator("#speaker-rows tr").count()) === speakers.length, "the speaker table");
    await body(opened);
  });
}
