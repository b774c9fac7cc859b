#pragma once

#include <juce_core/juce_core.h>

namespace RezovErizo::Wizard
{
struct DeviceRateSnapshot;
struct StreamEpoch;

/** What the guards every capture start shares (CaptureGuards) reach of the rest of the wizard: the
    log, the stream watch's follow-up, the device's loss, pair and clock check, the session rate,
    the device rates last read and the stream epoch, the resumed measurement's expected rate, the
    processing jobs and a speaker removal being saved, and the page's sweep-end notice and
    session-rate state. The page controller implements it. Every member is called on the message
    thread only. */
class CaptureGuardsHost
{
public:
    virtual ~CaptureGuardsHost() = default;

    virtual void log (int level, const juce::String& message) = 0;

    /** The stream watch catches up with a stream start it has not seen yet. */
    virtual void followStreamStart() = 0;
    /** The device rates are read again from the device layer (their snapshot). */
    virtual void refreshDeviceRateSnapshot() = 0;
    virtual const DeviceRateSnapshot& deviceRates() const = 0;
    /** A lost-device reopen waits for its answer. */
    virtual bool deviceReopenPending() const = 0;
    /** The device's loss is latched. */
    virtual bool deviceLost() const = 0;
    /** The session's sample rate in Hz (a resume's stored rate, else the latched one); 0: none. */
    virtual int effectiveSessionRate() const = 0;
    /** A resumed or forked measurement expects its stored rate. */
    virtual bool resumeExpectsRate() const = 0;

    /** The selection is a split pair on two devices, or its shared device is an aggregate. */
    virtual bool twoDevicePair() const = 0;
    /** The device layer's current stream epoch; read once per check, the streams start on their own. */
    virtual StreamEpoch currentEpoch() const = 0;
    virtual bool pairOpen() const = 0;
    /** The clock check stored for the epoch passed. */
    virtual bool clockCheckPassed (const StreamEpoch& epoch) const = 0;
    /** The pair's clock check has no pass for its current epoch (the page offers the check). */
    virtual bool clockGatePassMissing() const = 0;

    /** A processing job runs or waits; a speaker removal is being saved. */
    virtual bool processingBusy() const = 0;
    virtual bool speakerRemovalInFlight() const = 0;

    /** The sweep-end notice, with its reason when there is one. */
    virtual void pushSweepProcessing (const juce::String& reason) = 0;
    /** The session-rate state on the page, sent also when unchanged when forced. */
    virtual void pushSessionRateState (bool force) = 0;
};
} // namespace RezovErizo::Wizard
