#include "wizard/device_selection/lost_device_reopen.h"

#include "wizard/device_selection/session_devices.h"
#include "wizard/device_selection/device_recovery.h"

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/shell/wizard_neighbours.h"
#include "wizard/shell/wizard_pages.h"

namespace RezovErizo::Wizard
{
// What the device-recovery steps ask of the lost-device reopen, its reopen rules and the rate
// panel's release: the resolution with its unlisted sides, the refusal before a close, the rules'
// report, the silent-restart decision and the restart's end (LostDeviceReopen). Message thread.

namespace
{
using namespace DeviceIdentityRules;

/** The rules refused the side: another connection or unit under the stored key, or a candidate search
    that found neither a hit nor nothing. */
bool sideRefusedByRules (const SideResolution& side)
{
    return side.sameKeyVerdict == sameKeyOtherKind || side.sameKeyVerdict == otherUnit
           || (side.rulesApplied && side.match != hit && side.match != none);
}

juce::String sideResultWord (const SideResolution& side)
{
    if (side.sameKeyVerdict == otherUnit)
        return "same_key_other_unit";
    if (side.sameKeyVerdict == sameKeyOtherKind)
        return "same_key_other_kind";
    return side.rulesApplied ? juce::String (matchCodeWord (side.match)) : juce::String();
}

juce::var sideReport (const SideResolution& side)
{
    auto* object = new juce::DynamicObject();
    if (const auto result = sideResultWord (side); result.isNotEmpty())
        object->setProperty ("result", result);
    object->setProperty ("same_key", side.sameKeyVerdict != notChecked);
    object->setProperty ("kind_stored", connectionKindLabel (side.storedFacts));
    object->setProperty ("kind_now", connectionKindLabel (side.currentFacts));
    object->setProperty ("candidates", side.matchCount);
    return juce::var (object);
}

bool reportsSide (const SideResolution& side)
{
    return side.rulesApplied || side.sameKeyVerdict != notChecked;
}

/** The side whose verdict the report leads with. */
const SideResolution* primarySide (const DeviceReopenRules::Resolution& r)
{
    const auto strong = [] (const SideResolution& side) {
        return side.sameKeyVerdict == sameKeyOtherKind || side.sameKeyVerdict == otherUnit
               || (side.rulesApplied && side.match > none);
    };
    if (strong (r.output))
        return &r.output;
    if (strong (r.input))
        return &r.input;
    if (r.output.rulesApplied)
        return &r.output;
    if (r.input.rulesApplied)
        return &r.input;
    return nullptr;
}
} // namespace

std::shared_ptr<const LostDeviceReopen::Resolution> LostDeviceReopen::buildResolution (bool beforeClose)
{
    auto resolution = std::make_shared<Resolution> (resolveRules (beforeClose));
    const auto& record = wizardState.deviceSelection;
    // A side without a stored identity can only be found by its name.
    if (record.inputUid.isEmpty())
        resolution->inputUnlistedByName = deviceManager.resolveListedEndpoints (record.inputDeviceName, {}).first.isNotEmpty();
    if (record.outputUid.isEmpty())
        resolution->outputUnlistedByName = deviceManager.resolveListedEndpoints ({}, record.outputDeviceName).first.isNotEmpty();
    return resolution;
}

juce::String LostDeviceReopen::refusalBeforeClose (const Resolution* resolution) const
{
    if (resolution == nullptr || ! (sideRefusedByRules (resolution->input) || sideRefusedByRules (resolution->output)))
        return {};
    return refusalText (*resolution, true);
}

juce::var LostDeviceReopen::report (const Resolution* resolution) const
{
    if (resolution == nullptr || (! reportsSide (resolution->input) && ! reportsSide (resolution->output)))
        return {};
    auto* object = new juce::DynamicObject();
    if (const auto* primary = primarySide (*resolution))
    {
        const auto word = primary->sameKeyVerdict == sameKeyOtherKind ? juce::String ("same_key_other_kind")
                          : primary->sameKeyVerdict == otherUnit      ? juce::String ("same_key_other_unit")
                                                                      : juce::String (matchCodeWord (primary->match));
        object->setProperty ("result", word);
        object->setProperty ("candidates", primary->matchCount);
    }
    auto* sides = new juce::DynamicObject();
    if (reportsSide (resolution->input))
        sides->setProperty ("input", sideReport (resolution->input));
    if (reportsSide (resolution->output))
        sides->setProperty ("output", sideReport (resolution->output));
    object->setProperty ("sides", juce::var (sides));
    if (resolution->oneDeviceRefused)
        object->setProperty ("one_device", true);
    return juce::var (object);
}

bool LostDeviceReopen::pending() const
{
    return recovery.reopenPending
           && (recovery.reopenHoldGeneration == 0 || recovery.reopenHoldGeneration == device.holdGeneration);
}

bool LostDeviceReopen::needsUser() const
{
    // A device no longer listed (unplugged) cannot come back by a silent reopen: the person has
    // to plug it back in, and the page says so instead of waiting for a reopen that never runs.
    const auto& selection = wizardState.deviceSelection;
    if (! selection.split && ! usableDeviceOpen()
        && deviceManager.identifyListedEndpoints (selection.inputDeviceName, selection.outputDeviceName).missingName.isNotEmpty())
        return true;
    const auto& loss = deviceManager.getLossRecord();
    if (deviceManager.isDeadStreamLatched() && loss.valid && loss.reason == "stream_stopped" && ! deviceManager.isAsioDeviceType())
        // A silently reopened stream that never delivered audio needs the user.
        return device.openedBySilentReopen && deviceManager.getLivenessAliveTicks() == 0;
    return deviceManager.isAsioDeviceType();
}

bool LostDeviceReopen::usableDeviceOpen() const
{
    return deviceManager.hasCurrentDevice() && ! deviceManager.isDeadStreamLatched();
}

bool LostDeviceReopen::silentReopenAllowed (bool reopenPending, const Resolution* resolution) const
{
    const int page = host.currentPage();
    const bool rateReadPage = Pages::readsDeviceRate (page) && page != Pages::sampleRateCheck
                              && (page != Pages::preflightChecklist || host.sessionRateHz() > 0);
    const bool unlisted = resolution != nullptr && resolution->unlisted();
    return ! host.isTwoDevicePair() && ! usableDeviceOpen() && rateReadPage && ! device.driverPanelOpen
           && ! device.releasedForRatePanel && ! reopenPending && ! unlisted && ! needsUser();
}

void LostDeviceReopen::endDeviceRestart (const char* reason)
{
    if (! recovery.deviceRestartUnderWay)
        return;
    recovery.deviceRestartUnderWay = false;
    host.log (WizardDebugLogger::info, juce::String ("WebWizard: the audio device restart ended - ") + reason);
    host.pushSessionRateState (true);
}
} // namespace RezovErizo::Wizard
