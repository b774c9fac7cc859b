#pragma once

#include "wizard/device_selection/session_rate_info_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;
struct WizardState;
struct DeviceState;
struct RecoveryState;
struct TimingState;
struct ClockGateRunState;

/** The device rates as last read from the device layer (Hz); kept while the device is released for a
    panel. */
struct DeviceRateSnapshot
{
    double deviceHz = 0.0;
    double inputHz = 0.0;
    double outputHz = 0.0;
    bool open = false;
};

/** The session's sample-rate state on the page ("onSessionRateState": the session rate against the
    device's, whether capture is blocked and which recovery the page offers) and the Sample Rate Check
    page's rate information ("onSampleRateInfo"), with the device rates last read that both are
    computed from and the log lines of their changes.

    It owns the rate snapshot; the poll, the capture starts and the lost-device reopen read it through
    snapshot(). What was last told and logged stays in the session devices' state (DeviceState), which
    the poll and the idle check compare against; the loss texts are the device recovery's and the owed
    clock check the clock gate's.

    Threads: every member belongs to the message thread; no lock. The host, the device layer, the
    wizard state, the device, recovery, timing and clock gate states outlive this object. */
class SessionRateInfo
{
public:
    using Host = SessionRateInfoHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    SessionRateInfo (Host& host, WizardAudioDeviceManager& devices, const WizardState& wizardState, DeviceState& device,
                     RecoveryState& recovery, const TimingState& timing, ClockGateRunState& clockGate);

    /** The page asks for the rate information again: sent even when it did not change; answers the
        device's rate. */
    void nativeRefreshSampleRateInfo (const juce::Array<juce::var>& args, Completion completion);

    const DeviceRateSnapshot& snapshot() const noexcept { return rates; }
    DeviceRateSnapshot& snapshot() noexcept { return rates; }
    /** Reads the device's rates into the snapshot; nothing while the device is released for a panel. */
    void refreshDeviceRateSnapshot();
    /** The snapshot as refreshDeviceRateSnapshot stores it, from rates already read. */
    void storeDeviceRateSnapshot (double deviceHz, double inputHz, double outputHz);
    /** The device layer is set up for two devices and has not lost them: the screen shows them as a pair. */
    bool pairReported() const;
    /** The nominal rates of the open pair's two sides; both left as they are without an open pair. */
    void readPairStreamRates (double& inputHz, double& outputHz) const;

    /** A session rate is in force and the snapshot is not open or a rate in it is more than 1 Hz off. */
    bool deviceOffSessionRate() const;
    /** The healthy flag of the session-rate state, computed without clearing anything: false while a
        session rate is in force and the snapshot is not open, else while the stream's loss is latched. */
    bool deviceUsableIndication() const;
    /** True when the open pair owes the clock gate a pass and has none for its epoch. */
    bool clockGatePassMissing() const;
    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    bool isTwoDevicePair() const;
    /** The pair's start offset may be measured again (the session-rate state's repark). */
    bool startOffsetReparkOffered() const;

    /** Sends "onSessionRateState" when it changed (force: even when not), logs a change of the
        session rate, the mismatch or the device's health, and keeps the rate poll running while a
        session rate is in force. A healthy device clears the recovery's loss texts. */
    void pushSessionRateState (bool force);
    /** Resyncs the device to its nominal rate (unless released or off the session rate), stores the
        rates, pushes the session-rate state and sends "onSampleRateInfo" when the rates changed (force:
        even when not). A failed resync on the Sample Rate Check page is reported there instead. */
    void pushSampleRateInfo (bool force);

private:
    friend struct Testing::ControllerProbe;

    /** Tells the Sample Rate Check page that a resync reopen failed, through the clock gate's report. */
    void reportResyncFailureOnRateCheck (const juce::String& error);

    Host& host;
    WizardAudioDeviceManager& devices;
    const WizardState& wizardState;
    DeviceState& device;
    RecoveryState& recovery;
    const TimingState& timing;
    ClockGateRunState& clockGate;
    DeviceRateSnapshot rates;

    JUCE_DECLARE_NON_COPYABLE (SessionRateInfo)
};
} // namespace RezovErizo::Wizard
