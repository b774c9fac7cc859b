/*
 * Gathers the device layer's clock readings for a completion's arrivals object and folds OS
 * input-level readings into a running tally. appendCaptureClockFields writes the clock record
 * first and, when a device pair is open, adds a verdict over the captures' clock map entries.
 * captureOsInputLevel works apart from both and keeps its result in wizardState.
 */
#include "wizard/shell/controller_parts.h"

#include "wizard/calibration_jobs/device_diagnostics.h"
#include "wizard/capture_processing/capture_clock_records.h"
#include "wizard/capture_processing/os_input_level_tally.h"

namespace RezovErizo::Wizard
{
// The clock fields of a completion's arrivals object, read from the device layer and the
// captures' records, and the OS input-level reading folded at every capture start and
// position completion. Message thread only.

void WebWizardController::appendClockRecordFields (juce::DynamicObject& object, WizardAudioDeviceManager& devices,
                                                   bool twoStream)
{
    ClockRecordInputs in;
    const auto& anchor = devices.polledStreamAnchor;
    in.anchorGeneration = anchor.epoch;
    in.anchorOffsetClass = anchor.offsetClass;
    in.anchorOffsetValid = anchor.hasOffset;
    in.anchorOffsetFrames = anchor.offsetFrames;
    in.currentGeneration = currentStreamStartCount (devices);

    if (const auto live = devices.currentStreamAnchor())
    {
        in.liveOk = true;
        in.liveGeneration = static_cast<int> (live->generation);
        in.liveOffsetFrames = live->streamOffsetFrames;
        in.liveMethod = juce::String (live->method);
    }
    else
    {
        // With no live anchor, liveOk and the other live fields keep their defaults; only the
        // method is filled in, from the last one the device layer noted.
        in.liveMethod = devices.getLastAnchorMethod();
    }

    in.pair = devices.isPairOpen();
    if (in.pair)
    {
        // The epoch is read once and used for both calls, so the clock verdict and the stream
        // counters describe the same epoch. clockSteps is filled through the pointer.
        const auto epoch = devices.currentEpoch();
        in.clockFit = devices.clockVerdictForCurrentEpoch (epoch, &in.clockSteps);
        in.counters = devices.streamOffsets (epoch, 0);
    }
    // The qualifier is required: inside this member the plain name finds the class's own overload,
    // which hides the namespace function.
    Wizard::appendClockRecordFields (object, in, twoStream);
}

void WebWizardController::appendCaptureClockFields (juce::DynamicObject& object, bool twoStream, const juce::var* captureRecords,
                                                    int count)
{
    appendClockRecordFields (object, deviceManager, twoStream);
    if (! deviceManager.isPairOpen())
        return;
    AlignmentVerdict verdict;
    appendAlignmentVerdict (verdict, object, collectUsedClockMapEntries (captureRecords, count));
}

void WebWizardController::captureOsInputLevel()
{
    const auto& selection = wizardState.deviceSelection;
    // With the reading switched off the device is not asked, but a not-read result is still folded
    // into the tally below.
    const auto reading = capture.osInputLevelEnabled
                             ? deviceManager.readOsInputLevel (selection.inputDeviceName, wizardState.micInputChannel, selection.aggregate)
                             : notReadOsInputLevel();
    // A split pair's input device; otherwise the one device, which the input name also names.
    const auto& name = selection.inputDeviceName;
    const auto& id = selection.inputUid;
    auto& tally = wizardState.osInputLevel;
    // An empty tally counts as the same device, so the first reading is not taken for a device
    // change. It is worked out before the fold, against the device the tally held until now.
    const bool same = tally.deviceName.isEmpty() || matchesDeviceIdentity (tally, name, id);
    foldOsInputLevel (tally, reading, name, id, same);
}
} // namespace RezovErizo::Wizard
