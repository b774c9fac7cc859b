#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace RezovErizo
{
class WorkerAccounting;

namespace Wizard
{
class AuthenticationService;
}

/** The plug-in page's crash-report consent functions. "getCrashConsent" answers the
    shared answer's state; "setCrashConsent" writes the answer and, when it is yes, sends
    the pending reports of every program on a worker counted in the instance's worker
    accounting, so that the instance's teardown waits for it. The upload asks the sign-in
    for a usable access token and sends as the signed-in account, or anonymously.

    Threads: the page functions on the message thread; the upload on its worker, where it
    reads the sign-in service (whose reads are safe from any thread) and files only. */
class CrashConsentFunctions
{
public:
    using Completion = std::function<void (const juce::var&)>;

    /** signIn: the instance's sign-in service, made on first use (message thread); it
        lives as long as the instance, which its workers keep. buildTag: this build's app
        tag ("Plugin-16io", ...), sent with the version as "<tag> <version>". */
    CrashConsentFunctions (WorkerAccounting& workers, std::function<Wizard::AuthenticationService&()> signIn,
                           juce::String buildTag);

    CrashConsentFunctions (const CrashConsentFunctions&) = delete;
    CrashConsentFunctions& operator= (const CrashConsentFunctions&) = delete;

    /** Completes at once with {hasBeenAsked, consent, isBetaTester, pendingReports}.
        isBetaTester is the signed-in account's flag as last learnt from the service,
        false until known; while signed in, each call asks the service again on a
        counted worker for the next one (one query at a time). */
    void getCrashConsent (const juce::Array<juce::var>& args, const Completion& completion);

    /** Argument 0 as a boolean, false when missing; completes with no value. */
    void setCrashConsent (const juce::Array<juce::var>& args, const Completion& completion);

    /** "<tag> <version>", the version text the upload sends for our reports. */
    juce::String uploadVersionText() const;

    /** The service path whose JSON answer carries "is_beta_tester". */
    static constexpr const char* betaStatusPath = "/api/user/beta-status";
    static constexpr int betaStatusTimeoutMs = 30000;

    /** The account's beta-tester flag as last learnt; any thread. */
    bool isBetaTester() const noexcept { return beta->flag.load(); }

private:
    // Shared with the query's worker, which may finish after a sign-out.
    struct BetaStatus
    {
        std::atomic<bool> flag { false };
        std::atomic<bool> querying { false };
        std::mutex mutex;
        juce::String account; // the e-mail the flag belongs to; guarded by mutex
    };

    void refreshBetaStatus();

    WorkerAccounting& workers;
    const std::shared_ptr<BetaStatus> beta = std::make_shared<BetaStatus>();
    const std::function<Wizard::AuthenticationService&()> signIn;
    const juce::String buildTag;
};
} // namespace RezovErizo
