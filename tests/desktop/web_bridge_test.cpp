// The host page's native functions on a controller over a simulated machine: the registered
// names, one answer per call over a table of argument shapes, the refusal texts, the matrix
// presets and cells by id, bypass, diagnostics consent with a telemetry service on inline
// clocks, the MIDI editing functions on simulated inputs, the page-ready report and the view
// request.

#include "controller_test_support.h"
#include "engine_test_access.h"
#include "midi/midi_test_support.h"

#include "common/crash/crash_consent.h"
#include "desktop/bridge/web_bridge.h"
#include "platform/microphone_privacy_settings.h"
#include "platform/midi/simulated/simulated_midi_inputs.h"

#include <set>

namespace
{
using namespace velko::vasq;
using namespace velko::vasq::testing;
using RezovErizo::Platform::Midi::SimulatedMidiInputs;
using Args = std::vector<juce::var>;

// Bridge functions take a juce::Array, while the tests write their arguments as braced vectors.
// This copies them over in order, both for the call itself and for printing the arguments in
// failure messages.
juce::Array<juce::var> toArray (const Args& a)
{
    juce::Array<juce::var> out;
    for (const auto& v : a)
        out.add (v);
    return out;
}

// Malformed JSON does not throw here: juce::JSON::parse then returns a void var, so a typo in a
// literal shows up as a missing argument in the test that uses it.
juce::var obj (const juce::String& json)
{
    return juce::JSON::parse (json);
}

// Single-line form with a space after each colon and comma, and properties in the order they were
// added. Expected strings must match that text exactly, for example {"ok": true}.
juce::String line (const juce::var& v)
{
    return juce::JSON::toString (v, juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::singleLine));
}

/** A processor with a bypass parameter that counts its change gestures. */
struct BypassProcessor : UnityProcessor, juce::AudioProcessorParameter::Listener
{
    BypassProcessor()
    {
        // The raw pointer is kept before release() because addParameter takes ownership of the
        // parameter.
        auto b = std::make_unique<juce::AudioParameterBool> (juce::ParameterID { "bypass", 1 }, "Bypass", false);
        bypass = b.get();
        addParameter (b.release());
        bypass->addListener (this);
    }
    // The parameter belongs to the processor base and is destroyed after this body and after the
    // Listener base. Without the removal it would still hold a pointer to a listener that is gone.
    ~BypassProcessor() override { bypass->removeListener (this); }
    juce::AudioProcessorParameter* getBypassParameter() const override { return bypass; }
    void parameterValueChanged (int, float) override {}
    // Only the start of a gesture counts, so one complete begin and end pair adds 1.
    void parameterGestureChanged (int, bool starting) override { gestures += starting ? 1 : 0; }

    juce::AudioParameterBool* bypass = nullptr;
    int gestures = 0;
};

// Holds the browser options with the registered functions and calls them directly, without a
// browser window. What the two page callbacks receive is collected in pageReports and views for
// the tests to inspect.
class WebBridgeTest : public ControllerFixture
{
protected:
    void SetUp() override
    {
        // The base comes first because makeOptions dereferences the controller that it creates.
        ControllerFixture::SetUp();
        ::setenv ("REZOVERIZO_SOUND_SETTINGS", "/bin/true", 1); // the opener starts a harmless program
        makeOptions();
    }
    void TearDown() override
    {
        // The controller is given only a plain pointer to the telemetry service, so it is detached
        // before the service is destroyed. Both happen in one job on the message thread, so
        // nothing else on that thread runs in between.
        runOnMessageThread ([this] {
            if (controller != nullptr)
                controller->setTelemetry (nullptr);
            telemetry.reset();
        });
        // Last, because the step above still uses the controller.
        ControllerFixture::TearDown();
    }

    void makeOptions()
    {
        // The functions are bound to this controller and the callbacks to this fixture, so the
        // options are only usable while both exist.
        options = WebBridge::addFunctions (
            juce::WebBrowserComponent::Options(), *controller, [this] (const juce::var& report) { pageReports.add (report); },
            [this] (const juce::String& view) { views.add (view); });
    }

    /** Calls a function on the message thread; fails unless it answered exactly once before returning. */
    juce::var call (const juce::String& name, const Args& arguments = {})
    {
        // Stays void if the function is unknown. The ASSERT below leaves only the lambda, so the
        // test itself goes on with a void answer, which reads as false or as empty text.
        juce::var answer;
        runOnMessageThread ([&] {
            const auto& functions = options.getNativeFunctions();
            const auto found = functions.find (juce::Identifier (name));
            ASSERT_NE (found, functions.end()) << name;
            int answers = 0;
            // The count is read as soon as the function returns. A function that put its answer
            // off to a later message would therefore fail with 0 answers, and one that replied
            // twice would fail with 2.
            found->second (toArray (arguments), [&] (juce::var result) {
                ++answers;
                answer = result;
            });
            EXPECT_EQ (answers, 1) << name << " " << line (juce::var (toArray (arguments)));
        });
        return answer;
    }

