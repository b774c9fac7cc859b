#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/geometry_rows.h"

#include <algorithm>

namespace RezovErizo::Wizard
{
// The end of a geometry test sweep, whichever way it ends (done, stopped by the page, the
// device, the watchdog, a page change or teardown). Message thread.

void WebWizardController::finishGeoTestSweep (const juce::String& reason, bool stopped, bool notifyPage)
{
    if (! geometry->testSweepActive())
        return;

    int played = 0, total = 0;
    if (auto* source = streamWatch.geoTestSweepSource.get())
    {
        // The source is emptied only once it is out of the mixer: the removal returns when no
        // block renders it any more, so the audio thread never reads a play list being cleared.
        deviceManager.removeAudioSource (source);
        total = source->getPlayCount();
        played = std::min (total, (int) source->getPlayIndex());
        source->stop();
    }

    const int id = geometry->currentTestId();
    const int parked = geometry->testParkedChannel();
    geometry->endTestSweep();
    streamWatch.geoTestSweepProgressIndex = -1;

    log (WizardDebugLogger::info, juce::String ("WebWizard: geoTestSweep ") + (stopped ? "STOP" : "DONE") + " id="
                                      + juce::String (id) + " parked=" + juce::String (parked) + " played="
                                      + juce::String (played) + "/" + juce::String (total) + " (" + reason + ")");
    if (! notifyPage)
        return;

    auto event = juce::var (new juce::DynamicObject());
    event.getDynamicObject()->setProperty ("test_id", id);
    event.getDynamicObject()->setProperty ("parked_ch", parked);
    event.getDynamicObject()->setProperty ("stopped", stopped);
    pushToJS ("onGeoTestSweepDone", event);
    stopTimerIfIdle();
}
} // namespace RezovErizo::Wizard
