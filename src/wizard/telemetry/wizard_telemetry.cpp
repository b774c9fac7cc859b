/*
 * Admits device-trouble events, queues them, and sends each as a scrubbed report from a background
 * thread. On the caller's thread, submit weighs an event against consent, sign-in and the run's
 * limits, then adds the log snapshot and machine facts and wakes the thread. The run loop takes
 * events oldest first, builds the text with buildTelemetryReport, waits for a usable token and
 * posts once. Admission state and queue share one lock, which is released before anything slow
 * happens. The destructor must raise the exit flag before it cancels and wakes, because the loop
 * checks that flag after each wait.
 */
#include "wizard/telemetry/wizard_telemetry.h"

#include "common/crash/crash_consent.h"
#include "platform/account_facts.h"
#include "platform/machine_identity.h"
#include "platform/os_version.h"
#include "platform/system_memory.h"
#include "wizard/telemetry/telemetry_report.h"

#include <chrono>

namespace RezovErizo::Wizard
{
namespace
{
// Only differences between two readings mean anything. Rate windows and uptime use this clock so
// that a change of the wall clock cannot stretch or shorten them.
std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}
} // namespace

// Leaves post, reportId and tokenWaitMs at their defaults, so postReport goes through
// NetworkHelper and a token wait lasts 250 ms.
WizardTelemetry::Sources WizardTelemetry::processSources (std::function<std::int64_t()> tokenExpiryMs,
                                                          std::function<std::optional<SignInToken>()> tryToken,
                                                          const juce::String& reportUrl)
{
    Sources s;
    s.monotonicMs = steadyMs;
    s.wallMs = [] { return juce::Time::currentTimeMillis(); };
    // Asked again at every submit instead of being captured once here.
    s.hasConsent = [] { return readCrashConsent(); };
    s.tokenExpiryMs = std::move (tokenExpiryMs);
    s.tryToken = std::move (tryToken);
    s.reportUrl = reportUrl;
    return s;
}

WizardTelemetry::Facts WizardTelemetry::machineFacts (const juce::String& build, const juce::String& client)
{
    Facts f;
    f.build = build;
    f.os = "mac"; // the service knows this product by its platform word
    f.osVersion = "Mac OSX " + Platform::operatingSystemVersion();
    f.arch = "x86_64";
    f.cpu = Platform::cpuBrandString();
    if (f.cpu.isEmpty())
        f.cpu = juce::SystemStats::getCpuModel();
    f.client = client;
    // Divided before the cast: 17179869184 bytes would not fit in 32 bits, but the resulting 16384
    // does.
    f.ramMb = (std::int32_t) (Platform::physicalMemoryBytes() / 1048576);
    f.accountHome = Platform::accountHomeFolder();
    // Needs f.accountHome, so it comes after the line that fills it.
    f.identityCandidates = gatherIdentityCandidates (Platform::userName(), Platform::fullUserName(), f.accountHome,
                                                     Platform::hostName());
    return f;
}

// startMs reads the member sources, not the parameter s, which has been moved from by then. This
// relies on sources being declared before startMs in the class.
WizardTelemetry::WizardTelemetry (Sources s, Facts f, WizardDebugLogger* log)
    : juce::Thread ("Velko Wizard Telemetry", stackBytes),
      sources (std::move (s)),
      facts (std::move (f)),
      logger (log),
      startMs (sources.monotonicMs ? sources.monotonicMs() : steadyMs())
{
    const bool consent = sources.hasConsent && sources.hasConsent();
    logLine (juce::String ("Telemetry: on (production server)") + (consent ? "" : ", no diagnostics consent"));
}

WizardTelemetry::~WizardTelemetry()
{
    // compare_exchange_strong overwrites its first argument when the comparison fails, hence the
    // local copy. If another instance is current, it stays in place.
    WizardTelemetry* self = this;
    current.compare_exchange_strong (self, nullptr);
    signalThreadShouldExit();
    cancelToken.cancel();
    wakeEvent.signal();
    // Joined, never killed: a time-out would have JUCE cancel the thread mid-request.
    stopThread (-1);
}

