#pragma once

// The device manager's side of input monitoring, played by the test: a real master callback
// (and a pair input callback following it), the pair flag, the rate and the answers the
// monitor asks for, and block buffers that the test hands to the callbacks as a device would.

#include "common/diagnostics/wizard_debug_logger.h"
#include "wizard/audio/devices/master_audio_callback.h"
#include "wizard/audio/monitor/input_monitor.h"

#include <atomic>
#include <vector>

namespace RezovErizo::Testing
{
class ManagerStandIn final : public Wizard::InputMonitorHost
{
public:
    ManagerStandIn()
    {
        pairInput.setRouterRole (Wizard::WizardAudioCallback::RouterRole::Input, &master);
    }

    Wizard::WizardAudioCallback* masterCallback() const noexcept override { return hasMaster ? &master : nullptr; }
    Wizard::WizardAudioCallback* pairInputCallback() const noexcept override { return &pairInput; }
    bool isPairRunning() const noexcept override { return pairRunning.load(); }
    double currentSampleRate() const override { return rate; }
    bool isMeasurementRunning() const override { return measuring; }
    void logMicrophonePermissionStatus (const juce::String& tag) override { permissionTags.push_back (tag); }
    void monitorDeviceFailed() override { ++deviceFailures; }

    /** Makes the master lead a pair's output device and the pair input callback its input. */
    void runAsPair()
    {
        master.setRouterRole (Wizard::WizardAudioCallback::RouterRole::Output, nullptr);
        pairRunning = true;
    }

    mutable Wizard::WizardAudioCallback master { nullptr };
    mutable Wizard::WizardAudioCallback pairInput { nullptr };
    bool hasMaster = true;
    std::atomic<bool> pairRunning { false };
    double rate = 48000.0;
    bool measuring = false;
    std::vector<juce::String> permissionTags;
    std::atomic<int> deviceFailures { 0 };
};

/** One device block: channels of n samples, the outputs pre-filled with a marker so that
    what the monitor left in them shows. */
struct DeviceBlock
{
    DeviceBlock (int numInputs, int numOutputs, int n) : in (std::max (numInputs, 1), n), out (std::max (numOutputs, 1), n),
                                                          inputs (numInputs), outputs (numOutputs)
    {
        in.clear();
        markOutputs();
    }
    void markOutputs() { for (int c = 0; c < out.getNumChannels(); ++c) juce::FloatVectorOperations::fill (out.getWritePointer (c), 9.0f, out.getNumSamples()); }
    void fillInput (int channel, float value) { juce::FloatVectorOperations::fill (in.getWritePointer (channel), value, in.getNumSamples()); }
    int samples() const { return in.getNumSamples(); }

    /** The block as a single device hands it over. */
    void runOn (juce::AudioIODeviceCallback& callback)
    {
        juce::AudioIODeviceCallbackContext context;
        callback.audioDeviceIOCallbackWithContext (inputs > 0 ? in.getArrayOfReadPointers() : nullptr, inputs,
                                                   outputs > 0 ? out.getArrayOfWritePointers() : nullptr, outputs,
                                                   samples(), context);
    }

    juce::AudioBuffer<float> in, out;
    int inputs, outputs;
};

/** Messages the logger holds, oldest first. */
inline std::vector<juce::String> loggedMessages (const Wizard::WizardDebugLogger& logger)
{
    std::vector<juce::String> messages;
    for (const auto& line : logger.snapshot().lines)
        messages.push_back (line.message);
    return messages;
}
} // namespace RezovErizo::Testing
