/*
 * Turns a refused or unanswered request into the single text the user reads. A body is parsed
 * strictly and reduced to one detail text, and userMessageForServerError then chooses, in a fixed
 * order, between a ready-made message, that detail and the bare status. The functions share only
 * the lock code and hold no state, so they can be called in any order.
 */
#include "wizard/calibration_jobs/server_error_messages.h"
#include "common/text/strict_json.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr const char* lockCode = "calib_lock_held";

juce::String trimmedString (const juce::var& value)
{
    return value.isString() ? value.toString().trim() : juce::String();
}
} // namespace

juce::String detailText (const juce::var& detail)
{
    if (detail.isString())
        return detail.toString();
    // Checked before the JSON step, which would write a missing value as a word instead of
    // nothing.
    if (detail.isVoid() || detail.isUndefined())
        return {};
    const auto json = juce::JSON::toString (detail, true);
    if (detail.isObject() && ! json.contains (lockCode) && detail.getProperty ("message", {}).isString())
        return detail.getProperty ("message", {}).toString();
    return json;
}

bool responseIsCalibLockHeld (int status, const juce::String& body)
{
    if (status != 409 || body.isEmpty())
        return false;
    if (body.contains (lockCode))
        return true;
    // Reached only when the code does not stand literally in the body, so a match here needs JSON
    // escapes in it, such as an escaped underscore, which parsing resolves.
    const auto parsed = parseStrictJsonOrVoid (body);
    const auto detail = parsed.isObject() ? parsed.getProperty ("detail", {}) : juce::var();
    return detail.isObject() && detail.getProperty ("code", {}).toString() == lockCode;
}

juce::String userMessageForServerError (int status, const juce::String& detail)
{
    // The lock test precedes the general detail case, or the user would read raw JSON with the
    // code in it.
    if (status == 409 && detail.contains (lockCode))
        return "Calibration in progress for this measurement. Please wait for it to finish before making changes.";
    // The match is case-sensitive. "Daily limit reached" falls through and is shown as it is,
    // while an empty detail gets the rate-limit text.
    if (status == 429 && ! detail.contains ("limit reached") && ! detail.contains ("Job queue full"))
        return "You've been rate limited. Please wait and try again later.";
    if (detail.isNotEmpty())
        return detail;
    // No answer at all has no status worth naming ("HTTP 0"): say what a person can do.
    if (status <= 0)
        return unreachableServiceMessage ({});
    return "HTTP " + juce::String (status);
}

juce::String serverErrorDetail (const juce::String& body)
{
    const auto parsed = parseStrictJsonOrVoid (body);
    juce::String text;
    if (parsed.isObject())
    {
        // A detail that is not a string, or is only blanks, counts as empty and lets "error"
        // speak. With both empty, the fixed 429 below gives the rate-limit text.
        text = trimmedString (parsed.getProperty ("detail", {}));
        if (text.isEmpty())
            text = trimmedString (parsed.getProperty ("error", {}));
    }
    return userMessageForServerError (429, text);
}

juce::String errorTextFromBody (const juce::String& body, const juce::String& fallback)
{
    // The fallback survives an empty body, one that is not a JSON object and one without "detail".
    // A "detail" that is an empty string replaces it, so a 500 then reads "HTTP 500".
    auto text = fallback;
    if (body.isNotEmpty())
    {
        const auto parsed = parseStrictJsonOrVoid (body);
        if (auto* object = parsed.getDynamicObject(); object != nullptr && parsed.hasProperty ("detail"))
        {
            const auto detail = object->getProperty ("detail");
            // A structured detail is shown as the service wrote it, on one line.
            text = detail.isObject() || detail.isArray() ? juce::JSON::toString (detail, juce::JSON::FormatOptions{}.withSpacing (juce::JSON::Spacing::none))
                                                         : detail.toString();
        }
    }
    return text.trim();
}

juce::String unreachableServiceMessage (const juce::String& outcome)
{
    // The outcome is joined without a separator, so it must bring its own leading comma or space.
    return "Could not reach the service" + outcome + ". Check your internet connection, then try again.";
}

juce::String userMessageForFailedAnswer (int status, const juce::String& body, const juce::String& fallback)
{
    return userMessageForServerError (status, errorTextFromBody (body, fallback));
}
} // namespace RezovErizo::Wizard
