/*
 * Registers the page's callable functions on a web view's options and turns each call into checked
 * work on the controller. A handler takes the argument array and returns one value, which the
 * shared add wrapper passes to the completion within the same call. Many handlers forward straight
 * to a controller method; matrix presets, output cells, bypass, consent and the MIDI edits go
 * through local helpers that also store the result and notify. MIDI edits run as bodies inside
 * midiEdit, which checks that the engine can take them. Refusals differ by group: a reason for
 * rows and consent, a bare false for matrices, an error text for ASIO and MIDI.
 */
#include "desktop/bridge/web_bridge.h"

#include "common/crash/crash_consent.h"
#include "desktop/audio/engine.h"
#include "desktop/controller/vasq_controller.h"
#include "desktop/shell/host_log.h"
#include "platform/microphone_privacy_settings.h"

#include <cmath>
#include <limits>

namespace velko::vasq
{
namespace
{
using Arguments = juce::Array<juce::var>;
using Completion = juce::WebBrowserComponent::NativeFunctionCompletion;
using Handler = std::function<juce::var (const Arguments&)>;

// A missing argument becomes a void value, which reads as false or as empty text, so callers can
// convert it without checking the count first.
juce::var argument (const Arguments& arguments, int position)
{
    return position < arguments.size() ? arguments.getReference (position) : juce::var();
}

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    // The returned var takes a counted reference to this object, so nobody has to delete it.
    auto* o = new juce::DynamicObject();
    for (const auto& [name, value] : members)
        o->setProperty (name, value);
    return juce::var (o);
}

juce::var rowRefusal (const juce::String& reason)
{
    return object ({ { "ok", false }, { "reason", reason } });
}

bool isObject (const juce::var& value)
{
    return value.getDynamicObject() != nullptr;
}

/** A text argument that may also come as the named member of an object ({kind}, {action}). */
juce::String memberOrText (const juce::var& value, const char* member)
{
    // An object without the named member gives empty text, the same as a missing argument.
    return isObject (value) ? value[member].toString() : value.toString();
}

//==============================================================================
// The routing matrices.

/** The first row whose id equals id exactly (case-sensitive); -1 when none. */
int rowIndexOf (const RoutingMatrix& matrix, const juce::String& id)
{
    const auto& rows = matrix.getRows();
    for (size_t i = 0; i < rows.size(); ++i)
        if (rows[i].id == id)
            return (int) i;
    return -1;
}

/** The column whose id (the matrix's column-id prefix and the index in decimal) equals id. */
int columnIndexOf (const RoutingMatrix& matrix, const juce::String& id)
{
    for (int i = 0; i < matrix.numColumns(); ++i)
        if (matrix.getColumnIdPrefix() + juce::String (i) == id)
            return i;
    return -1;
}

// The shared tail of an input matrix preset. The matrix must go into the settings before
// saveUserEdit, or the save would write the old one. It is filed under the current sink key, so
// each output keeps its own routing.
void inputMatrixStored (VasqController& c)
{
    Settings::setMatrixFor (c.settings, c.engine.state().sinkKey, c.inputMatrix.toSettingsVar());
    c.saveUserEdit();
    c.refreshKeepAwake();
    // When the new routing changes the need for the tap, the restart is set half a second ahead,
    // so a clock at 12000 gives 12500. Otherwise the due time is set to 0.
    c.tapRestartDueMs = c.updateTapNeed() ? c.clockMs() + 500 : 0;
    if (c.onStateChanged)
        c.onStateChanged();
}

bool setMatrixPreset (VasqController& c, const juce::String& name)
{
    // Without a sink key there is no output to file the matrix under, so the preset is refused
    // before anything changes.
    if (c.engine.state().sinkKey.isEmpty())
        return false;
    // The first flag of the identity preset depends on whether system audio is off, unlike the
    // output matrix, which passes false for it. An unknown name returns before the store, so it
    // neither saves nor notifies.
    if (name == "identity")
        c.inputMatrix.applyPreset (c.settings.systemAudio.mode == SystemAudioMode::off, false);
    else if (name == "clear")
        c.inputMatrix.applyPreset (false, true);
    else
        return false;
    inputMatrixStored (c);
    return true;
}

bool setOutputCell (VasqController& c, int row, int column, bool on)
{
    // Row and column come from the page and may be stale or negative, so both ends are checked
    // here, before setCell. A matrix of 2 rows takes rows 0 and 1 and refuses 2.
    if (c.engine.state().sinkKey.isEmpty() || row < 0 || column < 0 || row >= c.outputMatrix.numRows()
        || column >= c.outputMatrix.numColumns())
        return false;
    c.outputMatrix.setCell (row, column, on); // publishes to the audio thread
    c.storeOutputMatrix();
    if (c.onStateChanged)
        c.onStateChanged();
    return true;
}

bool setOutputPreset (VasqController& c, const juce::String& name)
{
    if (c.engine.state().sinkKey.isEmpty())
        return false;
    if (name == "identity")
        c.outputMatrix.applyPreset (false, false);
    else if (name == "clear")
        c.outputMatrix.applyPreset (false, true);
    else
        return false;
    // Reached only for a known preset name, so a refused one leaves the stored matrix alone and
    // raises no state change.
    c.storeOutputMatrix();
    if (c.onStateChanged)
        c.onStateChanged();
    return true;
}

bool setBypass (VasqController& c, bool on)
{
    c.loader.setBypass (on); // one gesture; nothing without a processor or its bypass parameter
    // The state is read back from the loader rather than copied from the request, since the
    // request may have had no effect. The settings and the reply therefore hold the real state,
    // which can differ from what the page asked for.
    c.settings.loaderBypass = c.loader.bypassed();
    c.saveUserEdit();
    if (c.onStateChanged)
        c.onStateChanged();
    return c.settings.loaderBypass;
}

//==============================================================================
// The ASIO control panel: its episode is the controller's; this build never opens a panel.

juce::var resumeAfterAsioPanel (VasqController& c)
{
    using S = VasqController::AsioPanelState;
    // Only a returned panel produces the resume event. A panel call still pending is answered with
    // an error, and in the other states there is nothing to resume, so the reply is a plain ok.
    if (c.asioPanelState == S::panelReturned)
        c.asioPanelEvent (7, "Resume audio");
    else if (c.asioPanelState == S::waitingForPanelCall)
        return object ({ { "ok", false }, { "error", "the ASIO control panel is still open" } });
    return object ({ { "ok", true } });
}

juce::var asioPanelPage (VasqController& c, int event, const char* why)
{
    using S = VasqController::AsioPanelState;
    // Focus changes matter only once the panel has returned or another window is in front. In
    // other states the event is dropped, yet the page still gets ok, because it reports focus
    // without knowing the state.
    if (c.asioPanelState == S::panelReturned || c.asioPanelState == S::otherWindowInFront)
        c.asioPanelEvent (event, why);
    return object ({ { "ok", true } });
}

//==============================================================================
// Diagnostics consent, shared with every program of the suite.

juce::var telemetrySetConsent (VasqController& c, const Arguments& arguments)
{
    // Only a real bool is accepted: text or a number would convert to one silently and record a
    // choice the user did not make.
    if (arguments.isEmpty() || ! arguments.getReference (0).isBool())
        return rowRefusal ("telemetrySetConsent(on): on must be a bool");
    if (c.selfTestMode)
        return object ({ { "ok", false },
                         { "reason", "Not in a self-test: this choice is shared with the other Velko Audio apps." },
                         { "status", c.telemetryStatus (c.telemetry) } });

    const bool on = arguments.getReference (0);
    RezovErizo::writeCrashConsent (on);
    // Reading the choice back is how a failed write is noticed; the log line and the reply both
    // rest on this comparison.
    const bool saved = RezovErizo::readCrashConsent() == on;
    HostLog::log ("telemetry", juce::String ("diagnostics consent ") + (on ? "on" : "off") + " from Settings"
                                   + (saved ? "" : " -- NOT saved"));

    if (auto* service = c.telemetry)
    {
        // The service follows its own consent check, not the value just requested, so a choice
        // that failed to save can't start it by itself. A service without such a check is treated
        // as having no consent.
        if (! service->deps.hasConsent || ! service->deps.hasConsent())
        {
            // The line is logged only if the service was running, so switching off twice tells it
            // once; switchOff is called either way.
            if (service->started)
                HostLog::log ("telemetry", "off (diagnostics consent withdrawn)");
            service->switchOff ("no diagnostics consent");
        }
        else if (! service->started)
            service->start();
    }
    return object ({ { "ok", saved },
                     { "reason", saved ? juce::String() : juce::String ("Couldn't save your choice. Try again.") },
                     { "status", c.telemetryStatus (c.telemetry) } });
}

//==============================================================================
// MIDI: the learn calls go through the controller; the editing calls work on MIDI control's
// engine with the controller's user-edit flag raised, so the save its persist callback makes
// counts as the user's.

juce::var midiNotRunning()
{
    return object ({ { "available", false }, { "error", "MIDI is not running" } });
}

// Gives the page the current MIDI state together with the error, so a refused call also brings its
// view up to date. It handles a missing MIDI control itself, so callers may use it before their
// own null check.
juce::var midiStateWith (VasqController& c, const juce::String& error)
{
    return c.midi != nullptr ? c.midi->stateVarWith (error) : midiNotRunning();
}

// Common frame of the MIDI edits. It runs the body at once and returns its reply, which is why the
// bodies may capture the caller's locals by reference.
juce::var midiEdit (VasqController& c, const std::function<juce::var (MidiControl::Impl&)>& body)
{
    if (c.midi == nullptr)
        return midiNotRunning();
    // Restored on every way out of this function, so a body must make its persist and change calls
    // before it returns for them to count as the user's.
    const juce::ScopedValueSetter<bool> userEdit (c.midiEdited, true);
    auto& engine = c.midi->engine();
    if (engine.selfTest)
        return engine.stateVarWithError ("MIDI is off during a self-test");
    if (! engine.isRunning)
        return engine.stateVarWithError ("MIDI is not running");
    return body (engine);
}

/** Refuses an index beyond the list or a row that no longer holds the expected target. */
juce::String mappingRefusal (const MidiControl::Impl& engine, int index, const juce::String& expectedTarget)
{
    // Covers the upper end only: callers have already turned negative and unreadable indexes away,
    // and the cast to size_t below relies on that.
    if (index >= (int) engine.mappings.size())
        return "No mapping at index " + juce::String (index);
    // Guards against a page whose list is out of date. If row 0 of three was removed meanwhile,
    // the page's index 1 now points at the old row 2; the target differs and the edit is refused.
    // An empty expected target skips the check.
    if (expectedTarget.isNotEmpty() && expectedTarget != engine.mappings[(size_t) index].mapping.target)
        return "Mapping changed, try again";
    return {};
}

juce::String modeAndTakeover (const midi::Mapping& m)
{
    return midi::modeText (m.mode) + (m.softTakeover ? " soft-takeover" : "");
}

// Edits one mapping in steps that can each refuse: the index, the patch's shape, the row's target,
// then the patched values. The live list is touched only after all of them pass.
juce::var midiSetMapping (VasqController& c, const Arguments& arguments)
{
    const int index = arguments.size() >= 2 ? WebBridge::indexArgument (arguments.getReference (0)) : -1;
    if (index < 0)
        return midiStateWith (c, "midiSetMapping(index, patch): index must be a mapping index");
    const auto patch = arguments.getReference (1);
    if (! isObject (patch))
        return midiStateWith (c, "midiSetMapping(index, patch): patch must be an object");
    const auto expected = WebBridge::textArgument (arguments, 2);

    return midiEdit (c, [&] (MidiControl::Impl& engine) {
        if (const auto refusal = mappingRefusal (engine, index, expected); refusal.isNotEmpty())
            return engine.stateVarWithError (refusal);
        // This has to be a copy, because the log line below still reads the old target after
        // setMappings has replaced the list.
        const auto current = engine.mappings[(size_t) index].mapping;
        midi::Mapping edited;
        if (const auto error = midi::applyMappingChanges (current, patch, edited); error.isNotEmpty())
            return engine.stateVarWithError (error);
        // A patch that leaves the source, mode and soft takeover as they were ends here, with no
        // new list, log line or save.
        if (edited.type == current.type && edited.channel == current.channel && edited.number == current.number
            && edited.mode == current.mode && edited.softTakeover == current.softTakeover)
            return engine.stateVar();

        // The change is made on a copy and handed over whole through setMappings, so the engine's
        // list is not edited piecemeal here.
        auto list = engine.copyMappings();
        midi::replaceMapping (list, edited);
        engine.setMappings (list, edited.target);
        engine.volumeStepper.invalidate();

        // The JSON text escapes control characters, so a patch cannot forge a log line.
        const auto json = juce::JSON::toString (
            patch, juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::singleLine).withMaxDecimalPlaces (15));
        HostLog::log ("midi", "mapping set: #" + juce::String (index) + " " + escapeForLog (current.target) + " " + json
                                  + " -> " + midi::sourceText (edited.source()) + " " + modeAndTakeover (edited));
        // The state is built last, so the reply shows the list after the edit and its follow-up
        // calls.
        engine.updateActivity();
        engine.persistIfChanged();
        engine.postRefresh();
        return engine.stateVar();
    });
}

