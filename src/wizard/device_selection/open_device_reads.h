#pragma once

#include "wizard/shell/wizard_neighbours.h"

namespace RezovErizo::Wizard
{
/** What the device-selection members read of the open device for their page events. Message thread. */

/** A rate for the page: a driver's non-finite rate would reach it as null, so it reads 0. */
double pageRate (double hz);

/** sha256HexOfUtf8 of the open endpoint's UID on that side (the pair's input device for the input side of
    a pair); empty when nothing is open there. */
juce::String openEndpointUidDigest (WizardAudioDeviceManager& devices, bool isInput);

/** "restricted" or "denied" when the system keeps the microphone from this program, else empty. */
juce::String blockedMicrophoneKind();
} // namespace RezovErizo::Wizard
