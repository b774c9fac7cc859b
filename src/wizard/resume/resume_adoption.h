#pragma once

#include "wizard/resume/resume_adoption_host.h"

#include "common/network/network_helper.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
/** Starting a resume or fork of a stored measurement, its adoption's refusals, and the
    flow's three endings.

    A start names "resume" or "fork" (any case) and a safe measurement id, needs a sign-in,
    and is refused when the page's record of the measurement holds a multi-take sweep no
    profile matches; it then asks the service to reopen the measurement (resume) or to clone
    it (fork). A reopen's answer is adopted; a clone's answer gives the page the socket that
    follows the clone, whose result the page hands back for adoption. An adoption is refused,
    and the flow ends, for a sweep that cannot be recorded again or an id that is not safe; a
    refused resume's server draft is discarded, a refused fork's clone is left for the next
    fork to name. The page may also cancel the flow or leave it; neither touches the server's
    measurements.

    Threads: every member belongs to the message thread; no lock. The reopen, clone and discard
    requests run on workers of their own with copies and post back with a weak reference to
    this object. The host outlives this object. */
class ResumeAdoption
{
public:
    using Host = ResumeAdoptionHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    /** wizardVersion: the version the reopen and clone requests name; constant text. */
    ResumeAdoption (Host& host, const char* wizardVersion);

    // The page's calls.
    void nativeStartResumeOrFork (const juce::Array<juce::var>& args, Completion completion);
    void nativeCancelResumeOrFork (const juce::Array<juce::var>& args, Completion completion);
    void nativeReleaseResumeForkNavOnly (const juce::Array<juce::var>& args, Completion completion);
    void nativeApplyForkCloneResult (const juce::Array<juce::var>& args, Completion completion);

    void start (const juce::String& mode, const juce::String& measurementId, const juce::var& measurementRecord,
                const juce::String& abandonedCloneId);
    void handleResumeAnswer (const NetworkHelper::Response& response, const juce::String& measurementId);
    void handleForkAnswer (const NetworkHelper::Response& response, const juce::String& token, const juce::String& baseUrl,
                           const juce::String& measurementId);
    /** Makes the stored measurement the live session, or refuses it. */
    void adopt (const juce::var& record, const juce::String& mode, const juce::String& originalMeasurementId);
    /** The flow reset, logged as a cancel. */
    void cancel();
    void refuseAdoptionAndDiscardServerDraft (const juce::String& mode, const juce::String& originalMeasurementId,
                                              const juce::String& measurementId, const juce::String& message);

private:
    Host& host;
    const char* wizardVersion;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ResumeAdoption)
    JUCE_DECLARE_NON_COPYABLE (ResumeAdoption)
};
} // namespace RezovErizo::Wizard