    void sendRequestView (const juce::var& payload)
    {
        // Hands the payload straight to the listeners registered under the event name. If none is
        // registered nothing happens, and the missing entry in views is what reveals it.
        runOnMessageThread ([&] {
            for (const auto& [id, listener] : options.getEventListeners())
                if (id == juce::Identifier ("vasq.requestView"))
                    listener (payload);
        });
    }

    /** Four input rows (two hardware, two system) on two columns, under the routing key "K". */
    void fourRowMatrix()
    {
        // Column ids are the prefix followed by the column index, so the two columns are "in:0"
        // and "in:1". The labels "1" and "2" are not ids.
        on ([] (VasqController& c) {
            c.inputMatrix.setShape ({ { "hw:a", "A", "hw" }, { "hw:b", "B", "hw" }, { "sys:L", "L", "sys" }, { "sys:R", "R", "sys" } },
                                    { "1", "2" }, "in:");
            // Written directly into the engine's fields, so no audio device has to be opened.
            // Matrix changes are stored under this key, and with an empty key they are refused.
            EngineTestAccess::fields (c.engine).sinkKey = "K";
        });
    }

    /** MIDI control on scripted inputs, started with the stored object, in place of the process's. */
    void startMidi (const juce::String& midiJson)
    {
        // The callbacks are attached before start(), so whatever starting reports or saves already
        // reaches the controller.
        on ([&] (VasqController& c) {
            auto control = std::make_unique<MidiControl> (MidiControl::Callbacks {}, inputs);
            // The controller's callback is looked up at the time of each change, so it may be set,
            // replaced or cleared after this point.
            control->onChange = [&c] {
                if (c.onStateChanged)
                    c.onStateChanged();
            };
            // Saves go through the controller, which is how edits made by the MIDI functions reach
            // the settings file that the tests read back.
            control->persist = [&c] (const juce::var& object) { c.midiPersist (object); };
            c.midi = std::move (control);
            c.midi->start (obj (midiJson));
        });
    }

    juce::WebBrowserComponent::Options options;
    juce::Array<juce::var> pageReports;
    juce::StringArray views;
    // Shared with the MidiControl made in startMidi, so a test can plug devices into the same
    // inputs that the control listens to.
    std::shared_ptr<SimulatedMidiInputs> inputs = std::make_shared<SimulatedMidiInputs>();
    // Owned here and only lent to the controller; TearDown takes it back before destroying it.
    std::unique_ptr<telemetry::VasqTelemetry> telemetry;
};

TEST_F (WebBridgeTest, RegistersTheHostFunctionsAndTheViewRequest)
{
    // Sets make the comparison independent of registration order, while a missing name and an
    // extra name both fail. A new host function has to be added to the list below.
    std::set<juce::String> names;
    for (const auto& [name, fn] : options.getNativeFunctions())
        names.insert (name.toString());
    const std::set<juce::String> expected {
        "getState", "setSettings", "addInput", "setInput", "removeInput", "setOutput", "setMatrixCell", "setMatrixCellById",
        "setMatrixPreset", "setMatrixOutCell", "setMatrixOutCellById", "setMatrixOutPreset", "setBypass",
        "openSystemAudioSettings", "openAsioControlPanel", "resumeAfterAsioPanel", "asioPanelPageFocus", "asioPanelPageBlur",
        "checkForUpdates", "telemetryGetStatus", "telemetrySetConsent", "openInsertRepair", "midiLearnStart",
        "midiLearnLastTouched", "midiLearnCommit", "midiLearnCancel", "midiSetMapping", "midiRemoveMapping",
        "midiSetDeviceEnabled", "midiForgetDevice", "pageReady"
    };
    EXPECT_EQ (names, expected);
    // An ASSERT, because front() on an empty list is undefined.
    ASSERT_EQ (options.getEventListeners().size(), 1u);
    EXPECT_EQ (options.getEventListeners().front().first.toString(), "vasq.requestView");
}

