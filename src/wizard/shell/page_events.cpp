/*
 * Sends events from the controller to the page as short scripts. pushToJS checks that there is a
 * receiver, eventScript turns the name and payload into a guarded call, and sendToPage gives it to
 * scriptTarget if set, otherwise to the browser with a rule for how it may queue.
 */
#include "wizard/shell/controller_parts.h"

#include "common/diagnostics/wizard_debug_logger.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr int payloadDecimalPlaces = 15;

// Both guards let an event pass silently when the page has no such function yet. For "onX" without
// payload the script is if(window.nativeBridge&&window.nativeBridge.onX)window.nativeBridge.onX().
juce::String guardedCall (const juce::String& function, const juce::String& argument)
{
    return "if(window.nativeBridge&&window.nativeBridge." + function + ")window.nativeBridge." + function + "(" + argument + ")";
}
} // namespace

juce::String WebWizardController::eventScript (const juce::String& function, const juce::var& payload)
{
    const auto json = juce::JSON::toString (payload, juce::JSON::FormatOptions {}
                                                         .withSpacing (juce::JSON::Spacing::none)
                                                         .withMaxDecimalPlaces (payloadDecimalPlaces));
    return guardedCall (function, json);
}

juce::String WebWizardController::eventScript (const juce::String& function)
{
    return guardedCall (function, {});
}

bool WebWizardController::hasPage() const noexcept
{
    return browser != nullptr || scriptTarget != nullptr;
}

// Call it after hasPage() returned true: without a scriptTarget the browser pointer is used
// unchecked.
void WebWizardController::sendToPage (const juce::String& script, const juce::String& function)
{
    // A scriptTarget takes precedence over the browser and gets the scripts in call order, without
    // the queueing rules below.
    if (scriptTarget)
    {
        scriptTarget (script);
        return;
    }
    // While the page's child lags, the periodic levels and spectra are only worth their moment,
    // and the stream anchor is replaced by the newest; every other event keeps its place.
    using Push = velko::GuardedWebBrowser::Push;
    const auto kind = function == "onLevelUpdate" || function == "onSpectrumUpdate" || function == "onLoopbackMeters"
                          ? Push::freshOnly
                      : function == "onStreamAnchor" ? Push::newestOnly
                                                     : Push::ordered;
    browser->evaluateScript (script, kind, function);
}

void WebWizardController::pushToJS (const juce::String& function, const juce::var& payload)
{
    if (! hasPage())
    {
        log (WizardDebugLogger::error, "WebWizard: pushToJS FAILED - browser is null! function=" + function);
        return;
    }
    sendToPage (eventScript (function, payload), function);
}

// Unlike the version with a payload, this one drops the event without a log entry when there is no
// page.
void WebWizardController::pushToJS (const juce::String& function)
{
    if (hasPage())
        sendToPage (eventScript (function), function);
}
} // namespace RezovErizo::Wizard
