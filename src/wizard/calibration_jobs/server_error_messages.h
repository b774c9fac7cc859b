#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** True for a 409 whose non-empty body names the calibration lock: it contains
    "calib_lock_held", or is a JSON object whose "detail" object has that "code". */
bool responseIsCalibLockHeld (int status, const juce::String& body);

/** What the user reads for a refused request: the calibration-lock text for a 409 that
    names the lock, the rate-limit text for a 429 that is not a quota or queue limit, else
    the detail, else "HTTP <status>". */
juce::String userMessageForServerError (int status, const juce::String& detail);
} // namespace RezovErizo::Wizard
