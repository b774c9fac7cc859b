#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The environment variable that overrides the service's measurements path. */
inline constexpr const char* measurementsPathVariable = "REZOVERIZO_MEASUREMENTS_PATH";
inline constexpr const char* defaultMeasurementsPath = "/api/measurements/";

/** The path, after the base address, in front of a measurement id ("/api/measurements/"
    unless REZOVERIZO_MEASUREMENTS_PATH gives another that begins and ends with "/" and
    holds only letters, digits, "/", "-", "_" and "."). Read on every call; any thread. */
juce::String measurementsPath();
} // namespace RezovErizo::Wizard
