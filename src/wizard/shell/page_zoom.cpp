/*
 * Applies a zoom change to the settings at once and delays only the write to storage. Each
 * accepted change sets savePending and restarts one timer; the timer and flush() both end in
 * saveIfPending(), which writes at most once per pending change.
 */
#include "wizard/shell/page_zoom.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/settings/wizard_config.h"
#include "wizard/shell/wizard_session_factory.h"

namespace RezovErizo::Wizard
{
PageZoom::PageZoom (WizardSessionFactory& sessionPartsToUse, WizardDebugLogger* loggerToUse) : sessionParts (sessionPartsToUse), logger (loggerToUse) {}

void PageZoom::nativeGetZoom (const juce::Array<juce::var>&, juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    completion (sessionParts.settings().uiZoom());
}

void PageZoom::nativeSetZoom (const juce::Array<juce::var>& args, juce::WebBrowserComponent::NativeFunctionCompletion completion)
{
    // A bool or a numeric string fails this test, and the call still completes.
    if (! args.isEmpty() && (args[0].isInt() || args[0].isInt64() || args[0].isDouble()))
    {
        const auto zoom = juce::jlimit (WizardConfig::minimumUiZoom, WizardConfig::maximumUiZoom,
                                        static_cast<float> (static_cast<double> (args[0])));
        sessionParts.settings().setUiZoom (zoom);

        savePending = true;
        // Restarts the wait: changes at 0 ms and 300 ms give one save at about 800 ms.
        saveTimer.cancelAll();
        saveTimer.callAfterDelay (saveDelayMs, [this] { saveIfPending(); });
    }
    completion (juce::var());
}

void PageZoom::flush()
{
    saveIfPending();
    saveTimer.cancelAll();
}

void PageZoom::saveIfPending()
{
    if (! savePending)
        return;
    // Cleared before the save, so a failed save is logged once and not tried again until the next
    // change.
    savePending = false;
    if (! sessionParts.settings().save() && logger != nullptr)
        logger->log (WizardDebugLogger::warning, WizardDebugLogger::ui, "WebWizard: could not save the page zoom");
}
} // namespace RezovErizo::Wizard
