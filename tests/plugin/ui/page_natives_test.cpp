// The page bridge without a web view: the compiled-in page and its provider, the table of
// native functions (names, order, one completion for any arguments, the guarded form), and
// the utility and editor natives that work without an open editor.

#include "PluginWebData.h"
#include "page_host_test_support.h"

#include "common/crash/crash_folders.h"
#include "common/network/service_settings.h"
#include "common/signin/auth_file.h"
#include "common/text/strict_utf8.h"
#include "platform/application_launcher.h"
#include "platform/url_opener.h"
#include "plugin/calibration/calibration_download_registry.h"
#include "plugin/cloud/client_identifier.h"
#include "plugin/ui/page_natives.h"
#include "plugin/ui/plugin_page_resource.h"
#include "plugin/ui/rezoverizo_web_editor.h"
#include "plugin/ui/update_check_record.h"
#include "support/standin_service.h"

#include <cstdlib>

#include "support/standin_service.h"
#include "support/wait_until.h"

#include <cmath>
#include <limits>

namespace
{
using namespace RezovErizo;
using namespace RezovErizo::Testing;

// The lookup key is the resource name with an underscore, not the file name; a null, empty or
// shortened name finds nothing.
TEST (PluginPageResource, NamedLookupFindsOnlyThePageByItsResourceName)
{
    struct Case
    {
        const char* name;
        bool found;
    };
    for (const auto& c : { Case { "plugin_html", true }, Case { "plugin.html", false }, Case { "", false },
                           Case { nullptr, false }, Case { "plugin_htm", false } })
    {
        // Starts at -1 so that the 0 expected after a failed lookup must have been written by the
        // lookup.
        int size = -1;
        const char* data = PluginWebData::getNamedResource (c.name, size);
        // A null char pointer must not be streamed into a failure message, so that case gets a
        // printable label.
        const auto label = c.name != nullptr ? c.name : "(null)";
        if (c.found)
        {
            EXPECT_EQ (data, PluginWebData::plugin_html) << label;
            EXPECT_EQ (size, PluginWebData::plugin_htmlSize) << label;
            EXPECT_GT (size, 1000) << label;
        }
        else
        {
            EXPECT_EQ (data, nullptr) << label;
            EXPECT_EQ (size, 0) << label;
        }
    }
    // This lookup goes one way, from resource name to file name; giving it the file name returns
    // null.
    EXPECT_STREQ (PluginWebData::getNamedResourceOriginalFilename ("plugin_html"), "plugin.html");
    EXPECT_EQ (PluginWebData::getNamedResourceOriginalFilename ("plugin.html"), nullptr);
    // An assertion, because the next line reads entry 0 of the list.
    ASSERT_EQ (PluginWebData::namedResourceListSize, 1);
    EXPECT_STREQ (PluginWebData::namedResourceList[0], "plugin_html");
}

TEST (PluginPageResource, ThePageIsOneUtf8Document)
{
    // The provider declares UTF-8: a byte that is not part of a sound UTF-8 sequence would
    // show as a replacement character in the view.
    juce::String text;
    const auto decoded = decodeStrictUtf8 (PluginWebData::plugin_html, (std::size_t) PluginWebData::plugin_htmlSize, text);
    EXPECT_TRUE (decoded.wasOk()) << decoded.getErrorMessage();
    EXPECT_TRUE (text.startsWith ("<!DOCTYPE html>"));
    EXPECT_TRUE (text.contains (juce::CharPointer_UTF8 ("Version \xe2\x80\x94"))) << "the footer's empty form, with its dash";
}

// The path does not choose the content: each of these, even one that climbs out of the root, gets
// the same page. The data is a byte-order mark of 3 bytes followed by the embedded page, so its
// size is plugin_htmlSize + 3.
TEST (PluginPageResource, EveryPathGetsAFreshCopyOfTheWholePageMarkedAsUtf8)
{
    const auto* page = reinterpret_cast<const std::byte*> (PluginWebData::plugin_html);
    const std::vector<std::byte> byteOrderMark { std::byte { 0xef }, std::byte { 0xbb }, std::byte { 0xbf } };
    for (const auto* path : { "", "/", "/favicon.ico", "/index.html", "/../../etc/passwd" })
    {
        const auto resource = pluginPageResource (path);
        ASSERT_TRUE (resource.has_value()) << path;
        EXPECT_EQ (resource->mimeType, "text/html; charset=utf-8") << path;
        // The size is asserted first because the std::equal calls below read as many bytes as the
        // expected ranges hold, without checking the other side's end.
        ASSERT_EQ (resource->data.size(), byteOrderMark.size() + (std::size_t) PluginWebData::plugin_htmlSize) << path;
        EXPECT_TRUE (std::equal (byteOrderMark.begin(), byteOrderMark.end(), resource->data.begin())) << path;
        EXPECT_TRUE (std::equal (resource->data.begin() + 3, resource->data.end(), page)) << path;
    }
}

class PageNatives : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Natives that need no sign-in (the headphone catalogue) ask the service: here the
        // stand-in, never the real one.
        ASSERT_TRUE (service.start());
        // The variable belongs to the whole process, so it is set before the processor is made and
        // removed in TearDown once the processor is gone.
        setenv ("REZOVERIZO_SERVICE_URL", service.baseUrl().c_str(), 1);
        processor = makeProcessor (ChannelVariant::plain);
        runOnMessageThread ([this] {
            natives = makePageNatives (*processor);
            // The snapshot file dialogs are cancelled at once; no window is shown.
            processor->core().snapshotTransfer.setDialogForTesting ([] (const auto&, auto chosen) { chosen (juce::File()); });
        });
    }

    void TearDown() override
    {
        // Empty functions take out the test's own opener and launcher. Those may refer to local
        // variables of the test body, which no longer exist at this point.
        Platform::setUrlOpenerForTesting ({});
        Platform::setApplicationLauncherForTesting ({});
        runOnMessageThread ([this] { natives.clear(); });
        processor.reset();
        unsetenv ("REZOVERIZO_SERVICE_URL");
        service.stop();
    }

    const PageNative& native (const char* name) const
    {
        for (const auto& n : natives)
            if (juce::String (n.name) == name)
                return n;
        // An unknown name fails the test without stopping it. A reference must still be returned,
        // so the first entry serves, which requires the table not to be empty.
        ADD_FAILURE() << "no native " << name;
        return natives.front();
    }

    /** Calls a native as the web view does; the values it completed with. */
    std::vector<juce::var> call (const char* name, const juce::Array<juce::var>& args = {})
    {
        std::vector<juce::var> values;
        // The completion writes to a local vector, so a native has to complete before this call
        // returns. A missing answer shows as size 0 and a double one as size 2.
        runOnMessageThread ([&] { native (name).function (args, [&values] (juce::var value) { values.push_back (value); }); });
        return values;
    }

    StandinService service;
    ProcessorPtr processor;
    std::vector<PageNative> natives;
};

