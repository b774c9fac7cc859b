#pragma once

#include "common/diagnostics/wizard_debug_logger.h"
#include "common/network/network_helper.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace RezovErizo::Wizard
{
/** The wizard's diagnostics sender for device trouble: one instance per run, a thread
    named "Velko Wizard Telemetry". submit admits few events (consent, a usable sign-in,
    five per run, one per kind and subtype a minute, never the same detail twice) and
    queues at most three; the thread turns each into a scrubbed report and posts it with
    the user's bearer token (waiting up to 40 x 250 ms for a usable one). A 403, 404 or
    410 answer switches telemetry off for the rest of the run.

    Threads: submit may be called from any thread (the controller calls it on the
    message thread); the thread body pops the queue, builds and posts. queueLock guards
    disabled, acceptedCount, lastSentByKey, sentKeys and queue; it is never held together
    with the logger's own lock (the log snapshot is taken between the two holds of
    submit), nor while a report is built or posted. The destructor cancels the post in
    flight through cancelToken (its own lock) and joins the thread. */
class WizardTelemetry : private juce::Thread
{
public:
    static constexpr int stackBytes = 0x800000;
    static constexpr int queueLimit = 3;
    static constexpr int runCap = 5;
    static constexpr std::int64_t rateWindowMs = 60000;
    static constexpr std::int64_t tokenMarginMs = 300000;
    static constexpr int detailChars = 512;
    static constexpr size_t detailKeyBytes = 200;
    static constexpr int tokenWaits = 40;
    static constexpr int postTimeoutMs = 15000;
    /** The report endpoint, appended to the service's base address. */
    static constexpr const char* reportPath = "/api/telemetry/wizard/report";

    struct Event
    {
        juce::String kind, subtype, detail; // detail: at most 512 characters
        juce::var context; // the caller's extra facts
        juce::var wizard;  // {page, two_device, measurement_id, device_state}
        juce::var devices; // {driver, selected, inventory, sides}
        std::vector<WizardDebugLogger::LogEntry> lines, deviceLines;
        std::int64_t dropped = 0, deviceDropped = 0, truncated = 0;
        std::int64_t uptimeMs = 0;
        juce::String build, os, osVersion, arch, cpu, client;
        std::int32_t ramMb = 0;
        bool loggingBuild = false;
    };

    /** The application facts copied into every event, and what the scrubber takes out. */
    struct Facts
    {
        juce::String build, os, osVersion, arch, cpu, client;
        std::int32_t ramMb = 0;
        bool loggingBuild = false;
        juce::StringArray identityCandidates; // the user's own names
        juce::String accountHome;             // the account's home folder
    };

    /** The sign-in's bearer token and its expiry (ms since the Unix epoch, 0 or less: none). */
    struct SignInToken
    {
        juce::String accessToken;
        std::int64_t expiryMs = 0;
    };

    /** What the sender reads of the world; tests give their own clocks and answers. */
    struct Sources
    {
        std::function<std::int64_t()> monotonicMs;  // steady clock
        std::function<std::int64_t()> wallMs;       // ms since the Unix epoch
        std::function<bool()> hasConsent;           // the diagnostics consent
        std::function<std::int64_t()> tokenExpiryMs; // access-token expiry, ms since the Unix epoch; 0 when none
        /** The token, or nothing when the sign-in's lock is busy. Telemetry thread. */
        std::function<std::optional<SignInToken>()> tryToken;
        /** Where reports go: the base address and reportPath. */
        juce::String reportUrl;
        /** Posts a report; answers the HTTP status (0 when none came). Empty:
            NetworkHelper::postJSONWithAuth with a 15000 ms time-out. */
        std::function<int (const juce::String& url, const juce::String& body, const juce::String& token,
                           NetworkHelper::CancelToken& cancel)>
            post;
        /** One wait for a usable token. */
        int tokenWaitMs = 250;
        /** Report ids and times of reports (tests fix them); empty: random and the wall clock. */
        std::function<juce::String()> reportId;
    };

    /** The process's clocks and consent file; the sign-in from the given readers, the
        reports to reportUrl. */
    static Sources processSources (std::function<std::int64_t()> tokenExpiryMs,
                                   std::function<std::optional<SignInToken>()> tryToken = {},
                                   const juce::String& reportUrl = {});
    /** This machine's facts for the given build and client identifier. */
    static Facts machineFacts (const juce::String& build, const juce::String& client);

    /** Logs the start line when logger is set; the thread starts with start(). */
    WizardTelemetry (Sources sources, Facts facts, WizardDebugLogger* logger);
    /** Clears current when it is this one; cancels the post in flight, then joins the thread. */
    ~WizardTelemetry() override;

    bool start (juce::Thread::Priority priority = juce::Thread::Priority::background) { return startThread (priority); }

    /** The exact, case-sensitive lookup in the reportable (kind, subtype) table. */
    static bool isReportableEvent (const std::string& kind, const std::string& subtype);

    /** Offers one event; true when it was queued. Unlisted pairs go as "other"/"other";
        the detail is cut to its first 512 characters. Drops are logged with their reason. */
    bool submit (const juce::String& kind, const juce::String& subtype, const juce::String& detail,
                 const juce::var& context, const juce::var& wizard, const juce::var& devices);

    /** Copies of the queued events, oldest first. Any thread. */
    std::vector<Event> queuedEvents() const;
    int acceptedEvents() const;
    bool isDisabled() const;

    /** The application's instance; null before it exists and after it went. */
    inline static std::atomic<WizardTelemetry*> current { nullptr };

private:
    void run() override;
    void logLine (const juce::String& text) const;
    /** The token when it is usable (more than 5 minutes left), else empty. */
    juce::String usableToken() const;
    int postReport (const juce::String& body, const juce::String& token);

    const Sources sources;
    const Facts facts;
    WizardDebugLogger* const logger;
    const std::int64_t startMs;

    mutable std::mutex queueLock;
    bool disabled = false;
    int acceptedCount = 0;
    std::map<juce::String, std::int64_t> lastSentByKey; // kind|subtype -> monotonic ms of its last acceptance
    std::set<std::string> sentKeys;                      // kind|subtype|first 200 bytes of the detail
    std::deque<Event> queue;                             // oldest first, at most queueLimit

    juce::WaitableEvent wakeEvent; // auto-reset
    NetworkHelper::CancelToken cancelToken; // the post in flight; its own lock
};
} // namespace RezovErizo::Wizard
