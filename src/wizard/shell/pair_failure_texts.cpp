/*
 * Builds the text for a failed open of an input and output pair, together with the rate advice
 * that goes with it. describePairOpenFailure() reads the recorded failure facts, asks
 * commonSampleRates() for rates only on a mismatch with both rates known, and then picks a
 * mismatch text, the plain reason or a text for one device. The alert call is separate and only
 * hands a title and message to the page.
 */
#include "wizard/device_selection/device_recovery.h"
#include "wizard/shell/controller_parts.h"

#include "wizard/device_selection/device_texts.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <algorithm>

namespace RezovErizo::Wizard
{
// The user text of a failed two-device open with its rate advice, and the page's alert.
// Message thread.

std::vector<double> WebWizardController::commonSampleRates (bool& noCommonRate, bool& ratesKnown)
{
    noCommonRate = false;
    ratesKnown = false;
    // An established session rate is the sole answer. Both flags stay false, so the caller offers
    // no switch rate in this case.
    if (const int sessionHz = effectiveSessionRate(); sessionHz > 0)
        return { (double) sessionHz };

    juce::Array<double> inputRates, outputRates;
    auto* output = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    auto* input = deviceManager.getPairInputDevice();
    // A running pair is asked through its open devices. Otherwise the rates come from the endpoint
    // information of the recorded names.
    if (deviceManager.isPairRunning() && input != nullptr && output != nullptr && input != output)
    {
        inputRates = input->getAvailableSampleRates();
        outputRates = output->getAvailableSampleRates();
    }
    else
    {
        const auto& record = wizardState.deviceSelection;
        // A name the type does not list has no valid information.
        if (! deviceManager.getInputDeviceNames().contains (record.inputDeviceName)
            || ! deviceManager.getOutputDeviceNames().contains (record.outputDeviceName))
            return {};
        inputRates = deviceManager.getInputEndpointInfo (record.inputDeviceName).sampleRates;
        outputRates = deviceManager.getOutputEndpointInfo (record.outputDeviceName).sampleRates;
    }
    // A side without a rate list means unknown, not incompatible, so ratesKnown stays false.
    if (inputRates.isEmpty() || outputRates.isEmpty())
        return {};
    ratesKnown = true;
    auto rates = deviceManager.collectCandidateRates (outputRates.begin(), outputRates.size(), inputRates);
    // The layer tries its candidates highest first; the advice names the lowest first.
    std::sort (rates.begin(), rates.end());
    // Set only after both lists were read, so an empty result with this flag false means the rates
    // could not be determined.
    noCommonRate = rates.empty();
    return rates;
}

juce::String WebWizardController::describePairOpenFailure (const juce::String& text, int onSampleRateCheck,
                                                           double* switchRateOut, bool* fixInPanelOut)
{
    // On this return the two out values keep what the caller put there.
    if (text.isEmpty() || ! deviceManager.isPairTopologyActive())
        return text;
    const auto& facts = deviceManager.getPairOpenFailure();
    const bool bothRates = facts.inputRateHz > 0.0 && facts.outputRateHz > 0.0;
    std::vector<double> common;
    bool noCommonRate = false, ratesKnown = false;
    double sessionHz = 0.0;
    if (facts.rateMismatch && bothRates)
    {
        common = commonSampleRates (noCommonRate, ratesKnown);
        sessionHz = effectiveSessionRate();
    }

    double switchRate = 0.0;
    // A switch is suggested only while no session rate is set; the rates already tried in the
    // reopen chain are passed along.
    if (facts.failed && facts.rateMismatch && effectiveSessionRate() <= 0 && bothRates && ratesKnown && ! common.empty())
        switchRate = suggestSwitchRate (common, deviceRecovery->pairReopenChain().triedWantedRates, facts.inputRateHz, facts.outputRateHz,
                                        facts.failedRateHz);
    if (switchRateOut != nullptr)
        *switchRateOut = switchRate;
    // Unknown rates also give true here, since only a proven lack of a common rate rules the panel
    // out.
    if (fixInPanelOut != nullptr)
        *fixInPanelOut = facts.rateMismatch && bothRates && ! noCommonRate;

    // The out values are already written, so a caller gets them even when no failure is recorded.
    if (! facts.failed)
        return text;
    if (facts.rateMismatch)
        return sampleRateMismatchText (common, noCommonRate, onSampleRateCheck, facts.inputRateHz, facts.outputRateHz,
                                       sessionHz, facts.failedRateHz, switchRate);
    const auto reason = facts.cause == (int) DeviceOpenCause::ownText ? facts.message : text;
    if (facts.side == 0)
        return reason;
    // Side 0 has returned above; 2 is the input and any other value is treated as the output.
    const bool inputSide = facts.side == 2;
    const auto& record = wizardState.deviceSelection;
    return deviceAccessDeniedText (facts.cause,
                                   capitalizeFirst (deviceRoleText (inputSide, inputSide ? record.inputDeviceName
                                                                                         : record.outputDeviceName)),
                                   reason);
}

void WebWizardController::showWizardAlert (const juce::String& title, const juce::String& message)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("title", title);
    object->setProperty ("message", message);
    // The var holds a counted reference to the object, so nothing here deletes it.
    pushToJS ("onShowWizardAlert", juce::var (object));
}
} // namespace RezovErizo::Wizard
