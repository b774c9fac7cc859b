// The page's view of the host (getState), its settings edits (setSettings and the follow-up),
// the telemetry link, the self-test recorder and report, and the telemetry token: a controller
// with the real settings on a simulated machine.

#include "controller_test_support.h"

#include "common/wizard_channel/wizard_channel_names.h"
#include "desktop/shell/self_test.h"
#include "desktop/shell/vasq_application.h"
#include "support/temp_home.h"

namespace velko::vasq::testing
{
namespace
{
juce::StringArray keysOf (const juce::var& v)
{
    juce::StringArray keys;
    if (auto* o = v.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add (p.name.toString());
    return keys;
}

juce::var edits (const juce::String& json)
{
    return juce::JSON::parse (json);
}

class PageStateTest : public ControllerFixture
{
};

TEST_F (PageStateTest, StateObjectKeepsItsKeyOrderAndHidesStoredRecords)
{
    juce::var state;
    on ([&] (VasqController& c) {
        c.startup();
        state = c.getState();
    });
    EXPECT_EQ (keysOf (state).joinIntoString (","),
               "devices,settings,midi,engine,audioPath,matrix,matrixOut,loader,update,app");
    for (const char* hidden : { "loaderState", "matrices", "matricesOut", "previousDefaultSink", "macOutputRate",
                                "macInputRate", "lastTab", "midi" })
        EXPECT_FALSE (state["settings"].hasProperty (hidden)) << hidden;
    EXPECT_EQ (keysOf (state["app"]).joinIntoString (","),
               "build,settingsFile,settingsStatus,settingsDetail,autostartError,startupTimings,uiVisible,platform");
    EXPECT_EQ (state["app"]["build"].toString(), "1.0.0198");
    EXPECT_EQ (state["app"]["settingsFile"].toString(), settingsFile.getFullPathName());
    EXPECT_EQ (keysOf (state["loader"]).joinIntoString (","), "created,bypass,editorCreated,latencySamples,layout");
    EXPECT_TRUE ((bool) state["loader"]["created"]);
    const auto engineKeys = keysOf (state["engine"]);
    const juce::StringArray added { "insert", "busyAudio", "keepsOutputAwake", "keepAwakeReason", "powerMode",
                                    "tapNeededChangePending", "asioPanelRelease", "asioPanelError", "wizardHold" };
    int at = -1;
    for (const auto& key : added)
    {
        const int index = engineKeys.indexOf (key);
        EXPECT_GT (index, at) << key;
        at = index;
    }
    EXPECT_EQ (state["engine"]["powerMode"].toString(), "eco");
}

TEST_F (PageStateTest, AHeldHostThatDoesNotRunSaysWhy)
{
    on ([&] (VasqController& c) {
        c.startup();
        c.engine.stop();
        c.engine.error = "device busy";
        ASSERT_NE (c.wizardHold, nullptr);
    });
    // The hold answers a release with the engine stopped.
    juce::String reply;
    leaseHeld = true;
    on ([&] (VasqController& c) {
        c.wizardHold->handleRequest (
            R"({"v":1,"id":"r1","op":"release","wizard_pid":4242,"wizard_start_epoch_ms":1700000000000,"lease":")"
                + RezovErizo::leaseLockName ({}) + R"("})",
            [&] (const juce::String& line) { reply = line; });
    });
    RezovErizo::Testing::flushMessages();
    juce::var state;
    on ([&] (VasqController& c) { state = c.getState(); });
    ASSERT_EQ (state["engine"]["wizardHold"].toString(), "held") << reply;
    EXPECT_TRUE ((bool) state["engine"]["waiting"]);
    EXPECT_EQ (state["engine"]["error"].toString(), "");
    EXPECT_EQ (state["engine"]["modeReason"].toString(), "Tessaly Desktop is paused while the Ondrel is open.");
}

