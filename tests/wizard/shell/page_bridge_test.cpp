// The wizard page's bridge without a web view: the registered native functions, the
// page provider, and the scripts that raise events in the page.

#include "support/headless_wizard_controller.h"

#include <gtest/gtest.h>

#include <set>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;
using Wizard::WebWizardController;

// The page's contract: every name it may call, in the order they are registered.
const std::vector<std::string> pageNativeNames { "pageChanged", "login", "checkAuth", "logout", "retryAuth", "cancelAuth", "userActivity", "webDebugLog", "refreshDevices", "refreshSplitDevices", "selectSplitDevices", "releaseSplitDeviceHolds", "refreshSampleRateInfo", "relatchChannelCounts", "selectDevice", "openControlPanel", "openWindowsSoundPanel", "releaseDeviceForRatePanel", "reacquireDeviceAfterRatePanel", "userRateCheck", "retryLostDevice", "deadStreamCloseShown", "retryNoMicSignal", "enableExclusiveAudio", "toggleSpeaker", "setSpeakerEnabled", "setSpeakerName", "setSpeakerType", "identifySpeaker", "stopIdentify", "setLeftRightPin", "playIdentifyTone", "geoTestSweep", "geoTestSweepStop", "setHeadroom", "selectMicChannel", "startLevelMonitor", "stopLevelMonitor", "getMicrophonePermissionStatus", "requestMicrophonePermission", "openMicrophonePrivacySettings", "testSensitivity", "getInputLevelInfo", "stopTestTone", "setUseLoopback", "selectLoopbackOutputChannel", "selectLoopbackInputChannel", "setLoopbackLevelDbfs", "startLoopbackTest", "stopLoopbackTest", "getOutputChannelList", "getLoopbackInputChannelList", "autoSelectLeftChannel", "crossSessionResumeLeftFirstChannel", "measureStartOffset", "startOffsetState", "isLoopbackChannelFree", "setLeftTimingReferenceChannel", "computeLeftTimingReferenceFiducial", "hasSessionCaptures", "createGroup", "deleteGroup", "useDefaultGroups", "clearAllGroups", "resetSpeakerGroupsForNewMeasureFlow", "setPreflightCheck", "finish", "startUpload", "setDevOverrides", "retryCalibration", "cancelProcessing", "setMicCalFile", "clearMicCalFile", "setMicCalRemoval", "setResumeMicCalParsed", "setPreSweepDelay", "setPositionType", "recordPosition", "recordGeoPosition", "cancelVasqHold", "retryVasqHold", "enterMeasurementFlow", "recordReparkShadow", "abortSweep", "startFreshMeasurementSession", "startLocalization", "stopLocalization", "playMeasurementCueBeep", "playbackPosition", "stopPlayback", "deletePosition", "deleteGeoCapture", "clearAllMeasurements", "removeSpeakerFromMeasurements", "reconcileReenabledSpeakers", "resyncSpeakersFromServer", "updateGroup", "reorderGroups", "setChannelOrder", "setUseThxCrossovers", "fetchMeasurements", "selectMeasurement", "createCalibration", "cancelCalibrationJob", "startResumeOrFork", "fetchResumeCalibrations", "applyResumeCalibration", "downloadResumePositionFile", "cancelResumeOrFork", "releaseResumeForkNavOnly", "rebuildResumeImportedPositions", "retryArrivalsHydrate", "cancelArrivalsHydrate", "arrivalsLayoutUnavailable", "probeRecoveryMeasurementWavSampleRate", "checkRecoveryWavSpeakerAlignment", "trimRecoveryIncompletePositionWavs", "applyForkCloneResult", "resumeInterruptedUpload", "discardInterruptedUpload", "retryInterruptedUpload", "checkQuota", "fetchCalibrations", "deleteCalibration", "deleteMeasurement", "setCalibrationName", "jobCompleted", "resyncJobStatus", "openUrl", "reopenAuthBrowser", "getAppVersion", "getInstallerVersionPlatform", "getCrashConsent", "setCrashConsent", "getZoom", "setZoom", "probeBackend", "offlineSessionArm", "saveMeasurementBundle", "chooseMeasurementBundle", "ingestMeasurementBundle", "saveRecipeCopyAs",  };

