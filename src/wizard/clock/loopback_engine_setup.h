#pragma once

#include "wizard/clock/loopback_engine_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;
struct TimingState;

/** The loopback engine's set-up and its test tone: the engine handed to the master audio callback
    once, prepared for the device rate, at the snapped level on the chosen channels; the page's
    "setLoopbackLevelDbfs", "startLoopbackTest" and "stopLoopbackTest"; and the stop recovery that
    reads a recorded listening position's markers back. The level, channels, test
    flag, engaged flag and the positions' results are the session timing's (TimingState), which the timing reference's page
    functions, the poll and the upload metadata read too.

    Threads: every member belongs to the message thread; no lock. The engine's own settings are
    atomics its audio calls read. The host, the device layer and the timing state outlive this
    object. */
class LoopbackEngineSetup
{
public:
    using Host = LoopbackEngineHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    LoopbackEngineSetup (Host& host, WizardAudioDeviceManager& devices, TimingState& timing);

    /** The level the engine plays at for an asked one: -1 dBFS or more gives 0, -2 to -9
        gives -3, -10 or less gives -15. */
    static int snapLevel (int dbfs);

    /** Hands the engine to the master audio callback, once. */
    void attach();
    /** Prepares the engine for the device rate (rounded, at least 1 Hz) when it runs at
        another; a refusal keeps the old rate and is logged. */
    void syncRate();
    /** Attached, at the device rate, at the snapped level, on the chosen channels, enabled. */
    void setUp();

    /** The armed stop recovery of the last recorded listening position: once the stop window is
        complete, its start and stop markers give the position's drift and start time (kept by the
        position's sid, logged), and the recovery is disarmed. An incomplete window waits for the
        next tick unless finalAttempt, which records a failed result. Nothing armed or no engine:
        disarmed. */
    void runStopRecovery (bool finalAttempt);

    // The page's functions; each answers nothing.
    /** A number is kept as the asked level; with an engine it is snapped and applied. */
    void nativeSetLoopbackLevelDbfs (const juce::Array<juce::var>& args, Completion completion);
    /** With an engine: set up, the test tone on and the poll started. */
    void nativeStartLoopbackTest (const juce::Array<juce::var>& args, Completion completion);
    /** The tone fades out; the engine stays enabled. */
    void nativeStopLoopbackTest (const juce::Array<juce::var>& args, Completion completion);

private:
    Host& host;
    WizardAudioDeviceManager& devices;
    TimingState& timing;

    JUCE_DECLARE_NON_COPYABLE (LoopbackEngineSetup)
};
} // namespace RezovErizo::Wizard
