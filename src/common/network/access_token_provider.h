#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace RezovErizo::Wizard
{
class WizardDebugLogger;

/** Where the callers of the network helper's "WithAuth" operations get the bearer
    token: make sure a usable access token is held (renewing it first when `force`
    is set, when there is none, or when it expires within 300 s) and return it, or
    return the empty text when there is none (signed out, refused, or the renewal
    failed and the token has expired). The authentication service provides it as
    refreshTokenIfNeeded followed by getAccessToken; tests give a fixed token.

    Called on worker threads; it may block while the token is renewed. The logger
    may be null. */
using AccessTokenProvider = std::function<juce::String (WizardDebugLogger* logger, bool force)>;
} // namespace RezovErizo::Wizard