TEST_F (PageStateTest, SetSettingsRefusesRowKeysByName)
{
    struct Case
    {
        const char* edits;
        const char* refused; // empty: no refusal
    };
    const Case cases[] = {
        { R"({"sink":{"type":"x"},"hwInput":{"id":"ifc"},"enabled":false})",
          "sink, hwInput are changed with addInput / setInput / removeInput / setOutput, not setSettings." },
        { R"({"inputs":[]})", "inputs is changed with addInput / setInput / removeInput / setOutput, not setSettings." },
        { R"({"enabled":true})", "" },
    };
    on ([&] (VasqController& c) { c.startup(); });
    for (const auto& test : cases)
    {
        juce::var answer;
        on ([&] (VasqController& c) { answer = c.setSettings (edits (test.edits)); });
        EXPECT_EQ (answer["refused"].toString(), test.refused) << test.edits;
        EXPECT_TRUE (answer.hasProperty ("engine")) << test.edits;
    }
    // The allowed key of the first case went through; the refused ones did not.
    on ([&] (VasqController& c) {
        EXPECT_TRUE (c.settings.enabled);
        EXPECT_NE (c.settings.sink.type, "x");
    });
}

TEST_F (PageStateTest, AnEditThatChangesNothingSavesNothing)
{
    // No update check: its answer would announce a state change of its own at any moment.
    settingsFile.getParentDirectory().createDirectory();
    ASSERT_TRUE (settingsFile.replaceWithText (R"({"checkForUpdates":{"enabled":false}})"));
    on ([&] (VasqController& c) { c.startup(); });
    RezovErizo::Testing::flushMessages();
    const auto before = stateChanges;
    settingsFile.deleteFile();
    on ([&] (VasqController& c) {
        auto copy = c.settings;
        EXPECT_EQ (Settings::applyEdits (copy, edits (R"({"enabled":true})")).joinIntoString (","), "");
        c.setSettings (edits (R"({"enabled":true})"));
    });
    EXPECT_FALSE (settingsFile.exists());
    EXPECT_EQ (stateChanges, before);

    on ([&] (VasqController& c) { c.setSettings (edits (R"({"enabled":false})")); });
    EXPECT_TRUE (settingsFile.existsAsFile());
    EXPECT_EQ (stateChanges, before + 1);
    on ([&] (VasqController& c) { EXPECT_FALSE (c.engine.enabledFlag); });
    EXPECT_EQ (linesContaining ("[engine] Vasq disabled (system audio straight through)"), 1);
}

TEST_F (PageStateTest, SelfTestRefusesStartOnLoginAndPerformanceOn)
{
    on ([&] (VasqController& c) {
        c.selfTestMode = true;
        c.startup();
    });
    struct Case
    {
        const char* edits;
        bool refused;
    };
    const Case cases[] = {
        { R"({"startOnLogin":false,"enabled":false})", true },
        { R"({"powerMode":"performance"})", true },
        { R"({"powerMode":"eco","enabled":false})", false },
    };
    for (const auto& test : cases)
    {
        juce::var answer;
        on ([&] (VasqController& c) { answer = c.setSettings (edits (test.edits)); });
        EXPECT_EQ (answer["refused"].toString(), test.refused ? VasqController::selfTestRefusal : "") << test.edits;
    }
    on ([&] (VasqController& c) {
        EXPECT_FALSE (c.settings.enabled); // only by the last, accepted edit
        EXPECT_EQ (c.settings.powerMode, "eco");
        EXPECT_FALSE (c.performanceActive);
    });
}

