/*
 * Sends pending crash reports from a detached thread, with the user's token, e-mail and
 * beta-tester flag where they can be had. The hook captures pendingReports when it is made, so
 * reports that appear later do not change its decision. Failing to sign in, refresh the token or
 * read the flag does not stop the upload; it goes ahead with empty or false values.
 */
#include "wizard/shell/startup_crash_upload.h"
#include "common/text/strict_json.h"

#include "common/auth/authentication_service.h"
#include "common/crash/crash_folders.h"
#include "common/crash/crash_upload.h"
#include "common/network/network_helper.h"
#include "common/network/service_settings.h"
#include "common/threads/detached_thread.h"

namespace RezovErizo::Wizard
{
namespace
{
void uploadInBackground (AuthenticationService* service, const juce::String& versionText)
{
    const bool registered = service != nullptr && ! service->isShuttingDown();
    // Counted before the thread starts, so there is no gap in which the job uses the service
    // uncounted.
    if (registered)
        service->beginWorker();

    const bool launched = launchDetachedThread ([service, registered, versionText] {
        juce::String token, email;
        if (registered)
        {
            if (service->isSignedIn())
            {
                if (service->refreshTokenIfNeeded (nullptr, false))
                    token = service->getAccessToken();
                email = service->getSignInRecord().userEmail;
            }
            // The last use of the service; the network calls below work on copied values, so they
            // do not hold up its closing.
            service->endWorker();
        }

        bool betaTester = false;
        if (token.isNotEmpty())
        {
            const auto response = NetworkHelper::getWithAuth (serverBaseUrl() + betaTesterPath, token,
                                                              betaTesterQueryTimeoutMs, nullptr, nullptr);
            if (response.statusCode >= 200 && response.statusCode <= 299)
            {
                const auto flag = parseStrictJsonOrVoid (response.body).getProperty ("is_beta_tester", false);
                // Only a JSON boolean true counts; a number or a text such as "true" leaves the
                // flag false.
                betaTester = flag.isBool() && (bool) flag;
            }
        }
        uploadPendingCrashReports (betaTester, token, email, versionText);
    });

    // Without a thread the lambda never runs, so the count is given back here.
    if (! launched && registered)
        service->endWorker();
}
} // namespace

bool crashReportsPending()
{
    const auto folder = crashLogsFolder();
    return folder.isDirectory() && ! folder.findChildFiles (juce::File::findFiles, false, "RezovErizo_*").isEmpty();
}

std::function<void()> makeCrashUploadHook (AuthenticationService* service, bool pendingReports, juce::String versionText)
{
    return [service, pendingReports, versionText = std::move (versionText)] {
        if (pendingReports)
            uploadInBackground (service, versionText);
    };
}
} // namespace RezovErizo::Wizard
