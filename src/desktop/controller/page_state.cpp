// VasqController::getState: the one object through which the page and the self-test see the
// host; and the telemetry link: the status provider telemetry calls and the page's telemetry
// status.

#include "desktop/controller/vasq_controller.h"

#include "common/crash/crash_consent.h"
#include "plugin/processor/rezoverizo_processor.h"

#include <ctime>

namespace velko::vasq
{
namespace
{
juce::var newObject() { return juce::var (new juce::DynamicObject()); }

/** Milliseconds since 1970 as ISO-8601 UTC ("2026-01-02T03:04:05.678Z"). */
juce::String isoTimestamp (std::int64_t ms)
{
    const std::time_t seconds = (std::time_t) (ms / 1000);
    std::tm utc {};
    ::gmtime_r (&seconds, &utc);
    char text[40];
    std::snprintf (text, sizeof (text), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, (int) (ms % 1000));
    return text;
}

juce::var timeOrVoid (std::int64_t ms)
{
    return ms >= 1 ? juce::var (isoTimestamp (ms)) : juce::var();
}
} // namespace

juce::var VasqController::getState()
{
    auto state = newObject();
    auto* s = state.getDynamicObject();
    s->setProperty ("devices", deviceListVar);

    auto settingsVar = Settings::toVar (settings);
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
        if (engine.keepAlive != nullptr && insertEndpointId.isNotEmpty())
        {
            const auto status = engine.keepAlive->status();
            if (status.deviceName == insertEndpointId && status.open)
            {
                keepsAwake = true;
                reason = status.why;
            }
        }
        e->setProperty ("keepsOutputAwake", keepsAwake);
        e->setProperty ("keepAwakeReason", reason);
        e->setProperty ("powerMode", performanceActive ? "performance" : "eco");
        e->setProperty ("tapNeededChangePending", tapRestartDueMs != 0);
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
        if (hold.isNotEmpty() && ! engine.running)
            paused ("Tessaly Desktop is paused while the Ondrel is open.");
    }
    s->setProperty ("engine", engineVar);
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
    a->setProperty ("platform", "mac");
    s->setProperty ("app", app);
    return state;
}

//==============================================================================
void VasqController::setTelemetry (telemetry::VasqTelemetry* telemetryToUse)
{
    telemetry = telemetryToUse;
    if (telemetry != nullptr)
        telemetry->statusProvider = [this] { return engineStatusProvider(); };
}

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
    auto reasons = newObject();
    for (const auto& entry : restartsByReason)
        reasons.getDynamicObject()->setProperty (entry.name, entry.value);
    c->setProperty ("restartsByReason", reasons);
    s->setProperty ("counters", counters);

    auto devices = newObject();
    devices.getDynamicObject()->setProperty ("sinkLabel", engineVar.getProperty ("sinkLabel", {}));
    s->setProperty ("devices", devices);
    const bool runningFor = engine.running && engineStartedMs != 0;
    s->setProperty ("engine_running_ms", runningFor ? (juce::int64) (juce::uint32) (clockMs() - engineStartedMs) : (juce::int64) 0);
    return snapshot;
}

juce::var VasqController::telemetryStatus (const telemetry::VasqTelemetry* from) const
{
    auto status = newObject();
    auto* o = status.getDynamicObject();
    if (from == nullptr)
    {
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

    juce::var consent = false;
    if (from->consentGetter && from->consentGetter())
        consent = true;
    else if (from->consentDecidedGetter && ! from->consentDecidedGetter())
        consent = "unknown";
    o->setProperty ("consent", consent);
    o->setProperty ("diagnosticsId", from->diagnosticsId);
    o->setProperty ("mode", from->armingMode == 0   ? "off"
                            : from->armingMode == 2 ? "perfArmed"
                            : from->flagRead        ? "perfIdle"
                                                    : "crashArmed");
    juce::var lastFlag;
    if (from->flagRead)
    {
        static const char* const names[] = { "open", "closed", "unreachable", "unparseable", "stale" };
        lastFlag = newObject();
        auto* f = lastFlag.getDynamicObject();
        f->setProperty ("state", from->flagState >= 0 && from->flagState < 5 ? names[from->flagState] : "?");
        f->setProperty ("reason", from->flagReason);
        f->setProperty ("until", timeOrVoid (from->flagUntilMs));
        f->setProperty ("asOf", timeOrVoid (from->flagAsOfMs));
    }
    o->setProperty ("lastFlag", lastFlag);
    juce::var lastReport;
    if (from->lastReportKind.isNotEmpty())
    {
        lastReport = newObject();
        auto* r = lastReport.getDynamicObject();
        r->setProperty ("kind", from->lastReportKind);
        r->setProperty ("when", timeOrVoid (from->lastReportMs));
        r->setProperty ("outcome", from->lastReportOutcome);
    }
    o->setProperty ("lastReport", lastReport);
    o->setProperty ("why", from->why);
    return status;
}
} // namespace velko::vasq