TEST_F (PageNatives, TheEightyEightFunctionsAreRegisteredInThePagesOrder)
{
    // The page's contract: every name it may call, in the order the view registers them.
    const juce::StringArray expected {
        "loadConfig", "setVolume", "setBypass", "getState", "login", "cancelAuth", "retryAuth", "logout", "userActivity",
        "openUrl", "updateCheckGate", "updateCheckReport", "getCrashConsent", "setCrashConsent",
        "clearCalibrationLoadFailure", "snapshotRecall", "snapshotSave", "snapshotClear", "snapshotRename",
        "snapshotSetColor", "snapshotSetVolumeMode", "snapshotSetMuteSoloMode", "snapshotSetLoudnessOffset",
        "snapshotApplyLoudnessOffsetToMeasurement", "snapshotExport", "snapshotImportBegin", "snapshotImportApply",
        "setKeepSnapshotsInMemory", "setShareCalibrationMemory", "setSnapshotHostParamMode", "setConstantLatency",
        "setGainLimit", "setAutoBypassRendering", "setEngine", "setGpuDevice", "setHybridMode", "setLatencyQ",
        "setClockKeepAlive", "reportEngineOomNoticeSeen", "clearEngineOomNotice", "setRememberEngineSettings",
        "setShowExtraChannels", "setSpectrumSource", "setSpectrumActive", "setMeterFullscreen", "setDim",
        "setDimAmount", "setMute", "setKnobTarget", "setLinkedSync", "knobControllerShown", "startTilmet",
        "forgetKnob", "selectKnobHere", "forgetKnobId", "confirmKnobPair", "setKnobRadioPairing", "setUserEQState",
        "setZoom", "reportViewport", "setEditorLogicalSize", "getCalibrations", "getActiveTransfers",
        "selectCalibration", "setMeterInputDisplayName", "setMeterOutputDisplayName", "toggleMeterMuteSolo",
        "unloadCalibration", "launchWizard", "getLocalCalibrations", "loadLocalCalibration",
        "deleteLocalCalibration", "reoptimizeCalibration", "getCalibrationUpdateState",
        "clearCalibrationUpdateIntent", "downloadServerCalibration", "getJobStatus", "fetchHeadphoneCatalog",
        "downloadHeadphoneProfile", "deleteServerCalibration", "prepareLocalCopyForServerDelete",
        "cancelDeletePreparationDownload", "eqCtxMenuTrace", "webUiTrace", "uiPointerTrace", "setHostKeyState",
        "hasHostAcceleratorHook", "forwardKeyToHost"
    };
    juce::StringArray names;
    juce::StringArray guarded;
    // Collects names and guarded flags in one pass, so both lists keep the registration order and
    // are compared with it. A native that is added, moved or renamed needs the same change in the
    // expected list.
    for (const auto& n : natives)
    {
        names.add (n.name);
        if (n.guarded)
            guarded.add (n.name);
    }
    EXPECT_EQ (names, expected);
    // Being a snapshot function is not enough to be guarded: snapshotExport and
    // snapshotImportBegin are absent here, while setConstantLatency is present.
    EXPECT_EQ (guarded, juce::StringArray ({ "snapshotRecall", "snapshotSave", "snapshotClear", "snapshotRename",
                                             "snapshotSetColor", "snapshotSetVolumeMode", "snapshotSetMuteSoloMode",
                                             "snapshotSetLoudnessOffset", "snapshotApplyLoudnessOffsetToMeasurement",
                                             "snapshotImportApply", "setKeepSnapshotsInMemory",
                                             "setShareCalibrationMemory", "setSnapshotHostParamMode",
                                             "setConstantLatency" }));
}

