#pragma once

#include "common/diagnostics/wizard_debug_logger.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace RezovErizo::Wizard
{
/** The wizard's diagnostics sender for device trouble: one instance per run, a thread
    named "Velko Wizard Telemetry". submit admits few events (consent, a usable sign-in,
    five per run, one per kind and subtype a minute, never the same detail twice) and
    queues at most three; the thread hands each queued event to the report sender.

    Threads: submit may be called from any thread (the controller calls it on the
    message thread); the thread body only pops the queue. queueLock guards disabled,
    acceptedCount, lastSentByKey, sentKeys and queue; it is never held together with the
    logger's own lock (the log snapshot is taken between the two holds of submit). */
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

    /** The application facts copied into every event. */
    struct Facts
    {
        juce::String build, os, osVersion, arch, cpu, client;
        std::int32_t ramMb = 0;
        bool loggingBuild = false;
    };

    /** What submit reads of the world; tests give their own clocks and answers. */
    struct Sources
    {
        std::function<std::int64_t()> monotonicMs;  // steady clock
        std::function<std::int64_t()> wallMs;       // ms since the Unix epoch
        std::function<bool()> hasConsent;           // the diagnostics consent
        std::function<std::int64_t()> tokenExpiryMs; // access-token expiry, ms since the Unix epoch; 0 when none
        /** Takes one event off the queue on the telemetry thread: builds and posts its
            report. Empty: the event is dropped unsent. Answers the HTTP status (0 when
            none was received). */
        std::function<int (Event&&)> sendReport;
    };

    /** The process's clocks and consent file; the sign-in expiry from the given reader. */
    static Sources processSources (std::function<std::int64_t()> tokenExpiryMs);
    /** This machine's facts for the given build and client identifier. */
    static Facts machineFacts (const juce::String& build, const juce::String& client);

    /** Logs the start line when logger is set; the thread starts with start(). */
    WizardTelemetry (Sources sources, Facts facts, WizardDebugLogger* logger);
    /** Clears current when it is this one; stops the thread, waiting up to 2000 ms. */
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
};
} // namespace RezovErizo::Wizard
