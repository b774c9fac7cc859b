#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** The page's knob block (onState "knob"): status line and severity, firmware line, the
    helper start offer, the pairing offer and dialog, the known knobs and the system name,
    keys in the order the page's panel reads them. The plug-in has no knob client yet, so
    the block is always that of a helper that is not running: nothing offered, nothing
    registered, the pairing dialog idle, and no "knobs" member (no list received).
    Message thread. */
juce::var buildKnobUiState();

/** The system name the page's knob texts choose by: "macos", "windows" or "linux".
    Built once per process; any thread. */
const juce::String& knobOsName();
} // namespace RezovErizo