TEST_F (WebBridgeTest, EveryFunctionAnswersOnceForEveryArgumentShape)
{
    juce::Array<juce::var> pair;
    pair.add (1);
    pair.add (2);
    const auto array = juce::var (pair);
    // Missing, void, wrongly typed and surplus arguments, plus shapes that suit some functions:
    // the object carries keys read by several of them, { 0, 0, true } is a valid cell by index,
    // and the last one passes its flag as a number.
    const std::vector<Args> shapes = {
        {},
        { juce::var() },
        { 5 },
        { 2.5 },
        { "x" },
        { true },
        { obj (R"({"kind": "other", "action": "repair", "target": "volume", "view": "routing"})") },
        { array },
        { "x", obj ("{}") },
        { 0, 0, true },
        { "sys:0", "out:0", 1, "volume" },
    };
    std::vector<juce::String> names;
    for (const auto& [name, fn] : options.getNativeFunctions())
        names.push_back (name.toString());
    // The answers are ignored because call() does the checking. With 31 functions and 11 shapes
    // that makes 341 calls, all on the same controller, so later calls also run on whatever state
    // the earlier ones left.
    for (const auto& name : names)
        for (const auto& arguments : shapes)
            call (name, arguments);
}

TEST_F (WebBridgeTest, ArgumentRefusalsAreRepliesWordForWordAndTouchNothing)
{
    // The key names the property that holds the refusal text: "reason" in replies that also carry
    // an ok flag, "error" in the others.
    struct Case
    {
        const char* function;
        Args arguments;
        const char* key;
        const char* text;
    };
    // Texts are compared word for word. Note midiSetMapping: with the index alone, even a good one
    // such as 0, the reply is the index text; the patch text comes only when a second argument is
    // present. MIDI was never started here, so these checks come before the one for running MIDI.
    const std::vector<Case> cases = {
        { "addInput", { 5 }, "reason", "addInput(row): row must be an object" },
        { "addInput", {}, "reason", "addInput(row): row must be an object" },
        { "setInput", { 5, obj ("{}") }, "reason", "setInput(id, patch): id must be a string and patch an object" },
        { "setInput", { "sys" }, "reason", "setInput(id, patch): id must be a string and patch an object" },
        { "setInput", { "sys", "patch" }, "reason", "setInput(id, patch): id must be a string and patch an object" },
        { "removeInput", {}, "reason", "removeInput(id): id must be a string" },
        { "removeInput", { 1 }, "reason", "removeInput(id): id must be a string" },
        { "setOutput", { "x" }, "reason", "setOutput(patch): patch must be an object" },
        { "setOutput", {}, "reason", "setOutput(patch): patch must be an object" },
        { "telemetrySetConsent", { "true" }, "reason", "telemetrySetConsent(on): on must be a bool" },
        { "telemetrySetConsent", {}, "reason", "telemetrySetConsent(on): on must be a bool" },
        { "openAsioControlPanel", {}, "error", "ASIO is Windows-only" },
        { "midiLearnCommit", { 5 }, "error", "midiLearnCommit(options): options must be an object" },
        { "midiSetMapping", { 0 }, "error", "midiSetMapping(index, patch): index must be a mapping index" },
        { "midiSetMapping", { 0, 5 }, "error", "midiSetMapping(index, patch): patch must be an object" },
        { "midiRemoveMapping", {}, "error", "midiRemoveMapping(index): index must be a mapping index" },
        { "midiSetDeviceEnabled", { "dev" }, "error", "midiSetDeviceEnabled(id, enabled): enabled must be a bool" },
        { "midiForgetDevice", { 3 }, "error", "midiForgetDevice(id): id must be a string" },
    };
    for (const auto& test : cases)
    {
        const auto answer = call (test.function, test.arguments);
        EXPECT_EQ (answer[test.key].toString(), test.text) << test.function;
        if (juce::String (test.key) == "reason")
            EXPECT_FALSE ((bool) answer["ok"]) << test.function;
    }
    // A refused call must not even create the files, and the page must not be told of a change.
    EXPECT_FALSE (settingsFile.exists());
    EXPECT_FALSE (RezovErizo::crashConsentFilePath().exists());
    EXPECT_EQ (stateChanges, 0);
}

TEST_F (WebBridgeTest, IdentityPresetRoutesHardwareRowsOnlyWhileSystemAudioIsOff)
{
    // Two hardware and two system rows on two columns, so the identity has to choose one pair.
    // With system audio off, hw:a goes to column 0 and hw:b to column 1; in the other modes sys:L
    // and sys:R take those places.
    fourRowMatrix();
    struct Case
    {
        SystemAudioMode mode;
        const char* engineMode; // the mode the running engine reports
        const char* cells;
        bool restartDue; // routing system audio in the tap mode wants the tap: a restart in 500 ms
    };
    // The tap case stands last because nothing here resets the restart time between the cases; a
    // due time set earlier would still be there when a later case expects 0.
    for (const auto& test : { Case { SystemAudioMode::off, "off", R"([["hw:a", 0], ["hw:b", 1]])", false },
                              Case { SystemAudioMode::captureDevice, "captureDevice", R"([["sys:L", 0], ["sys:R", 1]])", false },
                              Case { SystemAudioMode::macProcessTap, "macProcessTap", R"([["sys:L", 0], ["sys:R", 1]])", true } })
    {
        // The wanted mode in the settings and the mode reported by the engine are set alike, so
        // neither case starts with a mode change pending.
        on ([&] (VasqController& c) {
            c.settings.systemAudio.mode = test.mode;
            EngineTestAccess::fields (c.engine).mode = test.engineMode;
        });
        EXPECT_TRUE ((bool) call ("setMatrixPreset", { "identity" }));
        const auto stored = Settings::matrixFor (Settings::loadFromFile (settingsFile), "K");
        EXPECT_EQ (line (stored["cells"]), test.cells);
        // Due times are on the fixture's clock, and 0 means that no restart is planned.
        on ([&] (VasqController& c) { EXPECT_EQ (c.tapRestartDueMs, test.restartDue ? nowMs + 500 : 0u) << line (stored); });
    }
    EXPECT_TRUE ((bool) call ("setMatrixPreset", { "clear" }));
    EXPECT_EQ (line (Settings::matrixFor (Settings::loadFromFile (settingsFile), "K")["cells"]), "[]");
    // Three identity calls and one clear, each reporting exactly one change.
    EXPECT_EQ (stateChanges, 4);
}

