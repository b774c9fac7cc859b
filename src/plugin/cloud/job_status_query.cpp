#include "plugin/cloud/job_status_query.h"

#include "common/network/service_settings.h"
#include "common/text/strict_json.h"
#include "plugin/cloud/json_numbers.h"
#include "plugin/cloud/service_error.h"

namespace RezovErizo
{
using Wizard::NetworkHelper;

juce::String JobStatusQuery::statusAddress (const juce::String& jobId)
{
    return Wizard::serverBaseUrl() + statusPath + juce::URL::addEscapeChars (jobId, true);
}

void JobStatusQuery::requestJobStatus (const juce::String& jobId)
{
    if (jobId.isEmpty() || ! host.isSignedIn())
    {
        pushJobStatusFailure (jobId, "not_signed_in");
        return;
    }
    if (! host.launchWorker ([this, jobId] { runQuery (jobId); }))
        pushJobStatusFailure (jobId, "thread_failed");
}

void JobStatusQuery::runQuery (const juce::String& jobId)
{
    auto token = host.accessToken (false);
    if (token.isEmpty())
    {
        host.post ([this, jobId] { pushJobStatusFailure (jobId, "not_signed_in"); });
        return;
    }

    const auto address = statusAddress (jobId);
    auto answer = NetworkHelper::getWithAuth (address, token, requestTimeoutMs, nullptr, &requests);
    if (answer.statusCode == 401)
    {
        const auto renewed = host.accessToken (true);
        if (renewed.isNotEmpty())
            answer = NetworkHelper::getWithAuth (address, renewed, requestTimeoutMs, nullptr, &requests);
    }

    const bool ok = answer.statusCode >= 200 && answer.statusCode <= 299;
    auto* record = new juce::DynamicObject();
    record->setProperty ("ok", ok);
    record->setProperty ("jobId", jobId);
    if (ok)
    {
        const auto body = parseStrictJsonOrVoid (answer.body);
        const auto text = [&body] (const char* key) {
            const auto value = body.getProperty (key, {});
            return value.isVoid() ? juce::String() : value.toString();
        };
        record->setProperty ("status", text ("status"));
        record->setProperty ("progress", numberFromJson (body.getProperty ("progress", {})));
        record->setProperty ("errorMessage", text ("error_message"));
    }
    else
    {
        const auto error = parseServiceError (answer.body, answer.statusCode);
        record->setProperty ("status", "unknown");
        record->setProperty ("progress", 0);
        record->setProperty ("errorCode", error.code);
        record->setProperty ("errorMessage", error.message);
    }

    host.post ([this, event = juce::var (record)] { host.pushToPage (statusEvent, event); });
}

void JobStatusQuery::pushJobStatusFailure (const juce::String& jobId, const juce::String& code)
{
    auto* record = new juce::DynamicObject();
    record->setProperty ("ok", false);
    record->setProperty ("jobId", jobId);
    record->setProperty ("status", "unknown");
    record->setProperty ("progress", 0);
    record->setProperty ("errorCode", code);
    host.pushToPage (statusEvent, juce::var (record));
}
} // namespace RezovErizo