TEST_F (PageStateTest, TelemetryStatusReadsTelemetrysFacts)
{
    on ([&] (VasqController& c) {
        const auto none = c.telemetryStatus (nullptr);
        EXPECT_EQ (none["consent"].toString(), "unknown");
        EXPECT_EQ (none["mode"].toString(), "off");
        EXPECT_TRUE (none["lastFlag"].isVoid());
        EXPECT_EQ (none["why"].toString(), "telemetry does not run in this instance");

        telemetry::VasqTelemetry t;
        t.consentDecidedGetter = [] { return false; };
        struct Case
        {
            int arming;
            bool flagRead;
            int flagState;
            const char* mode;
            const char* state; // of lastFlag, empty when void
        };
        const Case cases[] = {
            { 1, false, 0, "crashArmed", "" },
            { 1, true, 9, "perfIdle", "?" },
            { 2, true, 1, "perfArmed", "closed" },
            { 0, false, 0, "off", "" },
        };
        for (const auto& test : cases)
        {
            t.armingMode = test.arming;
            t.flagRead = test.flagRead;
            t.flagState = test.flagState;
            t.flagAsOfMs = 1767225600000;
            const auto status = c.telemetryStatus (&t);
            EXPECT_EQ (status["consent"].toString(), "unknown");
            EXPECT_EQ (status["mode"].toString(), test.mode);
            if (*test.state == 0)
                EXPECT_TRUE (status["lastFlag"].isVoid());
            else
            {
                EXPECT_EQ (status["lastFlag"]["state"].toString(), test.state);
                EXPECT_TRUE (status["lastFlag"]["until"].isVoid());
                EXPECT_EQ (status["lastFlag"]["asOf"].toString(), "2026-01-01T00:00:00.000Z");
            }
            EXPECT_TRUE (status["lastReport"].isVoid());
        }

        c.setTelemetry (&t);
        c.engine.running = false;
        c.engineStartedMs = 500;
        EXPECT_EQ ((juce::int64) t.statusProvider()["engine_running_ms"], 0);
        c.engine.running = true;
        nowMs = 2500;
        EXPECT_EQ ((juce::int64) t.statusProvider()["engine_running_ms"], 2000);
        EXPECT_EQ (keysOf (t.statusProvider()).joinIntoString (","), "vasq,engine,counters,devices,engine_running_ms");
        c.setTelemetry (nullptr);
    });
}

TEST (SelfTestReport, PageAndMeterReportsAndTheFile)
{
    RezovErizo::Testing::TempHome home;
    const auto file = home.home().getChildFile ("out/selftest.json");
    RezovErizo::Testing::runOnMessageThread ([&] {
        SelfTest test ([] { return juce::var(); }, 30, file, {});
        auto report = test.report();
        EXPECT_TRUE (report["pageReady"].isVoid());
        EXPECT_EQ ((int) report["pageReadyAtMs"], -1);

        const auto meters = [] (std::initializer_list<double> peaks) {
            juce::Array<juce::var> list;
            for (auto p : peaks)
                list.add (p);
            auto o = juce::var (new juce::DynamicObject());
            o.getDynamicObject()->setProperty ("peaks", list);
            return o;
        };
        test.meterReported (meters ({ 0.5, 0.25, 0.1, 0.0 }));
        test.meterReported (meters ({ 0.1, 0.75, 0.0, 0.0 }));
        EXPECT_EQ (juce::JSON::toString (test.report()["meterMaxPerRow"], true), "[0.5, 0.75, 0.1, 0.0]");
        test.meterReported (meters ({ 0.2, 0.0, 0.0, 0.0, 0.0, 0.3 }));
        EXPECT_EQ (juce::JSON::toString (test.report()["meterMaxPerRow"], true), "[0.2, 0.0, 0.0, 0.0, 0.0, 0.3]");
        test.meterReported (juce::var());
        EXPECT_EQ ((int) test.report()["meterFrames"], 4);

        ASSERT_TRUE (SelfTest::writeReport (file, test.report()));
        const auto text = file.loadFileAsString();
        EXPECT_TRUE (text.contains ("\"pageReady\": null"));
        EXPECT_TRUE (text.endsWith ("}\r\n"));
        EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));
    });
    // A report that cannot be written leaves the old one.
    const auto before = file.loadFileAsString();
    const auto blocker = home.home().getChildFile ("plain");
    blocker.replaceWithText ("x");
    EXPECT_FALSE (SelfTest::writeReport (blocker.getChildFile ("selftest.json"), SelfTest::refusalReport ("r")));
    EXPECT_EQ (file.loadFileAsString(), before);
}

TEST (TelemetryToken, NeedsMoreThanAMinuteLeft)
{
    const juce::int64 now = 1800000000;
    EXPECT_TRUE (VasqApplication::telemetryTokenFrom (true, "tok", now + 60, "a@b", now).accessToken.isEmpty());
    const auto token = VasqApplication::telemetryTokenFrom (true, "tok", now + 61, "a@b", now);
    EXPECT_EQ (token.accessToken, "tok");
    EXPECT_EQ (token.email, "a@b");
    EXPECT_TRUE (VasqApplication::telemetryTokenFrom (false, "tok", now + 600, "a@b", now).accessToken.isEmpty());
    EXPECT_TRUE (VasqApplication::telemetryTokenFrom (true, "", now + 600, "a@b", now).accessToken.isEmpty());
}
} // namespace
} // namespace velko::vasq::testing