TEST_F (WebBridgeTest, MatrixCallsThatCannotApplyAnswerFalseAndLeaveTheFileAlone)
{
    fourRowMatrix();
    // One call that does apply, so the file exists with content and the comparison at the end is
    // not between two empty texts.
    EXPECT_TRUE ((bool) call ("setMatrixCellById", { "sys:L", "in:1", true }));
    const auto before = settingsFile.loadFileAsString();
    const auto changes = stateChanges;
    struct Case
    {
        const char* function;
        Args arguments;
    };
    // Each entry breaks one thing: an unknown or missing preset, an id in the wrong case, a
    // missing flag, or an index just outside the shape. With four rows and two columns, row 4,
    // column 2 and "in:2" are the first values past the end, and -1 is the one before the start.
    const std::vector<Case> cases = {
        { "setMatrixPreset", { "off" } },
        { "setMatrixPreset", {} },
        { "setMatrixOutPreset", { "off" } },
        { "setMatrixCellById", { "HW:a", "in:0", true } },
        { "setMatrixCellById", { "hw:a", "in:2", true } },
        { "setMatrixCellById", { "hw:a", "in:0" } },
        { "setMatrixCell", { 0, 0 } },
        { "setMatrixCell", { 4, 0, true } },
        { "setMatrixCell", { 0, 2, true } },
        { "setMatrixCell", { -1, 0, true } },
        { "setMatrixOutCell", { 0, 0 } },
        { "setMatrixOutCell", { 0, -1, true } },
        { "setMatrixOutCellById", { "nope", "0", true } },
        { "setMatrixOutCellById", { "sys:0", "2", true } },
    };
    for (const auto& test : cases)
        EXPECT_FALSE ((bool) call (test.function, test.arguments)) << test.function << " " << line (juce::var (toArray (test.arguments)));

    on ([] (VasqController& c) { EngineTestAccess::fields (c.engine).sinkKey.clear(); }); // no routing key: nothing applies
    for (const auto* preset : { "identity", "clear" })
    {
        EXPECT_FALSE ((bool) call ("setMatrixPreset", { preset }));
        EXPECT_FALSE ((bool) call ("setMatrixOutPreset", { preset }));
    }
    // These ids and this flag fit the shape, so only the empty key can be the cause of the
    // refusal.
    EXPECT_FALSE ((bool) call ("setMatrixCellById", { "hw:a", "in:0", true }));
    EXPECT_FALSE ((bool) call ("setMatrixOutCell", { 0, 0, true }));
    EXPECT_EQ (settingsFile.loadFileAsString(), before);
    EXPECT_EQ (stateChanges, changes);
}

TEST_F (WebBridgeTest, OutputPresetsStoreOrDropTheEntryOfTheRoutingKey)
{
    // The prefix is empty here, so the output column ids are plainly "0" and "1".
    on ([] (VasqController& c) {
        c.outputMatrix.setShape ({ { "sys:0", "Engine L", "sys" }, { "sys:1", "Engine R", "sys" } }, { "L", "R" }, "");
        EngineTestAccess::fields (c.engine).sinkKey = "K";
    });
    EXPECT_TRUE ((bool) call ("setMatrixOutPreset", { "clear" }));
    auto stored = Settings::loadFromFile (settingsFile).matricesOut;
    // Clear must leave an entry with an empty list. A missing entry is what the identity preset
    // leaves behind, so the two would otherwise look the same in the file.
    ASSERT_TRUE (stored.hasProperty ("K"));
    EXPECT_EQ (line (stored["K"]["cells"]), "[]");

    // Starts from the cleared matrix, so exactly this one cell is stored.
    EXPECT_TRUE ((bool) call ("setMatrixOutCellById", { "sys:0", "1", true }));
    EXPECT_TRUE (Settings::loadFromFile (settingsFile).matricesOut["K"]["cells"].size() == 1);

    // Identity removes the whole entry for the key, including the cell just set.
    EXPECT_TRUE ((bool) call ("setMatrixOutPreset", { "identity" }));
    EXPECT_FALSE (Settings::loadFromFile (settingsFile).matricesOut.hasProperty ("K"));
    EXPECT_EQ (stateChanges, 3);
}

