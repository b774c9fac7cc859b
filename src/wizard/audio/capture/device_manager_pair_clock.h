#pragma once

#include "wizard/audio/capture/measurement_audio_processor.h"

#include <memory>

namespace RezovErizo::Wizard
{
class WizardAudioDeviceManager;

/** The processor's pair clock over the device manager (not owned; it outlives the clock):
    every call reads the manager at that moment. */
std::unique_ptr<MeasurementAudioProcessor::PairClock> makeDeviceManagerPairClock (WizardAudioDeviceManager& manager);
} // namespace RezovErizo::Wizard
