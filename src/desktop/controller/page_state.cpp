// VasqController::getState: the one object through which the page and the self-test see the
// host; and the telemetry link: the status provider telemetry calls and the page's telemetry
// status.

#include "desktop/controller/vasq_controller.h"

#include "common/crash/crash_consent.h"
#include "desktop/audio/engine.h"
#include "desktop/settings/row_checks.h"
#include "plugin/processor/rezoverizo_processor.h"

#include <ctime>

namespace velko::vasq
{
namespace
{
// Copying the returned var shares the one reference-counted object, so a property set later
// through the raw pointer shows in each copy. The builders below rely on this: they fill the
// object through getDynamicObject() while the var keeps it alive.
juce::var newObject() { return juce::var (new juce::DynamicObject()); }

/** Milliseconds since 1970 as ISO-8601 UTC ("2026-01-02T03:04:05.678Z"). */
juce::String isoTimestamp (std::int64_t ms)
{
    // The division drops the milliseconds and ms % 1000 puts them back: 1500 gives second 1 and
    // fraction 500, so the text is "1970-01-01T00:00:01.500Z". A negative ms would give a negative
    // remainder; timeOrVoid passes on values from 1 up only.
    const std::time_t seconds = (std::time_t) (ms / 1000);
    std::tm utc {};
    ::gmtime_r (&seconds, &utc);
    char text[40];
    std::snprintf (text, sizeof (text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (int) (ms % 1000));
    return text;
}

// Zero and negative times stand for "no time" and become a void var, so a missing time is not
// shown as a date in 1970.
juce::var timeOrVoid (std::int64_t ms)
{
    return ms >= 1 ? juce::var (isoTimestamp (ms)) : juce::var();
}

using Side = DriverInfo::Side;
using Role = DriverInfo::Role;

// Copies one level: the new object has its own property list, but nested objects and arrays stay
// shared with the source. audioPathState adds keys such as "resolved" and "status" to the copy, so
// the row inside the validity answer stays as it was. A var that holds no object gives an empty
// object.
juce::var copyOfObject (const juce::var& from)
{
    auto to = newObject();
    if (auto* o = from.getDynamicObject())
        for (const auto& p : o->getProperties())
            to.getDynamicObject()->setProperty (p.name, p.value);
    return to;
}

juce::String labelOf (const juce::String& driver, Side side)
{
    const auto* d = findDriverInfo (driver, side);
    return d != nullptr ? juce::String (d->label) : juce::String();
}

/** The rows as the row checks read them, on the platform the host runs on. */
RowDeviceContext rowContextFor (const Settings& settings)
{
    RowDeviceContext context;
    context.platform = hostPlatform();
    for (const auto& row : settings.inputs)
    {
        RowView v { row.id, row.driver, row.deviceId, row.enabled, false };
        // Only an apoInsert row passes on its usesOutputDevice choice. usesOutputDeviceGiven marks
        // the value as set, so a false from such a row differs from a row that has no such choice.
        if (row.driver == "apoInsert")
        {
            v.usesOutputDevice = row.usesOutputDevice;
            v.usesOutputDeviceGiven = true;
        }
        context.inputs.push_back (v);
    }
    // An output passes a fixed true where a source row passes its enabled flag.
    for (const auto& row : settings.outputs)
        context.outputs.push_back ({ row.id, row.driver, row.deviceId, true, row.exclusive });
    return context;
}

/** The page's drivers list of a row: the platform's drivers of its side, a "sys" or "hw" source
    row only those of its role or of any role. */
juce::var driverChoicesVar (const RowDeviceContext& context, const juce::String& rowId, bool isOutput)
{
    juce::Array<juce::var> list;
    const auto side = isOutput ? Side::output : Side::source;
    for (const auto* d : driverDescriptors())
    {
        if (d->side != side || ! driverSupportedOn (d->id, side, context.platform))
            continue;
        // An output row takes each driver that passed the side and platform test. For a source row
        // the id decides: "sys" takes Role::system and Role::any, "hw" takes Role::hardware and
        // Role::any, and another id is not narrowed by role.
        const bool fits = isOutput || (rowId != "sys" && rowId != "hw") || d->role == Role::any
                       || (rowId == "sys" && d->role == Role::system) || (rowId == "hw" && d->role == Role::hardware);
        if (! fits)
            continue;
        // A source kind that cannot run with the output the rows have (another platform
        // engine's kind on this one) is not offered.
        if (! isOutput && d->role != Role::any
            && resolveSourceRow ({ rowId, d->id, "device", true }, context).state == RowResolution::State::invalid)
            continue;
        // Only an invalid probe drops a driver, so one that resolves as incomplete is still
        // offered. The probe uses the fixed device id "device", so a row that has no device yet
        // does not lose choices for that reason.
        auto entry = newObject();
        entry.getDynamicObject()->setProperty ("driver", d->id);
        // longLabel may be an empty string but not null, since it is dereferenced; when it is
        // empty the short label is shown.
        entry.getDynamicObject()->setProperty ("label", *d->longLabel != 0 ? d->longLabel : d->label);
        list.add (entry);
    }
    return list;
}

/** Counts the rows the engine refused at run time (a row whose setup is wrong is counted by its check). */
juce::var rowStatusVar (int& refusedCount, const std::pair<juce::String, juce::String>& status, bool explained)
{
    // refusedCount is the caller's running total over source and output rows. A row already
    // explained by its setup stays out of it, because audioPathState adds the invalid rows itself
    // and would otherwise count them twice.
    if (status.first == "refused" && ! explained)
        ++refusedCount;
    auto v = newObject();
    v.getDynamicObject()->setProperty ("dot", status.first);
    v.getDynamicObject()->setProperty ("sentence", status.second);
    return v;
}

juce::var canAddVar (bool canAdd, const juce::String& reason)
{
    auto v = newObject();
    v.getDynamicObject()->setProperty ("canAdd", canAdd);
    v.getDynamicObject()->setProperty ("reason", reason);
    return v;
}

// Stops at the first entry with the id. A list that is not an array, an id it lacks and an entry
// without a name give an empty string, and resolvedRowVar then tries its next way to name the
// device.
juce::String deviceNameIn (const juce::var& list, const juce::String& id)
{
    if (const auto* devices = list.getArray())
        for (const auto& d : *devices)
            if (d["id"].toString() == id)
                return d["name"].toString();
    return {};
}
} // namespace

// Turns one row check into the object under the row's "resolved" key. "text" stays empty for a row
// that is incomplete or invalid; "why" then carries the explanation.
juce::var VasqController::resolvedRowVar (const RowCheck& check, bool isOutput) const
{
    using State = RowResolution::State;
    const auto& r = check.resolution;
    auto v = newObject();
    auto* o = v.getDynamicObject();
    o->setProperty ("driver", r.driver);
    o->setProperty ("deviceId", r.deviceId);
    o->setProperty ("why", r.state == State::resolved     ? r.help
                           : r.state == State::incomplete ? r.incompleteText
                                                          : r.invalidText);
    o->setProperty ("state", resolutionStateName (r.state));
    juce::String text;
    // For an automatic row the text names what was picked: label "Loop" and device "Speakers" give
    // "Auto (Loop on Speakers)", and without a device name "Auto (Loop)". A driver that is still
    // "auto", or has no label, gives just "Auto".
    if (r.state == State::resolved && r.isAuto)
    {
        juce::String device;
        if (r.deviceId.isNotEmpty())
        {
            // Output names are searched before input names, and the bare id is the last resort, so
            // a device that has left both lists still shows something.
            device = deviceNameIn (deviceListVar["outputs"], r.deviceId);
            if (device.isEmpty())
                device = deviceNameIn (deviceListVar["inputs"], r.deviceId);
            if (device.isEmpty())
                device = r.deviceId;
        }
        else if (r.driver == "apoInsert")
            device = insertDeviceName;
        const auto label = labelOf (r.driver, Side::source);
        if (label.isNotEmpty() && r.driver != "auto")
            text = "Auto (" + label + (device.isNotEmpty() ? " on " + device : juce::String()) + ")";
        else
            text = "Auto";
    }
    else if (r.state == State::resolved)
        text = labelOf (r.driver, isOutput ? Side::output : Side::source);
    o->setProperty ("text", text);
    return v;
}

// Works in a fixed order: settle which rows to show, check them, read the run state out of
// engineStatus, then describe each row. engineStatus must be the var as getState has finished
// editing it, because its waiting, error and modeReason fields decide the statuses.
juce::var VasqController::audioPathState (const juce::var& engineStatus) const
{
    // Rows out of step with the routing fields are shown as the fields describe them; the
    // checks run over the same rows, so a row's keys and its status always belong together.
    const bool inSync = Settings::routingInSync (settings);
    // Declared outside the branch because view may refer to it until the function returns. The
    // sync runs on this copy, so asking for the state leaves the live settings unchanged.
    Settings synced;
    if (! inSync)
    {
        synced = settings;
        Settings::syncRowsFromRouting (synced);
    }
    const Settings& view = inSync ? settings : synced;
    const auto validity = Settings::validity (view);
    const auto context = rowContextFor (view);
    const auto checks = checkRows (context);

    RowRunState run;
    run.running = (bool) engineStatus.getProperty ("running", false);
    // A posted tap restart counts as waiting even if the engine does not report it. The gap is
    // then not shown as a failure, since failedKey is chosen only when the engine neither runs nor
    // waits.
    run.waiting = (bool) engineStatus.getProperty ("waiting", false) || tapRestartPosted;
    const auto error = engineStatus.getProperty ("error", {}).toString();
    const auto modeReason = engineStatus.getProperty ("modeReason", {}).toString();
    run.message = error.isNotEmpty() ? error : modeReason;
    // Picks the row that the message belongs to. An error goes to the output. A mode reason
    // without an error goes to the system source, provided system audio is not off. In the
    // remaining cases it is the output again.
    if (! run.running && ! run.waiting)
        run.failedKey = error.isNotEmpty()                                                           ? "out"
                      : modeReason.isNotEmpty() && settings.systemAudio.mode != SystemAudioMode::off ? "sys"
                                                                                                     : "out";
    // Running is tracked by kind, not by row: one source of kind "sys" in the engine's list sets
    // sysRunning for whichever row resolves to that role.
    bool sysRunning = false, hwRunning = false;
    if (const auto* sources = engineStatus.getProperty ("sources", {}).getArray())
        for (const auto& source : *sources)
        {
            sysRunning = sysRunning || source["kind"].toString() == "sys";
            hwRunning = hwRunning || source["kind"].toString() == "hw";
        }

    int refusedCount = 0;
    juce::Array<juce::var> inputs, outputs;
    // Entry i of validity["inputs"], checks.sources and context.inputs is taken as the same row,
    // so the three must keep the same order. The second bound ends the loop if there are fewer
    // checks than rows.
    if (const auto* rows = validity["inputs"].getArray())
        for (int i = 0; i < rows->size() && (size_t) i < checks.sources.size(); ++i)
        {
            const auto& check = checks.sources[(size_t) i];
            const auto& row = rows->getReference (i);
            auto v = copyOfObject (row);
            auto* o = v.getDynamicObject();
            o->setProperty ("resolved", resolvedRowVar (check, false));
            o->setProperty ("drivers", driverChoicesVar (context, row["id"].toString(), false));
            const auto mode = sourceDeviceMode (context.inputs[(size_t) i], context);
            o->setProperty ("deviceChoice", sourceDeviceModeName (mode));
            o->setProperty ("deviceWhy", mode == SourceDeviceMode::output ? "Uses the output device." : "");
            const auto invalidReason = row.getProperty ("invalidReason", "").toString();
            // The resolved role, not the row id, selects the running flag and the key given to
            // rowStatus, so an automatic row is judged by the kind of source it resolved to.
            const bool isHw = check.resolution.role == Role::hardware;
            const auto status = rowStatus (invalidReason, check.resolution, (bool) row.getProperty ("incomplete", false),
                                           (bool) row.getProperty ("enabled", true), isHw ? "hw" : "sys",
                                           isHw ? hwRunning : sysRunning, run);
            const bool explained = check.resolution.state == RowResolution::State::invalid || invalidReason.isNotEmpty();
            o->setProperty ("status", rowStatusVar (refusedCount, status, explained));
            inputs.add (v);
        }
    if (const auto* rows = validity["outputs"].getArray())
        for (int j = 0; j < rows->size() && (size_t) j < checks.outputs.size(); ++j)
        {
            const auto& check = checks.outputs[(size_t) j];
            const auto& row = rows->getReference (j);
            auto v = copyOfObject (row);
            auto* o = v.getDynamicObject();
            o->setProperty ("resolved", resolvedRowVar (check, true));
            o->setProperty ("drivers", driverChoicesVar (context, row["id"].toString(), true));
            const auto invalidReason = row.getProperty ("invalidReason", "").toString();
            const auto status = rowStatus (invalidReason, check.resolution, (bool) row.getProperty ("incomplete", false),
                                           true, "out", run.running, run);
            const bool explained = check.resolution.state == RowResolution::State::invalid || invalidReason.isNotEmpty();
            o->setProperty ("status", rowStatusVar (refusedCount, status, explained));
            outputs.add (v);
        }

    juce::String summary = checks.overallText;
    // The text from the checks stands unless the engine refused a row at run time. Then both sorts
    // are counted: one refused row and one with an invalid setup make n = 2 and "2 rows can't run
    // as set up.", while a single refused row gives the singular sentence.
    if (refusedCount > 0)
    {
        int n = refusedCount;
        for (const auto* list : { &checks.sources, &checks.outputs })
            for (const auto& check : *list)
                n += check.resolution.state == RowResolution::State::invalid ? 1 : 0;
        summary = n == 1 ? juce::String ("1 row can't run as set up.") : juce::String (n) + " rows can't run as set up.";
    }

    bool hasSystem = false, hasHardware = false;
    for (const auto& row : context.inputs)
    {
        // An "auto" row counts by its id, a row with a named driver by that driver's role. "sys"
        // on "auto" and "hw" on a hardware driver fill both places, so canAdd becomes false;
        // either one alone leaves it true. Disabled rows count too, and a driver the table lacks
        // fills no place.
        auto role = Role::none;
        if (row.driver == "auto")
            role = row.id == "sys" ? Role::system : row.id == "hw" ? Role::hardware
                                                                   : Role::none;
        else if (const auto* d = findDriverInfo (row.driver, Side::source))
            role = d->role;
        hasSystem = hasSystem || role == Role::system;
        hasHardware = hasHardware || role == Role::hardware;
    }
    const bool canAdd = ! hasSystem || ! hasHardware;

    auto path = newObject();
    auto* p = path.getDynamicObject();
    p->setProperty ("inputs", inputs);
    p->setProperty ("outputs", outputs);
    p->setProperty ("summary", summary);
    // addInput refuses with this same sentence once both rows exist, so a change to the wording or
    // the limit belongs in both places.
    p->setProperty ("addSource", canAddVar (canAdd, canAdd ? juce::String()
                                                           : juce::String ("One system audio source and one hardware "
                                                                           "input for now. Remove one to add another.")));
    p->setProperty ("addOutput", canAddVar (false, "A second output device is coming. One output at a time for now."));
    p->setProperty ("autoHelp", "Auto picks the path with the least resampling. It does not yet learn from dropouts.");
    p->setProperty ("platform", hostPlatform());
    return path;
}

// Not const, because it may call insertStatus(). The order of the engine part matters: engineVar
// is edited first and only then handed to audioPathState, so the pause sentences set here reach
// the row statuses as well.
juce::var VasqController::getState()
{
    auto state = newObject();
    auto* s = state.getDynamicObject();
    s->setProperty ("devices", deviceListVar);

    juce::var settingsVar;
    // Rows that differ from the routing fields are synced on a copy, so the page's settings agree
    // with the rows audioPathState shows and a read changes nothing in the live settings.
    if (Settings::routingInSync (settings))
        settingsVar = Settings::toVar (settings);
    else
    {
        auto synced = settings;
        Settings::syncRowsFromRouting (synced);
        settingsVar = Settings::toVar (synced);
    }
    // The keys are removed from the page's object only. MIDI and the matrices have top-level
    // entries of their own: "midi", "matrix" and "matrixOut".
    if (auto* o = settingsVar.getDynamicObject())
        for (const char* key : { "loaderState", "matrices", "matricesOut", "previousDefaultSink", "macOutputRate",
                                 "macInputRate", "lastTab", "midi" })
            o->removeProperty (key);
    s->setProperty ("settings", settingsVar);
    s->setProperty ("midi", midi != nullptr ? midi->stateVar() : juce::var());

    auto engineVar = engine.statusVar();
    if (auto* e = engineVar.getDynamicObject())
    {
        if (! insertStatusVar.isObject())
            insertStatus();
        e->setProperty ("insert", insertStatusVar);
        e->setProperty ("busyAudio", tapRestartPosted);
        bool keepsAwake = false;
        juce::String reason;
        // The keep-alive counts only when it is active on the insert's own endpoint. One that is
        // active on another device, or an empty insertEndpointId, leaves the flag false and the
        // reason empty.
        if (const auto* keepAlive = engine.getKeepAlive(); keepAlive != nullptr && insertEndpointId.isNotEmpty())
        {
            const auto status = keepAlive->status();
            if (keepAlive->deviceName == insertEndpointId && status.active)
            {
                keepsAwake = true;
                reason = status.reason;
            }
        }
        e->setProperty ("keepsOutputAwake", keepsAwake);
        e->setProperty ("keepAwakeReason", reason);
        e->setProperty ("powerMode", performanceActive ? "performance" : "eco");
        e->setProperty ("tapNeededChangePending", tapRestartDueMs != 0);
        // Shows a deliberate stop as a pause, not an error. With error emptied and waiting set,
        // audioPathState takes why as the message and names no failed row. The lambda holds the
        // raw pointer e, which is valid while engineVar lives.
        const auto paused = [e] (const char* why) {
            e->setProperty ("waiting", true);
            e->setProperty ("error", "");
            e->setProperty ("detail", "");
            e->setProperty ("modeReason", why);
        };
        if (asioPanelState == AsioPanelState::waitingForPanelCall || asioPanelState == AsioPanelState::panelReturned)
            paused ("Audio is paused for the ASIO control panel.");
        e->setProperty ("asioPanelRelease", asioPanelState == AsioPanelState::waitingForPanelCall ? "open"
                                            : asioPanelState == AsioPanelState::panelReturned     ? "released"
                                                                                                  : "");
        e->setProperty ("asioPanelError", asioPanelError);
        juce::String hold;
        if (wizardHold != nullptr)
        {
            if (wizardHold->getState() == WizardHold::State::held)
                hold = "held";
            else if (wizardHold->getState() == WizardHold::State::leaseBlocked)
                hold = "leaseBlocked";
        }
        e->setProperty ("wizardHold", hold);
        e->setProperty ("correction", loader.correctionStatus (settings.enabled).toVar());
        // A hold is shown as a pause only once the engine has stopped. This comes after the ASIO
        // test, so when both apply this sentence replaces the ASIO one in modeReason.
        if (hold.isNotEmpty() && ! engine.state().running)
            paused ("Tessaly Desktop is paused while the Ondrel is open.");
    }
    s->setProperty ("engine", engineVar);
    s->setProperty ("audioPath", audioPathState (engineVar));
    s->setProperty ("matrix", inputMatrix.toPageVar());
    s->setProperty ("matrixOut", outputMatrix.toPageVar());

    auto loaderVar = newObject();
    auto* l = loaderVar.getDynamicObject();
    l->setProperty ("created", loader.getHostedProcessor() != nullptr);
    l->setProperty ("bypass", loader.bypassed());
    l->setProperty ("editorCreated", loader.editor != nullptr);
    l->setProperty ("latencySamples", loader.reportedLatency.load());
    l->setProperty ("layout", loader.layout.getDescription());
    s->setProperty ("loader", loaderVar);
    s->setProperty ("update", UpdateStatus::toVar (updateStatus()));

    auto app = newObject();
    auto* a = app.getDynamicObject();
    a->setProperty ("build", REZOVERIZO_VASQ_VERSION);
    a->setProperty ("settingsFile", settingsFile.getFullPathName());
    a->setProperty ("settingsStatus", settingsStatus);
    a->setProperty ("settingsDetail", settingsDetail);
    a->setProperty ("autostartError", autostartError);
    a->setProperty ("startupTimings", startupTimings);
    a->setProperty ("uiVisible", uiVisible);
    a->setProperty ("platform", hostPlatform());
    s->setProperty ("app", app);
    return state;
}

//==============================================================================
void VasqController::setTelemetry (telemetry::VasqTelemetry* telemetryToUse)
{
    telemetry = telemetryToUse;
    // A null pointer just drops the link. Otherwise the callback holds a plain this, so it may be
    // called only while the controller lives.
    if (telemetry != nullptr)
        telemetry->deps.engineStatus = [this] { return engineStatusProvider(); };
}

// Telemetry pulls this through the callback set in setTelemetry. It asks the engine for its status
// itself and leaves out the pause texts and page fields that getState adds.
juce::var VasqController::engineStatusProvider() const
{
    auto snapshot = newObject();
    auto* s = snapshot.getDynamicObject();

    auto overview = newObject();
    auto* v = overview.getDynamicObject();
    v->setProperty ("mode", systemAudioModeName (settings.systemAudio.mode));
    v->setProperty ("enabled", settings.enabled);
    v->setProperty ("loaderBypass", settings.loaderBypass);
    v->setProperty ("outputRingPeriods", settings.sink.outputRingPeriods);
    v->setProperty ("preferredPeriodFrames", settings.sink.preferredPeriodFrames);
    // Enabled without a chosen device is reported as off: enabled = true with an empty id gives
    // false.
    v->setProperty ("hwInputEnabled", settings.hwInput.enabled && settings.hwInput.id.isNotEmpty());
    v->setProperty ("startOnLogin", settings.startOnLogin);
    s->setProperty ("vasq", overview);

    const auto engineVar = engine.statusVar();
    s->setProperty ("engine", engineVar);

    auto counters = newObject();
    auto* c = counters.getDynamicObject();
    c->setProperty ("starts", startAttempts);
    c->setProperty ("failedStarts", startFailures);
    c->setProperty ("maxBackoffIndex", maxBackoffStep);
    // The counts go one by one into a new object, so a snapshot already handed out keeps its
    // numbers when a later restart is counted.
    auto reasons = newObject();
    for (const auto& entry : restartsByReason)
        reasons.getDynamicObject()->setProperty (entry.name, entry.value);
    c->setProperty ("restartsByReason", reasons);
    s->setProperty ("counters", counters);

    auto devices = newObject();
    devices.getDynamicObject()->setProperty ("sinkLabel", engineVar.getProperty ("sinkLabel", {}));
    s->setProperty ("devices", devices);
    // A start time of 0 means none is known; the running time is then 0 and not the whole clock
    // value.
    const bool runningFor = engine.state().running && engineStartedMs != 0;
    // The conversion to 32 bits keeps the difference right when a 32-bit clock wraps: a start at
    // 4294967000 and a clock now at 704 give 296 + 704 = 1000 ms. The result starts again from 0
    // after 2^32 ms, about 49.7 days.
    s->setProperty ("engine_running_ms", runningFor ? (juce::int64) (juce::uint32) (clockMs() - engineStartedMs) : (juce::int64) 0);
    return snapshot;
}

// Both paths answer with the same six keys, so the page need not know whether telemetry runs in
// this instance.
juce::var VasqController::telemetryStatus (const telemetry::VasqTelemetry* from) const
{
    auto status = newObject();
    auto* o = status.getDynamicObject();
    if (from == nullptr)
    {
        // Consent has three values: true, false and the string "unknown". Without a telemetry
        // object the consent file separates the last two: a file that gives no consent means
        // false, no file means the question is still open.
        const juce::var consent = RezovErizo::readCrashConsent()                    ? juce::var (true)
                                : RezovErizo::crashConsentFilePath().existsAsFile() ? juce::var (false)
                                                                                    : juce::var ("unknown");
        o->setProperty ("consent", consent);
        o->setProperty ("diagnosticsId", "");
        o->setProperty ("mode", "off");
        o->setProperty ("lastFlag", {});
        o->setProperty ("lastReport", {});
        o->setProperty ("why", "telemetry does not run in this instance");
        return status;
    }

    // Starts at false, so absent callbacks do not report consent. hasConsent is asked first;
    // "unknown" needs a consentAnswered callback that returns false.
    juce::var consent = false;
    if (from->deps.hasConsent && from->deps.hasConsent())
        consent = true;
    else if (from->deps.consentAnswered && ! from->deps.consentAnswered())
        consent = "unknown";
    o->setProperty ("consent", consent);
    o->setProperty ("diagnosticsId", from->installId);
    // Modes 0 and 2 are named whatever haveFlag says; for another value haveFlag alone decides
    // between "perfIdle" and "crashArmed".
    o->setProperty ("mode", from->mode == 0   ? "off"
                            : from->mode == 2 ? "perfArmed"
                            : from->haveFlag  ? "perfIdle"
                                              : "crashArmed");
    // Stays void until there is a flag, so the page sees "no flag" and not a default state.
    // lastReport below works the same way, with an empty lastKind as its sign for "none yet".
    juce::var lastFlag;
    if (from->haveFlag)
    {
        lastFlag = newObject();
        auto* f = lastFlag.getDynamicObject();
        f->setProperty ("state", telemetry::FlagReading::stateName (from->lastFlag.state));
        f->setProperty ("reason", from->lastFlag.reason);
        f->setProperty ("until", timeOrVoid (from->lastFlag.until));
        f->setProperty ("asOf", timeOrVoid (from->lastFlag.asOf));
    }
    o->setProperty ("lastFlag", lastFlag);
    juce::var lastReport;
    if (from->lastKind.isNotEmpty())
    {
        lastReport = newObject();
        auto* r = lastReport.getDynamicObject();
        r->setProperty ("kind", from->lastKind);
        r->setProperty ("when", timeOrVoid (from->lastReportMs));
        r->setProperty ("outcome", from->lastOutcome);
    }
    o->setProperty ("lastReport", lastReport);
    o->setProperty ("why", from->why);
    return status;
}
} // namespace velko::vasq
