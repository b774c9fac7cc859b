/*
 * Opens a chosen input and output device as one split selection and tells the page how it went. A
 * request resolves both tokens to names, fills the selection record and passes a gate; the gate's
 * callbacks then either open the pair or report a refusal, and both end in one report. That report
 * pushes the result, posts a reopening at another rate, or parks the payload until the clock check
 * has run. These steps share the record, the last split request and the chain of tried rates. A
 * separate path updates the record when a reopen ended on other devices.
 */
#include "wizard/shell/session_timing.h"
#include "wizard/shell/device_recovery.h"
#include "wizard/shell/clock_gate_run.h"
#include "wizard/shell/web_wizard_controller.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "platform/audio/device_type_factory.h"
#include "wizard/audio/devices/device_properties.h"
#include "wizard/device_selection/device_texts.h"
#include "wizard/shell/open_device_reads.h"

#include <cmath>
#include <limits>
#include <utility>

namespace RezovErizo::Wizard
{
// The split selection of a separate input and output device, its result and the selection record
// following what a reopen left open. Message thread.

namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
using Log = WizardDebugLogger;

// Only 1 and 2 name a single side; 0 and other values read as both.
juce::String sideWord (int side)
{
    return side == 2 ? "input" : side == 1 ? "output" : "both";
}

juce::String causeWord (int cause)
{
    switch (cause)
    {
        case 1: return "held";
        case 2: return "disconnected";
        case 3: return "exclusive_access_disabled";
        case 4: return "permission_denied";
        case 5: return "buffer_size";
        default: return "other";
    }
}

juce::String rateText (double hz) { return juce::String (pageRate (hz)); }
} // namespace

void WebWizardController::nativeSelectSplitDevices (const juce::Array<juce::var>& args, Completion completion)
{
    const auto inputToken = args.size() > 0 && ! args[0].isVoid() ? args[0].toString() : juce::String();
    const auto outputToken = args.size() > 1 && ! args[1].isVoid() ? args[1].toString() : juce::String();
    // Only a number counts as a rate: text such as "48000", like a missing argument, gives 0.0.
    const double rate = args.size() > 2 && (args[2].isDouble() || args[2].isInt() || args[2].isInt64()) ? (double) args[2] : 0.0;
    if (outputToken.isNotEmpty())
    {
        // A re-entry posted before this request never runs.
        pairReopenChain.moveOn();
    }
    handleSelectSplitDevices (inputToken, outputToken, rate);
    // The empty completion says only that the call was taken; the outcome reaches the page through
    // pushed events.
    completion (juce::var());
}

void WebWizardController::nativeReleaseSplitDeviceHolds (const juce::Array<juce::var>&, Completion completion)
{
    completion (juce::var());
}

juce::String WebWizardController::splitSideNotConnectedText (bool isInput) const
{
    return deviceNotConnectedText (capitalizeFirst (deviceRoleText (isInput, {})));
}

void WebWizardController::pushSplitInputValidated (bool success, const juce::String& error, const juce::String& inputToken,
                                                   const juce::String& inputName)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("success", success);
    object->setProperty ("error", error);
    if (selection.reportingVasqRefusal && ! success)
        object->setProperty ("vasqRefusal", true);
    object->setProperty ("inputToken", inputToken);
    object->setProperty ("inputName", inputName);
    pushToJS ("onSplitInputValidated", juce::var (object));
}

// Resolves both tokens again and brings the record up to date. The record changes only when both
// names are found and at least one differs, so a vanished device leaves it whole. The names are
// returned either way, and an empty one tells the caller which side is missing. If the output of
// "Mic A + DAC B" now resolves to DAC C, the record becomes "Mic A + DAC C".
std::pair<juce::String, juce::String> WebWizardController::resolveSplitNames (const juce::String& inputToken,
                                                                            const juce::String& outputToken)
{
    const auto inputName = resolveDeviceToken (inputToken, 1).inputName;
    const auto outputName = resolveDeviceToken (outputToken, 2).outputName;
    auto& record = wizardState.deviceSelection;
    if (inputName.isNotEmpty() && outputName.isNotEmpty()
        && (inputName != record.inputDeviceName || outputName != record.outputDeviceName))
    {
        record.inputDeviceName = inputName;
        record.outputDeviceName = outputName;
        record.deviceName = inputName + " + " + outputName;
    }
    return { inputName, outputName };
}

