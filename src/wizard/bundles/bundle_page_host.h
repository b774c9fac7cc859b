#pragma once

#include "wizard/bundles/offline_capture_rows.h"

#include <juce_core/juce_core.h>

#include <functional>

namespace RezovErizo::Wizard
{
/** The answer to one page call: an object {ok, ...}. */
using PageReply = std::function<void (juce::var)>;

/** What the bundle dialogs need of the page controller, which implements this. Every
    member is called on the message thread only. */
class BundlePageHost
{
public:
    virtual ~BundlePageHost() = default;

    /** Sends a page event. */
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** A line for the debug log on the wizard's channel; nothing without a logger. */
    virtual void log (int level, const juce::String& message) = 0;

    virtual juce::String measurementName() const = 0;
    virtual void setMeasurementName (const juce::String& name) = 0;
    virtual juce::String calibrationName() const = 0;
    virtual void setCalibrationName (const juce::String& name) = 0;
    /** The metadata object that creating and submitting a measurement send. */
    virtual juce::var buildUploadMetadata() = 0;

    virtual OfflineCaptureRows& offlineCaptureRows() = 0;
    /** Clears the rows after a bundle holds them (and logs that it did). */
    virtual void clearOfflineCaptureRows() = 0;

    /** The wizard's folder of session files: no bundle is ever written inside it. */
    virtual juce::String sessionsRoot() const = 0;
    /** The calibration file the last completed job delivered; empty when none. */
    virtual juce::String lastDeliveredCalibrationPath() const = 0;
};
} // namespace RezovErizo::Wizard
