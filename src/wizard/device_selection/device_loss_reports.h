#pragma once

#include "wizard/device_selection/device_loss_reports_host.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;
class SessionDevices;
class DeviceRecovery;
struct RecoveryState;
class DeviceStateTelemetry;
struct WizardState;
struct DeviceLossRecord;

/** Device loss and heal reports: the wizard's side of the moment of loss (the sentence naming the
    disconnected device, the loss step posted), the device-loss telemetry report every handled loss
    sends with its timer, power and OS event sections, the dead stream's close, and the healed
    report that follows a stream which came back alive without a reopen, held back until the
    telemetry's window for the loss report has passed. Its state is the recovery state's
    (DeviceRecovery).

    Threads: every member belongs to the message thread; no lock. Posted steps hold this object
    weakly. The host, the device layer, the wizard state, the session's devices, the recovery
    state and the telemetry outlive this object. */
class DeviceLossReports
{
public:
    using Host = DeviceLossReportsHost;

    DeviceLossReports (Host& host, WizardAudioDeviceManager& devices, const WizardState& wizardState,
                       const SessionDevices& sessionDevices, DeviceRecovery& recovery, DeviceStateTelemetry& telemetry);
    ~DeviceLossReports();

    /** The device layer recognised a loss: its text and page are kept and the loss step posted. */
    void handleDeviceLoss();
    /** postedLossGeneration: the recovery state's lossGeneration when the heal was reported. */
    void handleStreamHealed (int postedLossGeneration);
    void handleDeadStreamClosing();
    /** activity, stream: the dumps made before anything was stopped; reopen: void when there is
        nothing to say. Consumes the capture interruption that rides on it. */
    void reportDeviceLoss (const DeviceLossRecord& record, const juce::var& activity, const juce::var& stream,
                           const juce::var& reopen);
    void scheduleHealFollowUp (const juce::var& payload);
    void fireHealFollowUp (unsigned generation);
    /** When the last device-loss report was queued (monotonic ms), -1 when none was. */
    double lastRecoveryReopenReportMs() const;
    /** The poll's longest recent gaps between ticks on both clocks. */
    juce::var timerGapDiag() const;
    /** The sleep and wake events seen, and how long the machine slept during the current stream. */
    juce::var powerEventsDiag() const;

    static juce::var listedNamesForReport (const juce::StringArray& names, int maxCount);
    static juce::String deviceLossReasonText (bool outputMoved, bool inputMoved, bool pairInputGone, bool selectedOutputGone,
                                              bool streamStopped, bool inputSilent);

private:
    struct ReportContext;

    juce::var buildDeviceLossReport (const ReportContext& context, int maxListedNames) const;

    Host& host;
    WizardAudioDeviceManager& devices;
    const WizardState& wizardState;
    const SessionDevices& sessionDevices;
    DeviceRecovery& deviceRecovery;
    RecoveryState& recovery;
    DeviceStateTelemetry& telemetry;

    JUCE_DECLARE_WEAK_REFERENCEABLE (DeviceLossReports)
    JUCE_DECLARE_NON_COPYABLE (DeviceLossReports)
};
} // namespace RezovErizo::Wizard
