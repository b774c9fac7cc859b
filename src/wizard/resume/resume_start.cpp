/*
 * Prepares what starting a resume or fork sends and shows: request body, refusal text, socket
 * address and a log fragment. The functions work on their arguments alone and share no state, so
 * they can be called in any order.
 */
#include "wizard/resume/resume_start.h"

#include "common/text/strict_json.h"
#include "wizard/calibration_jobs/server_error_messages.h"

namespace RezovErizo::Wizard
{
juce::String buildResumeRequestBody (const juce::String& mode, const juce::String& abandonedCloneId,
                                     const juce::String& wizardVersion)
{
    auto* body = new juce::DynamicObject();
    if (mode.isNotEmpty())
        body->setProperty ("mode", mode);
    if (abandonedCloneId.isNotEmpty())
        body->setProperty ("abandoned_clone_id", abandonedCloneId);
    body->setProperty ("wizard_version", wizardVersion);
    return juce::JSON::toString (juce::var (body), true);
}

juce::String resumeFailureMessage (int status, const juce::String& body, const juce::String& error, bool forResume)
{
    juce::String detail = error;
    // A "detail" key replaces the error text even when its own text is empty; a body that is not a
    // JSON object leaves the error text standing.
    if (const auto parsed = parseStrictJsonOrVoid (body); parsed.isObject() && parsed.getDynamicObject()->hasProperty ("detail"))
        detail = detailText (parsed["detail"]);
    detail = detail.trim();
    if (forResume && status == 404)
    {
        // Lower case is used for comparing only, so "Not Found" meets the first branch, while any
        // other 404 detail goes on with its own spelling.
        const auto lower = detail.toLowerCase();
        if (lower.isEmpty() || lower == "not found")
            detail = "Could not open this measurement for resume (HTTP 404). Try refreshing the measurement list. If this "
                     "persists, the server may need an update.";
        else if (lower == "measurement not found")
            detail = juce::String::fromUTF8 ("Measurement not found. It may have been removed, or your session may be out of "
                                             "date \xe2\x80\x94 try signing in again and refreshing the list.");
    }
    return userMessageForServerError (status, detail);
}

juce::String socketBaseOf (const juce::String& baseUrl)
{
    if (baseUrl.startsWith ("https://"))
        return "wss://" + baseUrl.substring (8);
    if (baseUrl.startsWith ("http://"))
        return "ws://" + baseUrl.substring (7);
    return baseUrl;
}

juce::String sweepGeometryForLog (const StoredSweepProfile& sweep)
{
    // Only the three lengths depend on the profile; the rate is printed even when they show "?".
    const auto number = [&] (std::int32_t value) { return sweep.profileKnown ? juce::String (value) : juce::String ("?"); };
    return "rate " + juce::String (sweep.samplingRate) + ", start " + number (sweep.startSilence) + ", stop "
           + number (sweep.stopSilence) + ", sweep " + number (sweep.sweepLength);
}
} // namespace RezovErizo::Wizard