juce::var midiRemoveMapping (VasqController& c, const Arguments& arguments)
{
    const int index = arguments.isEmpty() ? -1 : WebBridge::indexArgument (arguments.getReference (0));
    if (index < 0)
        return midiStateWith (c, "midiRemoveMapping(index): index must be a mapping index");
    const auto expected = WebBridge::textArgument (arguments, 1);

    return midiEdit (c, [&] (MidiControl::Impl& engine) {
        if (const auto refusal = mappingRefusal (engine, index, expected); refusal.isNotEmpty())
            return engine.stateVarWithError (refusal);
        // A reference into the vector, so the log line has to come before the erase, which would
        // leave it pointing at another row or past the end.
        const auto& removed = engine.mappings[(size_t) index].mapping;
        HostLog::log ("midi", "mapping removed: #" + juce::String (index) + " " + escapeForLog (removed.target) + " ("
                                  + midi::sourceText (removed.source()) + ")");
        engine.mappings.erase (engine.mappings.begin() + index); // the rest keep their runtime state
        engine.updateActivity();
        engine.persistIfChanged();
        engine.postRefresh();
        return engine.stateVar();
    });
}

// The hub's list keeps ownership; the returned pointer is good only while the entry stays in that
// list. Null means that no entry has this identifier.
MidiInputHub::DeviceEntry* findDevice (MidiInputHub& hub, const juce::String& identifier)
{
    for (auto& e : hub.entries)
        if (e->identifier == identifier)
            return e.get();
    return nullptr;
}

