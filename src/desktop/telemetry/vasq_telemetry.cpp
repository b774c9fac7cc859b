#include "desktop/telemetry/vasq_telemetry.h"

namespace velko::vasq::telemetry
{
void VasqTelemetry::noteFailure (const juce::String& kind, const juce::String& detail)
{
    // Every call is recorded; the report itself would be gated by consent and the daily budget.
    failures.push_back ({ kind, detail });
}
} // namespace velko::vasq::telemetry