// Every native is called with no arguments, a void value, an object, mixed types and an
// out-of-range number. Each call must complete exactly once, whatever it makes of the arguments.
// All calls share one processor, so each starts from the state the earlier ones left.
TEST_F (PageNatives, AnyArgumentsGetExactlyOneCompletion)
{
    // openUrl and launchWizard are among the natives called, so both ways out of the process are
    // replaced first.
    Platform::setUrlOpenerForTesting ([] (const juce::String&) { return true; });
    Platform::setApplicationLauncherForTesting ([] (const juce::File&) { return true; });
    // The var made from this pointer below takes shared ownership of the object, so it is not
    // deleted by hand.
    auto* object = new juce::DynamicObject();
    object->setProperty ("x", 1);
    const std::vector<juce::Array<juce::var>> argumentSets {
        {},
        { juce::var() },
        { juce::var (object) },
        { juce::var ("text"), juce::var (-1), juce::var (juce::Array<juce::var> { 1, 2 }) },
        { juce::var (1e300), juce::var (true), juce::var ("") },
    };
    for (const auto& n : natives)
        for (std::size_t i = 0; i < argumentSets.size(); ++i)
        {
            const auto values = call (n.name, argumentSets[i]);
            EXPECT_EQ (values.size(), 1u) << n.name << " with argument set " << i;
            // The count above is only an expectation and lets the loop go on, so an empty result
            // must be ruled out before front() is read.
            if (n.guarded && ! values.empty())
            {
                EXPECT_TRUE (values.front().isBool()) << n.name << " with argument set " << i;
            }
        }
}

TEST_F (PageNatives, TheHeadphoneCatalogueIsAskedForWithTheBuildsClientHeaderOnly)
{
    call ("fetchHeadphoneCatalog");
    // Both conditions are needed: the worker count alone may be 0 before the work has begun, and
    // the request count alone may be reached while the worker is still running.
    ASSERT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0 && service.requestCount() == 1; }, 30000));
    const auto requests = service.requests();
    EXPECT_EQ (requests[0].path, "/api/headphones/catalog");
    EXPECT_EQ (requests[0].header ("X-Velko-Client"), juce::String ("vst_mac_") + pluginVersionText);
    // Nobody is signed in here, and the catalogue is asked for all the same, without credentials.
    EXPECT_FALSE (requests[0].hasHeader ("Authorization"));
}

