#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** Who is calling the service, as the service expects to be told: a product word
    ("wizard", or "plugin" for the plug-in and the desktop host's engine) and the
    program's version. Each program sets its identity once at start-up; the default
    is the wizard's. Safe from any thread. */
struct ClientIdentity
{
    juce::String product = "wizard";
    juce::String version = "1.0.0341";
    juce::String variantTag; // appended to the header value as written (fixed-channel plug-in builds)
};

inline constexpr const char* clientHeaderName = "X-Velko-Client";
inline constexpr const char* clientPlatform = "mac";

ClientIdentity clientIdentity();
void setClientIdentity (const ClientIdentity& identity);

/** product + "_" + "mac" + "_" + version. */
juce::String makeClientIdentifier (const juce::String& product, const juce::String& version);

/** The value of the "X-Velko-Client" header of this program's requests. */
juce::String clientHeaderValue();

/** Sets "client_product" (this program's product word) and "client_platform" ("mac"). */
void addClientIdentityFields (juce::DynamicObject& body);
} // namespace RezovErizo::Wizard
