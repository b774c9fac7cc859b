#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The largest a stream diagnostic record may be, in UTF-8 bytes of its one-line JSON. */
constexpr size_t streamDiagRecordBudgetBytes = 15360;

/** Shrinks a stream diagnostic record in place to its budget: drops the oldest OS events,
    then the oldest power events, while it is too large. A record that fits then is left
    so; one that is still too large loses "os_events" and, if still too large, the power
    section's "events", and is marked "trimmed". osEvents and power are the record's own
    list and section (either may be void). Any thread, on a record it alone holds. */
void trimDiagRecordToBudget (juce::var& record, juce::var osEvents, juce::var power);
} // namespace RezovErizo::Wizard