// Walks through one consent life: never asked, refused, then agreed. The consent file, the report
// folder, the answer to the page and the requests sent are compared at each stage.
TEST_F (PageNatives, CrashConsentIsReadAndWrittenAndAYesSendsThePendingReports)
{
    // The programs of this test share one home: start from no answer, no reports and no
    // account (the tests before this one in the same process may have left any of them).
    const auto folders = CrashFolderSet::forCurrentUser();
    folders.shared.getChildFile ("crash_consent.txt").deleteFile();
    folders.logs.deleteRecursively();
    Wizard::deleteAuthFile();
    // A worker left from an earlier call could still send a report or write a file after the
    // clean-up above, which would upset the counts below.
    ASSERT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; }, 30000)) << "workers of earlier calls";
    service.script ("POST", "/api/crash/report", { StandinAnswer::json (200, "{}") });

    const auto state = [this] {
        const auto values = call ("getCrashConsent");
        EXPECT_EQ (values.size(), 1u);
        // A missing completion yields a void value here, so the assertion on its object fails
        // cleanly and front() is never read from an empty vector.
        return values.empty() ? juce::var() : values.front();
    };
    const auto before = state();
    ASSERT_NE (before.getDynamicObject(), nullptr);
    juce::StringArray members;
    for (const auto& property : before.getDynamicObject()->getProperties())
        members.add (property.name.toString());
    // The order of the members is compared too, not just their presence.
    EXPECT_EQ (members, juce::StringArray ({ "hasBeenAsked", "consent", "isBetaTester", "pendingReports" }));
    EXPECT_EQ (before["hasBeenAsked"], juce::var (false));
    EXPECT_EQ (before["consent"], juce::var (false));
    EXPECT_EQ (before["isBetaTester"], juce::var (false));
    EXPECT_EQ (before["pendingReports"], juce::var (0));

    ASSERT_TRUE (folders.logs.getChildFile ("RezovErizo_Plugin_2024-01-02_03-04-05_crash.txt").replaceWithText ("report"));
    // Called without an argument, it counts as a refusal: "no" is written, the page is from then
    // on regarded as asked, and the report stays pending.
    EXPECT_EQ (call ("setCrashConsent"), std::vector<juce::var> { juce::var() });
    EXPECT_EQ (folders.shared.getChildFile ("crash_consent.txt").loadFileAsString(), "no");
    EXPECT_EQ (processor->core().getInFlightWorkers(), 0) << "no upload starts";
    EXPECT_EQ (state()["hasBeenAsked"], juce::var (true));
    EXPECT_EQ (state()["pendingReports"], juce::var (1));

    call ("setCrashConsent", { true });
    // Agreeing starts the upload on a worker, so the test waits until a request has arrived and
    // the worker has finished, which includes its work on the report file.
    ASSERT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0 && service.requestCount() >= 1; }, 30000));
    const auto requests = service.requests ("POST", "/api/crash/report");
    ASSERT_EQ (requests.size(), 1u);
    const auto body = juce::JSON::parse (juce::String (requests[0].body));
    EXPECT_EQ (body["app_version"].toString(), juce::String ("Plugin ") + pluginVersionText);
    EXPECT_EQ (body["user_email"].toString(), "anonymous") << "not signed in";
    // The suffix marks a report sent without an account. Such a report still counts as pending, so
    // the number stays 1 after a successful upload.
    EXPECT_TRUE (folders.logs.getChildFile ("RezovErizo_Plugin_2024-01-02_03-04-05_crash.txt.anonsent").existsAsFile());
    EXPECT_EQ (state()["consent"], juce::var (true));
    EXPECT_EQ (state()["pendingReports"], juce::var (1)) << "sent without identity, it waits to go once more";

    // The home is shared between tests, so the answer and the reports are removed again for those
    // that follow.
    folders.shared.getChildFile ("crash_consent.txt").deleteFile();
    folders.logs.deleteRecursively();
}

