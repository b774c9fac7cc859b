#pragma once

#include "wizard/device_selection/device_reopen_rules.h"
#include "wizard/device_selection/lost_device_reopen_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <array>
#include <memory>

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
struct SelectionState;
class DesktopHostGate;

/** The lost-device reopen and the reopen rules' side of the wizard: which endpoint each side of the
    stored selection may be opened as and what is refused (each refusal logged once per change), the
    user texts of a refusal, the check of a rebound device once it is open, whether a reopen may run
    now (the user's, or the silent one after a loss), the desktop host's gate in front of it, the open
    at the session's rate and what is recorded and told of its end.

    The attempt's state (in flight, serial, the gate serial it waits under, the panel waiting for it,
    its error text, the silent outcome, the restart under way) is the recovery state's, and the flags
    an open leaves are the devices' (DeviceState), since the loss step, the rate panel and the
    session rate read them too; this object keeps only the key of the refusal last logged per side.
    Each attempt carries its serial into the gate's callbacks, which hold this object weakly, so an
    ended or superseded attempt's late answers do nothing.

    Threads: every member belongs to the message thread; no lock. The host, the device layer, the
    wizard state, the device, recovery and selection state and the gate outlive this object. */
class LostDeviceReopen
{
public:
    using Host = LostDeviceReopenHost;
    using Resolution = DeviceReopenRules::Resolution;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    LostDeviceReopen (Host& host, WizardAudioDeviceManager& devices, WizardState& wizardState, DeviceState& device,
                      RecoveryState& recovery, SelectionState& selection, DesktopHostGate& gate);

    // The page's calls; each completes with no value.
    void nativeRetryLostDevice (const juce::Array<juce::var>& args, Completion completion);
    void nativeDeadStreamCloseShown (const juce::Array<juce::var>& args, Completion completion);

    // The reopen rules.
    /** Both sides of the selection against what is listed now; refusals are logged once per change
        (beforeClose only adds that to the lines). */
    Resolution resolveRules (bool beforeClose);
    /** The selection follows endpoints listed again under their identifiers with other names (title null:
        nothing). */
    void followRelistedNames (const Resolution& resolution, const char* title);
    /** The user text of a resolution that cannot be opened; never empty. */
    juce::String refusalText (const Resolution& resolution, bool compact) const;
    /** After an open of rebound endpoints: adopts what came up, or closes it again (false) when it is not
        what the rules chose, with the loss latch put back to lossLatchBefore. */
    bool acceptReboundOpen (const Resolution& resolution, const char* title, bool lossLatchBefore);
    /** The next refusal of either side is logged again, even when it is the same as the last. */
    void forgetLoggedRefusals();

    // What the recovery steps ask of the reopen.
    /** The rules' resolution with the unlisted-by-name sides filled; never null. */
    std::shared_ptr<const Resolution> buildResolution (bool beforeClose);
    /** The user text when the rules refuse either side of the resolution; empty when neither is refused. */
    juce::String refusalBeforeClose (const Resolution* resolution) const;
    /** The rules' rebind report of the resolution; void when there is nothing to say. */
    juce::var report (const Resolution* resolution) const;
    bool silentReopenAllowed (bool reopenPending, const Resolution* resolution) const;
    /** A lost-device reopen is running and still waits for its answer. */
    bool pending() const;
    /** The loss needs the user's reopen (ASIO, or a silent reopen whose stream never delivered). */
    bool needsUser() const;
    /** Ends an automatic device restart (logged with reason, the page told). */
    void endDeviceRestart (const char* reason);

    // The attempt.
    /** Starts one reopen attempt or refuses it; resolution: null when the caller has none. */
    void attempt (bool userInitiated, const Resolution* resolution);
    /** Ends an attempt that opened nothing (logged with reason; a panel that waited is told). */
    void endUnopened (const juce::String& reason);

private:
    friend struct Testing::ControllerProbe;

    /** The checks a reopen the user asked for must pass on page (reopenPending: another one waits). */
    bool userReopenRefused (int page, bool reopenPending) const;
    /** A device is open (both of a pair's devices) and its loss is not latched. */
    bool usableDeviceOpen() const;
    /** The gate let the attempt of serial through: the rules again, the rate, the open and its end. */
    void proceed (bool userInitiated, int serial);
    void refuseAtGate (int serial, const juce::String& text);
    /** Ends an attempt whose selection is not listed (or was refused by the rules). */
    void endUnlisted (const Resolution& resolution);
    /** Tells the rate panel how a reopen that it waited for ended without an open. */
    void pushRatePanelStateAfterReopen();

    Host& host;
    WizardAudioDeviceManager& deviceManager;
    WizardState& wizardState;
    DeviceState& device;
    RecoveryState& recovery;
    SelectionState& selection;
    DesktopHostGate& gate;
    /** The key of the last refusal logged per side (input, output); also known as lastReopenRefusalKeys. */
    std::array<juce::String, 2> lastRefusalKeys;

    JUCE_DECLARE_WEAK_REFERENCEABLE (LostDeviceReopen)
    JUCE_DECLARE_NON_COPYABLE (LostDeviceReopen)
};
} // namespace RezovErizo::Wizard
