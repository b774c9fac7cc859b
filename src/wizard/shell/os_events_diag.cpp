/*
 * Trims a diagnostic report in place by measuring its JSON size again after each removal, giving
 * up single old events before whole lists.
 */
#include "wizard/shell/os_events_diag.h"

namespace RezovErizo::Wizard
{
size_t diagnosticJsonBytes (const juce::var& value)
{
    return juce::JSON::toString (value, true, 15).getNumBytesAsUTF8();
}

void addOsEventsDiag (juce::var& report, size_t maxBytes)
{
    // A report that is not an object is left untouched.
    auto* object = report.getDynamicObject();
    if (object == nullptr)
        return;
    bool removed = false;
    const auto tooLong = [&] { return diagnosticJsonBytes (report) > maxBytes; };
    // Taking the list by value still edits the report, because copies of a juce::var array share
    // one underlying array. A missing or non-array member is skipped.
    const auto dropOldest = [&] (juce::var list) {
        auto* array = list.getArray();
        while (array != nullptr && ! array->isEmpty() && tooLong())
        {
            array->remove (0); // oldest first
            removed = true;
        }
    };

    auto* power = object->getProperty ("power").getDynamicObject();
    dropOldest (object->getProperty ("os_events"));
    if (power != nullptr)
        dropOldest (power->getProperty ("events"));
    // Reached when emptying the lists wasn't enough, or when the member isn't an array.
    if (tooLong() && object->hasProperty ("os_events"))
    {
        object->removeProperty ("os_events");
        removed = true;
    }
    if (tooLong() && power != nullptr && power->hasProperty ("events"))
    {
        power->removeProperty ("events");
        removed = true;
    }
    if (removed)
        object->setProperty ("trimmed", true);
}
} // namespace RezovErizo::Wizard