/** A controller without a web view (the message it shows instead), with its log. */
class PageBridgeTest : public ::testing::Test, protected HeadlessWizardController
{
};

// The contract is checked twice: the static table must match the page's list in order, and the
// functions built into the browser options must cover the same names. A name that is in the table
// but never reaches the options passes the first check and fails the second.
TEST_F (PageBridgeTest, RegistersExactlyThePageFunctionsInOrder)
{
    // The count is pinned apart from the list, so a name dropped from or doubled in the list above
    // stops the test here. Adding a page function means changing the list, the table and this
    // number together.
    ASSERT_EQ (pageNativeNames.size(), 142u);
    std::vector<std::string> table;
    for (const auto& entry : WebWizardController::nativeTable())
        table.push_back (entry.name);
    // Comparing vectors also catches swapped or repeated entries, which the comparison of sets
    // below cannot see.
    EXPECT_EQ (table, pageNativeNames);

    runOnMessageThread ([this] {
        const auto options = controller->buildOptions();
        // The options hand their functions out as a map keyed by identifier, which doesn't keep
        // the order of registration. Both sides therefore become sorted sets, and only the names
        // are compared.
        std::set<std::string> registered;
        for (const auto& [name, function] : options.getNativeFunctions())
            registered.insert (name.toString().toStdString());
        EXPECT_EQ (registered, std::set<std::string> (pageNativeNames.begin(), pageNativeNames.end()));
        EXPECT_TRUE (options.keepsPageLoadedWhenBrowserIsHidden());
        EXPECT_TRUE (options.getNativeIntegrationsEnabled());
        EXPECT_TRUE (options.getResourceProvider() != nullptr);
        EXPECT_EQ (options.getAllowedOrigin(), WebWizardController::developmentOrigin());
    });
}

TEST_F (PageBridgeTest, FunctionsWithoutABodyYetCompleteOnceWithNothing)
{
    // The completions below are called before the native function returns. They capture locals by
    // reference, so a function that completed later would miss the checks and write to variables
    // that are gone.
    runOnMessageThread ([this] {
        const auto options = controller->buildOptions();
        for (const char* name : { "refreshDevices", "recordReparkShadow", "applyForkCloneResult", "webDebugLog" })
        {
            SCOPED_TRACE (name);
            int completions = 0;
            // Seeded with a string because a fresh var is already void: without the seed, a
            // function that never completed would still pass the check for an empty result.
            juce::var result { "unset" };
            options.getNativeFunctions().at (juce::Identifier (name)) ({ juce::var ("x") }, [&] (juce::var value) {
                ++completions;
                result = value;
            });
            EXPECT_EQ (completions, 1);
            EXPECT_TRUE (result.isVoid());
        }
        juce::var version;
        // Here the completion carries a value, again before the call returns. The literal below
        // has to follow whatever string getAppVersion answers.
        options.getNativeFunctions().at ("getAppVersion") ({}, [&] (juce::var value) { version = value; });
        EXPECT_EQ (version.toString(), "1.0.0341");
    });
}

// The provider ignores what is asked for: an icon, a missing script or a path with a query all get
// the same bytes and the same type, with no "not found" answer. The function is static, so the
// controller isn't used.
TEST_F (PageBridgeTest, AnyPathGetsTheWholePageAsHtml)
{
    std::vector<std::byte> first;
    for (const char* path : { "", "/", "/index.html", "/favicon.ico", "/no/such/file.js?x=1" })
    {
        SCOPED_TRACE (path);
        const auto resource = WebWizardController::pageResource (path);
        ASSERT_TRUE (resource.has_value());
        EXPECT_EQ (resource->mimeType, "text/html");
        // The first path sets the reference and is then compared with itself; the later ones are
        // the real comparison. If every answer were empty they would all be equal, which is why
        // the size is asserted after the loop.
        if (first.empty())
            first = resource->data;
        EXPECT_EQ (resource->data, first);
    }
    // More than three bytes must be there before the code reads the first three and passes the
    // size less three as a length.
    ASSERT_GT (first.size(), 3u);
    // The page starts with the UTF-8 byte order mark, the bytes ef bb bf.
    EXPECT_EQ (first[0], std::byte { 0xef });
    EXPECT_EQ (first[1], std::byte { 0xbb });
    EXPECT_EQ (first[2], std::byte { 0xbf });
    // The text starts after the mark. Its length is passed explicitly because the byte vector has
    // no terminating null.
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (first.data()) + 3, (int) first.size() - 3);
    for (const char* part : { "id=\"page-0\"", "id=\"page-29\"", "id=\"page-30\"", "window.nativeBridge = {", "function callNative(" })
        EXPECT_TRUE (text.contains (part)) << part;
    // The marker must have been replaced by the time the page is served; the bridge object and
    // callNative checked above are the script text expected in the page.
    EXPECT_FALSE (text.contains ("/*@script*/"));
}

