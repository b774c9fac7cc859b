#pragma once

#include "wizard/resume/resume_recovery_checks_host.h"
#include "wizard/upload/request_workers.h"

#include "common/network/network_helper.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class ResumeFlow;
class WizardDebugLogger;
struct WizardState;

/** The recovery checks of a resumed measurement whose stored metadata is missing: the first
    stored recording's sample rate (probe), whether the stored recordings make whole positions
    for the enabled speakers (check), and the trim of the last incomplete position (trim).

    Each page call resolves once, with an object whose "ok" says whether it worked. The probe
    needs only a measurement id; the check and the trim also need an enabled speaker and a
    resume or fork in force; all three need a sign-in. An answer for a measurement that is no
    longer the resumed one is "session_changed", except that the probe reports a failed request
    as such even then. A probe's rate becomes the session's expected rate; a trim's remaining
    recordings replace what the session knew of the stored positions.

    Threads: every member belongs to the message thread; no lock. The request runs on a worker of
    its own with copies and posts its answer back with a weak reference to this object; with it
    gone the call stays unanswered (the web view went with it). The host, the resume flow and the
    wizard state outlive this object. */
class ResumeRecoveryChecks
{
public:
    using Host = ResumeRecoveryChecksHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    enum class Request : int
    {
        probe,
        check,
        trim,
    };

    /** requestLog: where the requests log (may be null). */
    ResumeRecoveryChecks (Host& host, ResumeFlow& resumeFlow, const WizardState& wizardState, WizardDebugLogger* requestLog);

    // The page's calls, one per request kind.
    void nativeProbeRecoveryMeasurementWavSampleRate (const juce::Array<juce::var>&, Completion completion);
    void nativeCheckRecoveryWavSpeakerAlignment (const juce::Array<juce::var>&, Completion completion);
    void nativeTrimRecoveryIncompletePositionWavs (const juce::Array<juce::var>&, Completion completion);

    /** Sends the request of that kind, or completes at once with its refusal. */
    void start (Request kind, Completion completion);
    /** What the page is answered for the service's response to a request about measurementId. */
    juce::var applyAnswer (Request kind, const NetworkHelper::Response& response, const juce::String& measurementId);

private:
    juce::var applyTrim (const juce::var& answer);

    Host& host;
    ResumeFlow& resumeFlow;
    const WizardState& wizardState;
    WizardDebugLogger* requestLog;

    // The request threads log into the logger, so they end with this object.
    RequestWorkers requests;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ResumeRecoveryChecks)
    JUCE_DECLARE_NON_COPYABLE (ResumeRecoveryChecks)
};
} // namespace RezovErizo::Wizard