// The table is built once, on first use, and matches pairs, not single words: "resync_open_failed"
// is listed under both "device_open" and "device_pair", while "clock_refused" counts only under
// "device_pair".
bool WizardTelemetry::isReportableEvent (const std::string& kind, const std::string& subtype)
{
    static const std::set<std::pair<std::string, std::string>> table = [] {
        std::set<std::pair<std::string, std::string>> t;
        for (const char* sub : { "open_failed", "probe_failed", "resync_open_failed" })
            t.insert ({ "device_open", sub });
        for (const char* sub : { "open_failed", "no_common_rate", "refused_before_open", "did_not_start", "clock_refused",
                                 "resync_open_failed", "rate_mismatch", "clock_units_corrected" })
            t.insert ({ "device_pair", sub });
        t.insert ({ "device_lost", "recovery_reopen" });
        for (const char* sub : { "refused", "start_failed", "stream_restart" })
            t.insert ({ "live_locate", sub });
        t.insert ({ "other", "other" });
        return t;
    }();
    return table.count ({ kind, subtype }) > 0;
}

void WizardTelemetry::logLine (const juce::String& text) const
{
    if (logger != nullptr)
        logger->log (WizardDebugLogger::info, WizardDebugLogger::gen, text);
}

bool WizardTelemetry::submit (const juce::String& kindIn, const juce::String& subtypeIn, const juce::String& detailIn,
                              const juce::var& context, const juce::var& wizard, const juce::var& devices)
{
    juce::String kind = kindIn, subtype = subtypeIn;
    // Both words are replaced together, so all unlisted pairs share one rate window. The detail is
    // kept and still tells them apart in the duplicate check.
    if (! isReportableEvent (kind.toStdString(), subtype.toStdString()))
        kind = subtype = "other";
    const juce::String detail = detailIn.length() > detailChars ? detailIn.substring (0, detailChars) : detailIn;

    // The clocks, consent and expiry are read before queueLock is taken, so these callbacks never
    // run under it.
    const std::int64_t now = sources.monotonicMs ? sources.monotonicMs() : steadyMs();
    const bool consent = sources.hasConsent && sources.hasConsent();
    const std::int64_t expiry = sources.tokenExpiryMs ? sources.tokenExpiryMs() : 0;
    const std::int64_t wall = sources.wallMs ? sources.wallMs() : juce::Time::currentTimeMillis();
    // The margin itself is not enough: with exactly 300000 ms left the event is dropped, with
    // 300001 it passes. An expiry of 0 means no sign-in.
    const bool tokenUsable = expiry > 0 && expiry - wall > tokenMarginMs;

    const juce::String kindKey = kind + "|" + subtype;
    const std::string detailUtf8 = detail.toStdString();
    // Cut by bytes, which may split a UTF-8 character; the key is only compared, never shown.
    // Details that differ only after byte 200 count as duplicates.
    const std::string detailKey = kindKey.toStdString() + "|" + detailUtf8.substr (0, std::min (detailUtf8.size(), detailKeyBytes));

    const char* reason = nullptr;
    {
        // Checks and bookkeeping share one hold, so two threads cannot both take the last place of
        // the run. The first matching reason is the one logged.
        const std::lock_guard<std::mutex> lock (queueLock);
        const auto last = lastSentByKey.find (kindKey);
        if (disabled)
            reason = "off";
        else if (! consent)
            reason = "no consent";
        else if (! tokenUsable)
            reason = "no token";
        else if (acceptedCount > runCap - 1)
            reason = "process cap";
        else if (last != lastSentByKey.end() && now - last->second < rateWindowMs)
            reason = "rate";
        else if (sentKeys.count (detailKey) > 0)
            reason = "duplicate";
        else
        {
            // Only accepted events change this state, so a dropped one does not extend the window:
            // after an acceptance at 10000, 69999 is refused and 70000 passes the rate check.
            ++acceptedCount;
            lastSentByKey[kindKey] = now;
            sentKeys.insert (detailKey);
        }
    }
    if (reason != nullptr)
    {
        logLine ("Telemetry: " + kind + "/" + subtype + " dropped (" + reason + ")");
        return false;
    }

    Event event;
    event.kind = kind;
    event.subtype = subtype;
    event.detail = detail;
    event.context = context;
    event.wizard = wizard;
    event.devices = devices;
    if (logger != nullptr)
    {
        // Taken only once the event is accepted, so drops cost no copy of the log. The "queued"
        // line below comes too late for this event's own snapshot.
        auto snap = logger->snapshot();
        event.lines = std::move (snap.lines);
        event.deviceLines = std::move (snap.deviceLines);
        event.dropped = snap.dropped;
        event.deviceDropped = snap.deviceDropped;
        event.truncated = snap.truncated;
    }
    event.uptimeMs = now - startMs;
    event.build = facts.build;
    event.os = facts.os;
    event.osVersion = facts.osVersion;
    event.arch = facts.arch;
    event.cpu = facts.cpu;
    event.client = facts.client;
    event.ramMb = facts.ramMb;
    event.loggingBuild = facts.loggingBuild;

    {
        const std::lock_guard<std::mutex> lock (queueLock);
        // A full queue loses its oldest event to make room. The lost one still counts towards
        // runCap and the duplicate check.
        while (queue.size() > static_cast<size_t> (queueLimit - 1))
            queue.pop_front();
        queue.push_back (std::move (event));
    }
    wakeEvent.signal();
    logLine ("Telemetry: " + kind + "/" + subtype + " queued");
    return true;
}