juce::var midiSetDeviceEnabled (VasqController& c, const Arguments& arguments)
{
    const auto value = argument (arguments, 1);
    // Integers are accepted beside bools, with 0 as off and anything else as on. Text is refused,
    // as is a missing second argument.
    if (arguments.size() < 2 || ! (value.isBool() || value.isInt() || value.isInt64()))
        return midiStateWith (c, "midiSetDeviceEnabled(id, enabled): enabled must be a bool");
    const auto id = arguments.getReference (0).toString();
    const bool enabled = value;

    return midiEdit (c, [&] (MidiControl::Impl& engine) {
        auto& hub = engine.hub;
        auto* entry = findDevice (hub, id);
        if (entry == nullptr)
            return engine.stateVarWithError ("Unknown MIDI device: " + id);
        // Asking for the state the device already has skips both the reconcile and the change
        // callback.
        if (entry->enabled == enabled)
            return engine.stateVar();
        // The flag is set before reconcile so that the pass works from the new choice. While the
        // hub is stopped or suspended only the flag changes, and openedAny stays false.
        entry->enabled = enabled;
        bool openedAny = false;
        if (hub.started && ! hub.suspended)
            hub.reconcile (openedAny);
        if (hub.onChanged)
            hub.onChanged (openedAny, true);
        return engine.stateVar();
    });
}

