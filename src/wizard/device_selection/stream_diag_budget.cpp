/*
 * Measures the record's JSON anew after each removal and stops as soon as it fits. A juce::var
 * shares its array or object when copied, so cutting the lists passed by value also cuts them
 * inside the record.
 */
#include "wizard/device_selection/stream_diag_budget.h"

#include "wizard/device_selection/os_events_diag.h"

namespace RezovErizo::Wizard
{
void trimDiagRecordToBudget (juce::var& record, juce::var osEvents, juce::var power)
{
    const auto tooLarge = [&] { return diagnosticJsonBytes (record) > streamDiagRecordBudgetBytes; };
    const auto dropOldest = [&] (juce::Array<juce::var>* list) {
        while (list != nullptr && ! list->isEmpty() && tooLarge())
            list->remove (0);
    };
    dropOldest (osEvents.getArray());
    auto* powerObject = power.getDynamicObject();
    if (powerObject != nullptr)
        dropOldest (powerObject->getProperty ("events").getArray());
    auto* object = record.getDynamicObject();
    if (object == nullptr || ! tooLarge())
        return;
    // Still too large here means the lists passed in are already empty, so this saves little more
    // than the keys.
    object->removeProperty ("os_events");
    if (tooLarge() && powerObject != nullptr)
        powerObject->removeProperty ("events");
    object->setProperty ("trimmed", true);
}
} // namespace RezovErizo::Wizard
