#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The measurement metadata as the autosave sends it: without "system_info", and with every
    key the service's record expects present (a missing one added as null, after the existing
    ones, in the record's order), also inside "device_info", its "os_input_level" and
    "timing_reference", and "sweep_params". A key that holds a method counts as missing; one
    that holds null stays as it is. A value that is no object is returned unchanged. Any
    thread; it touches only the value given. */
juce::var autosaveSnapshot (juce::var metadata);
} // namespace RezovErizo::Wizard
