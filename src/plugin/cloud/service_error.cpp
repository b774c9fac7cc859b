/*
 * Turns a failed answer into a code and a message, each taken from the JSON body where possible
 * and otherwise built from the status, so neither is left empty.
 */
#include "plugin/cloud/service_error.h"

#include "common/text/strict_json.h"

namespace RezovErizo
{
ServiceError parseServiceError (const juce::String& body, int status)
{
    ServiceError error;
    const auto parsed = parseStrictJsonOrVoid (body);
    if (auto* object = parsed.getDynamicObject())
    {
        // A present "error" wins even when its value is null; "detail" is then not read. Arrays
        // give no message.
        const auto value = object->hasProperty ("error") ? object->getProperty ("error") : object->getProperty ("detail");
        if (auto* inner = value.getDynamicObject())
        {
            error.code = inner->getProperty ("code").toString();
            error.message = inner->getProperty ("message").toString();
        }
        else if (! value.isVoid() && ! value.isArray())
        {
            error.message = value.toString();
        }
    }

    if (error.message.isEmpty())
        error.message = status != 0 ? "Request failed (error " + juce::String (status) + ")"
                                    : juce::String (ServiceErrorTexts::networkMessage);
    // Filled separately from the message: {"detail": "Not found"} with 404 keeps "Not found" and
    // gets "http_404".
    if (error.code.isEmpty())
        error.code = status != 0 ? "http_" + juce::String (status) : juce::String (ServiceErrorTexts::networkCode);
    return error;
}
} // namespace RezovErizo