TEST_F (WebBridgeTest, BypassIsStoredAsTheProcessorReadsItBack)
{
    EXPECT_FALSE ((bool) call ("setBypass", { true })); // no processor: false is stored
    EXPECT_FALSE (Settings::loadFromFile (settingsFile).loaderBypass);

    BypassProcessor* processor = nullptr;
    // The loader takes ownership, so the pointer is saved first for the checks below.
    on ([&] (VasqController& c) {
        auto p = std::make_unique<BypassProcessor>();
        processor = p.get();
        c.loader.host (std::move (p), {});
    });
    EXPECT_TRUE ((bool) call ("setBypass", { true }));
    on ([&] (VasqController&) {
        // The cast is needed because AudioParameterBool makes getValue private. The value is
        // normalised, so on reads as 1.0.
        EXPECT_EQ (static_cast<juce::AudioProcessorParameter*> (processor->bypass)->getValue(), 1.0f);
        // The change must be wrapped in a single gesture, as a host expects for a user action.
        EXPECT_EQ (processor->gestures, 1);
    });
    EXPECT_TRUE (Settings::loadFromFile (settingsFile).loaderBypass);
    // The false here is the state read back from the processor, not a failure: the answer of
    // setBypass is the bypass now in effect.
    EXPECT_FALSE ((bool) call ("setBypass")); // no argument: off
    EXPECT_FALSE (Settings::loadFromFile (settingsFile).loaderBypass);
}

TEST_F (WebBridgeTest, ConsentIsWrittenLoggedAndSwitchesTelemetry)
{
    on ([this] (VasqController& c) {
        telemetry::VasqTelemetry::Deps d;
        // Reads the same consent file that the call writes, so the service sees the new choice as
        // soon as it is saved.
        d.hasConsent = [] { return RezovErizo::readCrashConsent(); };
        d.consentAnswered = [] { return true; };
        d.monotonicMs = [] { return (std::int64_t) 5000; };
        d.epochMs = [] { return (std::int64_t) 1767225600000; };
        d.flagEndpoint = "http://127.0.0.1:9/flag";
        // Answers 404 by itself, so no request leaves the test.
        d.fetchText = [] (const juce::String&) { return telemetry::HttpResult { 404, {} }; };
        // Worker and message thread jobs run inline. Everything a consent change sets off is
        // finished when the call returns, and the checks can follow without waiting.
        d.runOnWorker = [] (telemetry::VasqTelemetry::Job job) { job(); };
        d.runOnMessageThread = [] (telemetry::VasqTelemetry::Job job) { job(); };
        d.setLogRingEnabled = [] (bool) {};
        d.randomDelayMs = [] { return (std::int64_t) 1234; };
        d.stateFile = root.getChildFile ("config/RezovErizo/Vasq/telemetry_state.json");
        d.buildNote = "release build";
        d.build = "1.0.0198";
        telemetry = std::make_unique<telemetry::VasqTelemetry> (std::move (d));
        // Only lends the service; the fixture stays its owner.
        c.setTelemetry (telemetry.get());
    });

    auto answer = call ("telemetrySetConsent", { true });
    EXPECT_TRUE ((bool) answer["ok"]);
    EXPECT_EQ (answer["reason"].toString(), "");
    EXPECT_EQ (RezovErizo::crashConsentFilePath().loadFileAsString().trim(), "yes");
    EXPECT_EQ (linesContaining ("diagnostics consent on from Settings"), 1);
    on ([&] (VasqController&) { EXPECT_TRUE (telemetry->started); });
    EXPECT_NE (answer["status"]["mode"].toString(), "off");

    answer = call ("telemetrySetConsent", { false });
    EXPECT_TRUE ((bool) answer["ok"]);
    EXPECT_EQ (linesContaining ("off (diagnostics consent withdrawn)"), 1);
    EXPECT_EQ (answer["status"]["mode"].toString(), "off");
    on ([&] (VasqController&) { EXPECT_FALSE (telemetry->started); });

    // A consent file that cannot be written: the answer says so and the log line says NOT saved.
    const auto consent = RezovErizo::crashConsentFilePath();
    // A directory in place of the file makes the write fail whatever rights the test runs with.
    ASSERT_TRUE (consent.deleteFile());
    ASSERT_TRUE (consent.createDirectory());
    answer = call ("telemetrySetConsent", { true });
    EXPECT_FALSE ((bool) answer["ok"]);
    EXPECT_EQ (answer["reason"].toString(), "Couldn't save your choice. Try again.");
    // The full text is needed: the shorter one used above would also match the line from the
    // first, successful call.
    EXPECT_EQ (linesContaining ("diagnostics consent on from Settings -- NOT saved"), 1);
    // The status comes along on failure too, so the page can show what really applies.
    EXPECT_TRUE (answer["status"].isObject());
}

