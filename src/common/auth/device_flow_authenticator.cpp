#include "common/auth/device_flow_authenticator.h"

#include "common/auth/device_flow_settings.h"
#include "common/auth/secret_scrubber.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/service_address.h"
#include "common/text/strict_json.h"

#include <algorithm>
#include <limits>

namespace RezovErizo::Wizard
{
namespace
{
constexpr const char* logPrefix = "DeviceFlowAuth: ";

juce::int64 clampToInt (juce::int64 value)
{
    return std::clamp<juce::int64> (value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

bool isNonEmptyString (const juce::var& value)
{
    return value.isString() && value.toString().isNotEmpty();
}
} // namespace

DeviceFlowAuthenticator::DeviceFlowAuthenticator (WizardDebugLogger* loggerToUse)
    : worker (std::make_unique<RequestWorker> ("DeviceFlowAuth")),
      logger (loggerToUse)
{
}

DeviceFlowAuthenticator::~DeviceFlowAuthenticator()
{
    stopPolling();
    polling = false;
    pollCount = 0;
    masterReference.clear();
    listeners.clear();
    // Aborts the exchange in flight and joins the worker; an answer already posted finds this object gone.
    worker.reset();
}

void DeviceFlowAuthenticator::addListener (Listener* listener)
{
    listeners.add (listener);
}

void DeviceFlowAuthenticator::removeListener (Listener* listener)
{
    listeners.remove (listener);
}

void DeviceFlowAuthenticator::setTickerForTesting (Ticker* newTicker)
{
    stopPolling();
    ticker = newTicker;
}

void DeviceFlowAuthenticator::startPolling (int periodMs)
{
    if (ticker != nullptr)
        ticker->start (periodMs);
    else
        startTimer (periodMs);
}

void DeviceFlowAuthenticator::stopPolling()
{
    if (ticker != nullptr)
        ticker->stop();
    else
        stopTimer();
}

void DeviceFlowAuthenticator::logLine (int level, const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (level, WizardDebugLogger::ui, text);
}

//==============================================================================
juce::String DeviceFlowAuthenticator::deviceCodeBody() const
{
    auto body = std::make_unique<juce::DynamicObject>();
    body->setProperty ("client_id", DeviceFlowSettings::current().clientId);

    // Only programs with an application object have a name to send (never a plug-in host).
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        body->setProperty ("app_name", app->getApplicationName());

    return juce::JSON::toString (juce::var (body.release()), true);
}

juce::String DeviceFlowAuthenticator::pollBody() const
{
    const auto settings = DeviceFlowSettings::current();
    auto body = std::make_unique<juce::DynamicObject>();
    body->setProperty ("client_id", settings.clientId);
    body->setProperty ("device_code", currentCode.deviceCode);
    body->setProperty ("grant_type", settings.grantType);
    return juce::JSON::toString (juce::var (body.release()), true);
}

void DeviceFlowAuthenticator::post (const juce::String& url, const juce::String& body, bool isPoll)
{
    juce::WeakReference<DeviceFlowAuthenticator> weak (this);

    worker->add ([url, body, isPoll, weak, attempt = attemptNumber] (NetworkHelper::CancelToken& cancelToken) {
        const auto response = NetworkHelper::postJSON (url, body, requestTimeoutMs, nullptr, &cancelToken);
        if (cancelToken.isCancelled())
            return;

        juce::MessageManager::callAsync ([weak, response, isPoll, attempt] {
            auto* self = weak.get();
            if (self == nullptr || self->attemptNumber != attempt)
                return;
            if (isPoll)
                self->handleTokenResponse (response);
            else
                self->handleDeviceCodeResponse (response);
        });
    });
}

//==============================================================================
void DeviceFlowAuthenticator::requestDeviceCode()
{
    stopPolling();
    polling = false;
    pollCount = 0;

    const auto endpoint = DeviceFlowSettings::current().deviceCodeUrl;
    const auto body = deviceCodeBody();
    logLine (WizardDebugLogger::info, juce::String (logPrefix) + "Requesting device code from " + addressForLog (endpoint));
    post (endpoint, body, false);
}

void DeviceFlowAuthenticator::cancel()
{
    stopPolling();
    polling = false;
    pollCount = 0;
}

void DeviceFlowAuthenticator::abandonAttempt()
{
    cancel();
    ++attemptNumber;
    // The poll on its way is dropped with its answer.
    pollInFlight = false;
}

void DeviceFlowAuthenticator::reportError (const juce::String& message, bool transport)
{
    lastFailureWasTransport = transport;
    // A service text may echo the codes; the log gets it without them.
    if (logger != nullptr)
        logLine (WizardDebugLogger::error,
                 logPrefix + SecretScrubber::redact (message, {}, { currentCode.deviceCode, currentCode.userCode }));
    // A listener may destroy this object from its callback.
    const juce::WeakReference<DeviceFlowAuthenticator> self (this);
    listeners.call ([&message] (Listener& l) { l.onAuthenticationFailed (message); });
    if (self == nullptr)
        return;
    stopPolling();
    polling = false;
    pollCount = 0;
}

void DeviceFlowAuthenticator::handleDeviceCodeResponse (const NetworkHelper::Response& response)
{
    const auto status = response.statusCode;

    if (status < 200 || status > 299)
    {
        if (status == 429)
            reportError (tooManyAttemptsText, false);
        else
            reportError (response.error.isNotEmpty() ? response.error : juce::String (noConnectionText), status == 0);
        return;
    }

    if (status != 200)
    {
        reportError ("Failed to initiate authentication (status " + juce::String (status) + ")", false);
        return;
    }

    const auto parsed = parseStrictJsonOrVoid (response.body);
    if (parsed.getDynamicObject() == nullptr)
    {
        reportError (invalidResponseText, false);
        return;
    }

    currentCode.deviceCode = parsed.getProperty ("device_code", {}).toString();
    currentCode.userCode = parsed.getProperty ("user_code", {}).toString();
    currentCode.verificationUri = parsed.getProperty ("verification_uri", {}).toString();
    currentCode.verificationUriComplete = parsed.getProperty ("verification_uri_complete", {}).toString();
    currentCode.expiresIn = static_cast<int> (clampToInt (static_cast<juce::int64> (parsed.getProperty ("expires_in", 0))));
    currentCode.interval = static_cast<int> (clampToInt (static_cast<juce::int64> (parsed.getProperty ("interval", 0))));

    logLine (WizardDebugLogger::info, juce::String (logPrefix)
                                          + "Got device code (user_code and URIs omitted from logs), expiresIn="
                                          + juce::String (currentCode.expiresIn)
                                          + " interval=" + juce::String (currentCode.interval));

    if (currentCode.deviceCode.isEmpty() || currentCode.userCode.isEmpty())
    {
        reportError (invalidCodeText, false);
        return;
    }

    const auto period = currentCode.interval > 0
                            ? clampToInt (static_cast<juce::int64> (currentCode.interval) * 1000 + intervalPaddingMs)
                            : static_cast<juce::int64> (defaultPollIntervalMs);
    maxPollAttempts = static_cast<int> (clampToInt (static_cast<juce::int64> (currentCode.expiresIn) * 1000 / period));

    const juce::WeakReference<DeviceFlowAuthenticator> self (this);
    listeners.call ([this] (Listener& l) { l.onDeviceCodeReceived (currentCode); });
    if (self == nullptr)
        return;

    polling = true;
    pollCount = 0;
    pollIntervalMs = static_cast<int> (period);
    startPolling (std::max (1, pollIntervalMs));
}

void DeviceFlowAuthenticator::timerCallback()
{
    if (! polling)
        return;

    // Before the in-flight test, so that a poll still on its way does not delay the time-out.
    if (pollCount >= maxPollAttempts)
    {
        reportError (timedOutText, false);
        return;
    }

    if (pollInFlight)
        return;

    const auto body = pollBody();
    ++pollCount;
    const auto attempt = pollCount;
    const auto maxAttempts = maxPollAttempts;
    const juce::WeakReference<DeviceFlowAuthenticator> self (this);
    listeners.call ([attempt, maxAttempts] (Listener& l) { l.onPollingAttempt (attempt, maxAttempts); });
    if (self == nullptr)
        return;
    pollInFlight = true;
    post (DeviceFlowSettings::current().tokenUrl, body, true);
}

void DeviceFlowAuthenticator::handleTokenResponse (const NetworkHelper::Response& response)
{
    pollInFlight = false;

    if (response.statusCode == 0)
        return;

    const auto parsed = parseStrictJsonOrVoid (response.body);
    auto* object = parsed.getDynamicObject();
    if (object == nullptr)
        return;

    if (object->hasProperty ("error"))
    {
        const auto error = object->getProperty ("error").toString();

        if (error == "authorization_pending")
            return;

        if (error == "slow_down")
        {
            pollIntervalMs = slowDownIntervalMs;
            startPolling (slowDownIntervalMs);
            return;
        }

        if (error == "access_denied")
            reportError (deniedText, false);
        else if (error == "expired_token")
            reportError (expiredText, false);
        else
        {
            const auto description = object->getProperty ("error_description").toString();
            reportError (description.isNotEmpty() ? description : juce::String (unknownErrorText), false);
        }
        return;
    }

    if (response.statusCode != 200)
        return;

    const auto access = object->getProperty ("access_token");
    const bool hasRefresh = object->hasProperty ("refresh_token");
    const auto refresh = object->getProperty ("refresh_token");

    if (! isNonEmptyString (access) || (hasRefresh && ! isNonEmptyString (refresh)))
        return;

    StoredAuthData record;
    record.accessToken = access.toString();
    record.refreshToken = hasRefresh ? refresh.toString() : juce::String();

    const auto expiresIn = object->getProperty ("expires_in");
    if (expiresIn.isInt() || expiresIn.isInt64())
    {
        juce::int64 expiry = 0;
        const auto now = juce::Time::currentTimeMillis() / 1000;
        record.expiryTime = __builtin_add_overflow (now, static_cast<juce::int64> (expiresIn), &expiry) ? 0 : expiry;
    }

    const auto user = object->getProperty ("user");
    if (user.getDynamicObject() != nullptr)
    {
        record.userEmail = user.getProperty ("email", {}).toString();
        record.userName = user.getProperty ("name", {}).toString();
    }

    record.hasMeasurementsKnown = object->hasProperty ("has_measurements");
    const auto has = object->getProperty ("has_measurements");
    record.hasMeasurements = has.isBool() ? static_cast<bool> (has)
                                          : (has.isInt() || has.isInt64()) ? static_cast<juce::int64> (has) != 0 : false;

    stopPolling();
    polling = false;
    pollCount = 0;
    listeners.call ([&record] (Listener& l) { l.onAuthenticationSucceeded (record); });
}
} // namespace RezovErizo::Wizard
