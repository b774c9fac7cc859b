#include "plugin/crash/crash_consent_functions.h"

#include "common/auth/authentication_service.h"
#include "common/crash/crash_consent.h"
#include "common/crash/crash_upload.h"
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
    state->setProperty ("isBetaTester", false);
    state->setProperty ("pendingReports", countPendingCrashReports());
    completion (juce::var (state));
}

void CrashConsentFunctions::setCrashConsent (const juce::Array<juce::var>& args, const Completion& completion)
{
    const bool yes = ! args.isEmpty() && static_cast<bool> (args.getReference (0));
    writeCrashConsent (yes);

    if (yes)
    {
        // The service is made here, on the message thread, before the worker reads it.
        auto& service = signIn();
        workers.launch ([&service, version = uploadVersionText()] {
            const auto token = service.refreshTokenIfNeeded (nullptr, false) ? service.getAccessToken() : juce::String();
            uploadPendingCrashReports (false, token, service.getSignInRecord().userEmail, version);
        });
    }
    completion (juce::var());
}
} // namespace RezovErizo