TEST_F (WebBridgeTest, ConsentIsNotWrittenInASelfTest)
{
    // The consent file is shared between applications, so a self-test has to refuse before writing
    // it. The reply still carries the status.
    on ([] (VasqController& c) { c.selfTestMode = true; });
    const auto answer = call ("telemetrySetConsent", { true });
    EXPECT_FALSE ((bool) answer["ok"]);
    EXPECT_EQ (answer["reason"].toString(), "Not in a self-test: this choice is shared with the other Velko Audio apps.");
    EXPECT_TRUE (answer["status"].isObject());
    EXPECT_FALSE (RezovErizo::crashConsentFilePath().exists());
}

TEST_F (WebBridgeTest, PanelInsertAndSoundSettingsAnswers)
{
    EXPECT_EQ (line (call ("resumeAfterAsioPanel")), R"({"ok": true})");
    EXPECT_EQ (line (call ("asioPanelPageFocus")), R"({"ok": true})");
    EXPECT_EQ (line (call ("asioPanelPageBlur")), R"({"ok": true})");
    // Sets the waiting state directly, since no panel can be opened here. Resuming is then refused
    // instead of answering ok.
    on ([] (VasqController& c) { c.asioPanelState = VasqController::AsioPanelState::waitingForPanelCall; });
    EXPECT_EQ (line (call ("resumeAfterAsioPanel")), R"({"ok": false, "error": "the ASIO control panel is still open"})");

    // An action that is recognised but unavailable still echoes its name and takes a sequence
    // number; this is the first, so seq is 1.
    EXPECT_EQ (line (call ("openInsertRepair", { obj (R"({"action": "repair"})") })),
               R"({"ok": false, "action": "repair", "error": "the APO insert is Windows-only", "seq": 1})");
    EXPECT_EQ (call ("openInsertRepair", { "bogus" })["error"].toString(),
               "unknown action (install | repair | remove | replace | enableEnhancements)");
    int microphonePanes = 0;
    // Counts the calls and always reports success, since the counter is above 0 after the
    // increment.
    RezovErizo::Platform::setMicrophonePrivacyOpenerForTesting ([&] { return ++microphonePanes > 0; });
    // The kind may be plain text or the "kind" property of an object. Both microphone forms reach
    // the opener and the system audio kind does not, hence 2 openings from three calls.
    EXPECT_TRUE ((bool) call ("openSystemAudioSettings", { "macMicrophone" })["ok"]);
    EXPECT_TRUE ((bool) call ("openSystemAudioSettings", { obj (R"({"kind": "macMicrophone"})") })["ok"]);
    EXPECT_TRUE ((bool) call ("openSystemAudioSettings", { obj (R"({"kind": "macSystemAudio"})") })["ok"]);
    // The opener refers to a local counter and is kept outside this test, so it has to be removed
    // before the test ends.
    RezovErizo::Platform::setMicrophonePrivacyOpenerForTesting ({});
    EXPECT_EQ (microphonePanes, 2);
    ::setenv ("REZOVERIZO_SOUND_SETTINGS", "/nonexistent/program", 1);
    // Also when nothing can be opened: the answer is {ok: true}.
    EXPECT_EQ (line (call ("openSystemAudioSettings")), R"({"ok": true})");
    RezovErizo::Platform::setMicrophonePrivacyOpenerForTesting ([] { return false; });
    EXPECT_EQ (line (call ("openSystemAudioSettings", { "macMicrophone" })), R"({"ok": true})");
    RezovErizo::Platform::setMicrophonePrivacyOpenerForTesting ({});
}

TEST_F (WebBridgeTest, PageReadyAndViewRequests)
{
    EXPECT_TRUE ((bool) call ("pageReady"));
    EXPECT_TRUE ((bool) call ("pageReady", { obj (R"({"page": "desktop"})") }));
    ASSERT_EQ (pageReports.size(), 2);
    // Without an argument the report still arrives, as a void var.
    EXPECT_TRUE (pageReports[0].isVoid());
    EXPECT_EQ (pageReports[1]["page"].toString(), "desktop");

    // A view may be given as bare text or in a "view" property. The unknown name "loader" and the
    // number 5 are dropped silently, so two of the four payloads come through, in order.
    for (const auto& payload : { obj (R"({"view": "loader"})"), juce::var (5), juce::var ("settings"), obj (R"({"view": "routing"})") })
        sendRequestView (payload);
    EXPECT_EQ (views.joinIntoString (","), "settings,routing");
}

