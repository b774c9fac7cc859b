#pragma once

#include "wizard/capture_flow/capture_guards_host.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
struct DeviceState;
struct ListeningCaptureState;
struct TimingState;
struct WizardState;

/** The guards every capture start shares (a listening position, a nearfield row, a start-offset
    capture): the refusal while the previous sweep is processed or a speaker removal saved, the
    refusal of a device that is lost, closed or off the session's rate, the refusal of a pair
    without a clock-check pass for its current epoch, the session rate's latch at the first
    capture, and the Left timing reference those starts need first. Each refusal is logged and the
    page told; a refused start goes no further.

    Threads: every member belongs to the message thread; no lock. The host and the states outlive
    this object. */
class CaptureGuards
{
public:
    using Host = CaptureGuardsHost;

    CaptureGuards (Host& host, const WizardState& wizardState, DeviceState& device, const TimingState& timing,
                   ListeningCaptureState& capture);

    /** True while the previous sweep's processing or a speaker removal's save runs; the sweep ends
        without a reason. */
    bool refuseWhileBusy (const char* native);
    /** True when the capture must not start for the device: lost or not open, or at a rate that is
        not the session's. A rate left from captures that no longer exist is dropped. */
    bool refuseIfDeviceUnusable (const juce::String& what);
    /** True when a pair has no clock-check pass for its current epoch. */
    bool refuseIfClockGateMissing (const juce::String& what);
    /** The first capture takes the OS input level's copy and latches the device's rate as the
        session's, unless a resume or an earlier capture set it. */
    void latchSessionRateAtFirstCapture();
    /** The output that must be measured first as the Left timing reference: the chosen reference, else
        the Left pin (not a subwoofer or height), else the first output named as Left; -1 when none. */
    int requiredLeftChannel() const;
    /** The Left nearfield capture is the session's timing reference (a pair without the loopback). */
    bool leftNearfieldTimingRefInUse() const;

private:
    Host& host;
    const WizardState& wizardState;
    DeviceState& device;
    const TimingState& timing;
    ListeningCaptureState& capture;

    JUCE_DECLARE_NON_COPYABLE (CaptureGuards)
};
} // namespace RezovErizo::Wizard
