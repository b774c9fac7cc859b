/*
 * Answers the processor's questions about a pair of audio streams: frame positions, buffer sizes,
 * the epoch key and the clock fit. Side 2 means the input device of a running pair; another side,
 * or side 2 while no pair runs, is answered from the master callback and the current device. The
 * object keeps no state besides the manager reference.
 */
#include "wizard/audio/capture/device_manager_pair_clock.h"

#include "wizard/audio/devices/wizard_audio_device_manager.h"

#include <algorithm>
#include <cmath>

namespace RezovErizo::Wizard
{
namespace
{
constexpr int pairInputSide = 2;

/** Message thread, except framesForSide, which reads the callbacks' atomic positions. */
class DeviceManagerPairClock final : public MeasurementAudioProcessor::PairClock
{
public:
    explicit DeviceManagerPairClock (WizardAudioDeviceManager& deviceManager) : manager (deviceManager) {}

    bool isPair() override { return manager.isPairRunning(); }

    std::int64_t framesForSide (int side) override
    {
        // The same test as in bufferSizeForSide, so that position and buffer size describe the
        // same device.
        if (side == pairInputSide && manager.isPairRunning())
            return manager.getPairInputCallback().streamPosition();
        return manager.getMasterCallback().streamPosition();
    }

    StreamMapSource& deviceManager() override { return manager; }

    int bufferSizeForSide (int side) override
    {
        auto* device = side == pairInputSide && manager.isPairRunning() ? manager.getPairInputDevice()
                                                                        : manager.getJuceDeviceManager().getCurrentAudioDevice();
        // No device and a negative size both read as 0.
        return device != nullptr ? std::max (0, device->getCurrentBufferSizeSamples()) : 0;
    }

    juce::String epochKey() override { return manager.timingEpochKey(); }

    void setHistorySeconds (double seconds) override
    {
        // Ten seconds is the floor: 45 passes as 45, while 3, NaN and infinity all become 10.
        manager.setClockHistorySeconds (std::isfinite (seconds) && seconds > 10.0 ? seconds : 10.0);
    }

    std::optional<PairClockFit> clockVerdict() override
    {
        return manager.clockVerdictForCurrentEpoch (manager.currentEpoch(), nullptr);
    }

    std::optional<PairClockFit> clockVerdict (int& stepCount) override
    {
        // Same verdict as the overload above, with the step count written to the caller's
        // variable.
        return manager.clockVerdictForCurrentEpoch (manager.currentEpoch(), &stepCount);
    }

private:
    WizardAudioDeviceManager& manager;
};
} // namespace

std::unique_ptr<MeasurementAudioProcessor::PairClock> makeDeviceManagerPairClock (WizardAudioDeviceManager& manager)
{
    return std::make_unique<DeviceManagerPairClock> (manager);
}
} // namespace RezovErizo::Wizard
