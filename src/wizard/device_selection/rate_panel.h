#pragma once

#include "wizard/device_selection/rate_panel_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;
struct WizardState;
struct DeviceState;
struct TimingState;
struct ClockGateRunState;
struct PairReopenChain;

/** The operating system's rate panel on the Sample Rate Check page: the device released for it
    (refused while the measurement's rate is fixed), the user's word that the rate was changed, the
    reacquire that reopens the device afterwards at the rate it chooses, and the rate panel's device
    state on the page.

    The release flag, its cause and the window-left flag are the session devices' (DeviceState),
    since the poll, the clock gate and the lost-device reopen read them too; this object keeps
    only which state the page was told last, so that a repeat is not sent again.

    Threads: every member belongs to the message thread; no lock. The reacquire's reopen may run
    later, when the desktop host's gate answers; it holds this object weakly. The host, the device
    layer, the wizard state, the device state, the timing state, the clock gate's state and the pair
    reopen chain outlive this object. */
class RatePanel
{
public:
    using Host = RatePanelHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    RatePanel (Host& host, WizardAudioDeviceManager& devices, const WizardState& wizardState, DeviceState& device,
               const TimingState& timing, ClockGateRunState& clockGate, PairReopenChain& pairReopenChain);
    ~RatePanel();

    // The page's calls.
    void nativeReleaseDeviceForRatePanel (const juce::Array<juce::var>& args, Completion completion);
    void nativeReacquireDeviceAfterRatePanel (const juce::Array<juce::var>& args, Completion completion);
    void nativeUserRateCheck (const juce::Array<juce::var>& args, Completion completion);

    /** Closes the device for the rate panel unless the measurement's rate is fixed; whether it is released. */
    bool releaseDevice();
    /** The user says the rate was changed: the lost single device is reopened, else the device reacquired
        (at rateHz when it is a standard rate asked of a pair without a session rate). */
    void userRateCheck (double rateHz);
    /** Reopens the device after the panel when it was released or the user's check asks for it; else
        tells the page it is ready, or starts the pair's clock check. */
    void reacquire (bool userInitiated, double requestedRateHz, double pairOpenRateHz);

    /** Sends "onRatePanelDeviceState" unless it repeats the state sent last without an error. */
    void pushDeviceState (const juce::String& state, const juce::String& error);
    /** Sends the state with its message, refusal, fix-in-panel flag and the rate to switch both to (when above 0). */
    void pushDeviceStateFull (const juce::String& state, const juce::String& message, const juce::String& error,
                              bool refusal, bool fixInPanel, double switchRateHz);
    /** The next state is sent even when it repeats the last one. */
    void forgetSentState() { lastSentState.clear(); }

    /** What the reacquire found before its reopen, kept for the reopen step. */
    struct ReacquireFacts
    {
        bool offRate = false, reportedRateRefusal = false, standardRateRequest = false, pairIncomplete = false;
        double requestedRateHz = 0.0, pairOpenRateHz = 0.0;
        bool lossLatched = false; // the loss latch as the reopen was asked for
        int releaseCause = 0;     // deviceReleaseCause then
        bool pairReentry = false; // a pair re-entry asked
    };
    /** The rate the reopen asks for: the session's, a standard rate asked of a pair, the dropout climb's
        open rate, the single device's own standard rate, else its highest up to 96 kHz (96 kHz without one). */
    double reacquireTargetRate (const ReacquireFacts& facts) const;

private:
    void reopenAfterRatePanel (const ReacquireFacts& facts);

    Host& host;
    WizardAudioDeviceManager& devices;
    const WizardState& wizardState;
    DeviceState& device;
    const TimingState& timing;
    ClockGateRunState& clockGate;
    PairReopenChain& pairReopenChain;
    juce::String lastSentState; // the rate panel's device state sent last; also known as lastRatePanelState

    JUCE_DECLARE_WEAK_REFERENCEABLE (RatePanel)
    JUCE_DECLARE_NON_COPYABLE (RatePanel)
};
} // namespace RezovErizo::Wizard
