/*
 * Yields the environment's path if it passes a shape check, else the built-in default.
 */
#include "wizard/upload/upload_paths.h"

namespace RezovErizo::Wizard
{
juce::String measurementsPath()
{
    const auto value = juce::SystemStats::getEnvironmentVariable (measurementsPathVariable, {});
    // An unset variable reads as empty and fails the first test; a lone "/" passes.
    const bool usable = value.startsWith ("/") && value.endsWith ("/") && ! value.contains ("..") && ! value.contains ("//")
                        && value.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/-_.");
    // A rejected value is replaced whole, not repaired: "/v2" gives the default, not "/v2/".
    return usable ? value : juce::String (defaultMeasurementsPath);
}
} // namespace RezovErizo::Wizard
