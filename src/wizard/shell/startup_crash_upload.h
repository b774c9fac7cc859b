#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace RezovErizo::Wizard
{
class AuthenticationService;

/** The beta-tester status of the signed-in user: an authorised GET whose JSON answer
    carries "is_beta_tester"; beta testers' reports go even without consent. */
inline constexpr const char* betaTesterPath = "/api/user/beta-status";
inline constexpr int betaTesterQueryTimeoutMs = 30000;

/** Crash reports of any program lie directly in the shared Logs folder (those in
    subfolders are not counted). Any thread. */
bool crashReportsPending();

/** The start-up hook that sends the pending crash reports once the service is known to
    be reachable: nothing when pendingReports is false; else, on a detached thread of its
    own, the user's access token and e-mail when signed in (the job is counted by the
    sign-in service meanwhile, and skips that step once the service is closing), the
    beta-tester flag when there is a token, then the upload with versionText. The job
    holds nothing of its caller but the service, and that only while counted. The hook
    may be called on any thread; the service must be alive when it is called. */
std::function<void()> makeCrashUploadHook (AuthenticationService* service, bool pendingReports, juce::String versionText);
} // namespace RezovErizo::Wizard