juce::var midiForgetDevice (VasqController& c, const Arguments& arguments)
{
    if (arguments.isEmpty() || ! arguments.getReference (0).isString())
        return midiStateWith (c, "midiForgetDevice(id): id must be a string");
    const auto id = arguments.getReference (0).toString();

    return midiEdit (c, [&] (MidiControl::Impl& engine) {
        auto& hub = engine.hub;
        auto* entry = findDevice (hub, id);
        if (entry == nullptr)
            return engine.stateVarWithError ("Unknown MIDI device: " + id);
        // Only an absent, closed device can be forgotten, so an entry in use is not destroyed by
        // the erase below.
        if (entry->present || entry->open)
            return engine.stateVarWithError ("Device is present");
        // The name, the identifier and the receiver's count are all read before the erase, since
        // entry dangles afterwards.
        HostLog::log ("midi", "device forgotten: " + escapeForLog (entry->name) + " [" + escapeForLog (entry->identifier) + "]");
        if (entry->receiver != nullptr)
            hub.forgottenDropped += entry->receiver->droppedCount(); // the "dropped" total never shrinks
        // The search can't miss, because entry was found in this same list a moment ago and
        // nothing has removed it since; erase therefore never receives the end iterator.
        hub.entries.erase (std::find_if (hub.entries.begin(), hub.entries.end(),
                                         [entry] (const auto& e) { return e.get() == entry; }));
        if (hub.onChanged)
            hub.onChanged (false, true);
        return engine.stateVar();
    });
}
} // namespace

