#pragma once

namespace RezovErizo::Wizard
{
/** What the page navigation (PageNavigator) reaches of the rest of the wizard when the page
    reports a new screen: one call per area that follows the page. The page controller
    implements it. Every member is called on the message thread only. */
class PageNavigationHost
{
public:
    virtual ~PageNavigationHost() = default;

    /** Another screen is shown: the pair re-entry chain moves on. */
    virtual void pageMovedOn() = 0;
    /** The processing page was left: the job it followed is no longer followed. */
    virtual void stopFollowingJob() = 0;
    /** Any screen but the nearfield page: the geometry test sweep ends. */
    virtual void endGeoTestSweep() = 0;
    /** Sends the input level gate's bands. */
    virtual void pushLevelGateBands() = 0;

    // The measurement flow.
    virtual bool measurementFlowEntered() const = 0;
    virtual void enterMeasurementFlow (int entryPage) = 0;
    virtual void leaveMeasurementFlow() = 0;

    /** Off the processing page: a bundle ingest no longer holds the page (unless its worker
        still expands into the working folder). */
    virtual void releaseBundleIngest() = 0;
    /** The sample-rate page was left: its clock gate window stops; a device released for
        the rate panel is reacquired when mayReacquire. */
    virtual void leftSampleRateCheck (bool mayReacquire) = 0;

    // What each screen starts with.
    virtual void pushAuthState() = 0;
    virtual void runWelcomePageActions() = 0;
    /** The device list is refreshed (after the desktop host's hold when one is pending). */
    virtual void refreshDevices() = 0;
    virtual void enterSampleRateCheck() = 0;
    virtual void syncSpeakerConfigWithDevice() = 0;
    virtual void pushMicChannels() = 0;
    virtual void pushSpeakerGroups() = 0;
    /** A resume or fork of a stored measurement is running. */
    virtual bool resumingStoredMeasurement() const = 0;
    virtual void fetchMeasurements() = 0;
    virtual void fetchCalibrations() = 0;

    /** The device layer's measurement session runs on the measurement screens only. */
    virtual void startMeasurementSession() = 0;
    virtual void endMeasurementSession() = 0;

    /** Off the sample-rate page: the poll stops when nothing else needs it. */
    virtual void stopTimerIfIdle() = 0;
    virtual void takeDeviceRateSnapshot() = 0;
    /** A screen that reads no device rate: a pending lost-device reopen is forgotten. */
    virtual void forgetPendingReopen() = 0;
    virtual void pushSessionRateState() = 0;
    /** A session rate is established (the checklist reads the device rate only then). */
    virtual bool sessionRateEstablished() const = 0;
    /** A screen that reads the device rate was entered: a lost device is reopened. */
    virtual void enteredRateReadingPage() = 0;
    virtual void syncMetadataAutosaver() = 0;
};
} // namespace RezovErizo::Wizard
