#pragma once

#include "wizard/resume/resume_calibrations_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class ResumeFlow;

/** The calibrations the service already made from a resumed measurement, and the grouping of
    one of them taken over into the session.

    The list is asked for the page's measurement id, else the resumed one's; it is answered
    with the page's generation as "onResumeCalibrations", empty (at once) when the id is none
    or unsafe, no one is signed in or the request cannot start, and empty too when the
    service's answer is not a list. A calibration taken over replaces the session's groups
    (its compact indices read against the enabled outputs) and, when it says so, the THX
    crossover choice.

    Threads: every member belongs to the message thread; no lock. The fetch runs on a worker
    of its own with copies and posts its answer back with a weak reference to this object.
    The host and the resume flow outlive this object. */
class ResumeCalibrations
{
public:
    using Host = ResumeCalibrationsHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    ResumeCalibrations (Host& host, const ResumeFlow& resumeFlow);

    /** The page's "fetchResumeCalibrations" (generation, measurement id); completes at once. */
    void nativeFetchResumeCalibrations (const juce::Array<juce::var>& args, Completion completion);
    /** The page's "applyResumeCalibration" (the calibration); completes at once. */
    void nativeApplyResumeCalibration (const juce::Array<juce::var>& args, Completion completion);

    /** Asks for the list; requestedId empty: the resumed measurement's. */
    void fetch (int generation, const juce::String& requestedId);
    void apply (const juce::var& calibration);

private:
    Host& host;
    const ResumeFlow& resumeFlow;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ResumeCalibrations)
    JUCE_DECLARE_NON_COPYABLE (ResumeCalibrations)
};
} // namespace RezovErizo::Wizard
