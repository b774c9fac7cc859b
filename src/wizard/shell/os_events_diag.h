#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The size reports are measured by: single-line JSON, at most 15 decimal places, UTF-8 bytes. */
size_t diagnosticJsonBytes (const juce::var& value);

/** Shrinks a diagnostic report to maxBytes: drops the oldest entries of its "os_events",
    then of its power section's "events", while it is too long; then removes "os_events",
    then the power section's "events", while it is still too long. Sets "trimmed" true when
    anything was removed. The report keeps its other members whatever their size. */
void addOsEventsDiag (juce::var& report, size_t maxBytes);
} // namespace RezovErizo::Wizard
