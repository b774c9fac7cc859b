#pragma once

#include "desktop/shell/host_log.h"
#include "desktop/telemetry/telemetry_scrubber.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace velko::vasq::telemetry
{
/** A usable sign-in for reports: the access token and the user's e-mail address, both empty
    when nobody is signed in. */
struct Token
{
    juce::String accessToken;
    juce::String email;
};

/** One HTTP answer: status 0 means no answer (cancelled, no connection); the body is filled
    only for status 200. */
struct HttpResult
{
    int status = 0;
    juce::String body;
};

/** A reading of the remote performance flag. */
struct FlagReading
{
    enum State : int
    {
        open = 0,
        closed = 1,
        unreachable = 2,
        unparseable = 3,
        stale = 4,
    };

    int state = unreachable;
    std::int64_t until = 0; // ms since 1970; only a closed reading carries it
    std::int64_t asOf = 0;  // ms since 1970, or 0
    juce::String reason;    // at most 16 characters

    static const char* stateName (int state);
};

/** The failure-report budget: blocked once the service refused telemetry; the last admission
    (or flag refusal) per "kind|subtype" on the monotonic clock; the detail keys seen today. */
struct FailureBudget
{
    bool blocked = false;
    std::map<juce::String, std::int64_t> lastByKey;
    std::set<juce::String> seenToday;
};

/** The persistent values of telemetry_state.json. */
struct StateValues
{
    juce::String installId;
    juce::String perfSentBuild;
    std::int64_t perfSentEpoch = 0; // seconds since 1970
    juce::String failSentDay;       // UTC day, utcDayText form
    int failSentCount = 0;
};

/** The desktop host's opt-in diagnostics service: the consent gate, the remote performance
    flag that gates every report and switches the host log's ring on and off, one uptime
    snapshot per build after two hours, failure reports held to five a UTC day with
    de-duplication, the restart-loop watch, the state file and the facts the page's telemetry
    status shows.

    Threads: the message thread owns every member; construction, start, the timer, readFlag,
    noteFailure, noteRestart, switchOff, every result handler and destruction run there.
    Network work and report building run on one worker thread ("VASQ telemetry"), one job at a
    time; a job holds copies of what it needs (callbacks, values, the message-thread poster)
    and a copy of `alive`, and its result comes back to the message thread through that poster,
    which drops it once `alive` is false; the service is touched only there, after that check.
    The destructor clears `alive`, cancels the HTTP exchange in flight and joins the worker, so
    a job that outlives it finishes into nothing. The crash upload at start runs on a detached
    thread with copies only. */
class VasqTelemetry final : private juce::Timer
{
public:
    using Job = std::function<void()>;
    using LazyTokens = telemetry::LazyTokens;

    /** What the service uses of the world; every callback may be empty (see the service's
        behaviour for each). Kept by value for the service's life. */
    struct Deps
    {
        std::function<bool()> hasConsent;      // empty: no consent
        std::function<bool()> consentAnswered; // status only
        std::function<std::int64_t()> monotonicMs;
        std::function<std::int64_t()> epochMs;
        std::function<HttpResult (const juce::String& url)> fetchText;
        std::function<int (const juce::String& url, const juce::String& body, const juce::String& installId, const juce::String& token)> postJson;
        std::function<Token()> currentToken;
        std::function<void (const Token&, const juce::String& context)> uploadCrashReports;
        std::function<juce::var()> engineStatus;
        std::function<void (Job)> runOnWorker;
        std::function<void (Job)> runDetached;
        std::function<void (Job)> runOnMessageThread;
        std::function<void (bool)> setLogRingEnabled;
        std::function<HostLog::RingSnapshot()> takeLogRing;
        std::function<void()> cancelHttp;
        std::function<std::int64_t()> randomDelayMs;
        juce::File stateFile;
        bool allowedInBuild = true;
        bool uploadCrashReportsOnStart = false;
        juce::String reportEndpoint, flagEndpoint;
        juce::String buildNote;
        juce::String build, os, osVersion, arch, cpu, client;
        std::int64_t ramMb = 0;
        std::function<juce::StringArray()> wordSource;
        bool useTimer = false;
    };

    /** The host's bundle: the shared crash-report consent, the host clocks, the flag and
        report transports with their one cancel token, the crash upload, the machine facts and
        identifying words, the state file beside the settings file, both endpoint addresses
        (settings) and the timer. Message thread; no network work. */
    static Deps liveDeps (const juce::File& settingsFile, const juce::String& build);

    /** The thread "VASQ telemetry" (8 MiB stack): runs queued jobs one at a time, in order.
        Stopped by its flag and joined; jobs still queued then are destroyed unrun. */
    class Worker final : public juce::Thread
    {
    public:
        static constexpr std::size_t stackBytes = 8388608;
        static constexpr std::size_t maxQueued = 8;

        Worker();
        ~Worker() override;

        /** Any thread: queues the job and starts the thread if needed; false when 8 wait. */
        bool post (Job job);

        void run() override;

    private:
        std::mutex queueMutex;
        std::deque<Job> queue;
        std::mutex wakeMutex;
        std::condition_variable wakeCondition;
        bool wake = false;
        std::atomic<bool> exiting { false };
    };

    explicit VasqTelemetry (Deps deps);
    ~VasqTelemetry() override;

    /** Brings the service up when consent is given; nothing while started or refused. */
    void start();
    /** Delivers a flag reading to the callback on the message thread: at once for a cached
        closed reading still in force or a missing flag address, otherwise through a worker job. */
    void readFlag (std::function<void (const FlagReading&)> callback);
    /** A failure the controller saw ("engine_start_failed", "tap_permission_stuck", ...); the
        detail only de-duplicates, it is not sent. */
    void noteFailure (const juce::String& subtype, const juce::String& detail);
    /** An engine restart: five within ten minutes note one "engine_restart_loop". */
    void noteRestart();
    /** Any thread: runs fn later on the message thread, unless the service is gone by then. */
    void onMessage (Job fn) const;
    /** Queues a job for the worker; false when the queue is full. */
    bool postToWorker (Job job);
    /** The common off step: timer stopped, the log ring off, mode off, not started. */
    void switchOff (const juce::String& reason);
    /** Queues a report of this kind; true when a job was queued. */
    bool collectAndSend (const juce::String& kind, const juce::String& subtype);
    /** A missing install id made and saved; the log ring on and mode perfArmed. */
    void ensureInstallId();
    /** The uptime check (the timer's body). */
    void checkUptime();
    /** A report's HTTP status back on the message thread (0: nothing sent): "sent" for 2xx,
        "refused" for 403, 404 and 410 (telemetry off for the run), else "dropped"; a sent
        snapshot marks this build's snapshot as done. Writes nothing to the host log. */
    void reportArrived (const juce::String& kind, int status);

    // Read by the controller's status and the page (message thread).
    Deps deps;
    juce::String installId, perfSentBuild;
    std::int64_t perfSentEpoch = 0;
    juce::String failSentDay;
    int failSentCount = 0;
    int mode = 0; // 0 off, 1 crashArmed, 2 perfArmed
    bool started = false;
    bool refused = false;
    bool uptimeSnapshotDone = false;
    bool flagCheckInFlight = false;
    bool haveFlag = false;
    FlagReading lastFlag;
    std::int64_t startMs = 0;
    FailureBudget failureBudget;
    std::deque<std::int64_t> restartTimes;
    juce::String budgetDay;
    std::int64_t nextFlagCheckMs = 0;
    juce::String why;
    juce::String lastKind, lastOutcome;
    std::int64_t lastReportMs = 0;
    std::shared_ptr<LazyTokens> lazyTokens;
    std::shared_ptr<std::atomic<bool>> alive;

private:
    void timerCallback() override;
    void rearm (std::int64_t periodMs);
    StateValues stateValues() const;
    void saveState();
    void flagArrived (const FlagReading& reading, const std::function<void (const FlagReading&)>& callback);
    void uptimeFlagArrived (const FlagReading& reading);
    void failureFlagArrived (const FlagReading& reading, const juce::String& kind, const juce::String& subtype,
                             const juce::String& detail);

    std::unique_ptr<Worker> worker;

    JUCE_DECLARE_NON_COPYABLE (VasqTelemetry)
};

/** UTC date and time "YYYY-MM-DDTHH:MM:SSZ". */
juce::String isoTimestamp (std::int64_t ms);
/** Milliseconds since 1970 of exactly that 20-character form (year from 2000), or 0. */
std::int64_t parseIsoUtc (const juce::String& text);
/** The UTC calendar day "Y-MM-DD" (the year with as many digits as it needs). */
juce::String utcDayText (std::int64_t ms);
/** A random version-4 UUID, dashed and lower-case. */
juce::String newInstallId();
/** True for a lower-case version-4 UUID of 36 characters. */
bool isInstallId (const juce::String& text);

/** The state file's values by its reading rules; empty and zero values where it is missing,
    unreadable, not JSON or not an object. */
StateValues readStateFile (const juce::File& file);
/** Writes the state file through a temporary file beside it (CR LF lines); a failure is ignored. */
void writeStateFile (const StateValues& values, const juce::File& file);

/** The flag document read from an HTTP answer at wall time nowMs. */
FlagReading parseFlagDocument (const HttpResult& answer, std::int64_t nowMs);

/** Admits a failure unless blocked, the same kind|subtype came within the last 60 s, or the
    same detail came earlier today; an admission stamps both. */
bool admitFailure (FailureBudget& budget, const juce::String& kind, const juce::String& subtype, const juce::String& detail,
                   std::int64_t nowMs);
/** A (kind, subtype) pair outside the reportable ones becomes ("other", "other"). */
void normaliseReportKind (juce::String& kind, juce::String& subtype);
} // namespace velko::vasq::telemetry
