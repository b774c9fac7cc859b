#pragma once

#include "wizard/shell/wizard_neighbours.h"

namespace RezovErizo::Wizard
{
/** The not-connected sentence for the selected device: the side's role text with its name for a split
    selection, else "The device (name)", or "The device" without a name. Any thread that owns the state. */
juce::String selectedDeviceNotConnectedText (const WizardState& state, bool isInput);
} // namespace RezovErizo::Wizard