// Three kinds of request arrive here: one with no input token is refused, an input alone is only
// checked for presence, and a full pair goes on to the gate. The selection record is touched only
// for a pair whose names both resolve.
void WebWizardController::handleSelectSplitDevices (const juce::String& inputToken, const juce::String& outputToken,
                                                    double requestedHz)
{
    if (inputToken.isEmpty())
    {
        log (Log::warning, juce::String::fromUTF8 ("WebWizard: selectSplitDevices called with no input token \xe2\x80\x94 ignoring"));
        pushSplitInputValidated (false, "No input device was given.", inputToken, {});
        return;
    }
    if (outputToken.isEmpty())
    {
        const auto inputName = resolveDeviceToken (inputToken, 1).inputName;
        if (inputName.isNotEmpty())
            pushSplitInputValidated (true, {}, inputToken, inputName);
        else
            pushSplitInputValidated (false, splitSideNotConnectedText (true), inputToken, {});
        return;
    }

    const auto inputName = resolveDeviceToken (inputToken, 1).inputName;
    const auto outputName = resolveDeviceToken (outputToken, 2).outputName;
    if (inputName.isEmpty() || outputName.isEmpty())
    {
        reportSplitSelection (inputToken, outputToken, inputName, outputName, {}, false,
                              splitSideNotConnectedText (inputName.isEmpty()));
        return;
    }

    auto& record = wizardState.deviceSelection;
    // The gain and name of an earlier microphone must not stay with the new input. NaN stands for
    // no known gain, where 0 would read as a real value in dB.
    record.micGainDb = std::numeric_limits<double>::quiet_NaN();
    record.micName.clear();
    const bool sameHardware = inputName == outputName;
    record.deviceName = inputName + " + " + outputName;
    record.inputDeviceName = inputName;
    record.outputDeviceName = outputName;
    record.split = true;
    record.splitSameHardware = sameHardware;
    record.aggregate = false;
    deviceManager.splitSharesOneDevice = sameHardware;
    if (sameHardware)
    {
        const auto identifier = deviceManager.endpointIdentity().deviceIdentifierByName (
            inputName, true, Platform::Audio::preferredDeviceTypeName());
        record.aggregate = isAggregateDevice (inputName, identifier);
        log (Log::info, juce::String::fromUTF8 ("WebWizard: Split endpoints share one hardware device \xe2\x80\x94 clock-drift mitigations disabled"));
    }

    const double openRate = openRateFor (requestedHz);
    clockGate->state().clockGateWantedRateHz = openRate;
    // Compared before the stored tokens are overwritten below. A new pair starts with no tried
    // rates, while picking the same pair again keeps them.
    if (inputToken != timing.lastSplitInputName || outputToken != timing.lastSplitOutputName)
        pairReopenChain.forgetRates();
    timing.lastSplitInputName = inputToken;
    timing.lastSplitOutputName = outputToken;
    timing.lastSplitRateHz = requestedHz;

    juce::WeakReference<WebWizardController> weak (this);
    beginVasqGate (
        VasqGateSurface::deviceSelection,
        [weak, inputToken, outputToken, sameHardware, openRate] {
            auto* controller = weak.get();
            if (controller == nullptr)
                return;
            // Looked up again from the tokens, since a device can vanish or change while the gate
            // runs; a missing side then becomes an error with no open tried.
            const auto [input, output] = controller->resolveSplitNames (inputToken, outputToken);
            juce::String error;
            if (input.isNotEmpty() && output.isNotEmpty())
                error = controller->deviceManager.reinitialiseWithDevice (input, output, WizardAudioDeviceManager::TwoStreamPair,
                                                                          -1, -1, openRate, {}, false);
            else
                error = controller->splitSideNotConnectedText (input.isEmpty());
            controller->reportSplitSelection (inputToken, outputToken, input, output, {}, sameHardware, error);
        },
        [weak, inputToken, outputToken, sameHardware] (const juce::String& refusal) {
            auto* controller = weak.get();
            if (controller == nullptr)
                return;
            const auto [input, output] = controller->resolveSplitNames (inputToken, outputToken);
            // The flag is raised just for this report, which reads it to mark the refusal and to
            // skip the work on pair failures. The earlier value is put back rather than false, so
            // an outer report would keep its own setting.
            const bool before = std::exchange (controller->selection.reportingVasqRefusal, true);
            controller->reportSplitSelection (inputToken, outputToken, input, output, {}, sameHardware, refusal);
            controller->selection.reportingVasqRefusal = before;
        });
}

