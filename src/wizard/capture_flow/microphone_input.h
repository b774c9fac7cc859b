#pragma once

#include "wizard/capture_flow/microphone_input_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <atomic>
#include <vector>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;
struct WizardState;

/** What the microphone page keeps of the input: whether the page's level monitor runs and the
    last input peak the device layer reported. The poll, the idle check and teardown read it. */
struct MicrophoneState
{
    bool levelMonitorActive = false; // the page's level monitor; a sensitivity test's metering leaves it as it is
    float inputLevelDb = -100.0f;    // dBFS, last input peak
};

/** The input spectrum the page's level monitor shows: the analyser's newest bands as the poll
    took them, and whether fresh ones wait for the page. */
struct SpectrumState
{
    bool spectrumEnabled = false;
    std::atomic<bool> spectrumReady { false }; // the analyser published new bins
    juce::SpinLock spectrumLock;                // guards spectrumBins
    std::vector<float> spectrumBins;
};

/** The microphone page: the headroom every test signal plays at, the microphone channel, the page's
    level monitor (input metering and the spectrum analyser), the microphone permission, the privacy
    settings and the input-level answer with the level-gate bands.

    The headroom's linear gain is the capture state's (headroomGain), since every capture start and
    test signal reads it; the microphone channel is the wizard state's.

    Threads: every member belongs to the message thread; no lock. Only the permission's answer
    arrives later, posted to the message thread, and it reaches the page's completion alone. The
    host, the wizard state and the headroom gain outlive this object. */
class MicrophoneInput
{
public:
    using Host = MicrophoneInputHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    static constexpr int spectrumBandCount = 256;
    static constexpr double spectrumMinDb = -90.0;

    MicrophoneInput (Host& host, WizardState& wizardState, float& headroomGain, WizardDebugLogger* logger);

    // The page's calls.
    void nativeSetHeadroom (const juce::Array<juce::var>& args, Completion completion);
    void nativeSelectMicChannel (const juce::Array<juce::var>& args, Completion completion);
    void nativeStartLevelMonitor (const juce::Array<juce::var>& args, Completion completion);
    void nativeStopLevelMonitor (const juce::Array<juce::var>& args, Completion completion);
    void nativeGetMicrophonePermissionStatus (const juce::Array<juce::var>& args, Completion completion);
    void nativeRequestMicrophonePermission (const juce::Array<juce::var>& args, Completion completion);
    void nativeOpenMicrophonePrivacySettings (const juce::Array<juce::var>& args, Completion completion);
    void nativeGetInputLevelInfo (const juce::Array<juce::var>& args, Completion completion);

    void setHeadroom (double headroomDb);
    /** Meters the input channel and runs the spectrum analyser at the device rate; tells the page the
        spectrum's shape ("onSpectrumConfig") and keeps the poll running. */
    void startLevelMonitoring (int channel);
    void stopLevelMonitoring();
    /** The level-gate bands ("two_device", "offset_db", "sensitivity", "geo") into info (made an
        object when it is not one). */
    void buildInputLevelInfo (juce::var& info) const;
    juce::var buildInputLevelInfoAnswer();
    /** The device layer's input peak (linear) becomes the last level in dBFS (silence: -100). */
    void notePeak (float peak);

    MicrophoneState& state() noexcept { return microphone; }
    const MicrophoneState& state() const noexcept { return microphone; }
    /** The spectrum the level monitor shows; the controller's poll fills it. */
    SpectrumState& spectrum() noexcept { return spectrumState; }

private:
    Host& host;
    WizardState& wizardState;
    float& headroomGain;
    WizardDebugLogger* logger;
    MicrophoneState microphone;
    SpectrumState spectrumState;
};
} // namespace RezovErizo::Wizard
