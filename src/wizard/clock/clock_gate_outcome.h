#pragma once

#include "wizard/clock/clock_gate.h"

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The page surface that asked for a clock gate. */
enum class ClockGateContext : int
{
    DeviceSelection = 0, // the device pages and the resume gate ("select_output_or_resume_gate")
    SampleRateCheck = 1  // the Sample Rate Check page ("sample_rate_check")
};

/** The last recorded verdict, its reported-rate note and its JSON form. */
struct ClockGateOutcome
{
    ClockGate::Verdict verdict;
    ReportedRateNote note;
    juce::var json;
};
} // namespace RezovErizo::Wizard