//==============================================================================
constexpr const char* twoMappings = R"({"devices": [{"id": "dev1", "name": "Dev", "occurrence": 0, "enabled": true}],
  "mappings": [{"target": "volume", "type": "cc7", "channel": 1, "number": 7, "mode": "absolute", "softTakeover": true},
               {"target": "mute", "type": "note", "channel": 1, "number": 60, "mode": "toggle"}]})";

TEST_F (WebBridgeTest, MidiFunctionsBeforeMidiRunsSayItIsNotRunning)
{
    // The arguments are all well formed, so they pass the type checks and reach the test for
    // running MIDI.
    for (const auto& [name, arguments] : std::vector<std::pair<const char*, Args>> {
             { "midiLearnStart", { "volume" } }, { "midiSetMapping", { 0, obj ("{}") } }, { "midiRemoveMapping", { 0 } }, { "midiSetDeviceEnabled", { "dev1", true } }, { "midiForgetDevice", { "dev1" } } })
        EXPECT_EQ (call (name, arguments)["error"].toString(), "MIDI is not running") << name;
    on ([] (VasqController& c) {
        c.midi->selfTest = true;
        EXPECT_FALSE (c.midiEdited);
    });
    // There is no mapping 99 and no device "none", yet the self-test refusal is what comes back:
    // it is decided before the lookup. The wrong argument type in the last call is caught earlier
    // still.
    EXPECT_EQ (call ("midiSetMapping", { 99, obj ("{}") })["error"].toString(), "MIDI is off during a self-test");
    EXPECT_EQ (call ("midiForgetDevice", { "none" })["error"].toString(), "MIDI is off during a self-test");
    EXPECT_EQ (call ("midiForgetDevice", { 1 })["error"].toString(), "midiForgetDevice(id): id must be a string");
}

TEST_F (WebBridgeTest, MidiSetMappingReadsIndexesAndGuardsAgainstAMovedRow)
{
    // Plugged in before the start, so the stored device "dev1" is present from the beginning.
    inputs->plug ("dev1", "Dev");
    startMidi (twoMappings);
    struct Case
    {
        juce::var index;
        const char* error;
    };
    // A whole double such as 2.0 counts as an index, and with two mappings index 2 is the first
    // that does not exist. Fractions, negatives, text and bools are not indexes. 5000000000 is
    // limited to the largest int, 2147483647; cutting it to 32 bits would give 705032704 instead.
    const Case cases[] = {
        { 2.0, "No mapping at index 2" },
        { 2.5, "midiSetMapping(index, patch): index must be a mapping index" },
        { -1, "midiSetMapping(index, patch): index must be a mapping index" },
        { "2", "midiSetMapping(index, patch): index must be a mapping index" },
        { true, "midiSetMapping(index, patch): index must be a mapping index" },
        { juce::var(), "midiSetMapping(index, patch): index must be a mapping index" },
        { (juce::int64) 5000000000, "No mapping at index 2147483647" },
    };
    for (const auto& test : cases)
        EXPECT_EQ (call ("midiSetMapping", { test.index, obj (R"({"type": "cc14"})") })["error"].toString(), test.error)
            << line (test.index);
    // The optional third argument is the target the page believes is in that row. Row 1 holds
    // mute, not volume, so the edit is refused rather than applied to the wrong mapping after the
    // list has shifted.
    EXPECT_EQ (call ("midiSetMapping", { 1, obj (R"({"mode": "momentary"})"), "volume" })["error"].toString(),
               "Mapping changed, try again");
    EXPECT_EQ (call ("midiRemoveMapping", { 0, "mute" })["error"].toString(), "Mapping changed, try again");

    // A patch that changes nothing answers the state without a log line or a save.
    const auto before = settingsFile.loadFileAsString();
    // Cleared so that the check below sees only lines from the two calls that change nothing. Row
    // 0 is already absolute, so the second patch is as empty as the first.
    resetLog();
    for (const auto& patch : { obj ("{}"), obj (R"({"mode": "absolute"})") })
        EXPECT_FALSE (call ("midiSetMapping", { 0, patch }).hasProperty ("error"));
    EXPECT_TRUE (midiLines().isEmpty()) << midiLines().joinIntoString ("\n");
    EXPECT_EQ (settingsFile.loadFileAsString(), before);

    resetLog();
    const auto answer = call ("midiSetMapping", { 0, obj (R"({"type": "cc14"})"), "volume" });
    EXPECT_FALSE (answer.hasProperty ("error")) << line (answer);
    // A 14-bit controller pairs number n with n + 32 for the fine part, so 7 is shown as 7+39.
    EXPECT_EQ (countLines (R"(mapping set: #0 volume {"type": "cc14"} -> CC 7+39 ch 1 (14-bit) absolute soft-takeover)"), 1)
        << midiLines().joinIntoString ("\n");
    const auto stored = Settings::loadFromFile (settingsFile).midi;
    EXPECT_EQ (stored["mappings"][0]["type"].toString(), "cc14");

    // The patch of a setMapping with a non-text third argument goes to whatever is there.
    EXPECT_FALSE (call ("midiSetMapping", { 1, obj (R"({"mode": "momentary"})"), 5 }).hasProperty ("error"));
    // Here the guard matches: the patch above changed the mode of row 1 but not its target, and
    // 1.0 is accepted as index 1.
    EXPECT_FALSE (call ("midiRemoveMapping", { 1.0, "mute" }).hasProperty ("error"));
    EXPECT_EQ (countLines ("mapping removed: #1 mute (Note 60 ch 1)"), 1);
    EXPECT_EQ (Settings::loadFromFile (settingsFile).midi["mappings"].size(), 1);
}

