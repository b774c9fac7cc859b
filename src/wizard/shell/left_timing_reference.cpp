#include "wizard/shell/controller_parts.h"

#include "wizard/localization/live_localization.h"
#include "wizard/device_selection/stream_watch.h"
#include "wizard/clock/timing_references.h"

namespace RezovErizo::Wizard
{
// A reopen of the audio device: what depended on the old stream goes. The reopen moves the
// stream's input/output offset, so the Left fiducial measured on the old stream no longer places
// new captures; the timing references keep it as the canonical record where they can and
// invalidate it.

void WebWizardController::stopLocalizationForDeviceReopen()
{
    parts->streamWatch->finishTestSweep ("the audio device was reopened", true, true);
    parts->timingReferences->recordCanonicalLeftReference();
    parts->timingReferences->invalidateLeftTimingReference ("the audio device was closed and reopened, which moves the input/output offset the fiducial was measured on");
    const bool wasRunning = (localizationController != nullptr && localizationController->isRunning())
                            || parts->liveLocate->run().liveLocalizationActive;
    // The run's ring and anchors describe the stream that went away.
    if (localizationController != nullptr && localizationController->isRunning())
        localizationController->stop();
    parts->liveLocate->reset();
    if (wasRunning)
        pushToJS ("onLocalizationStopped");
    startTimer (33);
}
} // namespace RezovErizo::Wizard