// The wrapper hands the arguments to the operation as one array value and turns whatever it throws
// into the answer false. The cases alternate, so a call that succeeds follows each one that throws
// and shows that nothing stays blocked.
TEST (GuardedNative, AThrowingOperationAnswersFalseAndTheNextCallWorks)
{
    int calls = 0;
    auto native = totalSnapshotNativeFn ("guarded", [&calls] (const juce::var& args) -> bool {
        ++calls;
        const auto* list = args.getArray();
        if (list == nullptr || list->isEmpty())
            throw std::runtime_error ("no arguments");
        // Throws an int on purpose: a handler for std::exception alone would let this one through
        // to the caller.
        if ((*list)[0].toString() == "other")
            throw 42;
        return static_cast<bool> ((*list)[0]);
    });
    EXPECT_TRUE (native.guarded);
    struct Case
    {
        juce::Array<juce::var> args;
        bool result;
    };
    for (const auto& c : { Case { {}, false }, Case { { true }, true }, Case { { "other" }, false }, Case { { true }, true },
                           Case { { false }, false } })
    {
        std::vector<juce::var> values;
        // Called on the test's own thread without a processor, since the operation here touches no
        // plugin state.
        native.function (c.args, [&values] (juce::var v) { values.push_back (v); });
        ASSERT_EQ (values.size(), 1u);
        EXPECT_TRUE (values.front().isBool());
        EXPECT_EQ (static_cast<bool> (values.front()), c.result);
    }
    // All five calls reached the operation, so the false answers come from its throws or its own
    // result, not from a check made before it.
    EXPECT_EQ (calls, 5);
}

// The argument is a linear gain, not decibels. The floor is 0.0001, as 20 x log10(0.0001) = -80,
// and the ceiling is 4.0, about 12.04 dB. Negative numbers and NaN end at the floor, and the text
// "2" is read as the number 2.
TEST_F (PageNatives, VolumeIsKeptWithinMinus80AndPlus12Decibels)
{
    // The gain limit must be off for these cases, since with it on the 10 would end at 1.0 and not
    // at 4.0.
    processor->core().controls.gainLimit.store (false);
    struct Case
    {
        juce::var gain;
        float expected;
    };
    for (const auto& c : { Case { 0, 0.0001f }, Case { 10, 4.0f }, Case { 0.5, 0.5f }, Case { -3, 0.0001f },
                           Case { std::numeric_limits<double>::quiet_NaN(), 0.0001f }, Case { "2", 2.0f } })
    {
        call ("setVolume", { c.gain });
        EXPECT_NEAR (processor->core().hostParams.volumeParam->get(), c.expected, 1e-6f) << c.gain.toString();
    }
    processor->core().controls.gainLimit.store (true);
    call ("setVolume", { 10 });
    EXPECT_NEAR (processor->core().hostParams.volumeParam->get(), 1.0f, 1e-6f) << "the gain limit holds unity";
    call ("setVolume", { 0.5 });
    // Checked from two starting values, 0.5 here and 1.0 below, so a native that wrote a fixed
    // default for a missing argument would fail one of them.
    call ("setVolume");
    EXPECT_NEAR (processor->core().hostParams.volumeParam->get(), 0.5f, 1e-6f) << "no argument changes nothing";
    // The host-facing setter takes a value normalised to 0 to 1, so the gain of 1.0 is converted
    // first. It sets the parameter without going through the native under test.
    processor->core().hostParams.volumeParam->setValueNotifyingHost (processor->core().hostParams.volumeParam->convertTo0to1 (1.0f));
    call ("setVolume");
    EXPECT_NEAR (processor->core().hostParams.volumeParam->get(), 1.0f, 1e-6f) << "no argument changes nothing";
}

// Each change made through a native reports its key once, in order. The last setBypass has no
// argument, changes nothing and so adds no fourth key.
TEST_F (PageNatives, BypassAndVolumeTellTheStateListener)
{
    juce::StringArray keys;
    runOnMessageThread ([&] { processor->core().notices.onUserParameterEdit = [&keys] (const juce::String& key) { keys.add (key); }; });
    call ("setBypass", { true });
    EXPECT_TRUE (processor->core().hostParams.bypassParam->get());
    call ("setBypass", { false });
    EXPECT_FALSE (processor->core().hostParams.bypassParam->get());
    call ("setVolume", { 0.25 });
    call ("setBypass");
    EXPECT_EQ (keys, juce::StringArray ({ "bypass", "bypass", "volume" }));
    // The callback refers to the local list, so it is taken out before that list goes out of
    // scope.
    runOnMessageThread ([&] { processor->core().notices.onUserParameterEdit = nullptr; });
}