// The script is built by a static function from the name and payload alone, so this test needs
// neither the fixture nor the message thread.
TEST (PageEventScript, CallsTheHandlerOnlyWhenThePageHasIt)
{
    // Without a payload the handler is called with empty parentheses. The guard tests the bridge
    // object first and the handler second, so an event raised before either exists does nothing
    // instead of throwing in the page.
    EXPECT_EQ (WebWizardController::eventScript ("onPlaybackStopped"),
               "if(window.nativeBridge&&window.nativeBridge.onPlaybackStopped)window.nativeBridge.onPlaybackStopped()");

    juce::DynamicObject::Ptr payload = new juce::DynamicObject();
    payload->setProperty ("status", "error");
    // Holds a quote, a backslash and a line break. The expected text below is a raw string, so the
    // escapes seen there are the JSON ones that the page will parse.
    payload->setProperty ("error", "say \"no\"\\ here\nand there");
    // Doubles are written with 15 significant digits, so this one ends in ...012346 after
    // rounding.
    payload->setProperty ("level", 0.1234567890123456789);
    payload->setProperty ("count", 3);
    EXPECT_EQ (WebWizardController::eventScript ("onAuthStateChanged", juce::var (payload.get())),
               R"(if(window.nativeBridge&&window.nativeBridge.onAuthStateChanged)window.nativeBridge.onAuthStateChanged()"
               R"({"status":"error","error":"say \"no\"\\ here\nand there","level":0.123456789012346,"count":3}))");

    // Appending to an empty var turns it into an array. The handler receives it as one argument,
    // [1.5,true], not as two.
    juce::var list;
    list.append (1.5);
    list.append (true);
    EXPECT_EQ (WebWizardController::eventScript ("onMicChannels", list),
               "if(window.nativeBridge&&window.nativeBridge.onMicChannels)window.nativeBridge.onMicChannels([1.5,true])");
}

TEST_F (PageBridgeTest, WithoutAWebViewOnlyPayloadEventsLogTheirLoss)
{
    runOnMessageThread ([this] {
        controller->setScriptTargetForTesting ({}); // the page's scripts go nowhere, as without a test
        // A failed ASSERT inside the lambda leaves only the lambda; the log checks after it still
        // run.
        ASSERT_EQ (controller->getBrowser(), nullptr);
        ASSERT_NE (controller->getErrorLabel(), nullptr);
        EXPECT_EQ (controller->getErrorLabel()->getText(),
                   "WebView is not available.\nInstall the system's WebKitGTK 4.1 package, then try again.");
        controller->pushToJS ("onPlaybackStopped");
        // An object without properties still counts as a payload, so losing this event is logged,
        // while the event before it is lost silently.
        controller->pushToJS ("onJobUpdate", juce::var (new juce::DynamicObject()));
    });
    // Two events were pushed but one line is expected; the next check shows that it belongs to the
    // one with the payload.
    EXPECT_EQ (linesStartingWith ("WebWizard: pushToJS FAILED - browser is null! function="), 1);
    EXPECT_TRUE (logLines().contains ("WebWizard: pushToJS FAILED - browser is null! function=onJobUpdate"));
    EXPECT_TRUE (logLines().contains ("WebWizardController: WebView options NOT supported!"));
}
} // namespace
