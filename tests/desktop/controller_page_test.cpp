// The page's view of the host (getState), its settings edits (setSettings and the follow-up),
// the telemetry link, the self-test recorder and report, and the telemetry token: a controller
// with the real settings on a simulated machine.

#include "controller_test_support.h"
#include "engine_test_access.h"

#include "common/files/atomic_file_writer.h"
#include "common/wizard_channel/wizard_channel_names.h"
#include "desktop/shell/self_test.h"
#include "desktop/shell/vasq_application.h"
#include "support/temp_home.h"

namespace velko::vasq::testing
{
namespace
{
// Gives the property names in the order they were set, which is the order they are written to
// JSON. Anything that is not an object gives an empty list.
juce::StringArray keysOf (const juce::var& v)
{
    juce::StringArray keys;
    if (auto* o = v.getDynamicObject())
        for (const auto& p : o->getProperties())
            keys.add (p.name.toString());
    return keys;
}

// Text that does not parse gives a void var, not an error, and so does "null"; the tests use that
// for a missing engine status.
juce::var edits (const juce::String& json)
{
    return juce::JSON::parse (json);
}

// Adds nothing to the fixture. The tests call startup() themselves where they need it, so that
// self-test mode or a prepared settings file can be in place before it.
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
    // Comparing the joined names catches a missing key, an extra one and a changed order in one
    // go.
    EXPECT_EQ (keysOf (state).joinIntoString (","),
               "devices,settings,midi,engine,audioPath,matrix,matrixOut,loader,update,app");
    // These records stay in the settings file but must not reach the page. "midi" is left out here
    // because the page gets it as a top-level key of its own.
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
    // Only the relative order of these keys is fixed; other engine keys may stand between them.
    const juce::StringArray added { "insert", "busyAudio", "keepsOutputAwake", "keepAwakeReason", "powerMode",
                                    "tapNeededChangePending", "asioPanelRelease", "asioPanelError", "wizardHold" };
    // indexOf() gives -1 for a missing key, and that is never greater than at. Starting at -1
    // therefore makes even the first key fail when it is absent.
    int at = -1;
    for (const auto& key : added)
    {
        const int index = engineKeys.indexOf (key);
        EXPECT_GT (index, at) << key;
        at = index;
    }
    EXPECT_EQ (state["engine"]["powerMode"].toString(), "eco");
}

TEST_F (PageStateTest, AudioPathExplainsEveryRowBesideTheEngine)
{
    // Fresh settings: a "sys" system-audio source and the device layer's output.
    struct Case
    {
        const char* name;
        // Stands in for the engine's own status, so each row of the table can be checked without
        // bringing the engine into that state.
        const char* engine;
        const char* sys; // dot|sentence
        const char* out;
        const char* summary;
    };
    // The table shows who gets the blame. An error belongs to the output and leaves the source
    // idle; a modeReason without an error belongs to the source and leaves the output idle. If the
    // engine runs but lists no "sys" source, that row is refused while the output runs. Only
    // refused rows count in the summary; waiting ones leave it empty.
    const Case cases[] = {
        { "stopped with an error", R"({"running":false,"error":"device busy"})", "idle|", "refused|device busy",
          "1 row can't run as set up." },
        { "stopped, no error, no reason", R"({"running":false})", "idle|",
          "refused|Didn't start. Check the output device.", "1 row can't run as set up." },
        { "stopped over the system source", R"({"running":false,"modeReason":"Allow audio recording."})",
          "refused|Allow audio recording.", "idle|", "1 row can't run as set up." },
        { "running with the system source", R"({"running":true,"sources":[{"kind":"sys"}]})",
          "running|The system mix through a PulseAudio or PipeWire virtual sink.", "running|", "" },
        { "running without the system source", R"({"running":true,"sources":[{"kind":"hw"}]})",
          "refused|Didn't start. Check the output device.", "running|", "1 row can't run as set up." },
        { "waiting", R"({"running":false,"waiting":true,"modeReason":"Starting."})", "waiting|Starting.",
          "waiting|Starting.", "" },
        { "no engine status", "null", "idle|", "refused|Didn't start. Check the output device.",
          "1 row can't run as set up." },
    };
    on ([&] (VasqController& c) {
        c.startup();
        for (const auto& test : cases)
        {
            const auto path = c.audioPathState (edits (test.engine));
            ASSERT_EQ (path["inputs"].size(), 1) << test.name;
            ASSERT_EQ (path["outputs"].size(), 1) << test.name;
            const auto statusOf = [] (const juce::var& row) {
                return row["status"]["dot"].toString() + "|" + row["status"]["sentence"].toString();
            };
            EXPECT_EQ (statusOf (path["inputs"][0]), test.sys) << test.name;
            EXPECT_EQ (statusOf (path["outputs"][0]), test.out) << test.name;
            EXPECT_EQ (path["summary"].toString(), test.summary) << test.name;
        }

        const auto path = c.audioPathState (edits (R"({"running":false,"error":"device busy"})"));
        EXPECT_EQ (keysOf (path).joinIntoString (","), "inputs,outputs,summary,addSource,addOutput,autoHelp,platform");
        const auto sys = path["inputs"][0];
        // Keeps just the keys after "incomplete", the ones added for the page. Those before it
        // belong to the stored row and are not pinned here.
        EXPECT_EQ (keysOf (sys).joinIntoString (",").fromFirstOccurrenceOf ("incomplete,", false, false),
                   "resolved,drivers,deviceChoice,deviceWhy,status");
        EXPECT_EQ (sys["id"].toString(), "sys");
        EXPECT_EQ (keysOf (sys["resolved"]).joinIntoString (","), "driver,deviceId,why,state,text");
        EXPECT_EQ (juce::JSON::toString (sys["resolved"], true),
                   R"({"driver": "macTap", "deviceId": "", "why": "The system mix through a PulseAudio or PipeWire virtual sink.", )"
                   R"("state": "resolved", "text": "System audio"})");
        EXPECT_EQ (juce::JSON::toString (sys["drivers"], true),
                   R"([{"driver": "auto", "label": "Auto"}, {"driver": "macTap", "label": "System audio"}])");
        // The system source has no device to pick, unlike a hardware row, which answers "own".
        EXPECT_EQ (sys["deviceChoice"].toString(), "none");
        // On Linux: the device layer's output beside the Linux ones (the page offers no output
        // driver to choose), and the platform the host runs on.
        EXPECT_EQ (juce::JSON::toString (path["outputs"][0]["drivers"], true),
                   R"([{"driver": "coreAudio", "label": "Audio output"}, {"driver": "pipewire", "label": "PipeWire"}, {"driver": "alsa", "label": "ALSA"}])");
        EXPECT_EQ (path["platform"].toString(), "linux");
        EXPECT_FALSE (path["outputs"][0].hasProperty ("deviceChoice"));
        EXPECT_TRUE ((bool) path["addSource"]["canAdd"]);
        EXPECT_EQ (path["addOutput"]["reason"].toString(), "A second output device is coming. One output at a time for now.");
    });
}

TEST_F (PageStateTest, AutoRowsNameWhatTheyResolvedTo)
{
    struct Case
    {
        const char* deviceId;
        const char* text;
        const char* state;
    };
    // An id found in the device lists is shown by its name, "Mic" for "mic"; an unknown one is
    // shown as it stands. Without an id there is nothing to resolve, so the text is empty and the
    // row incomplete.
    const Case cases[] = {
        { "usb-zz", "Auto (Audio input on usb-zz)", "resolved" }, // not in the device lists
        { "mic", "Auto (Audio input on Mic)", "resolved" },
        { "", "", "incomplete" },
    };
    on ([&] (VasqController& c) { c.startup(); });
    for (const auto& test : cases)
    {
        juce::var state;
        on ([&] (VasqController& c) {
            // Drops the hardware row of the previous case and keeps "sys", so each case has
            // exactly two rows.
            c.settings.inputs.resize (1);
            Settings::Row hw;
            hw.id = "hw";
            hw.driver = "auto";
            hw.deviceId = test.deviceId;
            c.settings.inputs.push_back (hw);
            // The rows were edited directly, past the commands. These two calls bring the rows and
            // the routing fields back into step; without that the page would be shown rows made
            // from the routing fields, not the new one.
            Settings::refreshRows (c.settings);
            Settings::applyRoutingFromRows (c.settings);
            ASSERT_TRUE (Settings::routingInSync (c.settings));
            state = c.getState();
        });
        const auto path = state["audioPath"];
        ASSERT_EQ (path["inputs"].size(), 2) << test.deviceId;
        const auto hw = path["inputs"][1];
        EXPECT_EQ (hw["resolved"]["text"].toString(), test.text) << test.deviceId;
        EXPECT_EQ (hw["resolved"]["state"].toString(), test.state) << test.deviceId;
        EXPECT_EQ (hw["deviceChoice"].toString(), "own");
        EXPECT_EQ (juce::JSON::toString (hw["drivers"], true),
                   R"([{"driver": "auto", "label": "Auto"}, {"driver": "coreAudio", "label": "Audio input"}])");
        // One source of each kind is the limit, and both places are now taken.
        EXPECT_FALSE ((bool) path["addSource"]["canAdd"]);
        EXPECT_EQ (path["addSource"]["reason"].toString(),
                   "One system audio source and one hardware input for now. Remove one to add another.");
    }
}

TEST_F (PageStateTest, RowsOutOfStepAreShownAsTheRoutingFieldsSay)
{
    on ([&] (VasqController& c) {
        c.startup();
        // Changes a routing field behind the rows' back. The page must then follow the routing,
        // which has no source, and the summary says so.
        c.settings.systemAudio.mode = SystemAudioMode::off; // the "sys" row still says macTap
        ASSERT_FALSE (Settings::routingInSync (c.settings));
        const auto state = c.getState();
        EXPECT_EQ (state["settings"]["inputs"].size(), 0);
        EXPECT_EQ (state["audioPath"]["inputs"].size(), 0);
        EXPECT_EQ (state["audioPath"]["summary"].toString(), "No source. Add one to process what this PC plays.");
        // Showing the routing's view is not a repair: getState() leaves the rows in the settings
        // untouched.
        EXPECT_EQ (c.settings.inputs.size(), 1u); // the live model keeps its rows
    });
}

TEST_F (PageStateTest, RowCommandsEditTheRowsOrSayWhyNot)
{
    // From the fresh rows (a "sys" macOS tap and the Core Audio output), one command after another.
    struct Case
    {
        const char* command;
        const char* argument; // JSON
        const char* reason;   // empty: accepted
    };
    // The order matters, as each command meets the rows the ones before it left. The second
    // hardware input is refused because "hw" was just added, and the second removal of "hw"
    // because the first one worked.
    const Case cases[] = {
        { "addInput", "5", "addInput(row): row must be an object" },
        { "addInput", R"({"driver":"bogus"})", "Unknown driver 'bogus'." },
        { "addInput", R"({"driver":"macTap","id":"hw"})", "System audio is for system audio, not hardware inputs." },
        { "addInput", R"({"driver":"auto","id":"out"})", "Unknown source row 'out'." },
        { "addInput", R"({"driver":"macTap"})", "There is already a system audio source. Remove it, or change its driver." },
        { "addInput", R"({"driver":"auto"})", "" }, // becomes "hw": "sys" exists
        { "addInput", R"({"driver":"coreAudio","deviceId":"mic"})",
          "One system audio source and one hardware input for now. Remove one to add another." },
        { "setInput", R"(["hw", 3])", "Not a row change." },
        { "setInput", R"(["zz", {}])", "No source row 'zz'." },
        { "setInput", R"(["hw", {"driver":"macTap"}])", "System audio is for system audio, not hardware inputs." },
        { "setInput", R"(["hw", {"deviceId":"mic"}])", "" },
        { "removeInput", R"(["hw"])", "" },
        { "removeInput", R"(["hw"])", "There is no hardware input." },
        { "removeInput", R"(["zz"])", "No source row 'zz'." },
        { "setOutput", "[]", "Not a row change." },
        { "setOutput", R"({"driver":"auto"})", "Choose the output's driver: Auto is for sources only." },
        { "setOutput", R"({"driver":"dsound"})", "Unknown driver 'dsound'." },
        { "setOutput", R"({"options":{"exclusive":true}})", "Exclusive mode is a Windows Audio option." },
        { "setOutput", R"({"options":{"sampleRate":1000000,"periodFrames":10000}})", "" },
    };
    on ([&] (VasqController& c) { c.startup(); });
    for (const auto& test : cases)
    {
        // For setInput and removeInput the argument is an array holding the row id and, for
        // setInput, the change; the other two commands take the value whole.
        const auto arg = edits (test.argument);
        const juce::String command = test.command;
        juce::var answer;
        on ([&] (VasqController& c) {
            answer = command == "addInput"    ? c.addInput (arg)
                   : command == "setInput"    ? c.setInput (arg[0].toString(), arg[1])
                   : command == "removeInput" ? c.removeInput (arg[0].toString())
                                              : c.setOutput (arg);
        });
        EXPECT_EQ (keysOf (answer).joinIntoString (","), "ok,reason");
        // An empty reason means accepted, so ok and reason must always agree.
        EXPECT_EQ ((bool) answer["ok"], *test.reason == 0) << test.command << " " << test.argument;
        EXPECT_EQ (answer["reason"].toString(), test.reason) << test.command << " " << test.argument;
        // The one accepted setInput picks "mic". Checked at once, because the removal that follows
        // clears the hardware input again.
        if (command == "setInput" && *test.reason == 0)
            on ([&] (VasqController& c) { EXPECT_EQ (c.settings.hwInput.id, "mic"); });
    }
    on ([&] (VasqController& c) {
        ASSERT_EQ (c.settings.inputs.size(), 1u);
        EXPECT_EQ (c.settings.inputs[0].id, "sys");
        ASSERT_EQ (c.settings.outputs.size(), 1u);
        // Requests beyond the range are accepted and limited, not refused: 1'000'000 Hz becomes
        // 768'000 and 10'000 frames become 8192.
        EXPECT_EQ (c.settings.outputs[0].sampleRate, 768000.0);
        EXPECT_EQ (c.settings.outputs[0].periodFrames, 8192);
        // The routing field follows the row, so the rate limited there is also the one the sink is
        // asked for.
        EXPECT_EQ (c.settings.sink.preferredSampleRate, 768000.0);
    });
    // Every accepted command was saved.
    const auto saved = Settings::loadFromFile (settingsFile);
    EXPECT_EQ (saved.outputs.at (0).periodFrames, 8192);
}

TEST_F (PageStateTest, MovingTheHardwareInputClearsItsMatrixRows)
{
    struct Case
    {
        bool running;
        // Stored follows running: the matrix is saved under the sink key of a running engine. With
        // the engine stopped, only the matrix in memory is cleared.
        bool stored; // the cleared matrix reached the settings file
    };
    for (const auto& test : { Case { true, true }, Case { false, false } })
    {
        runOnMessageThread ([this] { controller.reset(); }); // its shutdown saves
        // Has to come after the reset, whose shutdown writes the file again; otherwise the next
        // controller would load the previous case's rows.
        settingsFile.deleteFile();
        makeController();
        on ([&] (VasqController& c) {
            c.startup();
            const auto added = c.addInput (edits (R"({"driver":"coreAudio","deviceId":"mic"})"));
            ASSERT_TRUE ((bool) added["ok"]) << added["reason"].toString();
            // The restart stays owed, so the engine's state is the test's.
            c.insertActionRunning = true;
            EngineTestAccess::fields (c.engine).running = test.running;
            // A made-up key, so a matrix found under it can only have been stored by the edit
            // below.
            EngineTestAccess::fields (c.engine).sinkKey = "K";
            // One crosspoint for each source: the hardware one must go when the device changes,
            // the system one must stay.
            c.inputMatrix.setCell (2, 0, true); // "hw:0"
            c.inputMatrix.setCell (0, 0, true); // "sys:0"
        });
        juce::var answer;
        on ([&] (VasqController& c) { answer = c.setInput ("hw", edits (R"({"deviceId":"ifc"})")); });
        EXPECT_TRUE ((bool) answer["ok"]) << answer["reason"].toString();
        on ([&] (VasqController& c) {
            EXPECT_EQ (c.settings.hwInput.id, "ifc");
            EXPECT_FALSE (c.inputMatrix.cell (2, 0)) << test.running;
            EXPECT_TRUE (c.inputMatrix.cell (0, 0)) << test.running;
            // The edit wants a restart but cannot have it while the insert action is marked as
            // running, so it is kept as owed.
            EXPECT_TRUE (c.restartOwed);
            EXPECT_EQ (Settings::matrixFor (c.settings, "K").isObject(), test.stored) << test.running;
        });
        const auto saved = Settings::loadFromFile (settingsFile);
        EXPECT_EQ (saved.hwInput.id, "ifc");
        const auto stored = Settings::matrixFor (saved, "K");
        EXPECT_EQ (stored.isObject(), test.stored) << test.running;
        // The stored copy was taken after the clearing. Had it been saved before, the old device's
        // rows would come back at the next start.
        if (test.stored)
            EXPECT_FALSE (juce::JSON::toString (stored["cells"], true).contains ("hw:"));
    }
}

TEST_F (PageStateTest, RowEditsInASelfTestKeepTheSystemAudioMode)
{
    on ([&] (VasqController& c) {
        // Set before startup(), so that the start-up already runs as a self-test.
        c.selfTestMode = true;
        c.startup();
        // The whole command is refused and the row stays. Adding a hardware input leaves the
        // system audio mode alone, so that one goes through.
        auto answer = c.removeInput ("sys"); // the mode would become off
        EXPECT_FALSE ((bool) answer["ok"]);
        EXPECT_EQ (answer["reason"].toString(), "Not in a self-test: this change would switch the system audio mode.");
        EXPECT_EQ (c.settings.inputs.size(), 1u);
        answer = c.addInput (edits (R"({"driver":"coreAudio","deviceId":"mic"})"));
        EXPECT_TRUE ((bool) answer["ok"]) << answer["reason"].toString();
        EXPECT_EQ (c.settings.inputs.size(), 2u);
    });
}

TEST_F (PageStateTest, StartOnLoginFollowsWhatIsReallyRegistered)
{
    struct Case
    {
        // The setting reports what was achieved, not what was asked: with the folder blocked, the
        // request for true ends as false, on the page and in the file, with the error beside it.
        bool blocked; // a plain file stands where the autostart folder goes
        bool startOnLogin;
        const char* error;
    };
    const auto folder = root.getChildFile ("config/autostart");
    for (const auto& test : { Case { true, false, "could not create " }, Case { false, true, "" } })
    {
        folder.deleteRecursively();
        // The parent must exist in both cases. The blocking file is written into it, so the
        // autostart folder cannot be created at that path.
        folder.getParentDirectory().createDirectory();
        if (test.blocked)
            ASSERT_TRUE (folder.replaceWithText ("not a folder"));
        juce::var state;
        on ([&] (VasqController& c) {
            c.startup();
            state = c.setSettings (edits (R"({"startOnLogin":true})"));
        });
        EXPECT_EQ ((bool) state["settings"]["startOnLogin"], test.startOnLogin) << test.blocked;
        EXPECT_TRUE (state["app"]["autostartError"].toString().startsWith (test.error)) << test.blocked;
        // Needed beside the check above, because every text starts with the empty one: this is
        // what proves that the unblocked case has no error.
        EXPECT_EQ (state["app"]["autostartError"].toString().isEmpty(), ! test.blocked);
        EXPECT_EQ (Settings::loadFromFile (settingsFile).startOnLogin, test.startOnLogin) << test.blocked;
        folder.deleteRecursively();
        // The controller goes before its settings file is deleted, since its shutdown saves. The
        // next case then starts from fresh settings.
        runOnMessageThread ([this] { controller.reset(); });
        settingsFile.deleteFile();
        makeController();
    }
}

TEST_F (PageStateTest, NoUpdateRequestDuringASelfTest)
{
    for (const bool selfTest : { true, false })
    {
        settingsFile.getParentDirectory().createDirectory();
        // With the switch off in the file the start-up asks for nothing, so a check seen later was
        // caused by the edit.
        ASSERT_TRUE (settingsFile.replaceWithText (R"({"checkForUpdates":{"enabled":false}})"));
        juce::var state;
        on ([&] (VasqController& c) {
            c.selfTestMode = selfTest;
            c.startup();
            EXPECT_FALSE (c.updateStatus().checking);
            state = c.setSettings (edits (R"({"checkForUpdates":{"enabled":true}})"));
        });
        // The self-test still accepts and shows the setting; only the request that would follow
        // from it is held back.
        EXPECT_TRUE ((bool) state["settings"]["checkForUpdates"]["enabled"]);
        EXPECT_EQ ((bool) state["update"]["checking"], ! selfTest) << selfTest;
        runOnMessageThread ([this] { controller.reset(); });
        makeController();
    }
}

TEST_F (PageStateTest, AHeldHostThatDoesNotRunSaysWhy)
{
    on ([&] (VasqController& c) {
        c.startup();
        // Leaves an engine that is stopped and has an error of its own. While the host is held,
        // the page must show neither as a fault.
        c.engine.stop();
        EngineTestAccess::fields (c.engine).error = "device busy";
        ASSERT_NE (c.wizardHold, nullptr);
    });
    // The hold answers a release with the engine stopped.
    juce::String reply;
    // The lease reads as held before the request that names it is handled, as the hold is meant to
    // last while the wizard keeps it.
    leaseHeld = true;
    on ([&] (VasqController& c) {
        c.wizardHold->handleRequest (
            R"({"v":1,"id":"r1","op":"release","wizard_pid":4242,"wizard_start_epoch_ms":1700000000000,"lease":")"
                + RezovErizo::leaseLockName ({}) + R"("})",
            [&] (const juce::String& line) { reply = line; });
    });
    // The hold finishes its work through the message queue, so the state is read only after a
    // flush.
    RezovErizo::Testing::flushMessages();
    juce::var state;
    on ([&] (VasqController& c) { state = c.getState(); });
    ASSERT_EQ (state["engine"]["wizardHold"].toString(), "held") << reply;
    // The hold's sentence takes the place of the planted error: waiting is true, the error is
    // empty, and modeReason says why nothing plays.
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
    // The refusal names the row keys in the order they were sent and suits its verb to their
    // number. A key that is no row key does not appear in it.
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
        // A refusal does not replace the state; the page gets both in the same answer.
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
    // Lets the changes announced by the start-up arrive first, so that the count taken next is a
    // settled base.
    RezovErizo::Testing::flushMessages();
    const auto before = stateChanges;
    // With the file gone, any save would bring it back, which makes its absence the proof that
    // nothing was written.
    settingsFile.deleteFile();
    on ([&] (VasqController& c) {
        // Tries the edit on a copy first: it must give an empty list, and the live settings are
        // not touched by the trial.
        auto copy = c.settings;
        EXPECT_EQ (Settings::applyEdits (copy, edits (R"({"enabled":true})")).joinIntoString (","), "");
        c.setSettings (edits (R"({"enabled":true})"));
    });
    EXPECT_FALSE (settingsFile.exists());
    EXPECT_EQ (stateChanges, before);

    on ([&] (VasqController& c) { c.setSettings (edits (R"({"enabled":false})")); });
    EXPECT_TRUE (settingsFile.existsAsFile());
    // A real change is announced once, not once for each step that follows from it.
    EXPECT_EQ (stateChanges, before + 1);
    // The edit reaches the running audio graph as well as the settings, without a new start.
    on ([&] (VasqController& c) { EXPECT_FALSE (c.engine.getGraph().enabled.load()); });
    EXPECT_EQ (linesContaining ("[engine] Vasq disabled (system audio straight through)"), 1);
}