// Only the lowest four bits are stored: 31 is 11111 in binary and becomes 15, 16 has just the
// fifth bit and becomes 0, and -1 has all bits set and becomes 15.
TEST_F (PageNatives, HostKeyStateKeepsTheLowFourBits)
{
    for (const auto& [bits, stored] : std::vector<std::pair<juce::var, int>> { { 31, 15 }, { 5, 5 }, { 16, 0 }, { -1, 15 } })
    {
        call ("setHostKeyState", { bits });
        EXPECT_EQ (processor->pageHost().hostWindowRecord.hostKeyState.load(), stored) << bits.toString();
    }
    // Both answer with a real boolean false, not a void value, even when given a key and a flag.
    for (const auto* name : { "hasHostAcceleratorHook", "forwardKeyToHost" })
    {
        const auto values = call (name, juce::Array<juce::var> { juce::var ("Space"), juce::var (true) });
        ASSERT_EQ (values.size(), 1u);
        EXPECT_TRUE (values.front().isBool() && ! static_cast<bool> (values.front())) << name;
    }
}

// The answer tells whether the address was passed on. A missing argument, a foreign host and a
// script address all give false, and the list at the end shows that the opener was called for the
// accepted one alone.
TEST_F (PageNatives, OpenUrlOpensOnlyWhatTheLinkGuardAllows)
{
    juce::StringArray opened;
    Platform::setUrlOpenerForTesting ([&opened] (const juce::String& url) {
        opened.add (url);
        return true;
    });
    struct Case
    {
        juce::Array<juce::var> args;
        bool result;
    };
    for (const auto& c : { Case { {}, false }, Case { { "https://evil.example.com/" }, false },
                           Case { { "javascript:alert(1)" }, false }, Case { { "https://www.rezoverizo.com/help" }, true } })
    {
        const auto values = call ("openUrl", c.args);
        ASSERT_EQ (values.size(), 1u);
        EXPECT_EQ (static_cast<bool> (values.front()), c.result) << (c.args.isEmpty() ? "(none)" : c.args[0].toString());
    }
    EXPECT_EQ (opened, juce::StringArray ("https://www.rezoverizo.com/help"));
}

// Zoom belongs to the processor's state, so it is clamped and stored with no editor to resize. A
// void argument converts to 0 and therefore ends at the lower bound of 0.5.
TEST_F (PageNatives, WithoutAnEditorTheEditorsNativesChangeOnlyTheZoom)
{
    struct Case
    {
        juce::var zoom;
        float stored;
    };
    for (const auto& c : { Case { 5, 2.0f }, Case { 0.1, 0.5f }, Case { 1.5, 1.5f }, Case { juce::var(), 0.5f } })
    {
        call ("setZoom", { c.zoom });
        EXPECT_FLOAT_EQ (processor->core().meteringPage.uiZoom, c.stored) << c.zoom.toString();
    }
    // These have no editor to act on but must still complete once, or the page would wait for an
    // answer.
    for (const auto* name : { "setEditorLogicalSize", "reportViewport", "getState" })
        EXPECT_EQ (call (name, { 3000, 100 }).size(), 1u) << name;
}

TEST_F (PageNatives, LaunchWizardWithoutAnEditorStartsAndOpensNothing)
{
    int launched = 0, opened = 0;
    // The comma expression counts the call and then reports success, so a count of 0 proves the
    // launcher was never called, not that it failed.
    Platform::setApplicationLauncherForTesting ([&launched] (const juce::File&) { return ++launched, true; });
    Platform::setUrlOpenerForTesting ([&opened] (const juce::String&) { return ++opened, true; });
    EXPECT_EQ (call ("launchWizard").size(), 1u);
    EXPECT_EQ (launched, 0);
    EXPECT_EQ (opened, 0);
}

TEST_F (PageNatives, ClearingTheLoadFailureForgetsTheMissingCalibration)
{
    auto& manager = processor->core().calibration.configManager;
    {
        // The name is written under the manager's mutex, and the inner block releases it before
        // the calls below, which might need the same lock.
        const std::lock_guard<std::mutex> lock (manager.stateMutex);
        manager.resolveFailureName = "Living room";
    }
    EXPECT_EQ (manager.getUnresolvedName(), "Living room");
    EXPECT_EQ (call ("clearCalibrationLoadFailure").size(), 1u);
    EXPECT_EQ (manager.getUnresolvedName(), "");
}

