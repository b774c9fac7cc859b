#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The texts the page shows for a refused request to the service. Free functions without
    state; any thread. */

/** True for a 409 whose non-empty body names the calibration lock: it contains
    "calib_lock_held", or is a JSON object whose "detail" object has that "code". */
bool responseIsCalibLockHeld (int status, const juce::String& body);

/** What the user reads for a refused request: the calibration-lock text for a 409 that
    names the lock, the rate-limit text for a 429 that is not a quota or queue limit, else
    the detail, else "HTTP <status>". */
juce::String userMessageForServerError (int status, const juce::String& detail);

/** An answer's "detail" member as the text userMessageForServerError takes: a string as it
    is; an object with the lock code as compact JSON (so that the lock's message is given);
    another object its "message" string when it has one; anything else as compact JSON;
    nothing for a missing member. Never a variant's object address. */
juce::String detailText (const juce::var& detail);

/** The message for a 429 answer's body: its "detail" string, else its "error" string
    (trimmed), through userMessageForServerError. */
juce::String serverErrorDetail (const juce::String& body);

/** The text a failed request's body gives for userMessageForServerError: the body's
    "detail" member as text (whatever its type; an object or array as compact JSON), else
    the fallback (which names the operation and status); trimmed. */
juce::String errorTextFromBody (const juce::String& body, const juce::String& fallback);

/** What the user reads when a request got no answer at all (status 0): "Could not reach
    the service" and the outcome (", so nothing was deleted", " to resume this measurement"),
    then what to do. Never an HTTP status a person cannot act on. */
juce::String unreachableServiceMessage (const juce::String& outcome);

/** userMessageForServerError of the status and errorTextFromBody. */
juce::String userMessageForFailedAnswer (int status, const juce::String& body, const juce::String& fallback);
} // namespace RezovErizo::Wizard
