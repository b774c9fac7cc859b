/*
 * Prepares the controller's loopback engine and runs its test tone on the page's request. Set-up
 * attaches the engine to the device manager, matches its rate to the device, then applies level
 * and channels before enabling it. The timing state holds the wanted level and channels and the
 * engaged and test flags, so settings made while there is no engine are used once set-up runs.
 */
#include "wizard/shell/session_timing.h"
#include "wizard/shell/web_wizard_controller.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
} // namespace

// The loopback engine's set-up and its test tone, as the timing reference's page
// functions and the capture flow use them.

int WebWizardController::snapLoopbackLevel (int dbfs)
{
    // Three levels exist: -1 and above give 0, -2 to -9 give -3, and anything lower gives -15. So
    // -9 becomes -3, but -10 becomes -15.
    if (dbfs >= -1)
        return 0;
    return dbfs >= -9 ? -3 : -15;
}

void WebWizardController::attachLoopbackController()
{
    // The engaged flag makes repeated calls harmless: the device manager is handed the engine only
    // once while the flag stays up.
    if (timing.loopbackEngaged || loopbackController == nullptr)
        return;
    deviceManager.setLoopbackController (loopbackController.get());
    timing.loopbackEngaged = true;
}

void WebWizardController::syncLoopbackEngineRate()
{
    if (loopbackController == nullptr)
        return;
    const double deviceHz = deviceManager.getCurrentSampleRate();
    // No rate yet: the engine keeps the one it has rather than being rebuilt for nothing.
    if (! std::isfinite (deviceHz) || std::lround (deviceHz) <= 0)
        return;
    // Rounded before comparing, so 47999.6 counts as 48000 and causes no rebuild. A device faster
    // than the engine's maximum gets the maximum.
    const int rate = static_cast<int> (std::min (std::lround (deviceHz), long { LoopbackController::maximumRate }));
    const int previous = loopbackController->adoptedRate();
    if (rate == previous)
        return;

    // The audio calls leave the engine alone while it rebuilds its marker.
    const bool wasEnabled = loopbackController->isEnabled();
    loopbackController->setEnabled (false);
    const bool adopted = loopbackController->prepareForRate (rate);
    // Restores the earlier state even after a refusal; an engine that was off stays off.
    if (wasEnabled)
        loopbackController->setEnabled (true);
    if (! adopted)
        log (WizardDebugLogger::warning, "WebWizard: the loopback engine refused to adopt " + juce::String (rate)
                                             + " Hz (a capture window or the test tone is still armed); it stays at "
                                             + juce::String (previous) + " Hz");
}

void WebWizardController::setUpLoopbackEngine()
{
    attachLoopbackController();
    syncLoopbackEngineRate();
    // The caller must have checked that the engine exists, since the two steps above return
    // quietly on null but this one dereferences it.
    loopbackController->setLevel (snapLoopbackLevel (timing.loopbackLevelDbfs));
    loopbackController->setChannels (timing.loopbackOutputChannel, timing.loopbackInputChannel);
    loopbackController->setEnabled (true);
}

void WebWizardController::nativeSetLoopbackLevelDbfs (const juce::Array<juce::var>& args, Completion completion)
{
    if (! args.isEmpty() && (args[0].isInt() || args[0].isInt64() || args[0].isDouble()))
    {
        const double asked = args[0];
        // The clamp keeps the cast to int within range, and the cast drops the fraction: -9.7
        // becomes -9 and so snaps to -3. NaN or infinity gives -3.
        const int level = std::isfinite (asked) ? static_cast<int> (std::clamp (asked, -1000.0, 1000.0)) : -3;
        timing.loopbackLevelDbfs = level;
        if (loopbackController != nullptr)
        {
            timing.loopbackLevelDbfs = snapLoopbackLevel (level);
            loopbackController->setLevel (timing.loopbackLevelDbfs);
        }
    }
    completion (juce::var());
}

void WebWizardController::nativeStartLoopbackTest (const juce::Array<juce::var>&, Completion completion)
{
    if (loopbackController != nullptr)
    {
        setUpLoopbackEngine();
        loopbackController->setTestTone (true);
        timing.loopbackTestActive = true;
        startTimer (pollIntervalMs); // restarts the count when the poll already runs
    }
    completion (juce::var());
}

void WebWizardController::nativeStopLoopbackTest (const juce::Array<juce::var>&, Completion completion)
{
    if (loopbackController != nullptr)
        loopbackController->setTestTone (false); // fades out; the engine stays enabled
    // Lowered before the idle check, so the ended test is no longer marked active when that check
    // runs.
    timing.loopbackTestActive = false;
    stopTimerIfIdle();
    completion (juce::var());
}
} // namespace RezovErizo::Wizard