// The user's settings file kept behind a link, or something in its place: an edit on the page
// is written where the link leads and the link stays; a save that cannot be made is said on the
// page's Settings line and in the host log, and nothing at the name is removed.
TEST_F (PageStateTest, AnEditIsSavedThroughALinkOrSaidNotSaved)
{
    const auto dotfiles = root.getChildFile ("dotfiles");
    const auto kept = dotfiles.getChildFile ("vasq-settings.json");
    const auto path = settingsFile.getFullPathName();
    struct Case
    {
        const char* name;
        // Run only after both folders have been emptied, so each case puts its own link or folder
        // in place. The lambdas refer to the locals above, which outlive them.
        std::function<void()> make;
        juce::File written; // where the edit lands; none when it cannot be saved
        const char* why;    // the host log's reason when it cannot
    };
    const Case cases[] = {
        { "a link to a file in a dotfiles folder",
          [&] {
              // The target starts with enabled true, so the false found later must have been
              // written through the link.
              ASSERT_TRUE (kept.replaceWithText (R"({"checkForUpdates":{"enabled":false},"enabled":true})"));
              ASSERT_TRUE (kept.createSymbolicLink (settingsFile, true));
          },
          kept, nullptr },
        { "a dangling link into a folder that exists", [&] { ASSERT_TRUE (kept.createSymbolicLink (settingsFile, true)); }, kept,
          nullptr },
        { "a dangling link into a missing folder",
          [&] { ASSERT_TRUE (root.getChildFile ("gone/vasq-settings.json").createSymbolicLink (settingsFile, true)); },
          {},
          "does not exist" },
        { "a folder",
          [&] { ASSERT_TRUE (settingsFile.createDirectory() && settingsFile.getChildFile ("keep").replaceWithText ("mine")); },
          {},
          "is a folder" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The old controller saves as it goes, so it must be gone before the folders are cleared
        // for the next case.
        runOnMessageThread ([this] { controller.reset(); });
        // Emptying the dotfiles folder also removes the target written by the first case; that is
        // what leaves the second case's link dangling.
        for (const auto& folder : { dotfiles, settingsFile.getParentDirectory() })
        {
            folder.deleteRecursively();
            ASSERT_TRUE (folder.createDirectory());
        }
        // Clears the lines of earlier cases, so that the reason found below was logged in this
        // one.
        HostLog::resetForTests();
        HostLog::setRingCapacity (2000);
        c.make();
        makeController();
        on ([&] (VasqController& host) {
            host.startup();
            host.setSettings (edits (R"({"enabled":false})"));
        });
        juce::var state;
        on ([&] (VasqController& host) { state = host.getState()["app"]; });
        const bool link = c.name != juce::String ("a folder");
        // A save that put a new file at the name would replace the link itself, and the user's
        // dotfile would silently stop being the one in use.
        EXPECT_EQ (settingsFile.isSymbolicLink(), link) << "what the user put at the name stays";
        if (c.written != juce::File())
        {
            EXPECT_EQ (state["settingsStatus"].toString(), "ok");
            // Read from the target, not through the settings path, to see where the edit really
            // landed.
            const auto back = juce::JSON::parse (c.written.loadFileAsString());
            EXPECT_EQ (back["enabled"], juce::var (false)) << c.written.loadFileAsString();
        }
        else
        {
            EXPECT_EQ (state["settingsStatus"].toString(), "saveFailed");
            EXPECT_EQ (state["settingsDetail"].toString(), "could not write " + path);
            // At least one, not exactly one, as the host may save, and fail, more than once in a
            // case.
            EXPECT_GE (linesContaining ("[settings] could not write " + path), 1);
            EXPECT_GE (linesContaining (c.why), 1);
            // The user's folder and what it holds must survive the failed saves.
            if (! link)
                EXPECT_EQ (settingsFile.getChildFile ("keep").loadFileAsString(), "mine");
        }
    }
}

// After a settings file that does not parse, the page says "corrupt" until the user edits; an
// edit that then cannot be saved is said as every unsaved edit is, and the user's file stays.
TEST_F (PageStateTest, AnUnsavedEditAfterAnUnreadableFileIsSaid)
{
    runOnMessageThread ([this] { controller.reset(); });
    ASSERT_TRUE (settingsFile.getParentDirectory().createDirectory());
    // Cut off after the colon, so the text cannot be parsed as JSON.
    ASSERT_TRUE (settingsFile.replaceWithText ("{\"enabled\": "));
    makeController();
    // Every write fails before its rename: the temporary file is gone by then.
    RezovErizo::AtomicFileWriter::setTemporaryFileObserver ([] (const juce::File& temp) { temp.deleteFile(); });
    juce::var before, after;
    on ([&] (VasqController& host) {
        host.startup();
        // Taken after the start-up but before the edit, while the status still tells of the load;
        // the edit then changes it from "corrupt" to "saveFailed".
        before = host.getState()["app"];
        host.setSettings (edits (R"({"enabled":false})"));
        after = host.getState()["app"];
    });
    // The observer is not tied to this controller. Left in place, it would make every later write
    // in the process fail.
    RezovErizo::AtomicFileWriter::setTemporaryFileObserver ({});
    EXPECT_EQ (before["settingsStatus"].toString(), "corrupt") << "the host's own saves leave the load's word";
    EXPECT_TRUE (before["settingsDetail"].toString().startsWith ("unparsable, defaults used: "));
    EXPECT_EQ (after["settingsStatus"].toString(), "saveFailed");
    EXPECT_EQ (after["settingsDetail"].toString(), "could not write " + settingsFile.getFullPathName());
    // Neither the start-up nor the failed edit may touch the broken file, as the user may still
    // want to mend it.
    EXPECT_EQ (settingsFile.loadFileAsString(), "{\"enabled\": ");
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
    // Naming startOnLogin is enough for a refusal, even to switch it off, while powerMode is
    // refused for its value: "performance" is, "eco" is not.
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
        // With no telemetry to ask, the answer still has the usual keys and says why it is off.
        const auto none = c.telemetryStatus (nullptr);
        EXPECT_EQ (none["consent"].toString(), "unknown");
        EXPECT_EQ (none["mode"].toString(), "off");
        EXPECT_TRUE (none["lastFlag"].isVoid());
        EXPECT_EQ (none["why"].toString(), "telemetry does not run in this instance");

        telemetry::VasqTelemetry::Deps deps;
        // As long as the question is unanswered, consent reads "unknown" in every case below,
        // whatever the mode.
        deps.consentAnswered = [] { return false; };
        deps.setLogRingEnabled = [] (bool) {};
        telemetry::VasqTelemetry t (deps);
        struct Case
        {
            int arming;
            bool flagRead;
            int flagState;
            const char* mode;
            const char* state; // of lastFlag, empty when void
        };
        // Arming 1 reads as "crashArmed" until a flag has been read and as "perfIdle" after that.
        // A flag state without a name, here 9, is shown as "?" and not dropped.
        const Case cases[] = {
            { 1, false, 0, "crashArmed", "" },
            { 1, true, 9, "perfIdle", "?" },
            { 2, true, 1, "perfArmed", "closed" },
            { 0, false, 0, "off", "" },
        };
        for (const auto& test : cases)
        {
            // The service is not started; its fields are set directly, so nothing but the table
            // decides the status.
            t.mode = test.arming;
            t.haveFlag = test.flagRead;
            t.lastFlag.state = test.flagState;
            t.lastFlag.asOf = 1767225600000;
            const auto status = c.telemetryStatus (&t);
            EXPECT_EQ (status["consent"].toString(), "unknown");
            EXPECT_EQ (status["mode"].toString(), test.mode);
            if (*test.state == 0)
                EXPECT_TRUE (status["lastFlag"].isVoid());
            else
            {
                EXPECT_EQ (status["lastFlag"]["state"].toString(), test.state);
                // The flag was given no end, and that is shown as void, not as a date made from
                // zero.
                EXPECT_TRUE (status["lastFlag"]["until"].isVoid());
                EXPECT_EQ (status["lastFlag"]["asOf"].toString(), "2026-01-01T00:00:00.000Z");
            }
            EXPECT_TRUE (status["lastReport"].isVoid());
        }

        // Linking also gives the service its engineStatus callback, which the next lines call.
        c.setTelemetry (&t);
        EngineTestAccess::fields (c.engine).running = false;
        c.engineStartedMs = 500;
        // A stopped engine has run for 0 ms, even though an earlier start time is still on record.
        EXPECT_EQ ((juce::int64) t.deps.engineStatus()["engine_running_ms"], 0);
        EngineTestAccess::fields (c.engine).running = true;
        // 2500 - 500 gives the 2000 ms expected while the engine runs.
        nowMs = 2500;
        EXPECT_EQ ((juce::int64) t.deps.engineStatus()["engine_running_ms"], 2000);
        EXPECT_EQ (keysOf (t.deps.engineStatus()).joinIntoString (","), "vasq,engine,counters,devices,engine_running_ms");
        // Unlinked before the local service goes out of scope, so the controller keeps no pointer
        // to it.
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
        // Before the page has reported, its part is void and the time is -1, which cannot be taken
        // for a page that was ready at 0 ms.
        EXPECT_TRUE (report["pageReady"].isVoid());
        EXPECT_EQ ((int) report["pageReadyAtMs"], -1);

        // Builds a meter frame as the page receives it: an object with one peak per row under
        // "peaks".
        const auto meters = [] (std::initializer_list<double> peaks) {
            juce::Array<juce::var> list;
            for (auto p : peaks)
                list.add (p);
            auto o = juce::var (new juce::DynamicObject());
            o.getDynamicObject()->setProperty ("peaks", list);
            return o;
        };
        // The maxima are kept row by row across frames: 0.5 and 0.1 give 0.5, 0.25 and 0.75 give
        // 0.75.
        test.meterReported (meters ({ 0.5, 0.25, 0.1, 0.0 }));
        test.meterReported (meters ({ 0.1, 0.75, 0.0, 0.0 }));
        EXPECT_EQ (juce::JSON::toString (test.report()["meterMaxPerRow"], true), "[0.5, 0.75, 0.1, 0.0]");
        // Six rows instead of four mean another layout, so the maxima start afresh: the first row
        // reads 0.2, not the earlier 0.5.
        test.meterReported (meters ({ 0.2, 0.0, 0.0, 0.0, 0.0, 0.3 }));
        EXPECT_EQ (juce::JSON::toString (test.report()["meterMaxPerRow"], true), "[0.2, 0.0, 0.0, 0.0, 0.0, 0.3]");
        // A frame without peaks is still counted, making four, but leaves the maxima as they are.
        test.meterReported (juce::var());
        EXPECT_EQ ((int) test.report()["meterFrames"], 4);

        ASSERT_TRUE (SelfTest::writeReport (file, test.report()));
        const auto text = file.loadFileAsString();
        EXPECT_TRUE (text.contains ("\"pageReady\": null"));
        EXPECT_TRUE (text.endsWith ("}\r\n"));
        // With every CR LF pair taken out no line feed may be left, so no line ends in a bare one.
        EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n'));
    });
    // A report that cannot be written leaves the old one.
    const auto before = file.loadFileAsString();
    // A plain file where the report's folder would have to be, so the write fails.
    const auto blocker = home.home().getChildFile ("plain");
    blocker.replaceWithText ("x");
    EXPECT_FALSE (SelfTest::writeReport (blocker.getChildFile ("selftest.json"), SelfTest::refusalReport ("r")));
    EXPECT_EQ (file.loadFileAsString(), before);
}

TEST (TelemetryToken, NeedsMoreThanAMinuteLeft)
{
    const juce::int64 now = 1800000000;
    // Exactly 60 s left is not enough and gives an empty token; 61 s is the first value that
    // passes. Times are in seconds.
    EXPECT_TRUE (VasqApplication::telemetryTokenFrom (true, "tok", now + 60, "a@b", now).accessToken.isEmpty());
    const auto token = VasqApplication::telemetryTokenFrom (true, "tok", now + 61, "a@b", now);
    EXPECT_EQ (token.accessToken, "tok");
    EXPECT_EQ (token.email, "a@b");
    // Plenty of time left does not help if the first argument is false or the token text is empty.
    EXPECT_TRUE (VasqApplication::telemetryTokenFrom (false, "tok", now + 600, "a@b", now).accessToken.isEmpty());
    EXPECT_TRUE (VasqApplication::telemetryTokenFrom (true, "", now + 600, "a@b", now).accessToken.isEmpty());
}
} // namespace
} // namespace velko::vasq::testing
