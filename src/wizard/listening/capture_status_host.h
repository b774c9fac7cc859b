#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the capture status dispatch (CaptureStatusDispatch) reaches of the rest of the wizard: the
    page and the log, the engine's checks and recording, the engine error's handling, the nearfield
    row's capture and roll-back, the listening captures' processing paths and the sweep-end notice.
    The page controller implements it. Every member is called on the message thread only. */
class CaptureStatusHost
{
public:
    virtual ~CaptureStatusHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;

    /** Why the engine's last capture must not be analysed; empty when it may (or without an engine). */
    virtual juce::String captureRefusalReason() const = 0;
    /** The engine's recording has samples. */
    virtual bool engineHasRecording() const = 0;
    /** The capture engine's error, as the controller handles it. */
    virtual void handleMeasurementError (const juce::String& message) = 0;

    /** The nearfield row's capture of channel goes to its processing path. */
    virtual void dispatchGeoCapture (int channel) = 0;
    virtual void rollBackGeoRow() = 0;
    /** A listening capture goes to its processing path: the multi-take or the single-take one. */
    virtual void processMultiTakeCapture (int channel) = 0;
    virtual void processSingleTakeCapture (int channel) = 0;
    /** The sweep-end notice, with its reason when there is one. */
    virtual void pushSweepProcessing (const juce::String& reason) = 0;
};
} // namespace RezovErizo::Wizard