// Follows the record through its life: with no file the check is allowed and the latest version is
// empty; after a report it is refused and answers with the reported version.
TEST_F (PageNatives, TheUpdateCheckGateAnswersFromTheRecordThatAReportWrites)
{
    // Earlier cases may have reported: their workers end with their processors.
    const auto record = updateCheckFilePath();
    // Without this, a record left by an earlier test would make the first gate call refuse.
    record.deleteFile();

    const auto gate = [this] {
        const auto values = call ("updateCheckGate");
        EXPECT_EQ (values.size(), 1u);
        return values.empty() ? juce::var() : values.front();
    };
    const auto first = gate();
    EXPECT_TRUE (static_cast<bool> (first["allowed"]));
    EXPECT_EQ (first["latest"].toString(), "");

    // Only a version text is recorded, on a counted worker.
    for (const auto& args : { juce::Array<juce::var>(), juce::Array<juce::var> { "" }, juce::Array<juce::var> { 346 } })
        EXPECT_EQ (call ("updateCheckReport", args).size(), 1u);
    // No wait is needed before this check: the rejected reports, including the number 346 that is
    // not text, never start a worker.
    EXPECT_EQ (processor->core().getInFlightWorkers(), 0);
    EXPECT_FALSE (record.exists());

    const auto values = call ("updateCheckReport", { "1.0.0346" });
    ASSERT_EQ (values.size(), 1u);
    EXPECT_TRUE (values.front().isVoid());
    // The native completes with a void value while the file is written by a worker, so the record
    // may be read only after the count has returned to 0.
    ASSERT_TRUE (waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; }));
    EXPECT_EQ (readUpdateCheckRecord (record).latestVersion, "1.0.0346");

    const auto throttled = gate();
    EXPECT_FALSE (static_cast<bool> (throttled["allowed"]));
    EXPECT_EQ (throttled["latest"].toString(), "1.0.0346");
}

/** The calibration library's delete natives on a signed-in processor, against the
    stand-in service, with an editor open or not; the page's events recorded. */
class DeleteNatives : public PageNatives
{
protected:
    static constexpr const char* id = "cafe0123-4567-489a-8bcd-ef0123456789";

    void SetUp() override
    {
        PageNatives::SetUp();
        ASSERT_TRUE (standin.start());
        ::setenv (Wizard::serverBaseUrlVariable, standin.baseUrl().c_str(), 1);
        // An empty list is a valid answer for the refresh that follows a deletion.
        standin.script ("GET", "/api/calibrations/", { StandinAnswer::json (200, "[]") });

        Wizard::StoredAuthData session;
        session.accessToken = "acc-delete";
        session.refreshToken = "ref-delete";
        // Expiry is in seconds since the epoch, so the milliseconds are divided by 1000. One hour
        // ahead keeps the session valid for the whole test.
        session.expiryTime = juce::Time::currentTimeMillis() / 1000 + 3600;
        session.userEmail = "ada@example.test";
        runOnMessageThread ([&] {
            processor->core().signIn.authentication().adoptSignIn (session);
            // The recording sink takes the place of the page, so scripts meant for it can be read
            // back as text.
            processor->core().attachPage (&page);
        });
        ASSERT_TRUE (processor->core().signIn.isSignedIn());
    }

    void TearDown() override
    {
        settle();
        runOnMessageThread ([this] {
            editor.reset();
            processor->core().attachPage (nullptr);
            processor->core().signIn.authentication().signOut();
        });
        PageNatives::TearDown();
        ::unsetenv (Wizard::serverBaseUrlVariable);
        standin.stop();
        // The sign-in may have left an account file in the shared home; other tests there expect
        // to start signed out.
        Wizard::deleteAuthFile();
    }

    void openEditor()
    {
        // Unlike a real opening, this does not attach the editor as the page, so the recording
        // sink goes on receiving the scripts.
        runOnMessageThread ([this] { editor = std::make_unique<RezovErizoWebEditor> (*processor); });
    }

    void settle()
    {
        // Two steps in this order: a worker may post its result to the message thread as it ends,
        // so the messages are flushed only after the workers are done.
        waitUntil ([this] { return processor->core().getInFlightWorkers() == 0; });
        flushMessages();
    }

    juce::StringArray preparationScripts() const
    {
        juce::StringArray found;
        for (const auto& script : page.getScripts())
            if (script.contains ("onKeepLocalPreparation"))
                found.add (script);
        return found;
    }