//==============================================================================
int WebBridge::indexArgument (const juce::var& value)
{
    constexpr auto top = (juce::int64) std::numeric_limits<int>::max();
    if (value.isInt() || value.isInt64())
    {
        const auto n = (juce::int64) value;
        // Clamping comes before the narrowing: 4294967296 cast straight to int would become 0 and
        // pick the first mapping. Clamped to the top value, it fails the later check against the
        // list size instead.
        return n < 0 ? -1 : (int) juce::jmin (n, top);
    }
    if (value.isDouble())
    {
        // A page number may arrive as a double, so 2.0 is read as 2, while 2.5, NaN and infinity
        // give -1. The range is tested before the cast, as converting an out-of-range double to
        // int is undefined.
        const double d = value;
        if (! std::isfinite (d) || d != std::floor (d))
            return -1;
        return d < 0.0 ? -1 : (d > (double) top ? (int) top : (int) d);
    }
    // Bools and text end here too, so "1" and true are not taken for index 1.
    return -1;
}

juce::String WebBridge::textArgument (const Arguments& arguments, int position)
{
    // Other types give empty text instead of being converted; for the expected target this means
    // the check is skipped.
    const auto value = argument (arguments, position);
    return value.isString() ? value.toString() : juce::String();
}

juce::WebBrowserComponent::Options WebBridge::addFunctions (juce::WebBrowserComponent::Options options,
                                                            VasqController& controller, PageReady onPageReady,
                                                            RequestView onRequestView)
{
    // Handlers capture this alias by reference, which binds them to the controller itself and not
    // to a local, so they stay valid after this function returns.
    auto& c = controller;
    const auto add = [&options] (const char* name, Handler handler) {
        // Each call replaces options with a copy that has one more function, so the local must be
        // the one returned at the end. The completion runs right after the handler, on the same
        // call.
        options = options.withNativeFunction (name, [handler = std::move (handler)] (const Arguments& arguments, Completion complete) {
            complete (handler (arguments));
        });
    };
    const auto matrixArguments = [] (const Arguments& a) { return a.size() >= 3; };

    add ("getState", [&c] (const Arguments&) { return c.getState(); });
    add ("setSettings", [&c] (const Arguments& a) { return c.setSettings (argument (a, 0)); });
    add ("addInput", [&c] (const Arguments& a) { return c.addInput (argument (a, 0)); });
    add ("setInput", [&c] (const Arguments& a) {
        if (a.size() < 2 || ! a.getReference (0).isString() || ! isObject (a.getReference (1)))
            return rowRefusal ("setInput(id, patch): id must be a string and patch an object");
        return c.setInput (a.getReference (0).toString(), a.getReference (1));
    });
    add ("removeInput", [&c] (const Arguments& a) {
        if (a.isEmpty() || ! a.getReference (0).isString())
            return rowRefusal ("removeInput(id): id must be a string");
        return c.removeInput (a.getReference (0).toString());
    });
    add ("setOutput", [&c] (const Arguments& a) {
        if (a.isEmpty() || ! isObject (a.getReference (0)))
            return rowRefusal ("setOutput(patch): patch must be an object");
        return c.setOutput (a.getReference (0));
    });
    add ("setMatrixCell", [&c, matrixArguments] (const Arguments& a) {
        // The count is tested first, so a short call answers false without reaching the
        // controller; otherwise absent indexes would read as 0 and hit the first cell.
        return juce::var (matrixArguments (a) && c.setMatrixCell ((int) a[0], (int) a[1], (bool) a[2] ? 1 : 0));
    });
    add ("setMatrixCellById", [&c, matrixArguments] (const Arguments& a) {
        if (! matrixArguments (a))
            return juce::var (false);
        // Ids are resolved against the matrix as it is now, so a row that has moved is still found
        // and one that is gone gives -1 and a false reply.
        const int row = rowIndexOf (c.inputMatrix, a[0].toString()), column = columnIndexOf (c.inputMatrix, a[1].toString());
        return juce::var (row >= 0 && column >= 0 && c.setMatrixCell (row, column, (bool) a[2] ? 1 : 0));
    });
    add ("setMatrixPreset", [&c] (const Arguments& a) { return juce::var (setMatrixPreset (c, argument (a, 0).toString())); });
    add ("setMatrixOutCell", [&c, matrixArguments] (const Arguments& a) {
        return juce::var (matrixArguments (a) && setOutputCell (c, (int) a[0], (int) a[1], (bool) a[2]));
    });
    add ("setMatrixOutCellById", [&c, matrixArguments] (const Arguments& a) {
        if (! matrixArguments (a))
            return juce::var (false);
        const int row = rowIndexOf (c.outputMatrix, a[0].toString()), column = columnIndexOf (c.outputMatrix, a[1].toString());
        return juce::var (row >= 0 && column >= 0 && setOutputCell (c, row, column, (bool) a[2]));
    });
    add ("setMatrixOutPreset", [&c] (const Arguments& a) { return juce::var (setOutputPreset (c, argument (a, 0).toString())); });
    add ("setBypass", [&c] (const Arguments& a) { return juce::var (setBypass (c, (bool) argument (a, 0))); });
    add ("openSystemAudioSettings", [&c] (const Arguments& a) {
        if (memberOrText (argument (a, 0), "kind") == "macMicrophone")
        {
            // A failure to open the settings is only logged; the page gets ok either way.
            if (! RezovErizo::Platform::openMicrophonePrivacySettings())
                HostLog::log ("engine", "Open sound settings: the sound input settings could not be opened");
            return object ({ { "ok", true } });
        }
        return c.openSystemAudioSettings();
    });
    add ("openAsioControlPanel", [] (const Arguments&) {
        return object ({ { "ok", false }, { "error", "ASIO is Windows-only" } });
    });
    add ("resumeAfterAsioPanel", [&c] (const Arguments&) { return resumeAfterAsioPanel (c); });
    add ("asioPanelPageFocus", [&c] (const Arguments&) { return asioPanelPage (c, 5, "the page has the focus again"); });
    add ("asioPanelPageBlur", [&c] (const Arguments&) { return asioPanelPage (c, 6, "the page lost the focus"); });
    add ("checkForUpdates", [&c] (const Arguments&) {
        // The state change is announced after the check is requested, and the reply is read last,
        // so it carries whatever status the request has set by then.
        c.maybeCheckForUpdates (true);
        if (c.onStateChanged)
            c.onStateChanged();
        return UpdateStatus::toVar (c.updateStatus());
    });
    add ("telemetryGetStatus", [&c] (const Arguments&) { return c.telemetryStatus (c.telemetry); });
    add ("telemetrySetConsent", [&c] (const Arguments& a) { return telemetrySetConsent (c, a); });
    add ("openInsertRepair", [&c] (const Arguments& a) { return c.insertAction (memberOrText (argument (a, 0), "action")); });

    add ("midiLearnStart", [&c] (const Arguments& a) {
        if (c.midi == nullptr)
            return midiNotRunning();
        return c.midiLearnStart (memberOrText (argument (a, 0), "target"));
    });
    add ("midiLearnLastTouched", [&c] (const Arguments&) { return c.midi == nullptr ? midiNotRunning() : c.midiLearnLastTouched(); });
    add ("midiLearnCommit", [&c] (const Arguments& a) {
        // The argument is checked before MIDI itself, yet a missing MIDI control still gets the
        // not-running reply, since midiStateWith tests for it.
        if (a.isEmpty() || ! isObject (a.getReference (0)))
            return midiStateWith (c, "midiLearnCommit(options): options must be an object");
        return c.midi == nullptr ? midiNotRunning() : c.midiLearnCommit (a.getReference (0));
    });
    add ("midiLearnCancel", [&c] (const Arguments&) { return c.midi == nullptr ? midiNotRunning() : c.midiLearnCancel(); });
    add ("midiSetMapping", [&c] (const Arguments& a) { return midiSetMapping (c, a); });
    add ("midiRemoveMapping", [&c] (const Arguments& a) { return midiRemoveMapping (c, a); });
    add ("midiSetDeviceEnabled", [&c] (const Arguments& a) { return midiSetDeviceEnabled (c, a); });
    add ("midiForgetDevice", [&c] (const Arguments& a) { return midiForgetDevice (c, a); });

    // The callback is moved into the handler, which owns it from here on. An empty one is skipped
    // and the page still receives true.
    add ("pageReady", [pageReady = std::move (onPageReady)] (const Arguments& a) {
        if (pageReady)
            pageReady (argument (a, 0));
        return juce::var (true);
    });

    // An event has no reply, so any view other than these two is dropped silently. The payload may
    // be plain text or an object with a view member.
    return options.withEventListener ("vasq.requestView", [requestView = std::move (onRequestView)] (const juce::var& payload) {
        const auto view = memberOrText (payload, "view");
        if (requestView && (view == "routing" || view == "settings"))
            requestView (view);
    });
}
} // namespace velko::vasq
