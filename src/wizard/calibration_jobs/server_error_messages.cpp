#include "wizard/calibration_jobs/server_error_messages.h"

namespace RezovErizo::Wizard
{
namespace
{
constexpr const char* lockCode = "calib_lock_held";
}

bool responseIsCalibLockHeld (int status, const juce::String& body)
{
    if (status != 409 || body.isEmpty())
        return false;
    if (body.contains (lockCode))
        return true;
    const auto parsed = juce::JSON::parse (body);
    const auto detail = parsed.isObject() ? parsed.getProperty ("detail", {}) : juce::var();
    return detail.isObject() && detail.getProperty ("code", {}).toString() == lockCode;
}

juce::String userMessageForServerError (int status, const juce::String& detail)
{
    if (status == 409 && detail.contains (lockCode))
        return "Calibration in progress for this measurement. Please wait for it to finish before making changes.";
    if (status == 429 && ! detail.contains ("limit reached") && ! detail.contains ("Job queue full"))
        return "You've been rate limited. Please wait and try again later.";
    if (detail.isNotEmpty())
        return detail;
    return "HTTP " + juce::String (status);
}
} // namespace RezovErizo::Wizard
