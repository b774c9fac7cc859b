#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** Where and as whom the device-flow sign-in asks: the device-code and token
    endpoints (the service's base address followed by a path), the client
    identifier sent as "client_id" and the grant type sent as "grant_type".

    Each value can be overridden by its environment variable (a non-empty value),
    like the base address itself (service_settings.h): a staging service, or the
    loopback stand-in of the tests. An endpoint override must be a permitted
    service address (https, or plain http to a loopback host, without query or
    fragment); a refused one is reported once on standard error and the default is
    used. */
struct DeviceFlowSettings
{
    static constexpr const char* deviceCodePath = "/api/auth/device/code";
    static constexpr const char* tokenPath = "/api/auth/device/token";
    static constexpr const char* defaultClientId = "rezoverizo-desktop";
    static constexpr const char* defaultGrantType = "urn:ietf:params:oauth:grant-type:device_code";

    static constexpr const char* deviceCodeUrlVariable = "REZOVERIZO_DEVICE_CODE_URL";
    static constexpr const char* tokenUrlVariable = "REZOVERIZO_DEVICE_TOKEN_URL";
    static constexpr const char* clientIdVariable = "REZOVERIZO_DEVICE_CLIENT_ID";
    static constexpr const char* grantTypeVariable = "REZOVERIZO_DEVICE_GRANT_TYPE";

    juce::String deviceCodeUrl;
    juce::String tokenUrl;
    juce::String clientId;
    juce::String grantType;

    /** The settings in effect, read on every call; safe from any thread. */
    static DeviceFlowSettings current();
};
} // namespace RezovErizo::Wizard
