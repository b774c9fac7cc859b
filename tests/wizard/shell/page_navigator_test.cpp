// The rules of a screen change on their own, with a host that records what each area was
// asked to do, in order.

#include "wizard/shell/page_navigator.h"

#include "wizard/shell/wizard_pages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace RezovErizo::Testing
{
namespace
{
namespace Pages = Wizard::Pages;

/** Records each call by name; the flow, the resume and the session rate are the test's. */
struct RecordingNavigationHost final : Wizard::PageNavigationHost
{
    void pageMovedOn() override { calls.push_back ("movedOn"); }
    void stopFollowingJob() override { calls.push_back ("stopFollowingJob"); }
    void endGeoTestSweep() override { calls.push_back ("endGeoTestSweep"); }
    void pushLevelGateBands() override { calls.push_back ("levelGateBands"); }
    // The three const questions are answered from the fields below and leave no entry, so the
    // expected lists hold actions only.
    bool measurementFlowEntered() const override { return flowEntered; }
    void enterMeasurementFlow (int page) override
    {
        calls.push_back ("enterFlow " + std::to_string (page));
        // The answer to measurementFlowEntered() changes along with the call, so the navigator
        // sees its own request take effect, as it does again on leaving.
        flowEntered = true;
    }
    void leaveMeasurementFlow() override
    {
        calls.push_back ("leaveFlow");
        flowEntered = false;
    }
    void releaseBundleIngest() override { calls.push_back ("releaseBundle"); }
    // The argument becomes part of the recorded name, so an expected list also tells whether
    // reacquiring was allowed.
    void leftSampleRateCheck (bool mayReacquire) override { calls.push_back (mayReacquire ? "leftRateCheck reacquire" : "leftRateCheck"); }
    void pushAuthState() override { calls.push_back ("authState"); }
    void runWelcomePageActions() override { calls.push_back ("welcome"); }
    void refreshDevices() override { calls.push_back ("refreshDevices"); }
    void enterSampleRateCheck() override { calls.push_back ("enterRateCheck"); }
    void syncSpeakerConfigWithDevice() override { calls.push_back ("syncSpeakers"); }
    void pushMicChannels() override { calls.push_back ("micChannels"); }
    void pushSpeakerGroups() override { calls.push_back ("speakerGroups"); }
    bool resumingStoredMeasurement() const override { return resuming; }
    void fetchMeasurements() override { calls.push_back ("fetchMeasurements"); }
    void fetchCalibrations() override { calls.push_back ("fetchCalibrations"); }
    void startMeasurementSession() override { calls.push_back ("startSession"); }
    void endMeasurementSession() override { calls.push_back ("endSession"); }
    void stopTimerIfIdle() override { calls.push_back ("stopTimerIfIdle"); }
    void takeDeviceRateSnapshot() override { calls.push_back ("rateSnapshot"); }
    void forgetPendingReopen() override { calls.push_back ("forgetReopen"); }
    void pushSessionRateState() override { calls.push_back ("sessionRateState"); }
    bool sessionRateEstablished() const override { return rateEstablished; }
    void enteredRateReadingPage() override { calls.push_back ("enteredRatePage"); }
    void syncMetadataAutosaver() override { calls.push_back ("autosaver"); }

    bool flowEntered = false;
    bool resuming = false;
    bool rateEstablished = false;
    std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

TEST (PageNavigator, EachScreenChangeAsksTheAreasInTheirOrder)
{
    // Each row gives the state before the change and the full list of calls after it. A target
    // that reads the device rate ends with "enteredRatePage"; one outside those pages has
    // "forgetReopen" instead; the checklist without a rate has neither. Nearfield is the one
    // target here that starts the session and lacks "endGeoTestSweep".
    const struct
    {
        const char* name;
        int from;
        bool flowEntered;
        bool rateEstablished;
        int to;
        Calls expected;
    } cases[] {
        { "the landing page again is no change", 0, false, false, 0, { "endGeoTestSweep", "releaseBundle", "endSession", "stopTimerIfIdle", "rateSnapshot", "forgetReopen", "sessionRateState", "autosaver" } },
        { "the checklist enters the flow; without a session rate it reads no device rate", Pages::welcome, false, false, Pages::preflightChecklist, { "movedOn", "endGeoTestSweep", "enterFlow 13", "releaseBundle", "endSession", "stopTimerIfIdle", "rateSnapshot", "sessionRateState", "autosaver" } },
        { "with a session rate the checklist reads it", Pages::welcome, false, true, Pages::preflightChecklist, { "movedOn", "endGeoTestSweep", "enterFlow 13", "releaseBundle", "endSession", "stopTimerIfIdle", "rateSnapshot", "sessionRateState", "enteredRatePage", "autosaver" } },
        { "the welcome page leaves the flow after the session ends", Pages::measurement, true, true, Pages::welcome, { "movedOn", "endGeoTestSweep", "releaseBundle", "welcome", "endSession", "leaveFlow", "stopTimerIfIdle", "rateSnapshot", "forgetReopen", "sessionRateState", "autosaver" } },
        { "leaving the rate check for a device choice does not reacquire", Pages::sampleRateCheck, true, true, Pages::selectDevice, { "movedOn", "endGeoTestSweep", "releaseBundle", "leftRateCheck", "refreshDevices", "endSession", "stopTimerIfIdle", "rateSnapshot", "forgetReopen", "sessionRateState", "autosaver" } },
        { "leaving the rate check for the speakers reacquires and looks for a lost device", Pages::sampleRateCheck, true, true, Pages::speakerConfiguration, { "movedOn", "endGeoTestSweep", "releaseBundle", "leftRateCheck reacquire", "syncSpeakers", "endSession", "stopTimerIfIdle", "rateSnapshot", "sessionRateState", "enteredRatePage", "autosaver" } },
        { "leaving the processing page drops its job; the nearfield page keeps its sweep", Pages::processingCalibration, true, true, Pages::nearfield, { "movedOn", "stopFollowingJob", "levelGateBands", "releaseBundle", "startSession", "stopTimerIfIdle", "rateSnapshot", "sessionRateState", "enteredRatePage", "autosaver" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        RecordingNavigationHost host;
        // A new navigator stands on page 0. Cases that start there need no first move, and
        // reporting 0 again is therefore no change: "movedOn" is missing from that list.
        Wizard::PageNavigator navigator (host);
        host.flowEntered = c.from != 0 && c.flowEntered;
        if (c.from != 0)
            navigator.pageChanged (c.from);
        // Set again because the first move may itself have entered or left the flow; the case
        // needs its own state at the moment of the second move.
        host.flowEntered = c.flowEntered;
        host.rateEstablished = c.rateEstablished;
        // Drops the calls made while reaching the starting page.
        host.calls.clear();

        navigator.pageChanged (c.to);
        // The whole sequence is compared, so a missing, extra or reordered call fails. One order
        // that matters: on the way to the welcome page "endSession" comes before "leaveFlow".
        EXPECT_EQ (host.calls, c.expected);
        EXPECT_EQ (navigator.currentPage(), c.to);
    }
}

TEST (PageNavigator, AResumeAlsoSyncsTheSpeakersAndTheMicrophones)
{
    for (const bool resuming : { false, true })
    {
        SCOPED_TRACE (resuming);
        RecordingNavigationHost host;
        host.resuming = resuming;
        Wizard::PageNavigator navigator (host);
        // Changes the page and returns just the speaker, microphone and group calls in their
        // order, so this test doesn't depend on the common steps covered above.
        const auto pageCalls = [&] (int page) {
            host.calls.clear();
            navigator.pageChanged (page);
            Calls own;
            for (const auto& call : host.calls)
                if (call == "syncSpeakers" || call == "micChannels" || call == "speakerGroups")
                    own.push_back (call);
            return own;
        };
        // The extra parentheses keep the commas inside the braces from being taken as further
        // macro arguments.
        EXPECT_EQ (pageCalls (Pages::selectMicrophone), (resuming ? Calls { "syncSpeakers", "micChannels" } : Calls { "micChannels" }));
        // The same navigator goes on from the microphone page, so this is a real change of page.
        // When resuming, the microphone channels must be sent before the groups.
        EXPECT_EQ (pageCalls (Pages::speakerGroups), (resuming ? Calls { "micChannels", "speakerGroups" } : Calls { "speakerGroups" }));
    }
}
} // namespace
} // namespace RezovErizo::Testing