// Turns the outcome of an open into the page's event. The error is taken by value because it may
// be rewritten into the text the page shows. A report ends in one of three ways: the event is
// pushed, a reopening is posted with no event, or the payload waits for the clock gate.
void WebWizardController::reportSplitSelection (const juce::String& inputToken, const juce::String& outputToken,
                                                const juce::String& inputName, const juce::String& outputName,
                                                const juce::String& identifier, bool sameHardware, juce::String error)
{
    const bool incomplete = inputName.isEmpty() || outputName.isEmpty();
    juce::var payload (new juce::DynamicObject());
    auto* object = payload.getDynamicObject();
    object->setProperty ("inputName", inputName);
    object->setProperty ("outputName", outputName);
    object->setProperty ("inputId", inputToken);
    object->setProperty ("outputId", outputToken);
    object->setProperty ("sameHardware", sameHardware);

    auto* open = deviceManager.getJuceDeviceManager().getCurrentAudioDevice();
    if (! incomplete && open != nullptr)
    {
        // A running pair has an input device of its own; otherwise the one open device stands for
        // both sides.
        auto* recorder = deviceManager.isPairRunning() && deviceManager.getPairInputDevice() != nullptr
                             ? deviceManager.getPairInputDevice()
                             : open;
        const auto [inputs, outputs, rate] = noteOpenedCounts (*object, *open, *recorder, inputName, outputName, error);
        if (error.isEmpty())
        {
            double inputNominal = 0.0, outputNominal = 0.0;
            // Differing nominal rates do not fail the selection; they add a warning to a success.
            // The 1 Hz margin lets 48000 and 48000.5 pass as equal, while 44100 and 48000 differ
            // by 3900 and are reported.
            if (deviceManager.getNominalSampleRates (inputNominal, outputNominal)
                && std::abs (inputNominal - outputNominal) > 1.0)
            {
                bool noCommonRate = false, ratesKnown = false;
                const auto common = commonSampleRates (noCommonRate, ratesKnown);
                object->setProperty ("rateMismatch", true);
                object->setProperty ("inputNominalRate", pageRate (inputNominal));
                object->setProperty ("outputNominalRate", pageRate (outputNominal));
                object->setProperty ("rateMismatchText",
                                     sampleRateMismatchText (common, noCommonRate, 0, inputNominal, outputNominal,
                                                             effectiveSessionRate(), 0.0, 0.0));
            }
            if (const auto blocked = blockedMicrophoneKind(); blocked.isNotEmpty())
            {
                object->setProperty ("micPermissionBlocked", true);
                object->setProperty ("micPermissionKind", blocked);
            }
            log (Log::info, "WebWizard: Split devices opened: " + inputName + " (in) + " + outputName
                                + juce::String::fromUTF8 (" (out) \xe2\x80\x94 ") + juce::String (inputs) + " in, "
                                + juce::String (outputs) + " out, " + juce::String (rate) + " Hz");
            resetSpeakersOnDeviceChange (identifier + "|" + inputToken + "|" + outputToken);
        }
    }

    const auto& facts = deviceManager.getPairOpenFailure();
    const bool pairTopology = deviceManager.isPairTopologyActive();
    // The stored pair facts can explain only an open that was tried. After a refusal or with a
    // missing name they could describe an earlier one, so the error text is kept as it came.
    if (error.isNotEmpty() && ! selection.reportingVasqRefusal && ! incomplete)
    {
        if (pairTopology && facts.failed && facts.rateMismatch)
        {
            pairReopenChain.noteTriedRate (facts.failedRateHz);
            const double reopenHz = noteStandardRateAttempt (pairReopenChain, facts.inputRateHz, facts.outputRateHz,
                                                             effectiveSessionRate(), facts.failedRateHz);
            // A rate above zero means try again: if 48000 was asked for and both devices came up
            // at 44100, the pair is reopened at 44100. The return leaves this attempt without an
            // event, so the page is not told of a failure that the next attempt may mend.
            if (reopenHz > 0.0)
            {
                log (Log::info, "WebWizard: Select Output Device (23) / resume-fork gate (14/16): both devices came up at "
                                    + rateText (reopenHz) + " Hz, not the " + rateText (facts.failedRateHz)
                                    + " Hz asked for - reopening at " + rateText (reopenHz) + " Hz (strings round 2, C2)");
                postPairReentry (ClockGateContext::DeviceSelection, reopenHz, 0.0);
                return;
            }
        }
        double switchRate = 0.0;
        error = describePairOpenFailure (error, 0, &switchRate, nullptr);
        if (switchRate > 0.0)
        {
            object->setProperty ("switchRateHz", switchRate);
            object->setProperty ("switchLabel", "Switch both to " + formatKilohertz (switchRate));
        }
    }

    const bool success = error.isEmpty();
    if (success)
        pairReopenChain.forgetRates();
    else
        log (Log::error, "WebWizard: Split device selection failed: " + error);
    object->setProperty ("success", success);
    object->setProperty ("error", error);
    object->setProperty ("inputUid", success ? openEndpointUidDigest (deviceManager, true) : juce::String());
    object->setProperty ("outputUid", success ? openEndpointUidDigest (deviceManager, false) : juce::String());
    if (! incomplete)
        storeDeviceInfoInState (success);
    if (selection.reportingVasqRefusal && ! success)
        object->setProperty ("vasqRefusal", true);

    const bool pairRuns = pairTopology && deviceManager.isPairRunning();
    // A running pair is reported at once only if its clocks have a stored pass for the current
    // epoch. With no verdict, or one that did not pass, the finished payload is parked before the
    // gate starts, and the return keeps the event from going out early.
    if (success && pairRuns)
    {
        const auto verdict = deviceManager.storedClockVerdictFor (deviceManager.currentEpoch());
        if (! verdict.has_value() || ! verdict->pass)
        {
            clockGate->state().pendingSplitDevicesSelected = payload;
            runClockGate (ClockGateContext::DeviceSelection);
            return;
        }
    }
    if (! incomplete && (! success || ! pairRuns))
        pushClockGateState ("none");

    if (! success)
    {
        // The failure facts may stem from an earlier open, so this tells whether they belong to
        // the present error. They are sent either way, and a reader of the telemetry needs this
        // flag to judge them.
        const bool recordIsThisOpen = facts.failed && ! incomplete && ! selection.reportingVasqRefusal && pairTopology;
        // The order matters: facts from another open give open_failed at once, then a rate
        // mismatch wins over the failed rate. With no mismatch, a failed rate of 0 gives
        // refused_before_open and 48000 gives open_failed.
        const juce::String phase = ! recordIsThisOpen ? "open_failed"
                                   : facts.rateMismatch ? "no_common_rate"
                                   : facts.failedRateHz <= 0.0 ? "refused_before_open"
                                                               : "open_failed";
        auto* extra = new juce::DynamicObject();
        extra->setProperty ("side", sideWord (facts.side));
        extra->setProperty ("cause", causeWord (facts.cause));
        extra->setProperty ("held", facts.held);
        extra->setProperty ("rate_mismatch", facts.rateMismatch);
        extra->setProperty ("input_rate_hz", pageRate (facts.inputRateHz));
        extra->setProperty ("output_rate_hz", pageRate (facts.outputRateHz));
        extra->setProperty ("attempted_rate_hz", pageRate (facts.failedRateHz));
        extra->setProperty ("reason", facts.message);
        extra->setProperty ("input_name", inputName);
        extra->setProperty ("output_name", outputName);
        // Only the lengths of the tokens are sent, which still shows whether one was empty.
        extra->setProperty ("input_token_len", inputToken.length());
        extra->setProperty ("output_token_len", outputToken.length());
        extra->setProperty ("record_is_this_open", recordIsThisOpen);
        extra->setProperty ("vasq_refusal", selection.reportingVasqRefusal);
        sendDeviceStateTelemetry ("device_pair", phase, error, juce::var (extra), true);
    }
    pushToJS ("onSplitDevicesSelected", payload);
}

