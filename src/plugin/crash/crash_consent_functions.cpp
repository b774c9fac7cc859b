/*
 * Answers the page's consent calls at once from local state and leaves network work to counted
 * workers. getCrashConsent starts refreshBetaStatus, whose worker stores the flag that a later
 * call reports. That flag, its account and the query marker sit in one shared block, whose mutex
 * ties an answer to the account it was asked for.
 */
#include "plugin/crash/crash_consent_functions.h"

#include "common/auth/authentication_service.h"
#include "common/crash/crash_consent.h"
#include "common/crash/crash_upload.h"
#include "common/network/network_helper.h"
#include "common/network/service_settings.h"
#include "common/text/strict_json.h"
#include "plugin/cloud/client_identifier.h"
#include "plugin/processor/worker_accounting.h"

namespace RezovErizo
{
CrashConsentFunctions::CrashConsentFunctions (WorkerAccounting& workersToUse,
                                              std::function<Wizard::AuthenticationService&()> signInToUse,
                                              juce::String tag)
    : workers (workersToUse), signIn (std::move (signInToUse)), buildTag (std::move (tag))
{
}

juce::String CrashConsentFunctions::uploadVersionText() const
{
    return buildTag + " " + pluginVersionText;
}

void CrashConsentFunctions::getCrashConsent (const juce::Array<juce::var>&, const Completion& completion)
{
    auto* state = new juce::DynamicObject();
    state->setProperty ("hasBeenAsked", crashConsentAsked());
    state->setProperty ("consent", readCrashConsent());
    // Must come before the flag is read: after a change of account it clears the flag, so the
    // former account's value is not reported.
    refreshBetaStatus();
    state->setProperty ("isBetaTester", isBetaTester());
    state->setProperty ("pendingReports", countPendingCrashReports());
    completion (juce::var (state));
}

void CrashConsentFunctions::refreshBetaStatus()
{
    auto& service = signIn();
    const auto account = service.isSignedIn() ? service.getSignInRecord().userEmail : juce::String();
    {
        const std::lock_guard<std::mutex> lock (beta->mutex);
        if (account != beta->account)
        {
            // Another account (or none): what was known belongs to the one before.
            beta->account = account;
            beta->flag.store (false);
        }
    }
    // exchange returns the old value, so true means a query is already running. The account is
    // tested first, so a signed-out call does not take the marker.
    if (account.isEmpty() || beta->querying.exchange (true))
        return;

    const bool started = workers.launch ([&service, status = beta, account] {
        const auto token = service.refreshTokenIfNeeded (nullptr, false) ? service.getAccessToken() : juce::String();
        if (token.isNotEmpty())
        {
            const auto answer = Wizard::NetworkHelper::getWithAuth (Wizard::serverBaseUrl() + betaStatusPath, token,
                                                                    betaStatusTimeoutMs, nullptr, nullptr);
            if (answer.statusCode >= 200 && answer.statusCode <= 299)
            {
                // Only a JSON true sets the flag; a missing property, 1 or "true" gives false. A
                // failed request leaves the flag as it was.
                const auto flag = parseStrictJsonOrVoid (answer.body).getProperty ("is_beta_tester", false);
                const std::lock_guard<std::mutex> lock (status->mutex);
                // If A's answer arrives after B has signed in, the accounts differ and it is
                // dropped.
                if (status->account == account)
                    status->flag.store (flag.isBool() && static_cast<bool> (flag));
            }
        }
        status->querying.store (false);
    });
    // No worker will clear the marker, and left set it would block every later query.
    if (! started)
        beta->querying.store (false);
}

void CrashConsentFunctions::setCrashConsent (const juce::Array<juce::var>& args, const Completion& completion)
{
    // A call without arguments is stored as a no.
    const bool yes = ! args.isEmpty() && static_cast<bool> (args.getReference (0));
    writeCrashConsent (yes);

    if (yes)
    {
        // The service is made here, on the message thread, before the worker reads it.
        auto& service = signIn();
        // The version text is built here and moved into the worker, which then needs nothing from
        // this object. Completion does not wait for the upload.
        workers.launch ([&service, version = uploadVersionText()] {
            const auto token = service.refreshTokenIfNeeded (nullptr, false) ? service.getAccessToken() : juce::String();
            uploadPendingCrashReports (false, token, service.getSignInRecord().userEmail, version);
        });
    }
    completion (juce::var());
}
} // namespace RezovErizo
