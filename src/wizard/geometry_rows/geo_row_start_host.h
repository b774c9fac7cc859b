#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
/** What the start of a nearfield row (GeoRowStart) reaches of the rest of the wizard: the page
    and the log, the geometry test sweep, live locating and the row's loopback ping, the
    measurement engine's input, the device pair and the session's timing reference, a
    re-measure's snapshot, the device recovery's no-microphone notice and the OS input level
    record. The page controller implements it. Every member is called on the message thread only. */
class GeoRowStartHost
{
public:
    virtual ~GeoRowStartHost() = default;

    virtual void log (int level, const juce::String& message) = 0;
    virtual void pushToPage (const juce::String& event, const juce::var& payload) = 0;
    /** The sweep-end notice, with its reason when there is one. */
    virtual void pushSweepProcessing (const juce::String& reason) = 0;

    /** A running geometry test sweep ends, stopped, the page told. */
    virtual void endGeoTestSweep (const juce::String& reason) = 0;
    /** Live locating stops and its run is reset; the page is told when it was running. */
    virtual void stopLiveLocating() = 0;
    /** Arms the loopback ping the row is measured through; false when it could not be armed. */
    virtual bool armRowPing() = 0;

    /** The measurement engine exists. */
    virtual bool engineAvailable() const = 0;
    /** The engine records from this input channel. */
    virtual void setEngineInputChannel (int channel) = 0;
    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    virtual bool twoDevicePair() const = 0;
    /** The session's canonical timing reference and its mode; false without one. */
    virtual bool readTimingReference (double& value, juce::String& mode) const = 0;

    /** A re-measure of the row parked here keeps the old row's files until the new row ends. */
    virtual void snapshotRowForRemeasure (int parkedChannel) = 0;
    /** A new capture clears the pending no-microphone notice. */
    virtual void clearNoMicSignalPending() = 0;
    /** The OS input level as the capture starts goes into its record. */
    virtual void captureOsInputLevel() = 0;
};
} // namespace RezovErizo::Wizard