// Moves the selection record to the devices now in use and tells the listeners and the page. An
// empty name keeps that side as it was, so a caller may pass just the side that changed.
void WebWizardController::followSelection (const juce::String& inputName, const juce::String& outputName,
                                           const juce::String& reason, const juce::String& inputId,
                                           const juce::String& outputId)
{
    const auto old = wizardState.deviceSelection;
    auto next = old;
    if (inputName.isNotEmpty())
        next.inputDeviceName = inputName;
    if (outputName.isNotEmpty())
        next.outputDeviceName = outputName;
    // A selection that is not split goes by its output name. A split label is rebuilt only if it
    // had the joined form: "Mic A + DAC B" with a new input Mic C becomes "Mic C + DAC B", while a
    // different label is kept.
    if (! old.split)
        next.deviceName = next.outputDeviceName;
    else if (old.deviceName == old.inputDeviceName + " + " + old.outputDeviceName)
        next.deviceName = next.inputDeviceName + " + " + next.outputDeviceName;

    log (Log::info, "WebWizard: " + reason + " - selection follows: in \"" + old.inputDeviceName + "\" -> \""
                        + next.inputDeviceName + "\", out \"" + old.outputDeviceName + "\" -> \"" + next.outputDeviceName
                        + "\"");
    wizardState.deviceSelection = next;
    // Runs over a copy of the list, so a listener that adds or removes entries does not upset the
    // loop. The record is already the new one when they are called.
    for (auto* listener : std::vector<WizardState::Listener*> (wizardState.listeners))
        listener->selectionChanged();

    auto* object = new juce::DynamicObject();
    object->setProperty ("id", next.split ? juce::String() : selection.selectedDeviceToken);
    object->setProperty ("name", next.deviceName);
    object->setProperty ("inputName", next.inputDeviceName);
    object->setProperty ("outputName", next.outputDeviceName);
    object->setProperty ("split", next.split);
    if (inputId.isNotEmpty() || outputId.isNotEmpty())
    {
        object->setProperty ("inputId", inputId);
        object->setProperty ("outputId", outputId);
    }
    pushToJS ("onSelectionFollowed", juce::var (object));
}
} // namespace RezovErizo::Wizard
