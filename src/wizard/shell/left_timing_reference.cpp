#include "wizard/shell/session_timing.h"
#include "wizard/shell/web_wizard_controller.h"

#include "wizard/shell/live_localization.h"

namespace RezovErizo::Wizard
{
// The Left timing reference across a reopen of the audio device: a reopen moves the stream's
// input/output offset, so the fiducial measured on the old stream no longer places new
// captures. The session keeps it as the canonical record a Left measured again is compared
// with, and the live reference waits for that new measurement.

void WebWizardController::recordCanonicalLeftReference()
{
    // A start-offset measurement could be offered once captures exist; it is possible while
    // the Left nearfield reference is active on the stream the captures are on.
    const bool offerable = hasSessionCaptures();
    const bool possible = offerable && timing.leftFiducialEstablished && timing.timingReferenceMode == "nearfield_left"
                          && timing.timingReferenceEpochKey.isNotEmpty() && timing.timingReferenceEpochKey == deviceManager.timingEpochKey();
    if (possible)
    {
        auto* canonical = new juce::DynamicObject();
        canonical->setProperty ("reference", timing.leftFiducialArrival);
        canonical->setProperty ("mode", "nearfield_left");
        timing.canonicalTimingReference = makeVarObject ({ { "mode", "nearfield_left" },
                                                         { "left_channel", timing.leftReferenceChannel },
                                                         { "fiducial", timing.leftFiducial },
                                                         { "fiducial_arrival", timing.leftFiducialArrival },
                                                         { "fiducial_snr_db", timing.leftFiducialSnrDb },
                                                         { "canonical", juce::var (canonical) },
                                                         { "in_session_reopen", true } });
        timing.canonicalLeftReferenceHeld = true;
        log (WizardDebugLogger::info, "WebWizard: this session's Left reference recorded as the canonical before the device reopen (in-session re-park; Left ch "
                                          + juce::String (timing.leftReferenceChannel) + ", arrival " + juce::String (timing.leftFiducialArrival, 3)
                                          + ", fiducial epoch " + juce::String (timing.timingReferenceStreamEpoch) + " " + timing.timingReferenceEpochKey + ")");
        pushSessionRateState (false);
    }
    else if (offerable)
    {
        log (WizardDebugLogger::warning, "WebWizard: in-session reopen - captures off the Left reference's stream, or no valid Left reference; no canonical recorded (fiducial epoch "
                                             + juce::String (timing.timingReferenceStreamEpoch) + " \"" + timing.timingReferenceEpochKey + "\", valid "
                                             + (timing.leftFiducialEstablished ? "yes" : "no") + ")");
    }
}

void WebWizardController::clearCrossSessionOffset() { sessionTiming->clearCrossSessionOffset(); }

void WebWizardController::dropLeftReferenceAndCrossSessionOffset()
{
    timing.leftFiducialEstablished = false;
    if (timing.timingReferenceMode == "nearfield_left")
        timing.timingReferenceMode.clear();
    clearCrossSessionOffset();
}

void WebWizardController::invalidateLeftTimingReference (const juce::String& reason)
{
    if (! timing.leftFiducialEstablished && ! timing.crossSessionOffsetApplied)
        return;
    dropLeftReferenceAndCrossSessionOffset();
    log (WizardDebugLogger::info, juce::String::fromUTF8 ("WebWizard: invalidated the Left nearfield timing reference and the cross-session offset \xe2\x80\x94 ")
                                      + reason + "; measure Left again to re-establish them");
    pushSessionRateState (false);
}

void WebWizardController::stopLocalizationForDeviceReopen()
{
    finishGeoTestSweep ("the audio device was reopened", true, true);
    recordCanonicalLeftReference();
    invalidateLeftTimingReference ("the audio device was closed and reopened, which moves the input/output offset the fiducial was measured on");
    const bool wasRunning = (localizationController != nullptr && localizationController->isRunning())
                            || liveLocate->run().liveLocalizationActive;
    // The run's ring and anchors describe the stream that went away.
    if (localizationController != nullptr && localizationController->isRunning())
        localizationController->stop();
    liveLocate->reset();
    if (wasRunning)
        pushToJS ("onLocalizationStopped");
    startTimer (33);
}
} // namespace RezovErizo::Wizard
