/*
 * Serialises the whole value just to count its bytes, terminating null excluded.
 */
#include "wizard/device_selection/os_events_diag.h"

namespace RezovErizo::Wizard
{
size_t diagnosticJsonBytes (const juce::var& value)
{
    return juce::JSON::toString (value, true, 15).getNumBytesAsUTF8();
}

} // namespace RezovErizo::Wizard
