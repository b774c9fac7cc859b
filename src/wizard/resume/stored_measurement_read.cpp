/*
 * Judges an answer by its status first and looks at the body only for 404 and 2xx.
 */
#include "wizard/resume/stored_measurement_read.h"

namespace RezovErizo::Wizard
{
StoredMeasurementRead::Outcome classifyStoredMeasurementRead (int status, const juce::var& parsedBody,
                                                             const juce::String& requestedId)
{
    using Outcome = StoredMeasurementRead::Outcome;
    if (status == 0 || (status >= 502 && status <= 504) || (status >= 520 && status <= 524))
        return Outcome::noResponse;
    if (status == 401 || status == 403)
        return Outcome::signInRequired;
    // A 404 without a JSON object, such as a gateway's HTML page, does not prove that the
    // measurement is gone.
    if (status == 404)
        return parsedBody.isObject() ? Outcome::gone : Outcome::unreadable;
    if (status >= 200 && status <= 299 && parsedBody.isObject())
    {
        const auto wanted = requestedId.trim();
        const auto stored = parsedBody["measurement_id"].toString().trim();
        // A blank requested id must not match a body without "measurement_id", which also reads as
        // empty.
        if (wanted.isNotEmpty() && stored.equalsIgnoreCase (wanted))
            return Outcome::ok;
    }
    return Outcome::unreadable;
}
} // namespace RezovErizo::Wizard
