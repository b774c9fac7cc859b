#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** The signed-in state: the content of the sign-in file, the result of a device-flow
    sign-in and the state the authentication service holds. An empty refresh token
    means "not signed in" to every reader. */
struct StoredAuthData
{
    juce::String accessToken;
    juce::String refreshToken;
    juce::int64 expiryTime = 0; // whole seconds since the Unix epoch; 0 when not set
    juce::String userEmail;
    juce::String userName;

    // Kept in memory only: never written to the file, false after every read.
    bool hasMeasurementsKnown = false;
    bool hasMeasurements = false;
};
} // namespace RezovErizo::Wizard