std::vector<WizardTelemetry::Event> WizardTelemetry::queuedEvents() const
{
    const std::lock_guard<std::mutex> lock (queueLock);
    return { queue.begin(), queue.end() };
}

// Counts admissions, not deliveries: events pushed out of the queue or never posted are included.
int WizardTelemetry::acceptedEvents() const
{
    const std::lock_guard<std::mutex> lock (queueLock);
    return acceptedCount;
}

bool WizardTelemetry::isDisabled() const
{
    const std::lock_guard<std::mutex> lock (queueLock);
    return disabled;
}

// Token and expiry come from one tryToken answer, so they belong together. They are checked again
// here because time has passed since submit. A busy lock, a missing token and a nearly expired one
// all give an empty text, which run treats alike.
juce::String WizardTelemetry::usableToken() const
{
    const auto token = sources.tryToken ? sources.tryToken() : std::nullopt;
    if (! token || token->accessToken.isEmpty())
        return {};
    const std::int64_t wall = sources.wallMs ? sources.wallMs() : juce::Time::currentTimeMillis();
    return token->expiryMs > 0 && token->expiryMs - wall > tokenMarginMs ? token->accessToken : juce::String();
}

int WizardTelemetry::postReport (const juce::String& body, const juce::String& token)
{
    if (sources.post)
        return sources.post (sources.reportUrl, body, token, cancelToken);
    return NetworkHelper::postJSONWithAuth (sources.reportUrl, body, token, postTimeoutMs, nullptr, &cancelToken).statusCode;
}

void WizardTelemetry::run()
{
    ReportSeams seams;
    seams.wallMs = sources.wallMs;
    seams.reportId = sources.reportId;
    seams.accountHome = facts.accountHome;
    const auto stopRequested = [this] { return threadShouldExit(); };

    while (! threadShouldExit())
    {
        wakeEvent.wait (-1);
        // Drains the queue after each wake, since several signals to an auto-reset event can merge
        // into one.
        for (;;)
        {
            if (threadShouldExit())
                return;
            Event event;
            {
                const std::lock_guard<std::mutex> lock (queueLock);
                // An event can still be queued after the switch-off, if submit passed its check
                // just before; it is discarded here.
                if (disabled)
                    queue.clear();
                if (queue.empty())
                    break;
                event = std::move (queue.front());
                queue.pop_front();
            }

            const auto report = buildTelemetryReport (event, facts.identityCandidates, stopRequested, seams);
            // An empty report means the build was stopped, so the thread ends.
            if (report.isEmpty() || threadShouldExit())
                return;

            // A sign-in being refreshed holds its lock: wait for it a little, woken early by new events.
            auto token = usableToken();
            // A new event's signal may be used up by this wait, but the event is not lost, because
            // the drain loop looks at the queue again. Each early wake also spends one of the 40
            // tries.
            for (int wait = 0; token.isEmpty() && wait < tokenWaits; ++wait)
            {
                if (threadShouldExit())
                    return;
                wakeEvent.wait (sources.tokenWaitMs);
                if (threadShouldExit())
                    return;
                token = usableToken();
            }
            if (token.isEmpty())
                continue; // no usable sign-in: the report is dropped

            // One attempt per report: with any other status, such as 0 or 500, the report is not
            // queued again and the loop moves on.
            const int status = postReport (report, token);
            if (status == 403 || status == 404 || status == 410)
            {
                // The endpoint is forbidden or gone: off for the rest of the run.
                const std::lock_guard<std::mutex> lock (queueLock);
                disabled = true;
                queue.clear();
            }
        }
    }
}
} // namespace RezovErizo::Wizard
