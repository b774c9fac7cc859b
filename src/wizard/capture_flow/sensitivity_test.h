#pragma once

#include "wizard/capture_flow/sensitivity_test_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class MicrophoneInput;
struct WizardState;

/** The sensitivity test's run: the idle check, the poll and the other test signals read whether
    it runs. */
struct SensitivityState
{
    bool sensitivityTestActive = false;
    float sensitivityPeakDb = -100.0f; // dBFS, highest peak of the test
    int sensitivitySpeakerIndex = 0;   // output playing; the row count once it ran out
};

/** The microphone sensitivity test: every enabled loudspeaker plays pink noise for one second in
    turn at the headroom's gain while the input level keeps the loudest peak; then the page gets the
    peak, its verdict against the target band and the gain change to the band's target
    ("onSensitivityResult").

    The test meters the microphone through the microphone page (MicrophoneInput) unless the page's
    own level monitor runs already; the monitor's flag stays the page's.

    Threads: every member belongs to the message thread; no lock. The delayed steps come through
    the host on the message thread. The host, the wizard state and the microphone page outlive this
    object. */
class SensitivityTest
{
public:
    using Host = SensitivityTestHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    static constexpr int stepMs = 1000;

    SensitivityTest (Host& host, const WizardState& wizardState, MicrophoneInput& microphone);

    // The page's calls; each completes with no value.
    void nativeTestSensitivity (const juce::Array<juce::var>& args, Completion completion);
    void nativeStopTestTone (const juce::Array<juce::var>& args, Completion completion);

    /** One second after each loudspeaker started: the next one, or the result. Nothing when the
        test no longer runs. */
    void advance();
    /** The input level (dBFS) just read: the test's peak follows it while the test runs. */
    void noteLevel (float levelDb);
    juce::var buildResult() const;

    SensitivityState& state() noexcept { return run; }
    const SensitivityState& state() const noexcept { return run; }

private:
    void scheduleStep();

    Host& host;
    const WizardState& wizardState;
    MicrophoneInput& microphone;
    SensitivityState run;
};
} // namespace RezovErizo::Wizard