TEST_F (WebBridgeTest, MidiDeviceSwitchAndForget)
{
    inputs->plug ("dev1", "Dev");
    // Only dev1 is plugged in; "gone" exists just in the stored list, which is what makes it
    // possible to forget it.
    startMidi (R"({"devices": [{"id": "dev1", "name": "Dev", "occurrence": 0, "enabled": true},
                               {"id": "gone", "name": "Gone", "occurrence": 0, "enabled": true}], "mappings": []})");
    // Text and doubles are refused even when they look like true, while a bool or an integer 0 or
    // 1, as used below, is accepted.
    for (const auto& bad : { juce::var ("true"), juce::var (1.0) })
        EXPECT_EQ (call ("midiSetDeviceEnabled", { "dev1", bad })["error"].toString(),
                   "midiSetDeviceEnabled(id, enabled): enabled must be a bool");
    EXPECT_FALSE (call ("midiSetDeviceEnabled", { "dev1", 0 }).hasProperty ("error"));
    on ([] (VasqController& c) { EXPECT_FALSE (c.midi->engine().hub.entries.front()->enabled); });
    EXPECT_FALSE (call ("midiSetDeviceEnabled", { "dev1", 1 }).hasProperty ("error"));
    on ([] (VasqController& c) { EXPECT_TRUE (c.midi->engine().hub.entries.front()->enabled); });
    EXPECT_EQ (call ("midiSetDeviceEnabled", { "nope", true })["error"].toString(), "Unknown MIDI device: nope");

    EXPECT_EQ (call ("midiForgetDevice", { "dev1" })["error"].toString(), "Device is present");
    // Taken before the call, because forgetting a device must not alter the count of dropped
    // messages.
    const auto dropped = call ("getState")["midi"]["dropped"];
    const auto answer = call ("midiForgetDevice", { "gone" });
    EXPECT_FALSE (answer.hasProperty ("error")) << line (answer);
    EXPECT_EQ (answer["dropped"], dropped);
    EXPECT_EQ (countLines ("device forgotten: Gone [gone]"), 1);
    // The entry is really gone, so a second call no longer finds it.
    EXPECT_EQ (call ("midiForgetDevice", { "gone" })["error"].toString(), "Unknown MIDI device: gone");
    EXPECT_FALSE (Settings::loadFromFile (settingsFile).midi.toString().contains ("Gone"));
}

TEST_F (WebBridgeTest, LearnCallsAnswerTheControllersState)
{
    inputs->plug ("dev1", "Dev");
    startMidi (twoMappings);
    // Target names are case-sensitive; "volume" would be known.
    EXPECT_EQ (call ("midiLearnStart", { "Volume" })["error"].toString(), "Unknown target: Volume");
    // The target may come in an object as well as in plain text.
    const auto armed = call ("midiLearnStart", { obj (R"({"target": "dim"})") });
    EXPECT_TRUE ((bool) armed["learn"]["active"]) << line (armed);
    EXPECT_EQ (armed["learn"]["target"].toString(), "dim");
    // Learning is armed, but no MIDI message has arrived, so there is nothing to commit. The
    // refusal is followed by a cancel, which answers with learning switched off.
    EXPECT_EQ (call ("midiLearnCommit", { obj ("{}") })["error"].toString(), "Nothing learned yet");
    EXPECT_FALSE ((bool) call ("midiLearnCancel")["learn"]["active"]);
    // No control was moved in this test, so there is no last touched one to learn.
    EXPECT_EQ (call ("midiLearnLastTouched")["error"].toString(), "Touch a control in the Loader first");
}
} // namespace
