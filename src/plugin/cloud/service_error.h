#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo
{
/** A failed service answer as the page shows it: a code word and a user message. */
struct ServiceError
{
    juce::String code;
    juce::String message;
};

/** Reads a failed answer: the service's own {"error": {"code", "message"}} (or the
    same under "detail", or a plain text there as the message); else the code
    "http_" + status and "Request failed (error " + status + ")"; with status 0 (no
    answer) "network" and the connection text. Plain function; any thread. */
ServiceError parseServiceError (const juce::String& body, int status);

namespace ServiceErrorTexts
{
    constexpr const char* networkCode = "network";
    constexpr const char* networkMessage = "Couldn't reach the server. Check your connection and try again.";
} // namespace ServiceErrorTexts
} // namespace RezovErizo