    StandinService standin;
    RecordingPageSink page;
    std::unique_ptr<RezovErizoWebEditor> editor;
};

// Each native completes once in both states, but acts only with an editor open. The test goes from
// no editor, through cancelling a download and a plain delete, to a delete that wants to keep a
// copy and is refused.
TEST_F (DeleteNatives, TheyActOnlyWhileAnEditorIsOpen)
{
    const std::string deletePath = std::string ("/api/calibrations/") + id;
    auto& registry = CalibrationDownloadRegistry::instance();
    // The handle stays with the test, so its cancelled flag can be read after each call.
    const auto download = registry.registerDownload (id);

    // No editor: nothing starts, nothing is stopped.
    EXPECT_EQ (call ("deleteServerCalibration", { id, true, "" }).size(), 1u);
    EXPECT_EQ (call ("prepareLocalCopyForServerDelete", { id }).size(), 1u);
    EXPECT_EQ (call ("cancelDeletePreparationDownload", { id }).size(), 1u);
    EXPECT_EQ (processor->core().getInFlightWorkers(), 0);
    // The id matches a registered download, so only the absence of an editor explains why the flag
    // is still false.
    EXPECT_FALSE (download->cancelled.load());

    openEditor();
    EXPECT_EQ (call ("cancelDeletePreparationDownload", { "" }).size(), 1u);
    EXPECT_FALSE (download->cancelled.load()) << "an empty id stops nothing";
    EXPECT_EQ (call ("cancelDeletePreparationDownload", { id }).size(), 1u);
    EXPECT_TRUE (download->cancelled.load());
    // The registry is one instance for the whole process, so the entry is removed before it can
    // affect another test.
    registry.unregisterDownload (id, download);

    const auto values = call ("deleteServerCalibration", { id, true, "" });
    ASSERT_EQ (values.size(), 1u);
    EXPECT_TRUE (values.front().isVoid()) << "the outcome comes as the refreshed lists";
    // The request leaves from a worker, so the test first waits for its arrival and then lets the
    // worker and its messages finish.
    ASSERT_TRUE (standin.waitForRequests (1, std::chrono::seconds (10)));
    settle();
    ASSERT_EQ (standin.requestCount ("DELETE", deletePath), 1u);
    EXPECT_EQ (standin.requests ("DELETE", deletePath).front().header ("Authorization"), "Bearer acc-delete");
    // A successful delete fetches the list again; exactly one such request is expected.
    EXPECT_TRUE (waitUntil ([this] { return standin.requestCount ("GET", "/api/calibrations/") == 1; }));

    // Keeping a copy at a relative path: the refusal, and nothing sent.
    call ("deleteServerCalibration", { id, false, "calibration_cafe0123_v2.tessaly-recipe" });
    ASSERT_TRUE (waitUntil ([this] { return preparationScripts().size() == 1; }));
    settle();
    const juce::String prefix =
        "if(window.nativeBridge&&window.nativeBridge.onKeepLocalPreparation)window.nativeBridge.onKeepLocalPreparation(";
    const auto script = preparationScripts()[0];
    ASSERT_TRUE (script.startsWith (prefix) && script.endsWith (")")) << script;
    // Cutting off the call's prefix and its closing parenthesis leaves the argument alone, which
    // must parse as one JSON object.
    const auto record = juce::JSON::parse (script.substring (prefix.length()).dropLastCharacters (1));
    juce::StringArray members;
    // If the text did not parse there is no object, the list stays empty and the comparison below
    // fails without a null access.
    if (const auto* object = record.getDynamicObject())
        for (const auto& property : object->getProperties())
            members.add (property.name.toString());
    EXPECT_EQ (members, juce::StringArray ({ "calibrationId", "success", "message", "localPath" }));
    EXPECT_EQ (record["calibrationId"].toString(), id);
    EXPECT_FALSE (static_cast<bool> (record["success"]));
    EXPECT_EQ (record["message"].toString(),
               "A local file is required before you can keep a copy. Wait for the download to finish or cancel the dialog.");
    EXPECT_EQ (record["localPath"].toString(), "");
    // Still the one request from the first delete: with no usable local copy, the calibration on
    // the server is not touched.
    EXPECT_EQ (standin.requestCount ("DELETE", deletePath), 1u);
}
} // namespace
