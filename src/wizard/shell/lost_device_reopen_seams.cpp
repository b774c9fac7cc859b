#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/wizard_pages.h"

namespace RezovErizo::Wizard
{
// What the device-recovery steps ask of the lost-device reopen, its reopen rules and the rate
// panel's release. Until the reopen rules run in this build, no resolution is made: nothing
// is refused before a close and there is no rebind to report; the silent-restart decision
// and the restart's end need no rules and are made here in full. Message thread.

std::shared_ptr<const WebWizardController::LostDeviceReopenResolution> WebWizardController::buildReopenResolution (bool)
{
    return nullptr;
}

juce::String WebWizardController::reopenRefusalBeforeClose (const LostDeviceReopenResolution* resolution) const
{
    juce::ignoreUnused (resolution);
    return {};
}

juce::var WebWizardController::lostDeviceReopenReport (const LostDeviceReopenResolution* resolution) const
{
    juce::ignoreUnused (resolution);
    return {};
}

bool WebWizardController::lostDeviceReopenPending() const
{
    return navigation.reopenPending
           && (navigation.reopenHoldGeneration == 0 || navigation.reopenHoldGeneration == navigation.holdGeneration);
}

bool WebWizardController::silentLostDeviceReopenAllowed (bool reopenPending, const LostDeviceReopenResolution* resolution) const
{
    juce::ignoreUnused (resolution); // no resolution tells of an unlisted device yet
    const bool usableDevice = deviceManager.hasCurrentDevice() && ! deviceManager.isDeadStreamLatched();
    const bool rateReadPage = Pages::readsDeviceRate (currentPage) && currentPage != Pages::sampleRateCheck
                              && (currentPage != Pages::preflightChecklist || effectiveSessionRate() > 0);
    // ASIO keeps the dead stream for the user's Retry: that reopen needs the user.
    const bool needsUser = deviceManager.isAsioDeviceType();
    return ! isTwoDevicePair() && ! usableDevice && rateReadPage && ! streamWatch.driverPanelOpen
           && ! device.releasedForRatePanel && ! reopenPending && ! needsUser;
}

void WebWizardController::endDeviceRestart (const char* reason)
{
    if (! recovery.deviceRestartUnderWay)
        return;
    recovery.deviceRestartUnderWay = false;
    log (WizardDebugLogger::info, juce::String ("WebWizard: the audio device restart ended - ") + reason);
    pushSessionRateState (true);
}

bool WebWizardController::releaseDeviceForPanelStep()
{
    // The device is released for a panel as the rate panel's release does: closed with its
    // reservations kept, its rates frozen at their last reading.
    if (device.releasedForRatePanel)
        return true;
    if (! deviceManager.hasCurrentDevice())
        return false;
    takeDeviceRateSnapshot();
    deviceManager.closeDeviceKeepReservation();
    device.releasedForRatePanel = true;
    return true;
}
} // namespace RezovErizo::Wizard
