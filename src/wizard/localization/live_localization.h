#pragma once

#include "wizard/localization/live_locate_run.h"
#include "wizard/localization/live_localization_host.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Testing
{
struct ControllerProbe;
}

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;
struct WizardState;
struct TimingState;

/** Live microphone localization as the page runs it: the start of a run from the page's
    request (the slot plan, the loopback start marker it may wait for, the absolute decision,
    the re-anchoring of the taus, the delay budget and the run's drift trackers), and what
    every poll tick does while a run goes (the position estimates and the weak-signal notice,
    the start marker's wait, the loopback marker tracker and the device-clock sync reads).
    It owns the run's state (LiveLocateRun) and the sequence of the last estimate sent; the
    live localizer and the loopback engine stay the controller's and are reached through the
    host.

    Threads: every member belongs to the message thread; no lock. The host, the device layer,
    the timing state and the wizard state outlive this object. */
class LiveLocalization
{
public:
    using Host = LiveLocalizationHost;

    LiveLocalization (Host& host, WizardAudioDeviceManager& devices, const TimingState& timing, const WizardState& wizardState);
    ~LiveLocalization();

    /** Starts a run for the page's request (an object), or refuses it and tells the page. A
        start that waits for its loopback start marker enters again from pollStartMarker. */
    void start (const juce::var& request);
    /** The page's stop: the localizer stops and the run's state is forgotten. */
    void stop();
    /** The run's state back to its defaults; the localizer's anchors disarmed. */
    void reset();

    /** The loopback timing reference may be used on this split rig: loopback is chosen and
        enabled, both channels are set and neither is taken by a speaker or the microphone. A
        collision is logged and answers false. */
    bool loopbackReferenceUsable();

    // The poll's duties, in the order a tick runs them.
    /** Sends a new position estimate, or counts a tick without one towards the weak-signal
        notice; a stream restart stops the run. */
    void pushPosition();
    /** The start's wait for its loopback start marker. */
    void pollStartMarker();
    void trackLoopbackMarkers();
    void readDeviceClockSync();

    /** A start waits for its loopback start marker. */
    bool waitingForStartMarker() const noexcept { return state.liveLocalizationActive; }
    LiveLocateRun& run() noexcept { return state; }
    const LiveLocateRun& run() const noexcept { return state; }

private:
    friend struct Testing::ControllerProbe;
    friend struct LocalizationStart;

    Host& host;
    WizardAudioDeviceManager& devices;
    const TimingState& timing;
    const WizardState& wizardState;
    LiveLocateRun state;
    int lastMicPositionSeq = 0; // the localizer's sequence of the estimate sent last

    JUCE_DECLARE_NON_COPYABLE (LiveLocalization)
};
} // namespace RezovErizo::Wizard
