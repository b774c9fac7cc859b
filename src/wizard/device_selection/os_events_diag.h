#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The size reports are measured by: single-line JSON, at most 15 decimal places, UTF-8 bytes. */
size_t diagnosticJsonBytes (const juce::var& value);

} // namespace RezovErizo::Wizard
