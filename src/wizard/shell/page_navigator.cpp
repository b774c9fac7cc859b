/*
 * Turns one screen report into an ordered run of host calls. The previous screen is kept aside
 * before the new one is stored, so that steps can tell leaving a screen from entering it. Steps
 * that compare the two act on a real change, while the screen's own entry action runs again when
 * the same screen is reported twice. A measurement flow is entered before that action and left
 * after it.
 */
#include "wizard/shell/page_navigator.h"

#include "wizard/shell/wizard_pages.h"

namespace RezovErizo::Wizard
{
namespace
{
bool isFlowEntryPage (int page) { return page == Pages::preflightChecklist || page == Pages::resumeFork; }
bool isFlowExitPage (int page) { return page == Pages::welcome || page == Pages::offline; }
bool isMeasurementEpochPage (int page) { return page == Pages::measurement || page == Pages::nearfield || page == Pages::deviceTiming; }
bool isDeviceChoicePage (int page)
{
    return page == Pages::selectDevice || page == Pages::selectInputDevice || page == Pages::selectOutputDevice;
}
} // namespace

void PageNavigator::pageChanged (int page)
{
    const int previous = state.page;
    if (page != previous)
    {
        // Runs before the new screen is stored, so currentPage() still gives the old one during
        // this call.
        host.pageMovedOn();
        state.pageEnteredMs = juce::Time::getMillisecondCounterHiRes();
    }
    state.page = page;

    if (previous == Pages::processingCalibration && page != Pages::processingCalibration)
        host.stopFollowingJob();
    if (page != Pages::nearfield)
        host.endGeoTestSweep();
    if (page == Pages::microphoneSensitivity || page == Pages::nearfield)
        host.pushLevelGateBands();

    // Decided here because leaving the sample-rate page needs the answer, but acted on only after
    // the screen's own action. An entry page reached inside a running flow does not enter it
    // again.
    bool flowExit = false;
    if (host.measurementFlowEntered())
        flowExit = isFlowExitPage (page);
    else if (isFlowEntryPage (page))
        host.enterMeasurementFlow (page);

    if (page != Pages::processingCalibration)
        host.releaseBundleIngest();

    // From the rate page to the welcome page in an entered flow this passes false, and so does a
    // move to a device choice page. A move to the measurement page passes true.
    if (previous == Pages::sampleRateCheck && page != Pages::sampleRateCheck)
        host.leftSampleRateCheck (! flowExit && ! isDeviceChoicePage (page));

    switch (page)
    {
        case Pages::signIn: host.pushAuthState(); break;
        case Pages::welcome: host.runWelcomePageActions(); break;
        case Pages::selectDevice: host.refreshDevices(); break;
        case Pages::sampleRateCheck: host.enterSampleRateCheck(); break;
        case Pages::speakerConfiguration: host.syncSpeakerConfigWithDevice(); break;
        case Pages::selectMicrophone:
            if (host.resumingStoredMeasurement())
                host.syncSpeakerConfigWithDevice();
            host.pushMicChannels();
            break;
        case Pages::speakerGroups:
            if (host.resumingStoredMeasurement())
                host.pushMicChannels();
            host.pushSpeakerGroups();
            break;
        case Pages::measurement:
        case Pages::nearfield:
        case Pages::deviceTiming: host.startMeasurementSession(); break;
        case Pages::previousMeasurements: host.fetchMeasurements(); break;
        case Pages::calibrations: host.fetchCalibrations(); break;
        default: break;
    }

    if (! isMeasurementEpochPage (page))
        host.endMeasurementSession();

    // Asked again because the calls in between run host code that may have left the flow already.
    if (flowExit && host.measurementFlowEntered())
        host.leaveMeasurementFlow();

    if (page != Pages::sampleRateCheck)
        host.stopTimerIfIdle();

    host.takeDeviceRateSnapshot();

    if (! Pages::readsDeviceRate (page))
        host.forgetPendingReopen();
    host.pushSessionRateState();

    if (page != previous)
    {
        // The checklist reads the device rate only while a session rate is established.
        const bool established = host.sessionRateEstablished();
        const auto readsRate = [established] (int p) { return Pages::readsDeviceRate (p) && (p != Pages::preflightChecklist || established); };
        // Moving between two rate-reading screens makes no call, unless the move starts at the
        // sample-rate page.
        if (readsRate (page) && page != Pages::sampleRateCheck && (previous == Pages::sampleRateCheck || ! readsRate (previous)))
            host.enteredRateReadingPage();
    }
    host.syncMetadataAutosaver();
}
} // namespace RezovErizo::Wizard
