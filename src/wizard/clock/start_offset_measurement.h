#pragma once

#include "wizard/clock/start_offset_host.h"

#include <juce_gui_extra/juce_gui_extra.h>

namespace RezovErizo::Wizard
{
class SessionTiming;
class GeometryRows;
struct SessionFilesState;
struct SpeakerRemovalState;
struct WizardState;

/** The start-offset measurement: a one-channel nearfield capture of the Left loudspeaker that
    re-establishes this session's Left fiducial on a pair of separate clocks. It owns the page's
    two functions ("measureStartOffset", "startOffsetState"), the guards that answer before a row
    starts, the row's set-up, and the delivery of its result: a result whose sweep ended while
    sweep-processing notices were still queued is held until those have reached the page, and a
    held result is never lost (a newer one reports it first).

    The capture state it sets up (StartOffsetState, its StartOffsetRow) and the held result are the
    session timing's (SessionTiming), which capture processing and the row's roll-back read too;
    what it asks of the capture core goes through the session timing's hooks, which tests replace.

    Threads: every member belongs to the message thread; no lock. The host, the session timing, the
    wizard state, the geometry rows, the session files' state and the speaker removal's state
    outlive this object. */
class StartOffsetMeasurement
{
public:
    using Host = StartOffsetHost;
    using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;

    StartOffsetMeasurement (Host& host, SessionTiming& timing, const WizardState& wizardState, GeometryRows& geometry,
                            const SessionFilesState& files, const SpeakerRemovalState& removal);

    // The page's functions.
    /** Answers nothing; the outcome arrives as "onStartOffsetResult". */
    void nativeMeasureStartOffset (const juce::Array<juce::var>& args, Completion completion);
    /** The Left reference's state {state, channel, label, standoffMm, canRemeasure}; "none" without one. */
    void nativeStartOffsetState (const juce::Array<juce::var>& args, Completion completion);

    /** Refuses (reported at once, or after the queued notices) or starts the Left loudspeaker's row. */
    void measure();

    /** Tells the page how a measurement ended (kind 0 success, 1 notNeeded ... 12 aborted) and logs it. */
    void reportResult (int kind, const juce::String& message, const juce::String& detail);
    /** Holds the result back until countdown more sweep-processing notices have been delivered,
        reporting a result it already held first. Also known as queueStartOffsetResult. */
    void completeCapture (int kind, const juce::String& message, const juce::String& detail, int countdown);
    /** One queued sweep-processing notice reached the page: a held result whose turn has come is reported. */
    void noteSweepNoticeDelivered();

private:
    /** The Left candidate when it is an enabled full-range speaker, else -1. */
    int leftChannel() const;
    juce::String leftUnknownMessage() const;
    /** The first measured, positive standoff of the channel's nearfield row in mm; 0 when none. */
    double leftStandoffMm (int channel) const;
    /** Reported after the last queued sweep-processing notice, or now when none is queued. */
    void reportOrDefer (int kind, const juce::String& message, const juce::String& detail);

    Host& host;
    SessionTiming& timing;
    const WizardState& wizardState;
    GeometryRows& geometry;
    const SessionFilesState& files; // the nearfield rows' standoffs
    const SpeakerRemovalState& removal;

    JUCE_DECLARE_NON_COPYABLE (StartOffsetMeasurement)
};
} // namespace RezovErizo::Wizard
