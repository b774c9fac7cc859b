/*
 * Answers the page's small requests: opening a link, version and platform, crash report consent,
 * and whether the service can be reached. Requests that need the network run on a thread of their
 * own, so the message thread never waits for them. The probe's result comes back through the
 * message queue, where the controller is looked up again before it is used. A probe that finds the
 * service also runs the start-up hook, and giving consent starts the upload of waiting crash
 * reports.
 */
#include "wizard/shell/controller_parts.h"
#include "common/text/strict_json.h"

#include "common/crash/crash_consent.h"
#include "common/crash/crash_upload.h"
#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/http_exchange.h"
#include "common/network/service_settings.h"
#include "common/text/strict_utf8.h"
#include "wizard/settings/wizard_config.h"
#include "wizard/shell/startup_hook.h"

#include <utility>

namespace RezovErizo::Wizard
{
namespace
{
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

// The two checks run one after the other, so a probe of a silent network can take about 2500 +
// 1500 = 4000 ms.
constexpr int healthTimeoutMs = 2500;
constexpr int siteCheckTimeoutMs = 1500;
constexpr std::size_t healthBodyLimit = 65536;

/** What the reachability check found: the verdict and the two statuses of its log line
    (siteStatus -1 when the site was not asked). */
struct ProbeOutcome
{
    juce::String verdict;
    int healthStatus = 0;
    int siteStatus = -1;
};

// A 200 alone is not enough: a login page put in front by a network can answer 200 too. A body
// that is not strict UTF-8 or not a JSON object counts as unhealthy.
bool isHealthyAnswer (const juce::MemoryBlock& body)
{
    const auto json = parseStrictJsonOrVoid (strictUtf8OrEmpty (body.getData(), body.getSize()));
    if (! json.isObject())
        return false;
    const auto& status = json["status"];
    const auto& service = json["service"];
    // The type checks come first because toString would also turn a number or a boolean into text.
    return status.isString() && status.toString() == "healthy" && service.isString() && service.toString() == "qirv-api";
}

/** Blocks for the requests; any thread. */
ProbeOutcome probeService()
{
    HttpExchange::Request health;
    health.url = serverBaseUrl() + "/api/health";
    health.timeoutMs = healthTimeoutMs;
    health.maxBodyBytes = healthBodyLimit;
    const auto answer = HttpExchange (nullptr, nullptr).perform (health);

    ProbeOutcome outcome;
    outcome.healthStatus = answer.status;

    // 429 means the service is up and limiting requests, so its body is not examined. A 200 must
    // also carry the healthy body.
    if (answer.status == 429 || (answer.status == 200 && isHealthyAnswer (answer.body)))
    {
        outcome.verdict = "reachable";
        return outcome;
    }

    // Some HTTP answer came, but not a good one: a 503, or a 200 with a foreign body, gives
    // "server_down" without asking the site, and siteStatus stays -1.
    if (answer.status > 0)
    {
        outcome.verdict = "server_down";
        return outcome;
    }

    // The service did not answer: the web site tells an outage from a machine offline.
    HttpExchange::Request site;
    site.url = siteCheckUrl();
    site.timeoutMs = siteCheckTimeoutMs;
    site.maxBodyBytes = healthBodyLimit;
    outcome.siteStatus = HttpExchange (nullptr, nullptr).perform (site).status;
    // Any status from the site, even 404, proves that the network works, so the fault lies with
    // the service.
    outcome.verdict = outcome.siteStatus >= 1 ? "server_down" : "no_network";
    return outcome;
}
} // namespace

void WebWizardController::nativeOpenUrl (const juce::Array<juce::var>& args, Completion completion)
{
    openExternalLink (args.isEmpty() ? juce::String() : args[0].toString());
    completion (juce::var());
}

void WebWizardController::nativeGetAppVersion (const juce::Array<juce::var>&, Completion completion)
{
    auto* flags = new juce::DynamicObject();
    flags->setProperty ("loggingBuild", false);
    // The flags are pushed before the completion answers, and the var takes over the
    // reference-counted object.
    pushToJS ("onBuildFlags", juce::var (flags));
    completion (juce::String (applicationVersion));
}

void WebWizardController::nativeGetInstallerVersionPlatform (const juce::Array<juce::var>&, Completion completion)
{
    // The page builds the update check's name from it ("wizard_" + platform).
    completion (juce::String ("linux"));
}

void WebWizardController::nativeGetCrashConsent (const juce::Array<juce::var>&, Completion completion)
{
    auto* answer = new juce::DynamicObject();
    answer->setProperty ("consent", readCrashConsent());
    answer->setProperty ("hasBeenAsked", crashConsentAsked());
    answer->setProperty ("pendingReports", countPendingCrashReports());
    completion (juce::var (answer));
}

void WebWizardController::nativeSetCrashConsent (const juce::Array<juce::var>& args, Completion completion)
{
    // A call without an argument counts as a refusal.
    const bool consent = ! args.isEmpty() && static_cast<bool> (args[0]);
    writeCrashConsent (consent, logger);

    // Consent is stored before the upload starts; a refusal only stores the choice and leaves
    // pending reports where they are.
    if (consent && countPendingCrashReports() > 0)
        startCrashReportUpload();

    completion (juce::var());
}

void WebWizardController::startCrashReportUpload()
{
    // Counted, the job may read the sign-in service until it ends its count: the
    // service's destructor waits for it. Uncounted, it must not touch the service.
    AuthenticationService* service = nullptr;
    if (! authService.isShuttingDown())
    {
        authService.beginWorker();
        service = &authService;
    }

    const bool launched = juce::Thread::launch ([service] {
        juce::String token;
        juce::String email;
        if (service != nullptr)
        {
            if (service->isSignedIn())
            {
                // When the refresh fails the token stays empty, but the email is still filled in
                // and the upload goes ahead.
                if (service->refreshTokenIfNeeded (nullptr, false))
                    token = service->getAccessToken();
                email = service->getSignInRecord().userEmail;
            }
            // The count ends before the upload, so a slow transfer does not hold up the service's
            // destructor; from here on the job uses only its own copies.
            service->endWorker();
        }
        uploadPendingCrashReports (false, token, email, juce::String ("Wizard ") + applicationVersion);
    });

    // The job never ran, so the count taken above is given back here; otherwise the service's
    // destructor would wait for a worker that does not exist.
    if (! launched && service != nullptr)
        service->endWorker();
}

void WebWizardController::nativeProbeBackend (const juce::Array<juce::var>&, Completion completion)
{
    // Made on the message thread and read only in the callback there, so the controller cannot be
    // destroyed between the check and its use.
    juce::WeakReference<WebWizardController> weakThis (this);

    const bool launched = juce::Thread::launch ([weakThis, completion = std::move (completion)]() mutable {
        auto outcome = probeService();

        juce::MessageManager::callAsync ([weakThis, completion = std::move (completion), outcome = std::move (outcome)] {
            auto* controller = weakThis.get();
            if (controller == nullptr)
                return;

            controller->log (2, WizardDebugLogger::ui,
                             "WebWizard: backend probe -> " + outcome.verdict + " (HTTP " + juce::String (outcome.healthStatus)
                                 + (outcome.siteStatus >= 0 ? " / site " + juce::String (outcome.siteStatus) : juce::String())
                                 + ")");

            // The hook is taken only on a reachable verdict, so a failed probe leaves it for a
            // later one.
            if (outcome.verdict == "reachable")
                if (auto hook = takeStartupHook())
                    hook();

            auto* reply = new juce::DynamicObject();
            reply->setProperty ("verdict", outcome.verdict);
            completion (juce::var (reply));
        });
    });

    if (! launched)
        log (0, "WebWizard: backend probe could not start its thread");
}
} // namespace RezovErizo::Wizard
